// Black-box runs of the built Drivesmith executable, copied into a scratch folder and started there as the
// package runner starts it ("./Drivesmith ...").
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using drivesmith_test::entries_of;
using drivesmith_test::kDeviceNotFoundDocument;
using drivesmith_test::kEmptyInventoryDocument;
using drivesmith_test::kPayloadNotProperDocument;
using drivesmith_test::kUsage;

namespace {

class DrivesmithBinary : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::string(zpkg_test::kBinDir) + "/Drivesmith", dir / "Drivesmith");
    }

    sysio::SpawnResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), "./Drivesmith");
        env.insert(env.begin(), zpkg_test::stubbed_path_setting(stubs.path()));
        return sysio::spawn(args, {.working_dir = dir.path(), .env_set = env, .timeout = 60s});
    }

    zpkg_test::ScratchDir dir;
    zpkg_test::ScratchDir stubs;  // kept out of the working folder, whose listing the tests check
};

TEST_F(DrivesmithBinary, NoArgumentPrintsTheUsageAndExitsOne) {
    auto r = run({});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.out.size(), 381u);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("Drivesmith"));
}

TEST_F(DrivesmithBinary, HelpPrintsTheUsageExitsZeroAndWritesNothing) {
    auto r = run({"-h"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("Drivesmith"));
}

TEST_F(DrivesmithBinary, RejectedCommandLinesPrintTheUsageAndExitOne) {
    const std::vector<std::vector<std::string>> rejected = {
        {"-debug"}, {"-s", "dir"}, {"-o"}, {"-i", "-o"}, {"-z"}, {"-i", "--u"}, {"-U"}, {"-i", "-ofile"}};
    for (const auto& args : rejected) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        auto r = run(args);
        EXPECT_EQ(r.exit_code(), 1) << shown;
        EXPECT_EQ(r.out, kUsage) << shown;
        EXPECT_THAT(entries_of(dir.path()), ElementsAre("Drivesmith")) << shown;
    }
}

// The local time as `date` prints it under the same TZ.
std::string date_now(const std::string& tz) {
    auto r = sysio::spawn({"date", "+%Y-%m-%dT%H:%M:%S"}, {.env_set = {tz}, .timeout = 30s});
    EXPECT_EQ(r.exit_code(), 0);
    return r.out.substr(0, r.out.find('\n'));
}

TEST_F(DrivesmithBinary, DebugOptionWritesTheMarkerAndTheModuleLogInLocalTime) {
    // Two zones half an hour off from any whole-hour zone, so a stamp in the wrong zone cannot pass by chance.
    for (const std::string tz : {"TZ=UTC0", "TZ=QQQ-5:30"}) {
        std::filesystem::remove(dir / "dbg.log");
        std::filesystem::remove(dir / "qulmdebuglog");
        const std::string before = date_now(tz);
        auto r = run({"-d", "dbg.log", "-o", "x.xml"}, {tz});
        const std::string after = date_now(tz);

        EXPECT_EQ(r.exit_code(), 0) << tz;
        EXPECT_EQ(r.out, "") << tz;
        EXPECT_THAT(entries_of(dir.path()), ElementsAre("Drivesmith", "dbg.log", "qulmdebuglog")) << tz;
        EXPECT_EQ(zpkg_test::read_file(dir / "qulmdebuglog"), "");

        auto lines = zpkg_test::lines_of(zpkg_test::read_file(dir / "dbg.log"));
        ASSERT_EQ(lines.size(), 2u) << tz;
        const std::regex layout(R"(^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\] :      drivesmith_entry\.cpp: {0,4}\d+: (.*)$)");
        std::vector<std::string> messages;
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
            EXPECT_GE(m[1].str(), before) << tz << " " << line;
            EXPECT_LE(m[1].str(), after) << tz << " " << line;
            messages.push_back(m[2]);
        }
        EXPECT_THAT(messages, ElementsAre("Logger initialized", "Output file name =x.xml"));
    }
}

