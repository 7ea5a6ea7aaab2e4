#pragma once

#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_action_invoker/smbios_inventory.h"
#include "yrsa_context_evaluator/package_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// Where the actions cut a plug-in command line taken from PIEConfig.xml, so that no redirection the file names
// reaches the module's command line.
inline const std::vector<std::string>& default_redirection_tokens() {
    static const std::vector<std::string> tokens{">", ">>", "|"};
    return tokens;
}

// What the inventory action reads from the run record.
struct InventoryActionContext {
    std::string check_passthrough;  // --passthrough= given together with -c
    std::vector<std::string> redirection_tokens = default_redirection_tokens();
    uint64_t inventory_timeout = 0;  // seconds, --invtimeout=
    uint32_t inventory_status = 0;   // ModuleRunStatus of the last inventory run
    bool inventory_timeout_given = false;
    bool operator==(const InventoryActionContext&) const = default;
};

// What execute_update reads from the run record.
struct ExecutionActionContext {
    PackageModel package;                   // replaced when execute_update checks for post-quantum validation
    std::string passthrough_command;        // --passthrough= of an update run
    std::string selective_update_argument;  // made by the silent flow from -su
    std::string install_path_command;       // made from the install-path option
    std::vector<std::string> redirection_tokens = default_redirection_tokens();
    uint64_t update_timeout = 0;   // seconds, --updtimeout=
    uint32_t execution_status = 0;  // ModuleRunStatus of the last update run
    bool update_timeout_given = false;
    bool operator==(const ExecutionActionContext&) const = default;
};

// A device of the package together with the installed device that matched it.
struct ApplicableDevice {
    SupportedDevice package_device;
    InventoryDevice inventory_device;
    bool operator==(const ApplicableDevice&) const = default;
};

// What validate_package fills and create_validation_xml writes out.
struct ValidationContext {
    PackageModel package;                // package.xml as validation read it
    InventoryModel inventory;            // sp_inv.xml; the empty model until read (an unread inventory fails)
    SMBIOSInformation smbios;            // smbios_inv.xml
    std::vector<ApplicableDevice> applicable_devices;
    std::vector<OperatingSystemInfo> valid_operating_systems;
    std::vector<Display> system_displays;  // of the supported-system entries the system check examined
    bool system_valid = true;
    bool os_valid = true;
    std::vector<std::string> selective_devices;  // identifiers of the -su list
    std::string language;
    bool operator==(const ValidationContext&) const = default;
};

// The run record of one package run. A front end makes it once, fills it from the command line and hands every
// action task its own copy (clone); what an action writes into its copy never reaches the front end's record.
// Every part is a plain value, so a copy shares nothing with its source.
struct ActionContext {
    InventoryActionContext inventory;
    ExecutionActionContext execution;
    ValidationContext validation;

    // Every field at its default; the language (both front ends pass "en") goes to the validation part.
    explicit ActionContext(std::string language);

    // Replaces the install-path command of the execution part.
    void set_install_path(const std::string& command);
    // The pass-through of a check run (-c, first_slot true) or of an update run (first_slot false).
    void set_passthrough_command(const std::string& text, bool first_slot);
    // A deep copy for an action task.
    ActionContext clone() const { return *this; }

    bool operator==(const ActionContext&) const = default;
};

}  // namespace parcelon
