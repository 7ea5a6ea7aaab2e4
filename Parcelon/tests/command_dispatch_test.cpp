// The front end's option-combination check and one-shot commands, in black-box runs of the package executable
// with its real front end: what the user sees, the exit status, the message file and the files left behind.
#include "Parcelon/tests/expected_help.h"
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/python3.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_cmd_handler/version_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

using namespace zpkg_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string& kHelp = parcelon_test::kExpectedHelp;

const std::string kUlvoFile = std::string(kLogRoot) + "/support/Ulvo_messages.json";

// A payload with the package description (rollback as given), module files below l64/ and a firmware image below
// payload/.
std::string payload(const ScratchDir& scratch, const std::string& rollback = "false", bool version_text = true) {
    const std::string dir = scratch.mkdir("payload");
    PackageXml package;
    package.devices.push_back(DeviceXml("0").display("Drive 1.6TB").pci({"A826", "221C", "144D", "1F2E"}));
    package.extraRootChildren = "  <FMPWrappers><FMPWrapperInformation><Update supported=\"true\" rollback=\"" +
                                rollback + "\"/></FMPWrapperInformation></FMPWrappers>\n";
    write_package_xml(dir, package);
    if (version_text) write_file(dir + "/Version.txt", "Firmware 2.1.0 for NVMe drives\n");
    write_file(dir + "/PIEInfo.txt", "built for tests\n");
    write_script(dir + "/l64/Drivesmith", "exit 0");
    write_file(dir + "/payload/fw.bin", std::string(64, 'F'));
    return dir;
}

PackageRun frontend_run(const std::string& payload_dir, std::vector<std::string> args) {
    PackageRun run;
    run.built = "parcelon_frontend_probe";
    run.payload_dir = payload_dir;
    run.args = std::move(args);
    return run;
}

std::string ulvo_text(const IsolatedResult& r) { return collected(r, kUlvoFile); }

constexpr uint32_t kLink = 0120777;

// Packages whose extraction fails after writing its first members, each built behind the front end.
struct FailingPackage {
    const char* what;
    std::vector<CraftedMember> members;
};

std::vector<FailingPackage> failing_packages() {
    std::string image;
    for (int i = 0; i < 400; ++i) image += "firmware block " + std::to_string(i) + "\n";
    const std::vector<CraftedMember> first = {{.name = "Version.txt", .data = "Firmware 2.1.0 for NVMe drives\n"},
                                              {.name = "payload/", .data = ""}};
    auto with = [&](std::vector<CraftedMember> more) {
        std::vector<CraftedMember> all = first;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    return {
        {"a damaged member", with({{.name = "payload/fw.bin", .data = image, .damage_data = true}})},
        {"module folder linked to a folder of the system",
         with({{.name = "l64", .data = "/opt/victim", .unix_mode = kLink},
               {.name = "package.xml", .data = "<x/>"}})},
        {"module folder linked out by a relative path",
         with({{.name = "l64", .data = "../victim", .unix_mode = kLink}})},
    };
}

// The folder every link case points at: it must keep every file.
const char* const kVictimSetup =
    "mkdir -p /opt/victim/sub && echo a > /opt/victim/a.bin && echo b > /opt/victim/sub/b.bin";

void expect_victim_intact(const IsolatedResult& r) {
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/victim/a.bin"), "a\n");
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/victim/sub/b.bin"), "b\n");
}

std::string crafted_frontend_package(const ScratchDir& scratch, const std::vector<CraftedMember>& members) {
    const std::string path = scratch / "crafted.bin";
    write_crafted_package(std::string(kBinDir) + "/parcelon_frontend_probe", members, path);
    return path;
}

}  // namespace

void expect_refused(const std::vector<std::vector<std::string>>& command_lines) {
    ScratchDir scratch;
    const std::string dir = payload(scratch);
    for (const auto& args : command_lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        PackageRun run = frontend_run(dir, args);
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "Invalid option combination\n" + kHelp);
        EXPECT_THAT(ulvo_text(r), HasSubstr("\"Invalid input provided to the application.\""));
        EXPECT_THAT(logged_texts(r), Contains("launch_start_screen_cli() - Invalid command line arguments supplied"));
        EXPECT_THAT(logged_texts(r), Not(Contains("handle_cmd_args() - Begin")));
    }
}

