/*
 * Prepares the folder a run works in and decides whether the package may go on. pre_install_check
 * fills extraction_folder and sets extraction_done, either by extracting into a temporary folder
 * (release build) or by taking the current one, and makes that folder the working directory. It
 * has to come first: validate_pqc_required_metadata builds its paths from extraction_folder, and
 * validate_pm_data reads ./package.xml relative to the working directory. Return values differ in
 * sense: extract and validate_pqc_required_metadata give true for failure, enter_folder gives true
 * for success, and pre_install_check gives 0 for success.
 */
#include "Parcelon/pre_install_checks.h"

#include "Parcelon/extract.h"
#include "Parcelon/extraction_fixups.h"
#include "PMDataCollector/pm_update_flags.h"
#include "yrsa_cmd_handler/version_info.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/pkg_extractor.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// "/packagename="..." /supportlog_dir="..." /currentpath="..."": how the run was invoked, for the support log.
std::string invocation_tail() {
    return "/packagename=\"" + get_package_file_name() + "\" /supportlog_dir=\"" + get_support_dir() +
           "\" /currentpath=\"" + get_current_path() + "\"";
}

// sysconf gives -1 when the system states no limit, and then 16384 bytes are used. pw_name points
// into the local buffer, so it is copied into the returned string before the buffer goes. A lookup
// error and a user id without an entry both give "unknown".
std::string effective_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return "unknown";
    return found->pw_name;
}

// Every later step names its files relative to the extraction folder: a run that could not enter it must stop
// rather than read and write in the folder the user started from.
bool enter_folder(const std::string& folder) {
    if (!folder.empty() && ::chdir(folder.c_str()) == 0) return true;
    // errno is saved before the message is built, as building it could change errno. An empty
    // folder never reaches chdir, so errno would be stale and ENOENT stands in.
    const int error = folder.empty() ? ENOENT : errno;
    log_message("pre_install_check() - Failed to change the working directory to " + folder + ": " +
                    std::strerror(error),
                LogKind::PackageAndSupportMarked);
    return false;
}

void fix_up_module_files(const std::string& folder) {
    debug("pre_install_check() - System type is linux. Correcting the Dir structure");
    correct_dir_structure(folder, "l64");
    // True means failure here. It is only logged, and the run goes on.
    if (add_execute_permission(folder)) debug("pre_install_check() - Failed to add the execution permission");
    else debug("pre_install_check() - Execution permission successfully added.");
}

ResultCode prepare_release_folder(RunController& controller) {
    debug("pre_install_check() - In release mode");
    std::string folder;
    if (ResultCode code = compuate_space_and_extract(folder); code != 0) return code;
    // Stored before the extraction, so that log_run_identification can name the folder even when
    // extracting fails.
    controller.extraction_folder = folder;
    set_temp_dir_path(folder);
    debug("pre_install_check() - Temp location is: " + folder);
    debug(folder);
    if (extract(folder)) {
        debug("pre_install_check() - Extraction failed, reading from current directory");
        return 1;
    }
    if (!enter_folder(folder)) return 1;
    debug("pre_install_check() - Qulm extraction success");
    log_message("Extraction Success", LogKind::Everywhere);
    // Set only once the folder is both extracted and entered. The earlier returns leave it false,
    // so a later pre_install_check call starts over.
    controller.extraction_done = true;
    log_message("Invoking " + folder + invocation_tail(), LogKind::SupportOnly);
    fix_up_module_files(folder);
    debug("pre_install_check() - validate pm data");
    return 0;
}

ResultCode prepare_debug_folder(RunController& controller) {
    debug("pre_install_check() - In debug mode, skipping the space check and Qulm extraction");
    controller.extraction_done = true;
    controller.extraction_folder = current_dir_text();
    debug("pre_install_check() - Extraction path is: " + controller.extraction_folder);
    if (!enter_folder(controller.extraction_folder)) {
        // Taken back, so that a later pre_install_check tries again instead of returning 0 for a
        // folder that was not entered.
        controller.extraction_done = false;
        return 1;
    }
    fix_up_module_files(controller.extraction_folder);
    return 0;
}

void log_run_identification(const RunController& controller) {
    log_message("Release ID: " + controller.package.release_id, LogKind::PackageAndSupportMarked);
    const std::string version = get_framework_version();
    log_message("Release ID: " + version, LogKind::SupportMarked);
    log_message(version, LogKind::PackageOnly);
    log_message("Command Line: " + invocation_tail(), LogKind::SupportOnly);
    log_message("User: " + effective_user_name(), LogKind::PackageAndSupportMarked);
    log_message("Package Source : " + controller.extraction_folder, LogKind::SupportMarked);
    debug("pre_install_check() - End");
}

// stat follows links, so a dangling link counts as missing.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The file's path in the folder. Joined as text, so that an absolute or "../" name in package.xml still names a
// path below the folder's own text rather than replacing it.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Returns true in every case, the failure value of validate_pqc_required_metadata, so that a check
// can log and return in one statement. The detail, with any path, goes to the debug log and the
// summary to the support log.
bool pqc_failure(const std::string& detail, const std::string& summary) {
    debug("validate_pqc_required_metadata(): " + detail);
    log_message("PQC metadata validation failed: " + summary, LogKind::SupportMarked);
    return true;
}

