// Member-by-member extraction: codecs made by other tools, hostile names and links, modes, overwriting.
#include "yrsa_pkg_extractor/zip_extract.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

using namespace zpkg_test;
using parcelon::zip::ZipArchive;

namespace {

// Starts as a failure, so an archive that cannot even be opened is reported with the reader's
// error and ok still false.
struct Extraction {
    bool ok = false;
    std::string error;
};

// The descriptor is declared before the archive, so it is closed after the archive is gone. No
// stop signal is passed, and the extraction runs until it finishes or fails.
Extraction extract_file(const std::string& archive_path, const std::string& target) {
    sysio::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    Extraction x;
    auto archive = ZipArchive::open(fd.get(), x.error);
    if (!archive) return x;
    x.ok = parcelon::zip::extract_all(*archive, target, x.error);
    return x;
}

// Each call overwrites crafted.zip, so one scratch folder can serve several extractions in a row.
Extraction extract_crafted(const ScratchDir& scratch, const std::vector<CraftedMember>& members,
                           const std::string& target) {
    write_file(scratch / "crafted.zip", crafted_zip(members));
    return extract_file(scratch / "crafted.zip", target);
}

}  // namespace

// Members packed by other tools with each of the codecs a payload may use.
TEST(ZipExtract, ReadsBzip2LzmaXzAndZstandardMembersMadeByOtherTools) {
    ScratchDir scratch;
    const std::string source = scratch.mkdir("source");
    std::string text;
    // The product is taken first, then the remainder: i = 1 gives 919 and i = 2 gives 838. As 7919
    // shares no factor with 1000, the numbers run through 0 to 999 in a scattered order and repeat
    // after 1000 lines. The whole text is 95560 bytes, compressible yet larger than a 64 KiB
    // buffer.
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the payload\n";
    write_file(source + "/notes.txt", text);
    // The file lies two folders down, so the extraction has to create both levels.
    write_file(source + "/sub/deeper/tool.sh", "#!/bin/sh\n" + text.substr(0, 5000));
    const std::string script = std::string(kSourceDir) + "/yrsa_pkg_extractor/tests/make_codec_zip.py";
    struct Case {
        const char* tool;
        std::string archive;
        std::vector<std::string> argv;  // run in the source folder
        // The compression method number that the archive's directory must show for the member.
        uint16_t method;
    };
    auto in_scratch = [&](const char* name) { return scratch / name; };
    const std::string python = zpkg_test::python3();
    // bzip2 and LZMA each come from two different writers, so reading them does not depend on the
    // habits of one encoder. The last column holds the numbers the ZIP format assigns: 12 for
    // bzip2, 14 for LZMA, 93 for Zstandard and 95 for XZ.
    std::vector<Case> cases = {
        {"7z bzip2", in_scratch("7z-bzip2.zip"), {"7z", "a", "-tzip", "-mm=BZip2", in_scratch("7z-bzip2.zip"), "."}, 12},
        {"7z lzma", in_scratch("7z-lzma.zip"), {"7z", "a", "-tzip", "-mm=LZMA", in_scratch("7z-lzma.zip"), "."}, 14},
        {"python bzip2", in_scratch("py-bzip2.zip"), {python, script, in_scratch("py-bzip2.zip"), "bzip2", "."}, 12},
        {"python lzma", in_scratch("py-lzma.zip"), {python, script, in_scratch("py-lzma.zip"), "lzma", "."}, 14},
        {"xz tool", in_scratch("xz.zip"), {python, script, in_scratch("xz.zip"), "xz", "."}, 95},
        {"zstd tool", in_scratch("zstd.zip"), {python, script, in_scratch("zstd.zip"), "zstd", "."}, 93},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        sysio::SpawnOptions options;
        // The tools are given "." as input, so running them in the source folder makes member
        // names relative to it. That is why "notes.txt" can be looked up below and why the two
        // trees line up in the comparison.
        options.working_dir = source;
        auto made = sysio::spawn(c.argv, options);
        ASSERT_EQ(made.exit_code(), 0) << made.out << made.err;
        {
            // The case means nothing unless the tool really used the method.
            sysio::UniqueFd fd(::open(c.archive.c_str(), O_RDONLY | O_CLOEXEC));
            std::string error;
            auto archive = ZipArchive::open(fd.get(), error);
            ASSERT_TRUE(archive) << error;
            auto index = archive->find("notes.txt");
            ASSERT_TRUE(index);
            EXPECT_EQ(archive->entries()[*index].method, c.method);
        }
        const std::string target = c.archive + ".out";
        auto x = extract_file(c.archive, target);
        ASSERT_TRUE(x.ok) << x.error;
        // diff -r exits with 0 only if both trees hold the same names with the same contents, so
        // missing and surplus files are caught as well. It does not compare modes.
        auto diff = sysio::spawn({"diff", "-r", source, target});
        EXPECT_EQ(diff.exit_code(), 0) << diff.out;
    }
}

