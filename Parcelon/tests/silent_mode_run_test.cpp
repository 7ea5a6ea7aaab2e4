// The silent update flow end to end: black-box runs of a package built with the package builder, whose payload
// carries a fake device module that writes the inventory and update documents each case chooses. The probe hands
// the run to execute_in_silentmode as the front end does for -q; the identity bridge and the activation-rule engine
// answer from scripts.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/activation_rule_standin/activation_rule_standin.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/zpkg_test_paths.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

using namespace zpkg_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kSupport = std::string(kLogRoot) + "/support";
const std::string kWarning =
    "WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS MAY "
    "CAUSE YOUR SYSTEM TO BECOME UNSTABLE!";
const std::string kRule(73, '=');
const std::string kWrongOs = "This Update Package cannot be executed under the current operating system.";

// What the package and the server look like in one case.
struct Scenario {
    std::string installed_version = "2.0.1";  // of the drive's firmware; the package brings 2.1.0
    bool drive_has_firmware = true;           // false: the drive lists no application of the package's type
    std::string update_result = "true";       // the drive's result in the update document
    bool document_asks_reboot = false;
    bool container_power_cycle = false;
    bool activation_rules = false;
    std::string features;  // Feature elements of PIEConfig.xml
    // Shell of the PreInstall and PostInstall plug-in commands of PIEConfig.xml; the package has none when empty.
    std::string pre_install;
    std::string post_install;
    unsigned post_install_timeout = 60;  // seconds
    std::string module_prelude;  // shell lines the device module runs first, in the extraction folder
    // The attributes of the package's OperatingSystem entry up to its minorVersion; the default takes any release
    // of Debian on a 64-bit machine.
    std::string os_entry =
        R"(osVendor="Debian" osArch="64-bit" spMajorVersion="0" spMinorVersion="0" majorVersion="0" minorVersion="0")";
    std::string os_release = "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";  // the server's
    // The update document's text cut to this many bytes (a module that died while writing it); npos: whole.
    size_t update_document_cut = std::string::npos;
    // Shell run by the update module after it wrote its document (e.g. to end on a signal).
    std::string update_module_end;
    // Shell run by the inventory and by the update module before they write their documents.
    std::string inventory_module_start;
    std::string update_module_start;
    // The Inventory plug-in's command in place of the shipped "Drivesmith -i -o inv.xml": one that redirects the
    // module's standard output, where the module prints its document rather than writing inv.xml itself.
    std::string printed_inventory_command;
    size_t inventory_padding = 0;  // bytes of comment in the inventory document, to make it large
    // The same for the Execution plug-in's forced and plain commands, in place of "Drivesmith -u [-f] -o update.xml".
    std::string printed_update_command;
    std::string tmp_size;  // the size of the namespace's /tmp, where the package extracts, as mount takes it
    // Shell of a start script that stands for the device module in the Execution plug-in's commands
    // ("start.sh -u -o update.xml"), as a package may have it; the package has none when empty.
    std::string update_start_script;
    // Shell of the payload's rollback executable (updaterollback/UpdRollBack, beside a payload image). With it the
    // server answers as one of the Tarsel generation, where a package that asks for it (RedfishRollbackRequired,
    // as shipped) hands its payload to that executable after an update.
    std::string rollback_executable;
    IdentityBridgeScript bridge;
    ActivationRuleScript rules;
    // Programs the package is started through (see PackageRun::launcher).
    std::vector<std::string> launcher;
    // package.xml's bytes made from the document's text, as the packing writes them; null: no package.xml at all.
    std::string (*package_xml_bytes)(const std::string& document) = utf16le_with_bom;
};

std::string inventory_document(const Scenario& s) {
    std::string d = R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)"
                    R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" )"
                    R"(display="Ent NVMe A" FQDD="Disk.Bay.1">)";
    if (s.drive_has_firmware)
        d += R"(<Application componentType="FRMW" version=")" + s.installed_version + R"(" display="MODEL A"/>)";
    d += "</Device></SVMInventory>";
    return s.inventory_padding == 0 ? d : padded_document(d, s.inventory_padding);
}

std::string update_document(const Scenario& s) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)"
           R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe A">)"
           R"(<Application componentType="FRMW" version="2.1.0" display="MODEL A"><SPStatus result=")" +
           s.update_result + R"("><Message id="0">The update was successful</Message></SPStatus></Application>)"
           "</Device>" +
           (s.document_asks_reboot ? "<RebootRequired>1</RebootRequired>" : "") + "</SVMExecution>";
}

std::string smbios_bridge_lines() {
    return "smbios.BiosVersion=1.0\nsmbios.SystemId=0A6B\nsmbios.ProductName=R760\n";
}

class SilentRun : public testing::Test {
protected:
    // Builds the payload for the setup and runs the package with the arguments.
    IsolatedResult run(const Scenario& s, std::vector<std::string> args) {
        // What an earlier run of the same test recorded.
        std::filesystem::remove(module_log());
        std::filesystem::remove(scratch_ / "bridge_calls.txt");
        const std::string payload = scratch_.mkdir("payload");
        PackageXml p;
        p.devices.push_back(DeviceXml("0").display("Drive A").pci({"A826", "221C", "144D", "1F2E"}));
        if (s.activation_rules) p.extraRootChildren = "  <ActivationRules/>\n";
        std::string package = p.document();
        replace(package, R"(osVendor="Linux" osArch="x64" majorVersion="5" minorVersion="0")", s.os_entry);
        if (s.container_power_cycle)
            replace(package, R"(containerPowerCycleRequired="false")", R"(containerPowerCycleRequired="true")");
        if (s.package_xml_bytes) write_file(payload + "/package.xml", s.package_xml_bytes(package));
        else std::filesystem::remove(payload + "/package.xml");  // an earlier run's in the same folder
        std::string config = kShippedPieConfig;
        if (!s.printed_inventory_command.empty())
            replace(config, "<Command>Drivesmith -i -o inv.xml</Command>",
                    "<Command>" + s.printed_inventory_command + "</Command>");
        if (!s.printed_update_command.empty()) {
            for (const char* shipped : {"Drivesmith -u -o update.xml", "Drivesmith -u -f -o update.xml"})
                replace(config, std::string("<Command>") + shipped + "</Command>",
                        "<Command>" + s.printed_update_command + "</Command>");
        }
        if (!s.update_start_script.empty()) {
            for (const char* shipped : {"Drivesmith -u -o update.xml", "Drivesmith -u -f -o update.xml"})
                replace(config, std::string("<Command>") + shipped + "</Command>",
                        std::string("<Command>start.sh") + (shipped + std::string("Drivesmith").size()) + "</Command>");
            write_file(payload + "/start.sh", "#!/bin/sh\n" + s.update_start_script + "\n", 0755);
        }
        IdentityBridgeScript bridge = s.bridge;
        if (!s.rollback_executable.empty()) {
            write_file(payload + "/updaterollback/UpdRollBack", "#!/bin/sh\n" + s.rollback_executable + "\n", 0755);
            write_file(payload + "/payload/fw.bin", "image");
            bridge.ipmi_available = true;
            bridge.tarsel_or_higher = true;
        }
        if (!s.features.empty())
            config.insert(config.find("</PIEConfig>"), "  <FeatureSet>" + s.features + "</FeatureSet>\n");
        config = pieconfig_with_phase_scripts(config, payload, s.pre_install, s.post_install);
        if (s.post_install_timeout != 60)
            replace(config, R"(description="PostInstall" timeout="60")",
                    R"(description="PostInstall" timeout=")" + std::to_string(s.post_install_timeout) + "\"");
        write_file(payload + "/PIEConfig.xml", config);
        write_file(payload + "/PIEInfo.txt", "PIE version 3.1");
        write_file(payload + "/Version.txt", "Version 2.1.0\n");
        write_file(payload + "/inv.src", inventory_document(s));
        write_file(payload + "/update.src", update_document(s).substr(0, s.update_document_cut));
        write_file(payload + "/Drivesmith",
                   "#!/bin/sh\n" + s.module_prelude + "\necho \"$*\" >> " + module_log() +
                       "\ncase \"$1\" in -i) " + s.inventory_module_start +
                       (s.printed_inventory_command.empty() ? "\ncp inv.src inv.xml" : "\ncat inv.src") + " ;; -u) " +
                       s.update_module_start +
                       (s.printed_update_command.empty() ? "\ncp update.src update.xml; " : "\ncat update.src; ") +
                       s.update_module_end +
                       " ;; esac\nexit 0\n",
                   0755);

