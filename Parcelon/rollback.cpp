/*
 * Decides whether an update needs its payload handed to the rollback executable, and does the
 * hand-off. upd_rollback_through_framework goes through the conditions, which come from
 * PIEConfig.xml on one kind of system and from package.xml plus a marker file on the others. When
 * they hold, the list file is written first and the executable is then run in the same folder,
 * since it reads the list from there. An empty optional covers both "not needed" and "done"; a
 * text means that a hand-off that was due failed. copy_dir stands apart from that path and copies
 * a folder tree.
 */
#include "Parcelon/rollback.h"

#include "Parcelon/extraction_fixups.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace parcelon {

namespace {

// The rollback executable talks to the management controller and may take long; a child still running after
// this is killed.
constexpr uint64_t kRollbackTimeoutSeconds = 60000;

const std::string kTarselNotSupported =
    "UpdRollBack through framework: Tarsel Redfish UpdRollBack is not supported, framework need not rollback.";
const std::string kListNotCreated = "UpdRollBack through framework: UpdRollBack.lst file could not be created.";

// The default argument is evaluated at the call, so the log line carries the caller's place and
// not that of this wrapper.
void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// How a program that ran ended, in the words the logs give a device module's end ("exit status: 3",
// "signal: 9 (SIGKILL)").
std::string ending_text(int wait_status) {
    // WEXITSTATUS means something only after WIFEXITED, so that test comes first; any other ending
    // is read as a signal's. sigabbrev_np gives null for a number it does not know, and then the
    // number stands alone: "signal: 9 (SIGKILL)" against a bare "signal: " and number.
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    const int signal = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// stat follows links and any failure counts as absent, so a link whose target is gone reads as a
// missing file.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// "[" + each entry quoted + "]", entries joined by ", ".
std::string list_notation(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + debug_quote(entries[i]);
    return text + "]";
}

// One write may take fewer bytes than asked, so the written part is cut off the front and the loop
// goes on with the rest. An interrupted write (EINTR) is repeated; any other error gives false
// with errno still set for the caller's message.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A failed write is logged and not passed on, so the caller continues with the next part of the
// list.
void write_list_part(int fd, std::string_view bytes) {
    if (write_all(fd, bytes)) return;
    debug(std::string("Error writing to ") + kRollbackListFile + " file: " + std::strerror(errno));
}

// Hands the list to the rollback executable; its outcome is logged by run_upd_rollback. Why it failed, or nothing.
std::optional<std::string> write_list_and_run(const std::string& folder, const std::vector<std::string>& payload_files,
                                              bool log_contents) {
    // A result of 1 means that there is no list to work from, so the executable is not started.
    if (update_rollback_list(folder, payload_files) == 1) {
        debug(kListNotCreated);
        return std::string("the list ") + kRollbackListFile + " could not be created";
    }
    if (log_contents) debug("UpdRollBack through framework: containt of lst file : " + list_notation(payload_files));
    std::string failure;
    // The executable runs with TerminalUse::KeptByPackage here, unlike the default of
    // run_upd_rollback, because this run is the tail of an update. The failure text is filled in
    // only for a result other than 0.
    if (run_upd_rollback(folder, TerminalUse::KeptByPackage, &failure) == 0) return std::nullopt;
    // The rollback executable's own logs in the temporary folder are the only account of its failure.
    if (LoggerState* state = logger_state()) state->skip_temp_log_copy = false;
    return failure;
}

}  // namespace

std::optional<std::string> upd_rollback_through_framework(const RunController& controller) {
    // A run staged via Redfish ends here, before any file of the folder is looked at.
    if (const LoggerState* state = logger_state(); state && state->staged_via_redfish) return std::nullopt;
    const std::string& folder = controller.extraction_folder;
    // Every step below names files by folder + "/" + name: without a folder they would land in the root.
    if (folder.empty()) {
        debug("UpdRollBack through framework: no extraction folder, framework not attempting rollback.");
        return std::nullopt;
    }
    if (path_exists(folder + "/updaterollback")) correct_dir_structure(folder, "updaterollback");

    // On such a system PIEConfig.xml alone decides; the marker file, the category and the
    // wrapper's flag further down are not consulted.
    if (get_is_system_tarsel_or_higher()) {
        if (!path_exists(folder + "/PIEConfig.xml")) {
            debug(kTarselNotSupported);
            return std::nullopt;
        }
        // When parsing fails, the default PieConfig stays, so its default for
        // redfish_rollback_required decides below.
        PieConfig config;
        if (auto parsed = parse_pieconfig(folder)) {
            debug("Parsing PIEConfig.xml Success");
            config = std::move(*parsed);
        } else {
            debug("Parsing PIEConfig.xml Failed with error ()");
        }
        if (!config.redfish_rollback_required) {
            debug(kTarselNotSupported);
            return std::nullopt;
        }
        debug("UpdRollBack through framework: Tarsel Redfish UpdRollBack is supported, framework need to do rollback.");
        return write_list_and_run(folder, controller.payload_files, false);
    }

    // The device module leaves this file when it has done its own rollback step; without this
    // check the rollback would be run a second time.
    if (path_exists(folder + "/" + kRollbackAttemptFile)) {
        debug("UpdRollBack through framework: UpdRollBack done by IE module, framework need not rollback.");
        return std::nullopt;
    }
    if (!path_exists(folder + "/package.xml")) {
        debug("UpdRollBack through Framework:  Package.xml is absent.");
        return std::nullopt;
    }
    // package.xml is read afresh from the extraction folder; the model already held in the
    // controller is not used here.
    const PackageXmlLoad package = read_package_xml(folder + "/package.xml");
    if (!package.ok()) {
        debug("UpdRollBack through Framework: isRollbackSupported(): XML parsing error.");
        return std::nullopt;
    }
    const std::string& category = package.model.lu_category;
    // The category must match one of the two texts exactly, case included. Both failing
    // comparisons are needed to refuse, hence the && between them.
    if (category != "Fibre Channel" && category != "Network") {
        debug("UpdRollBack through Framework:  Module is NOT-NIC, hence framework not attempting rollback.");
        return std::nullopt;
    }
    if (!package.model.fmp_wrapper.update_rollback) {
        debug("UpdRollBack through Framework:  Rollback is not supported, hence not needed by framework.");
        return std::nullopt;
    }
    debug("UpdRollBack through framework: Module is NIC and rollback supported but not attempted by IE.");
    // This path also logs the list's contents, which the PIEConfig.xml path above does not.
    return write_list_and_run(folder, controller.payload_files, true);
}

uint8_t update_rollback_list(std::string folder, std::vector<std::string> entries) {
    // Returning before the open leaves a list file from an earlier call untouched.
    if (entries.empty()) return 1;
    const std::string path = folder + "/" + kRollbackListFile;
    // Never written through a link: the folder's names come from the payload archive.
    sysio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        debug(std::string("Error creating file ") + kRollbackListFile);
        return 1;
    }
    // An entry "fw/a.bin" becomes the line "./fw/a.bin", a path relative to the folder the
    // executable is started in. Entries are written as they come, without sorting or removing
    // duplicates.
    for (const auto& entry : entries) {
        write_list_part(fd.get(), "./" + entry);
        write_list_part(fd.get(), "\n");
    }
    return 0;
}

