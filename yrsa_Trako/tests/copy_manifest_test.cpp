// The copy manifest's bytes, entry by entry, and whole manifests read back by xmllint.
#include "yrsa_Trako/copy_manifest.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds an entry directly instead of through AddFile, so the writer is tested without files on
// disk. The default hash, a single h, makes its place in the expected bytes easy to spot; modes
// that carry no hash pass an empty one.
cfgEntry entryOf(int32_t seq, exmlMode mode, digestType digest, std::string source, std::string destination,
                 std::string hash = "h") {
    cfgEntry entry;
    entry.seqNum = seq;
    entry.mode = mode;
    entry.digest = digest;
    entry.source = std::move(source);
    entry.destination = std::move(destination);
    entry.hash = std::move(hash);
    // Set the way AddFile sets it for file copies: SHA-256 entries omit the destination, MD5
    // entries keep it.
    entry.omitDestination = digest == DIGEST_SHA256;
    return entry;
}

// Uses a fresh stream for each call, so the result holds exactly one entry. If AddCfgEntry reports
// failure, the test is marked as failed and whatever was written is still returned for comparison.
std::string written(const cfgEntry& entry, bool useSourcePath = false) {
    std::ostringstream manifest;
    EXPECT_TRUE(AddCfgEntry(manifest, entry, useSourcePath));
    return manifest.str();
}

struct EntryCase {
    const char* name;
    cfgEntry entry;
    // When true, Source is the entry's source path on the host. When false, a file copy derives
    // Source from the destination instead.
    bool useSourcePath;
    // The complete expected text. Where the line breaks fall differs from mode to mode, for
    // example after Mode for dirmake but after Algorithm for filecopy, so a change to one mode's
    // layout must not be carried over to the others.
    const char* bytes;
};

class ManifestEntry : public ::testing::TestWithParam<EntryCase> {};

// The comparison is exact, including tabs and line breaks. A manifest that is equivalent as XML
// but laid out differently fails.
TEST_P(ManifestEntry, IsWrittenByteForByte) {
    EXPECT_EQ(written(GetParam().entry, GetParam().useSourcePath), GetParam().bytes);
}

