// The ZIP reader: finding the archive from the end of a file, refusing what it cannot read, and the checks on
// every member's data.
#include "yrsa_pkg_extractor/zip_reader.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>

using namespace zpkg_test;
using parcelon::zip::ZipArchive;

namespace {

// The archive is opened on the raw descriptor number, so the descriptor travels with it. Members
// are destroyed in reverse order, so declaring `fd` first closes it only after `archive` is gone.
struct Opened {
    sysio::UniqueFd fd;
    std::optional<ZipArchive> archive;
    std::string error;
};

Opened open_bytes(const ScratchDir& scratch, const std::string& bytes, const std::string& name = "archive.bin") {
    write_file(scratch / name, bytes);
    Opened o;
    o.fd.reset(::open((scratch / name).c_str(), O_RDONLY | O_CLOEXEC));
    o.archive = ZipArchive::open(o.fd.get(), o.error);
    return o;
}

// Overwrites four bytes in place, lowest byte first, as ZIP stores its numbers: 0x7fff0000 becomes
// 00 00 ff 7f. There is no bounds check, so `at` + 3 must lie inside the string.
void set32(std::string& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void set16(std::string& bytes, size_t at, uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xff);
    bytes[at + 1] = static_cast<char>(v >> 8);
}

// The archive ends with a plain 22-byte end record without a comment, so tests can reach that
// record's fields by counting back from the end of the string.
std::string one_member_zip() { return crafted_zip({{.name = "a.txt", .data = "alpha"}}); }

// What opening the archive's one member and reading it whole gave.
struct ReadOutcome {
    bool opened = false;
    bool read = false;
    std::string error;  // of the opening, or of the reading
    std::string data;
};

// Runs one crafted member through both stages, opening and reading, and keeps the error of the
// stage that failed. The archive itself must open: a defect in the member is expected to show at
// `open_member` at the earliest.
ReadOutcome read_only_member(const CraftedMember& member) {
    ScratchDir scratch;
    auto o = open_bytes(scratch, crafted_zip({member}));
    ReadOutcome outcome;
    if (!o.archive) {
        // The ASSERT macros need a function returning void, so the failure is recorded and the
        // empty outcome returned by hand.
        ADD_FAILURE() << o.error;
        return outcome;
    }
    auto reader = o.archive->open_member(0, outcome.error);
    if (!reader) return outcome;
    outcome.opened = true;
    outcome.read = reader->read_all(outcome.data);
    outcome.error = reader->error();
    if (!outcome.read) {
        // Once failed, the reader stays failed.
        char buffer[16];
        // An answer of 0 would look like the normal end of data to a copying loop, which would
        // then keep a truncated file as complete.
        EXPECT_EQ(reader->read(buffer, sizeof buffer), -1);
    }
    return outcome;
}

}  // namespace

TEST(ZipReader, FindsAnArchiveAppendedToOtherBytesWithOffsetsFromTheFileStart) {
    ScratchDir scratch;
    const std::string prefix(4321, '\x7f');
    // The second argument of `crafted_zip` shifts the stored offsets by the length of the prefix,
    // so they count from the start of the file and not from the start of the archive.
    auto o = open_bytes(scratch, prefix + crafted_zip({{.name = "b/", .data = ""},
                                                       {.name = "b/one.txt", .data = "first member"},
                                                       {.name = "a.txt", .data = std::string(100000, 'z')}},
                                                      prefix.size()));
    ASSERT_TRUE(o.archive) << o.error;
    const auto& entries = o.archive->entries();
    ASSERT_EQ(entries.size(), 3u);
    // Central-directory order, not sorted.
    EXPECT_EQ(entries[0].name, "b/");
    EXPECT_EQ(entries[1].name, "b/one.txt");
    EXPECT_EQ(entries[2].name, "a.txt");
    EXPECT_TRUE(entries[0].is_directory());
    // The second local header follows the whole first member: 30 fixed bytes, 2 for the name "b/"
    // and 2 for the Deflate stream of no data, so 4321 + 34 = 4355.
    EXPECT_EQ(entries[1].local_header_offset, prefix.size() + 30 + 2 + 2);
    // The result is the index into `entries()`, which is also what `open_member` takes. Names
    // match exactly: case counts, and a folder is not found without its trailing slash.
    EXPECT_EQ(o.archive->find("a.txt"), 2u);
    EXPECT_FALSE(o.archive->find("A.txt"));
    EXPECT_FALSE(o.archive->find("b"));

    auto member = o.archive->open_member(2, o.error);
    ASSERT_TRUE(member) << o.error;
    std::string data;
    ASSERT_TRUE(member->read_all(data)) << member->error();
    EXPECT_EQ(data, std::string(100000, 'z'));
}

