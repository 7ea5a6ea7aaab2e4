/*
 * Maintains the log files of a run: it opens or creates them at startup, appends each message to
 * the logs its kind selects, and writes the header and the result footer. init_logger_once fills
 * one LoggerState, reached through an atomic pointer; before that, logging does nothing and the
 * getters return empty values. Appends go by path, so no log descriptor is held between calls.
 * Later steps add facts such as the failure cause to the same record, and they must do so before
 * the footer that reads them is written.
 */
#include "yrsa_logger/package_log.h"

#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/ulvo_logger.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace parcelon {

namespace {

// The atomic covers the pointer only. The fields behind it have no protection against concurrent
// writers.
std::atomic<LoggerState*> g_state{nullptr};
std::once_flag g_init_once;

const std::string kRule68(68, '=');
constexpr const char* kMarker = "<< PACKAGE LOG >>";

std::string format_local(const char* format, std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[64];
    // strftime returns 0 when the result does not fit, which gives an empty string. The formats
    // used here need about 19 characters of the 64.
    size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Returns what follows the last slash: "src/log/a.cpp" gives "a.cpp". A name without a slash comes
// back whole, and null gives an empty string.
std::string base_name(const char* file) {
    std::string path = file ? file : "";
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A kind not listed here stays out of the package log without any warning, because of the default
// case. A new LogKind has to be considered in each of these selection functions.
bool goes_to_package(LogKind kind) {
    switch (kind) {
    case LogKind::PackageOnly:
    case LogKind::Everywhere:
    case LogKind::PackageAndSupport:
    case LogKind::PackageAndSupportMarked:
    case LogKind::PackageAndDebug:
        return true;
    default:
        return false;
    }
}

bool goes_to_support(LogKind kind) {
    switch (kind) {
    case LogKind::SupportOnly:
    case LogKind::SupportMarked:
    case LogKind::Everywhere:
    case LogKind::PackageAndSupport:
    case LogKind::PackageAndSupportMarked:
        return true;
    default:
        return false;
    }
}

bool support_is_marked(LogKind kind) {
    return kind == LogKind::SupportMarked || kind == LogKind::Everywhere || kind == LogKind::PackageAndSupportMarked;
}

bool goes_to_debug(LogKind kind) {
    return kind == LogKind::DebugOnly || kind == LogKind::Everywhere || kind == LogKind::PackageAndDebug;
}

// The ascii and unicode logs receive the same bytes as the package log; no conversion takes place
// here. The two line feeds leave a blank line between messages.
void write_package_line(const LoggerState& state, std::string_view message) {
    std::string line(message);
    line += "\n\n";
    append_to_file(state.package_log_path, line);
    if (state.ascii_log_on) append_to_file(state.ascii_log_path, line);
    if (state.unicode_log_on) append_to_file(state.unicode_log_path, line);
}

void write_prefixed_line(const std::string& path, std::string_view message, bool marked,
                         const std::source_location& location) {
    std::string line = support_line_prefix(location);
    if (marked) line += kMarker;
    line += message;
    line += "\n\n";
    append_to_file(path, line);
}

// Opens or creates one log as the start rules say; false when the log cannot be used in this run.
bool prepare_log(const std::string& path, bool* reused = nullptr) {
    // A reusable log keeps its earlier content and is appended to; a missing, unreadable or
    // oversized one is created or emptied. The reused flag reports which way was chosen, even if
    // the open that follows fails.
    bool reusable = log_file_is_reusable(path);
    if (reused) *reused = reusable;
    return reusable ? open_log_for_append(path) : create_log_file(path);
}

// Makes a path absolute: "out/a.txt" with start directory "/work" becomes "/work/out/a.txt", with
// links and dots resolved. realpath needs an existing file, so callers must create it first; a
// failure gives an empty string.
std::string canonical_path(const std::string& path, const std::string& start_dir) {
    std::string full = path;
    if (!full.empty() && full[0] != '/') full = (start_dir.empty() ? std::string(".") : start_dir) + "/" + path;
    char buffer[PATH_MAX];
    if (::realpath(full.c_str(), buffer) == nullptr) return {};
    return utf8_lossy(buffer);
}

// The file is created under the given path before it is resolved. The absolute path then replaces
// the given one, so later appends reach the same file even if the working directory changes.
bool prepare_extra_log(LoggerState& state, std::string& path) {
    if (!prepare_log(path)) return false;
    std::string canonical = canonical_path(path, state.start_dir);
    if (canonical.empty()) return false;
    path = canonical;
    return write_log_header(state.package_name, path) != HeaderStatus::WriteFailed;
}

// Each early return ends the setup but leaves the record in place, so later messages still go to
// whatever paths were filled in by then.
void init_logger(const std::string& extra_log_path, bool requested, uint8_t kind) {
    auto* state = new LoggerState();
    // The record is published before its fields are filled. A message logged meanwhile is harmless
    // where a path is still empty, since append_to_file ignores empty paths.
    g_state.store(state);

    if (requested && kind == 2) {
        state->ascii_log_on = true;
        state->ascii_log_path += extra_log_path.empty() ? std::string("ascii_log.txt") : extra_log_path;
    } else if (requested && kind == 1) {
        state->unicode_log_on = true;
        state->unicode_log_path += extra_log_path.empty() ? std::string("unicode.txt") : extra_log_path;
    }

    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) state->start_dir = utf8_lossy(cwd);

    std::string exe_name = current_exe_name();
    // Without a name the support, package and debug paths stay empty, and appends to them do
    // nothing.
    if (exe_name.empty()) return;

    state->exe_file_name = exe_name;
    // Cuts at the first ".BIN", in capitals only: "Tool_1.2.BIN" gives "Tool_1.2". A name without
    // it is used whole.
    auto bin = exe_name.find(".BIN");
    state->package_name = bin == std::string::npos ? exe_name : exe_name.substr(0, bin);
    state->support_dir = kSupportDir;
    state->support_log_path = state->support_dir + state->package_name + ".log";
    state->package_log_path = std::string(kLogDir) + state->package_name + ".txt";
    state->ulvo_message_file_path = state->support_dir + "Ulvo_messages.json";
    // The process id gives each process a debug log of its own: package "Tool" in process 412
    // writes to "Tool412_debug_log.txt".
    state->debug_log_path =
        state->support_dir + state->package_name + std::to_string(::getpid()) + "_debug_log.txt";

    // Remembered for the message file at the end, whose creation depends on whether the support
    // log was new.
    bool support_reused = false;
    if (!prepare_log(state->support_log_path, &support_reused)) return;
    // Only a failed or short write stops the setup; a header that could not be opened for writing
    // is passed over.
    if (write_log_header(state->package_name, state->support_log_path) == HeaderStatus::WriteFailed) return;

    if (!prepare_log(state->package_log_path)) return;
    if (write_log_header(state->package_name, state->package_log_path) == HeaderStatus::WriteFailed) return;

    if (!prepare_log(state->debug_log_path)) return;
    append_to_file(state->debug_log_path, "\n\n" + kRule68 + "\n\n" + state->debug_log_path + " Starts here " +
                                              "\nDate:      " + current_date_time() + "\n\n" + kRule68 + "\n\n");

    // A failing extra log also ends the setup, so the message file below is then not prepared.
    if (state->unicode_log_on && !prepare_extra_log(*state, state->unicode_log_path)) return;
    if (state->ascii_log_on && !prepare_extra_log(*state, state->ascii_log_path)) return;

    // An existing message file within the size limit keeps its content; the open changes nothing
    // in it. Otherwise an empty one is written only if the support log was not reused, so a reused
    // support log without a message file leaves it absent.
    if (log_file_is_reusable(state->ulvo_message_file_path)) {
        (void)open_log_for_append(state->ulvo_message_file_path);
    } else if (!support_reused) {
        // Whole, never empty: a run that ends before its own message is written (killed, say) must still leave
        // a file its readers can parse.
        (void)create_empty_message_file(state->ulvo_message_file_path);
    }
}

}  // namespace

LoggerState* logger_state() { return g_state.load(); }

std::string current_date_time() { return format_local("%Y-%m-%d %H:%M:%S", std::time(nullptr)); }

std::string current_time_millis() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // The remainder takes the sign of the count, so a clock set before 1970 would give a negative
    // value: -1 becomes 999.
    if (millis < 0) millis += 1000;
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis));
    return format_local("%Y-%m-%dT%H:%M:%S", secs) + ms;
}

