#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

inline constexpr const char* kLogDir = "/var/log/zorv/updatepackage/log/";
inline constexpr const char* kSupportDir = "/var/log/zorv/updatepackage/log/support/";
inline constexpr uint64_t kLogReuseLimit = 500000;

// Which logs a message goes to. "Marked" support lines carry "<< PACKAGE LOG >>".
enum class LogKind : uint8_t {
    DebugOnly = 0,
    SupportOnly = 1,
    SupportMarked = 2,
    PackageOnly = 3,
    Everywhere = 4,
    PackageAndSupport = 5,
    PackageAndSupportMarked = 6,
    PackageAndDebug = 7,
};

// One updated device for the result footer.
struct UpdateSummary {
    std::string device_name;
    std::string application_name;
    std::string new_version;
    std::string previous_version;  // may be empty
};

// The run-wide logger record. Created once by init_logger and never freed; the fields other steps fill during the
// run are written by the one step running at that time, so they carry no lock.
struct LoggerState {
    std::string exe_file_name;
    std::string package_name;
    std::string start_dir;
    std::string support_dir;
    std::string support_log_path;
    std::string debug_log_path;
    std::string ascii_log_path;
    std::string unicode_log_path;
    std::string package_log_path;
    std::string ulvo_message_file_path;
    std::string update_result_text;
    std::string inventory_text;
    std::string package_xml_text;
    std::string temp_dir_path;
    std::vector<UpdateSummary> update_summaries;
    bool unicode_log_on = false;
    bool ascii_log_on = false;
    bool skip_temp_log_copy = true;
    bool staged_via_redfish = false;
    // Why the run failed, as the console gives it, when a step named a cause of its own (set_failure_cause).
    std::string failure_cause;
    bool failure_for_want_of_space = false;
    // The update module ran, but its result could not be kept: drives may have been updated.
    bool update_result_lost = false;
    // The run was stopped: the stop's name ("SIGTERM"), as the console says it ended on it; empty otherwise.
    std::string interrupted_by;
    // An update that did not complete, stopped or failed: the devices that took their new firmware all the same, as
    // the update document names them, and whether that firmware is active only after the next reset.
    std::vector<UpdateSummary> updated_devices;
    bool updated_devices_need_reset = false;
};

// The process-wide record, or null before init_logger.
LoggerState* logger_state();

enum class HeaderStatus { Written, OpenFailed, WriteFailed };

// Runs init_logger the first time only; later calls do nothing. Kind 1 asks for the unicode log, kind 2 for the
// ascii log.
void init_logger_once(const std::string& extra_log_path, bool extra_log_requested, uint8_t extra_log_kind);

void log_message(std::string_view message, LogKind kind,
                 const std::source_location& location = std::source_location::current());

HeaderStatus write_log_header(const std::string& name, const std::string& log_path);
void write_log_footer(uint8_t result_code, const std::source_location& location = std::source_location::current());
void write_update_summaries(const std::source_location& location = std::source_location::current());
// The footer of an update that did not complete, cut short by a stop (`signal_name`, e.g. "SIGTERM") or failed
// (empty name): the run fails, but the devices that took their new firmware all the same are named (device and
// application of each), with the reset they need, so that nobody takes them for untouched. The run's message file
// names them too.
void write_interrupted_footer(std::string_view signal_name, const std::vector<UpdateSummary>& updated_devices,
                              bool active_after_reset,
                              const std::source_location& location = std::source_location::current());
void copy_file_to_debug_log(const std::string& path);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string current_date_time();
// Local time as "%Y-%m-%dT%H:%M:%S.mmm" (milliseconds).
std::string current_time_millis();

std::string get_package_name();
std::string get_package_file_name();
std::string get_current_path();
std::filesystem::path get_current_path_buf();
std::string get_support_dir();
std::string get_temp_dir_path();
void set_temp_dir_path(const std::string& path);
void append_package_xml_text(const std::string& text);
// Records why the run fails, in the words the console shows: the message file adds it to the run's own message
// of a failed run. With `update_result_lost` (the update module ran, but what it did is not known) the footer of a
// failed run gives it in place of "Update was not applied". The first cause recorded stands. Does nothing before
// initialisation.
void set_failure_cause(const std::string& text, bool for_want_of_space, bool update_result_lost);

// "<device>, <application>" of an updated device, as the footer and the console name it ("the package's device"
// for a document that names none).
std::string updated_device_text(const UpdateSummary& device);

// Records that the run was stopped by the signal (its name, "SIGTERM"): the message file says so. The first stop
// recorded stands. Does nothing before initialisation.
void set_run_interrupted(std::string_view signal_name);

bool log_file_is_reusable(const std::string& path);
bool open_log_for_append(const std::string& path);
bool create_log_file(const std::string& path);
// The message file with no message yet, written whole (a temporary file renamed into place); false when the path
// is a link or the file cannot be written.
bool create_empty_message_file(const std::string& path);
void append_to_file(const std::string& path, std::string_view bytes);

// The support/debug line prefix for a call site: "[time] : " + file (25 wide) + ": " + line (5 wide) + ": ".
std::string support_line_prefix(const std::source_location& location);

}  // namespace parcelon
