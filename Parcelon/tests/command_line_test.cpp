/*
 * Runs scan_command_line over a table of argument lists and checks both the text it writes to
 * standard output and the options it returns. Each row goes through a helper that supplies a
 * program name and captures the output, then the row's own check looks at the fields that matter
 * to it. Fields a check does not mention are left untested. A separate test covers an empty
 * argument list and an empty program name.
 */
#include "Parcelon/command_line.h"

#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <functional>

using parcelon::CommandLineOptions;
using parcelon::scan_command_line;

namespace {

// One row of the table. The check is a std::function so that a row can capture local values, as
// the new log file row does with its path.
struct ScanCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    // Compared exactly, so an empty string demands that the scan prints nothing.
    std::string printed;
    std::function<void(const CommandLineOptions&)> check;
};

// Puts a program name in front of args, so a row lists only real arguments and {} means a bare
// program name.
CommandLineOptions scan(const std::vector<std::string>& args, std::string* printed) {
    std::vector<std::string> argv = {"PKG.BIN"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Capture has to start before the scan and be collected right after it; googletest allows one
    // stdout capture at a time.
    testing::internal::CaptureStdout();
    auto o = scan_command_line(argv);
    *printed = testing::internal::GetCapturedStdout();
    return o;
}

}  // namespace