// The folder as the package runner leaves it: the executable beside package.xml and the payload folder.
void write_package(const zpkg_test::ScratchDir& dir) {
    zpkg_test::PackageXml package;
    package.devices.push_back(
        zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
    zpkg_test::write_package_xml(dir.path(), package);
}

TEST_F(DrivesmithBinary, InventoryWithoutDrivesWritesTheEmptyInventoryDocument) {
    write_package(dir);
    auto r = run({"-i", "-o", "inv.xml"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zpkg_test::read_file(dir / "inv.xml"), kEmptyInventoryDocument);
}

TEST_F(DrivesmithBinary, UpdateWithoutExactlyOnePayloadEntryReportsThePayloadFolder) {
    write_package(dir);
    const std::vector<std::pair<const char*, std::vector<std::string>>> payloads = {
        {"no payload folder", {}},
        {"empty payload folder", {"payload/"}},
        {"two files", {"payload/fw.bin", "payload/fw2.bin"}},
    };
    for (const auto& [name, entries] : payloads) {
        std::filesystem::remove_all(dir / "payload");
        std::filesystem::remove(dir / "update.xml");
        for (const auto& e : entries) {
            if (e.back() == '/') std::filesystem::create_directories(dir / e);
            else zpkg_test::write_file(dir / e, "image");
        }
        auto r = run({"-u", "-o", "update.xml"});
        EXPECT_EQ(r.exit_code(), 0) << name;
        EXPECT_EQ(zpkg_test::read_file(dir / "update.xml"), kPayloadNotProperDocument) << name;
    }
}

TEST_F(DrivesmithBinary, UpdateWithAnImageAndNoDrivesReportsDeviceNotFoundWithoutARollbackCopy) {
    write_package(dir);
    zpkg_test::write_file(dir / "payload/fw.bin", "image");
    auto r = run({"-u", "-o", "update.xml"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(zpkg_test::read_file(dir / "update.xml"), kDeviceNotFoundDocument);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("Drivesmith", "package.xml", "payload", "update.xml"));
}

TEST_F(DrivesmithBinary, UpdateWithoutAnOutputNameWritesToStandardOutputAndHonoursTheDebugMarker) {
    write_package(dir);
    zpkg_test::write_file(dir / "payload/fw.bin", "image");
    auto r = run({"-u"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, kDeviceNotFoundDocument);  // no line feed after the document
    EXPECT_FALSE(zpkg_test::exists(dir / "debug_update.log"));

    zpkg_test::write_file(dir / "qulmdebuglog", "");
    r = run({"-u", "-o", "update.xml"});
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(zpkg_test::read_file(dir / "update.xml"), kDeviceNotFoundDocument);
    const std::string log = zpkg_test::read_file(dir / "debug_update.log");
    EXPECT_THAT(log, ::testing::HasSubstr("CDrivesmithUpdate::updateDevices image path " + dir.path() + "/payload/fw.bin"));
    EXPECT_THAT(log, ::testing::HasSubstr("INFO: Update completed"));
}

}  // namespace

// The module makes itself known to the package once it has read its command line, in the folder the package names in
// its environment (its pid, start time and session, and the mode its command line asks for), so that the package can
// watch its end wherever a start script runs it, and tell the update from an earlier version check. Where it cannot
// (a folder not as the package makes it, which others may write to; a folder the package closed, its run being over)
// it touches no drive: no inventory, no document, exit status 1, and says why in its last line. A call that touches
// no drive (the usage) runs all the same. Its record ends with its own end, whatever it did.
TEST_F(DrivesmithBinary, TheModuleMakesItselfKnownInTheFolderThePackageNamesOrTouchesNoDrive) {
    write_package(dir);
    struct Case {
        const char* name;
        mode_t mode;
        bool closed;
        std::vector<std::string> arguments;
        const char* refusal;  // the cause its last line names; "": made known and at work
        std::optional<std::vector<std::string>> recorded;  // its record's mode; none: no record
    };
    using Mode = std::vector<std::string>;
    const Case cases[] = {
        {"the package's folder", 0700, false, {"-i", "-o", "inv.xml"}, "", Mode{"inventory"}},
        {"the package's folder, for an update", 0700, false, {"-u", "-o", "update.xml"}, "", Mode{"update"}},
        {"the package's folder, for the version", 0700, false, {"-v"}, "", Mode{}},
        {"the package's folder, for a rejected command line", 0700, false, {"-u", "-x"}, "", Mode{}},
        {"a folder others may write to", 0777, false, {"-i", "-o", "inv.xml"}, "Operation not permitted", {}},
        // Its announcement was in place when it learnt the run was over: the package may read it, and its end.
        {"a folder the package closed", 0700, true, {"-i", "-o", "inv.xml"}, "its package's run is over",
         Mode{"inventory"}},
        {"a folder the package closed, for the usage", 0700, true, {"-h"}, "", Mode{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "inv.xml");
        zpkg_test::ScratchDir outside;
        std::string folder;
        const sysio::UniqueFd made(sysio::make_main_process_folder(outside.path(), folder));
        ASSERT_TRUE(made);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.closed) {
            ASSERT_EQ(sysio::close_main_process_folder(made.get()), 0);
        }
        pid_t module = 0;
        std::vector<std::string> argv = {"./Drivesmith"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto r = sysio::spawn(argv, {.working_dir = dir.path(),
                                     .env_set = {zpkg_test::stubbed_path_setting(stubs.path()),
                                                 std::string(sysio::kMainProcessFolderName) + "=" + folder},
                                     .timeout = 60s,
                                     .on_start = [&](int pid) { module = pid; }});
        const std::string announcement = zpkg_test::read_file_or_empty(folder + "/" + std::to_string(module));
        const std::optional<sysio::MainRecord> record = sysio::read_main_record(made.get(), module);
        ASSERT_EQ(record.has_value(), c.recorded.has_value()) << announcement;
        if (record) {
            EXPECT_EQ(record->mode, *c.recorded);
            EXPECT_EQ(record->end_status, r.wait_status) << announcement;
            EXPECT_THAT(record->drives, ::testing::IsEmpty());
        }
        if (*c.refusal) {
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_FALSE(zpkg_test::exists(dir / "inv.xml")) << "a module its package does not watch took inventory";
            EXPECT_THAT(r.err, ::testing::EndsWith("Drivesmith: could not make itself known to the package (" +
                                                   std::string(c.closed ? "" : folder + ": ") + c.refusal +
                                                   "); no drive was touched\n"));
        } else if (c.arguments.front() == "-h") {
            EXPECT_EQ(r.exit_code(), 0);
            EXPECT_EQ(r.out, kUsage);
        } else if (c.arguments.back() == "-x") {
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.out, kUsage);
        } else if (c.arguments.front() != "-i") {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
        } else {
            EXPECT_EQ(r.exit_code(), 0) << r.err;
            EXPECT_TRUE(zpkg_test::exists(dir / "inv.xml"));
            // Its announcement, the record's first line.
            EXPECT_TRUE(std::regex_match(announcement.substr(0, announcement.find('\n') + 1),
                                         std::regex(std::to_string(module) + " [0-9]+ [0-9]+\n")))
                << announcement;
        }
    }
}