        write_file(scratch_ / "os-release", s.os_release);
        write_file(scratch_ / "bridge.txt", identity_bridge_script_text(bridge) + smbios_bridge_lines());
        std::string rules = "details=" + std::to_string(s.rules.details) + "\n";
        if (s.rules.message) rules += "message=" + *s.rules.message + "\n";
        write_file(scratch_ / "rules.txt", rules);

        PackageRun run;
        run.payload_dir = payload;
        run.args = std::move(args);
        run.launcher = s.launcher;
        run.isolation.setup = "mount --bind " + (scratch_ / "os-release") + " /etc/os-release";
        if (!s.tmp_size.empty()) run.isolation.setup += " && mount -o remount,size=" + s.tmp_size + " /tmp";
        run.isolation.env = {"ZPKG_PROBE_SILENT=1",
                             "ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch_ / "bridge.txt"),
                             "ZPKG_IDENTITY_BRIDGE_CALLS=" + (scratch_ / "bridge_calls.txt"),
                             "ZPKG_ACTIVATION_RULE_SCRIPT=" + (scratch_ / "rules.txt")};
        return run.run(scratch_);
    }

    static void replace(std::string& text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }

    std::string module_log() const { return scratch_ / "module.args"; }
    // The device module's command lines, one per start.
    std::vector<std::string> module_starts() const { return lines_of(read_file_or_empty(module_log())); }
    bool update_started() const {
        const auto starts = module_starts();
        return std::any_of(starts.begin(), starts.end(), [](const std::string& l) { return l.starts_with("-u"); });
    }
    std::vector<std::string> bridge_calls() const {
        return lines_of(read_file_or_empty(scratch_ / "bridge_calls.txt"));
    }

    static std::string package_log(const IsolatedResult& r) {
        return collected(r, std::string(kLogRoot) + "/PKG.txt");
    }
    // The entries of the run's own message in the message file.
    static nlohmann::json last_entries(const IsolatedResult& r) {
        auto file = nlohmann::json::parse(collected(r, kSupport + "/Ulvo_messages.json"), nullptr, false);
        if (file.is_discarded() || !file.contains("ulvoMessage") || file["ulvoMessage"].empty()) return {};
        return file["ulvoMessage"].back()["message"];
    }
    // The devices the run's message names, in its order.
    static std::vector<std::string> devices_named(const IsolatedResult& r) {
        std::vector<std::string> names;
        for (const auto& entry : last_entries(r)) {
            if (entry.contains("deviceName")) names.push_back(entry["deviceName"]);
        }
        return names;
    }
    static nlohmann::json last_message(const IsolatedResult& r) {
        auto file = nlohmann::json::parse(collected(r, kSupport + "/Ulvo_messages.json"), nullptr, false);
        if (file.is_discarded() || !file.contains("ulvoMessage") || file["ulvoMessage"].empty()) return {};
        const auto& entries = file["ulvoMessage"].back()["message"];
        return entries.empty() ? nlohmann::json{} : entries.back();
    }

    ScratchDir scratch_;
};

IdentityBridgeScript controller_answering() {
    IdentityBridgeScript s;
    s.ipmi_available = true;
    return s;
}

}  // namespace

TEST_F(SilentRun, NewerVersionIsAppliedAndReportedAsSuccess) {
    auto r = run(Scenario{}, {"-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    for (const std::string& line : {std::string("Collecting inventory..."), std::string("Running validation..."),
                                    std::string("Executing update..."), kWarning,
                                    std::string("Execution completed successfully.")}) {
        EXPECT_THAT(lines_of(r.out), Contains(line)) << r.out;
    }
    // In that order.
    EXPECT_LT(r.out.find("Collecting inventory..."), r.out.find("Running validation..."));
    EXPECT_LT(r.out.find("Running validation..."), r.out.find("Executing update..."));
    EXPECT_LT(r.out.find(kWarning), r.out.find("Execution completed successfully."));
    EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml", "-u -o update.xml"}));
    const std::string log = package_log(r);
    EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = 0"));
    EXPECT_THAT(log, HasSubstr("Update complete"));
    EXPECT_EQ(last_message(r).value("messageId", ""), "0") << collected(r, kSupport + "/Ulvo_messages.json");
    EXPECT_THAT(log, Not(HasSubstr("package.xml could not be read")));
    const auto texts = logged_texts(r);
    EXPECT_THAT(texts, Contains("parse_package_xml() - Successully read package.xml"));
    EXPECT_THAT(texts, Contains("execute_silent() - Execution completed. Return code: 0"));
    EXPECT_THAT(texts, Contains("execute_in_silentmode() - Installion process completed. Update return code: 0"));
}

// Bytes of an even count, as a UTF-16 file has: the steps after the first reading refuse a package.xml of an odd
// count outright (status 1) rather than find no description in it (status 5).
std::string even_count(std::string bytes) {
    if (bytes.size() % 2 != 0) bytes += '\n';
    return bytes;
}

