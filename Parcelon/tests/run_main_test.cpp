// Black-box runs of the package executable's run sequence (over the stand-in front end) in a private namespace.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

using namespace zpkg_test;

namespace {

const std::string kSupport = std::string(kLogRoot) + "/support";

std::string package_log(const IsolatedResult& r, const std::string& name = "PKG") {
    return collected(r, std::string(kLogRoot) + "/" + name + ".txt");
}
// The entry of the run's own message in the message file.
nlohmann::json last_message(const IsolatedResult& r) {
    auto file = nlohmann::json::parse(collected(r, kSupport + "/Ulvo_messages.json"), nullptr, false);
    if (file.is_discarded() || !file.contains("ulvoMessage") || file["ulvoMessage"].empty()) return {};
    const auto& entries = file["ulvoMessage"].back()["message"];
    return entries.empty() ? nlohmann::json{} : entries.back();
}

// Bytes no compressor can shrink, so that the payload takes its full size on disk.
std::string incompressible(size_t size) {
    std::string bytes(size, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
    }
    return bytes;
}

}  // namespace

// The start checks tell a damaged package from a full disk: a payload archive that cannot be read is said to be so
// and never sends the administrator to free disk space; the free space that counts is that of the file system the
// run extracts into, not that of "/".
TEST(RunMain, StartChecksTellADamagedPackageFromAFullDisk) {
    ScratchDir scratch;
    const std::string small = scratch.mkdir("small");
    write_file(small + "/Version.txt", kDefaultVersionText);
    write_file(small + "/payload/fw.bin", incompressible(64 * 1024));
    pack(probe_path(), small, scratch / "whole.bin");
    const std::string whole = read_file(scratch / "whole.bin");
    write_file(scratch / "cut.bin", whole.substr(0, whole.size() - 1024), 0755);
    const std::string large = scratch.mkdir("large");
    write_file(large + "/Version.txt", kDefaultVersionText);
    write_file(large + "/payload/fw.bin", incompressible(3 * 1024 * 1024));

    const std::string damaged = "Failed to Open the Archived File\n";
    const std::string full = "Not enough space available in Temp folder.\n";
    const std::string generic = "An unexpected error occurred during the operation.";
    const std::string generic_resolution = "Review logs for details, retry the operation, or contact support if persistent.";
    const std::string no_space = "Insufficient disk space available.";
    const std::string no_space_resolution = "Free up disk space and retry the operation.";
    const std::string unreadable = ": err invalid Zip archive: Could not find central directory end";
    const std::string two_mib = "<< PACKAGE LOG >>The present free space on disk is 2 MB\n";
    struct Case {
        const char* what;
        std::string source;   // a ready package; empty: payload_dir packed, or the bare executable
        std::string payload_dir;
        bool noexec_tmp;
        std::string setup;
        std::string out;
        std::string message;
        std::string resolution;
        std::string logged;  // in the support log
    };
    const Case cases[] = {
        {"cut short by 1 KiB", scratch / "cut.bin", "", false, "", damaged, generic, generic_resolution, unreadable},
        {"no payload at all", "", "", false, "", damaged, generic, generic_resolution, unreadable},
        {"a 2 MiB /tmp", "", large, false, "mount -o remount,size=2m /tmp", full, no_space, no_space_resolution,
         two_mib},
        {"a 2 MiB /opt beside a noexec /tmp", "", large, true, "mount -o remount,size=2m /opt", full, no_space,
         no_space_resolution, two_mib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageRun run;
        run.source = c.source;
        run.payload_dir = c.payload_dir;
        run.raw = c.source.empty() && c.payload_dir.empty();
        run.args = {"-q"};
        run.isolation.noexec_tmp = c.noexec_tmp;
        run.isolation.setup = c.setup;
        // Past the checks, the probe extracts as a run does.
        run.isolation.env = {"ZPKG_PROBE_PREPARE=1"};
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        const auto message = last_message(r);
        EXPECT_EQ(message.value("message", ""), c.message) << message;
        EXPECT_EQ(message.value("resolution", ""), c.resolution);
        EXPECT_NE(support_log(r).find(c.logged), std::string::npos);
        if (c.out == damaged) {
            EXPECT_NE(package_log(r).find("Failed to Open the Archived File"), std::string::npos);
            EXPECT_EQ(package_log(r).find("space"), std::string::npos);
        }
    }
}

TEST(RunMain, CreatesLogFoldersWithMode755) {
    ScratchDir scratch;
    PackageRun run;
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(mode_of(r.root + kLogRoot), 0755u);
    EXPECT_EQ(mode_of(r.root + kSupport), 0755u);
}

TEST(RunMain, PackageNameComesFromTheExecutableName) {
    struct Case {
        const char* exe;
        const char* package;
    };
    for (auto c : {Case{"PKG.BIN", "PKG"}, Case{"A.BIN.BIN", "A"}, Case{"PKG.bin", "PKG.bin"}}) {
        SCOPED_TRACE(c.exe);
        ScratchDir scratch;
        PackageRun run;
        run.exe_name = c.exe;
        run.args = {"-q", "--list"};
        auto r = run.run(scratch);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string log = package_log(r, c.package);
        std::string expected_start = std::string("<< PACKAGE LOG (") + c.package + ") >>\n" + std::string(15, '=') +
                                     "> Update Package application started <" + std::string(15, '=') + "\n\n" +
                                     "Commands:  " + run.exe_path + " -q --list \n\nDate:      ";
        ASSERT_EQ(log.substr(0, expected_start.size()), expected_start);
        EXPECT_TRUE(std::regex_search(log, std::regex("^Date:      \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n\n={68}\n\n",
                                                      std::regex::multiline)))
            << log;
        EXPECT_NE(support_log(r, c.package).find(std::string("<< PACKAGE LOG (") + c.package + ") >>"),
                  std::string::npos);
    }
}

TEST(RunMain, DebugLinesCarryMillisecondTimeAndSourceLocationThenMergeIntoSupportLog) {
    ScratchDir scratch;
    PackageRun run;
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0);
    std::string support = support_log(r);
    EXPECT_TRUE(std::regex_search(
        support, std::regex("\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] : {14}run_main\\.cpp: {1,4}\\d+: Log initalized\n\n")))
        << support;
    // The per-process debug log is gone once merged.
    for (const auto& entry : std::filesystem::directory_iterator(r.root + kSupport))
        EXPECT_EQ(entry.path().filename().string().find("_debug_log.txt"), std::string::npos) << entry.path();
}

