// The action execution and the interactive context runs in black-box runs of the package probe: the update
// policy of a scripted identity module, the lines the package's logs receive, the progress dots on standard
// output, interrupts sent to the package while a context runs, and the end of a run whose runtime cannot be built.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>

using namespace zpkg_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Checked in both directions by check_inventory_policy: a locked server must leave this sentence
// in the package log followed by an empty line, and an unlocked one must not leave it there at
// all.
const std::string kLockdownText =
    "Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try update again.";

// PKG.txt alone, as a single string, so that substring checks can span several lines. Lines meant
// for the debug or support log are looked up through logged_texts instead.
std::string package_log(const IsolatedResult& r) { return collected(r, std::string(kLogRoot) + "/PKG.txt"); }

// An extraction folder with the shipped configuration and a module that notes each start (and whether the debug
// marker was there) and answers -i with a two-drive inventory.
std::string extraction_folder(const ScratchDir& scratch) {
    const std::string folder = scratch.mkdir("extract");
    write_file(folder + "/PIEConfig.xml", kShippedPieConfig);
    write_file(folder + "/inv.src", two_drive_inventory());
    // The paths are relative, so the notes land in the extraction folder only if the module is
    // started with that folder as its working directory. Notes are appended, so a second start
    // would add a line and break the exact comparison of module.args. The inventory is copied into
    // place only for -i, and the script exits 0 whatever it was asked.
    write_script(folder + "/Drivesmith",
                 "marker=none; [ -e qulmdebuglog ] && marker=marker\n"
                 "echo \"$* $marker\" >> module.args\n"
                 "[ \"$1\" = -i ] && cp inv.src inv.xml\nexit 0\n");
    return folder;
}

struct PolicyCase {
    const char* name;
    IdentityBridgeScript bridge;
    std::optional<RedfishScript> redfish;
    std::string out;
    // The process's exit status, which need not equal the code printed in `out`: codes 173 and 185
    // both leave with 5, while code 1 leaves with 1.
    int exit_status;
    const char* logged;  // a line of the debug log
    // Decides whether module.args must hold exactly one start or must be missing, which shows that
    // a refusal came before the module was run.
    bool module_started;
};

// IPMI is always reported as available here, so the rows differ only in the four arguments. A
// pm_status of 0 is the row without an identity module, where the permission question must not
// appear in the log.
IdentityBridgeScript bridge(bool locked, int32_t pm_status, bool tarsel, uint32_t pm_flags) {
    IdentityBridgeScript s;
    s.ipmi_available = true;
    s.locked = locked;
    s.pm_status = pm_status;
    s.tarsel_or_higher = tarsel;
    s.pm_update_flags = pm_flags;
    return s;
}

RedfishScript redfish_flags(uint32_t flags) {
    RedfishScript s;
    s.pm_update_flags = flags;
    return s;
}

}  // namespace

// The inventory's own message comes back with the code.
const std::string kInventoryDone = "execute_action: code=0 message=[Return code: 30\tExit code: exit status: 0]\n";

void check_inventory_policy(const PolicyCase& c) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string folder = extraction_folder(scratch);
    write_file(scratch / "bridge.txt", identity_bridge_script_text(c.bridge));
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_EXECUTE_ACTION=" + folder,
                         "ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt")};
    if (c.redfish) {
        write_file(scratch / "redfish.txt", redfish_script_text(*c.redfish));
        run.isolation.env.push_back("ZPKG_REDFISH_SCRIPT=" + (scratch / "redfish.txt"));
    }
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, c.exit_status) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto texts = logged_texts(r);
    // Contains compares whole entries, so `logged` must be the complete text of a line, not a part
    // of it.
    EXPECT_THAT(texts, Contains(c.logged));
    EXPECT_THAT(texts, Contains("execute_action() - End"));
    // A missing file reads as empty, which is how a module that never started looks. When it did
    // start, the word marker at the end shows that qulmdebuglog existed while the module ran; the
    // next check shows that it is gone once the run is over.
    EXPECT_EQ(read_file_or_empty(folder + "/module.args"), c.module_started ? "-i -o inv.xml marker\n" : "");
    EXPECT_FALSE(exists(folder + "/qulmdebuglog"));
    if (c.bridge.pm_status == 0) {
        EXPECT_THAT(texts, Not(Contains("execute_action() - check for IDM update permissions")));
    }
    if (c.bridge.locked) {
        EXPECT_THAT(package_log(r), HasSubstr(kLockdownText + "\n\n"));
    } else {
        EXPECT_THAT(package_log(r), Not(HasSubstr(kLockdownText)));
    }
}

