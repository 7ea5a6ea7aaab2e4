/*
 * Checks how form_application_install_path puts a path into the InstallPath command line of
 * PIEConfig.xml, and how exists_in_folder treats links. The fixture tests call the functions
 * directly from a scratch working folder and compare the returned optional. The last test runs the
 * whole package through the probe instead, because the reasons for a failure show only in the
 * debug log. Both routes build their configuration with the same helper.
 */
#include "yrsa_cmd_handler/install_path.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// The value goes into the XML attribute as it stands, without escaping, so a case holding a double
// quote, an ampersand or a less-than sign would break the document rather than test the marker.
std::string pieconfig_with_install_path(const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig SchemaVersion=\"1.5\">\n"
           "  <FeatureSet>\n"
           "    <Feature name=\"InstallPath\"><commandLine value=\"" + value + "\"/></Feature>\n"
           "  </FeatureSet>\n</PIEConfig>\n";
}

// The command reads PIEConfig.xml from the working folder: each test runs in a scratch folder of its own.
class InstallPath : public testing::Test {
protected:
    // The working folder belongs to the whole process, so the old one is saved here and restored
    // in TearDown. TearDown runs before the fixture's members are destroyed, so the process has
    // left the scratch folder by the time scratch_ goes.
    void SetUp() override {
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.path());
    }
    void TearDown() override { std::filesystem::current_path(start_); }

    void write_pieconfig(const std::string& text) { write_file(scratch_ / "PIEConfig.xml", text); }

    ScratchDir scratch_;
    std::filesystem::path start_;
};

}  // namespace

TEST_F(InstallPath, FirstDollarPairIsReplacedByThePath) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    // No value comes back unless the first pair of dollar signs is usable: "a $$" has nothing
    // between them, "$PATH$" starts at the very first character, and "one $marker" has no closing
    // sign. In "a $$PATH$" the empty "$$" is the first pair, and the later dollar sign does not
    // rescue it.
    const Case cases[] = {
        {"setup.sh --prefix=$PATH$ --quiet", "setup.sh --prefix=/opt/app --quiet"},
        {"setup.sh $DIR$", "setup.sh /opt/app"},
        // Only the first pair; whatever name it holds.
        {"a $X$ b $Y$", "a /opt/app b $Y$"},
        {"a $$", std::nullopt},
        {"$PATH$", std::nullopt},
        {"no marker at all", std::nullopt},
        {"one $marker", std::nullopt},
        {"a $$PATH$", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case overwrites the configuration of the one before, so the function has to read it
        // afresh on every call.
        write_pieconfig(pieconfig_with_install_path(c.value));
        EXPECT_EQ(form_application_install_path("APAC", "/opt/app"), c.expected);
    }
}

TEST_F(InstallPath, OnlyApplicationPackagesWithTheFeatureQualify) {
    write_pieconfig(pieconfig_with_install_path("setup.sh $PATH$"));
    // The type must equal "APAC" exactly: lower case, a trailing space and the empty text are
    // refused.
    for (const char* type : {"DRVR", "apac", "APAC ", "", "FRMW"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(form_application_install_path(type, "/opt/app"), std::nullopt);
    }
    // The same configuration works for APAC, which shows that the refusals above come from the
    // type alone.
    ASSERT_EQ(form_application_install_path("APAC", "/opt/app"), "setup.sh /opt/app");

    // A configuration without the feature, a broken one, and none at all.
    write_pieconfig("<?xml version=\"1.0\"?><PIEConfig><FeatureSet><Feature name=\"SelectiveUpdate\">"
                    "<commandLine value=\"x $P$\"/></Feature></FeatureSet></PIEConfig>");
    EXPECT_EQ(form_application_install_path("APAC", "/opt/app"), std::nullopt);
    write_pieconfig("<PIEConfig><FeatureSet>");
    EXPECT_EQ(form_application_install_path("APAC", "/opt/app"), std::nullopt);
    std::filesystem::remove(scratch_ / "PIEConfig.xml");
    EXPECT_EQ(form_application_install_path("APAC", "/opt/app"), std::nullopt);
}

TEST_F(InstallPath, ExistsInFolderFollowsLinks) {
    write_file(scratch_ / "present.txt", "x");
    std::filesystem::create_directory(scratch_ / "sub");
    std::filesystem::create_symlink("present.txt", scratch_ / "good-link");
    // The target does not exist, so a check of the link itself would find an entry while a check
    // that follows it finds none.
    std::filesystem::create_symlink("missing.txt", scratch_ / "broken-link");
    EXPECT_TRUE(exists_in_folder(scratch_.path(), "present.txt"));
    EXPECT_TRUE(exists_in_folder(scratch_.path(), "sub"));
    EXPECT_TRUE(exists_in_folder(scratch_.path(), "good-link"));
    EXPECT_FALSE(exists_in_folder(scratch_.path(), "broken-link"));
    EXPECT_FALSE(exists_in_folder(scratch_.path(), "missing.txt"));
    EXPECT_FALSE(exists_in_folder(scratch_ / "missing-folder", "present.txt"));
}

// What the debug log says, seen from a whole run of the package: the type is checked before PIEConfig.xml is
// read, each failure names its reason, and nothing reaches the console.
TEST(InstallPathRun, FailuresAreLoggedNotPrinted) {
    ScratchDir scratch;
    write_file(scratch.mkdir("pkg") + "/PIEConfig.xml", pieconfig_with_install_path("$PATH$"));
    PackageRun run;
    // One run makes both calls in this order: DRVR fails on its type, and APAC gets as far as the
    // configuration and fails there because "$PATH$" starts the value.
    run.isolation.env = {"ZPKG_PROBE_INSTALL_PATH=DRVR=/opt/app;APAC=/opt/app"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "install_path DRVR: failed\ninstall_path APAC: failed\n");
    auto texts = logged_texts(r);
    auto first = std::find(texts.begin(), texts.end(), "form_application_install_path - begin ().");
    // The first two lines belong to the DRVR call, which stops before any parsing, and the other
    // three to the APAC call.
    const std::vector<std::string> expected = {
        "form_application_install_path - begin ().",
        "Install Path option is supported only in application Qulm.",
        "form_application_install_path - begin ().",
        "Parsing PIEConfig.xml Success",
        "Installpath not able to find $PATH!!!",
    };
    // Guards the copy below from running past the end of the log. It also fails when the begin
    // line is absent, since the distance is then 0.
    ASSERT_GE(texts.end() - first, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
}
