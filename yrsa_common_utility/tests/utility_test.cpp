/*
 * Checks the line-end, path, marker-file and process helpers against fixed inputs; the marker-file
 * test works in a scratch folder, each step relying on what the one before it left there.
 */
#include "yrsa_common_utility/utility.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace parcelon;

TEST(Utility, TrimLineEnd) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : {Case{"Y\n", "Y"}, Case{"Y\r\n", "Y"}, Case{"Y\r", "Y\r"}, Case{"Y\n\n", "Y\n"},
                          Case{"Y\r\r\n", "Y\r"}, Case{"", ""}}) {
        std::string t = c.in;
        trim_line_end(t);
        EXPECT_EQ(t, c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utility, JoinPathText) {
    EXPECT_EQ(join_path_text("/tmp/x", "package.xml"), "/tmp/x/package.xml");
    EXPECT_EQ(join_path_text("/tmp/x", "/abs"), "/abs");
    // The byte FF never occurs in UTF-8, so the joined path is rejected and comes back empty.
    EXPECT_EQ(join_path_text("/tmp/\xFF", "a"), "");
}

TEST(Utility, MarkerFilesAndMissingPaths) {
    zpkg_test::ScratchDir dir;
    // Old content makes the empty read below prove that an existing file is truncated.
    zpkg_test::write_file(dir / "qulmdebuglog", "old");
    create_marker_file(dir.path(), "qulmdebuglog");
    EXPECT_EQ(zpkg_test::read_file(dir / "qulmdebuglog"), "");
    EXPECT_FALSE(path_is_missing(dir / "qulmdebuglog"));
    remove_marker_file(dir.path(), "qulmdebuglog");
    EXPECT_TRUE(path_is_missing(dir / "qulmdebuglog"));
    remove_marker_file(dir.path(), "qulmdebuglog");  // already gone: nothing happens
}

TEST(Utility, CurrentExeNameIsThisTestProgram) {
    EXPECT_EQ(current_exe_name(), "yrsa_common_utility_tests");
    EXPECT_TRUE(is_release_build());
}