TEST(RunMain, SuccessfulRunClosesLogsReleasesLockAndAppendsOneMessagePerRun) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.after = "\"" + scratch.path() + "/pkg/PKG.BIN\" > /dev/null";  // a second run in the same namespace
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string log = package_log(r);
    EXPECT_TRUE(std::regex_search(
        log, std::regex("<<\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d>>\n\n<< PACKAGE LOG \\(PKG\\) >>\n\nUpdate Package "
                        "finished\\.  Exit code = 0\n\n<<\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d>>\n\n$")))
        << log;
    EXPECT_EQ(count_of(log, "Update Package finished.  Exit code = 0"), 2u);
    EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));

    std::string json_text = collected(r, kSupport + "/Ulvo_messages.json");
    ASSERT_FALSE(json_text.empty());
    EXPECT_NE(json_text.back(), '\n');
    // An independent reader agrees with the file's form.
    ScratchDir check;
    write_file(check / "m.json", json_text);
    auto py = sysio::spawn({zpkg_test::python3(), "-c",
                            "import json,sys; d=json.load(open(sys.argv[1])); m=d['ulvoMessage'];"
                            "print(len(m), m[0]['name'], m[0]['message'][0]['messageId'], m[1]['message'][0]['severity'])",
                            check / "m.json"});
    EXPECT_EQ(py.out, "2 PKG.BIN 0 Info\n") << py.err;
    auto parsed = nlohmann::json::parse(json_text);
    EXPECT_LT(parsed["ulvoMessage"][0]["timestamp"].get<std::string>(),
              parsed["ulvoMessage"][1]["timestamp"].get<std::string>() + "~");
    EXPECT_TRUE(std::regex_match(parsed["ulvoMessage"][0]["timestamp"].get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
    EXPECT_EQ(json_text.find("deviceName"), std::string::npos);
}

TEST(RunMain, CorruptMessageFileIsReplacedByThisRunsMessage) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = "mkdir -p " + kSupport + " && printf '{' > " + kSupport + "/Ulvo_messages.json";
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0);
    auto parsed = nlohmann::json::parse(collected(r, kSupport + "/Ulvo_messages.json"));
    ASSERT_EQ(parsed["ulvoMessage"].size(), 1u);
    EXPECT_EQ(parsed["ulvoMessage"][0]["message"][0]["message"], "Operation completed successfully.");
}

