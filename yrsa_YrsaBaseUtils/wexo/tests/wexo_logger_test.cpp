/*
 * Drives WexoLogger through its static calls and compares what reaches the two log files and
 * standard error with the expected text. The fixture gives each test a scratch directory, a UTC
 * clock and a terminated logger, because Initialize, Log and Terminate act on state shared by the
 * whole process. A typical test builds options, starts the logger, logs a few lines, calls
 * Terminate and then reads the files back. The order matters: without a Terminate in between, a
 * second Initialize goes on writing to the files that are already open.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

using zpkg_test::ScratchDir;

namespace {

// Date and time as the logger writes them: "M/D/YYYY hh:mmAM".
const std::string kStamp = R"(\d{1,2}/\d{1,2}/\d{4} (0[1-9]|1[0-2]):[0-5]\d[AP]M)";

// Pads on the right with spaces: an 11-character name at width 40 gets 29 of them. The size test
// comes first because the subtraction is unsigned and would wrap for a longer text, which is
// returned whole instead.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Puts a backslash before each character that has a meaning in a regular expression; in the
// replacement, $& stands for the matched character. So "f.cpp" becomes "f\.cpp", and "()" matches
// two real parentheses instead of an empty group.
std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Brackets each test with Terminate and a fixed time zone, and puts the caller's TZ value back
// afterwards.
class WexoLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) previousTz_ = tz;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // An instance still running here would make the test's Initialize replace only the options
        // and keep the old files.
        WexoLogger::Terminate();
    }
    void TearDown() override {
        // Runs before dir_ is destroyed, since fixture members outlive TearDown.
        WexoLogger::Terminate();
        // An unset TZ and an empty one are different states, so the variable is removed again if
        // it was not there before.
        if (previousTz_) {
            ::setenv("TZ", previousTz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The count of supported levels stays at 6, so the tests vary only how many levels the user
    // log shows.
    WexoLoggingOptions options(int userLevels, const std::string& internalPath, const std::string& userPath,
                               const char* app = "wexoipmi") {
        WexoLoggingOptions o;
        o.SetApplicationName(WexoString(app));
        o.SetNumberOfSupportedLevels(6);
        o.SetNumberOfLevelsToShowInUserLog(userLevels);
        o.SetInternalLogFile(WexoFile(WexoString(internalPath.c_str())));
        o.SetUserLogFile(WexoFile(WexoString(userPath.c_str())));
        return o;
    }

    std::string internal() const { return zpkg_test::read_file_or_empty(dir_ / "wexoipmi_internal.log"); }
    std::string user() const { return zpkg_test::read_file_or_empty(dir_ / "wexoipmi.log"); }
    bool start(int userLevels) {
        return WexoLogger::Initialize(options(userLevels, dir_ / "wexoipmi_internal.log", dir_ / "wexoipmi.log"));
    }

    ScratchDir dir_;
    // Holds no value when TZ was not set before the test.
    std::optional<std::string> previousTz_;
};

TEST_F(WexoLoggerTest, LineFormatOfBothLogs) {
    ASSERT_TRUE(start(4));
    EXPECT_EQ(WexoLogger::Log(WexoString("IPMIRequest"), WexoString("yrsa_wexoipmi/transport.cpp"), 7, WexoLogInfo,
                              "sent %d bytes to %s", 12, "bmc"),
              1);
    WexoLogger::Terminate();

    const std::string head = "wexoipmi INFO  : " + kStamp + " ";
    // Only the literal columns are escaped. The time stamp is itself a pattern and has to stay
    // outside this call.
    const std::string where = escaped(padded("IPMIRequest", 40) + "() " + padded("yrsa_wexoipmi/transport.cpp", 30));
    // The internal log right-aligns the line number in three columns, so 7 appears as two spaces
    // and the digit.
    EXPECT_TRUE(std::regex_match(internal(), std::regex(head + where + ":  7 sent 12 bytes to bmc\n"))) << internal();
    // The user log writes the line number without a width.
    EXPECT_TRUE(std::regex_match(user(), std::regex(head + where + ":7 sent 12 bytes to bmc\n"))) << user();
}

TEST_F(WexoLoggerTest, LongFieldsAreNotCut) {
    ASSERT_TRUE(start(4));
    // Both names are longer than their columns, 50 against 40 and 35 against 30, and 12345 exceeds
    // the three columns of the line number. The expected line therefore has no padding at all.
    const std::string function(50, 'f');
    const std::string source(35, 's');
    WexoLogger::Log(WexoString(function.c_str()), WexoString(source.c_str()), 12345, WexoLogFatal, "x");
    WexoLogger::Terminate();
    EXPECT_TRUE(std::regex_match(internal(),
                                 std::regex("wexoipmi FATAL : " + kStamp + " " + function + "\\(\\) " + source +
                                            ":12345 x\n")))
        << internal();
}

TEST_F(WexoLoggerTest, LevelsReachTheLogsTheUserLevelCountAllows) {
    struct Case {
        int userLevels;
        int level;
        bool toUserFile;
        bool toStandardError;
    };
    // A count of 3 lets Warn into the user file but not Info, and a count of 4 lets Info in as
    // well. A count of 5 is a case apart: in these rows nothing reaches the user file, and only
    // Trace appears, on standard error. With 6 the file is used again, for Info and Debug but not
    // for Trace.
    const Case cases[] = {
        {5, WexoLogInfo, false, false},  {5, WexoLogError, false, false}, {5, WexoLogDebug, false, false},
        {5, WexoLogTrace, false, true},  {3, WexoLogNone, true, false},   {3, WexoLogWarn, true, false},
        {3, WexoLogInfo, false, false},  {4, WexoLogInfo, true, false},   {6, WexoLogDebug, true, false},
        {6, WexoLogInfo, true, false},   {6, WexoLogTrace, false, false}, {1, WexoLogFatal, true, false},
        {1, WexoLogError, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("levels " + std::to_string(c.userLevels) + ", line at " + std::to_string(c.level));
        // Log files are appended to, so each row needs a new directory for its counts of one to
        // hold.
        ScratchDir dir;
        ASSERT_TRUE(WexoLogger::Initialize(options(c.userLevels, dir / "internal.log", dir / "user.log")));
        ::testing::internal::CaptureStderr();
        WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, c.level, "routed\n");
        std::string err = ::testing::internal::GetCapturedStderr();
        WexoLogger::Terminate();
        // The internal log gets the line in every row, whatever the user level count is.
        EXPECT_EQ(zpkg_test::count_of(zpkg_test::read_file(dir / "internal.log"), "routed\n"), 1u);
        EXPECT_EQ(zpkg_test::count_of(zpkg_test::read_file(dir / "user.log"), "routed\n"), c.toUserFile ? 1u : 0u);
        EXPECT_EQ(zpkg_test::count_of(err, "routed\n"), c.toStandardError ? 1u : 0u);
    }
}

TEST_F(WexoLoggerTest, WithoutAUserLogNothingIsWritten) {
    // With a count of 0 Initialize still succeeds, but the line is missing from the internal log
    // too, and the user log file is not even created.
    ASSERT_TRUE(start(0));
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogError, "lost");
    WexoLogger::Terminate();
    EXPECT_EQ(internal(), "");
    EXPECT_FALSE(zpkg_test::exists(dir_ / "wexoipmi.log"));
}

TEST_F(WexoLoggerTest, TraceSwitchesTheUserLogToStandardErrorForGood) {
    ASSERT_TRUE(start(5));
    ::testing::internal::CaptureStderr();
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogTrace, "first");
    // At a count of 5 this Info line goes to the internal log alone, which is why three lines are
    // expected there and two on standard error.
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 2, WexoLogInfo, "info");
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 3, WexoLogTrace, "second");
    std::string err = ::testing::internal::GetCapturedStderr();
    WexoLogger::Terminate();
    EXPECT_EQ(zpkg_test::lines_of(internal()).size(), 3u);
    EXPECT_EQ(user(), "");
    ASSERT_EQ(zpkg_test::lines_of(err).size(), 2u);
    const std::regex first("wexoipmi TRACE : " + kStamp + " Fn +\\(\\) f\\.cpp +:1 first");
    EXPECT_TRUE(std::regex_match(zpkg_test::lines_of(err)[0], first)) << err;
    EXPECT_NE(zpkg_test::lines_of(err)[1].find(":3 second"), std::string::npos);
}

TEST_F(WexoLoggerTest, LineFeedIsAddedOnlyWhenTheFormatLacksOne) {
    ASSERT_TRUE(start(4));
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogInfo, "ends\n");
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 2, WexoLogInfo, "open");
    // The logger looks at the format, here "%s", and not at the finished text. The argument's line
    // feed is therefore followed by another, and these four calls give five lines, with lines[3]
    // empty.
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 3, WexoLogInfo, "%s", "arg\n");
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 4, WexoLogInfo, "%s", "");
    WexoLogger::Terminate();
    std::vector<std::string> lines = zpkg_test::lines_of(internal());
    ASSERT_EQ(lines.size(), 5u) << internal();
    EXPECT_TRUE(lines[0].ends_with(":  1 ends"));
    EXPECT_TRUE(lines[1].ends_with(":  2 open"));
    // A line feed that comes from an argument is not the format's: one more follows.
    EXPECT_TRUE(lines[2].ends_with(":  3 arg"));
    EXPECT_EQ(lines[3], "");
    EXPECT_TRUE(lines[4].ends_with(":  4 "));
}

TEST_F(WexoLoggerTest, NothingIsWrittenAfterTerminateAndInitializeAppendsAgain) {
    // Text already in the file shows that opening appends and does not truncate.
    zpkg_test::write_file(dir_ / "wexoipmi_internal.log", "earlier run\n");
    ASSERT_TRUE(start(4));
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogInfo, "one");
    EXPECT_EQ(WexoLogger::Terminate(), 1);
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 2, WexoLogInfo, "dropped");
    EXPECT_EQ(zpkg_test::count_of(internal(), "dropped"), 0u);
    EXPECT_EQ(zpkg_test::count_of(user(), "dropped"), 0u);

    // After Terminate, Initialize opens the same files again, so the line from before and the new
    // one stand together in both logs.
    ASSERT_TRUE(start(4));
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 3, WexoLogInfo, "three");
    WexoLogger::Terminate();
    std::vector<std::string> lines = zpkg_test::lines_of(internal());
    ASSERT_EQ(lines.size(), 3u) << internal();
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(lines[1].ends_with(" one"));
    EXPECT_TRUE(lines[2].ends_with(" three"));
    EXPECT_EQ(zpkg_test::lines_of(user()).size(), 2u);
}

TEST_F(WexoLoggerTest, SecondInitializeOnlyReplacesTheOptions) {
    ASSERT_TRUE(start(4));
    ScratchDir other;
    // The logger is still running, so the new application name takes effect while the new paths
    // are not opened.
    ASSERT_TRUE(WexoLogger::Initialize(options(4, other / "i.log", other / "u.log", "second")));
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogInfo, "line");
    WexoLogger::Terminate();
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
    EXPECT_EQ(internal().rfind("second INFO  : ", 0), 0u) << internal();
    EXPECT_FALSE(zpkg_test::exists(other / "i.log"));
    EXPECT_FALSE(zpkg_test::exists(other / "u.log"));
}

TEST_F(WexoLoggerTest, UnopenableLogIsReportedAndNothingIsLogged) {
    const std::string bad = dir_ / "no/such/folder/wexoipmi_internal.log";
    ::testing::internal::CaptureStderr();
    // The first half makes the internal path fail and the second half the user path. In both,
    // Initialize returns false, and a later Log must leave the other file, whose path is good,
    // without a line.
    EXPECT_FALSE(WexoLogger::Initialize(options(5, bad, dir_ / "wexoipmi.log")));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error in Initialize opening user log file: " + bad + "\n");

    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogInfo, "line");
    WexoLogger::Terminate();
    EXPECT_EQ(user(), "");

    const std::string badUser = dir_ / "no/such/folder/wexoipmi.log";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(WexoLogger::Initialize(options(5, dir_ / "wexoipmi_internal.log", badUser)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error in Initialize opening user log file: " + badUser + "\n");
    WexoLogger::Log(WexoString("Fn"), WexoString("f.cpp"), 1, WexoLogInfo, "line");
    WexoLogger::Terminate();
    EXPECT_EQ(internal(), "");
}

TEST_F(WexoLoggerTest, LinesFromManyThreadsStayWhole) {
    ASSERT_TRUE(start(4));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // The thread number is also passed as the source line, so the pattern below can
                // expect a digit from 0 to 3 in that column.
                WexoLogger::Log(WexoString("Worker"), WexoString("w.cpp"), t, WexoLogInfo, "thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    WexoLogger::Terminate();
    // Each line has to match from end to end, so two messages mixed together would fail. Four
    // threads with 200 lines each give the 800 expected lines, which also shows that none was
    // lost.
    const std::regex line("wexoipmi INFO  : " + kStamp + " Worker +\\(\\) w\\.cpp +: +[0-3] thread [0-3] line \\d+");
    std::vector<std::string> lines = zpkg_test::lines_of(internal());
    ASSERT_EQ(lines.size(), 800u);
    for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
