/*
 * Checks the PIEConfig.xml reader through its two public functions: the file form with files in a
 * scratch folder, the text form with short bodies wrapped in a root element. Besides the usual
 * layout, the cases pin down results a rewrite could easily change, such as exact switch values,
 * texts and commands carried over from earlier elements, and plug-ins that fall into the execution
 * slot.
 */
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

using namespace parcelon;

namespace {

// The layout of the shipped file.
const std::string kShipped = R"(<?xml version="1.0" encoding="UTF-8"?>
<PIEConfig SchemaVersion="1.5">
  <Info>
    <Runtime>
      <OperatingSystem>lx</OperatingSystem>
    </Runtime>
  </Info>
  <CopyRequired>0</CopyRequired>
  <RedfishRollbackRequired>1</RedfishRollbackRequired>
  <Payload>
    <PayloadImages>
      <PayloadImage><ComponentID>104106</ComponentID></PayloadImage>
    </PayloadImages>
  </Payload>
  <!-- the module is started from the extraction folder -->
  <Plugins>
    <Plugin type="0" description="Inventory" timeout="600">
      <Startfile>Drivesmith</Startfile>
      <CliToStdout><Command>Drivesmith -i</Command></CliToStdout>
      <CliToFile><Command>Drivesmith -i -o inv.xml</Command><Output>inv.xml</Output></CliToFile>
    </Plugin>
    <Plugin type="1" description="Execution" timeout="9900">
      <Startfile>Drivesmith</Startfile>
      <CliToStdout><Command>Drivesmith -u</Command></CliToStdout>
      <CliToFile><Command>Drivesmith -u -o update.xml</Command><Output>update.xml</Output></CliToFile>
      <CliforceToStdout><Command>Drivesmith -u -f</Command></CliforceToStdout>
      <CliforceToFile><Command>Drivesmith -u -f -o update.xml</Command><Output>update.xml</Output></CliforceToFile>
    </Plugin>
  </Plugins>
</PIEConfig>
)";

// Uses EXPECT, not ASSERT, because a function with a return value cannot use ASSERT. After a
// failure the test goes on with the empty record, and the text is printed to show which input was
// refused.
PieConfig parse_ok(const std::string& text) {
    auto parsed = parse_pieconfig_text(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(PieConfig{});
}

// Adds the root element, without which a body of several elements would not be well-formed.
std::string with(const std::string& body) { return "<PIEConfig>" + body + "</PIEConfig>"; }

}  // namespace

// Goes through the file on disk, so it covers the path building and reading as well as the
// parsing.
TEST(PieConfig, ShippedFileGivesTheModuleCommandLines) {
    zpkg_test::ScratchDir scratch;
    zpkg_test::write_file(scratch / "PIEConfig.xml", kShipped);
    auto parsed = parse_pieconfig(scratch.path());
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(parsed);
    const PieConfig& c = *parsed;

    EXPECT_EQ(c.inventory_plugin.description, "Inventory");
    EXPECT_EQ(c.inventory_plugin.startfile, "Drivesmith");
    EXPECT_EQ(c.inventory_plugin.cli_to_stdout, "Drivesmith -i");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(c.inventory_plugin.cli_to_file, (CliCommand{"Drivesmith -i -o inv.xml", "inv.xml"}));
    EXPECT_EQ(c.inventory_plugin.timeout, 600u);
    EXPECT_EQ(c.inventory_plugin.plugin_type, 0u);

    EXPECT_EQ(c.execution_plugin.cli_to_stdout, "Drivesmith -u");
    EXPECT_EQ(c.execution_plugin.cli_to_file, (CliCommand{"Drivesmith -u -o update.xml", "update.xml"}));
    // The two force variants have the same child element names as the plain ones, so these checks
    // fail if the parent element is not taken into account.
    EXPECT_EQ(c.execution_plugin.cliforce_to_stdout, "Drivesmith -u -f");
    EXPECT_EQ(c.execution_plugin.cliforce_to_file, (CliCommand{"Drivesmith -u -f -o update.xml", "update.xml"}));
    EXPECT_EQ(c.execution_plugin.timeout, 9900u);
    EXPECT_EQ(c.execution_plugin.plugin_type, 1u);

    EXPECT_EQ(c.operating_system, "lx");
    // The file says "0"; without that element the value would be true.
    EXPECT_FALSE(c.copy_required);
    EXPECT_TRUE(c.redfish_rollback_required);
    EXPECT_FALSE(c.reboot_required);
    // Slots the file does not mention must equal a default record in every field.
    EXPECT_EQ(c.pre_install_plugin, PieConfigPlugin{});
    EXPECT_EQ(c.post_install_plugin, PieConfigPlugin{});
    EXPECT_EQ(c.uninstall_plugin, PieConfigPlugin{});
    EXPECT_EQ(c.selective_update, PieConfigFeature{});
}

