#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// Everything the one scan of the arguments found. The scan judges single arguments only; combinations are the
// front end's to refuse.
struct CommandLineOptions {
    std::string bmc_path;
    std::string install_path;
    std::string passthrough;
    std::string ascii_log_file;
    std::string unicode_log_file;
    std::string extract_folder;
    std::string selective_update_list;
    std::string xml_value;
    std::string drivers_value;
    uint64_t inventory_timeout = 0;
    uint64_t update_timeout = 0;
    bool any_argument = false;
    bool invalid = false;
    bool help = false;
    bool quiet = false;
    bool factory_install = false;
    bool force = false;
    bool check = false;
    bool reboot = false;
    bool inventory = false;
    bool debug_inventory = false;
    bool rollback = false;
    bool query_inventory = false;
    bool passthrough_given = false;
    bool install_path_given = false;
    bool bmc_path_given = false;
    bool ascii_log_given = false;
    bool unicode_log_given = false;
    bool extract = false;
    bool selective_update_given = false;
    bool xml_given = false;
    bool drivers_given = false;
    bool list = false;
    bool version = false;
    bool framework_version = false;
    bool installer_version = false;
    bool option_given = false;
    bool inventory_timeout_given = false;
    bool update_timeout_given = false;
    bool stop_on_failure = false;
    bool uninstall = false;
};

// Scans the arguments (program name first). Prints one line on standard output for each argument it cannot
// take; never stops early.
CommandLineOptions scan_command_line(const std::vector<std::string>& args);

void set_extract_path(CommandLineOptions& options, const std::string& folder);

}  // namespace parcelon