uint8_t pm_end(uint8_t result) {
    debug("validate_pm_data() - end " + std::to_string(result));
    return result;
}

}  // namespace

ResultCode pre_install_check(RunController& controller) {
    if (controller.extraction_done) return 0;
    debug("pre_install_check() - Begin");
    ResultCode code = is_release_build() ? prepare_release_folder(controller) : prepare_debug_folder(controller);
    // Runs after a failed preparation too, so that the logs identify that run as well; the code is
    // returned unchanged.
    log_run_identification(controller);
    return code;
}

bool extract(std::string target) {
    debug("extract() - Begin");
    bool failed = extract_to_directory(target) != ExtractStatus::Success;
    if (failed) {
        debug("extract() - Failed to extract the Qulm");
        log_message("Failed to extract the Qulm", LogKind::SupportMarked);
    } else {
        debug("extract() - Qulm Extracted Successfully");
        log_message("Extraction success.", LogKind::SupportMarked);
    }
    debug("extract() - End");
    return failed;
}

bool validate_pqc_required_metadata(const RunController& controller) {
    debug("validate_pqc_required_metadata(): starts , validating metadata");
    for (const SupportedDevice& device : controller.package.devices) {
        // A device without the flag is not looked at, so a package with no flagged device passes.
        // For a flagged one the empty signature list must be tested separately, since the inner
        // loop would run zero times and let it pass. The first failure ends the whole check.
        if (!device.pqc_validation_required) continue;
        debug("validate_pqc_required_metadata(): PQCValidationRequired is true, validating metadata");
        if (device.signature_infos.empty()) return pqc_failure("SignatureInfo tag is missing", "SignatureInfo is missing");
        for (const SignatureInfo& info : device.signature_infos) {
            if (info.sign_file.empty())
                return pqc_failure("sign_file is missing or empty", "SignFile is missing");
            const std::string sign_path = in_folder(controller.extraction_folder, info.sign_file);
            if (!file_exists(sign_path))
                return pqc_failure("sign_file not found at '" + sign_path + "'", "SignFile not found on disk");
            if (info.pub_key_store_file.empty())
                return pqc_failure("pub_key_store_file is missing or empty", "PubKeyStoreFile is missing");
            const std::string key_path = in_folder(controller.extraction_folder, info.pub_key_store_file);
            if (!file_exists(key_path))
                return pqc_failure("pub_key_store_file not found at '" + key_path + "'",
                                   "PubKeyStoreFile not found on disk");
            debug("validate_pqc_required_metadata(): metadata valid - sign_file='" + sign_path +
                  "', pub_key_store_file='" + key_path + "'");
        }
    }
    return false;
}

uint8_t validate_pm_data() {
    debug("validate_pm_data() - Begin");
    const bool tarsel = get_is_system_tarsel_or_higher();
    uint32_t bits = 0;
    if (tarsel) {
        debug("get_redfish_pm_details for Tarsel: Start");
        bits = get_redfish_pm_update_flags();
    } else {
        bits = get_pm_update_flags();
    }
    debug("\npm_data = " + std::to_string(bits));
    if (tarsel) {
        // On Tarsel a clear bit 4 returns 0 before the permission bits are looked at: bits = 0
        // gives 0 here but 173 on an older system.
        if ((bits & 0x10u) == 0) {
            debug("Connected BMC Type is not Orlix!!!");
            return 0;
        }
        debug("Connected BMC Type is Orlix!!!");
        if ((bits & 0x20u) == 0) {
            debug("Connected BMC Type is Orlix && is not ready!!!");
            log_message("Failed to retrieve PM data since orlix is not in ready state", LogKind::PackageOnly);
            // The raw bits go back, cut to eight, so that pm_data_not_ready can read them: 0x13
            // returns 19, and 19 & 0x30 is 0x10. The other results, 0, 1 and 173, cannot be
            // mistaken for this state; 173 is 0xAD, and 0xAD & 0x30 is 0x20.
            return static_cast<uint8_t>(bits);
        }
        debug("Connected BMC Type is Orlix && is ready!!!");
    }
    if ((bits & 0x1u) == 0) {
        debug("updates are not allowed!!!");
        return pm_end(kPmUpdateNotAllowed);
    }
    PackageXmlLoad load = read_package_xml("./package.xml");
    if (!load.ok()) {
        debug("validate_pm_data() - end");
        return 1;
    }
    const PackageModel& package = load.model;
    uint8_t result = 0;
    // The checks from here on can only turn result from 0 into 173 and none clears it, so their
    // order does not matter. With bits = 0xD only bit 1 of the low four is clear: a BIOS package
    // gives 173, another component type gives 0.
    if ((bits & 0x2u) == 0 && package.component_type == "BIOS") {
        debug("Found BIOS update package.. Update not allowed!!!");
        result = kPmUpdateNotAllowed;
    }
    if ((bits & 0x4u) == 0 && package.category == "Orlix with Tessarin") {
        debug("Found Orlix update package.. Update not allowed!!!");
        result = kPmUpdateNotAllowed;
    }
    if ((bits & 0x8u) == 0 && package.category == "Orlix with Tessarin") {
        debug("Found Qoro update package.. Update not allowed!!!");
        result = kPmUpdateNotAllowed;
    }
    return pm_end(result);
}

}  // namespace parcelon