TEST(RunMain, LogReuseLimitIs500000Bytes) {
    for (size_t size : {500000u, 500001u}) {
        SCOPED_TRACE(size);
        ScratchDir scratch;
        PackageRun run;
        run.isolation.setup = "mkdir -p " + std::string(kLogRoot) + " && head -c " + std::to_string(size) +
                              " /dev/zero | tr '\\0' x > " + kLogRoot + "/PKG.txt";
        auto r = run.run(scratch);
        ASSERT_EQ(r.exit_code, 0);
        std::string log = package_log(r);
        if (size == 500000u) {
            EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
            EXPECT_EQ(log.substr(size, 17), "<< PACKAGE LOG (P");
        } else {
            EXPECT_EQ(log.substr(0, 17), "<< PACKAGE LOG (P");
            EXPECT_EQ(log.find(std::string(64, 'x')), std::string::npos);
        }
    }
}

TEST(RunMain, LogsNeverWriteThroughSymbolicLinks) {
    // One link at the support log: init stops there, so no log is written; one at the package log: the support
    // log is written, the package log is not.
    for (const std::string victim : {"support/PKG.log", "PKG.txt"}) {
        SCOPED_TRACE(victim);
        ScratchDir scratch;
        PackageRun run;
        run.isolation.setup = "mkdir -p " + kSupport + " && printf target > /tmp/target && ln -s /tmp/target " +
                              kLogRoot + "/" + victim;
        run.isolation.after = "readlink " + std::string(kLogRoot) + "/" + victim + " > /tmp/link_after";
        auto r = run.run(scratch);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(collected(r, "/tmp/target"), "target");
        EXPECT_EQ(collected(r, "/tmp/link_after"), "/tmp/target\n");
        if (victim == "PKG.txt") {
            // The logs before the link got their headers; the run stopped setting up logs at the link.
            EXPECT_EQ(support_log(r).substr(0, 23), "<< PACKAGE LOG (PKG) >>");
            EXPECT_EQ(support_log(r).find("Log initalized"), std::string::npos);
        } else {
            EXPECT_FALSE(exists(r.root + kLogRoot + "/PKG.txt"));
        }
    }
}

TEST(RunMain, UnicodeAndAsciiLogsCopyThePackageLog) {
    ScratchDir scratch;
    PackageRun run;
    run.args = {"-ulog=u.txt", "-log=a.txt"};
    run.isolation.cwd = "/tmp";
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // Only the unicode log exists when both were asked for. Each log's header takes its own clock reading, so the
    // two "Date:" lines may fall on either side of a second; every other byte is the same.
    const std::regex header_date("Date:      [0-9: -]{19}");
    EXPECT_EQ(std::regex_replace(collected(r, "/tmp/u.txt"), header_date, "Date:      T"),
              std::regex_replace(package_log(r), header_date, "Date:      T"));
    EXPECT_FALSE(exists(r.root + "/tmp/a.txt"));
}

TEST(RunMain, LogFolderBlockedByAFileStillEndsNormally) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = "mkdir -p /var/log/zorv/updatepackage && touch " + std::string(kLogRoot);
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Failed to create Support Directory\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Debug Support"), std::string::npos);
}

TEST(RunMain, NoArgumentRunIsLoggedAsCliMode) {
    ScratchDir scratch;
    PackageRun run;
    auto r = run.run(scratch);
    EXPECT_NE(support_log(r).find("main() - Os type in not windows and no args present. Launching CLI mode"),
              std::string::npos);
}

TEST(RunMain, ResultCodeBecomesTheMappedExitStatus) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_RESULT=173"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 5);
    std::string log = package_log(r);
    EXPECT_NE(log.find("Exit Code = 5 (Qualification error)\n\n"), std::string::npos);
    EXPECT_NE(log.find("Update Package finished.  Exit code = 5"), std::string::npos);
    EXPECT_NE(support_log(r).find("<< PACKAGE LOG >>Error code before being mapped: 173"), std::string::npos);
}

TEST(RunMain, ExecutablePathIsKeptWhenTheExecutableCannotBeOpened) {
    // An execute-only package started by root without the right to read other files: it runs, but cannot open
    // its own file. The log header still names it.
    ScratchDir scratch;
    PackageRun run;
    run.args = {"-q", "--list"};
    run.isolation.setup = "chmod 0111 '" + scratch.path() + "/pkg/PKG.BIN'";
    run.launcher = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    auto r = run.run(scratch);
    std::string log = package_log(r);
    EXPECT_NE(log.find("Commands:  " + run.exe_path + " -q --list \n"), std::string::npos) << log << r.out << r.err;
    // The file itself was not open: the payload cannot be read through it, which the run says as it is.
    EXPECT_EQ(r.out, "Failed to get the Executable Path\n");
    EXPECT_EQ(r.exit_code, 1);
}
