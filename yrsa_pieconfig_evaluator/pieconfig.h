#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parcelon {

// The records of PIEConfig.xml. A default-constructed record is the empty one the callers fall back to after a
// failed parse (no plug-ins, every switch false).

struct CliCommand {
    std::string command;
    std::string output;  // file name, relative to the extraction folder, of the document the command writes
    bool operator==(const CliCommand&) const = default;
};

struct PieConfigMessage {
    std::string text;
    uint32_t id = 0;
    bool operator==(const PieConfigMessage&) const = default;
};

// A plug-in slot counts as absent when its texts are empty.
struct PieConfigPlugin {
    std::string description;
    std::string startfile;
    std::string cli_to_stdout;
    CliCommand cli_to_file;
    std::string cliforce_to_stdout;
    CliCommand cliforce_to_file;
    std::vector<std::string> modules;
    std::vector<PieConfigMessage> messages;
    uint64_t plugin_type = 0;
    uint64_t timeout = 0;  // seconds
    bool operator==(const PieConfigPlugin&) const = default;
};

struct PieConfigCommandLine {
    std::string value;
    std::string extra;
    bool operator==(const PieConfigCommandLine&) const = default;
};

// A feature slot counts as present when its name is not empty.
struct PieConfigFeature {
    std::string name;
    PieConfigCommandLine command_line;
    bool operator==(const PieConfigFeature&) const = default;
};

struct PieConfig {
    PieConfigPlugin inventory_plugin;
    PieConfigPlugin execution_plugin;
    PieConfigPlugin uninstall_plugin;
    PieConfigPlugin post_install_plugin;
    PieConfigPlugin pre_install_plugin;
    std::string operating_system;
    PieConfigFeature extract_drivers;
    PieConfigFeature install_drivers_only;
    PieConfigFeature install_path;
    PieConfigFeature disable_force_update;
    PieConfigFeature selective_update;
    PieConfigFeature uninstall_supported;
    // A parsed document without CopyRequired gives true; only the empty record has false.
    bool copy_required = false;
    bool reboot_required = false;
    bool redfish_rollback_required = false;
    bool operator==(const PieConfig&) const = default;
};

// Reads folder + "/PIEConfig.xml". Nothing when the file cannot be read, is not UTF-8 or is not well-formed XML;
// the callers then use PieConfig{} and log the failure in their own words.
std::optional<PieConfig> parse_pieconfig(const std::string& folder);

// The same reading over a text already in memory.
std::optional<PieConfig> parse_pieconfig_text(std::string text);

}  // namespace parcelon
