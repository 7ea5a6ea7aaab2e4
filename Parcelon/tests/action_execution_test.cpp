// The action execution in-process: a fake device module and plug-in commands in an extraction folder that is the
// working folder, as during a run. The identity bridge is the stand-in (a server without an identity module and
// without lockdown); the locked-down and rebranded servers are run black-box in action_execution_run_test.cpp.
#include "Parcelon/action_execution.h"
#include "Parcelon/exit_status.h"
#include "yrsa_action_invoker/module_exit.h"
#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

using namespace parcelon;
using namespace zpkg_test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// A module that notes whether the debug marker is present while it runs, then writes `document` to the file
// named after -o.
void marker_noting_module(const ActionFolder& folder, const std::string& document) {
    write_file(folder / "module.document", document);
    write_script(folder / "Drivesmith",
                 "cd \"$(dirname \"$0\")\"\n"
                 "if [ -e qulmdebuglog ]; then echo \"$1 marker\" >> marker.seen; else echo \"$1 none\" >> marker.seen; fi\n"
                 "out=\nprev=\n"
                 "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                 "[ -n \"$out\" ] && cp module.document \"$out\"\n"
                 "exit 0\n");
}

}  // namespace

namespace parcelon {
void PrintTo(const ActionResult& r, std::ostream* os) { *os << "{" << int(r.code) << ", \"" << r.message << "\"}"; }
void PrintTo(const DeviceUpdateSummary& s, std::ostream* os) {
    *os << "{" << s.device_name << ", " << s.application_name << ", " << s.version << ", " << testing::PrintToString(s.status_texts) << "}";
}
void PrintTo(const UpdateXmlStatus& s, std::ostream* os) {
    *os << "{" << testing::PrintToString(s.summaries) << ", code " << int(s.code) << ", updated " << s.device_updated
        << ", restart " << s.restart_needed << "}";
}
}  // namespace parcelon

TEST(ExecuteAction, DebugMarkerExistsOnlyWhileTheInventoryOrUpdateModuleRuns) {
    ActionFolder folder;
    marker_noting_module(folder, two_drive_inventory());
    ActionResult inventory = execute_action(folder.path(), ActionContext("en"), "Inventory", false);
    EXPECT_EQ(inventory.code, 0);
    EXPECT_FALSE(exists(folder / kDebugMarkerName));

    marker_noting_module(folder, device_test::kSampleUpdate);
    ActionResult update = execute_action(folder.path(), ActionContext("en"), "Execution", true);
    EXPECT_EQ(update, (ActionResult{0, ""}));
    EXPECT_FALSE(exists(folder / kDebugMarkerName));
    EXPECT_EQ(read_file(folder / "update.xml"), device_test::kSampleUpdate);

    // The installation phases run without it.
    write_file(folder / "PIEConfig.xml", pieconfig_with_phases(phase_plugin("PreInstall", "Drivesmith -pre")));
    EXPECT_EQ(execute_action(folder.path(), ActionContext("en"), "PreInstall", false), (ActionResult{0, ""}));
    EXPECT_EQ(read_file(folder / "marker.seen"), "-i marker\n-u marker\n-pre none\n");
}

TEST(ExecuteAction, EveryKindOtherThanTheFourExactTextsRunsTheUpdate) {
    for (const char* kind : {"Execution", "execution", "Update", "", "inventory", "PREINSTALL"}) {
        SCOPED_TRACE(kind);
        ActionFolder folder;
        folder.fake_module(device_test::kSampleUpdate);
        write_file(folder / "PIEConfig.xml", pieconfig_with_phases(phase_plugin("PreInstall", "Drivesmith -pre")));
        execute_action(folder.path(), ActionContext("en"), kind, false);
        EXPECT_THAT(folder.module_starts(), ElementsAre("-u -o update.xml"));
    }
}

TEST(ExecuteAction, TheActionWorksOnItsOwnCopyOfTheContext) {
    ActionFolder folder;
    folder.fake_module(device_test::kSampleUpdate);
    ActionContext context("en");
    context.execution.update_timeout = 7;
    const ActionContext before = context;
    execute_action(folder.path(), context, "Execution", false);
    EXPECT_EQ(context, before);
}

TEST(ExecuteAction, UpdateModuleFailureIsMappedAndItsMissingResultDocumentNamed) {
    ActionFolder folder;
    // The module's exit code 8 is returned as its exit status 9.
    folder.fake_module("", "", 8);
    const ActionResult result = execute_action(folder.path(), ActionContext("en"), "Execution", false);
    EXPECT_EQ(result.code, 9);
    EXPECT_FALSE(result.module_ended_by_signal);
    // Drives may have been flashed before the module failed: what it did is unknown, not "nothing".
    EXPECT_THAT(result.result_not_kept, StartsWith("the device module left no result document: "))
        << result.result_not_kept;
    EXPECT_FALSE(exists(folder / kDebugMarkerName));
}

