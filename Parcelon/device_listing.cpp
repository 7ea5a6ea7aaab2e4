/*
 * Shows the user the version comparison before an update and the outcome after it. Both functions
 * take a ready-made report, write the user's text to standard output and progress notes to the
 * log, and flush at the end. The first can stop the flow through the code it returns; the second
 * hands the status back for the caller to judge.
 */
#include "Parcelon/device_listing.h"

#include "activationrule/activation_rule.h"
#include "yrsa_action_invoker/version_compare.h"
#include "yrsa_logger/package_log.h"

#include <cstdio>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// Writes by length and not as a format string, so a percent sign in a device name is printed as it
// stands.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Only the sign counts. A positive value means that the package is newer, which ties this to the
// argument order of the version_compare call below: installed first, package second.
const char* comparison_sentence(int8_t comparison) {
    if (comparison > 0) return "The version of this Update Package is greater than the currently installed version. ";
    if (comparison == 0) return "The version of this Update Package is similar as the currently installed version. ";
    return "The version of this Update Package is lesser than the currently installed version. ";
}

void print_restart_note(const PackageModel& package) {
    const std::string power_cycle = "\nPower Cycle Required for activating the updated firmware\n\n";
    const std::string reboot = "\nReboot Required for activating the updated firmware\n\n";
    // A container power cycle outranks everything else: neither the reboot flag nor the activation
    // rules are looked at.
    if (package.container_power_cycle_required) {
        print(power_cycle);
    } else if (package.reboot_required) {
        if (!package.has_activation_rules) {
            print(reboot);
            return;
        }
        // The bits are tested independently: 0x2 prints the power cycle note, 0x4 the reboot note,
        // 0x6 both, and a value with neither bit prints nothing.
        const uint32_t bits = get_activation_rule_details();
        if (bits & 0x2u) print(power_cycle);
        if (bits & 0x4u) print(reboot);
    }
}

}  // namespace

std::optional<ResultCode> parse_invxml_and_print(const RunController& controller) {
    debug("parse_invxml_and_print() - Begin");
    VersionReport report = get_invxml_status(controller.extraction_folder);
    if (report.status != 0) {
        debug("parse_invxml_and_print() - Failed to read inventory File");
        debug("parse_invxml_and_print() -End");
        debug("launch_start_screen_cli() - Unsupported Qulm");
        log_message("Unsupported Qulm", LogKind::SupportMarked);
        print("\nThis Update Package is not compatible with your system Configuration\n");
        std::fflush(stdout);
        // Never 0 here, so a returned code always means failure, and success is the empty
        // optional.
        return report.status;
    }
    // With no records, no device is shown, but the restart note still follows and the call
    // succeeds.
    for (const auto& record : report.records) {
        print("\nDevice: " + record.device_display + "\n\n");
        print(comparison_sentence(version_compare(record.installed_version, record.package_version)));
        print("\nSoftware application name: " + record.application_display + "\n");
        print("Package version: " + record.package_version + "\n");
        print("Installed version: " + record.installed_version + "\n");
    }
    print_restart_note(controller.package);
    std::fflush(stdout);
    debug("parse_invxml_and_print() -End");
    return std::nullopt;
}

UpdateXmlStatus parse_updatexml_and_print(const RunController& controller, const ActionResult& execution) {
    debug("parse_updatexml_and_print() - Begin");
    UpdateXmlStatus status = get_updatexml_status(controller, true, execution);
    // The logs are written before anything is shown on the screen.
    log_update_status(controller.package.reboot_required, status, execution.stop_before_end);
    debug("parse_updatexml_and_print() - Update xml size is: " + std::to_string(status.summaries.size()));
    for (const auto& summary : status.summaries) {
        print("\nDevice: " + summary.device_name + "\n");
        print("\tApplication: " + summary.application_name + "\n");
        // A device without status texts still gets its device and application lines.
        for (const auto& text : summary.status_texts) print("\t" + text + "\n");
    }
    std::fflush(stdout);
    debug("parse_updatexml_and_print() - End");
    return status;
}

}  // namespace parcelon