std::string support_line_prefix(const std::source_location& location) {
    char field[64];
    std::string name = base_name(location.file_name());
    std::string prefix = "[" + current_time_millis() + "] : ";
    // Pads on the left so that the columns line up: "tool.cpp" has 8 characters and gets 17
    // spaces. Names longer than 25 are not cut and push the rest of the line to the right.
    if (name.size() < 25) prefix += std::string(25 - name.size(), ' ');
    prefix += name;
    std::snprintf(field, sizeof field, ": %5u: ", static_cast<unsigned>(location.line()));
    prefix += field;
    return prefix;
}

// Threads that call this during the setup wait until it has finished. If the setup throws, the
// flag stays unset and the next call tries again.
void init_logger_once(const std::string& extra_log_path, bool extra_log_requested, uint8_t extra_log_kind) {
    std::call_once(g_init_once, [&] { init_logger(extra_log_path, extra_log_requested, extra_log_kind); });
}

// The three checks are independent, so one message can reach several logs. The location is used
// for support and debug lines only; package lines carry no prefix.
void log_message(std::string_view message, LogKind kind, const std::source_location& location) {
    const LoggerState* state = g_state.load();
    if (!state) return;
    if (goes_to_package(kind)) write_package_line(*state, message);
    if (goes_to_support(kind)) write_prefixed_line(state->support_log_path, message, support_is_marked(kind), location);
    if (goes_to_debug(kind)) write_prefixed_line(state->debug_log_path, message, false, location);
}