TEST(ExecuteAction, InstallationPhasesReturnTheMappedExitCodeOfTheirCommand) {
    struct Case {
        const char* name;
        std::string plugins;
        const char* kind;
        uint8_t code;
        const char* ran;  // what the command left in ran.txt
    };
    const std::string record = "phase";
    const std::vector<Case> cases = {
        {"pre-install exit 4", phase_plugin("PreInstall", "phase pre 4"), "PreInstall", 4, "pre\n"},
        {"post-install exit 2", phase_plugin("PostInstall", "phase post 2"), "PostInstall", 2, "post\n"},
        {"uninstall exit 0", phase_plugin("UnInstall", "phase un 0"), "UnInstall", 0, "un\n"},
        // 7 has no exit status of its own, and a failure never exits with 0.
        {"exit 7 maps to 1", phase_plugin("PreInstall", "phase pre 7"), "PreInstall", 1, "pre\n"},
        {"killed by a signal", phase_plugin("PostInstall", "phase post -9"), "PostInstall", 1, "post\n"},
        {"outlives its time-out", phase_plugin("PreInstall", "phase pre sleep", 1), "PreInstall", 1, "pre\n"},
        {"empty pre-install command", phase_plugin("PreInstall", ""), "PreInstall", 1, ""},
        {"no post-install plug-in", phase_plugin("PreInstall", "phase pre 0"), "PostInstall", 1, ""},
        {"empty uninstall command cannot start", phase_plugin("UnInstall", ""), "UnInstall", 1, ""},
        {"missing command file", phase_plugin("PreInstall", "absent-program x"), "PreInstall", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml", pieconfig_with_phases(c.plugins));
        write_script(folder / "phase",
                     "cd \"$(dirname \"$0\")\"\necho \"$1\" >> ran.txt\n"
                     "case \"$2\" in sleep) exec sleep 30;; -*) kill ${2} $$;; *) exit \"$2\";; esac\n");
        folder.fake_module(device_test::kSampleUpdate);
        EXPECT_EQ(execute_action(folder.path(), ActionContext("en"), c.kind, false), (ActionResult{c.code, ""}));
        EXPECT_EQ(read_file_or_empty(folder / "ran.txt"), c.ran);
        EXPECT_TRUE(folder.module_starts().empty());
        EXPECT_FALSE(exists(folder / kDebugMarkerName));
    }
}

TEST(ExecuteAction, UnreadablePieConfigFailsTheInstallationPhaseWithoutRunningAnything) {
    ActionFolder folder;
    write_file(folder / "PIEConfig.xml", "<PIEConfig><Plugins>");
    write_script(folder / "phase", "touch ran.txt\n");
    EXPECT_EQ(execute_action(folder.path(), ActionContext("en"), "UnInstall", false), (ActionResult{1, ""}));
    EXPECT_FALSE(exists(folder / "ran.txt"));
}

namespace {

std::string update_device(const std::string& name, bool ok, const std::string& message) {
    return R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display=")" + name +
           R"(" ><Application componentType="FRMW" version="2.0.1" display="App )" + name +
           R"(" ><SPStatus result = ")" + (ok ? "true" : "false") + R"(" ><Message id="0" >)" + message +
           "</Message></SPStatus></Application></Device>";
}

std::string update_document(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)" + body + "</SVMExecution>";
}

const char* const kReboot = "<RebootRequired>1</RebootRequired>";

}  // namespace

