// The one-shot commands of the front end: --list, -v, --urb and --extract.
#include "Parcelon/command_dispatch.h"

#include "Parcelon/cleanup.h"
#include "Parcelon/extract.h"
#include "Parcelon/extraction_fixups.h"
#include "Parcelon/help.h"
#include "Parcelon/payload_relocation.h"
#include "Parcelon/pre_install_checks.h"
#include "Parcelon/rollback.h"
#include "Parcelon/run_controller.h"
#include "Parcelon/termination_signals.h"
#include "yrsa_cmd_handler/install_path.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/pkg_extractor.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// The member names of the running package's payload, in archive order; the failure's status otherwise.
std::optional<std::vector<std::string>> payload_member_names(ExtractStatus& failure) {
    PackageFileGuard package;
    if (!package->file.valid()) {
        debug("Failed to get current exe path");
        failure = ExtractStatus::EexcPathFailed;
        return std::nullopt;
    }
    debug("Path of this executable is: " + package->path);
    std::string error;
    std::optional<zip::ZipArchive> archive = zip::ZipArchive::open(package->file.get(), error);
    if (!archive) {
        debug("Failed to open " + package->path + " : err " + error);
        failure = ExtractStatus::FailToOpenArchive;
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(archive->entries().size());
    for (const auto& entry : archive->entries()) names.push_back(entry.name);
    return names;
}

const char* version_read_failure_text(ExtractStatus status) {
    switch (status) {
    case ExtractStatus::EexcPathFailed: return "Failed to get the Executable Path";
    case ExtractStatus::FailToOpenFile: return "Failed to Open the Qulm File";
    case ExtractStatus::FailToOpenArchive: return "Failed to Open the Archived File";
    case ExtractStatus::FileNotFOund: return "Version File not found inside the Qulm";
    default: return "Failed to get the executable version";
    }
}

// The folders that creating `folder` with its missing parents makes, in the order they are made.
std::vector<std::string> folders_to_make(const std::string& folder) {
    std::vector<std::string> made;
    for (size_t next = 0; next <= folder.size();) {
        size_t end = folder.find('/', next);
        if (end == std::string::npos) end = folder.size();
        const std::string partial = folder.substr(0, end), last = folder.substr(next, end - next);
        next = end + 1;
        if (last.empty() || last == "." || last == "..") continue;
        struct stat st;
        if (::lstat(partial.c_str(), &st) != 0 && errno == ENOENT) made.push_back(partial);
    }
    return made;
}

// Takes back what a failed extraction into `folder` wrote: the folder was empty or missing before, so everything
// in it is the extraction's; the folders made for it go too, deepest first, each only while it is empty.
void undo_extraction(const std::string& folder, const std::vector<std::string>& made) {
    int error;
    if (DirListing listing = open_real_dir_at(AT_FDCWD, folder, error)) {
        std::vector<std::string> names;
        (void)read_dir_names(listing.get(), names);
        for (const auto& name : names) {
            if (auto ec = remove_tree_at(::dirfd(listing.get()), name))
                debug("get_is_extract_path_set() - Failed to remove " + name + ": " + ec.message());
        }
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (::rmdir(it->c_str()) != 0) break;
    }
}

// The folder the rollback command extracts into; nothing when it could not be made. Every later step of the
// command moves and removes files below this folder, so it never goes on without one.
std::optional<std::string> pre_temp_folder_check() {
    debug("pre_temp_folder_check() - Begin");
    std::optional<std::string> folder;
    ResultCode status = 0;
    if (is_release_build()) {
        debug("pre_temp_folder_check() - In release mode");
        std::string path;
        status = compuate_space_and_extract(path);
        if (status != 0 || path.empty()) {
            debug("pre_temp_folder_check() - Failed to create temp directory " + std::to_string(status));
            if (status == 0) status = EXIT_FAILURE_CODE;
        } else {
            log_message("pre_temp_folder_check() - Temp location is: " + path, LogKind::DebugOnly);
            log_message("pre_temp_folder_check() - Temp location is: " + path, LogKind::SupportMarked);
            folder = path;
        }
    } else {
        debug("pre_temp_folder_check() - In debug mode, skipping the space check");
        std::string path = current_dir_text();
        debug("pre_temp_folder_check() - Extraction path is: " + path);
        if (!path.empty()) folder = path;
        else status = EXIT_FAILURE_CODE;
    }
    debug("pre_temp_folder_check() - End with status: " + std::to_string(status));
    return folder;
}

void fix_up_rollback_folder(const std::string& folder) {
    correct_dir_structure(folder, "l64");
    if (add_execute_permission(folder)) debug("factory_update_rollback() - Failed to add the execution permission");
    else debug("factory_update_rollback() - Execution permission successfully added.");
}

// Hands the payload files to the rollback executable of the extraction folder.
ResultCode factory_update_rollback(RunController& controller) {
    const std::string& folder = controller.extraction_folder;
    create_marker_file(folder, "qulmdebuglog");
    debug("factory_update_rollback() - System type is linux. Correcting the Dir structure");
    fix_up_rollback_folder(folder);
    if (exists_in_folder(folder, "updaterollback")) fix_up_rollback_folder(join_path_text(folder, "updaterollback"));

    ResultCode code;
    if (update_rollback_list(folder, controller.payload_files) != 0) {
        debug("UpdRollBack through framework: Payload File Not Found");
        code = 11;
    } else if (run_upd_rollback(folder) == 0) {
        code = EXIT_SUCCESS_CODE;
    } else {
        code = 12;
        // The rollback executable's own logs in the temporary folder are the only account of its failure.
        if (LoggerState* state = logger_state()) state->skip_temp_log_copy = false;
    }
    remove_marker_file(folder, "qulmdebuglog");
    return code;
}

// The rollback command from its extraction on; the folder is made and extracted into, or the command stops.
// `final` tells whether the code is the rollback executable's result: only that result outlasts a stop.
ResultCode handle_upd_rollback_cmd(RunController& controller, bool& final) {
    final = false;
    std::optional<std::string> folder = pre_temp_folder_check();
    if (!folder) return EXIT_FAILURE_CODE;
    controller.extraction_folder = *folder;
    // Recorded before the extraction, so that the end of the run removes a half-filled folder too.
    set_temp_dir_path(*folder);
    if (extract(*folder)) {
        debug("handle_upd_rollback_cmd() - Extraction failed");
        return EXIT_FAILURE_CODE;
    }
    // The relocation and the rollback list name their files relative to the working folder: outside the
    // extraction folder they would move and list the user's own files.
    if (::chdir(folder->c_str()) != 0) {
        debug("Failed to set current dir");
        return EXIT_FAILURE_CODE;
    }
    log_message("Validating PM data", LogKind::PackageAndDebug);

    std::string unused;
    get_brand_details(unused);
    if (pm_static_struct().snapshot().branding_type != SEBrandType::SEBTDefault) {
        debug("handle_upd_rollback_cmd() - check for IDM update permissions");
        if (validate_pm_data() == kPmUpdateNotAllowed) {
            debug("handle_upd_rollback_cmd() - validate pm data failed!!!");
            debug("handle_upd_rollback_cmd() - End");
            return EXIT_FAILURE_CODE;
        }
    }
    const bool failed = relocate_payload_dir(controller, !get_is_system_tarsel_or_higher());
    debug("Doing Rollback using Trako API");
    if (failed) return EXIT_FAILURE_CODE;
    // The last boundary before the rollback executable flashes anything; once it runs, it is waited for and its
    // result stands.
    if (deferred_termination_signal() != 0) return EXIT_FAILURE_CODE;
    final = true;
    return factory_update_rollback(controller);
}

}  // namespace