// The cases damage the end of an archive or what stands around it. Whole messages are compared, so
// a case cannot pass by being refused for some other reason.
TEST(ZipReader, RefusesFilesItCannotReadAsAnArchive) {
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
        std::string error;
    };
    const std::string not_found = "invalid Zip archive: Could not find central directory end";
    std::vector<Case> cases = {
        {"empty file", [] { return std::string(); }, not_found},
        {"plain text", [] { return std::string("this is not an archive at all, only words and more words"); },
         not_found},
        {"end record not last in the file",
         [] { return one_member_zip() + "trailing"; }, not_found},
        {"offsets counted from the archive's own start",
         [] { return std::string(500, 'x') + one_member_zip(); }, "invalid Zip archive: Invalid central directory header"},
        {"central directory beyond the end record",
         [] {
             auto z = one_member_zip();
             // The field 6 bytes from the end, at offset 16 of the 22-byte end record, is where
             // the central directory starts. The new value points almost 2 GiB into a tiny file.
             set32(z, z.size() - 6, 0x7fff0000);
             return z;
         },
         "invalid Zip archive: Central directory lies outside the file"},
        {"more entries than the directory holds",
         [] {
             auto z = one_member_zip();
             // Offsets 8 and 10 of the end record hold the entry count for this disk and the
             // total. Both are set to 5, so they agree with each other and only the directory,
             // which has one entry, contradicts them.
             set16(z, z.size() - 14, 5);
             set16(z, z.size() - 12, 5);
             return z;
         },
         "invalid Zip archive: Central directory is shorter than its entry count"},
        {"second disk",
         [] {
             auto z = one_member_zip();
             // Offset 4 of the end record is the number of the disk it is on; a single-file
             // archive has 0 there.
             set16(z, z.size() - 18, 1);
             return z;
         },
         "unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"ZIP64 end locator",
         [] {
             auto z = one_member_zip();
             // Apart from its signature the locator is all zeros, so its mere presence before the
             // end record has to be enough for the refusal.
             std::string locator(20, '\0');
             set32(locator, 0, 0x07064b50);
             // The locator goes right before the end record; the end record's offsets stay valid.
             return z.substr(0, z.size() - 22) + locator + z.substr(z.size() - 22);
         },
         "unsupported Zip archive: ZIP64 archives are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        auto o = open_bytes(scratch, c.bytes());
        EXPECT_FALSE(o.archive);
        EXPECT_EQ(o.error, c.error);
    }
}

