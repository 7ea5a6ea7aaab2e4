#include "Parcelon/single_instance.h"

#include "yrsa_common_utility/result_code.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace parcelon {

namespace {

// The socket lives until the process ends; it is never closed on purpose.
int g_instance_socket = -1;

// Creates the lock file exclusively and writes our id into it; false when the file could not be created.
bool create_lock_file(const std::string& lock_path) {
    sysio::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return false;
    std::string pid = std::to_string(::getpid());
    ssize_t n;
    do {
        n = ::write(fd.get(), pid.data(), pid.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != pid.size()) {
        int e = n < 0 ? errno : EIO;
        log_message(std::string("Error : ") + std::strerror(e), LogKind::DebugOnly);
    } else {
        log_message(".lock is updated with PID: " + pid, LogKind::DebugOnly);
    }
    return true;
}

uint32_t parse_lock_pid(std::string text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && is_space(text.front())) text.erase(text.begin());
    while (!text.empty() && is_space(text.back())) text.pop_back();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    uint32_t value = 0;
    if (digits.empty()) return 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return value;
}

enum class StaleCheck { Stale, Refuse };

StaleCheck inspect_existing_lock(const std::string& lock_path) {
    struct stat st;
    if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        log_message("Symlink attack detected on lock file, failing safe", LogKind::DebugOnly);
        return StaleCheck::Refuse;
    }
    std::string text;
    if (sysio::read_file(lock_path, text, true) != 0) return StaleCheck::Refuse;
    // Text that is not UTF-8 cannot hold an id we wrote: such a file is as stale as one holding a non-number.
    uint32_t pid = is_valid_utf8(text) ? parse_lock_pid(text) : 0;
    if (!path_is_missing("/proc/" + std::to_string(pid))) {
        log_message("QULM already running with PID: " + std::to_string(pid), LogKind::DebugOnly);
        return StaleCheck::Refuse;
    }
    log_message("Stale lock file detected, removing and retrying", LogKind::DebugOnly);
    if (::unlink(lock_path.c_str()) != 0) return StaleCheck::Refuse;
    return StaleCheck::Stale;
}

bool bind_instance_socket(const std::string& name) {
    sysio::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof addr.sun_path) return false;
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
    g_instance_socket = fd.release();
    return true;
}

// A killed run's device module (or rollback executable) may still be flashing: any process of its run keeps this run
// out. True when the run may go on.
bool programs_of_a_killed_run_ended(const std::string& record_path) {
    std::string text;
    if (const int error = sysio::read_file(record_path, text, true); error == ENOENT) {
        return true;
    } else if (error == ELOOP) {
        // Never one the package wrote (it renames its record into place): nothing to judge, and gone below.
        text.clear();
    } else if (error != 0) {
        log_message("Failed to read " + record_path + ": " + std::strerror(error) + ", failing safe",
                    LogKind::DebugOnly);
        return false;
    }
    if (const std::optional<sysio::RunRecord> record = sysio::parse_run_record(text)) {
        std::optional<pid_t> member = sysio::live_run_process(*record);
        if (!member && !record->main_folder.empty()) {
            // Nothing of it runs: its folder is closed, so that a module of it that has yet to start (behind a slow
            // start script in a session of its own) learns its run is over and touches no drive; and looked at once
            // more, for one that made itself known just before.
            const sysio::UniqueFd folder(sysio::open_main_process_folder(record->main_folder));
            if (folder) (void)sysio::close_main_process_folder(folder.get());
            member = sysio::live_run_process(*record);
        }
        if (member) {
            log_message("The device module of a run that was ended is still running with PID: " +
                            std::to_string(*member),
                        LogKind::DebugOnly);
            return false;
        }
    }
    log_message("Stale record of a run's programs detected, removing", LogKind::DebugOnly);
    if (::unlink(record_path.c_str()) != 0 && errno != ENOENT) {
        log_message(std::string("Failed to remove it: ") + std::strerror(errno) + ", failing safe", LogKind::DebugOnly);
        return false;
    }
    return true;
}

}  // namespace

std::string programs_record_path(const std::string& lock_path) { return lock_path + ".programs"; }

InstanceOutcome acquire_single_instance(const std::string& lock_path, const std::string& socket_name) {
    if (!create_lock_file(lock_path)) {
        if (inspect_existing_lock(lock_path) == StaleCheck::Refuse) return InstanceOutcome::Refused;
        if (!create_lock_file(lock_path)) {
            log_message("Lock file recreated by another process after stale removal, failing safe",
                        LogKind::DebugOnly);
            return InstanceOutcome::Refused;
        }
    }
    if (bind_instance_socket(socket_name) && programs_of_a_killed_run_ended(programs_record_path(lock_path)))
        return InstanceOutcome::Passed;
    // Refused after all: the lock file this run made goes (another run's, or the killed run's record, keeps what
    // must be kept out), unless it is no longer the one this run wrote.
    std::string text;
    if (sysio::read_file(lock_path, text, true) == 0 && text == std::to_string(::getpid()) &&
        ::unlink(lock_path.c_str()) != 0)
        log_message(std::string("Failed to delete lock file with error : ") + std::strerror(errno), LogKind::DebugOnly);
    return InstanceOutcome::Refused;
}

bool check_root() {
    if (::geteuid() == 0) return true;
    set_main_error_code(111);
    std::printf("%s Error: Package execution requires 'root' user privileges.\n", current_exe_name().c_str());
    std::fflush(stdout);
    return false;
}

void release_resource(const std::string& lock_path) {
    if (::unlink(lock_path.c_str()) != 0) {
        log_message(std::string("Failed to delete lock file with error : ") + std::strerror(errno), LogKind::DebugOnly);
    }
    log_message("release_resource completed", LogKind::DebugOnly);
}

}  // namespace parcelon