TEST(CommandDispatch, CheckAndForceCombinationsAreRefused) { expect_refused({{"-c", "-f"}, {"-c", "-r"}, {"-f"}}); }

TEST(CommandDispatch, QueryInventoryAndExtractCombinationsAreRefused) {
    expect_refused({{"-qi", "-q", "--list"}, {"-qi"}, {"--extract", "D", "-q"}});
}

// The scan has printed the argument it rejected; the front end adds only the help.
TEST(CommandDispatch, RejectedArgumentGetsTheHelpWithoutTheCombinationText) {
    ScratchDir scratch;
    PackageRun run = frontend_run(payload(scratch), {"-zz"});
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "invalid option -- -zz\n" + kHelp);
}

void expect_help(const char* built) {
    ScratchDir scratch;
    PackageRun run = frontend_run(payload(scratch), {"-h"});
    run.built = built;
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kHelp);
    EXPECT_THAT(logged_texts(r), Contains("handle_cmd_args() - handle_help_cmd return code: 0"));
}

TEST(CommandDispatch, HelpIsPrintedByteForByte) { expect_help("parcelon_frontend_probe"); }

// The executable as delivered links the same front end.
TEST(CommandDispatch, DeliveredPackagePrintsTheHelp) { expect_help("Parcelon"); }

TEST(CommandDispatch, ListShowsTheMembersAsZipinfoDoes) {
    ScratchDir scratch;
    PackageRun run = frontend_run(payload(scratch), {"--list"});
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    sysio::SpawnResult zipinfo = sysio::spawn({"zipinfo", "-1", run.exe_path}, sysio::SpawnOptions{});
    ASSERT_FALSE(zipinfo.out.empty()) << zipinfo.err;
    EXPECT_EQ(r.out, zipinfo.out);
    EXPECT_THAT(r.out, HasSubstr("l64/Drivesmith\n"));
    EXPECT_THAT(logged_texts(r), Contains("Update Package version : 26.07.00.70"));
}

TEST(CommandDispatch, VersionCommandsPrintTheirTexts) {
    ScratchDir scratch;
    const std::string dir = payload(scratch);
    const std::string version_text = "Update Package 26.07.00 (BLD_70) \n" + parcelon::get_legal_notice_line() +
                                     "\nFirmware 2.1.0 for NVMe drives\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // -v pages its text: the pager stand-in copies it through as less does when its output is not a terminal.
    for (const Case& c : {Case{{"-fv"}, "Update Package version : 26.07.00.70\n"},
                          Case{{"-iv"}, "Qulm Installer version : Not Available\n"},
                          Case{{"-v"}, version_text + "\n"}}) {
        SCOPED_TRACE(c.args[0]);
        PackageRun run = frontend_run(dir, c.args);
        run.isolation.stubs["less"] = "echo \"LESSSECURE=$LESSSECURE\" >&2; cat";
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.args[0] == "-v") {
            EXPECT_THAT(r.err, HasSubstr("LESSSECURE=1"));
        }
    }
}

TEST(CommandDispatch, VersionWithoutVersionTextFails) {
    ScratchDir scratch;
    PackageRun run = frontend_run(payload(scratch, "false", false), {"-v"});
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "Version.txt File not found in archive " + run.exe_path + "\n");
    EXPECT_THAT(logged_texts(r), Contains("Version File not found inside the Qulm"));
    EXPECT_THAT(r.stub_calls, Not(HasSubstr("less")));
}

TEST(CommandDispatch, ExtractIntoANewFolder) {
    ScratchDir scratch;
    const std::string target = scratch / "out/extracted";
    PackageRun run = frontend_run(payload(scratch), {"--extract", target});
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to " + target + "\n");
    // The module files come up out of l64/ and can be run.
    EXPECT_EQ(read_file(target + "/Version.txt"), "Firmware 2.1.0 for NVMe drives\n");
    EXPECT_TRUE(exists(target + "/Drivesmith"));
    EXPECT_TRUE(mode_of(target + "/Drivesmith") & S_IXUSR);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(mode_of(entry.path().string()) & (S_IWGRP | S_IWOTH), 0u);
    }
    EXPECT_EQ(mode_of(target) & 07777, 01755u);
}

