#pragma once

#include "yrsa_action_invoker/action_context.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/os_identity.h"

#include <cstdint>
#include <optional>
#include <string>

namespace parcelon {

// What the Inventory action tells execute_action.
struct InventoryOutcome {
    std::string message;      // run summary, Output.xml text, or the first message of a failed inventory
    uint8_t result_code = 1;  // internal result code: 0 success, 1 failure
    bool operator==(const InventoryOutcome&) const = default;
};

// The Inventory action: runs the device module with the Inventory plug-in's command line of PIEConfig.xml in the
// extraction folder (the process's working folder), judges the inventory by the module's exit, its output file
// and the document, and writes sp_inv.xml, the package inventory that validation reads: the module's document
// with the running operating system, the server BIOS as one more device and, when no drive was found, the system
// id added. Writes inventory_status of the context copy. Never fails as a whole.
InventoryOutcome execute_inventory(InventoryActionContext& context, const std::string& extraction_folder);

// Why the inventory fails on account of how its module's run ended, before any document is read (empty: it does not):
// "Inventory collection failed: the device module left no inventory document: " + the cause (module_failure_cause)
// when the document the module writes itself is missing or empty (`document_missing`), else "Inventory collection
// failed: the device module failed: " + the cause for a module that crashed, whoever reaped it
// (ModuleRunResult::module_crash), or that a signal ended: a document it left is not known to be whole. The caller
// judges a module that ended on a stop as a stopped run's.
std::string inventory_run_failure(const ModuleRunResult& run, bool document_missing);

// Writes sp_inv.xml in the working folder: the inventory file's text with `fragment` inserted before every
// "</SVMInventory>". Nothing on success, else the error; a file that cannot be read (or is not UTF-8) leaves
// sp_inv.xml untouched.
std::optional<std::string> build_sp_inventory(const std::string& fragment, const std::string& inventory_path);

// The fragments build_sp_inventory inserts; every value is XML-escaped.
std::string system_fragment(const std::string& system_id);
std::string operating_system_fragment(const OsIdentity& os);
std::string bios_device_fragment(const std::string& bios_version);

// Output.xml of a completed pass-through inventory run that printed nothing.
std::string inventory_output_document(const std::string& run_summary);

}  // namespace parcelon
