/*
 * Checks CLogger, the process-wide logger, by writing real files in a scratch folder and reading
 * them back. A test opens a log with Initialize, writes through either log overload, then compares
 * the lines with the time stamp cut off. Because the logger is one shared object that ignores a
 * second Initialize while open, the fixture closes it before and after each test. The cases cover
 * line layout, the open and close cycle with its truncation, and eight threads writing at once.
 */
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using zpkg_test::exists;
using zpkg_test::lines_of;
using zpkg_test::read_file;
using zpkg_test::ScratchDir;

namespace {

// The stamp is 22 characters long: two brackets, 19 for the date and time, and one blank.
const std::regex kStamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] )");

// The logger is process-wide: every test starts and ends with it closed.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(logger->CloseHandle()); }
    void TearDown() override { logger->CloseHandle(); }

    // The line without its 22-character time stamp, after checking the stamp's shape.
    static std::string body_of(const std::string& line) {
        EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
        // The length test matters because substr throws when its start lies past the end, and a
        // failed EXPECT above does not stop the test.
        return line.size() >= 22 ? line.substr(22) : line;
    }

    CLogger* logger = CLogger::GetInstance();
    ScratchDir dir;
};

TEST_F(LoggerTest, GetInstanceAlwaysReturnsTheSameObject) {
    EXPECT_NE(logger, nullptr);
    EXPECT_EQ(CLogger::GetInstance(), logger);
}