ResultCode handle_list_cmd(bool quiet) {
    debug("handle_list_cmd() - Begin");
    ExtractStatus failure = ExtractStatus::Success;
    std::optional<std::vector<std::string>> names = payload_member_names(failure);
    if (!names) {
        debug(std::string("Failed to list files : ") + extract_status_name(failure));
    } else {
        for (const auto& name : *names) {
            if (quiet) debug(name);
            else std::printf("%s\n", name.c_str());
        }
        std::fflush(stdout);
    }
    log_message(get_framework_version(), LogKind::Everywhere);
    debug("handle_list_cmd() - End");
    return names ? EXIT_SUCCESS_CODE : EXIT_FAILURE_CODE;
}

ResultCode get_is_version(bool quiet) {
    debug("get_is_version() - Begin");
    std::string text = "Update Package " + get_short_version() + " " + get_build_tag() + " \n" +
                       get_legal_notice_line() + "\n";
    MemberText member = read_member_text("Version.txt");
    if (member.io_error) {
        debug("Failed to get the executable version!");
        debug("get_is_version() - End");
        return EXIT_FAILURE_CODE;
    }
    if (member.status != ExtractStatus::Success) {
        debug(version_read_failure_text(member.status));
        debug("get_is_version() - End");
        return EXIT_FAILURE_CODE;
    }
    text += member.text;
    get_brand_details(text);
    if (quiet) print_line(text);
    else show_release_notes(text);
    log_message("Version info fetched Successfully: " + text, LogKind::PackageAndDebug);
    debug("get_is_version() - End");
    return EXIT_SUCCESS_CODE;
}