TEST(CommandDispatch, ExtractRefusals) {
    ScratchDir scratch;
    const std::string dir = payload(scratch);
    const std::string full = scratch.mkdir("full");
    write_file(full + "/mine.txt", "the user's file\n");
    const std::string empty = scratch.mkdir("empty");
    std::filesystem::create_directory_symlink(empty, scratch / "link");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"no folder", {"--extract"}, "PKG.BIN Error: Please provide a directory name for extraction.\n", 1},
        {"a folder with entries", {"--extract", full}, "Folder exists , retry with new folder name\n", 1},
        {"a link to an empty folder", {"--extract", scratch / "link"}, "Folder exists , retry with new folder name\n",
         1},
        {"an empty folder is used", {"--extract", empty}, "Successfully extracted to " + empty + "\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackageRun run = frontend_run(dir, c.args);
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(read_file(full + "/mine.txt"), "the user's file\n");
    EXPECT_FALSE(exists(full + "/Version.txt"));
}

// A failed --extract says why and takes back what it wrote: the target holds exactly what it held before, and no
// link of the payload has moved anything out of the folder it leads to.
TEST(CommandDispatch, AFailedExtractLeavesTheFolderAsItWasAndSaysWhy) {
    struct Target {
        const char* what;
        const char* folder;
        const char* setup;
    };
    const Target targets[] = {
        {"a new folder with new parents", "/opt/new/deeper/out", "true"},
        {"an empty folder", "/opt/empty", "mkdir -m 0750 /opt/empty"},
    };
    for (const FailingPackage& package : failing_packages()) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(package.what) + ", " + target.what);
            ScratchDir scratch;
            PackageRun run = frontend_run("", {"--extract", target.folder});
            run.source = crafted_frontend_package(scratch, package.members);
            run.isolation.setup = std::string(kVictimSetup) + " && " + target.setup;
            auto r = run.run(scratch);
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(r.out, "Failed to Extract the Qulm\n");
            EXPECT_THAT(logged_texts(r), Contains("<< PACKAGE LOG >>Extraction Failed"));
            expect_victim_intact(r);
            if (std::string(target.folder) == "/opt/empty") {
                ASSERT_TRUE(std::filesystem::is_directory(r.root + target.folder));
                EXPECT_TRUE(std::filesystem::is_empty(r.root + target.folder));
                EXPECT_EQ(mode_of(r.root + target.folder), 0750u);
            } else {
                EXPECT_FALSE(exists(r.root + "/opt/new"));
            }
        }
    }
}

// Ctrl-C (or another stop) during --extract ends it through the usual ending: what it had extracted is taken back,
// the parents it made too, and it says it was interrupted. The payload is large enough for the extraction to be
// under way when the interrupt comes; should it have finished, the extraction is taken back all the same.
TEST(CommandDispatch, ExtractInterruptedTakesBackWhatItExtracted) {
    ScratchDir scratch;
    std::vector<CraftedMember> members;
    for (int i = 0; i < 4000; ++i)
        members.push_back({.name = "payload/part" + std::to_string(i) + ".bin", .data = std::string(512, 'x')});
    PackageRun run = frontend_run("", {"--extract", "/opt/new/out"});
    run.source = crafted_frontend_package(scratch, members);
    // The package as the shell's foreground program (a background job would start with SIGINT ignored); the
    // interrupt comes once the extraction is under way.
    run.launcher = {"/bin/sh", "-c",
                    "p=$$; ( i=0; while [ ! -d /opt/new/out/payload ] && [ $i -lt 3000 ]; do sleep 0.005; "
                    "i=$((i+1)); done; kill -INT $p ) & exec \"$@\"",
                    "sh"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains("Interrupted by SIGINT, the run ends as a failure.")) << r.out;
    EXPECT_FALSE(exists(r.root + "/opt/new"));
    EXPECT_THAT(collected(r, std::string(kLogRoot) + "/PKG.txt"), HasSubstr("Update Package finished.  Exit code = 1\n"));
    EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
}