struct LayoutCase {
    const char* name;
    const char* source;
    uint32_t line;
    std::string message;
    std::string body;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LoggerLayout : public LoggerTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LoggerLayout, WritesOneLineInTheModuleLogLayout) {
    const auto& c = GetParam();
    // Initialize returns true only for a logger that was already open, so false is the normal
    // answer here.
    ASSERT_FALSE(logger->Initialize(dir / "module.log"));
    logger->log(c.source, c.line, c.message);
    auto text = read_file(dir / "module.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(body_of(lines[0]), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerLayout,
    ::testing::Values(
        LayoutCase{"BaseNameOfAPathRightAlignedIn25", "/src/drivesmith/main.cpp", 42, "Logger initialized",
                   ":                  main.cpp:   42: Logger initialized"},
        LayoutCase{"PathWithoutSlashPrintedWhole", "entry.cpp", 1, "x", ":                 entry.cpp:    1: x"},
        LayoutCase{"ThreeLetterNameGets22Blanks", "a/b/c.h", 7, "m", ": " + std::string(22, ' ') + "c.h:    7: m"},
        LayoutCase{"ThirtyLetterNameIsNotCut", "dir/abcdefghijklmnopqrstuvw.cpp", 9, "m",
                   ": abcdefghijklmnopqrstuvw.cpp:    9: m"},
        LayoutCase{"SixDigitLineIsNotCut", "f.cpp", 123456, "m", ":                     f.cpp:123456: m"},
        LayoutCase{"EmptyMessageEndsWithColonBlank", "f.cpp", 5, "", ":                     f.cpp:    5: "},
        LayoutCase{"MessageKeptAsGiven", "f.cpp", 5, "Output file name =x y.xml  ",
                   ":                     f.cpp:    5: Output file name =x y.xml  "}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoggerTest, NothingIsWrittenOrCreatedBeforeInitialize) {
    std::ostringstream stream;
    stream << "kept";
    logger->log("f.cpp", 1, "dropped");
    logger->log("f.cpp", 1, stream);
    // With logging off the stream keeps its text; it is emptied only when a line is written.
    EXPECT_EQ(stream.str(), "kept");
    EXPECT_FALSE(exists("debug.log"));
    EXPECT_FALSE(exists(dir / "debug.log"));
}

TEST_F(LoggerTest, StreamOverloadWritesTheWholeTextThenEmptiesTheStream) {
    logger->Initialize(dir / "s.log");
    std::ostringstream stream;
    stream << "count=" << 3 << " name=" << "nvme0";
    logger->log("x/u.cpp", 10, stream);
    EXPECT_EQ(stream.str(), "");
    // The stream must stay usable, as callers go on writing to the same one.
    EXPECT_TRUE(stream.good());
    stream << "second";
    logger->log("x/u.cpp", 11, stream);
    auto lines = lines_of(read_file(dir / "s.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(body_of(lines[0]), ":                     u.cpp:   10: count=3 name=nvme0");
    EXPECT_EQ(body_of(lines[1]), ":                     u.cpp:   11: second");
}

TEST_F(LoggerTest, InitializeTruncatesAndASecondInitializeKeepsTheFirstFile) {
    zpkg_test::write_file(dir / "first.log", "old text\n");
    EXPECT_FALSE(logger->Initialize(dir / "first.log"));
    EXPECT_EQ(read_file(dir / "first.log"), "");
    // True means that a log was already open; the new name is ignored and no file is made for it.
    EXPECT_TRUE(logger->Initialize(dir / "second.log"));
    logger->log("f.cpp", 1, "still first");
    EXPECT_FALSE(exists(dir / "second.log"));
    EXPECT_THAT(read_file(dir / "first.log"), ::testing::HasSubstr("still first"));
}

TEST_F(LoggerTest, FailedInitializeLeavesLoggingOffAndMayBeRetried) {
    EXPECT_FALSE(logger->Initialize(dir / "missing-folder/x.log"));
    logger->log("f.cpp", 1, "dropped");
    EXPECT_FALSE(exists(dir / "missing-folder"));
    // False again, this time for a success. The return value does not tell the two apart, so the
    // line written next is the proof.
    EXPECT_FALSE(logger->Initialize(dir / "good.log"));
    logger->log("f.cpp", 2, "kept");
    auto lines = lines_of(read_file(dir / "good.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body_of(lines[0]), ":                     f.cpp:    2: kept");
}

TEST_F(LoggerTest, CloseHandleStopsLoggingUntilTheNextInitializeWhichTruncates) {
    EXPECT_TRUE(logger->CloseHandle());  // never opened
    logger->Initialize(dir / "a.log");
    logger->log("f.cpp", 1, "one");
    EXPECT_TRUE(logger->CloseHandle());
    logger->log("f.cpp", 2, "after close");
    EXPECT_EQ(lines_of(read_file(dir / "a.log")).size(), 1u);

    logger->Initialize(dir / "a.log");
    // Opening the same name again drops the line "one" from the first round.
    EXPECT_EQ(read_file(dir / "a.log"), "");
    logger->log("f.cpp", 3, "reopened");
    auto lines = lines_of(read_file(dir / "a.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("reopened"));
}

TEST_F(LoggerTest, RelativeNameLandsInTheWorkingFolder) {
    std::string here = dir.mkdir("work");
    std::string before = std::filesystem::current_path();
    std::filesystem::current_path(here);
    logger->Initialize("rel.log");
    logger->log("f.cpp", 1, "m");
    logger->CloseHandle();
    // Restored by hand, before the checks and before the scratch folder is removed.
    std::filesystem::current_path(before);
    EXPECT_EQ(lines_of(read_file(here + "/rel.log")).size(), 1u);
}

TEST_F(LoggerTest, LinesFromEightThreadsAtOnceStayWholeAndNoneIsLost) {
    logger->Initialize(dir / "threads.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    // A long message makes a torn or interleaved line easy to see.
    const std::string filler(200, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the rest is
        // shared by reference.
        threads.emplace_back([&, t] {
            // One stream per thread, since log empties it and a shared one would be a race.
            std::ostringstream stream;
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    // The thread number doubles as the line number, so a mix-up of two calls shows
                    // as a mismatch within one line.
                    logger->log("worker.cpp", static_cast<uint32_t>(t), "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
                } else {
                    stream << "t" << t << " i" << i << " " << filler;
                    logger->log("worker.cpp", static_cast<uint32_t>(t), stream);
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    // "worker.cpp" has 10 letters, so 15 blanks fill it up to 25; a one-digit line number gets 4
    // to reach 5.
    const std::regex line_re(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] : )" + std::string(15, ' ') +
                             R"(worker\.cpp:    (\d): t(\d) i(\d+) \.{200}$)");
    std::set<std::string> seen;
    auto lines = lines_of(read_file(dir / "threads.log"));
    // 8 * 1500 = 12000 lines; a lost line would make the count smaller.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        EXPECT_EQ(m[1], m[2]) << line;
        // The pair of thread and loop number is unique, so a second insert of it means that a line
        // was written twice.
        EXPECT_TRUE(seen.insert(m[2].str() + ":" + m[3].str()).second) << "duplicate " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LoggerFileName, BaseNameOfPaths) {
    struct Case {
        std::string path, base;
    } cases[] = {{"/a/b/c.cpp", "c.cpp"}, {"c.cpp", "c.cpp"}, {"dir/", ""}, {"", ""}, {"/x", "x"}, {"a//b", "b"}};
    // The result is what follows the last slash, so "dir/" gives an empty name and a path without
    // a slash comes back whole.
    for (const auto& c : cases) EXPECT_EQ(CLogger::getFileName(c.path), c.base) << c.path;
}

TEST(LoggerConstants, MarkerAndBaseUtilsLogNames) {
    // Spelled out as text, so that a change to either constant shows up here.
    EXPECT_STREQ(strEnableLogFileName, "qulmdebuglog");
    EXPECT_STREQ(strBaseUtilsLogFileName, "baseutils.log");
}

}  // namespace
