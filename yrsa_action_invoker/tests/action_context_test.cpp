/*
 * Checks the action context: its defaults, the routing of pass-through commands and the
 * independence of a clone. The tests work on contexts built in memory and compare fields directly,
 * so a changed default or a newly shared member shows up as a failed expectation.
 */
#include "yrsa_action_invoker/action_context.h"

#include <gtest/gtest.h>

using namespace parcelon;

namespace {

// The tokens a new context holds in both its inventory and its execution part; the clone test also
// uses them to show that the original list did not grow.
const std::vector<std::string> kTokens{">", ">>", "|"};

}  // namespace

TEST(ActionContext, FreshRecordHasItsDefaults) {
    ActionContext c("en");
    EXPECT_EQ(c.inventory.redirection_tokens, kTokens);
    EXPECT_EQ(c.execution.redirection_tokens, kTokens);
    // Both verdicts start as true, so a context that was never validated reads as valid until
    // something clears them.
    EXPECT_TRUE(c.validation.system_valid);
    EXPECT_TRUE(c.validation.os_valid);
    EXPECT_EQ(c.validation.language, "en");
    EXPECT_EQ(c.inventory.check_passthrough, "");
    EXPECT_EQ(c.inventory.inventory_timeout, 0u);
    // The separate flag tells a timeout of 0 that was asked for from one that was never given.
    EXPECT_FALSE(c.inventory.inventory_timeout_given);
    EXPECT_EQ(c.execution.update_timeout, 0u);
    EXPECT_FALSE(c.execution.update_timeout_given);
    EXPECT_EQ(c.execution.package, PackageModel{});
    // Until validation reads sp_inv.xml the inventory is the empty one, which counts as failed.
    EXPECT_EQ(c.validation.inventory, InventoryModel{});
    EXPECT_FALSE(c.validation.inventory.sp_status.result);
    EXPECT_EQ(c.validation.smbios, SMBIOSInformation{});
    EXPECT_TRUE(c.validation.applicable_devices.empty());
    // A second language shows that the value comes from the constructor argument and is not a
    // fixed "en".
    EXPECT_EQ(ActionContext("de").validation.language, "de");
}

TEST(ActionContext, PassThroughGoesToTheSlotAsked) {
    ActionContext c("en");
    // The second argument picks the slot: true for the inventory check, false for the execution
    // command. Two calls with true show that the later text replaces the earlier one and is not
    // appended.
    c.set_passthrough_command("-c first", true);
    c.set_passthrough_command("-c second", true);
    EXPECT_EQ(c.inventory.check_passthrough, "-c second");
    EXPECT_EQ(c.execution.passthrough_command, "");
    c.set_passthrough_command("-u update", false);
    EXPECT_EQ(c.execution.passthrough_command, "-u update");
    // Writing one slot must leave the other as it was, so each is checked again after the other
    // has been set.
    EXPECT_EQ(c.inventory.check_passthrough, "-c second");
    c.set_install_path("Drivesmith -p /opt/x");
    c.set_install_path("Drivesmith -p /opt/y");
    EXPECT_EQ(c.execution.install_path_command, "Drivesmith -p /opt/y");
    // The install path has a slot of its own; setting it twice must not disturb the pass-through
    // command.
    EXPECT_EQ(c.execution.passthrough_command, "-u update");
}

TEST(ActionContext, WritesIntoACopyStayInTheCopy) {
    ActionContext original("en");
    original.set_passthrough_command("pass", false);
    // The original is filled with nested data first, because a copy that shared its inner vectors
    // could only be noticed through elements that already exist.
    original.validation.selective_devices = {"dev1"};
    InventoryDevice installed;
    installed.vendor_id = "0x144d";
    installed.applications.push_back({.version = "1.0"});
    SupportedDevice packaged;
    packaged.component_id = 7;
    original.validation.applicable_devices.push_back({packaged, installed});
    original.validation.inventory.devices.push_back(installed);

    ActionContext copy = original.clone();
    // Equality is checked before any change; otherwise a clone that lost data could still pass the
    // checks on the original.
    EXPECT_EQ(copy, original);
    copy.execution.execution_status = 31;
    copy.inventory.inventory_status = 30;
    copy.execution.passthrough_command = "changed";
    copy.inventory.redirection_tokens.push_back("&");
    copy.validation.system_valid = false;
    copy.validation.selective_devices.push_back("dev2");
    // Changes a string three levels down, in an application of a device of a pair, where a shallow
    // copy would reach back into the original.
    copy.validation.applicable_devices[0].inventory_device.applications[0].version = "2.0";
    copy.validation.inventory.devices[0].vendor_id = "0x8086";
    copy.validation.smbios.bios_version = "2.19.1";
    copy.execution.package.devices.emplace_back();

    // From here on only the original is examined: each field must still hold its default or the
    // value set before the clone.
    EXPECT_EQ(original.execution.execution_status, 0u);
    EXPECT_EQ(original.inventory.inventory_status, 0u);
    EXPECT_EQ(original.execution.passthrough_command, "pass");
    EXPECT_EQ(original.inventory.redirection_tokens, kTokens);
    EXPECT_TRUE(original.validation.system_valid);
    EXPECT_EQ(original.validation.selective_devices, std::vector<std::string>{"dev1"});
    EXPECT_EQ(original.validation.applicable_devices[0].inventory_device.applications[0].version, "1.0");
    EXPECT_EQ(original.validation.inventory.devices[0].vendor_id, "0x144d");
    EXPECT_EQ(original.validation.smbios.bios_version, "");
    EXPECT_TRUE(original.execution.package.devices.empty());
}
