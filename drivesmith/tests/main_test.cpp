// Black-box runs of the built Drivesmith executable, copied into a scratch folder and started there as the
// package runner starts it ("./Drivesmith ...").
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using drivesmith_test::entries_of;
using drivesmith_test::kUsage;

namespace {

class DrivesmithBinary : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::string(zpkg_test::kBinDir) + "/Drivesmith", dir / "Drivesmith");
    }

    sysio::SpawnResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), "./Drivesmith");
        return sysio::spawn(args, {.working_dir = dir.path(), .env_set = env, .timeout = 60s});
    }

    zpkg_test::ScratchDir dir;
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

}  // namespace
