#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace sysio {

namespace {

template <typename Number>
bool parse_decimal(std::string_view text, Number& out) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Present while the folder is open for announcements. Removed to close it: a removal needs no room on a full file
// system, where a new file could not be made. Never a pid, so never read as an announcement.
constexpr const char* kOpenMarker = "open";

// The next field of `text` up to a blank (which it loses); the whole rest when there is none.
std::string_view next_field(std::string_view& text) {
    const size_t blank = text.find(' ');
    const std::string_view field = text.substr(0, blank);
    text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    return field;
}

}  // namespace

std::string main_process_text(const MainProcess& process) {
    return std::to_string(process.pid) + " " + std::to_string(process.start_time) + " " +
           std::to_string(process.session) + "\n";
}

std::optional<MainProcess> parse_main_process(std::string_view text) {
    if (text.size() > kMainProcessTextLimit || text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    // Three fields, one blank between each.
    if (std::count(text.begin(), text.end(), ' ') != 2) return std::nullopt;
    MainProcess process;
    if (!parse_decimal(next_field(text), process.pid) || process.pid <= 0 ||
        !parse_decimal(next_field(text), process.start_time) || !parse_decimal(next_field(text), process.session) ||
        process.session < 0 || !text.empty())
        return std::nullopt;
    return process;
}

int open_main_process_folder(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return -1;
    struct stat st;
    if (::fstat(folder.get(), &st) != 0) return -1;
    // Anyone else who could write there could plant an announcement, or swap one for a link.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    return folder.release();
}

int announce_main_process() {
    const char* path = std::getenv(kMainProcessFolderName);
    if (path == nullptr || *path == '\0') return 0;
    // The process's own entry: whatever /proc shows of others (another PID namespace's), "self" is this process.
    const std::optional<ProcessStat> self = read_own_process_stat();
    if (!self) return errno != 0 ? errno : ENOENT;
    const MainProcess process{::getpid(), self->start_time, ::getsid(0)};
    UniqueFd folder(open_main_process_folder(path));
    if (!folder) return errno;
    const std::string name = std::to_string(process.pid);
    const std::string temporary = "." + name + ".new";
    // Never an existing name, nor through a link: O_EXCL refuses both.
    UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) {
        // Left by an earlier process that had this pid, and that ended before it could rename it.
        (void)::unlinkat(folder.get(), temporary.c_str(), 0);
        file.reset(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
    }
    if (!file) return errno;
    int error = write_all(file.get(), main_process_text(process));
    if (error == 0 && ::close(file.release()) != 0) error = errno;
    // A rename replaces whatever is at the name (a link too) without following it.
    if (error == 0 && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) error = errno;
    if (error != 0) {
        (void)::unlinkat(folder.get(), temporary.c_str(), 0);
        return error;
    }
    // Looked at once the announcement is in place: the folder still open now means the waiter reads it, as it reads
    // the folder once more after closing it. The announcement stays either way: the waiter may have taken it.
    struct stat marker;
    if (::fstatat(folder.get(), kOpenMarker, &marker, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ECANCELED : errno;
    return 0;
}

int make_main_process_folder(const std::string& parent, std::string& path) {
    if (parent.empty() || parent.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string name = parent + (parent.back() == '/' ? "" : "/") + ".run-modules.XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) return -1;
    UniqueFd folder(open_main_process_folder(name));
    UniqueFd marker(folder ? ::openat(folder.get(), kOpenMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                      0600)
                           : -1);
    if (!marker) {
        const int error = errno;
        if (folder) (void)::unlinkat(folder.get(), kOpenMarker, 0);
        (void)::rmdir(name.c_str());
        errno = error;
        return -1;
    }
    path = std::move(name);
    return folder.release();
}

int close_main_process_folder(int folder_fd) {
    if (::unlinkat(folder_fd, kOpenMarker, 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

std::vector<MainProcess> read_main_processes(int folder_fd) {
    std::vector<MainProcess> found;
    // A descriptor of its own: the listing's position is the descriptor's, and the caller's stays where it was.
    UniqueFd listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return found;
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return found;
    listing.release();
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        if (!parse_decimal(std::string_view(entry->d_name), pid) || pid <= 0) continue;
        UniqueFd file(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size > static_cast<off_t>(kMainProcessTextLimit))
            continue;
        char text[kMainProcessTextLimit + 1];
        ssize_t n;
        do {
            n = ::read(file.get(), text, sizeof text);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) continue;
        const std::optional<MainProcess> process = parse_main_process(std::string_view(text, static_cast<size_t>(n)));
        if (process && process->pid == pid) found.push_back(*process);
    }
    ::closedir(dir);
    return found;
}

}  // namespace sysio