TEST(ZipReader, ChecksEveryMembersDataAgainstTheCentralDirectory) {
    struct Case {
        std::string what;
        CraftedMember member;
        // False when `open_member` itself must refuse the member, true when the fault may show
        // only while the data are read.
        bool opens;
        // The whole message for a member refused at opening, but just its beginning for one that
        // fails while reading, where the rest may depend on the decoder.
        std::string error_start;
    };
    // These 70 bytes lie between the false sizes used below, 10 and 500, so the same text serves
    // as too long and as too short.
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
    std::vector<Case> cases = {
        {"encrypted", {.name = "m", .data = text, .flags = 1}, false,
         "unsupported Zip archive: Encrypted files are not supported"},
        {"unknown method", {.name = "m", .data = text, .method = 99}, false,
         "unsupported Zip archive: Compression method not supported"},
        {"wrong CRC", {.name = "m", .data = text, .crc = 0x12345678}, true, "invalid Zip archive: ZIP bad CRC"},
        // Stopped at the declared size, not at the end of the stream: a small member cannot fill the disk.
        {"inflates far beyond its declared size",
         {.name = "m", .data = std::string(8 << 20, 'a'), .declared_size = 10}, true,
         "invalid Zip archive: Member data is longer than its declared size"},
        {"inflates a little beyond its declared size", {.name = "m", .data = text, .declared_size = 10}, true,
         "invalid Zip archive: ZIP uncompressed data is wrong size"},
        {"stored, shorter than declared", {.name = "m", .data = text, .deflate = false, .declared_size = 500}, true,
         "invalid Zip archive: "},
        {"damaged Deflate data", {.name = "m", .data = text + text + text, .damage_data = true}, true,
         "invalid Zip archive: "},
    };
    // LZMA and XZ members are decoded apart from the other methods: the same checks hold for them.
    const uint32_t dictionary = 1 << 20;
    const std::vector<std::pair<std::string, std::function<CraftedMember(const std::string&)>>> codecs = {
        {"LZMA", [&](const std::string& d) { return lzma_member("m", d, dictionary); }},
        {"XZ", [](const std::string& d) { return xz_member("m", d, 20); }},
    };
    // Each codec gets the same five faults, built from a sound member by changing one thing. The
    // false CRC and sizes leave the compressed data intact, so the decoder alone would not notice
    // them.
    for (const auto& [codec, make] : codecs) {
        CraftedMember wrong_crc = make(text);
        wrong_crc.crc = 0x12345678;
        CraftedMember far_beyond = make(std::string(8 << 20, 'a'));
        far_beyond.declared_size = 10;
        CraftedMember shorter = make(text);
        shorter.declared_size = 500;
        CraftedMember damaged = make(text + text + text);
        damaged.damage_data = true;
        CraftedMember cut = make(text + text + text);
        // `data` already holds the compressed bytes here, so this takes the end off the stream and
        // not off the text. For XZ it removes part of the 12-byte stream footer.
        cut.data.resize(cut.data.size() - 8);
        cases.push_back({codec + ", wrong CRC", wrong_crc, true,
                         "invalid Zip archive: Member data does not match its CRC-32"});
        cases.push_back({codec + ", far beyond its declared size", far_beyond, true, "invalid Zip archive: "});
        cases.push_back({codec + ", shorter than declared", shorter, true, "invalid Zip archive: "});
        cases.push_back({codec + ", damaged data", damaged, true, "invalid Zip archive: "});
        cases.push_back({codec + ", cut short", cut, true, "invalid Zip archive: "});
    }
    CraftedMember no_properties = lzma_member("m", text, dictionary);
    // An LZMA member in a ZIP starts with 2 version bytes, 2 bytes giving the properties' length
    // and 5 bytes of properties. Keeping 7 of these 9 bytes cuts through the dictionary size.
    no_properties.data.resize(7);
    cases.push_back({"LZMA header cut short", no_properties, false, "invalid Zip archive: Truncated LZMA header"});
    CraftedMember bad_properties = lzma_member("m", text, dictionary);
    // Byte 4 is the first properties byte, which packs three settings as (pb * 5 + lp) * 9 + lc.
    // With the largest values, 4, 4 and 8, that is 224, so 225 is the first value that no settings
    // can give.
    bad_properties.data[4] = static_cast<char>(225);
    cases.push_back(
        {"LZMA properties out of range", bad_properties, false, "invalid Zip archive: Invalid LZMA properties"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome outcome = read_only_member(c.member);
        EXPECT_EQ(outcome.opened, c.opens);
        EXPECT_FALSE(outcome.read);
        if (!c.opens) {
            EXPECT_EQ(outcome.error, c.error_start);
        } else {
            // `rfind` with position 0 can match only at the very start, so this tests for a prefix
            // without searching the rest of the message.
            EXPECT_EQ(outcome.error.rfind(c.error_start, 0), 0u) << outcome.error;
        }
    }
}

TEST(ZipReader, RefusesMemberDataThatRunsIntoTheCentralDirectory) {
    ScratchDir scratch;
    auto z = crafted_zip({{.name = "a.txt", .data = "alpha"}});
    // Local header's name length grows, so the data would start inside the central directory.
    set16(z, 26, 200);
    auto o = open_bytes(scratch, z);
    // The archive still opens because its central directory is untouched; the contradiction
    // appears when the member's local header is consulted. With a name of 200 bytes the data could
    // start at 30 + 200 = 230 at the earliest.
    ASSERT_TRUE(o.archive) << o.error;
    std::string error;
    EXPECT_FALSE(o.archive->open_member(0, error));
    EXPECT_EQ(error, "invalid Zip archive: Member data runs into the central directory");
    // An index past the last entry must give an error of its own and not reach beyond the entry
    // list.
    EXPECT_FALSE(o.archive->open_member(7, error));
    EXPECT_EQ(error, "specified file not found in archive");
}

TEST(ZipReader, UnixModeOnlyFromUnixHosts) {
    ScratchDir scratch;
    auto o = open_bytes(scratch, crafted_zip({{.name = "dos", .data = "x"},
                                              {.name = "unix", .data = "x", .unix_mode = 0100750},
                                              {.name = "link", .data = "target", .unix_mode = 0120777}}));
    ASSERT_TRUE(o.archive) << o.error;
    const auto& e = o.archive->entries();
    EXPECT_FALSE(e[0].unix_mode());
    // The mode comes back whole, with the file type bits (0100000 for a regular file) above the
    // permissions. `is_symlink` depends on those type bits, so they must not be masked off here.
    EXPECT_EQ(e[1].unix_mode(), 0100750u);
    EXPECT_FALSE(e[1].is_symlink());
    EXPECT_TRUE(e[2].is_symlink());
}

// The dictionary an LZMA or XZ member names is allocated by its decoder before any data come out: up to 256 MiB
// is taken, anything larger is refused with the member's name.
TEST(ZipReader, LzmaAndXzDictionariesAreBounded) {
    const std::string text = "firmware image bytes\n";
    // The member's name contains quotes, and the message must show them escaped inside its own
    // quotes.
    const std::string refused = "unsupported Zip archive: the dictionary of \"fw \\\"1\\\".bin\" is larger than 256 MiB";
    const std::string name = "fw \"1\".bin";
    struct Case {
        const char* what;
        CraftedMember member;
        bool opens;
        std::string error;  // empty: read whole
    };
    // LZMA members take the dictionary size in bytes, XZ members the format's size code: 32 means
    // 2 << 27, or 256 MiB, and 33 means 3 << 27, or 384 MiB. An oversized LZMA dictionary is
    // refused at opening, since its size stands in the member's header; for XZ it lies inside the
    // stream, so the refusal comes with reading.
    const Case cases[] = {
        {"LZMA, 256 MiB", lzma_member(name, text, 256u << 20), true, ""},
        {"LZMA, one byte more", lzma_member(name, text, (256u << 20) + 1), false, refused},
        {"LZMA, 4 GiB", lzma_member(name, text, 0xffffffffu), false, refused},
        {"XZ, 256 MiB", xz_member(name, text, 32), true, ""},
        {"XZ, 384 MiB", xz_member(name, text, 33), true, refused},
        {"XZ, 4 GiB", xz_member(name, text, 40), true, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadOutcome outcome = read_only_member(c.member);
        EXPECT_EQ(outcome.opened, c.opens);
        EXPECT_EQ(outcome.read, c.error.empty());
        // For the accepted sizes this also requires that the reader leaves its error empty after a
        // full read.
        EXPECT_EQ(outcome.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(outcome.data, text);
        }
    }
}