// Nothing comes back for a missing file, for bytes that are not UTF-8 and for broken XML alike;
// the caller cannot tell these apart.
TEST(PieConfig, UnreadableOrMalformedFilesGiveNothing) {
    zpkg_test::ScratchDir scratch;
    EXPECT_FALSE(parse_pieconfig(scratch.path()));  // no file
    struct Case {
        const char* name;
        std::string text;
    };
    // In the case without the root's end, a valid switch is read before the error, so it also
    // shows that values gathered so far are not returned.
    const Case cases[] = {
        {"empty", ""},
        {"not XML", "Drivesmith -u"},
        {"no end of the root", "<PIEConfig><CopyRequired>0</CopyRequired>"},
        {"not UTF-8", "<PIEConfig><OperatingSystem>\xFF</OperatingSystem></PIEConfig>"},
        {"mismatched tags", "<PIEConfig><Plugins></Plugin></PIEConfig>"},
    };
    for (const auto& c : cases) {
        // The same path is written again for each case, so write_file has to replace the earlier
        // content.
        zpkg_test::write_file(scratch / "PIEConfig.xml", c.text);
        EXPECT_FALSE(parse_pieconfig(scratch.path())) << c.name;
    }
    // The fallback record differs here from a parsed document without CopyRequired, which gives
    // true.
    EXPECT_EQ(PieConfig{}.copy_required, false);
}

// Each row is a body and the three switch values expected from it. Only the exact text "0" or "1"
// changes a switch from its starting value.
TEST(PieConfig, Switches) {
    struct Case {
        const char* body;
        bool copy, reboot, rollback;
    };
    // The first row gives the starting values: copy on, the other two off. The last row has a
    // blank before the 1, which is kept, so the comparison fails and the switch stays off.
    const Case cases[] = {
        {"", true, false, false},
        {"<CopyRequired>0</CopyRequired>", false, false, false},
        {"<CopyRequired>00</CopyRequired>", true, false, false},
        {"<CopyRequired>false</CopyRequired>", true, false, false},
        {"<RebootRequired>1</RebootRequired>", true, true, false},
        {"<RebootRequired>true</RebootRequired>", true, false, false},
        {"<RedfishRollbackRequired>1</RedfishRollbackRequired>", true, false, true},
        {"<RedfishRollbackRequired> 1</RedfishRollbackRequired>", true, false, false},
    };
    for (const auto& c : cases) {
        PieConfig config = parse_ok(with(c.body));
        EXPECT_EQ(config.copy_required, c.copy) << c.body;
        EXPECT_EQ(config.reboot_required, c.reboot) << c.body;
        EXPECT_EQ(config.redfish_rollback_required, c.rollback) << c.body;
    }
}

TEST(PieConfig, ByteOrderMarksAreRemovedWhereverTheyStand) {
    // One mark stands before the root and one inside a text. The escape \xBF ends before the x
    // because x is not a hex digit; a letter from a to f there would be taken into the escape.
    PieConfig config = parse_ok("\xEF\xBB\xBF" + with("<OperatingSystem>l\xEF\xBB\xBFx</OperatingSystem>"));
    EXPECT_EQ(config.operating_system, "lx");
}

