// The staging library's debug log: when it exists, what its lines look like, and that objects append to it.
#include "yrsa_Trako/trako_debug_log.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

using DebugLog = TrakoFixture;

// "[%Y-%m-%dT%H:%M:%S] " + ": " + base name + ":" + line + ": " + text
constexpr const char* kStartedLine =
    R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\] : secure_kobal\.cpp:[0-9]+: Debug message logging started)";

// The fixture has already moved into a scratch folder that holds no marker file, so the
// constructor finds nothing to switch the log on.
TEST_F(DebugLog, WithoutTheMarkerNoLogIsCreatedAndLogCallsDoNothing) {
    {
        secureKobal kobal{kTrakoNoStartUp};
        KOBAL_LOG("a line nobody should see");
        EXPECT_FALSE(bKobalDebugLog);
    }
    // Looked at after the object is gone, so a log made by its destructor would be caught too.
    EXPECT_FALSE(zpkg_test::exists(work_ / "TRAKO_DBG.log"));
}

TEST_F(DebugLog, EachObjectAppendsItsStartLineToTheSameFile) {
    enableDebugLog();
    { secureKobal first{kTrakoNoStartUp}; }
    EXPECT_FALSE(bKobalDebugLog) << "the destructor closes the log";
    { secureKobal second{kTrakoNoStartUp}; }
    // Exactly two lines: an open that truncated would leave one, and a line written on closing
    // would add more.
    EXPECT_THAT(zpkg_test::lines_of(debugLog()), ElementsAre(MatchesRegex(kStartedLine), MatchesRegex(kStartedLine)));
}

TEST_F(DebugLog, LinesCarryTheCallersBaseNameAndLineAndKeepTheirOwnLineFeeds) {
    enableDebugLog();
    // Stays alive to the end of the test, since its destructor closes the log.
    secureKobal kobal{kTrakoNoStartUp};
    logKobalMsg("/deep/folder/CompleteCopyFile.cpp", 512, "copied");
    logKobalMsg("plain.cpp", 7, "no folder");
    logKobalMsg("folder/", 3, "ends in a slash");
    logKobalMsg("x.cpp", 1, "own line feed\n");
    const auto lines = zpkg_test::lines_of(debugLog());
    // The start line, four messages and one empty line: the log adds its own line feed after the
    // one "own line feed\n" already carries.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[1], MatchesRegex(R"(\[[-0-9T:]+\] : CompleteCopyFile\.cpp:512: copied)"));
    EXPECT_THAT(lines[2], MatchesRegex(R"(\[[-0-9T:]+\] : plain\.cpp:7: no folder)"));
    // Everything up to the last slash is cut, which leaves an empty name between the colons.
    EXPECT_THAT(lines[3], MatchesRegex(R"(\[[-0-9T:]+\] : :3: ends in a slash)"));
    EXPECT_THAT(lines[4], MatchesRegex(R"(\[[-0-9T:]+\] : x\.cpp:1: own line feed)"));
    EXPECT_EQ(lines[5], "");
}

TEST_F(DebugLog, AnUnwritableLogFileStillCountsAsOpenAndLosesItsLines) {
    enableDebugLog();
    // A folder in the log file's place: the open fails, the object is built all the same.
    ASSERT_EQ(::mkdir((work_ / "TRAKO_DBG.log").c_str(), 0755), 0);
    secureKobal kobal{kTrakoNoStartUp};
    // The flag alone is therefore no proof that lines reach a file.
    EXPECT_TRUE(bKobalDebugLog);
    KOBAL_LOG("goes nowhere");
}

}  // namespace
