#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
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

bool MainRecord::does(std::string_view work) const {
    return std::find(mode.begin(), mode.end(), work) != mode.end();
}

bool MainRecord::does(const MainWork& work) const {
    if (work.mode.empty()) return true;
    if (!does(work.mode)) return false;
    return !work.output_matters || (output_recorded && output == work.output);
}

namespace {

// One routine for the fields of a drive line, both ways.
std::string escaped_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescaped_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

const char* reset_word(RecordedDrive::Reset reset) {
    switch (reset) {
    case RecordedDrive::Reset::Reboot: return "reboot";
    case RecordedDrive::Reset::PowerCycle: return "powercycle";
    case RecordedDrive::Reset::None: break;
    }
    return "none";
}

// The fact on one line (without its line feed) added to the record; false for a line that is none of them.
bool take_fact(std::string_view line, MainRecord& record) {
    const std::string_view kind = next_field(line);
    if (kind == "helper") {
        RecordedHelper helper;
        if (!parse_decimal(next_field(line), helper.pid) || helper.pid <= 0 ||
            !parse_decimal(next_field(line), helper.start_time) || !line.empty())
            return false;
        record.helpers.push_back(helper);
        return true;
    }
    if (kind == "drive") {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        const std::string_view reset = line.substr(0, tab);
        std::string_view fields = line.substr(tab + 1);
        RecordedDrive drive;
        if (reset == "reboot") drive.reset = RecordedDrive::Reset::Reboot;
        else if (reset == "powercycle") drive.reset = RecordedDrive::Reset::PowerCycle;
        else if (reset != "none") return false;
        std::string* const targets[] = {&drive.device, &drive.application, &drive.version};
        for (size_t i = 0; i < 3; ++i) {
            const size_t end = fields.find('\t');
            if ((end == std::string_view::npos) != (i == 2)) return false;
            const std::optional<std::string> field = unescaped_field(fields.substr(0, end));
            if (!field) return false;
            *targets[i] = *field;
            fields.remove_prefix(end == std::string_view::npos ? fields.size() : end + 1);
        }
        record.drives.push_back(std::move(drive));
        return true;
    }
    if (kind == "output") {
        // The path as its command line gave it; none (or an empty one, which the module takes as none) is its
        // standard output.
        std::optional<std::string> path = unescaped_field(line);
        if (!path) return false;
        record.output_recorded = true;
        record.output = path->empty() ? std::nullopt : std::move(path);
        return true;
    }
    if (kind == "end") {
        const std::string_view how = next_field(line);
        int number = 0;
        if (!parse_decimal(next_field(line), number) || !line.empty()) return false;
        if (how == "exit" && number >= 0 && number <= 255) record.end_status = number << 8;
        else if (how == "signal" && number > 0 && number < 128) record.end_status = number;
        else return false;
        return true;
    }
    return false;
}

}  // namespace

std::string main_mode_line(const std::vector<std::string>& mode) {
    std::string line = "mode";
    for (const std::string& word : mode) line += " " + word;
    return line + "\n";
}

std::string main_output_line(const std::optional<std::string>& output) {
    return output && !output->empty() ? "output " + escaped_field(*output) + "\n" : "output\n";
}

std::string main_helper_line(const RecordedHelper& helper) {
    return "helper " + std::to_string(helper.pid) + " " + std::to_string(helper.start_time) + "\n";
}

std::string main_drive_line(const RecordedDrive& drive) {
    return std::string("drive ") + reset_word(drive.reset) + "\t" + escaped_field(drive.device) + "\t" +
           escaped_field(drive.application) + "\t" + escaped_field(drive.version) + "\n";
}

std::string main_end_line(int wait_status) {
    if (WIFSIGNALED(wait_status)) return "end signal " + std::to_string(WTERMSIG(wait_status)) + "\n";
    return "end exit " + std::to_string(WEXITSTATUS(wait_status)) + "\n";
}

std::optional<MainRecord> parse_main_record(std::string_view text) {
    MainRecord record;
    if (text.size() > kMainRecordLimit) {
        text = text.substr(0, kMainRecordLimit);
        record.over_limit = true;
    }
    const size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) return std::nullopt;
    const std::optional<MainProcess> process = parse_main_process(text.substr(0, first_end + 1));
    if (!process) return std::nullopt;
    record.process = *process;
    text.remove_prefix(first_end + 1);
    bool first_fact = true;
    // A last line without its line feed is still being written (or was cut at the bound): not read.
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        std::string_view line = text.substr(0, end);
        if (first_fact) {
            first_fact = false;
            if (next_field(line) == "mode") {
                while (!line.empty()) {
                    const std::string_view word = next_field(line);
                    if (!word.empty()) record.mode.emplace_back(word);
                }
                continue;
            }
            line = text.substr(0, end);
        }
        (void)take_fact(line, record);
    }
    return record;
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

int announce_main_process(const std::vector<std::string>& mode, const std::optional<std::string>& output) {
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
    int error = write_all(file.get(), main_process_text(process) + main_mode_line(mode) + main_output_line(output));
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

int record_main_fact(std::string_view line, pid_t pid) {
    const char* path = std::getenv(kMainProcessFolderName);
    if (path == nullptr || *path == '\0') return 0;
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) return EINVAL;
    UniqueFd folder(open_main_process_folder(path));
    if (!folder) return errno;
    const std::string name = std::to_string(pid > 0 ? pid : ::getpid());
    UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return errno == ELOOP ? ENOENT : errno;
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return ENOENT;
    if (static_cast<uint64_t>(st.st_size) + line.size() > kMainRecordLimit) return EFBIG;
    // One write: a reader sees the line whole or not at all, and a crash right after it loses nothing of it.
    ssize_t n;
    do {
        n = ::write(file.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    return static_cast<size_t>(n) == line.size() ? 0 : ENOSPC;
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
            st.st_size > static_cast<off_t>(kMainRecordLimit))
            continue;
        // The announcement is the first line; the facts after it are read where they are needed.
        char text[kMainProcessTextLimit + 1];
        ssize_t n;
        do {
            n = ::pread(file.get(), text, sizeof text, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) continue;
        std::string_view first(text, static_cast<size_t>(n));
        if (const size_t end = first.find('\n'); end != std::string_view::npos) first = first.substr(0, end + 1);
        const std::optional<MainProcess> process = parse_main_process(first);
        if (process && process->pid == pid) found.push_back(*process);
    }
    ::closedir(dir);
    return found;
}

std::optional<MainRecord> read_main_record(int folder_fd, pid_t pid) {
    const std::string name = std::to_string(pid);
    UniqueFd file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMainRecordLimit))
        return std::nullopt;
    // Read to the bound and one byte past it, to tell a record cut there from one that ends there.
    std::string text(kMainRecordLimit + 1, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::pread(file.get(), text.data() + have, text.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    text.resize(have);
    std::optional<MainRecord> record = parse_main_record(text);
    if (!record || record->process.pid != pid) return std::nullopt;
    return record;
}

}  // namespace sysio