TEST(ZipExtract, RefusesNamesThatLeaveTheTarget) {
    // "sub/../../evil" goes one level down and two up, ending beside the target. The name with a
    // NUL byte needs its length given, or the string would end after "a". The empty name and
    // "sub/.." lead to no place where a file could be written. "ABSOLUTE" is a marker, replaced
    // once the scratch folder is known.
    for (std::string name : std::vector<std::string>{"../evil", "sub/../../evil", std::string("a\0b", 3), "ABSOLUTE",
                                                     "", "sub/.."}) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        const std::string target = scratch / "target";
        const std::string outside = scratch.mkdir("outside");
        if (name == "ABSOLUTE") name = outside + "/evil";
        // The bad name stands between two good ones, so the test can see both that the earlier
        // member was written and that the loop ended at the bad one.
        auto x = extract_crafted(scratch,
                                 {{.name = "first.txt", .data = "kept"},
                                  {.name = name, .data = "evil"},
                                  {.name = "after.txt", .data = "never"}},
                                 target);
        EXPECT_FALSE(x.ok);
        EXPECT_EQ(x.error, "invalid Zip archive: Invalid file path");
        // The member before the bad one stays, nothing after it is written, nothing lands outside.
        EXPECT_EQ(tree_of(target), std::vector<std::string>{"first.txt"});
        EXPECT_TRUE(tree_of(outside).empty());
        // Both climbing names would put their file here, one level above the target.
        EXPECT_FALSE(exists(scratch / "evil"));
    }
}