TEST(GetUpdatexmlStatus, CondensesTheResultDocument) {
    const DeviceUpdateSummary a{"A", "App A", "2.0.1", {"done A"}, true};
    const DeviceUpdateSummary b{"B", "App B", "2.0.1", {"failed B"}, false};
    struct Case {
        const char* name;
        std::string document;  // empty: no document at all
        bool package_reboot;
        UpdateXmlStatus expected;
    };
    const std::vector<Case> cases = {
        {"all succeed, document asks a reboot", update_document(update_device("A", true, "done A") + kReboot), false,
         {{a}, 2, true, true}},
        {"all succeed, package asks a reboot", update_document(update_device("A", true, "done A")), true,
         {{a}, 2, true, true}},
        {"all succeed, no reboot", update_document(update_device("A", true, "done A")), false, {{a}, 0, true}},
        {"one failed device among two",
         update_document(update_device("A", true, "done A") + update_device("B", false, "failed B") + kReboot), false,
         {{a, b}, 1, true, true}},
        {"no devices", device_test::kDeviceNotFound, true, {{{"", "", "", {"Device not found"}}}, 1, false, true}},
        {"a top-level status wins over the devices",
         update_document(update_device("A", true, "done A") +
                         R"(<SPStatus result = "false" ><Message id="3" >other kind failed</Message></SPStatus>)"),
         false, {{{"", "", "", {"other kind failed"}}}, 1, false}},
        {"top-level success without messages or devices",
         update_document(R"(<SPStatus result = "true" ></SPStatus>)"), true, {{}, 2, true, true}},
        {"no result document", "", false, {{}, 1, false}},
        {"truncated document: the half-read device counts as failed",
         R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)" + update_device("A", true, "done A") +
             "<Device", false, {{a, {}}, 1, true}},
        // A module that dies half-way through its document leaves no account of a finished update, whatever the
        // devices it got to say.
        {"document cut after a whole successful device",
         R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)" + update_device("A", true, "done A"),
         false, {{a}, 1, true}},
        {"document cut after a successful top-level status",
         R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)"
         R"(<SPStatus result="true"><Message id="0">done</Message></SPStatus>)",
         false, {{{"", "", "", {"done"}, true}}, 1, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFolder folder;
        if (!c.document.empty()) write_file(folder / "update.xml", c.document);
        RunController controller;
        controller.extraction_folder = folder.path();
        controller.package.reboot_required = c.package_reboot;
        EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{}), c.expected);
    }
}

// A module ended by a signal (killed at its time-out, or dying on its own), or whose own end was otherwise a failure,
// may have written a whole document before it ended; the update still did not finish. Nor did one during which the
// package recorded a stop, though its module (which ignored the stop passed on) ended on its own: the document's
// devices are listed all the same.
TEST(GetUpdatexmlStatus, ModuleEndedBySignalOrStoppedWhileItRanNeverCountsAsSuccess) {
    const DeviceUpdateSummary a{"A", "App A", "2.0.1", {"done A"}, true};
    struct Case {
        const char* name;
        std::string document;
        UpdateXmlStatus expected;
        uint8_t code_of_a_module_that_exited;
    };
    const std::vector<Case> cases = {
        {"successful devices", update_document(update_device("A", true, "done A") + kReboot), {{a}, 1, true, true}, 2},
        {"successful top-level status",
         update_document(R"(<SPStatus result="true"><Message id="0">done</Message></SPStatus>)"),
         {{{"", "", "", {"done"}, true}}, 1, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFolder folder;
        write_file(folder / "update.xml", c.document);
        RunController controller;
        controller.extraction_folder = folder.path();
        EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{.module_ended_by_signal = true}), c.expected);
        EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{.stop_before_end = SIGHUP}), c.expected);
        EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{.module_failed = true}), c.expected);
        EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{}).code, c.code_of_a_module_that_exited);
    }
}

// The device module's own ends that report a finished update are those whose codes the flows take for one (success,
// or a virtual AC power cycle asked for): every other end is the module's failure.
TEST(ModuleEnd, ReportsSuccessForTheCodesTheFlowsTakeAsAFinishedUpdateAlone) {
    for (int code = 0; code < 256; ++code) {
        const uint8_t status = map_exit_code(static_cast<uint8_t>(code));
        EXPECT_EQ(module_end_reports_success(code << 8), status == 0 || status == 18 || status == 19) << code;
    }
    EXPECT_FALSE(module_end_reports_success(SIGSEGV));
    EXPECT_FALSE(module_end_reports_success(SIGKILL));
}

// A result document that could not be kept whole was left empty: nothing is read from it, so no drive is listed as
// failed (or as updated) on its account, and the update is a failure, whatever a file of that name holds.
TEST(GetUpdatexmlStatus, ResultThatCouldNotBeKeptIsAFailureWithoutDevices) {
    ActionFolder folder;
    RunController controller;
    controller.extraction_folder = folder.path();
    ActionResult lost;
    lost.result_not_kept = "the device module's result could not be kept: No space left on device (in /tmp/x)";
    for (const std::string& document : {std::string(), update_document(update_device("A", true, "done A"))}) {
        SCOPED_TRACE(document.empty() ? "empty file" : "whole document");
        write_file(folder / "update.xml", document);
        EXPECT_EQ(get_updatexml_status(controller, false, lost), (UpdateXmlStatus{{}, 1, false}));
    }
}