// Lockdown is checked first, whatever the identity module says.
TEST(ActionExecutionRun, InventoryRefusesALockedDownServer) {
    // The flags are 0, so they also lack the lowest bit, whose absence ends the next test with
    // 173. Getting 185 here therefore shows that lockdown is decided before the permission.
    check_inventory_policy({"locked down", bridge(true, 2, false, 0), std::nullopt,
                            "execute_action: code=185 message=[]\n", 5, "execute_action() - Lockdown is enabled",
                            false});
}

TEST(ActionExecutionRun, InventoryRefusesWhenTheIdentityModuleForbidsUpdates) {
    // 0xE is binary 1110 and the allowed row below uses 15, binary 1111, with everything else
    // equal. The lowest bit alone turns the run from success into 173.
    check_inventory_policy({"rebranded, updates not allowed", bridge(false, 2, false, 0xE), std::nullopt,
                            "execute_action: code=173 message=[]\n", 5,
                            "pre_install_check() - validate pm data failed!!!", false});
}

TEST(ActionExecutionRun, InventoryRefusesWhenTheControllerIsNotReady) {
    // The bridge's own flags are 15, the value that passes in the allowed row, so the refusal
    // cannot be put down to them. Unlike the other refusals, this one returns its reason in the
    // message and exits with 1.
    check_inventory_policy(
        {"rebranded, controller not ready", bridge(false, 3, true, 15), redfish_flags(0x10),
         "execute_action: code=1 message=[Failed to retrieve PM data since orlix is not in ready state]\n", 1,
         "pre_install_check() - Orlix not ready", false});
}

TEST(ActionExecutionRun, InventoryRunsWhenTheIdentityModuleAllowsOrIsAbsent) {
    check_inventory_policy({"rebranded, updates allowed", bridge(false, 2, false, 15), std::nullopt, kInventoryDone, 0,
                            "execute_action() - check for IDM update permissions", true});
    // Without an identity module the permission is not asked.
    check_inventory_policy({"maker-branded", bridge(false, 0, false, 0), std::nullopt, kInventoryDone, 0,
                            "execute_action() - Inventory Success", true});
}

