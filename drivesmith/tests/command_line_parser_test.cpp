/*
 * Runs CCommandLineParser on a table of command lines and compares the result, the printed text,
 * the flags, the names and the debug marker file with what each row expects. Each row runs in its
 * own scratch folder, because the parser looks for the marker in the working folder and can leave
 * it there. Separate tests cover calls without arguments and the exact usage text.
 */
#include "drivesmith/command_line_parser.h"

#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

using drivesmith_test::Argv;
using drivesmith_test::CwdGuard;
using drivesmith_test::kUsage;

namespace {

// Rows use designated initialisers, which must follow the order of these fields, and name only
// what differs from the defaults. A flag left out of a row is still checked: it is expected to be
// false.
struct ParseCase {
    // Becomes part of the test's name, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> args;
    bool marker_before = false;  // the package runner left the debug marker in the folder
    // Expected outcome
    bool accepted = true;
    // True means exactly the usage text is printed, false means nothing at all. It is separate
    // from accepted because "-h" prints the text and still succeeds.
    bool usage = false;
    bool inventory = false;
    bool update = false;
    bool debug = false;
    // Empty while debug is on when "-d" comes first with no name after it, as in "-d -i".
    std::string debug_name;
    std::string output;
    bool force = false;
    bool verify = false;
    // Expected whenever debugging ends up on, and also when help stops the parser with an earlier
    // marker still in place.
    bool marker_after = false;
};

// GoogleTest finds this through the namespace of ParseCase and shows the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCli : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCli, SetsFlagsNamesAndMarkerAsTheArgumentsSay) {
    const auto& c = GetParam();
    zpkg_test::ScratchDir dir;
    // Declared after the scratch folder, so it is destroyed first, while that folder still exists.
    CwdGuard cwd(dir.path());
    // Must be in place before parseCLI runs, since the rows with an earlier marker expect it to
    // switch debugging on.
    if (c.marker_before) zpkg_test::write_file(dir / "qulmdebuglog", "");

    Argv argv(c.args);
    CCommandLineParser parser;
    ::testing::internal::CaptureStdout();
    bool accepted = parser.parseCLI(argv.argc(), argv.argv());
    // Ends the capture before the first check, so that failure messages still reach the real
    // output.
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(out, c.usage ? kUsage : "");
    EXPECT_EQ(parser.isInventory(), c.inventory);
    EXPECT_EQ(parser.isUpdate(), c.update);
    EXPECT_EQ(parser.isDebug(), c.debug);
    EXPECT_EQ(parser.getDebugFilename(), c.debug_name);
    EXPECT_EQ(parser.getOutputFileName(), c.output);
    EXPECT_EQ(parser.isForceMode(), c.force);
    EXPECT_EQ(parser.isVerify(), c.verify);
    EXPECT_EQ(zpkg_test::exists(dir / "qulmdebuglog"), c.marker_after);
}