bool log_file_is_reusable(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    // Opened only to prove that the file can be read; the descriptor closes on return.
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    // The limit is inclusive: 500000 bytes are still reused, 500001 are not.
    return static_cast<uint64_t>(st.st_size) <= kLogReuseLimit;
}

// Tests that the log can be appended to, then closes it again. Without O_CREAT a missing file
// fails, and O_NOFOLLOW refuses a link that appears after the lstat check.
bool open_log_for_append(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    sysio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    return fd.valid();
}

bool create_empty_message_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    return sysio::write_file_atomic(path, serialize_ulvo_payload(UlvoPayload{}), 0666) == 0;
}

bool create_log_file(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    // O_TRUNC is what empties a log that has outgrown the reuse limit. The umask reduces the 0666
    // mode of a new file.
    sysio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    return fd.valid();
}

// The result is dropped on purpose of the callers' flow: a log that cannot be written does not
// stop the run.
void append_to_file(const std::string& path, std::string_view bytes) {
    if (path.empty()) return;
    (void)sysio::append_file(path, bytes, true);
}

HeaderStatus write_log_header(const std::string& name, const std::string& log_path) {
    std::string header = "<< PACKAGE LOG (" + name + ") >>\n";
    header += std::string(15, '=') + "> Update Package application started <" + std::string(15, '=') + "\n\n";
    header += "Commands:  " + package_file_path() + " ";
    const auto& args = process_arguments();
    // Starts at 1 because the package file path, written just before, takes the place of the
    // program name.
    for (size_t i = 1; i < args.size(); ++i) header += args[i] + " ";
    header += "\n\n";
    header += "Date:      " + current_date_time();
    header += "\n\n" + kRule68 + "\n\n";

    sysio::UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return HeaderStatus::OpenFailed;
    ssize_t n;
    // Only an interrupted write is repeated. A short write is not continued but counts as
    // WriteFailed, although part of the header is then already in the log.
    do {
        n = ::write(fd.get(), header.data(), header.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) != header.size()) return HeaderStatus::WriteFailed;
    return HeaderStatus::Written;
}