TEST(ActionExecutionRun, UpdateResultGoesToTheLogsAndTheFooter) {
    // A template with three upper-case placeholders, RESULT, TEXT and REBOOT. The attribute name
    // `result` is lower case, so the case-sensitive search does not hit it.
    const std::string one_drive =
        R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)"
        R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe A" >)"
        R"(<Application componentType="FRMW" version="2.0.1" display="MODEL A" ><SPStatus result = "RESULT" >)"
        R"(<Message id="0" >TEXT</Message></SPStatus></Application></Device>REBOOT</SVMExecution>)";
    // Each replace swaps the first match, with lengths 6, 4 and 6 matching the placeholders; a
    // placeholder that is renamed needs its length changed too. An empty `reboot` removes the
    // placeholder, leaving a document with no RebootRequired element.
    auto document = [&](const char* result, const char* text, const char* reboot) {
        std::string d = one_drive;
        d.replace(d.find("RESULT"), 6, result);
        d.replace(d.find("TEXT"), 4, text);
        d.replace(d.find("REBOOT"), 6, reboot);
        return d;
    };
    struct Case {
        const char* name;
        std::string document;  // empty: none
        std::string out;
        std::vector<std::string> support;
        std::string package_lines;
        std::string module_record;  // the Execution run's module left this record (empty: none)
        std::string message_entry;  // the message file's entry for an updated device (empty: none)
    };
    // The code and device_updated are independent: a success that needs a restart gives 2 with 1,
    // a failed drive gives 1 with 0, and a missing document with a module record gives 1 with 1, a
    // failure that still names an updated drive.
    const std::vector<Case> cases = {
        {"all succeed, the document asks a reboot",
         document("true", "The update was successful", "<RebootRequired>1</RebootRequired>"),
         "update_status: code=2 summaries=1 device_updated=1\n",
         {"<< PACKAGE LOG >>SVMExecution reboot specified: Yes", "<< PACKAGE LOG >>Device name : Ent NVMe A",
          "<< PACKAGE LOG >>Application name MODEL A", "The update was successful"},
         "The system should be restarted for the update to take effect.\n\nDevice name : Ent NVMe A\n\n"
         "Application name MODEL A\n\nThe update was successful\n\n"},
        {"the drive failed", document("false", "Firmware download failed", ""),
         "update_status: code=1 summaries=1 device_updated=0\n",
         {"<< PACKAGE LOG >>Package.xml reboot specified: No", "<< PACKAGE LOG >>SVMExecution reboot specified: No",
          "Firmware download failed"},
         "Device name : Ent NVMe A\n\nApplication name MODEL A\n\nFirmware download failed\n\n"},
        // Where no document came, the drives the module's record names are reported: a failed update, each named as
        // updated with the reset it needs.
        {"no document, the module's record names a drive",
         "",
         "update_status: code=1 summaries=1 device_updated=1\n"
         "Took the new firmware: Ent NVMe A, MODEL A (active after the next reset)\n",
         {"<< PACKAGE LOG >>Device name : Ent NVMe A", "<< PACKAGE LOG >>Application name MODEL A",
          "<< PACKAGE LOG >>The device module's record names 1 drive as having taken the new firmware that no result "
          "document names: reported as updated"},
         "Device name : Ent NVMe A\n\nApplication name MODEL A\n\n",
         sysio::main_process_text({4242, 1, 1}) + sysio::main_mode_line({"update"}) +
             sysio::main_drive_line({"Ent NVMe A", "MODEL A", "2.0.1", sysio::RecordedDrive::Reset::Reboot}),
         "The device took its new firmware (Ent NVMe A, MODEL A), active after the next reset."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        const std::string folder = scratch.mkdir("extract");
        write_file(folder + "/PIEConfig.xml", kShippedPieConfig);
        // For the row without a document update.xml is not created at all, rather than created
        // empty. The log must still name its path, as checked below.
        if (!c.document.empty()) write_file(folder + "/update.xml", c.document);
        PackageRun run;
        run.isolation.env = {"ZPKG_PROBE_UPDATE_STATUS=" + folder};
        if (!c.module_record.empty()) {
            write_file(scratch / "module.record", c.module_record);
            run.isolation.env.push_back("ZPKG_PROBE_MODULE_RECORD=" + (scratch / "module.record"));
        }
        auto r = run.run(scratch);
        EXPECT_EQ(r.out, c.out) << r.err;
        const auto texts = logged_texts(r);
        for (const std::string& line : c.support) EXPECT_THAT(texts, Contains(line));
        EXPECT_THAT(texts, Contains("get_updatexml_status() - Update xml path is:" + folder + "/update.xml"));
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr(c.package_lines));
        // The reboot lines carry the << PACKAGE LOG >> prefix in the collected texts and yet must
        // not reach PKG.txt, so the prefix alone does not show that a line is in the package log.
        EXPECT_THAT(log, Not(HasSubstr("reboot specified")));
        const std::string messages = collected(r, std::string(kLogRoot) + "/support/Ulvo_messages.json");
        // Rows without an entry are checked too: even the successful update must not write this
        // sentence, which belongs to a drive reported from the module's record.
        if (c.message_entry.empty()) {
            EXPECT_THAT(messages, Not(HasSubstr("took its new firmware")));
        } else {
            EXPECT_THAT(messages, HasSubstr(c.message_entry));
            EXPECT_THAT(log, HasSubstr("Update did not complete\n\nDevices that took the new firmware (active after "
                                       "the next reset):\n\nDevice: Ent NVMe A, MODEL A\n"));
        }
    }
}

