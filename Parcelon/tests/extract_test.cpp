// Free-space check and temporary folder: the arithmetic and the mount-table decision in-process, the package
// executable's preparation of a run (temporary folder, extraction, fix-ups) black-box in a private namespace.
#include "Parcelon/extract.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/scoped_package_file.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_common_utility/package_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

using namespace zpkg_test;

namespace {

// 32 bits wide, so products with it are too: 50 * kMiB still fits, but 4096 * kMiB would wrap to
// 0.
constexpr uint32_t kMiB = 1024 * 1024;

// Members whose central directory declares the given sizes (the data itself is one byte).
std::vector<CraftedMember> declaring(std::vector<uint32_t> sizes) {
    std::vector<CraftedMember> members;
    // The index goes into the name (m0, m1, ...) so that equal sizes still give distinct members.
    for (size_t i = 0; i < sizes.size(); ++i)
        members.push_back({.name = "m" + std::to_string(i), .data = "x", .declared_size = sizes[i]});
    return members;
}

// Version 4 form in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
// The pattern has no anchors, so it needs regex_match to cover the whole name.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(SpaceCheck, NeedsMoreThanSixMiBAboveThePayloadSize) {
    ScratchDir scratch;
    // 10 MiB and a little: the size rounds down to 10.
    write_crafted_package(probe_path(), declaring({4 * kMiB, 6 * kMiB, 1000}), scratch / "PKG.BIN");
    ScopedPackageFile package(scratch / "PKG.BIN");
    EXPECT_TRUE(parcelon::get_qulm_size().obtained);
    EXPECT_EQ(parcelon::get_qulm_size().mib, 10u);
    struct Case {
        parcelon::SpaceFigure free;
        bool passes;
    };
    // With a payload of 10 MiB the limit is 10 + 6 = 16: exactly 16 free is refused and 17 is
    // enough. A figure of 0 must not pass by wrapping round in unsigned arithmetic, and a figure
    // that was not obtained is refused however large it is.
    for (auto c : {Case{{true, 16}, false}, Case{{true, 17}, true}, Case{{true, 0}, false},
                   Case{{true, 1u << 30}, true}, Case{{false, 1u << 30}, false}}) {
        SCOPED_TRACE(c.free.mib);
        // The free space comes in as a callable, so the decision can be tested with chosen numbers
        // instead of the state of a real disk.
        EXPECT_EQ(parcelon::check_space_compatibility([&] { return c.free; }), c.passes);
    }
}