// Links that stay inside the extraction keep working, through the fix-ups too.
TEST(CommandDispatch, ExtractKeepsLinksThatStayInside) {
    ScratchDir scratch;
    PackageRun run = frontend_run("", {"--extract", "/opt/out"});
    run.source = crafted_frontend_package(
        scratch, {{.name = "l64/libhollin.so.1", .data = "library"},
                  {.name = "l64/libhollin.so", .data = "libhollin.so.1", .unix_mode = kLink},
                  {.name = "payload/fw.bin", .data = "image"},
                  {.name = "image.bin", .data = "payload/fw.bin", .unix_mode = kLink}});
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to /opt/out\n");
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/out/libhollin.so"), "library");
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/out/image.bin"), "image");
}

// Moving the module folder up a level changes where its relative links lead: a link that stayed inside the target
// where it was extracted and would lead out from its new place is removed, and the file it names is never touched;
// the links that still stay inside keep working.
TEST(CommandDispatch, ExtractLeavesNoLinkLeadingOutOfTheTarget) {
    ScratchDir scratch;
    PackageRun run = frontend_run("", {"--extract", "/opt/out"});
    run.source = crafted_frontend_package(
        scratch, {{.name = "l64/Drivesmith", .data = "module"},
                  {.name = "l64/x", .data = "../a", .unix_mode = kLink},
                  {.name = "l64/sub/z", .data = "../../a", .unix_mode = kLink},
                  {.name = "l64/module", .data = "Drivesmith", .unix_mode = kLink},
                  {.name = "l64/sub/up", .data = "../Drivesmith", .unix_mode = kLink}});
    run.isolation.setup = "echo secret > /opt/a && chmod 600 /opt/a && touch -d @1000000000 /opt/a";
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Successfully extracted to /opt/out\n");
    EXPECT_EQ(links_leading_out(r.root + "/opt/out"), std::vector<std::string>{});
    EXPECT_FALSE(exists(r.root + "/opt/out/x"));
    EXPECT_FALSE(exists(r.root + "/opt/out/sub/z"));
    EXPECT_THAT(logged_texts(r),
                Contains("correct_dir_structure() - Removed the link /opt/out/x: it leads out of /opt/out"));
    EXPECT_THAT(logged_texts(r),
                Contains("correct_dir_structure() - Removed the link /opt/out/sub/z: it leads out of /opt/out"));
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/out/module"), "module");
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/out/sub/up"), "module");
    // The copy of the namespace's /opt keeps the access time; it is read before any read of our own.
    EXPECT_EQ(access_time_of(r.root + "/opt/a"), 1000000000) << "read";
    EXPECT_EQ(read_file_or_empty(r.root + "/opt/a"), "secret\n");
    EXPECT_EQ(mode_of(r.root + "/opt/a"), 0600u);
}