// A package.xml the package cannot read as a package description (above all one left in UTF-8, the conversion of
// the packing skipped) fails the run as on a system the package does not support, and the package log, where the
// user looks after the console's "not compatible", names the cause; the file is never said to have been read.
TEST_F(SilentRun, UnreadablePackageDescriptionIsNamedInThePackageLog) {
    const std::string utf8_cause =
        "it is UTF-8 text, and the package reads it as UTF-16 with a byte-order mark (FF FE or FE FF)";
    const std::string unparsed = "parse_package_xml() - Failed to parse package xml";
    struct Case {
        const char* name;
        std::string (*bytes)(const std::string& document);
        std::string cause;
        std::string debug_line;
        int exit_code;
    };
    const Case cases[] = {
        {"left in UTF-8", [](const std::string& d) { return even_count(d); }, utf8_cause, unparsed, 5},
        {"UTF-8 with its byte-order mark", [](const std::string& d) { return even_count("\xEF\xBB\xBF" + d); },
         utf8_cause, unparsed, 5},
        {"UTF-16LE without a byte-order mark", [](const std::string& d) { return utf16le_with_bom(d).substr(2); },
         "it does not begin with a UTF-16 byte-order mark (FF FE or FE FF)", unparsed, 5},
        {"UTF-16 with its byte-order mark, but another document",
         [](const std::string&) { return utf16le_with_bom(R"(<?xml version="1.0" encoding="UTF-16"?><Other a="1"/>)"); },
         "nothing of a package description (a SoftwareComponent element with its attributes and contents) could be "
         "read from it",
         unparsed, 5},
        // Without the file the later steps find nothing to read at all.
        {"no package.xml in the payload", nullptr, "the package's payload holds no package.xml that can be read",
         "parse_package_xml() - Filed to read package.xml from ziparchive", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.package_xml_bytes = c.bytes;
        auto r = run(s, {"-q"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
        EXPECT_FALSE(update_started());
        EXPECT_THAT(lines_of(r.out), Contains("This Update Package is not compatible with your system Configuration"))
            << r.out;
        const std::string log = package_log(r);
        EXPECT_THAT(lines_of(log), Contains("package.xml could not be read as a package description: " + c.cause)) << log;
        EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = " + std::to_string(c.exit_code)));
        const auto texts = logged_texts(r);
        EXPECT_THAT(texts, Contains(c.debug_line));
        EXPECT_THAT(texts, Not(Contains("parse_package_xml() - Successully read package.xml")));
    }
}

// An installed version as new as the package's is only replaced when forced, and a package can forbid forcing.
TEST_F(SilentRun, SameVersionIsNotAppliedWithoutForce) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string features;
        std::string text;
    };
    const Case cases[] = {
        {"not forced", {"-q"}, "", "Update can be forced by using the -f command-line option in silent mode."},
        {"forcing not allowed", {"-q", "-f"}, R"(<Feature name="DisableForceUpdate"/>)",
         "The Version of the Update Package is the Same as the currently installed version and Force Option is Not "
         "Allowed for this package, so Qulm cannot apply this update."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.installed_version = "2.1.0";
        s.features = c.features;
        auto r = run(s, c.args);
        EXPECT_EQ(r.exit_code, 3) << r.err << r.out;
        EXPECT_THAT(lines_of(r.out), Contains(c.text)) << r.out;
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr(c.text + "\n"));
        EXPECT_THAT(log, HasSubstr("> Update Result <"));
        EXPECT_THAT(log, HasSubstr("Update was not applied"));
        EXPECT_THAT(log, HasSubstr("Exit Code = 3 (Soft dependency error)"));
        EXPECT_FALSE(update_started()) << read_file_or_empty(module_log());
    }
}

TEST_F(SilentRun, ForcedSameVersionIsApplied) {
    Scenario s;
    s.installed_version = "2.1.0";
    auto r = run(s, {"-q", "-f"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml", "-u -f -o update.xml"}));
    EXPECT_THAT(package_log(r), HasSubstr("Update was forced by user"));
}

// With no installed firmware there is nothing to compare: the update is not applied, and that is no success.
TEST_F(SilentRun, NoInstalledVersionIsAFailureNotASuccess) {
    Scenario s;
    s.drive_has_firmware = false;
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_THAT(package_log(r), HasSubstr("Update was not applied"));
    EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 1"));
    EXPECT_FALSE(update_started());
}

TEST_F(SilentRun, UpdateAskingForARebootRebootsOnlyWithTheRebootOption) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* exit_text;
        bool reboots;
    };
    const Case cases[] = {
        {"with -r", {"-q", "-r"}, 6, "Exit Code = 6 (Rebooting System)", true},
        {"without -r", {"-q"}, 2, "Exit Code = 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.document_asks_reboot = true;
        auto r = run(s, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
        EXPECT_THAT(package_log(r), HasSubstr(c.exit_text));
        EXPECT_EQ(r.stub_calls.find("systemctl reboot") != std::string::npos, c.reboots) << r.stub_calls;
        EXPECT_THAT(logged_texts(r), Contains("execute_in_silentmode() - Reboot Required"));
    }
}

TEST_F(SilentRun, LockedDownServerIsRefusedBeforeTheModuleRuns) {
    Scenario s;
    s.bridge = controller_answering();
    s.bridge.locked = true;
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 5) << r.err << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nUpdate is terminated, lockdown mode enabled\n"));
    const nlohmann::json message = last_message(r);
    EXPECT_EQ(message.value("messageId", ""), "185");
    EXPECT_EQ(message.value("message", ""), "System is in lockdown mode. Operation not permitted.");
    EXPECT_EQ(message.value("severity", ""), "Critical");
    EXPECT_THAT(logged_texts(r),
                Contains("execute_in_silentmode() - Update is terminated, as the lockdown mode is enabled"));
    EXPECT_TRUE(module_starts().empty());
}

// A module that prints an inventory larger than what the logs keep of its output, redirected to inv.xml by the
// plug-in's command: the document reaches inv.xml whole and the drive is updated.
TEST_F(SilentRun, PrintedInventoryLargerThanTheLogBoundIsReadWhole) {
    Scenario s;
    s.printed_inventory_command = "Drivesmith -i > inv.xml";
    s.inventory_padding = 3 << 20;
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
    EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i", "-u -o update.xml"}));
    EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 0"));
}

// A module that prints its inventory without end, redirected to inv.xml, with the extraction folder on a small file
// system: the disk fills first, the module is ended once it has printed 64 MiB, well before its time-out of 600 s,
// and the run fails with a line that names both causes on the console, in the message file and in the logs.
TEST_F(SilentRun, EndlessInventoryEndsAtTheBoundWithTheCause) {
    Scenario s;
    s.printed_inventory_command = "Drivesmith -i > inv.xml";
    s.inventory_module_start = "exec yes";
    s.tmp_size = "16m";
    const auto start = std::chrono::steady_clock::now();
    auto r = run(s, {"-q"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_FALSE(update_started());

    const std::string head = "Inventory collection failed: the device module's inventory could not be kept: ";
    const std::string tail =
        "; the module printed more than 64 MiB, the most kept of a result document, and was ended";
    const std::vector<std::string> printed = lines_of(r.out);
    const auto line = std::find_if(printed.begin(), printed.end(),
                                   [&](const std::string& l) { return l.starts_with(head); });
    ASSERT_NE(line, printed.end()) << r.out;
    const std::string folder = line->substr(head.size() + std::string("No space left on device (in ").size());
    EXPECT_EQ(*line, head + "No space left on device (in " + folder) << r.out;
    EXPECT_TRUE(folder.starts_with("/tmp/") && folder.ends_with(")" + tail)) << folder;

    const nlohmann::json message = last_message(r);
    EXPECT_EQ(message.value("message", ""), *line) << collected(r, kSupport + "/Ulvo_messages.json");
    EXPECT_EQ(message.value("resolution", ""), "Free up disk space and retry the operation.");
    EXPECT_THAT(package_log(r), HasSubstr(*line + "\n"));
    // The debug log (merged into the support log) holds the module's output too: megabytes of lines.
    EXPECT_THAT(collected(r, kSupport + "/PKG.log"),
                HasSubstr(": Write to inv.xml file failed: " + line->substr(head.size()) + "\n"));
}

// An update module that prints its result document onto a full disk may well have flashed the drive: the run fails,
// and says the result could not be kept, why, and where, rather than that the update was not applied.
TEST_F(SilentRun, UpdateResultThatCouldNotBeKeptFailsTheRunWithTheCause) {
    Scenario s;
    s.printed_update_command = "Drivesmith -u > update.xml";
    s.update_module_start = "cat /dev/zero > filler 2>/dev/null";
    s.tmp_size = "16m";
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_TRUE(update_started());

    const std::string head = "Update execution failed: the device module's result could not be kept: ";
    const std::vector<std::string> printed = lines_of(r.out);
    const auto line = std::find_if(printed.begin(), printed.end(),
                                   [&](const std::string& l) { return l.starts_with(head); });
    ASSERT_NE(line, printed.end()) << r.out;
    EXPECT_TRUE(line->starts_with(head + "No space left on device (in /tmp/") && line->ends_with(")")) << *line;
    EXPECT_THAT(r.out, Not(HasSubstr("Execution completed successfully.")));

    const nlohmann::json message = last_message(r);
    EXPECT_EQ(message.value("message", ""), *line) << collected(r, kSupport + "/Ulvo_messages.json");
    EXPECT_EQ(message.value("resolution", ""), "Free up disk space and retry the operation.");
    // Which drives took their firmware is not known: the message names none, not even the drive validated.
    EXPECT_EQ(devices_named(r), std::vector<std::string>{}) << collected(r, kSupport + "/Ulvo_messages.json");
    const std::string log = package_log(r);
    EXPECT_THAT(log, HasSubstr("> Update Result <" + std::string(26, '=') + "\n\n\n\n" + *line + "\n\n"));
    EXPECT_THAT(log, Not(HasSubstr("Update was not applied")));
    EXPECT_THAT(log, Not(HasSubstr("Device name : ")));
    EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = 1"));
    EXPECT_THAT(collected(r, kSupport + "/PKG.log"),
                HasSubstr(": Write to update.xml file failed: " + line->substr(head.size()) + "\n"));
}

TEST_F(SilentRun, CheckOnlyVerifiesWithoutUpdating) {
    auto r = run(Scenario{}, {"-q", "-c"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string log = package_log(r);
    EXPECT_THAT(log, HasSubstr("=========================> Verification Result <=========================\n\n"
                               "Update Package is valid for this system\n\n" +
                               kRule));
    EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml"}));
    EXPECT_THAT(r.out, Not(HasSubstr("Executing update...")));
}

TEST_F(SilentRun, ContainerPowerCycleWinsOverTheReboot) {
    Scenario s;
    s.container_power_cycle = true;
    s.document_asks_reboot = true;
    auto r = run(s, {"-q", "-r"});
    EXPECT_EQ(r.exit_code, 15) << r.err << r.out;
    EXPECT_THAT(package_log(r), HasSubstr("Exit Code = 15 (Update is successful. Container power cycle is required "
                                          "for update to be applied.)"));
    EXPECT_EQ(r.stub_calls.find("systemctl reboot"), std::string::npos) << r.stub_calls;
}

// The -su= list names drives by FQDD; the feature's commandLine makes the module's argument of it.
const std::string kSelectiveFeature =
    R"(<Feature name="SelectiveUpdate"><commandLine value="," switch="-s="/></Feature>)";
const std::string kInvalidFqdd = "Invalid FQDD has been passed in command line parameter. Exiting.";

TEST_F(SilentRun, SelectiveUpdateOfAnUnknownDriveStops) {
    Scenario s;
    s.features = kSelectiveFeature;
    auto r = run(s, {"-q", "-su=nosuch"});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains(kInvalidFqdd)) << r.out;
    EXPECT_THAT(package_log(r), HasSubstr(kInvalidFqdd));
    EXPECT_THAT(package_log(r), HasSubstr("Update was not applied"));
    EXPECT_FALSE(update_started());
}

TEST_F(SilentRun, SelectiveUpdateOfAKnownDriveHandsItToTheModule) {
    Scenario s;
    s.features = kSelectiveFeature;
    auto r = run(s, {"-q", "-su=disk.bay.1"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Not(Contains(kInvalidFqdd)));
    EXPECT_THAT(logged_texts(r), Contains("Found fqdd_device disk.bay.1"));
    EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml", "-u -o update.xml -s=disk.bay.1"}));
}

TEST_F(SilentRun, SelectiveUpdateWithoutTheFeatureIsRefused) {
    auto r = run(Scenario{}, {"-q", "-su=ent nvme a"});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains("Invalid Option(s) /su="));
    EXPECT_TRUE(module_starts().empty());
}

TEST_F(SilentRun, ActivationRuleAskingAControllerResetResetsItOnce) {
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "reset accepted" : "reset refused");
        Scenario s;
        s.activation_rules = true;
        s.bridge = controller_answering();
        s.bridge.reset_accepted = accepted;
        s.rules.details = 1;
        s.rules.message = "Controller reset follows";
        auto r = run(s, {"-q"});
        // The update itself succeeded either way.
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        const auto calls = bridge_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_orlix_reset_cmd"), 1);
        const auto texts = logged_texts(r);
        EXPECT_THAT(texts, Contains("execute_in_silentmode() - reboot_type = 1"));
        EXPECT_THAT(texts, Contains("<< PACKAGE LOG >>Controller reset follows"));
        EXPECT_THAT(texts, Contains("execute_in_silentmode() - BMC Reset flag is set"));
        EXPECT_THAT(texts, Contains("execute_in_silentmode() - BMC Reset is completed."));
        EXPECT_EQ(package_log(r).find("Failed to send BMC reset command") != std::string::npos, !accepted);
    }
}

// A rule asking for a container power cycle or a host reboot decides the result like the package and the module.
// One test per case, so that each stays short on a loaded machine.
struct RuleCase {
    const char* name;
    uint32_t details;
    std::vector<std::string> args;
    int exit_code;
    bool reboots;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class SilentRunRule : public SilentRun, public testing::WithParamInterface<RuleCase> {};

TEST_P(SilentRunRule, DecidesPowerCycleAndReboot) {
    const RuleCase& c = GetParam();
    Scenario s;
    s.activation_rules = true;
    s.rules.details = c.details;
    auto r = run(s, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    EXPECT_EQ(r.stub_calls.find("systemctl reboot") != std::string::npos, c.reboots) << r.stub_calls;
    const auto calls = bridge_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_orlix_reset_cmd"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentRunRule,
                         testing::Values(RuleCase{"ContainerPowerCycle", 2, {"-q", "-r"}, 15, false},
                                         RuleCase{"HostRebootWithDashR", 4, {"-q", "-r"}, 6, true},
                                         // Without -r and a soft dependency the update code stands.
                                         RuleCase{"HostRebootWithoutDashR", 4, {"-q"}, 0, false}),
                         [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST_F(SilentRun, QueryInventoryListsTheDrivesWithTheirInstalledVersion) {
    auto r = run(Scenario{}, {"-q", "-qi"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    const std::string listing = "Supported Device Details for Selective Update ......\nEnt NVMe A,2.0.1\n";
    EXPECT_THAT(r.out, HasSubstr(listing));
    EXPECT_THAT(package_log(r),
                HasSubstr("Supported Device Details for Selective Update ......\n\nEnt NVMe A,2.0.1\n"));
    EXPECT_FALSE(update_started());
}

// A module that dies half-way through its result document, is ended by a signal after writing it, or otherwise ends
// in a way the package takes for its failure, has not finished the update: the run fails. What the document says took
// the new firmware is reported as updated all the same (on the console, in the package log's footer, and in the
// message file, which names no other device); a module ended by a stop signal makes the run an interrupted one,
// whoever sent the signal.
TEST_F(SilentRun, DamagedUpdateResultIsAFailure) {
    struct Case {
        const char* name;
        size_t cut;  // bytes of the document written
        std::string module_end;
        const char* printed;
        const char* footer;
        const char* named;  // on the console
    };
    const size_t cut_after_the_drive = update_document(Scenario{}).find("</Device>") + 9;
    const char* failed_footer =
        "Update did not complete\n\nDevices that took the new firmware:\n\nDevice: Ent NVMe A, MODEL A\n";
    const Case cases[] = {
        {"document cut after the drive's success", cut_after_the_drive, "", "\nUpdate execution failed\n",
         failed_footer, "Took the new firmware: Ent NVMe A, MODEL A"},
        {"module ended by a signal after a whole document", std::string::npos, "kill -TERM $$",
         "\nInterrupted by SIGTERM, the run ends as a failure.\n",
         "Update was interrupted by SIGTERM and did not complete\n\nDevices that took the new firmware before the "
         "stop:\n\nDevice: Ent NVMe A, MODEL A\n",
         "Updated before the stop: Ent NVMe A, MODEL A"},
        // The package logs the module's failure ("The device module failed: exit status: 3"): never a success.
        {"module failed after a whole document", std::string::npos, "exit 3", "\nUpdate execution failed\n",
         failed_footer, "Took the new firmware: Ent NVMe A, MODEL A"},
        {"module crashed after a whole document", std::string::npos, "ulimit -c 0; kill -SEGV $$",
         "\nUpdate execution failed\n", failed_footer, "Took the new firmware: Ent NVMe A, MODEL A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.update_document_cut = c.cut;
        s.update_module_end = c.module_end;
        auto r = run(s, {"-q"});
        EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.printed));
        EXPECT_THAT(r.out, Not(HasSubstr("Execution completed successfully.")));
        EXPECT_THAT(lines_of(r.out), Contains(c.named)) << r.out;
        const std::string log = package_log(r);
        EXPECT_THAT(log,
                    HasSubstr("Device name : Ent NVMe A\n\nApplication name MODEL A\n\nThe update was successful"));
        EXPECT_THAT(log, HasSubstr(c.footer));
        EXPECT_THAT(log, Not(HasSubstr("Update was not applied")));
        EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = 1"));
        EXPECT_NE(last_message(r).value("messageId", ""), "0") << collected(r, kSupport + "/Ulvo_messages.json");
        EXPECT_EQ(devices_named(r), std::vector<std::string>{"Ent NVMe A"})
            << collected(r, kSupport + "/Ulvo_messages.json");
        // The parser's own words about the damage are in the debug log, not on the console.
        EXPECT_THAT(r.out, Not(HasSubstr("Error:")));
        const auto texts = logged_texts(r);
        const bool fault_logged =
            std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Error: "); });
        EXPECT_EQ(fault_logged, c.cut != std::string::npos);
    }
}

// A package that names one release of the operating system applies on a server that runs that release (as its
// os-release gives it) and on no other.
TEST_F(SilentRun, OperatingSystemReleaseOfThePackageIsMatchedAgainstTheServers) {
    struct Case {
        const char* name;
        std::string os_entry;
        std::string os_release;
        int exit_code;
    };
    const std::string debian_12 =
        R"(osVendor="Debian" osArch="64-bit" majorVersion="12" minorVersion="0" spMajorVersion="0" spMinorVersion="0")";
    const Case cases[] = {
        {"Debian 12 package on a Debian 12 server", debian_12, "ID=debian\nVERSION_ID=\"12\"\n", 0},
        {"without service-pack attributes", R"(osVendor="Debian" osArch="64-bit" majorVersion="12" minorVersion="0")",
         "ID=debian\nVERSION_ID=\"12\"\n", 0},
        {"Debian 12 package on a Debian 11 server", debian_12, "ID=debian\nVERSION_ID=\"11\"\n", 5},
        {"Rocky Linux 8.6 package on a Rocky Linux 8.10 server",
         R"(osVendor="Rocky Linux" osArch="64-bit" majorVersion="8" minorVersion="6" spMajorVersion="0" )"
         R"(spMinorVersion="0")",
         "ID=\"rocky\"\nVERSION_ID=\"8.10\"\n", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.os_entry = c.os_entry;
        s.os_release = c.os_release;
        auto r = run(s, {"-q"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
        EXPECT_EQ(update_started(), c.exit_code == 0);
        if (c.exit_code == 0) EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
        else EXPECT_THAT(lines_of(r.out), Contains(kWrongOs)) << r.out;
    }
}

// Shell of a fake device module that sends `signal` to the package (its parent) and then, as the real module does
// with a drive in flight, holds the stop the package passes back to it until its work is done: it notes in
// `finished` its first argument and whether it was told, and goes on to write its document.
std::string module_stopping_the_package(const std::string& signal, const std::string& finished) {
    return "trap 'told=told' " + signal + "; kill -" + signal +
           " $PPID; i=0; while [ -z \"$told\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; echo \"$1 "
           "${told:-not told}\" >> " + finished;
}

// The module's ending once its document is written: on the signal it was told, as the real module ends.
std::string module_ending_on(const std::string& signal) { return "trap - " + signal + "; kill -" + signal + " $$"; }

// A stop (SIGINT, SIGTERM or SIGHUP sent to the package) at any step of a silent run: the package passes it on to a
// device module that runs (which ends after the drive in flight) and waits for it; once PreInstall has run the run
// goes through the tail of a failed update (PostInstall, then the rollback hand-off for what the module updated);
// then it ends as a failure through the ending every failure takes.
TEST_F(SilentRun, StopEndsTheRunAsAFailureThroughTheFailedUpdatesTail) {
    enum class At { Inventory, PreInstall, Update };
    struct Case {
        const char* name;
        const char* signal;
        At at;
    };
    const Case cases[] = {
        {"SIGTERM during the inventory", "TERM", At::Inventory},
        {"SIGINT during the inventory", "INT", At::Inventory},
        {"SIGTERM during PreInstall", "TERM", At::PreInstall},
        {"SIGTERM during the update", "TERM", At::Update},
        {"SIGINT during the update", "INT", At::Update},
        {"SIGHUP during the update", "HUP", At::Update},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string finished = scratch_ / "module.finished";
        const std::string pre_marker = scratch_ / "pre.ran", post_marker = scratch_ / "post.ran";
        for (const std::string& file : {finished, pre_marker, post_marker}) std::filesystem::remove(file);
        Scenario s;
        s.pre_install = "echo pre > " + pre_marker;
        s.post_install = "echo post > " + post_marker;
        if (c.at == At::Inventory) {
            s.inventory_module_start = module_stopping_the_package(c.signal, finished);
        } else if (c.at == At::PreInstall) {
            s.pre_install += "; kill -" + std::string(c.signal) + " $PPID; sleep 0.5";
        } else {
            s.update_module_start = module_stopping_the_package(c.signal, finished);
            s.update_module_end = module_ending_on(c.signal);
        }
        auto r = run(s, {"-q"});

        EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
        EXPECT_THAT(lines_of(r.out), Contains("Interrupted by SIG" + std::string(c.signal) +
                                              ", the run ends as a failure."))
            << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("Execution completed successfully.")));
        // The module that was running learned of the stop; none was started after it.
        EXPECT_EQ(read_file_or_empty(finished),
                  c.at == At::Inventory ? "-i told\n" : c.at == At::Update ? "-u told\n" : "");
        EXPECT_EQ(update_started(), c.at == At::Update);
        // PreInstall ran only past the inventory, and then PostInstall put back what it set up.
        EXPECT_EQ(exists(pre_marker), c.at != At::Inventory);
        EXPECT_EQ(exists(post_marker), c.at != At::Inventory);
        const std::string log = package_log(r);
        // What the module did is listed, and offered to the rollback step.
        const bool updated = c.at == At::Update;
        EXPECT_EQ(log.find("Device name : Ent NVMe A") != std::string::npos, updated) << log;
        const auto texts = logged_texts(r);
        EXPECT_EQ(std::any_of(texts.begin(), texts.end(),
                              [](const std::string& t) { return t.starts_with("UpdRollBack through"); }),
                  updated);
        EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = 1"));
        // One footer: the one the update's outcome wrote, or the one of the stop. Once PreInstall has run it says
        // the update was cut short, and names what took its new firmware all the same.
        EXPECT_EQ(count_of(log, "Exit Code = "), 1u) << log;
        if (c.at == At::Inventory) {
            EXPECT_THAT(log, HasSubstr("Update was not applied"));
        } else {
            EXPECT_THAT(log, HasSubstr("Update was interrupted by SIG" + std::string(c.signal) + " and did not complete"));
            EXPECT_THAT(log, HasSubstr(updated ? "Devices that took the new firmware before the stop:\n\nDevice: Ent NVMe "
                                                 "A, MODEL A"
                                               : "No device took the new firmware"));
            EXPECT_THAT(log, Not(HasSubstr("Update was not applied")));
            const auto console = lines_of(r.out);
            EXPECT_EQ(std::count(console.begin(), console.end(), "Updated before the stop: Ent NVMe A, MODEL A"),
                      updated ? 1 : 0)
                << r.out;
        }
        // The message file is whole, says the run failed and was interrupted, and names the devices that took their
        // new firmware, and no other (the drive the validation matched was not touched when nothing was flashed).
        const std::string messages = collected(r, kSupport + "/Ulvo_messages.json");
        const nlohmann::json entries = last_entries(r);
        ASSERT_TRUE(entries.is_array() && !entries.empty()) << messages;
        EXPECT_EQ(entries.front().value("messageId", ""), "1") << messages;
        EXPECT_EQ(entries.front().value("message", ""), "An unexpected error occurred during the operation.");
        EXPECT_THAT(messages, HasSubstr("\"The run was interrupted by SIG" + std::string(c.signal) +
                                        " and did not complete.\""));
        EXPECT_EQ(devices_named(r), updated ? std::vector<std::string>{"Ent NVMe A"} : std::vector<std::string>{})
            << messages;
        // No lock, no temporary folder, the debug log merged.
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
        for (const char* folder : {"/tmp", "/opt"}) {
            std::vector<std::string> left;
            if (std::filesystem::exists(r.root + folder)) {
                for (const auto& entry : std::filesystem::directory_iterator(r.root + folder))
                    left.push_back(entry.path().filename());
            }
            EXPECT_TRUE(left.empty()) << folder << ": " << testing::PrintToString(left);
        }
        EXPECT_THAT(texts, Contains("execute_in_silentmode() - End"));
        for (const auto& entry : std::filesystem::directory_iterator(r.root + kSupport))
            EXPECT_EQ(entry.path().filename().string().find("_debug_log.txt"), std::string::npos) << entry.path();
    }
}

// A stop that comes once the update's run is over (here during PostInstall) leaves the update's result standing,
// success or failure, and is said on the console and in the package log; the run does not restart the server on its
// way out even when -r asked for it.
TEST_F(SilentRun, StopAfterTheUpdateKeepsItsResultAndDoesNotReboot) {
    struct Case {
        const char* name;
        std::string update_result;
        int exit_code;
        const char* result_line;
        const char* message_id;
    };
    const Case cases[] = {
        {"a finished update asking for a restart", "true", 2, "Execution completed successfully.", "0"},
        {"a failed update", "false", 1, "Update execution failed", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.document_asks_reboot = true;
        s.update_result = c.update_result;
        s.post_install = "kill -TERM $PPID; sleep 0.5";
        auto r = run(s, {"-q", "-r"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
        const auto console = lines_of(r.out);
        EXPECT_THAT(console, Contains(c.result_line)) << r.out;
        EXPECT_THAT(console, Contains("SIGTERM came after the update had ended: its result stands.")) << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("Interrupted by")));
        EXPECT_EQ(r.stub_calls.find("systemctl reboot"), std::string::npos) << r.stub_calls;
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr("\nSIGTERM came after the update had ended: its result stands.\n")) << log;
        EXPECT_THAT(log, Not(HasSubstr("interrupted")));
        if (c.exit_code == 2) {
            EXPECT_THAT(log, HasSubstr("\nThe system is not restarted: the run was asked to stop.\n"));
        }
        EXPECT_EQ(last_message(r).value("messageId", ""), c.message_id)
            << collected(r, kSupport + "/Ulvo_messages.json");
        EXPECT_THAT(collected(r, kSupport + "/Ulvo_messages.json"), Not(HasSubstr("interrupted")));
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
    }
}

// Whether a stop makes the update an interrupted one is the package's own record: a stop it recorded while the
// module's run went on does, however the module ended. Here SIGHUP reaches a module started under nohup, behind a
// start script that either becomes it (exec: the module, ignoring the stop, flashes and ends on its own with a good
// document) or waits for it (the script's shell ends on the stop passed on, while the module goes on). Both runs
// give the same answer: interrupted, and the drive the module flashed named as updated before the stop.
TEST_F(SilentRun, StopWhileTheModuleRunsInterruptsTheUpdateHoweverTheModuleEnds) {
    for (const char* script : {"exec nohup ./Drivesmith \"$@\"", "nohup ./Drivesmith \"$@\""}) {
        SCOPED_TRACE(script);
        Scenario s;
        s.update_start_script = script;
        // The package is named by the run's mark in the module's environment; the module gives it time to pass the
        // stop on before it writes its document.
        s.update_module_start = "kill -HUP \"${PARCELON_RUN%%.*}\"; sleep 1";
        auto r = run(s, {"-q"});
        EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
        EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml", "-u -o update.xml"}));
        const auto console = lines_of(r.out);
        EXPECT_THAT(console, Contains("Interrupted by SIGHUP, the run ends as a failure.")) << r.out;
        EXPECT_THAT(console, Contains("Updated before the stop: Ent NVMe A, MODEL A")) << r.out;
        EXPECT_THAT(r.out, Not(HasSubstr("Execution completed successfully.")));
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr("Update was interrupted by SIGHUP and did not complete\n\nDevices that took the new "
                                   "firmware before the stop:\n\nDevice: Ent NVMe A, MODEL A\n"))
            << log;
        EXPECT_THAT(log, HasSubstr("Update Package finished.  Exit code = 1"));
        EXPECT_THAT(collected(r, kSupport + "/Ulvo_messages.json"),
                    HasSubstr("\"The run was interrupted by SIGHUP and did not complete.\""));
        EXPECT_EQ(devices_named(r), std::vector<std::string>{"Ent NVMe A"})
            << collected(r, kSupport + "/Ulvo_messages.json");
    }
}

// A key typed at the terminal while the update's tail runs (PostInstall, then the rollback hand-off of a Tarsel
// server's package) reaches the package alone, never the step: the step runs to its end, and the update's result
// stands, the stop said (Ctrl-C and Ctrl-\ are both stops of a silent run).
TEST_F(SilentRun, KeyTypedDuringTheUpdatesTailNeverCutsIt) {
    struct Case {
        const char* name;
        bool during_post_install;
        const char* key;   // typed at the terminal
        const char* echo;  // how the terminal echoes it
        const char* signal;
    };
    const Case cases[] = {
        {"Ctrl-C during PostInstall", true, "\x03", "^C", "SIGINT"},
        {"Ctrl-\\ during PostInstall", true, "\x1c", "^\\", "SIGQUIT"},
        {"Ctrl-C during the hand-off", false, "\x03", "^C", "SIGINT"},
        {"Ctrl-\\ during the hand-off", false, "\x1c", "^\\", "SIGQUIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ready = scratch_ / "ready", typed = scratch_ / "typed", post = scratch_ / "post.ran",
                          handed = scratch_ / "handed";
        for (const std::string& file : {ready, typed, post, handed}) std::filesystem::remove(file);
        Scenario s;
        // Each step makes the marker from its own shell (see CtrlCTypedDuringAPlugInIsTheRunsStopAndNeverCutsTheTail),
        // goes on once the terminal has echoed the key (its signal sent by then), and notes whether it came to its end.
        const std::string step =
            ": > " + ready + "; while [ ! -e " + typed + " ]; do sleep 0.01; done; echo finished > ";
        s.post_install = c.during_post_install ? step + post : "echo finished > " + post;
        s.rollback_executable = c.during_post_install ? "echo finished > " + handed : step + handed;
        s.launcher = {std::string(kBinDir) + "/zpkg-pty-run", "--timeout", "60", "--type-when", "file:" + ready,
                      c.key, "--touch-when", std::string("text:") + c.echo, typed, "--"};
        auto r = run(s, {"-q"});
        std::string screen;
        for (char ch : r.out)
            if (ch != '\r') screen += ch;
        EXPECT_EQ(r.exit_code, 0) << r.err << screen;
        EXPECT_EQ(read_file_or_empty(post), "finished\n");
        EXPECT_EQ(read_file_or_empty(handed), "finished\n");
        const std::string stood = std::string(c.signal) + " came after the update had ended: its result stands.";
        EXPECT_THAT(lines_of(screen), Contains("Execution completed successfully.")) << screen;
        EXPECT_THAT(lines_of(screen), Contains(stood)) << screen;
        EXPECT_THAT(screen, Not(HasSubstr("Interrupted by")));
        EXPECT_THAT(screen, Not(HasSubstr("PostInstall failed")));
        EXPECT_THAT(screen, Not(HasSubstr("UpdRollBack failed")));
        EXPECT_THAT(package_log(r), HasSubstr("\n" + stood + "\n"));
        EXPECT_EQ(last_message(r).value("messageId", ""), "0") << collected(r, kSupport + "/Ulvo_messages.json");
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
    }
}

// A step of the update's tail that fails on its own leaves the update's result as it is (only --stoponfailure ends
// the run on a failed PostInstall), but the run says so on the console and in the package log: it never reads as a
// plain success.
TEST_F(SilentRun, FailedTailStepIsSaidAndTheUpdatesResultStands) {
    struct Case {
        const char* name;
        std::string post_install;
        std::string rollback_executable;
        const char* said;
        const char* logged = nullptr;  // how a step that did not end on its own ended, in the package log
        unsigned post_install_timeout = 60;
    };
    const Case cases[] = {
        {"PostInstall exits with 3", "exit 3", "exit 0", "PostInstall failed with exit code : 3"},
        {"PostInstall is killed", "kill -KILL $$", "exit 0", "PostInstall failed with exit code : 1",
         "PostInstall ended with signal: 9 (SIGKILL)"},
        {"PostInstall outlives its time-out", "exec sleep 30", "exit 0", "PostInstall failed with exit code : 1",
         "PostInstall did not end within its time-out of 1 s and was ended", 1},
        {"the rollback executable exits with 3", "exit 0", "exit 3",
         "Handing the payload to UpdRollBack failed: UpdRollBack ended with exit status: 3"},
        {"the rollback executable is killed", "exit 0", "kill -KILL $$",
         "Handing the payload to UpdRollBack failed: UpdRollBack ended with signal: 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.post_install = c.post_install;
        s.post_install_timeout = c.post_install_timeout;
        s.rollback_executable = c.rollback_executable;
        auto r = run(s, {"-q"});
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_THAT(lines_of(r.out), Contains(c.said)) << r.out;
        EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr(std::string("\n") + c.said + "\n"));
        if (c.logged) {
            EXPECT_THAT(log, HasSubstr(std::string("\n") + c.logged + "\n")) << log;
        }
    }
}

// A run killed outright (SIGKILL cannot be deferred) while its device module flashes leaves the module running: as
// long as it runs, a second run is refused as "already running" and never flashes the same drive; once it has
// ended, the next run goes ahead. Also in a container started without a session of its own, where the runs' session
// leader lives outside their PID namespace and their session reads as 0.
TEST_F(SilentRun, KilledRunKeepsOthersOutWhileItsModuleStillRuns) {
    const std::pair<const char*, std::vector<std::string>> places[] = {
        {"on the host", {}},
        {"in a new PID namespace", {"unshare", "--pid", "--fork", "--mount-proc", "--"}},
    };
    for (const auto& [place, wrapper] : places) {
        SCOPED_TRACE(place);
        for (const char* left : {"flashing", "release", "running", "flashes", "second.out", "second.status"})
            std::filesystem::remove(scratch_ / left);
        const std::string flashing = scratch_ / "flashing", release = scratch_ / "release",
                          running = scratch_ / "running";
        Scenario s;
        // The module flashes until the test lets it go on; every flash is noted.
        s.update_module_start = "touch " + running + " " + flashing + "; i=0; while [ ! -e " + release +
                                " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo flashed >> " +
                                (scratch_ / "flashes");
        s.update_module_end = "rm -f " + running;
        // Three runs in one namespace: the first is killed while its module flashes, the second starts at once, the
        // third once the first run's module has ended.
        const std::string script = "d=" + scratch_.path() +
                                   "\n\"$@\" > $d/first.out 2>&1 &\nfirst=$!\n"
                                   "i=0; while [ ! -e $d/flashing ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
                                   "done\n"
                                   "kill -KILL $first; wait $first\n"
                                   "\"$@\" > $d/second.out 2>&1; echo $? > $d/second.status\n"
                                   "touch $d/release\n"
                                   "i=0; while [ -e $d/running ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                   "exec \"$@\"\n";
        s.launcher = wrapper;
        for (const std::string& word : {std::string("/bin/sh"), std::string("-c"), script, std::string("sh")})
            s.launcher.push_back(word);
        auto r = run(s, {"-q"});

        EXPECT_EQ(read_file_or_empty(scratch_ / "second.status"), "1\n") << read_file_or_empty(scratch_ / "second.out");
        EXPECT_THAT(lines_of(read_file_or_empty(scratch_ / "second.out")),
                    Contains("Exit code = 1 (An update package is already running. Wait until it is completed before "
                             "proceeding with another update.)"));
        // The third run went ahead and updated; the drive was flashed once by each run that got through.
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_EQ(read_file_or_empty(scratch_ / "flashes"), "flashed\nflashed\n");
        EXPECT_EQ(module_starts(), (std::vector<std::string>{"-i -o inv.xml", "-u -o update.xml", "-i -o inv.xml",
                                                              "-u -o update.xml"}));
    }
}

// The console goes away (the reader of `PKG.BIN -q | tee` ends with the ssh session that ran it): the run is not
// ended by its next line of output, but updates and ends in order.
TEST_F(SilentRun, RunWhoseConsoleIsGoneStillUpdatesAndEndsInOrder) {
    Scenario s;
    s.launcher = {"/bin/sh", "-c", "( \"$@\"; echo $? > " + (scratch_ / "status") + " ) | true", "sh"};
    auto r = run(s, {"-q"});
    EXPECT_EQ(read_file_or_empty(scratch_ / "status"), "0\n") << r.err;
    EXPECT_TRUE(update_started());
    EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 0"));
    EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
}

// A run killed outright (SIGKILL cannot be deferred) still leaves a message file its readers can parse.
TEST_F(SilentRun, KilledRunLeavesAWholeMessageFile) {
    Scenario s;
    s.inventory_module_start = "kill -KILL $PPID; sleep 1";
    auto r = run(s, {"-q"});
    EXPECT_NE(r.exit_code, 0);
    const std::string text = collected(r, kSupport + "/Ulvo_messages.json");
    auto file = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << "[" << text << "]";
    EXPECT_EQ(file, nlohmann::json::parse(R"({"ulvoMessage": []})"));
}

TEST_F(SilentRun, FailuresEndTheRunWithOne) {
    struct Case {
        const char* name;
        std::string update_result;
        std::vector<std::string> args;
        const char* printed;
        size_t module_starts;
    };
    const Case cases[] = {
        {"the drive's update failed", "false", {"-q"}, "\nUpdate execution failed\n", 2},
        // Only driver and application packages can be uninstalled; this one carries firmware.
        {"uninstall of a firmware package", "true", {"-q", "-x"}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.update_result = c.update_result;
        auto r = run(s, c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.printed));
        EXPECT_THAT(r.out, Not(HasSubstr("Execution completed successfully.")));
        EXPECT_EQ(module_starts().size(), c.module_starts);
        EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 1"));
    }
}

// A failed run copies the log and text files of its folder into the support log: only regular files, never what a
// link of such a name leads to.
TEST_F(SilentRun, AFailedRunMergesOnlyTheRegularLogFilesOfItsFolder) {
    const std::string secret = scratch_ / "shadow";
    write_file(secret, "root:ROOT-ONLY-SECRET-7f3a:19000:0:99999:7:::\n", 0600);
    Scenario s;
    s.update_result = "false";
    s.module_prelude = "ln -sf " + secret + " leak.log\nln -sf " + secret + " leak.txt\n"
                       "echo \"the module's own note\" > note.log";
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    const std::string support = collected(r, kSupport + "/PKG.log");
    EXPECT_THAT(support, HasSubstr("/note.log Starts here"));
    EXPECT_THAT(support, HasSubstr("the module's own note"));
    EXPECT_THAT(support, Not(HasSubstr("ROOT-ONLY-SECRET")));
    EXPECT_THAT(support, Not(HasSubstr("/leak.log Starts here")));
    EXPECT_THAT(support, Not(HasSubstr("/leak.txt Starts here")));
}

// Ctrl-C typed at the terminal reaches the program that holds it. During PreInstall it ends PreInstall, and stands
// for Ctrl-C typed at the package: the run is stopped (no update), and goes through its tail. Once the run has its
// stop, PostInstall does not get the terminal: a further Ctrl-C reaches the package, and PostInstall runs to its end.
TEST_F(SilentRun, CtrlCTypedDuringAPlugInIsTheRunsStopAndNeverCutsTheTail) {
    struct Case {
        const char* name;
        bool during_pre_install;
    };
    for (const Case& c : {Case{"during PreInstall", true}, Case{"during the stopped run's PostInstall", false}}) {
        SCOPED_TRACE(c.name);
        const std::string ready = scratch_ / "ready", post_marker = scratch_ / "post.ran",
                          finished = scratch_ / "module.finished";
        for (const std::string& file : {ready, post_marker, finished}) std::filesystem::remove(file);
        Scenario s;
        if (c.during_pre_install) {
            // The marker is made by the plug-in's shell itself: had a command made it, Ctrl-C could come as that
            // command ends on its own, which a shell takes as a Ctrl-C its command handled (and goes on).
            s.pre_install = ": > " + ready + "; sleep 10";
            s.post_install = "echo post > " + post_marker;
        } else {
            s.update_module_start = module_stopping_the_package("TERM", finished);
            s.update_module_end = module_ending_on("TERM");
            s.post_install = "touch " + ready + "; sleep 1; echo finished > " + post_marker;
        }
        s.launcher = {std::string(kBinDir) + "/zpkg-pty-run", "--timeout", "60", "--interrupt-when", ready, "--"};
        auto r = run(s, {"-q"});
        std::string screen;
        for (char ch : r.out)
            if (ch != '\r') screen += ch;
        EXPECT_EQ(r.exit_code, 1) << r.err << screen;
        EXPECT_THAT(lines_of(screen), Contains(std::string("Interrupted by SIG") +
                                               (c.during_pre_install ? "INT" : "TERM") + ", the run ends as a failure."))
            << screen;
        EXPECT_EQ(update_started(), !c.during_pre_install);
        EXPECT_EQ(read_file_or_empty(post_marker), c.during_pre_install ? "post\n" : "finished\n");
        EXPECT_THAT(screen, Not(HasSubstr("Operation completed successfully")));
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
    }
}

// A run started under nohup was asked to go on whatever a hang-up says: neither the package, nor its plug-ins, nor
// its device module end on one.
TEST_F(SilentRun, RunStartedWithHangUpIgnoredGoesOnThroughOne) {
    const std::string pre_marker = scratch_ / "pre.ran";
    Scenario s;
    s.pre_install = "kill -HUP $$; kill -HUP $PPID; echo pre > " + pre_marker;
    s.update_module_start = "kill -HUP $PPID; kill -HUP $$; sleep 0.2";
    s.launcher = {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"};
    auto r = run(s, {"-q"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("Interrupted by")));
    EXPECT_EQ(read_file_or_empty(pre_marker), "pre\n");
    EXPECT_THAT(package_log(r), HasSubstr("Update Package finished.  Exit code = 0"));
}

// Nothing a run starts holds a descriptor of the run's, and nothing that leaves the device module's process group
// keeps later runs out: an agent a plug-in leaves running (as an install script that restarts a service does), or one
// a start script of the module detaches before it starts the real module.
TEST_F(SilentRun, NothingARunLeavesOutsideItsProgramsKeepsLaterRunsOut) {
    const std::string agent = scratch_ / "agent.pid", fds = scratch_ / "fds";
    Scenario s;
    s.pre_install = "[ -e /proc/$$/fd/3 ] && echo \"pre held\" >> " + fds + " || echo \"pre free\" >> " + fds;
    s.module_prelude = "[ -e /proc/$$/fd/3 ] && echo \"module held\" >> " + fds + " || echo \"module free\" >> " + fds +
                       "\nsetsid sleep 20 < /dev/null > /dev/null 2>&1 & echo $! >> " + agent;
    s.post_install = "setsid sleep 20 < /dev/null > /dev/null 2>&1 & echo $! >> " + agent;
    // Two runs in one namespace, one after the other: the first one's agents still run when the second starts.
    s.launcher = {"/bin/sh", "-c", "\"$@\" > " + (scratch_ / "first.out") + " 2>&1; exec \"$@\"", "sh"};
    auto r = run(s, {"-q", "-f"});
    for (const std::string& pid : lines_of(read_file_or_empty(agent))) ::kill(std::atoi(pid.c_str()), SIGKILL);
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("already running")));
    EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
    // A PostInstall agent and an agent of each of the two module runs, in each run.
    EXPECT_EQ(lines_of(read_file_or_empty(agent)).size(), 6u);
    const auto seen = lines_of(read_file_or_empty(fds));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "pre free"), 2) << read_file_or_empty(fds);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "module free"), 4) << read_file_or_empty(fds);
}

// A device module behind a start script: a stop the package passes on ends the script at once, while its real
// module finishes the drive in flight; the package waits for that and reports what the real module did. A script
// that leaves a process in the module's group (`sleep 1000 &`, as a library's `system("cmd &")` would) holds no run
// until its time-out: the module's own end is the end of its run, inventory and update alike, and what it left is
// ended.
TEST_F(SilentRun, ModuleBehindAStartScriptIsWaitedForAndReported) {
    struct Case {
        const char* name;
        bool stopped;
    };
    for (const Case& c : {Case{"leaving a process in its group", false}, Case{"stopped while it flashes", true}}) {
        SCOPED_TRACE(c.name);
        const std::string left = scratch_ / "left.pid";
        std::filesystem::remove(left);
        Scenario s;
        if (c.stopped) {
            // The script leaves the real module running (here a background shell of the script) and ends on the stop;
            // the real module writes the document later.
            s.update_module_start =
                "( trap 'told=1' TERM; kill -TERM $PPID; i=0; while [ -z \"$told\" ] && [ $i -lt 200 ]; do "
                "sleep 0.05; i=$((i+1)); done; sleep 0.3; cp update.src update.xml ) & wait; exit 0";
        } else {
            s.module_prelude = "sleep 1000 & echo $! >> " + left;
        }
        const auto start = std::chrono::steady_clock::now();
        auto r = run(s, {"-q"});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
        EXPECT_FALSE(r.timed_out);
        for (const std::string& pid : lines_of(read_file_or_empty(left))) {
            EXPECT_FALSE(exists("/proc/" + pid)) << "the module's leftover " << pid << " outlived the run";
            ::kill(std::atoi(pid.c_str()), SIGKILL);
        }
        const std::string log = package_log(r);
        EXPECT_THAT(log, HasSubstr("Device name : Ent NVMe A")) << log;
        if (c.stopped) {
            EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
            EXPECT_THAT(lines_of(r.out), Contains("Interrupted by SIGTERM, the run ends as a failure.")) << r.out;
            EXPECT_THAT(log, HasSubstr("Devices that took the new firmware before the stop:\n\nDevice: Ent NVMe A"));
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
            EXPECT_THAT(lines_of(r.out), Contains("Execution completed successfully.")) << r.out;
            EXPECT_EQ(lines_of(read_file_or_empty(left)).size(), 2u) << "an inventory and an update run";
        }
    }
}