// Several rows pin the effect of argument order. In "-i -d -u" the debug name is fixed at "-d",
// when only "-i" has been seen, so it is debug_inv.log and the later "-u" does not change it. With
// the marker present, "-u -i" also gives debug_inv.log, because the last driver option decides.
// "-o -i" takes "-i" as the file name and leaves inventory off. Flags read before a rejected
// argument stay set.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCli,
    ::testing::Values(
        ParseCase{.name = "InventoryWithOutput", .args = {"-i", "-o", "inv.xml"}, .inventory = true, .output = "inv.xml"},
        ParseCase{.name = "ForcedUpdate", .args = {"-u", "-f", "-o", "update.xml"}, .update = true,
                  .output = "update.xml", .force = true},
        ParseCase{.name = "NoOutputMeansStandardOutput", .args = {"-i"}, .inventory = true},
        ParseCase{.name = "OutputAsLastArgumentIsRejected", .args = {"-i", "-o"}, .accepted = false, .usage = true,
                  .inventory = true},
        ParseCase{.name = "OutputTakesTheNextArgumentWhateverItIs", .args = {"-o", "-i"}, .output = "-i"},
        ParseCase{.name = "HelpAlone", .args = {"-h"}, .usage = true},
        ParseCase{.name = "HelpStopsParsing", .args = {"-h", "-i"}, .usage = true},
        ParseCase{.name = "FlagsBeforeHelpStay", .args = {"-i", "-h", "-x"}, .usage = true, .inventory = true},
        ParseCase{.name = "HelpSkipsTheMarkerTest", .args = {"-u", "-h"}, .marker_before = true, .usage = true,
                  .update = true, .marker_after = true},
        ParseCase{.name = "UnknownOptionRejected", .args = {"-x"}, .accepted = false, .usage = true},
        ParseCase{.name = "LongDebugRejected", .args = {"-i", "-debug"}, .accepted = false, .usage = true,
                  .inventory = true},
        ParseCase{.name = "ImageFolderOptionRejected", .args = {"-s", "dir"}, .accepted = false, .usage = true},
        ParseCase{.name = "UpperCaseRejected", .args = {"-I"}, .accepted = false, .usage = true},
        ParseCase{.name = "DoubleDashRejected", .args = {"--i"}, .accepted = false, .usage = true},
        ParseCase{.name = "LongerFormRejected", .args = {"-ii"}, .accepted = false, .usage = true},
        ParseCase{.name = "EmptyArgumentRejected", .args = {""}, .accepted = false, .usage = true},
        ParseCase{.name = "BothDriversLaterDebugNameWins", .args = {"-i", "-u", "-o", "f.xml"}, .inventory = true,
                  .update = true, .output = "f.xml"},
        ParseCase{.name = "DebugWithName", .args = {"-i", "-d", "my.log"}, .inventory = true, .debug = true,
                  .debug_name = "my.log", .marker_after = true},
        ParseCase{.name = "DebugFollowedByOptionUsesPendingName", .args = {"-i", "-d", "-u"}, .inventory = true,
                  .update = true, .debug = true, .debug_name = "debug_inv.log", .marker_after = true},
        ParseCase{.name = "DebugFirstHasNoName", .args = {"-d", "-i"}, .inventory = true, .debug = true,
                  .marker_after = true},
        ParseCase{.name = "DebugLastEndsParsing", .args = {"-u", "-d"}, .update = true, .debug = true,
                  .debug_name = "debug_update.log", .marker_after = true},
        ParseCase{.name = "DebugBeforeOutput", .args = {"-d", "dbg.log", "-o", "x.xml"}, .debug = true,
                  .debug_name = "dbg.log", .output = "x.xml", .marker_after = true},
        ParseCase{.name = "MarkerSwitchesDebugOnForUpdate", .args = {"-u", "-o", "update.xml"}, .marker_before = true,
                  .update = true, .debug = true, .debug_name = "debug_update.log", .output = "update.xml",
                  .marker_after = true},
        ParseCase{.name = "MarkerWithBothUsesTheLaterName", .args = {"-u", "-i"}, .marker_before = true,
                  .inventory = true, .update = true, .debug = true, .debug_name = "debug_inv.log",
                  .marker_after = true},
        ParseCase{.name = "ForceAndVerifyAccepted", .args = {"-f", "-v"}, .force = true, .verify = true}),
    [](const auto& info) { return info.param.name; });

TEST(ParseCliNoArguments, PrintsUsageAndRejects) {
    zpkg_test::ScratchDir dir;
    CwdGuard cwd(dir.path());
    // A writable array, because argv needs char pointers and a string literal does not convert to
    // one.
    char program[] = "./Drivesmith";
    char* argv[] = {program, nullptr};
    for (int argc : {0, 1}) {
        // A fresh parser for each count keeps the first call's state out of the second.
        CCommandLineParser parser;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(parser.parseCLI(argc, argv));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
    }
    CCommandLineParser parser;
    ::testing::internal::CaptureStdout();
    // The count promises three arguments but there is no array, so the parser must refuse before
    // reading any of them.
    EXPECT_FALSE(parser.parseCLI(3, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
}

TEST(Usage, Is381BytesAndPrintUsageWritesIt) {
    // Fixes the length of the expected text itself, so an edit that changes its length fails here
    // even if the parser's text was changed to match.
    EXPECT_EQ(kUsage.size(), 381u);
    CCommandLineParser parser;
    ::testing::internal::CaptureStdout();
    parser.printUsage();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
}

}  // namespace