// An LZMA or XZ member whose header asks for a dictionary over 256 MiB is refused before its decoder takes the
// memory: the extraction fails with the member named in the log, and the process stays far below the dictionary's
// size (here 4 GiB, of which decoding the 300 MiB of data would touch 300 MiB). Ordinary dictionaries still work.
TEST(CommandDispatch, ExtractRefusesADecoderDictionaryOver256MiB) {
    const std::string zeros(1 << 20, '\0');
    struct Case {
        const char* what;
        CraftedMember member;
        bool refused;
    };
    const Case cases[] = {
        {"LZMA naming 4 GiB", lzma_member("big.bin", zeros, 0xffffffffu, 300), true},
        {"XZ naming 4 GiB", xz_member("big.bin", zeros, 40, 300), true},
        {"LZMA naming 64 MiB, as zip tools do", lzma_member("big.bin", zeros, 64u << 20, 4), false},
    };
    // The peak resident size of the package process, as its parent sees it.
    const std::string peak_rss =
        "import resource, subprocess, sys\n"
        "status = subprocess.call(sys.argv[1:])\n"
        "print('peak-rss-kib', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
        "sys.exit(status)\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        PackageRun run = frontend_run("", {"--extract", "/opt/out"});
        run.source = crafted_frontend_package(scratch, {{.name = "Version.txt", .data = "Firmware 2.1.0\n"}, c.member});
        run.launcher = {zpkg_test::python3(), "-c", peak_rss};
        auto r = run.run(scratch);
        std::smatch peak;
        ASSERT_TRUE(std::regex_search(r.err, peak, std::regex("peak-rss-kib (\\d+)"))) << r.err;
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1) << r.err;
            EXPECT_EQ(r.out, "Failed to Extract the Qulm\n");
            EXPECT_THAT(logged_texts(r), Contains("Failed unsupported Zip archive: the dictionary of \"big.bin\" is "
                                                  "larger than 256 MiB"));
            EXPECT_LT(std::stoull(peak[1]), 128ull * 1024) << "KiB at the peak";
            EXPECT_FALSE(exists(r.root + "/opt/out"));
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, "Successfully extracted to /opt/out\n");
            EXPECT_EQ(std::filesystem::file_size(r.root + "/opt/out/big.bin"), 4u << 20);
        }
    }
}

// A silent run whose extraction fails says so on the console and in the package log, and leaves nothing behind.
TEST(CommandDispatch, QuietRunWhoseExtractionFailsSaysSo) {
    for (const FailingPackage& package : failing_packages()) {
        SCOPED_TRACE(package.what);
        ScratchDir scratch;
        PackageRun run = frontend_run("", {"-q"});
        run.source = crafted_frontend_package(scratch, package.members);
        run.isolation.setup = kVictimSetup;
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "Extraction Failed\n");
        EXPECT_THAT(collected(r, std::string(kLogRoot) + "/PKG.txt"), HasSubstr("Extraction Failed\n"));
        EXPECT_THAT(ulvo_text(r), HasSubstr("\"An unexpected error occurred during the operation.\""));
        expect_victim_intact(r);
        EXPECT_TRUE(std::filesystem::is_empty(r.root + "/tmp")) << "temporary folder left behind";
    }
}

// --urb hands the payload files to the payload's rollback executable; its exit status decides the result.
TEST(CommandDispatch, UpdateRollback) {
    struct Case {
        const char* name;
        const char* rollback;
        int rollback_exit;
        int exit_code;
        std::string logged;
        std::string first = ":";  // shell the rollback executable runs first
    };
    const std::vector<Case> cases = {
        {"not supported", "false", 0, 0, "Rollback is not supported for this device"},
        {"rollback succeeds", "true", 0, 0, "Leaving UpdateRollback"},
        {"rollback fails", "true", 1, 12, "Leaving UpdateRollback"},
        // A stop while the rollback executable flashes never cuts it short: it is waited for, its result stands,
        // and the run ends through its usual ending.
        {"SIGTERM to the package during the rollback", "true", 0, 0, "Leaving UpdateRollback",
         "kill -TERM $PPID; sleep 0.5"},
        {"SIGHUP to the package during the rollback", "true", 0, 0, "Leaving UpdateRollback",
         "kill -HUP $PPID; sleep 0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string dir = payload(scratch, c.rollback);
        const std::string seen = scratch / "rollback_seen.txt";
        write_script(dir + "/UpdRollBack",
                     c.first + "\ncat UpdRollBack.lst > " + seen + "\nexit " + std::to_string(c.rollback_exit));
        PackageRun run = frontend_run(dir, {"--urb"});
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
        EXPECT_THAT(collected(r, std::string(kLogRoot) + "/PKG.txt"),
                    HasSubstr("Update Package finished.  Exit code = " + std::to_string(c.exit_code) + "\n"));
        EXPECT_THAT(logged_texts(r), Contains(c.logged));
        if (std::string(c.rollback) == "true") {
            EXPECT_EQ(read_file_or_empty(seen), "./fw.bin\n");
        } else {
            EXPECT_FALSE(exists(seen));
        }
    }
}

// A stop recorded before the command's answer is final (here while the controller is asked) ends it as interrupted,
// on either road: whether the package supports a rollback or not, it is never told a success, and the rollback
// executable is not started once the stop is in.
TEST(CommandDispatch, UpdateRollbackStoppedBeforeItsAnswerEndsAsInterrupted) {
    struct Case {
        const char* name;
        const char* rollback;
    };
    for (const Case& c : {Case{"rollback supported", "true"}, Case{"rollback not supported", "false"}}) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string dir = payload(scratch, c.rollback);
        const std::string seen = scratch / "rollback_seen.txt";
        write_script(dir + "/UpdRollBack", "touch " + seen);
        IdentityBridgeScript bridge;
        bridge.signal_at_function = "InitIPMILibrary";
        bridge.signal_at = SIGTERM;
        write_file(scratch / "bridge.txt", identity_bridge_script_text(bridge));
        PackageRun run = frontend_run(dir, {"--urb"});
        run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                             "ZPKG_IDENTITY_BRIDGE_CALLS=" + (scratch / "calls.txt")};
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 1) << r.err << read_file_or_empty(scratch / "calls.txt");
        EXPECT_THAT(lines_of(r.out), Contains("Interrupted by SIGTERM, the run ends as a failure.")) << r.out;
        EXPECT_FALSE(exists(seen));
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
        EXPECT_THAT(collected(r, std::string(kLogRoot) + "/PKG.txt"), HasSubstr("Update Package finished.  Exit code = 1\n"));
    }
}