// Each case unpacks a list of members in order, with links among them. The checks cover the error,
// the place where the content ended up, the untouched outside folder and the links left in the
// target.
TEST(ZipExtract, FollowsLinksOnlyWhileTheyStayInsideTheTarget) {
    struct Case {
        const char* what;
        std::vector<CraftedMember> members;  // "@T" and "@O" in link targets stand for the target and outside folders
        std::string error;                   // empty: extraction succeeds
        std::string written;                 // path below the target that then holds "payload"
    };
    // 0120000 is the file type of a symbolic link and 0777 its permissions. Where the link points
    // is stored as the member's data.
    const uint32_t link = 0120777;
    // Comparing path text is not enough for the later cases. "here/../outside" looks like
    // "outside" within the target, but "here" leads to the target itself, so the ".." steps out of
    // it. Order matters too: "b/../outside" is harmless while "b" does not exist, and leads out
    // once "b" is created as a link to ".". Links made earlier therefore have to be judged again
    // after later ones.
    std::vector<Case> cases = {
        {"relative link inside",
         {{.name = "sub/", .data = ""}, {.name = "in", .data = "sub", .unix_mode = link},
          {.name = "in/f", .data = "payload"}},
         "", "sub/f"},
        {"absolute link inside",
         {{.name = "sub/", .data = ""}, {.name = "in", .data = "@T/sub", .unix_mode = link},
          {.name = "in/f", .data = "payload"}},
         "", "sub/f"},
        {"relative link climbing out",
         {{.name = "up", .data = "../outside", .unix_mode = link}, {.name = "up/f", .data = "payload"}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"absolute link outside",
         {{.name = "abs", .data = "@O", .unix_mode = link}, {.name = "abs/f", .data = "payload"}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"file member written through a link to outside",
         {{.name = "f", .data = "@O/victim", .unix_mode = link}, {.name = "f", .data = "payload"}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"link inside pointing to a link outside",
         {{.name = "out", .data = "@O", .unix_mode = link}, {.name = "hop", .data = "out", .unix_mode = link},
          {.name = "hop/f", .data = "payload"}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"link cycle",
         {{.name = "l1", .data = "l2", .unix_mode = link}, {.name = "l2", .data = "l1", .unix_mode = link},
          {.name = "l1/f", .data = "payload"}},
         "invalid Zip archive: Extraction followed a symlink too deep", ""},
        {"link target not UTF-8",
         {{.name = "bad", .data = "\xff\xfe", .unix_mode = link}},
         "invalid Zip archive: Invalid UTF-8 as symlink target", ""},
        {"links inside keep working, through a chain",
         {{.name = "sub/f", .data = "payload"}, {.name = "sub/l", .data = "f", .unix_mode = link},
          {.name = "top", .data = "sub/l", .unix_mode = link}, {.name = "sub/deeper/up", .data = "../../top",
                                                                 .unix_mode = link}},
         "", "sub/deeper/up"},
        // Refused although no member is written through them: later steps work in this tree and would follow them.
        {"link member climbing out, nothing through it",
         {{.name = "l64", .data = "../outside", .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"absolute link member outside, nothing through it",
         {{.name = "l64", .data = "@O", .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"link from a subfolder climbing out",
         {{.name = "d/", .data = ""}, {.name = "d/up", .data = "../../outside/victim", .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"climbing through a link to the target itself",
         {{.name = "here", .data = ".", .unix_mode = link}, {.name = "esc", .data = "here/../outside",
                                                             .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"a later link turns an earlier one out",
         {{.name = "a", .data = "b/../outside", .unix_mode = link}, {.name = "b", .data = ".", .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        {"a later link turns two earlier ones out",
         {{.name = "a", .data = "b/..", .unix_mode = link}, {.name = "c", .data = "b/..", .unix_mode = link},
          {.name = "b", .data = ".", .unix_mode = link}},
         "invalid Zip archive: Symlink is not inherently safe", ""},
        // The failure comes before the links are judged again; they are judged all the same.
        {"a later link turns an earlier one out, then a member fails",
         {{.name = "a", .data = "b/..", .unix_mode = link}, {.name = "b", .data = ".", .unix_mode = link},
          {.name = "/abs", .data = "payload"}},
         "invalid Zip archive: Invalid file path", ""},
    };
    // Taken by value, because the markers in the members are replaced with the paths of this
    // round's scratch folder.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string target = scratch.mkdir("target");
        const std::string outside = scratch.mkdir("outside");
        // Known content and a known mode make both a write and a mode change through a link
        // visible.
        write_file(outside + "/victim", "untouched", 0644);
        for (auto& m : c.members) {
            // Each marker is two characters long, so "@T/sub" becomes the target's path followed
            // by "/sub".
            for (auto [mark, path] : {std::pair{"@T", target}, std::pair{"@O", outside}}) {
                if (auto at = m.data.find(mark); at != std::string::npos) m.data.replace(at, 2, path);
            }
        }
        auto x = extract_crafted(scratch, c.members, target);
        // Success is expected exactly when the case lists no error.
        EXPECT_EQ(x.ok, c.error.empty());
        EXPECT_EQ(x.error, c.error);
        // Reading follows links. In the chain case, sub/deeper/up leads to top, then to sub/l,
        // then to sub/f, which holds the text.
        if (!c.written.empty()) {
            EXPECT_EQ(read_file(target + "/" + c.written), "payload");
        }
        EXPECT_EQ(tree_of(outside), std::vector<std::string>{"victim"});
        EXPECT_EQ(read_file(outside + "/victim"), "untouched");
        EXPECT_EQ(mode_of(outside + "/victim"), 0644u);
        // Whatever was made before the failure: no link in the tree leads out of it.
        EXPECT_EQ(links_leading_out(target), std::vector<std::string>{});
    }
}

// The mode of a member is applied after all members are written, is cut down, and must not reach
// another file through a link that took the member's place.
TEST(ZipExtract, UnixModesAreSetLastWithoutGroupOrWorldWriteAndNeverThroughALink) {
    ScratchDir scratch;
    const std::string target = scratch / "target";
    // Under this mask new files get at most 0600, so wider permissions seen afterwards must have
    // been set explicitly.
    const mode_t previous = ::umask(077);
    // The folder "locked" has no write bit. Applied at once, its mode would keep an ordinary user
    // from creating inner.txt inside it, so it has to wait until the files are there. The name "t"
    // comes twice, first as a file and then as a link that replaces it.
    auto x = extract_crafted(scratch,
                             {{.name = "locked/", .data = "", .unix_mode = 040500},
                              {.name = "locked/inner.txt", .data = "in a folder closed later", .unix_mode = 0100444},
                              {.name = "open.sh", .data = "#!/bin/sh\n", .unix_mode = 0100777},
                              {.name = "plain.txt", .data = "no mode"},
                              {.name = "t", .data = "first a file", .unix_mode = 0100666},
                              {.name = "t", .data = "plain.txt", .unix_mode = 0120777}},
                             target);
    ::umask(previous);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(mode_of(target + "/locked"), 0500u);
    EXPECT_EQ(mode_of(target + "/locked/inner.txt"), 0444u);
    // 0777 without write permission for group and others, which is 022, gives 0755.
    EXPECT_EQ(mode_of(target + "/open.sh"), 0755u);
    // The member carries no mode, so the file keeps what the mask left of 0666.
    EXPECT_EQ(mode_of(target + "/plain.txt"), 0600u);
    // The 0666 of the file member "t" lands on neither the link that replaced it nor the file it leads to.
    EXPECT_EQ(std::filesystem::read_symlink(target + "/t"), "plain.txt");
    ::chmod((target + "/locked").c_str(), 0700);
}

TEST(ZipExtract, AFolderMemberNamingTheTargetNeverChangesItsMode) {
    struct Case {
        const char* name;
        bool ok;
    };
    // A leading slash makes the name absolute, and it is refused. The other three come back to the
    // target itself: "x/../" goes one level down and one up. They are accepted as folder members,
    // but the mode they carry must not be applied to a folder that the archive did not create.
    for (const Case& c : {Case{"/", false}, Case{"//", false}, Case{"/sub/", false}, Case{"./", true},
                          Case{"x/../", true}, Case{"././/", true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string target = scratch.mkdir("target");
        // 0750 differs from the 0777 in the member and from the 0755 left after removing write
        // permission for group and others, so either one would be noticed.
        ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
        // The fuzzers' fixture: one folder member with setuid, setgid and sticky bits and a wide-open mode.
        auto x = extract_crafted(scratch, {{.name = c.name, .data = "", .deflate = false, .unix_mode = 047777}},
                                 target);
        EXPECT_EQ(x.ok, c.ok);
        EXPECT_EQ(x.error, c.ok ? "" : "invalid Zip archive: Invalid file path");
        EXPECT_EQ(mode_of(target), 0750u);
        // Not even the "x" of "x/../" is created on the way.
        EXPECT_TRUE(tree_of(target).empty());
    }
}

TEST(ZipExtract, SetuidSetgidAndStickyBitsOfMembersAreNeverApplied) {
    // Running as root, a member's setuid bit would leave a root-owned setuid program wherever the user extracted.
    ScratchDir scratch;
    const std::string target = scratch / "target";
    // The octal modes split into a file type, special bits and permissions. 0104755 is a regular
    // file with setuid (04000) and 0755, and 0102750 has setgid (02000) and 0750. 043777 is a
    // folder with setgid and sticky (01000) and 0777, and 0106644 is a file with both setuid and
    // setgid and 0644.
    auto x = extract_crafted(scratch,
                             {{.name = "suid", .data = "#!/bin/sh\n", .unix_mode = 0104755},
                              {.name = "sgid", .data = "#!/bin/sh\n", .unix_mode = 0102750},
                              {.name = "shared/", .data = "", .unix_mode = 043777},
                              {.name = "shared/f", .data = "f", .unix_mode = 0106644}},
                             target);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(mode_of(target + "/suid"), 0755u);
    EXPECT_EQ(mode_of(target + "/sgid"), 0750u);
    // Two rules meet here: the setgid and sticky bits are dropped, and 0777 loses write permission
    // for group and others.
    EXPECT_EQ(mode_of(target + "/shared"), 0755u);
    EXPECT_EQ(mode_of(target + "/shared/f"), 0644u);
}

TEST(ZipExtract, OverwritesExistingFilesAndMakesFoldersFromEitherSlash) {
    ScratchDir scratch;
    const std::string target = scratch.mkdir("target");
    write_file(target + "/a.txt", "an older and much longer content that must not survive");
    // A trailing backslash marks a folder just as a slash does, and the folder is then called
    // "win". Single dots inside a path are dropped, so "./dot/./x" becomes dot/x. "./" names the
    // target itself and is accepted with nothing to create.
    auto x = extract_crafted(scratch,
                             {{.name = "a.txt", .data = "new"},
                              {.name = "win\\", .data = ""},
                              {.name = "./dot/./x", .data = "x"},
                              {.name = "./", .data = ""}},
                             target);
    ASSERT_TRUE(x.ok) << x.error;
    // The old content was longer than "new", so a file opened without being truncated would still
    // show its tail.
    EXPECT_EQ(read_file(target + "/a.txt"), "new");
    EXPECT_TRUE(std::filesystem::is_directory(target + "/win"));
    EXPECT_EQ(read_file(target + "/dot/x"), "x");
}

// The three extractions share one target and build on each other: the first leaves a folder "d"
// with a file "f", which the next two run into.
TEST(ZipExtract, CreatesAMissingTargetAndReportsAWriteFailure) {
    ScratchDir scratch;
    // Neither "new" nor "new/target" exists yet, so more than one level has to be created.
    auto x = extract_crafted(scratch, {{.name = "d/f", .data = "deep"}}, scratch / "new/target");
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(read_file(scratch / "new/target/d/f"), "deep");

    // A folder where a file member goes.
    x = extract_crafted(scratch, {{.name = "d", .data = "flat"}}, scratch / "new/target");
    EXPECT_FALSE(x.ok);
    // A failure of the file system is passed on as its plain message, without the "invalid Zip
    // archive" prefix used for faults in the archive.
    EXPECT_EQ(x.error, "Is a directory");
    // A file where a folder is needed.
    x = extract_crafted(scratch, {{.name = "d/f/g", .data = "deeper"}}, scratch / "new/target");
    EXPECT_FALSE(x.ok);
    // "d/f" is a regular file from the first extraction, so it cannot serve as the folder for "g".
    EXPECT_EQ(x.error, "Not a directory");
}

// A run asked to stop does not go on writing a payload it will take back: the extraction ends before its next
// member, as a failure that names the stop.
TEST(ZipExtract, RecordedStopEndsTheExtractionBeforeTheNextMember) {
    ScratchDir scratch;
    write_file(scratch / "two.zip", crafted_zip({{.name = "first.txt", .data = "one"}, {.name = "second.txt", .data = "two"}}));
    sysio::UniqueFd fd(::open((scratch / "two.zip").c_str(), O_RDONLY | O_CLOEXEC));
    std::string error;
    auto archive = ZipArchive::open(fd.get(), error);
    ASSERT_TRUE(archive) << error;
    sysio::StopSignal stop;
    const std::string quiet = scratch / "quiet";
    // A signal object with nothing recorded must not disturb the extraction, so both members are
    // expected.
    EXPECT_TRUE(parcelon::zip::extract_all(*archive, quiet, error, &stop)) << error;
    EXPECT_EQ(tree_of(quiet), (std::vector<std::string>{"first.txt", "second.txt"}));
    // The stop is recorded directly and no signal is sent, so the test process itself is not ended
    // by SIGTERM.
    stop.record(SIGTERM);
    const std::string stopped = scratch / "stopped";
    // The same open archive is used a second time, so the stop is the only thing that changed,
    // apart from the fresh target.
    EXPECT_FALSE(parcelon::zip::extract_all(*archive, stopped, error, &stop));
    // The stop is looked at before the first member too, hence first.txt is the one named and
    // nothing has been written.
    EXPECT_EQ(error, "Stopped by SIGTERM before first.txt");
    EXPECT_TRUE(tree_of(stopped).empty());
}