void write_update_summaries(const std::source_location& location) {
    const LoggerState* state = g_state.load();
    if (!state) return;
    // Works on a copy, so the loop does not depend on the record's list staying unchanged while
    // lines are written.
    std::vector<UpdateSummary> summaries = state->update_summaries;
    for (const auto& s : summaries) {
        auto both = [&](const std::string& text) {
            write_package_line(*state, text);
            write_prefixed_line(state->support_log_path, text, false, location);
        };
        both("Device: " + s.device_name);
        both("Application: " + s.application_name);
        if (!s.previous_version.empty()) both("Previous version: " + s.previous_version);
        both("New version: " + s.new_version);
    }
}

namespace {

void write_footer_banner(const LoggerState& state, const std::source_location& location) {
    std::string banner = std::string(30, '=') + "> Update Result <" + std::string(26, '=') + "\n\n";
    write_package_line(state, banner);
    // The banner is the marked part of the footer in the support log; the lines after it are
    // written unmarked.
    write_prefixed_line(state.support_log_path, banner, true, location);
}

void write_footer_rule(const LoggerState& state, const std::source_location& location) {
    std::string rule = "\n\n" + std::string(73, '=');
    write_package_line(state, rule);
    write_prefixed_line(state.support_log_path, rule, false, location);
}

}  // namespace

void write_interrupted_footer(std::string_view signal_name, const std::vector<UpdateSummary>& updated_devices,
                              bool active_after_reset, const std::source_location& location) {
    LoggerState* state = g_state.load();
    if (!state) return;
    // Stored before anything is written, so the record holds the devices even if the log writes
    // fail.
    state->updated_devices = updated_devices;
    state->updated_devices_need_reset = active_after_reset;
    write_footer_banner(*state, location);
    auto both = [&](const std::string& text) {
        write_package_line(*state, text);
        write_prefixed_line(state->support_log_path, text, false, location);
    };
    const bool stopped = !signal_name.empty();
    both(stopped ? "Update was interrupted by " + std::string(signal_name) + " and did not complete"
                 : std::string("Update did not complete"));
    if (updated_devices.empty()) {
        // Drives may have been updated by a module whose result was lost: its cause is what can be said.
        both(state->update_result_lost ? state->failure_cause : std::string("No device took the new firmware"));
    } else {
        const std::string heading =
            stopped ? "Devices that took the new firmware before the stop" : "Devices that took the new firmware";
        // For a stop with a pending reset this reads "Devices that took the new firmware before
        // the stop (active after the next reset):".
        both(heading + (active_after_reset ? " (active after the next reset):" : ":"));
        for (const UpdateSummary& device : updated_devices) both("Device: " + updated_device_text(device));
    }
    write_footer_rule(*state, location);
}

// Writes the banner, the text for the result code, the device summaries where the code allows
// them, and the closing rule. An unknown code gets only the banner and the rule.
void write_log_footer(uint8_t result_code, const std::source_location& location) {
    const LoggerState* state = g_state.load();
    if (!state) return;
    write_footer_banner(*state, location);

    // May point into the record's failure_cause. That stays valid because the record is never
    // freed and the cause is not changed while the footer is written.
    const char* text = nullptr;
    bool summaries = true;
    switch (result_code) {
    case 0: text = "Update complete"; break;
    case 1: case 3: case 4: case 5:
        // Drives may have been updated by a module whose result was lost: "not applied" could be untrue.
        text = state->update_result_lost ? state->failure_cause.c_str() : "Update was not applied";
        summaries = false;
        break;
    case 2: case 14: text = "Update ready to be applied at reboot"; break;
    case 6: text = "Rebooting..."; break;
    case 15: case 16: text = "Update ready to be applied at container power cycle."; break;
    case 18: case 19:
        text = "The operation is successful. However, the Virtual AC Power Cycle Reset Request staging has failed. "
               "Initiate AC cycle for updates to take effect";
        break;
    default: summaries = false; break;
    }
    if (text) {
        write_package_line(*state, text);
        write_prefixed_line(state->support_log_path, text, false, location);
        // The caller's location is passed on, so the summary lines in the support log name the
        // same call site as the result text.
        if (summaries) write_update_summaries(location);
    }
    write_footer_rule(*state, location);
}