uint8_t run_upd_rollback(const std::string& folder, TerminalUse terminal, std::string* failure) {
    // The folder is the child's working folder, so the executable finds the list there under its
    // bare name.
    const ModuleRunResult run = exec_command(kRollbackExecutable, folder, kRollbackTimeoutSeconds, StdoutUse::Log,
                                             ChildRole::RollbackExecutable, {}, terminal);
    const std::string name = kRollbackExecutable;
    // The wait status is read only for a run that completed. A time-out and a failed start are
    // told apart here by run.status, and the failure text names the one that applies.
    if (run.status != ModuleRunStatus::Completed) {
        debug("UpdRollBack through framework: Command Failed. Return Code:  " +
              std::to_string(static_cast<uint32_t>(run.status)));
        if (failure) {
            *failure = name + (run.status == ModuleRunStatus::TimedOut ? " did not end within its time-out"
                                                                       : " could not be started");
        }
        return 12;
    }
    // Success needs both a normal exit and code 0; testing the code alone could misread a child
    // ended by a signal.
    if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) {
        debug("UpdRollBack through framework: Sucessful with exit code: 0");
        return 0;
    }
    // A rollback executable that was killed has not finished its work: that is a failure, never a success.
    if (WIFSIGNALED(run.wait_status))
        debug("UpdRollBack through framework: Command ended by signal " + std::to_string(WTERMSIG(run.wait_status)));
    debug("UpdRollBack through framework: Command Failed with exit Code:  12");
    // The executable's own code goes into the text only: an exit with 3 gives "exit status: 3"
    // here while the function still returns 12.
    if (failure) *failure = name + " ended with " + ending_text(run.wait_status);
    return 12;
}

bool copy_dir(const std::filesystem::path& source, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    // With an error_code the filesystem calls report failure through their result instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return false;
    struct stat st;
    // The folder is created only when nothing exists under that name. mkdir makes one level, so a
    // missing parent is a failure; the recursion works because the parent folder is made before
    // its children are visited.
    if (::lstat(target.c_str(), &st) != 0 && ::mkdir(target.c_str(), 0777) != 0) return true;
    int error = 0;
    DirListing listing = open_dir_listing(source.string(), error);
    if (!listing) return true;
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call is
        // what lets the test below tell the two apart.
        errno = 0;
        dirent* e = ::readdir(listing.get());
        if (!e) {
            if (errno != 0) {
                debug("copy_dir - failed");
                return true;
            }
            return false;
        }
        const std::string name = e->d_name;
        // Without this skip the recursion would enter the folder itself and its parent.
        if (name == "." || name == "..") continue;
        const fs::path from = source / name;
        const fs::path to = target / name;
        // Checks that the entry can still be looked up, relative to the open folder and without
        // following a link; an entry that has gone since it was listed ends the copy as a failure.
        if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            debug("copy_dir - file format issue");
            return true;
        }
        if (fs::is_directory(from, ec)) {
            // True means failure, so a failed subfolder ends the copy at every level above it, and
            // what was already copied stays.
            if (copy_dir(from, to)) return true;
            continue;
        }
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
            debug("copy_dir() - Copy file from " + debug_quote(from.string()) + " to " + debug_quote(to.string()) +
                  " failed.");
            return true;
        }
    }
}

}  // namespace parcelon