ResultCode get_is_update_rollback() {
    RunController controller;
    parse_package_xml(controller);
    debug("Entering UpdateRollback");
    if (!controller.package.fmp_wrapper.update_rollback) {
        log_message("Rollback is not supported for this device", LogKind::PackageAndDebug);
        // Nothing was rolled back either way; but a command asked to stop before its answer was final is not told
        // it succeeded.
        if (report_stop("get_is_update_rollback()")) return EXIT_FAILURE_CODE;
        return EXIT_SUCCESS_CODE;
    }
    log_message("Rollback is supported for this device and /urb option is provided.", LogKind::PackageAndDebug);
    bool final = false;
    ResultCode code = handle_upd_rollback_cmd(controller, final);
    // Whatever road it took short of the rollback executable's result, a stop recorded by now is what ended it.
    if (!final && report_stop("handle_upd_rollback_cmd()")) code = EXIT_FAILURE_CODE;
    debug("Leaving UpdateRollback");
    return cleanup_n_exit(controller, code);
}

ResultCode get_is_extract_path_set(const std::string& folder) {
    debug("get_is_extract_path_set() - Begin");
    if (folder.empty()) {
        const std::string line = current_exe_name() + " Error: Please provide a directory name for extraction.";
        print_line(line);
        log_message(line, LogKind::DebugOnly);
        log_message(line, LogKind::SupportMarked);
        return 142;
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) || !is_dir_empty(folder)) {
            log_message("Folder exists , retry with new folder name", LogKind::DebugOnly);
            print_line("Folder exists , retry with new folder name");
            return 142;
        }
        debug("Empty folder present");
    }
    const std::vector<std::string> made = folders_to_make(folder);
    if (!create_secure_directory(folder, DirMode::SharedSticky)) {
        log_message("RecursiveCreateDirectory Directory Failed", LogKind::SupportMarked);
        log_message("Unable to create/access the extraction path directory", LogKind::SupportMarked);
        debug("Unable to create/access the extraction path directory");
        debug("RecursiveCreateDirectory Directory Failed");
        undo_extraction(folder, made);  // the parents made before the failure
        return EXIT_FAILURE_CODE;
    }
    ExtractStatus status = extract_to_directory(folder);
    if (report_stop("get_is_extract_path_set()")) {
        // A stopped extraction (ended before its next member, or whole by the time the stop came) is a failed one:
        // what it wrote is taken back as for any other failure.
        undo_extraction(folder, made);
        return EXIT_FAILURE_CODE;
    }
    if (status != ExtractStatus::Success) {
        debug(extract_status_text(status));
        debug("Qulm extraction Failed");
        log_message("Extraction Failed", LogKind::SupportMarked);
        // A half-written folder (a file cut short, the rest missing) would pass for a payload.
        undo_extraction(folder, made);
        print_line(extract_status_text(status));
        return EXIT_FAILURE_CODE;
    }
    debug("Qulm extraction Successfull");
    correct_dir_structure(folder, "l64");
    (void)add_execute_permission(folder);
    print_line("Successfully extracted to " + folder);
    debug("get_is_extract_path_set() - End");
    return EXIT_SUCCESS_CODE;
}

}  // namespace parcelon