TEST(PieConfig, PluginSlotsAndNumbers) {
    // Two plug-ins fall into the execution slot and two name the inventory slot, so both the
    // choice of slot and the replacement of an earlier plug-in are covered.
    PieConfig c = parse_ok(with(R"(<Plugins>
        <Plugin description="Execution " timeout="+30" type="2"><Startfile>a</Startfile></Plugin>
        <Plugin description="inventory" timeout="-5"><Startfile>b</Startfile></Plugin>
        <Plugin description="Inventory" timeout="x"><Startfile>first</Startfile></Plugin>
        <Plugin description="Inventory" timeout="7" type="3" kind="4"><Startfile>second</Startfile></Plugin>
        <Plugin description="PreInstall"><CliToStdout><Command>pre</Command></CliToStdout></Plugin>
        <Plugin description="PostInstall"><CliToStdout><Command>post</Command></CliToStdout></Plugin>
        <Plugin description="UnInstall"><CliToStdout><Command>un</Command></CliToStdout></Plugin>
        </Plugins>)"));
    // "Execution " and "inventory" are not exact names: both go to the execution slot, the later one winning.
    EXPECT_EQ(c.execution_plugin.startfile, "b");
    // From "-5" of the later plug-in, which does not parse; the 30 of the earlier one is gone with
    // the rest of its record.
    EXPECT_EQ(c.execution_plugin.timeout, 0u);
    EXPECT_EQ(c.inventory_plugin.startfile, "second");
    EXPECT_EQ(c.inventory_plugin.timeout, 7u);
    EXPECT_EQ(c.inventory_plugin.plugin_type, 4u);  // the last other attribute wins
    EXPECT_EQ(c.pre_install_plugin.cli_to_stdout, "pre");
    EXPECT_EQ(c.post_install_plugin.cli_to_stdout, "post");
    EXPECT_EQ(c.uninstall_plugin.cli_to_stdout, "un");

    // Parsed separately because the "+30" above is overwritten before it can be checked. It also
    // shows that an empty-element tag stores its plug-in.
    PieConfig plus = parse_ok(with(R"(<Plugin description="Inventory" timeout="+30"/>)"));
    EXPECT_EQ(plus.inventory_plugin.timeout, 30u);
}

// Records how state carries over between elements. Clearing the text or the pending command at an
// element's end would change these results.
TEST(PieConfig, TextRulesOfTheReader) {
    // An element without text of its own takes the last text read.
    PieConfig c = parse_ok(with(R"(<Plugin description="Inventory"><CliToStdout><Command>X</Command></CliToStdout>)"
                                R"(<Startfile></Startfile></Plugin>)"));
    EXPECT_EQ(c.inventory_plugin.startfile, "X");

    // A pending command waits for the next Output under CliToFile or CliforceToFile, even in a later plug-in.
    c = parse_ok(with(R"(<Plugin description="Inventory"><CliToFile><Command>inv</Command></CliToFile></Plugin>)"
                      R"(<Plugin description="Execution"><CliforceToFile><Output>o.xml</Output></CliforceToFile>)"
                      R"(</Plugin>)"));
    // The command was read, but the slot is filled when an Output closes, and this plug-in has
    // none.
    EXPECT_EQ(c.inventory_plugin.cli_to_file, CliCommand{});
    EXPECT_EQ(c.execution_plugin.cliforce_to_file, (CliCommand{"inv", "o.xml"}));

    // Entities are resolved, blanks kept, CDATA ignored.
    c = parse_ok(with(R"(<OperatingSystem> a &amp; b </OperatingSystem><Plugin><Startfile><![CDATA[cd]]></Startfile>)"
                      R"(</Plugin>)"));
    EXPECT_EQ(c.operating_system, " a & b ");
    // CDATA does not replace the current text, so Startfile takes the text of OperatingSystem. The
    // plug-in has no description and therefore lands in the execution slot.
    EXPECT_EQ(c.execution_plugin.startfile, " a & b ");
}

TEST(PieConfig, ModulesMessagesAndFeatures) {
    PieConfig c = parse_ok(with(R"(<Plugin description="Execution">
          <Modules><Module>m1</Module><Module>m2</Module></Modules>
          <Messages><Message id="7">seven</Message><Message>again</Message><Message id="-1">bad</Message></Messages>
        </Plugin>
        <FeatureSet>
          <Feature name="SelectiveUpdate"><commandLine value="-su" sep=","/></Feature>
          <Feature name="InstallPath"><commandLine value="-p"/></Feature>
          <Feature name="Unknown"><commandLine value="-x"/></Feature>
          <Feature name="DisableForceUpdate"/>
        </FeatureSet>)"));
    EXPECT_EQ(c.execution_plugin.modules, (std::vector<std::string>{"m1", "m2"}));
    // The second message has no id and keeps 7 from the first; "-1" does not parse as an unsigned
    // number and becomes 0 rather than keeping 7.
    EXPECT_EQ(c.execution_plugin.messages,
              (std::vector<PieConfigMessage>{{"seven", 7}, {"again", 7}, {"bad", 0}}));
    // The sep attribute ends up in extra, as would any attribute not named value.
    EXPECT_EQ(c.selective_update, (PieConfigFeature{"SelectiveUpdate", {"-su", ","}}));
    EXPECT_EQ(c.install_path, (PieConfigFeature{"InstallPath", {"-p", ""}}));
    // Follows a feature with an unknown name and "-x"; the empty command line shows that the
    // dropped feature leaves nothing behind.
    EXPECT_EQ(c.disable_force_update, (PieConfigFeature{"DisableForceUpdate", {}}));
    EXPECT_EQ(c.extract_drivers, PieConfigFeature{});
    EXPECT_EQ(c.install_drivers_only, PieConfigFeature{});
    EXPECT_EQ(c.uninstall_supported, PieConfigFeature{});
}
