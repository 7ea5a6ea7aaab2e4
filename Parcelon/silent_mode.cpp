/*
 * Carries out an update, a check, an inventory query or an uninstall without asking the user
 * anything, and turns the outcome into a result code. execute_in_silentmode reads and extracts the
 * package, then runs inventory, validation and version comparison before the update itself,
 * followed by PostInstall and the rollback hand-off. Each action runs as a task in a runtime of
 * its own, on a clone of the shared ActionContext, so options must be put into the context before
 * the action that needs them. Requests to stop are looked at between the steps, and what they
 * cause depends on whether PreInstall could already have run.
 */
#include "Parcelon/silent_mode.h"

#include "Parcelon/action_execution.h"
#include "Parcelon/cleanup.h"
#include "Parcelon/exit_status.h"
#include "Parcelon/payload_relocation.h"
#include "Parcelon/pre_install_checks.h"
#include "Parcelon/rollback.h"
#include "Parcelon/run_controller.h"
#include "Parcelon/termination_signals.h"
#include "Parcelon/usbnic_session.h"
#include "activationrule/activation_rule.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_action_invoker/package_validation.h"
#include "yrsa_cmd_handler/install_path.h"
#include "yrsa_cmd_handler/installed_versions.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace parcelon {

namespace {

// The default argument is evaluated at the call, so the log line names the step that logged it.
void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// Written by length, so a '%' in a message has no special meaning. The flush makes the text appear
// at once even when stdout is a pipe and would be buffered until the step is over.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The text on a line of its own: "\n" + text + "\n".
void print_between_breaks(const std::string& text) { print("\n" + text + "\n"); }

void print_with_break(const std::string& text) { print(text + "\n"); }

// The parentheses matter: with braces this would be a string of two characters, the one with code
// 73 and '='.
const std::string kRule(73, '=');
constexpr const char* kIncompatibleText = "This Update Package is not compatible with your system Configuration";
constexpr const char* kValidText = "Update Package is valid for this system";
constexpr const char* kNotValidText = "Update Package is not valid for this system";
constexpr const char* kInvalidFqddText = "Invalid FQDD has been passed in command line parameter. Exiting.";

void log_verification_result(bool valid) {
    log_message("=========================> Verification Result <=========================",
                LogKind::PackageAndSupport);
    log_message(valid ? kValidText : kNotValidText, LogKind::PackageAndSupport);
    log_message(kRule, LogKind::PackageAndSupport);
}

// The character is taken as unsigned char because tolower is undefined for the negative values
// that a plain char can hold.
std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// last part is added before the loop ends, so the result has one part more than the text has
// commas.
std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(',', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// The replacement may be of any length, also empty: "a,b" with "; " gives "a; b".
std::string replace_commas(const std::string& text, const std::string& replacement) {
    std::string out;
    for (char c : text) {
        if (c == ',') out += replacement;
        else out += c;
    }
    return out;
}

// The silent flow's step boundary (see stop_on_signal).
std::optional<ResultCode> stop_here(RunController& controller, bool footer = true) {
    // An empty result means that the run goes on. Callers return the value at once when there is
    // one; footer is false where the package log already has its footer.
    return parcelon::stop_on_signal(controller, "execute_in_silentmode()", footer);
}

// Ends the USB NIC session on every way out of the flow once it has been begun.
class UsbNicSession {
public:
    // The session is tied to this object's lifetime, so the many returns of the flow need no call
    // of their own. Copying is ruled out because a second object would end the same session twice.
    UsbNicSession() { begin_usbnic_session(); }
    ~UsbNicSession() { end_usbnic_session(); }
    UsbNicSession(const UsbNicSession&) = delete;
    UsbNicSession& operator=(const UsbNicSession&) = delete;
};

// The -qi answer: the inventory's devices with the installed version of each application of the package's type.
ResultCode answer_query_inventory(const ValidationOutcome& validation, const ActionContext& context,
                                  const std::string& component_type) {
    // Code 5 is answered with the two fixed lines and without a device list. Any other validation
    // code goes on to the list and gives 0.
    if (validation.code == 5) {
        for (const char* text : {"Supported Device Details for Selective Update ......",
                                 "This Update Package is not compatible with your system configuration."}) {
            log_message(text, LogKind::SupportMarked);
            print_with_break(text);
        }
        return 5;
    }
    std::string document;
    // The document is only copied to the logs; the list below comes from the context, so a failure
    // to read the file does not fail the query. The name is relative, so it is looked up in the
    // working folder.
    if (const int error = sysio::read_file("validation.xml", document); error == 0) {
        log_message(document, LogKind::PackageAndSupport);
    } else {
        debug("Failed to read validation.xml " + std::to_string(error));
    }
    std::vector<std::string> details;
    const auto& devices = context.validation.inventory.devices;
    for (const InventoryDevice& device : devices) {
        for (const InventoryApplication& application : device.applications) {
            // There is one line per matching application, not per device: a device with two gives
            // two lines and a device with none gives no line. A line reads as the display text, a
            // comma and the version.
            if (application.component_type == component_type)
                details.push_back(device.display + "," + application.version);
        }
    }
    if (devices.empty()) debug("Devices not available in inv xml");
    log_message("Supported Device Details for Selective Update ......", LogKind::PackageOnly);
    print_with_break("Supported Device Details for Selective Update ......");
    for (const std::string& detail : details) {
        log_message(detail, LogKind::PackageOnly);
        print_with_break(detail);
    }
    return 0;
}

// Every -su= device names an inventory device by its FQDD in lower case, the identifier validation kept the
// inventory devices by.
bool selective_devices_found(const ActionContext& context) {
    // The inventory's FQDD is put into lower case before the comparison but the wanted name is
    // not, so a wanted name holding a capital letter cannot match. An empty selection is not found
    // either, and the first missing device settles the answer for the whole list.
    const auto& selected = context.validation.selective_devices;
    const auto& devices = context.validation.inventory.devices;
    if (selected.empty()) return false;
    if (devices.empty()) {
        debug("Devices not available in inv xml");
        return false;
    }
    for (const std::string& wanted : selected) {
        const bool found = std::any_of(devices.begin(), devices.end(),
                                       [&](const InventoryDevice& d) { return to_lower(d.fqdd) == wanted; });
        if (!found) {
            debug("Couldn't find fqdd_device " + wanted);
            return false;
        }
        debug("Found fqdd_device " + wanted);
    }
    return true;
}

}  // namespace

// Runs one action as a task and waits for it. The clone, folder and flags are held by the task
// itself, while action is captured by reference, which holds because join comes before this
// function returns. The lambda is mutable so that the clone can be moved into the action.
ActionResult execute_silent(TaskRuntime& runtime, const std::string& extraction_folder, const ActionContext& context,
                            const std::string& kind, bool force, const ActionBody& action) {
    debug("execute_silent() - Begin ");
    auto task = runtime.spawn([&action, folder = extraction_folder, copy = context.clone(), kind, force]() mutable {
        return action(folder, std::move(copy), kind, force);
    });
    ActionResult result;
    try {
        // An exception that ended the task comes out of join. It becomes code 1 with an empty
        // message, so callers handle it like an action that failed.
        result = task.join();
    } catch (...) {
        debug("execute_silent() - action task ended abnormally: " + exception_text(std::current_exception()));
        result = {1, ""};
    }
    debug("execute_silent() - Execution completed. Return code: " + std::to_string(result.code));
    debug("execute_silent() - End ");
    return result;
}

// Builds a runtime for this one action. The builder and the action body are parameters, so a
// caller can supply others than the pair that run_silent_in_runtime uses.
ActionResult run_silent_with(const RuntimeBuilder& builder, const ActionBody& action, const std::string& kind,
                             std::string extraction_folder, bool force, const ActionContext& context) {
    auto built = builder.build();
    if (const std::string* error = std::get_if<std::string>(&built)) {
        // The flow ends the run in order with a failure rather than stopping the process half-way.
        debug("Failed building the Runtime: " + *error);
        return {1, ""};
    }
    std::unique_ptr<TaskRuntime> runtime = std::move(std::get<std::unique_ptr<TaskRuntime>>(built));
    ActionResult result;
    try {
        // This second catch covers what the one around join does not, such as a failing clone or
        // spawn; both give the same code 1.
        result = execute_silent(*runtime, extraction_folder, context, kind, force, action);
    } catch (...) {
        debug("execute_silent() - context run failed: " + exception_text(std::current_exception()));
        result = {1, ""};
    }
    // The runtime is taken down before the result is returned, so the next action starts without
    // one left over from this call.
    runtime.reset();
    return result;
}

ActionResult run_silent_in_runtime(const std::string& kind, std::string extraction_folder, bool force,
                                   const ActionContext& context) {
    return run_silent_with(RuntimeBuilder{}, execute_action, kind, std::move(extraction_folder), force, context);
}

// False comes only from an install path for which no command could be formed; a passthrough
// command set before that stays in the context. An option that was not given leaves its part of
// the context as it was.
bool set_update_arguments(const CommandLineOptions& options, const std::string& component_type,
                          ActionContext& context) {
    if (options.passthrough_given) {
        context.set_passthrough_command(options.passthrough, false);
        log_message("Passthrough command is passed with := " + options.passthrough, LogKind::PackageAndSupport);
    }
    if (options.install_path_given) {
        std::optional<std::string> command = form_application_install_path(component_type, options.install_path);
        if (!command) {
            debug("form_application_install_path failed ret : [1]");
            debug("execute_in_silentmode() - End");
            return false;
        }
        debug("update installpath argument");
        context.set_install_path(*command);
    }
    return true;
}

// The whole silent flow, in an order that the steps depend on: extraction gives the folder that
// the actions and parsers use, the inventory comes before the validation, and the versions are
// compared before anything is changed. The uninstall, query and check options leave the flow early
// at their own points.
ResultCode execute_in_silentmode(const CommandLineOptions& options) {
    debug("execute_in_silentmode() - Begin");
    ActionContext context("en");
    RunController controller;
    // Done before the first stop check, because this call replaces the whole controller, and the
    // steps after it read the package description and the folder from it.
    parse_package_xml(controller);
    auto end_with = [](ResultCode code) {
        debug("execute_in_silentmode() - End");
        return code;
    };

    if (std::optional<ResultCode> stopped = stop_here(controller)) return *stopped;
    const ResultCode prepared = pre_install_check(controller);
    // A stop ends the extraction before its next member: that failure is the stop's, and is told as such.
    if (std::optional<ResultCode> stopped = stop_here(controller)) return *stopped;
    if (prepared != 0) {
        debug("execute_in_silentmode() - Preinstall check failed.");
        // The reason is in the debug log; the user of a silent run learns at least that nothing was extracted.
        log_message("Extraction Failed", LogKind::PackageAndSupport);
        print_with_break("Extraction Failed");
        return end_with(1);
    }
    const std::string folder = controller.extraction_folder;
    // The context is captured by reference and cloned at the time of each run. Settings made
    // further down, such as the selective devices or the install path, therefore reach the actions
    // started after them.
    auto run = [&](const char* kind, bool force) { return run_silent_in_runtime(kind, folder, force, context); };

    // When PIEConfig.xml cannot be parsed, the default configuration stays and the flow continues
    // with it.
    PieConfig pie;
    if (std::optional<PieConfig> parsed = parse_pieconfig(folder)) {
        pie = std::move(*parsed);
        debug("Parsing PIEConfig.xml Success");
    } else {
        debug("Parsing PIEConfig.xml Failed with error ()");
    }

    if (options.selective_update_given) {
        // An empty name means that the package does not declare this feature, so the option is
        // refused rather than ignored. The same test on a name decides about uninstalling and
        // about disabling the force option.
        if (pie.selective_update.name.empty()) {
            log_message("Invalid Option(s) /su=", LogKind::PackageAndSupport);
            print_with_break("Invalid Option(s) /su=");
            return 1;
        }
        // The package chooses what stands between the devices. With the extra text "-d=" and the
        // value ";", the option "a,b" gives the argument "-d=a;b".
        const std::string list = replace_commas(options.selective_update_list, pie.selective_update.command_line.value);
        context.execution.selective_update_argument = pie.selective_update.command_line.extra + list;
        context.validation.selective_devices = split_at_commas(list);
    }

    // The value is accompanied by a flag, so that a time-out that was given can be told from the
    // default.
    if (options.inventory_timeout_given) {
        context.inventory.inventory_timeout = options.inventory_timeout;
        context.inventory.inventory_timeout_given = true;
    }
    if (options.update_timeout_given) {
        context.execution.update_timeout = options.update_timeout;
        context.execution.update_timeout_given = true;
    }
    // A package that disables forced updates turns -f off without ending the run. The flow then
    // behaves as if the option had not been given, and the text chosen for an update that is not
    // newer tells the user why.
    const bool force = options.force && pie.disable_force_update.name.empty();
    // Must be set before the inventory runs: a check with a passthrough command ends right after
    // that action, so a later setting would reach nothing.
    if (options.check && options.passthrough_given) context.set_passthrough_command(options.passthrough, true);

    if (options.drivers_given) {
        debug("execute_in_silentmode() - Driver extraction path is set");
        log_message("Executing in silent mode", LogKind::SupportMarked);
    }

    // Uninstalling is settled before the USB NIC session, the inventory and the validation, so it
    // needs none of them. Other component types are refused before the package's own setting is
    // looked at.
    if (options.uninstall) {
        const std::string& type = controller.package.component_type;
        if (type != "DRVR" && type != "APAC") {
            debug("execute_in_silentmode() - Uninstall is supported only for Driver and Application");
            return 1;
        }
        debug("execute_in_silentmode() - Uninstall option ");
        if (pie.uninstall_supported.name.empty()) {
            debug("execute_in_silentmode() - Uninstall not supported ");
            log_message("Uninstall not supported ", LogKind::PackageOnly);
            return 1;
        }
        const ActionResult uninstall = run("UnInstall", force);
        debug(" Uninstall ends with exit code : " + std::to_string(uninstall.code) + " ");
        if (std::optional<ResultCode> stopped = stop_here(controller)) return *stopped;
        // The action's own code goes to the debug log only; whatever it was, a failure is returned
        // as 1.
        return uninstall.code == 0 ? 0 : 1;
    }

    // Declared here, after the uninstall branch, so that the destructor ends the session at each
    // return below.
    UsbNicSession usbnic;

    debug("execute_in_silentmode() - Collecting inventory");
    log_message("Collecting inventory...", LogKind::Everywhere);
    print_with_break("Collecting inventory...");
    // The inventory runs without force whatever the options say; force is passed on to PreInstall,
    // Execution and PostInstall.
    const ActionResult inventory = run("Inventory", false);
    if (std::optional<ResultCode> stopped = stop_here(controller)) return *stopped;
    // Codes 185 and 173 are tested before the general failure because they have their own texts.
    // Both return 5, and the specific cause survives in the main error code, which the end of the
    // run uses for its ULVO message.
    if (inventory.code == 185) {
        debug("execute_in_silentmode() - Update is terminated, as the lockdown mode is enabled");
        log_message("Update is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try the "
                    "update again.",
                    LogKind::SupportOnly);
        print_between_breaks("Update is terminated, lockdown mode enabled");
        set_main_error_code(185);
        (void)cleanup_n_exit(controller, map_exit_code(185));
        return 5;
    }
    if (inventory.code == 173) {
        debug("execute_in_silentmode() - Update is terminated, as the PM module disabled updates from HOST");
        log_message("Update is terminated, PM module disabled updates from HOST", LogKind::SupportOnly);
        print_between_breaks("Update is terminated, PM module disabled updates from HOST");
        set_main_error_code(173);
        return end_with(5);
    }
    if (inventory.code != 0) {
        // The action's own message is preferred; the fixed text fills in when it gave none, as
        // after a task that ended abnormally.
        print_between_breaks(inventory.message.empty() ? "Inventory collection failed" : inventory.message);
        // Tests for bit 4 set and bit 5 clear, whatever the other bits hold. 0x1F & 0x30 is 0x10
        // and matches, 0x3F & 0x30 is 0x30 and does not, and a plain failure code 1 gives 0 and is
        // reported as a failed collection.
        if ((inventory.code & 0x30u) == 0x10u) {
            debug("execute_in_silentmode() - Failed to retrieve PM data since orlix is not in ready state");
            log_message("Failed to retrieve PM data since orlix is not in ready state", LogKind::SupportMarked);
        } else {
            debug("execute_in_silentmode() - Inventory collection failed");
            log_message("Inventory collection failed", LogKind::SupportMarked);
        }
        (void)cleanup_n_exit(controller, map_exit_code(inventory.code));
        return 1;
    }
    // The passthrough command was put into the context before the inventory, so nothing is left to
    // do; validation and version comparison are skipped.
    if (options.check && options.passthrough_given) {
        log_message("Passthrough command is passed with check option enabled :=" + options.passthrough,
                    LogKind::PackageAndDebug);
        (void)cleanup_n_exit(controller, 0);
        return 0;
    }

    debug("execute_in_silentmode() - Inventory Success, Running validation");
    log_message("Running validation...", LogKind::PackageAndSupportMarked);
    print_with_break("Running validation...");
    const ValidationOutcome validation = validate_package(context);
    if (std::optional<ResultCode> stopped = stop_here(controller)) return *stopped;

    // Placed after the validation, whose outcome the answer needs, and before the version
    // comparison, which it does not.
    if (options.query_inventory) {
        const ResultCode result = answer_query_inventory(validation, context, controller.package.component_type);
        debug("execute_in_silentmode() - End");
        (void)cleanup_n_exit(controller, result);
        return result;
    }

    // All the wanted devices must be found before anything is updated; a single unknown one
    // refuses the run rather than updating the rest.
    if (options.selective_update_given && !selective_devices_found(context)) {
        log_message(kInvalidFqddText, LogKind::PackageAndSupportMarked);
        print_with_break(kInvalidFqddText);
        debug("execute_in_silentmode() - End");
        write_log_footer(1);
        (void)cleanup_n_exit(controller, 1);
        return 1;
    }

    // A message from the validation takes precedence over both fixed texts, also when its code is
    // 0. The fixed texts go to the console only.
    if (!validation.message.empty()) {
        log_message(validation.message, LogKind::Everywhere);
        print_with_break(validation.message);
    } else if (validation.code != 0) {
        print_between_breaks(kIncompatibleText);
    } else {
        print_between_breaks(kValidText);
    }

    const VersionReport versions = get_invxml_status(folder);
    if (versions.status != 0) {
        // A validation that gave a message with a code other than 5 has already told the user the
        // reason, so the general text is left out then.
        const bool incompatible = validation.code == 5 || validation.message.empty();
        if (incompatible) print_between_breaks(kIncompatibleText);
        if (options.check) {
            log_verification_result(false);
        } else {
            if (incompatible) log_message(kIncompatibleText, LogKind::PackageOnly);
            write_log_footer(versions.status);
        }
        if (incompatible) log_message(kIncompatibleText, LogKind::SupportMarked);
        return end_with(versions.status);
    }

    // Example without force and with validation code 0: a first device that is up to date sets c
    // to 13, then a second one with an older version stops the loop. The update goes ahead and c
    // stays 13, which later selects the codes 13, 14 or 16. Were the older device first, the loop
    // would stop at once with c at 0.
    ResultCode c = validation.code;
    bool pair_stopped = false;
    for (const DeviceVersionRecord& record : versions.records) {
        if (version_compare(record.installed_version, record.package_version) == 1) {
            debug("Update Package has greater version");
            pair_stopped = true;
            break;
        }
        debug("Update Package has older or same version");
        // With force the first record ends the loop in either case, so the 13 below is set only in
        // a run without it.
        if (force) {
            c = validation.code;
            pair_stopped = true;
            break;
        }
        c = 13;
    }

    if (options.check) {
        debug("execute_in_silentmode() - End");
        // A 13 counts as valid here: the package suits the system even though it is not newer for
        // some device. The returned code still tells the two apart.
        log_verification_result(c == 0 || c == 13);
        (void)cleanup_n_exit(controller, c);
        return c;
    }
    if (c != 0 && c != 13) {
        debug("execute_in_silentmode() - End");
        write_log_footer(c);
        (void)cleanup_n_exit(controller, c);
        return c;
    }
    // Reached when no record had an older installed version and force is off. With records present
    // c is 13 by now, so that is what a run that applied nothing returns.
    if (!pair_stopped && !force) {
        const std::string text =
            pie.disable_force_update.name.empty()
                ? "Update can be forced by using the -f command-line option in silent mode."
                : "The Version of the Update Package is the Same as the currently installed version and Force Option "
                  "is Not Allowed for this package, so Qulm cannot apply this update.";
        log_message(text, LogKind::PackageOnly);
        print_with_break(text);
        log_message("=========================> Update Result <=========================", LogKind::PackageAndSupport);
        log_message("Update was not applied", LogKind::PackageAndSupport);
        log_message(kRule, LogKind::PackageAndSupport);
        // Without a single installed version nothing was compared, so the validation's 0 would report an update
        // that was never applied as a success.
        if (versions.records.empty()) c = 1;
        debug("execute_in_silentmode() - End " + std::to_string(c));
        (void)cleanup_n_exit(controller, c);
        return c;
    }
    // Without any version record pair_stopped stays false, so a forced update goes on but does not
    // get this line.
    if (pair_stopped && force) log_message("Update was forced by user", LogKind::PackageOnly);

    // True means failure here, as it does for relocate_payload_dir below. Both come before
    // PreInstall, so a failure leaves nothing that PostInstall would have to put back.
    if (validate_pqc_required_metadata(controller)) {
        debug("execute_in_silentmode() - PQC metadata validation failed");
        (void)cleanup_n_exit(controller, 1);
        return 1;
    }
    // The relocation also lists the payload files in the controller, which the rollback hand-off
    // after the update writes out; it therefore has to precede that step.
    if (relocate_payload_dir(controller, pie.copy_required)) return end_with(1);

    if (!set_update_arguments(options, controller.package.component_type, context)) {
        (void)cleanup_n_exit(controller, 1);
        return 1;
    }
    debug("execute_in_silentmode() - Validation Success.");

    // A plug-in step runs only when the package gives it a cli_to_stdout value; PostInstall is
    // tested in the same way.
    if (!pie.pre_install_plugin.cli_to_stdout.empty()) {
        debug("execute_in_silentmode() - PreInstall - Start");
        const ActionResult pre = run("PreInstall", force);
        // A failing PreInstall ends the run only when the user asked to stop on failure. Otherwise
        // its code is logged and the update still runs.
        if (pre.code != 0 && options.stop_on_failure) {
            debug(" PreInstall end with exit code : " + std::to_string(pre.code));
            return map_exit_code(1);
        }
        debug("execute_in_silentmode() - PreInstall ends with exit code : " + std::to_string(pre.code));
    }

    // From here on PreInstall has run: a stop no longer ends the run at once but through the tail of a failed update
    // (PostInstall, then the rollback hand-off for what the module did update), so that what PreInstall set up is put
    // back. A stop recorded now keeps the device module from starting; one recorded while it runs is passed on to
    // it, and it ends after the drive in flight. Either makes the update an interrupted one; a stop recorded once the
    // module's run is over leaves the update's result standing (update_stop).
    const bool stopped_before_update = deferred_termination_signal() != 0;
    // Both records keep their default values when the module is not started, so the steps below
    // can read them in either case.
    ActionResult execution;
    UpdateXmlStatus update;
    if (stopped_before_update) {
        debug("execute_in_silentmode() - Stopped before the update; the device module is not started");
    } else {
        debug("execute_in_silentmode() - Executing update");
        log_message("Executing update...", LogKind::PackageAndSupportMarked);
        print_with_break("Executing update...");
        print_with_break("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. "
                         "THESE ACTIONS MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!");
        execution = run("Execution", force);
        debug("execute_in_silentmode() - exec_status : " + std::to_string(execution.code));
        // The module's code and the result read after its run are kept apart: u decides between
        // success and failure, while e is looked at again for the codes 18 and 19.
        update = get_updatexml_status(controller, force, execution);
    }
    const uint8_t e = execution.code;
    const uint8_t u = update.code;
    const int stop = update_stop(stopped_before_update, execution);
    log_update_status(controller.package.reboot_required, update, stop);

    if (!pie.post_install_plugin.cli_to_stdout.empty()) {
        debug("execute_in_silentmode() - PostInstall - Start");
        const ActionResult post = run("PostInstall", force);
        // The stop == 0 condition keeps an interrupted update on its way to the rollback hand-off,
        // even when the user asked to stop on failure.
        if (post.code != 0 && options.stop_on_failure && stop == 0) {
            debug("PostInstall end with exit code : " + std::to_string(post.code));
            (void)note_stop_after_update("execute_in_silentmode()");
            // After an update with u at 0, a failed PostInstall is reported as 20 before mapping.
            // With u at 2 and a PostInstall code of 3, the 3 is mapped instead.
            return map_exit_code(u != 0 ? post.code : 20);
        }
        debug("execute_in_silentmode() - PostInstall ends with exit code : " + std::to_string(post.code));
        // From here the failure is reported but does not change the update's result: the device
        // has been handled and the remaining steps still apply.
        if (post.code != 0) report_failed_tail_step("PostInstall failed with exit code : " + std::to_string(post.code));
    }

    // Depends on whether a device was updated and not on overall success, so an update that failed
    // after changing one device still gets its hand-off.
    if (update.device_updated) {
        if (std::optional<std::string> failure = upd_rollback_through_framework(controller))
            report_failed_tail_step("Handing the payload to UpdRollBack failed: " + *failure);
    }

    // The package log has its footer already.
    if (stop != 0) return *stop_here(controller, false);
    (void)note_stop_after_update("execute_in_silentmode()");
    // Two values count as success: 0, and 2 for an update that needs a restart.
    if (u != 0 && u != 2) {
        debug("execute_in_silentmode() - Update execution failed");
        const std::string failed = execution.result_not_kept.empty()
                                       ? std::string("Update execution failed")
                                       : "Update execution failed: " + execution.result_not_kept;
        log_message(failed, LogKind::PackageAndSupport);
        print_between_breaks(failed);
        return end_with(1);
    }

    print_with_break("Execution completed successfully.");
    uint32_t flags = 0;
    // Bits of flags steer the rest: 1 asks for a BMC reset here, 2 for a container power cycle and
    // 4 for a reboot, both handled below. With flags at 5 the reset is sent first and the reboot
    // branch is considered afterwards.
    if (controller.package.has_activation_rules) {
        debug("execute_in_silentmode() - Check for Activation Rules");
        flags = get_activation_rule_details();
        std::string message;
        get_activation_rule_msg(message);
        debug("execute_in_silentmode() - reboot_type = " + std::to_string(flags));
        if (flags != 0) {
            if (!message.empty()) {
                debug("ActivationRule message:" + message);
                log_message(message, LogKind::SupportMarked);
            }
            if (flags & 1u) {
                debug("execute_in_silentmode() - BMC Reset flag is set");
                // A reset command that could not be sent is logged and does not fail the run,
                // since the update itself has been applied.
                if (!send_bmc_reset_cmd()) log_message("Failed to send BMC reset command", LogKind::PackageAndSupport);
                debug("execute_in_silentmode() - BMC Reset is completed.");
            }
        }
    }

    // c is still the outcome of validation and version comparison. A 13 does not hinder the update
    // but changes the code it is reported with.
    const bool soft_unmet = c == 13;
    ResultCode r;
    // The branches go by precedence and the first match wins. With flags at 6 both the power cycle
    // and the reboot are wanted, but this branch takes it: the result is 15, or 16 when c is 13,
    // and no reboot is started.
    if ((flags & 2u) || controller.package.container_power_cycle_required) {
        r = soft_unmet ? 16 : 15;
        debug("execute_in_silentmode() - Execution success, Container power cycle required");
        log_message("Execution success, Container power cycle required", LogKind::SupportMarked);
        (void)cleanup_n_exit(controller, r);
    } else if (e == 18 || e == 19) {
        log_message(e == 18 ? "Operation required : Virtual AC Requested" : "Operation required : Virtual AC Required",
                    LogKind::SupportMarked);
        // The module's own code is returned unchanged, so a 13 in c does not show in the result
        // here.
        r = e;
        (void)cleanup_n_exit(controller, r);
    } else if (u == 2 || (flags & 4u)) {
        debug("execute_in_silentmode() - Reboot Required");
        log_message(pie.reboot_required ? "PieConfig reboot specified: Yes" : "PieConfig reboot specified: No",
                    LogKind::SupportMarked);
        // A run asked to stop does not restart the server on its way out.
        const bool stopped = note_stop_after_update("execute_in_silentmode()") != 0;
        if (options.reboot && stopped) log_message("The system is not restarted: the run was asked to stop.",
                                                   LogKind::PackageAndSupport);
        // Read from left to right: a requested reboot wins unless the run was asked to stop, then
        // an unmet soft dependency gives 14, and otherwise the update's own code stands. For u at
        // 2 without the reboot option the result is 2, or 14 when c is 13.
        r = options.reboot && !stopped ? EXIT_REBOOT : soft_unmet ? 14 : u;
        // A reboot that could not be started is a failure, not "Rebooting System".
        r = cleanup_n_exit(controller, r);
    } else if (pie.reboot_required) {
        // Reached when neither the update nor the activation rules asked for a restart but
        // PIEConfig.xml does. The codes are those of the reboot branch, and no restart is started
        // from here.
        r = soft_unmet ? 14 : 2;
    } else {
        if (soft_unmet) {
            debug("execute_in_silentmode() - Execution success, SoftDependency not matched");
            log_message("Execution success, SoftDependency not matched", LogKind::SupportMarked);
            r = 13;
        } else {
            // What remains is u at 0, because a 2 was taken by the reboot branch and other values
            // ended the run as failures.
            r = u;
        }
        debug("execute_in_silentmode() - Installion process completed. Update return code: " + std::to_string(r));
        log_message("Update process completed", LogKind::SupportMarked);
        (void)cleanup_n_exit(controller, r);
    }
    (void)note_stop_after_update("execute_in_silentmode()");
    return end_with(r);
}

}  // namespace parcelon
