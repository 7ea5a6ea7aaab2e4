#include "yrsa_cmd_handler/version_info.h"

#include <gtest/gtest.h>

using namespace parcelon;

// The texts users and log readers see, with the build's default settings.
TEST(VersionInfo, TextsOfTheDefaultBuild) {
    EXPECT_EQ(get_framework_version(), "Update Package version : 26.07.00.70");
    EXPECT_EQ(get_short_version(), "26.07.00");
    EXPECT_EQ(get_build_tag(), "(BLD_70)");
    EXPECT_EQ(get_installer_version(), "Qulm Installer version : Not Available");
    // One line: the -v text puts a line feed after it itself.
    EXPECT_FALSE(get_legal_notice_line().empty());
    EXPECT_EQ(get_legal_notice_line().find('\n'), std::string::npos);
}