// The device module records each drive as it takes its image. Where no document says what the update did (none came,
// it could not be kept, or it cannot be read), that record is the source: each drive it names is listed as updated,
// in a failed update, with the reset the drives need. Where a document came it is the source, and a drive of the
// record it lacks (a document cut short) is listed as updated all the same, once for each time it took an image.
TEST(GetUpdatexmlStatus, TheModulesRecordNamesTheDrivesNoDocumentNames) {
    using Reset = sysio::RecordedDrive::Reset;
    const sysio::RecordedDrive recorded_a{"A", "App A", "2.0.1", Reset::None};
    const sysio::RecordedDrive recorded_b{"B", "App B", "2.0.1", Reset::Reboot};
    const sysio::RecordedDrive recorded_c{"C", "App C", "2.0.1", Reset::PowerCycle};
    const DeviceUpdateSummary a{"A", "App A", "2.0.1", {"done A"}, true};
    const DeviceUpdateSummary a_recorded{"A", "App A", "2.0.1", {}, true};
    const DeviceUpdateSummary b_recorded{"B", "App B", "2.0.1", {}, true};
    const DeviceUpdateSummary c_recorded{"C", "App C", "2.0.1", {}, true};
    const std::string no_document = "the device module left no result document: signal: 6 (SIGABRT)";
    struct Case {
        const char* name;
        std::string document;  // empty: none
        std::string result_not_kept;
        std::vector<sysio::RecordedDrive> recorded;
        bool package_reboot;
        UpdateXmlStatus expected;
    };
    const std::vector<Case> cases = {
        {"no document, drives whose image is active after a reset", "", no_document,
         {recorded_a, recorded_b, recorded_c}, false, {{a_recorded, b_recorded, c_recorded}, 1, true, true}},
        {"no document, a drive that needs no reset", "", no_document, {recorded_a}, false, {{a_recorded}, 1, true}},
        {"no document, the package asks a reboot", "", no_document, {recorded_a}, true, {{a_recorded}, 1, true, true}},
        {"no document, no drive recorded", "", no_document, {}, true, {{}, 1, false}},
        // A stopped module that could not write its document: the run reports what it flashed before the stop.
        {"no document of a stopped module", "", "", {recorded_b}, false, {{b_recorded}, 1, true, true}},
        {"an unreadable document", "not xml", "", {recorded_a}, false, {{a_recorded}, 1, true}},
        {"a document that could not be kept: the record, not the file",
         update_document(update_device("A", false, "failed A")),
         "the device module's result could not be kept: No space left on device (in /x)", {recorded_a}, false,
         {{a_recorded}, 1, true}},
        {"a whole document is the source", update_document(update_device("A", true, "done A")), "", {recorded_a},
         false, {{a}, 0, true}},
        {"a document cut after a drive lacks the next",
         R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)" + update_device("A", true, "done A") +
             "<Device",
         "", {recorded_a, recorded_b}, false, {{a, {}, b_recorded}, 1, true, true}},
        // Two drives of one model have the same names: the document lists one of them.
        {"a second drive of the same model", update_document(update_device("A", true, "done A")), "",
         {recorded_a, recorded_a}, false, {{a, a_recorded}, 0, true}},
        {"a drive the document lacks needs a reset", update_document(update_device("A", true, "done A")), "",
         {recorded_b}, false, {{a, b_recorded}, 2, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFolder folder;
        if (!c.document.empty()) write_file(folder / "update.xml", c.document);
        RunController controller;
        controller.extraction_folder = folder.path();
        controller.package.reboot_required = c.package_reboot;
        ActionResult execution;
        execution.result_not_kept = c.result_not_kept;
        execution.module_failed = !c.result_not_kept.empty();
        execution.recorded_drives = c.recorded;
        EXPECT_EQ(get_updatexml_status(controller, false, execution), c.expected);
    }
}

TEST(GetUpdatexmlStatus, ReadsTheDocumentThePluginNamesForTheForcedOrPlainRun) {
    ActionFolder folder;
    write_file(folder / "PIEConfig.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><PIEConfig><Plugins>)"
               R"(<Plugin type="1" description="Execution" timeout="60">)"
               R"(<CliToFile><Command>Drivesmith -u -o plain.xml</Command><Output>plain.xml</Output></CliToFile>)"
               R"(<CliforceToFile><Command>Drivesmith -u -f -o forced.xml</Command><Output>forced.xml</Output>)"
               R"(</CliforceToFile></Plugin></Plugins></PIEConfig>)");
    write_file(folder / "plain.xml", update_document(update_device("A", true, "done A")));
    write_file(folder / "forced.xml", update_document(update_device("A", false, "failed A")));
    write_file(folder / "update.xml", update_document(update_device("A", true, "done A") + kReboot));
    RunController controller;
    controller.extraction_folder = folder.path();
    EXPECT_EQ(get_updatexml_status(controller, false, ActionResult{}).code, 0);
    EXPECT_EQ(get_updatexml_status(controller, true, ActionResult{}).code, 1);
    // Without a readable PIEConfig.xml the document is update.xml.
    write_file(folder / "PIEConfig.xml", "not xml");
    EXPECT_EQ(get_updatexml_status(controller, true, ActionResult{}).code, 2);
}