// Without the host path, a copy's Source is the destination without its leading slash, so
// /payload/fw.bin gives payload/fw.bin. An append drops the partition instead, so kov023/log gives
// log. An ssib entry takes the file name of its source. The directory copy has no source and
// repeats its destination as SourceKOBAL, while the directory deletion writes its source as
// Destination. The value 10 is cast because that case passes a bare number, and it produces
// nothing but the hash.
INSTANTIATE_TEST_SUITE_P(
    Modes, ManifestEntry,
    ::testing::Values(
        EntryCase{"CopyWithMd5",
                  entryOf(3, XML_MODE_FILECOPY, DIGEST_MD5, "/tmp/x/fw.bin", "/payload/fw.bin"), false,
                  "\t<File order=\"3\"><Hash>h</Hash><Source>payload/fw.bin</Source>"
                  "<Destination>/payload/fw.bin</Destination><Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n"
                  "</File>\n"},
        EntryCase{"CopyWithSha256HasNoDestination",
                  entryOf(3, XML_MODE_FILECOPY, DIGEST_SHA256, "/tmp/x/fw.bin", "/payload/fw.bin"), false,
                  "\t<File order=\"3\"><Hash>h</Hash><Source>payload/fw.bin</Source><Mode>filecopy</Mode>"
                  "<Algorithm>SHA256</Algorithm>\n</File>\n"},
        EntryCase{"CopyWithTheHostPath",
                  entryOf(1, XML_MODE_FILECOPY, DIGEST_MD5, "/tmp/x/fw.bin", "kov022/1/current/fw.bin"), true,
                  "\t<File order=\"1\"><Hash>h</Hash><Source>/tmp/x/fw.bin</Source>"
                  "<Destination>kov022/1/current/fw.bin</Destination><Mode>filecopy</Mode>"
                  "<Algorithm>MD5</Algorithm>\n</File>\n"},
        EntryCase{"SignatureNamesNoAlgorithm",
                  entryOf(2, XML_MODE_FILECOPY, DIGEST_SIGNATURE, "/tmp/x/fw.bin", "fw.bin", ""), false,
                  "\t<File order=\"2\"><Hash></Hash><Source>fw.bin</Source><Destination>fw.bin</Destination>"
                  "<Mode>filecopy</Mode></File>\n"},
        EntryCase{"SignedArchiveUnpacksIntoThePartitionRoot",
                  entryOf(1, XML_MODE_SIGNEDUNZIP, DIGEST_MD5, "/tmp/x/pkg.zip", "kov022/pkg.zip"), false,
                  "\t<File order=\"1\"><Source>pkg.zip</Source><Destination>kov022/.</Destination>"
                  "<Mode>signedunzip</Mode></File>\n"},
        EntryCase{"DirectoryMade", entryOf(4, XML_MODE_DIRMAKE, DIGEST_MD5, "", "kov022/1234/current", ""), false,
                  "\t<File order=\"4\"><Hash></Hash><Destination>kov022/1234/current</Destination>"
                  "<Mode>dirmake</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        EntryCase{"FileMoved", entryOf(5, XML_MODE_FILEMOVE, DIGEST_MD5, "kov022/a/x", "kov022/b/x", ""), false,
                  "\t<File order=\"5\"><Hash></Hash><SourceKOBAL>kov022/a/x</SourceKOBAL>\n"
                  "<Destination>kov022/b/x</Destination>\n<Mode>filemove</Mode>\n<Algorithm>MD5</Algorithm>\n"
                  "</File>\n"},
        EntryCase{"DirectoryMoved", entryOf(6, XML_MODE_DIRMOVE, DIGEST_MD5, "kov022/a", "kov022/b", ""), false,
                  "\t<File order=\"6\"><Hash></Hash><SourceKOBAL>kov022/a</SourceKOBAL>\n"
                  "<Destination>kov022/b</Destination><Mode>dirmove</Mode>\n<Algorithm>MD5</Algorithm>\n"
                  "</File>\n"},
        EntryCase{"DirectoryCopied", entryOf(7, XML_MODE_DIRCOPY, DIGEST_MD5, "", "kov022/d", ""), false,
                  "\t<File order=\"7\"><Hash></Hash><SourceKOBAL>kov022/d</SourceKOBAL>\n"
                  "<Destination>kov022/d</Destination>\n<Mode>dircopy</Mode>\n<Algorithm>MD5</Algorithm>\n"
                  "</File>\n"},
        EntryCase{"DeletedWithoutDestinationNamesNoAlgorithm",
                  entryOf(8, XML_MODE_FILEDELETE, DIGEST_MD5, "", "", ""), false,
                  "\t<File order=\"8\"><Hash></Hash><Destination></Destination>\n<Mode>filedelete</Mode>\n"
                  "</File>\n"},
        EntryCase{"DirectoryDeletedNamesItsSource",
                  entryOf(9, XML_MODE_DIRDELETE, DIGEST_MD5, "kov022/1234/previous", "", ""), false,
                  "\t<File order=\"9\"><Hash></Hash><Destination>kov022/1234/previous</Destination>\n"
                  "<Mode>dirdelete</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        EntryCase{"AppendedWithSha1", entryOf(10, XML_MODE_FILEAPPEND, DIGEST_SHA1, "/tmp/l", "kov023/log"), false,
                  "\t<File order=\"10\"><Hash>h</Hash><Source>log</Source><Destination>kov023/log</Destination>"
                  "<Mode>fileappend</Mode><Algorithm>SHA1</Algorithm>\n</File>\n"},
        EntryCase{"SsibNamesTheFileOnly", entryOf(11, XML_MODE_SSIB, DIGEST_MD5, "/tmp/x/task.xml", ""), false,
                  "\t<File order=\"11\"><Hash>h</Hash><Source>task.xml</Source>\n<Mode>ssib</Mode>\n"
                  "<Algorithm>MD5</Algorithm>\n</File>\n"},
        EntryCase{"MaintenanceRequestHasOnlyItsHash",
                  entryOf(12, static_cast<exmlMode>(10), DIGEST_MD5, "", "", "h"), false,
                  "\t<File order=\"12\"><Hash>h</Hash></File>\n"},
        EntryCase{"TextsAreEscaped",
                  entryOf(13, XML_MODE_FILECOPY, DIGEST_MD5, "/tmp/a&b", "/payload/a&b<\"c\">.bin"), false,
                  "\t<File order=\"13\"><Hash>h</Hash><Source>payload/a&amp;b&lt;&quot;c&quot;&gt;.bin</Source>"
                  "<Destination>/payload/a&amp;b&lt;&quot;c&quot;&gt;.bin</Destination><Mode>filecopy</Mode>"
                  "<Algorithm>MD5</Algorithm>\n</File>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads finished manifests with xmllint, a separate XML parser, so mistakes in nesting or escaping
// show up even if the byte-for-byte expectations above share them.
class CopyManifest : public ::testing::Test {
protected:
    // Puts the program name in front of the arguments and expects exit code 0, so each call also
    // checks that the file could be parsed.
    std::string xmllint(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xmllint"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = sysio::spawn(argv);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        // One trailing line break is removed so that results compare directly with plain strings.
        // The check for empty output comes first because --noout prints nothing for a good file,
        // and back() on an empty string is undefined.
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    zpkg_test::ScratchDir dir_;
};

// Assembles a manifest in the required order: header, entries, closing tag. The entries mix modes
// with and without hash, source and destination, and the second one has an ampersand and a space
// in its paths.
TEST_F(CopyManifest, WholeManifestIsReadBackByXmllint) {
    std::ostringstream manifest;
    AddCfgHdr(manifest);
    const std::vector<cfgEntry> entries = {
        entryOf(1, XML_MODE_DIRMAKE, DIGEST_MD5, "", "kov022/1234", ""),
        entryOf(2, XML_MODE_FILECOPY, DIGEST_SHA256, "/tmp/x/R&D fw.bin", "/payload/R&D fw.bin"),
        entryOf(3, XML_MODE_FILECOPY, DIGEST_MD5, "/tmp/x/package.xml", "kov022/1234/package.xml"),
        entryOf(4, XML_MODE_DIRDELETE, DIGEST_MD5, "kov022/1234/previous", "", ""),
        entryOf(5, XML_MODE_SIGNEDUNZIP, DIGEST_MD5, "/tmp/p.zip", "kov022/p.zip"),
    };
    // Stops at the first entry that cannot be written, since the later checks would only fail as a
    // consequence.
    for (const cfgEntry& entry : entries) ASSERT_TRUE(AddCfgEntry(manifest, entry, false));
    // The header opens the KOBAL_Update element, but neither AddCfgHdr nor AddCfgEntry closes it.
    // Without this line the document would not be well formed and xmllint would reject it.
    manifest << "</KOBAL_Update>\n\n";
    const std::string text = manifest.str();
    // With a start position of 0, rfind can match only at the very beginning, so this tests how
    // the text starts and does not search the rest.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KOBAL_Update>\n\t<File order=\"1\">", 0), 0u);

    const std::string path = dir_ / "input_secupd.xml";
    zpkg_test::write_file(path, text);
    // No output is compared here; the exit code checked inside the helper is the test.
    xmllint({"--noout", path});
    // xmllint prints the count as text, so the number of entries, 5, is turned into a string for
    // the comparison.
    EXPECT_EQ(xmllint({"--xpath", "count(//File)", path}), std::to_string(entries.size()));
    // The ampersand is written as an entity and comes back as a single character, which shows it
    // was escaped exactly once. The leading slash of the destination is gone, as in the
    // single-entry cases.
    EXPECT_EQ(xmllint({"--xpath", "string(//File[@order='2']/Source)", path}), "payload/R&D fw.bin");
}

// A stream that is already broken silently ignores writes, so AddCfgEntry has to report the
// stream's state for a caller to notice an incomplete manifest.
TEST(CopyManifestFailures, WritingIntoABrokenStreamFails) {
    std::ostringstream manifest;
    // No exception mask is set on the stream, so setting badbit does not throw and the failure can
    // only show in the return value.
    manifest.setstate(std::ios::badbit);
    EXPECT_FALSE(AddCfgEntry(manifest, entryOf(1, XML_MODE_DIRMAKE, DIGEST_MD5, "", "kov022/d", ""), false));
}

}  // namespace