// The pre-install command runs about three seconds and interrupts the package twice while it runs.
TEST(ActionExecutionRun, ContextRunPrintsADotASecondAndOutlivesInterrupts) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    std::string config = kShippedPieConfig;
    // The new plug-in goes in just before the closing tag. The search includes its two-space
    // indent; if the shipped configuration were indented differently, find would give npos and
    // insert would throw.
    config.insert(config.find("  </Plugins>"),
                  "<Plugin type=\"2\" description=\"PreInstall\" timeout=\"60\">"
                  "<CliToStdout><Command>slow</Command></CliToStdout></Plugin>\n");
    write_file(folder + "/PIEConfig.xml", config);
    // $PPID must be the package itself for the interrupts to hit it, which parent.txt proves
    // below. The second interrupt, a second later, shows that the handler is still in place after
    // the first one was delivered.
    write_script(folder + "/slow",
                 "cat /proc/$PPID/comm > parent.txt\n"
                 "kill -INT $PPID\nsleep 1\nkill -INT $PPID\nsleep 2\nexit 0\n");
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_CONTEXT_RUN=" + folder, "ZPKG_PROBE_ACTION_KIND=PreInstall"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file_or_empty(folder + "/parent.txt"), "PKG.BIN\n");
    // Three seconds at a dot a second give three or four dots depending on timing, then one more
    // dot ends the line. So four or five dots pass, and an interrupt that cut the run short would
    // give fewer.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\.{3,4}\.\ncontext_run: code=0 message=\[\]\n)"))) << r.out;
    const auto texts = logged_texts(r);
    for (const char* line : {"execute() - Begin ", "execute() - Context type is PreInstall ",
                             "execute_action() - Context type is PreInstall", "Preinstall Command : slow",
                             "execute() - Action completed", "execute() - End "})
        EXPECT_THAT(texts, Contains(line));
    EXPECT_THAT(package_log(r), HasSubstr("Exit code = 0"));
}

TEST(ActionExecutionRun, ARuntimeThatCannotBeBuiltEndsTheRunInOrderWithCodeOne) {
    ScratchDir scratch;
    // The folder is complete and its module would work, so a missing module.args can only come
    // from the runtime not being built.
    const std::string folder = extraction_folder(scratch);
    PackageRun run;
    // A worker stack of 256 TiB: more than the whole user address space.
    run.isolation.env = {"ZPKG_PROBE_CONTEXT_RUN=" + folder, "ZPKG_PROBE_ACTION_KIND=Inventory",
                         "ZPKG_PROBE_RUNTIME_STACK=281474976710656"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The reason for the failure goes to the log and not into the returned message, which stays
    // empty. The exact match also rules out progress dots.
    EXPECT_EQ(r.out, "context_run: code=1 message=[]\n");
    const auto texts = logged_texts(r);
    // Only the beginning is compared, because the reason RuntimeBuilder::build gives contains the
    // system's own error text, which can differ between machines.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Failed building the Runtime: ", 0) == 0;
    })) << ::testing::PrintToString(texts);
    EXPECT_FALSE(exists(folder + "/module.args"));
    // The end sequence ran: lock released, message file and footer written.
    EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
    EXPECT_THAT(collected(r, std::string(kLogRoot) + "/support/Ulvo_messages.json"), HasSubstr("\"ulvoMessage\""));
    EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 1"));
}