TEST(SpaceCheck, PayloadSizeRoundsDownAndSkipsMembersThatCannotBeOpened) {
    struct Case {
        const char* what;
        std::vector<CraftedMember> members;
        uint64_t mib;
    };
    // The first case adds up to 1048575 bytes, one short of a MiB, and gives 0. In the third,
    // method 99 keeps member b from being opened, so its 50 MiB drop out and only the 3 MiB of
    // member a count. An empty archive has a known size of 0, which differs from an unknown size.
    std::vector<Case> cases = {
        {"one byte short of a MiB", declaring({kMiB / 2, kMiB / 2 - 1}), 0},
        {"exactly a MiB", declaring({kMiB / 2, kMiB / 2}), 1},
        {"unknown method not counted",
         {{.name = "a", .data = "x", .declared_size = 3 * kMiB},
          {.name = "b", .data = "x", .declared_size = 50 * kMiB, .method = 99}},
         3},
        {"empty archive", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        write_crafted_package(probe_path(), c.members, scratch / "PKG.BIN");
        // get_qulm_size takes no argument and works on the package file opened here, so this
        // object must be alive during the calls below.
        ScopedPackageFile package(scratch / "PKG.BIN");
        auto size = parcelon::get_qulm_size();
        EXPECT_TRUE(size.obtained);
        EXPECT_EQ(size.mib, c.mib);
        // The margin is counted from the rounded size.
        EXPECT_FALSE(parcelon::check_space_compatibility([&] { return parcelon::SpaceFigure{true, c.mib + 6}; }));
        // One MiB above the refused figure is enough, which pins the limit for each size: for the
        // 3 MiB case 9 fails and 10 passes.
        EXPECT_TRUE(parcelon::check_space_compatibility([&] { return parcelon::SpaceFigure{true, c.mib + 7}; }));
    }
}

TEST(SpaceCheck, FailsWhenThePayloadSizeIsUnknown) {
    // So much free space that only the missing payload size can be the reason for a refusal. The
    // size figure is 0 in that case and would pass the margin on its own, so the check has to look
    // at the obtained flag.
    auto plenty = [] { return parcelon::SpaceFigure{true, 1u << 30}; };
    {
        // No package file open.
        auto size = parcelon::get_qulm_size();
        EXPECT_FALSE(size.obtained);
        EXPECT_EQ(size.mib, 0u);
        EXPECT_FALSE(parcelon::check_space_compatibility(plenty));
    }
    {
        ScopedPackageFile package(probe_path());  // an executable without a payload
        EXPECT_FALSE(parcelon::get_qulm_size().obtained);
        EXPECT_FALSE(parcelon::check_space_compatibility(plenty));
    }
}

TEST(SpaceCheck, FreeSpaceIsBlockSizeTimesFreeBlocksOfTheFoldersFileSystem) {
    ScratchDir scratch;
    struct Case {
        std::string folder;
        std::string measured;  // the existing folder whose file system counts
    };
    // A folder the run has yet to create counts on the file system of its nearest existing parent.
    for (const Case& c : {Case{"/", "/"}, Case{scratch.path(), scratch.path()},
                          Case{scratch / "not/made/yet", scratch.path()}}) {
        SCOPED_TRACE(c.folder);
        auto reading = [&] {
            // With -f, stat describes the file system: %s is the block size and %f the number of
            // free blocks, including those reserved for the superuser. %a would leave the reserved
            // ones out and give a smaller figure.
            auto r = sysio::spawn({"stat", "-f", "-c", "%s %f", c.measured});
            EXPECT_EQ(r.exit_code(), 0);
            unsigned long long block = 0, blocks = 0;
            EXPECT_EQ(std::sscanf(r.out.c_str(), "%llu %llu", &block, &blocks), 2);
            // Multiplies before dividing so that no part of a MiB is lost early: 4096 * 262144 /
            // 1048576 gives 1024.
            return static_cast<long long>(block * blocks / kMiB);
        };
        // Other writers on the machine (tests side by side) move it between readings, up and down: the reading is
        // judged once the readings before and after it agree, which a quiet moment gives.
        long long before = 0, after = 0;
        parcelon::SpaceFigure free;
        // If no attempt finds two equal readings, the loop ends with the values of the last one,
        // and the range check below still works with them.
        for (int attempt = 0; attempt < 50; ++attempt) {
            before = reading();
            free = parcelon::free_space_of(c.folder);
            after = reading();
            if (before == after) break;
        }
        ASSERT_TRUE(free.obtained);
        // The readings on either side form the allowed range, widened by one MiB each way because
        // free space can move and come back between them. min and max are needed since it may have
        // grown or shrunk.
        EXPECT_GE(static_cast<long long>(free.mib), std::min(before, after) - 1);
        EXPECT_LE(static_cast<long long>(free.mib), std::max(before, after) + 1);
    }
}

TEST(TemporaryFolder, BaseFolderFollowsTheFirstTmpMountAndTheFoldersExecuteBits) {
    struct Case {
        const char* what;
        std::string mounts;  // empty: no mount table at all
        mode_t tmp_mode;     // 0: no folder
        const char* base;
    };
    const std::string root_line = "/dev/vda / ext4 rw,relatime 0 0\n";
    // Both the mount point and the option must match as whole words: /tmpfiles, /tmp/x and
    // noexecute have no effect. Where /tmp is listed twice, the first line decides alone,
    // whichever way it points. Of the modes, 01666 has no execute bit at all, while the single one
    // for others in 01001 is enough to keep /tmp.
    std::vector<Case> cases = {
        {"tmpfs with noexec", root_line + "tmpfs /tmp tmpfs rw,nosuid,nodev,noexec,relatime 0 0\n", 01777, "/opt/zorv"},
        {"tmpfs without noexec", root_line + "tmpfs /tmp tmpfs rw,nosuid,nodev 0 0\n", 01777, "/tmp"},
        {"no mount of its own", root_line, 01777, "/tmp"},
        {"longer mount point with noexec", root_line + "tmpfs /tmpfiles tmpfs rw,noexec 0 0\n", 01777, "/tmp"},
        {"mount below /tmp with noexec", root_line + "tmpfs /tmp/x tmpfs rw,noexec 0 0\n", 01777, "/tmp"},
        {"option only starting with noexec", root_line + "tmpfs /tmp tmpfs rw,noexecute 0 0\n", 01777, "/tmp"},
        {"first of two mounts decides", "tmpfs /tmp tmpfs rw 0 0\ntmpfs /tmp tmpfs rw,noexec 0 0\n", 01777, "/tmp"},
        {"first of two mounts decides (noexec)", "tmpfs /tmp tmpfs noexec 0 0\ntmpfs /tmp tmpfs rw 0 0\n", 01777,
         "/opt/zorv"},
        {"line that is not UTF-8 is skipped", "tmpfs\xff /tmp tmpfs noexec 0 0\ntmpfs /tmp tmpfs rw 0 0\n", 01777, "/tmp"},
        {"short line is passed over", "/tmp noexec\n", 01777, "/tmp"},
        {"folder without execute bits", root_line, 01666, "/opt/zorv"},
        {"only others may search it", root_line, 01001, "/tmp"},
        {"folder missing", root_line, 0, "/opt/zorv"},
        {"mount table unreadable", "", 01777, "/opt/zorv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        // An empty text writes no file, so the function meets a mount table that cannot be opened
        // rather than one without lines.
        if (!c.mounts.empty()) write_file(scratch / "mounts", c.mounts);
        if (c.tmp_mode) {
            scratch.mkdir("tmp");
            // chmod sets the mode exactly, whereas a mode given at creation would be cut by the
            // umask.
            ASSERT_EQ(::chmod((scratch / "tmp").c_str(), c.tmp_mode), 0);
        }
        // The folder argument supplies only the execute bits. The mount lines are matched against
        // /tmp itself, and the answer is one of two fixed paths, not a path in the scratch folder.
        EXPECT_EQ(parcelon::get_temporary_folder_path(scratch / "mounts", scratch / "tmp"), c.base);
    }
}

TEST(TemporaryFolder, IsCreatedOwnerOnlyAndStickyWithItsParents) {
    ScratchDir scratch;
    // Neither level exists beforehand, so one call has to create both, and the checks below expect
    // mode 01700 on the parent as well as on the last folder.
    EXPECT_EQ(parcelon::create_temporary_folder(scratch / "zorv/run"), 0);
    EXPECT_EQ(mode_of(scratch / "zorv"), 01700u);
    EXPECT_EQ(mode_of(scratch / "zorv/run"), 01700u);
    write_file(scratch / "file", "x");
    EXPECT_EQ(parcelon::create_temporary_folder(scratch / "file"), 114);
    std::filesystem::create_directory_symlink(scratch / "zorv", scratch / "link");
    // The link leads to a folder that was accepted above, yet it gets the same code 114 as a
    // regular file: what counts is the path itself, not what it points to.
    EXPECT_EQ(parcelon::create_temporary_folder(scratch / "link"), 114);
}

// The preparation of an update as the package executable makes it: temporary folder, extraction, fix-ups.
TEST(TemporaryFolder, NoexecTmpMovesTheRunToOptZorv) {
    for (bool noexec : {true, false}) {
        SCOPED_TRACE(noexec);
        ScratchDir scratch;
        PackageRun run;
        run.isolation.noexec_tmp = noexec;
        // The second variable keeps the temporary folder after the run. Without it the checks of
        // its mode and of Version.txt would have nothing to look at.
        run.isolation.env = {"ZPKG_PROBE_PREPARE=1", "ZPKG_PROBE_KEEP_TEMP=1"};
        // Saves the first /tmp line of the mount table the run itself sees, as the host's table
        // may differ. It goes to /opt so that it can be read back under r.root, and head takes the
        // first line because that is the one that decides.
        run.isolation.after = "grep ' /tmp ' /proc/mounts | head -n 1 > /opt/tmp-mount-line";
        auto r = run.run(scratch);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::smatch m;
        const std::string base = noexec ? "/opt/zorv" : "/tmp";
        // The first group is the base folder and the second the rest of the path up to the next
        // blank, which must be a bare UUID. Requiring "code 0" also checks that the folder was
        // created without an error.
        ASSERT_TRUE(std::regex_search(r.out, m, std::regex("temporary folder: (" + base + ")/(\\S+) code 0\n")))
            << r.out;
        const std::string uuid = m[2];
        EXPECT_TRUE(std::regex_match(uuid, kUuid)) << uuid;
        EXPECT_NE(r.out.find("extract status: Success\n"), std::string::npos) << r.out;
        EXPECT_EQ(mode_of(r.root + base + "/" + uuid), 01700u);
        EXPECT_EQ(read_file(r.root + base + "/" + uuid + "/Version.txt"), kDefaultVersionText);

        const std::string log = support_log(r);
        EXPECT_NE(log.find("get_temporary_folder_path() - Tempory folder for extraction is: " + base + "\n"),
                  std::string::npos);
        EXPECT_NE(log.find("Unique Temporary Folder Path << " + base + "/" + uuid + " >> is Created"),
                  std::string::npos);
        EXPECT_NE(log.find("file extracted successfully at " + base + "/" + uuid), std::string::npos);
        if (noexec) {
            EXPECT_EQ(mode_of(r.root + "/opt/zorv"), 01700u);
            // The logged options are the mount line's own, each in quotes.
            auto fields = lines_of(read_file(r.root + "/opt/tmp-mount-line"));
            // Must stop the test here if it fails, because the next line reads the first element.
            ASSERT_EQ(fields.size(), 1u);
            std::istringstream line(fields[0]);
            std::string device, point, type, options;
            line >> device >> point >> type >> options;
            std::string quoted = "[";
            // Rebuilds the list as the log prints it: "rw,noexec" becomes ["rw", "noexec"]. When
            // no comma is left, min turns npos into the length, the last option is added, and
            // start moves past the length, which ends the loop.
            for (size_t start = 0; start <= options.size();) {
                size_t end = std::min(options.find(',', start), options.size());
                quoted += (start ? ", \"" : "\"") + options.substr(start, end - start) + "\"";
                start = end + 1;
            }
            quoted += "]";
            // Makes sure the mount line that was read really carries the option. Otherwise the
            // comparison with the log could succeed for a mount that does not test the move at
            // all.
            EXPECT_NE(quoted.find("\"noexec\""), std::string::npos);
            EXPECT_NE(log.find("get_temporary_folder_path() - /tmp folder is a mount point: " + quoted + "\n"),
                      std::string::npos)
                << quoted << "\n" << log;
        } else {
            // Without noexec the mount line is not logged, even where /tmp is a mount of its own,
            // and the other base folder is not created as a side effect.
            EXPECT_EQ(log.find("/tmp folder is a mount point"), std::string::npos);
            EXPECT_FALSE(exists(r.root + "/opt/zorv"));
        }
    }
}

TEST(SpaceCheck, APayloadLargerThanTheFreeSpaceEndsTheRun) {
    ScratchDir scratch;
    // About 4 TiB declared by 1000 members of one byte each.
    write_crafted_package(probe_path(), declaring(std::vector<uint32_t>(1000, 0xfffffffeu)), scratch / "HUGE.BIN");
    PackageRun run;
    run.source = scratch / "HUGE.BIN";
    run.isolation.env = {"ZPKG_PROBE_PREPARE=1"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1);
    // Compares the whole output, so nothing else may be printed before the run gives up.
    EXPECT_EQ(r.out, "Not enough space available in Temp folder.\n");
    const std::string log = support_log(r);
    EXPECT_NE(log.find("get_qulm_size() - Qulm size is: 4095999\n"), std::string::npos) << log;
    EXPECT_NE(log.find("check_space_compatibility() - Free space is less than the Qulm size"), std::string::npos);
    EXPECT_NE(log.find("<< PACKAGE LOG >>For update need atleast 4095999 MB\n"), std::string::npos);
    EXPECT_NE(log.find("main() - Insufficent space"), std::string::npos);
    // The start screen must not have been reached: the space check has to end the run before it.
    EXPECT_EQ(log.find("launch_start_screen_cli"), std::string::npos);
    EXPECT_NE(collected(r, std::string(kLogRoot) + "/PKG.txt").find("Exit Code = 1 (Failure)"), std::string::npos);
}

// Extraction seen from outside: what lands on disk and what the log says.
TEST(Extraction, APackageBuiltFromAFolderReproducesItExactly) {
    ScratchDir scratch;
    const std::string payload = scratch.mkdir("payload");
    write_file(payload + "/Version.txt", "Version 9\n", 0644);
    // This mode, 0664 below and 0777 on l32 all carry write bits for group or others. They are
    // there so that the search after extraction can show that these bits were dropped.
    write_file(payload + "/wide-open.sh", "#!/bin/sh\n", 0777);
    write_file(payload + "/group-writable", "g", 0664);
    write_file(payload + "/empty", "", 0600);
    write_file(payload + "/l64/zarn/funcs/helper.sh", std::string(70000, 'h'), 0755);
    write_file(payload + "/payload/image.bin", std::string(1 << 20, '\x5a'));
    // An empty folder has no file that would bring it into being, so it shows that folders are
    // extracted in their own right. diff -r reports it if it is missing.
    std::filesystem::create_directories(payload + "/l32");
    ASSERT_EQ(::chmod((payload + "/l32").c_str(), 0777), 0);
    PackageRun run;
    run.payload_dir = payload;
    run.isolation.setup = "mkdir /tmp/out";
    // The umask is set to a known value so that the last output line can show that extraction
    // leaves it as it found it.
    run.isolation.env = {"ZPKG_PROBE_UMASK=0022", "ZPKG_PROBE_EXTRACT_TO=/tmp/out"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "extract status: Success\numask after extraction: 0022\n");
    // Compares names and contents in both directions but not modes, which is why the search for
    // write bits follows.
    auto diff = sysio::spawn({"diff", "-r", payload, r.root + "/tmp/out"});
    EXPECT_EQ(diff.exit_code(), 0) << diff.out;
    // "/022" matches an entry with either of the two write bits, while "-022" would ask for both.
    // find also exits with 0 when it finds nothing, so the empty output is the real check.
    auto writable = sysio::spawn({"find", r.root + "/tmp/out", "-perm", "/022"});
    EXPECT_EQ(writable.exit_code(), 0);
    EXPECT_EQ(writable.out, "");
    const std::string log = support_log(r);
    EXPECT_NE(log.find("file extracted successfully at /tmp/out\n"), std::string::npos);
    EXPECT_NE(log.find("extracted! Success\n"), std::string::npos);
}

TEST(Extraction, HostileNamesFailWithNothingWrittenOutside) {
    // From /tmp/out, "../evil" and "/tmp/evil" both lead to /tmp/evil, so one check below covers
    // the two. The third name needs its length of 8, as a string built without it would end at the
    // zero byte and become plain "bad".
    for (std::string name : std::vector<std::string>{"../evil", "/tmp/evil", std::string("bad\0name", 8)}) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        write_crafted_package(probe_path(), {{.name = "first.txt", .data = "kept"}, {.name = name, .data = "evil"}},
                              scratch / "HOSTILE.BIN");
        PackageRun run;
        run.source = scratch / "HOSTILE.BIN";
        run.isolation.setup = "mkdir /tmp/out";
        run.isolation.env = {"ZPKG_PROBE_UMASK=0027", "ZPKG_PROBE_EXTRACT_TO=/tmp/out"};
        auto r = run.run(scratch);
        EXPECT_EQ(r.out, "extract status: FailToExtract\numask after extraction: 0027\n");
        const std::string log = support_log(r);
        EXPECT_NE(log.find(": Failed invalid Zip archive: Invalid file path\n"), std::string::npos) << log;
        EXPECT_NE(log.find("extracted! FailToExtract\n"), std::string::npos);
        // Members are written in order and a later failure does not undo earlier ones, so the file
        // before the refused name stays.
        EXPECT_EQ(read_file(r.root + "/tmp/out/first.txt"), "kept");
        EXPECT_FALSE(exists(r.root + "/tmp/evil"));
        // A name cut at its zero byte would have appeared here.
        EXPECT_FALSE(exists(r.root + "/tmp/out/bad"));
    }
}

TEST(Extraction, MembersNeverChangeTheTargetsModeNorLeaveSetuidPrograms) {
    struct Case {
        const char* what;
        std::vector<CraftedMember> members;
        std::string status;
    };
    // The modes hold the file type as well: 047777 is a folder with setuid, setgid and sticky
    // bits, and 0106755 a regular file with setuid and setgid. "./" and "x/../" both resolve to
    // the target folder itself. For the program, only 0755 may be left.
    std::vector<Case> cases = {
        {"absolute folder member", {{.name = "/", .data = "", .deflate = false, .unix_mode = 047755}}, "FailToExtract"},
        {"folder members naming the target, a setuid program",
         {{.name = "./", .data = "", .unix_mode = 047777},
          {.name = "x/../", .data = "", .unix_mode = 041777},
          {.name = "tool", .data = "#!/bin/sh\n", .unix_mode = 0106755}},
         "Success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        write_crafted_package(probe_path(), c.members, scratch / "MODES.BIN");
        PackageRun run;
        run.source = scratch / "MODES.BIN";
        // 0750 differs from the permissions of every member, so taking over any of them would
        // show. It must hold after the failed extraction too.
        run.isolation.setup = "mkdir -m 0750 /tmp/out";
        run.isolation.env = {"ZPKG_PROBE_UMASK=0022", "ZPKG_PROBE_EXTRACT_TO=/tmp/out"};
        auto r = run.run(scratch);
        EXPECT_EQ(r.out, "extract status: " + c.status + "\numask after extraction: 0022\n");
        EXPECT_EQ(mode_of(r.root + "/tmp/out"), 0750u);
        if (c.status == "Success") {
            EXPECT_EQ(mode_of(r.root + "/tmp/out/tool"), 0755u);
        }
    }
}

TEST(Extraction, TargetAndArchiveFailuresAreLoggedWithTheirStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string status;
        std::string line;  // the log line before "extracted! ..." (empty: none)
    };
    std::vector<Case> cases = {
        {"target is a regular file", {"ZPKG_PROBE_EXTRACT_TO=/tmp/file"}, "NotADirectory",
         " error : It is not a directory : /tmp/file\n"},
        {"target missing", {"ZPKG_PROBE_EXTRACT_TO=/tmp/missing"}, "NotADirectory",
         " error : It is not a directory : /tmp/missing\n"},
        {"package file is no archive",
         {"ZPKG_PROBE_PACKAGE_FILE=/tmp/plain", "ZPKG_PROBE_EXTRACT_TO=/tmp/out"}, "FailToOpenArchive",
         "Failed to open /tmp/plain : err invalid Zip archive: Could not find central directory end"},
        {"package file not open", {"ZPKG_PROBE_PACKAGE_FILE=none", "ZPKG_PROBE_EXTRACT_TO=/tmp/out"},
         "EexcPathFailed", "Failed to get current exe path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        PackageRun run;
        // All three paths exist in every case, so the checks at the end can show that neither the
        // file nor the folder was touched, whichever failure was provoked.
        run.isolation.setup = "mkdir /tmp/out && echo content > /tmp/file && echo words > /tmp/plain";
        run.isolation.env = c.env;
        auto r = run.run(scratch);
        // A failed extraction still ends the probe with 0; the outcome is told only by the status
        // line.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "extract status: " + c.status);
        const std::string log = support_log(r);
        const size_t at = log.find(c.line);
        EXPECT_NE(at, std::string::npos) << log;
        const bool has_end_line = c.status != "EexcPathFailed";
        // Searching from the position of the error line also checks the order: the closing line
        // has to come after it. When the package file is not open, no closing line may follow.
        EXPECT_EQ(log.find("extracted! " + c.status + "\n", at) != std::string::npos, has_end_line);
        EXPECT_EQ(read_file(r.root + "/tmp/file"), "content\n");
        EXPECT_TRUE(std::filesystem::is_empty(r.root + "/tmp/out"));
    }
}

TEST(Extraction, FixUpsBringTheModuleFilesUpAndMakeThemExecutable) {
    ScratchDir scratch;
    const std::string payload = scratch.mkdir("payload");
    write_file(payload + "/package.xml", "<x/>");
    // The literal is split because a hex escape takes in every hex digit that follows, so
    // "\x7fELF" would read the E as part of the number.
    write_file(payload + "/l64/Drivesmith", "\x7f" "ELF module");
    write_file(payload + "/l64/libhollin.so", "library");
    write_file(payload + "/l64/zarn/funcs/opvantix-zarn.sh", "#!/bin/sh\n");
    write_file(payload + "/l64/updaterollback/UpdRollBack", "rollback");
    std::filesystem::create_directories(payload + "/l32");
    PackageRun run;
    run.payload_dir = payload;
    run.isolation.env = {"ZPKG_PROBE_PREPARE=1", "ZPKG_PROBE_KEEP_TEMP=1", "ZPKG_PROBE_READ_MEMBER=Version.txt"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("temporary folder: (/tmp/\\S+) code 0\n"))) << r.out;
    const std::string folder = r.root + std::string(m[1]);
    // The wording is the same for either outcome; the 0 says that no failure occurred.
    EXPECT_NE(r.out.find("add_execute_permission failed: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(folder + "/Drivesmith"), "\x7f" "ELF module");
    EXPECT_EQ(read_file(folder + "/libhollin.so"), "library");
    EXPECT_EQ(read_file(folder + "/zarn/funcs/opvantix-zarn.sh"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(folder + "/updaterollback/UpdRollBack"), "rollback");
    // Only the contents move up; the emptied l64 folder itself stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/l64"));
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != decltype(it)(); ++it) {
        // Files must end up with exactly 0700. A folder's mode is compared with itself plus 0700,
        // which is equal only when all three owner bits are set, so its other bits are left open.
        const mode_t expected = it->is_regular_file() ? 0700 : mode_of(it->path()) | 0700;
        EXPECT_EQ(mode_of(it->path()), expected) << it->path();
    }
    // No Version.txt in this payload.
    EXPECT_NE(r.out.find("Version.txt File not found in archive " + run.exe_path + "\nread status: FileNotFOund\n"),
              std::string::npos)
        << r.out;
    const std::string log = support_log(r);
    // The target in this message is the folder with a trailing slash, not the full name of the new
    // file.
    EXPECT_NE(log.find("correct_dir_structure() - Copying of file from " + std::string(m[1]) + "/l64/Drivesmith to " +
                       std::string(m[1]) + "/ success"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("add_execute_permission() - Successfully changed the permission of the extraction folder"),
              std::string::npos);
}

TEST(Extraction, ReadsOneMemberStraightFromThePackage) {
    ScratchDir scratch;
    PackageRun run;
    // Neither preparation nor extraction is requested, so the text has to come from the archive
    // and not from a file on disk.
    run.isolation.env = {"ZPKG_PROBE_READ_MEMBER=Version.txt"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.out, std::string("read status: Success\ntext: [") + kDefaultVersionText + "]\n");
}