// Without a temporary folder the command stops: nothing is extracted, moved or run, least of all in the folder
// the user started from.
TEST(CommandDispatch, UpdateRollbackWithoutATemporaryFolderTouchesNothing) {
    ScratchDir scratch;
    const std::string dir = payload(scratch, "true");
    const std::string seen = scratch / "rollback_seen.txt";
    write_script(dir + "/UpdRollBack", "touch " + seen);
    // The user's own folder holds what the command would otherwise move and run.
    const std::string user = scratch.mkdir("user");
    write_file(user + "/payload/mine.bin", "the user's file\n");
    write_script(user + "/UpdRollBack", "touch " + seen);
    PackageRun run = frontend_run(dir, {"--urb"});
    run.isolation.cwd = user;
    run.isolation.noexec_tmp = true;  // the temporary folder goes below /opt/zorv, which cannot be made
    run.isolation.setup = "touch /opt/zorv";
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto texts = logged_texts(r);
    EXPECT_THAT(texts, Contains("pre_temp_folder_check() - Failed to create temp directory 114"));
    EXPECT_THAT(texts, Not(Contains("Doing Rollback using Trako API")));
    EXPECT_FALSE(exists(seen));
    EXPECT_EQ(read_file(user + "/payload/mine.bin"), "the user's file\n");
    EXPECT_FALSE(exists(user + "/mine.bin"));
    EXPECT_FALSE(exists(user + "/UpdRollBack.lst"));
}

// With -q the one-shot commands keep quiet or step aside: -h prints nothing and the run goes on to the silent flow,
// --list goes to the log, and the -su check refuses a package that takes no device list.
TEST(CommandDispatch, QuietRuns) {
    ScratchDir scratch;
    const std::string dir = payload(scratch);
    struct Case {
        std::vector<std::string> args;
        std::string out;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {{"-h", "-q"}, "", "handle_cmd_args() - else case"},
        {{"--list", "-q"}, "", "l64/Drivesmith"},
        {{"-su=", "-q"}, "Selective udpate not supported\n", "handle_cmd_args() - End"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        PackageRun run = frontend_run(dir, c.args);
        auto r = run.run(scratch);
        EXPECT_THAT(r.out, Not(HasSubstr("Command-line options")));
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.exit_code, 1);
        }
        const auto texts = logged_texts(r);
        EXPECT_THAT(texts, Contains(c.logged));
        if (c.args[0] == "-h") {
            EXPECT_THAT(texts,
                        Contains(testing::StartsWith("handle_cmd_args() - return code to proceed installation: ")));
        }
        if (c.args[0] == "--list") {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "");
        }
    }
}
