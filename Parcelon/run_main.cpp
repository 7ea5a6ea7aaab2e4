#include "Parcelon/run_main.h"

#include "Parcelon/cleanup.h"
#include "Parcelon/command_line.h"
#include "Parcelon/exit_status.h"
#include "Parcelon/extract.h"
#include "Parcelon/front_end.h"
#include "Parcelon/single_instance.h"
#include "Parcelon/termination_signals.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/result_code.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_logger/ulvo_logger.h"
#include "yrsa_pkg_extractor/pkg_extractor.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_action_invoker/module_runner.h"

#include <unistd.h>

#include <cstdio>

namespace parcelon {

namespace {

void create_log_folders() {
    // Nothing can be logged yet: the logs live in these folders.
    if (!create_secure_directory(kLogDir, DirMode::Public)) {
        std::printf("Failed to create Support Directory\n");
    } else if (!create_secure_directory(kSupportDir, DirMode::Public)) {
        std::printf("Failed to create Debug Support Directory\n");
    }
    std::fflush(stdout);
}

void start_logs(const CommandLineOptions& options) {
    if (options.unicode_log_given) init_logger_once(options.unicode_log_file, true, 1);
    if (options.ascii_log_given) init_logger_once(options.ascii_log_file, true, 2);
    if (!options.unicode_log_given && !options.ascii_log_given) init_logger_once("", false, 0);
    log_message("Log initalized", LogKind::DebugOnly);
}

void log_result_documents() {
    const LoggerState* state = logger_state();
    std::string kind = "  ", text = "  ";
    std::string package_xml;
    if (state) {
        package_xml = state->package_xml_text;
        if (!state->update_result_text.empty()) {
            kind = "Execution";
            text = state->update_result_text;
        } else if (!state->inventory_text.empty()) {
            kind = "Inventory";
            text = state->inventory_text;
        }
    }
    log_message(package_xml, LogKind::SupportMarked);
    log_message("val xml string is (" + debug_quote(kind) + ", " + debug_quote(text) + ")", LogKind::DebugOnly);
}

void write_closing_lines(uint8_t exit_status) {
    std::string t = current_date_time();
    std::string name_line = "<< PACKAGE LOG (" + get_package_name() + ") >>";
    log_message("<< PACKAGE LOG (" + t + ") >>", LogKind::SupportOnly);
    log_message("<< PACKAGE LOG (" + t + ") >>", LogKind::DebugOnly);
    log_message("<<" + t + ">>", LogKind::PackageOnly);
    log_message(name_line, LogKind::SupportOnly);
    log_message(name_line, LogKind::DebugOnly);
    log_message(name_line, LogKind::PackageOnly);
    log_message("Update Package finished.  Exit code = " + std::to_string(exit_status), LogKind::PackageOnly);
    log_message("<<" + t + ">>", LogKind::PackageOnly);
}

void merge_debug_log() {
    const LoggerState* state = logger_state();
    if (!state || state->debug_log_path.empty()) return;
    std::string content;
    if (sysio::read_file(state->debug_log_path, content, true) != 0) return;
    // The debug log is the only record of the run's details: keep it unless its copy is safely in the support log.
    if (sysio::append_file(state->support_log_path, content, true) != 0) return;
    (void)::unlink(state->debug_log_path.c_str());
}

uint8_t end_sequence(ResultCode result, bool holds_lock) {
    log_message("Error code before being mapped: " + std::to_string(result), LogKind::SupportMarked);
    uint8_t exit_status = map_exit_code(result);
    std::string text = exit_text(exit_status);
    log_message("Log ULVO message", LogKind::DebugOnly);
    create_ulvo_message(main_error_code(), result);
    log_message(text, LogKind::PackageAndSupportMarked);
    log_message("main() - Exit Code = " + text, LogKind::DebugOnly);
    log_result_documents();
    if (holds_lock) release_resource();
    delete_temp_dir(result);
    write_closing_lines(exit_status);
    merge_debug_log();
    return exit_status;
}

}  // namespace

uint8_t run_main(int argc, char** argv) {
    // Before any program is started: a SIGCHLD ignored by whoever started the package would lose every program's
    // exit status, and a failed plug-in or module would pass for a successful one.
    sysio::take_child_statuses();
    set_process_arguments(argc, argv);
    open_package_file();
    create_log_folders();

    CommandLineOptions options = scan_command_line(process_arguments());
    if (options.invalid) set_main_error_code(142);
    // Before the lock is taken, so that no signal that asks the run to stop can leave it behind.
    defer_termination_signals();

    start_logs(options);

    InstanceOutcome instance = acquire_single_instance();
    ResultCode result;
    bool holds_lock = false;
    if (!check_root()) {
        result = 111;
    } else if (instance == InstanceOutcome::Refused) {
        set_main_error_code(176);
        log_message(kAlreadyRunningText, LogKind::DebugOnly);
        std::printf("%s\n", kAlreadyRunningText);
        std::fflush(stdout);
        result = 176;
    } else {
        holds_lock = true;
        set_run_marker_path(programs_record_path());
        const bool enough = check_space_compatibility(run_extraction_folder(options.extract, options.extract_folder));
        // A payload that cannot be read has no size to compare: that is a damaged package, not a full disk.
        const ExtractStatus archive = enough ? ExtractStatus::Success : payload_archive_status();
        if (archive != ExtractStatus::Success) {
            const std::string text = extract_status_text(archive);
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
            log_message(text, LogKind::PackageAndSupportMarked);
            result = EXIT_FAILURE_CODE;
        } else if (!enough) {
            set_main_error_code(177);
            std::printf("Not enough space available in Temp folder.\n");
            std::fflush(stdout);
            result = EXIT_FAILURE_CODE;
            log_message("main() - Insufficent space", LogKind::DebugOnly);
        } else if (report_stop("main()")) {
            // Stopped while the run was being prepared: nothing has been done that a failure would have to undo.
            result = EXIT_FAILURE_CODE;
        } else {
            if (!options.any_argument) {
                log_message("main() - Os type in not windows and no args present. Launching CLI mode",
                            LogKind::DebugOnly);
            }
            result = launch_start_screen_cli(options);
        }
    }
    return end_sequence(result, holds_lock);
}

}  // namespace parcelon
