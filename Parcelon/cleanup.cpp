/*
 * Removes the folders a package run worked in and, when the run's code asks for it, starts the
 * system restart. One path deletes the extraction folder held by the run controller and can change
 * the result code, so its caller has to go on with the returned value. The other handles the
 * shared temp directory: it lists the package files, saves the logs found there, then deletes the
 * directory. Both move the working directory away before deleting and clear the stored path
 * afterwards, even when the deletion failed.
 */
#include "Parcelon/cleanup.h"

#include "Parcelon/package_file_list.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace parcelon {

// The error_code overload reports a failed deletion through `ec` instead of throwing, so a failure
// ends up in the debug log only and the caller goes on. A folder that does not exist is no error
// to remove_all and is logged as a success.
void delete_tmp_folder(const std::string& folder) {
    log_message("delete_tmp_folder() - Begin", LogKind::DebugOnly);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) {
        log_message("delete_tmp_folder() - Failed to delete temp folder. Error type is: " + ec.message(),
                    LogKind::DebugOnly);
    } else {
        log_message("delete_tmp_folder() - Deleting the temp path is successful", LogKind::DebugOnly);
    }
    log_message("delete_tmp_folder() - End", LogKind::DebugOnly);
}

ResultCode cleanup_n_exit(RunController& controller, ResultCode code) {
    log_message("cleanup_n_exit() - Begin", LogKind::DebugOnly);
    if (!is_release_build()) {
        log_message("cleanup_n_exit() - In debug mode, nothing to clean", LogKind::DebugOnly);
    } else {
        log_message("cleanup_n_exit() - In release mode", LogKind::DebugOnly);
        // Just these three codes delete the extraction folder. With any other code it stays on
        // disk and the controller keeps its path.
        if (code != 2 && code != EXIT_REBOOT && code != 14) {
            log_message("cleanup_n_exit() - Else case. Exit code = " + std::to_string(code), LogKind::DebugOnly);
        } else {
            log_message("cleanup_n_exit() - Exit code = " + std::to_string(code), LogKind::DebugOnly);
            (void)::chdir(get_current_path().c_str());
            log_message("cleanup_n_exit_utility() - Begin", LogKind::DebugOnly);
            delete_tmp_folder(controller.extraction_folder);
            if (code == EXIT_REBOOT) {
                log_message("cleanup_n_exit_utility() - EXIT_REBOOT is required", LogKind::DebugOnly);
                log_message("shutdown() - Begin", LogKind::DebugOnly);
                log_message("shutdown() - Reboot initiated", LogKind::DebugOnly);
                sysio::SpawnOptions options;
                options.stdin_mode = sysio::StreamMode::Inherit;
                options.stdout_mode = sysio::StreamMode::Inherit;
                options.stderr_mode = sysio::StreamMode::Inherit;
                options.new_process_group = false;
                // Nothing waits for systemctl: `started` tells only that the command could be
                // launched, not that the restart was accepted.
                auto start = sysio::spawn_no_wait({"systemctl", "reboot"}, options);
                if (!start.started) {
                    log_message(std::string("Restart Failed, error : ") + std::strerror(start.start_error),
                                LogKind::DebugOnly);
                    // The caller must not report a restart that was never launched, so EXIT_REBOOT
                    // is replaced here. The folder is already gone by then.
                    code = EXIT_FAILURE_CODE;
                } else {
                    log_message("shutdown() - Reboot command issued", LogKind::DebugOnly);
                }
                log_message("shutdown() - End", LogKind::DebugOnly);
            }
            log_message("cleanup_n_exit_utility() - End", LogKind::DebugOnly);
            controller.extraction_folder.clear();
        }
    }
    log_message("cleanup_n_exit() - End", LogKind::DebugOnly);
    return code;
}

namespace {

// Gives the text after the last dot: "a.tar.log" gives "log", while "log", ".log" and "a." all
// give an empty text.
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Looks at the folder's top level only, and a folder that cannot be opened is passed over
// silently.
void copy_temp_logs(const std::string& folder) {
    int error;
    auto dir = open_dir_listing(folder, error);
    if (!dir) return;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string ext = extension_of(name);
        if (ext == "log" ||
            (ext == "txt" && name != "HashOfHashFileList.txt" && name != "PIEInfo.txt" && name != "Version.txt")) {
            // The payload and the device module write in this folder: a link named like a log could put any file
            // of the system (a root-only one among them) into the support log, and a pipe would hold the run.
            struct stat st;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            copy_file_to_debug_log(join_path_text(folder, name));
        }
    }
}

}  // namespace

void delete_temp_dir(ResultCode result_code) {
    log_message("delete_temp_dir -begin", LogKind::DebugOnly);
    std::string temp = get_temp_dir_path();
    // Before anything is deleted: the upload archive's digests are the run's record of what was staged.
    list_package_files(is_release_build() ? temp : get_current_path());
    struct stat st;
    if (temp.empty() || ::stat(temp.c_str(), &st) != 0) {
        log_message("Temp dir does not exist", LogKind::DebugOnly);
    } else {
        log_message("Temp dir exist", LogKind::DebugOnly);
        const LoggerState* state = logger_state();
        // Codes 1, 5 and 12 copy the logs even when skip_temp_log_copy is set; with another code,
        // such as 0, that flag decides. Without a logger state nothing is copied.
        bool copy = result_code == 1 || result_code == 5 || result_code == 12 || (state && !state->skip_temp_log_copy);
        if (copy && state) copy_temp_logs(temp);
        (void)::chdir(get_current_path().c_str());
        delete_tmp_folder(temp);
    }
    set_temp_dir_path("");
}

}  // namespace parcelon