// Reads the whole file into memory and logs it as one message after a heading. If a read fails,
// only the error is logged and the part already read is dropped.
void copy_file_to_debug_log(const std::string& path) {
    const LoggerState* state = g_state.load();
    if (!state) return;
    std::string rule = "\n\n" + kRule68 + "\n\n";
    log_message(rule, LogKind::DebugOnly);
    log_message(path + " Starts here", LogKind::DebugOnly);
    log_message(rule, LogKind::DebugOnly);
    // Only the regular file of that name, never what a link there leads to, and never a pipe that would hold the
    // end of the run.
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The type is checked on the open descriptor, so it concerns the very file that will be read.
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        // Set after the descriptor is closed, because closing may change errno. The branch below
        // then reports a directory or pipe as an invalid argument.
        errno = EINVAL;
    }
    if (!fd) {
        log_message("Error reading file " + path + " : " + std::strerror(errno), LogKind::DebugOnly);
        return;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_message(std::string("Error reading file debug_status: ") + std::strerror(errno), LogKind::DebugOnly);
            return;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    // Converted only once complete: a multi-byte character split between two 65536-byte reads
    // would otherwise be damaged.
    log_message(utf8_lossy(content), LogKind::DebugOnly);
}

std::string get_package_name() {
    auto* s = g_state.load();
    return s ? s->package_name : std::string();
}
std::string get_package_file_name() {
    auto* s = g_state.load();
    return s ? s->exe_file_name : std::string();
}
std::string get_current_path() {
    auto* s = g_state.load();
    return s ? s->start_dir : std::string();
}
std::filesystem::path get_current_path_buf() { return std::filesystem::path(get_current_path()); }
std::string get_support_dir() {
    auto* s = g_state.load();
    return s ? s->support_dir : std::string();
}
std::string get_temp_dir_path() {
    auto* s = g_state.load();
    return s ? s->temp_dir_path : std::string();
}
void set_temp_dir_path(const std::string& path) {
    if (auto* s = g_state.load()) s->temp_dir_path = path;
}
// Adds to the text already held, so repeated calls build it up, whereas set_temp_dir_path replaces
// its value.
void append_package_xml_text(const std::string& text) {
    if (auto* s = g_state.load()) s->package_xml_text += text;
}
void set_run_interrupted(std::string_view signal_name) {
    auto* s = g_state.load();
    // An empty name leaves the field empty, so a later call can still record a stop.
    if (s && s->interrupted_by.empty()) s->interrupted_by = signal_name;
}

// With no device name and application "BIOS" this gives "the package's device, BIOS"; without an
// application the comma is left out too.
std::string updated_device_text(const UpdateSummary& device) {
    std::string text = device.device_name.empty() ? "the package's device" : device.device_name;
    if (!device.application_name.empty()) text += ", " + device.application_name;
    return text;
}

void set_failure_cause(const std::string& text, bool for_want_of_space, bool update_result_lost) {
    auto* s = g_state.load();
    // The text and both flags belong to one cause: once a cause is held, a later call's flags are
    // dropped with its text, even if it reports a lost result. An empty text sets the flags but
    // does not keep a later call from replacing them.
    if (!s || !s->failure_cause.empty()) return;
    s->failure_cause = text;
    s->failure_for_want_of_space = for_want_of_space;
    s->update_result_lost = update_result_lost;
}

}  // namespace parcelon