TEST(CommandLine, ScanTable) {
    // Must outlive the loop below, because the folder row relies on this path existing when its
    // scan runs.
    zpkg_test::ScratchDir dir;
    const std::string existing_folder = dir.path();
    const std::string missing_file = dir / "no/such.log";
    const std::vector<ScanCase> cases = {
        {"unknown option printed lower-cased", {"--BOGUS"}, "invalid option -- --bogus\n",
         [](auto& o) { EXPECT_TRUE(o.invalid); EXPECT_TRUE(o.option_given); }},
        {"upper-case exact option", {"-Q"}, "",
         [](auto& o) { EXPECT_TRUE(o.quiet); EXPECT_FALSE(o.invalid); EXPECT_TRUE(o.any_argument); }},
        {"extract with = is invalid but still takes the folder", {"--extract=/x", "/y"}, "Invalid option: --extract=/x\n",
         [](auto& o) {
             // The "=" form is reported and marks the scan invalid, yet the next argument is still
             // consumed as the folder.
             EXPECT_TRUE(o.invalid);
             EXPECT_TRUE(o.extract);
             EXPECT_EQ(o.extract_folder, "/y");
         }},
        {"--Extract is not the extract option", {"--Extract", "-q"}, "invalid option -- --extract\n",
         [](auto& o) { EXPECT_FALSE(o.extract); EXPECT_TRUE(o.quiet); EXPECT_TRUE(o.invalid); }},
        {"extract as last argument", {"--extract"}, "",
         [](auto& o) {
             // A missing folder is no error here, and --extract alone does not set option_given.
             EXPECT_TRUE(o.extract);
             EXPECT_EQ(o.extract_folder, "");
             EXPECT_FALSE(o.option_given);
             EXPECT_FALSE(o.invalid);
         }},
        {"extract swallows a following option", {"--extract", "-q"}, "",
         [](auto& o) {
             // The "-q" is used up as the folder argument: quiet stays false and the folder stays
             // empty, but option_given becomes true.
             EXPECT_TRUE(o.extract);
             EXPECT_EQ(o.extract_folder, "");
             EXPECT_TRUE(o.option_given);
             EXPECT_FALSE(o.quiet);
         }},
        {"--extractfolder is the extract option", {"--extractfolder", "out"}, "",
         [](auto& o) { EXPECT_EQ(o.extract_folder, "out"); EXPECT_FALSE(o.option_given); }},
        {"selective list rewritten", {"-su=Disk 1;Disk 2"}, "",
         [](auto& o) {
             // The text is lower-cased and both spaces and semicolons become commas, so "Disk
             // 1;Disk 2" gives four entries.
             EXPECT_TRUE(o.selective_update_given);
             EXPECT_EQ(o.selective_update_list, "disk,1,disk,2");
             EXPECT_FALSE(o.invalid);
         }},
        {"empty selective list accepted", {"-su="}, "",
         [](auto& o) { EXPECT_TRUE(o.selective_update_given); EXPECT_FALSE(o.invalid); }},
        {"value keeps its case", {"-XML=Data"}, "",
         [](auto& o) { EXPECT_TRUE(o.xml_given); EXPECT_EQ(o.xml_value, "Data"); }},
        {"later value wins", {"-xml=a", "-xml=b"}, "", [](auto& o) { EXPECT_EQ(o.xml_value, "b"); }},
        {"empty required value", {"-xml="}, "", [](auto& o) { EXPECT_TRUE(o.xml_given); EXPECT_TRUE(o.invalid); }},
        {"time-out with plus sign", {"--invtimeout=+600"}, "",
         [](auto& o) {
             EXPECT_EQ(o.inventory_timeout, 600u);
             EXPECT_TRUE(o.inventory_timeout_given);
             EXPECT_FALSE(o.invalid);
         }},
        {"negative time-out", {"--invtimeout=-1"}, "",
         [](auto& o) {
             // A minus sign is rejected instead of wrapping to a huge unsigned number, and the
             // field keeps 0.
             EXPECT_TRUE(o.invalid);
             EXPECT_EQ(o.inventory_timeout, 0u);
             EXPECT_FALSE(o.inventory_timeout_given);
         }},
        {"empty time-out", {"--updtimeout="}, "", [](auto& o) { EXPECT_TRUE(o.invalid); }},
        {"largest time-out", {"--updtimeout=18446744073709551615"}, "",
         [](auto& o) { EXPECT_EQ(o.update_timeout, 18446744073709551615ull); EXPECT_FALSE(o.invalid); }},
        {"time-out one too large", {"--updtimeout=18446744073709551616"}, "",
         [](auto& o) { EXPECT_TRUE(o.invalid); EXPECT_EQ(o.update_timeout, 0u); }},
        {"log naming a folder", {"-log=" + existing_folder}, "",
         [](auto& o) { EXPECT_TRUE(o.invalid); EXPECT_FALSE(o.ascii_log_given); }},
        {"log naming a new file", {"-l=" + missing_file}, "",
         [missing_file](auto& o) {
             EXPECT_TRUE(o.ascii_log_given);
             EXPECT_EQ(o.ascii_log_file, missing_file);
             EXPECT_FALSE(o.invalid);
         }},
        {"empty unicode log", {"-ulog="}, "", [](auto& o) { EXPECT_TRUE(o.invalid); EXPECT_FALSE(o.unicode_log_given); }},
        {"empty argument is invalid silently", {"-q", ""}, "",
         [](auto& o) { EXPECT_TRUE(o.invalid); EXPECT_TRUE(o.quiet); }},
        {"flags stay set and repeat", {"-q", "-q", "--LIST", "--urb", "-x"}, "",
         [](auto& o) {
             EXPECT_TRUE(o.quiet);
             EXPECT_TRUE(o.list);
             EXPECT_TRUE(o.rollback);
             EXPECT_TRUE(o.uninstall);
             EXPECT_FALSE(o.invalid);
         }},
        {"rejected later value keeps earlier flag", {"--installpath=/a", "--installpath="}, "",
         [](auto& o) {
             // The empty second value sets invalid but does not clear "/a" or its flag, so invalid
             // says nothing about the other fields being unset.
             EXPECT_TRUE(o.install_path_given);
             EXPECT_EQ(o.install_path, "/a");
             EXPECT_TRUE(o.invalid);
         }},
    };
    for (const auto& c : cases) {
        // Adds the row's name to failures, including those raised inside its check.
        SCOPED_TRACE(c.name);
        std::string printed;
        auto o = scan(c.args, &printed);
        EXPECT_EQ(printed, c.printed);
        c.check(o);
    }
}

TEST(CommandLine, NoArgumentsAndEmptyProgramName) {
    std::string printed;
    auto o = scan({}, &printed);
    EXPECT_FALSE(o.any_argument);
    EXPECT_FALSE(o.invalid);
    // Calls the scanner directly because the helper would put its own program name first.
    auto empty_name = scan_command_line({""});
    EXPECT_TRUE(empty_name.invalid);
    EXPECT_FALSE(empty_name.any_argument);
}
