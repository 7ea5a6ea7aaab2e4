#pragma once

#include "yrsa_action_invoker/document_load.h"
#include "yrsa_action_invoker/update_result_reader.h"
#include "yrsa_context_evaluator/package_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// The System element of an inventory (a second one overwrites the attributes it carries).
struct InventorySystem {
    std::string system_id;
    std::string display;
    std::string system_id_type;
    std::string service_tag;
    std::string name;
    std::string context;
    bool operator==(const InventorySystem&) const = default;
};

struct InventoryApplication {
    std::string component_type;
    std::string version;
    std::string display;
    std::string subcomponent_id;
    bool impacts_tpm_measurements = false;  // only for exactly "true"
    std::string context;
    bool operator==(const InventoryApplication&) const = default;
};

// One Device directly under the root; the four PCI identifiers in their normal form ("0x" + lower-case hex).
struct InventoryDevice {
    uint64_t component_id = 0;
    int32_t bus = 0;
    int32_t device = 0;
    int32_t function = 0;
    int32_t component_instance = 0;
    std::string vendor_id;
    std::string device_id;
    std::string subsystem_device_id;
    std::string subsystem_vendor_id;
    std::string display;
    std::string acpi_id;
    std::string pnp_id;
    std::string pnp_product_id;
    std::string unique_identifier;
    std::string fqdd;
    std::string enum_id;
    std::string context;
    std::string component_category;
    std::vector<Display> displays;  // each with its lang; the text is not taken
    std::vector<InventoryApplication> applications;
    bool operator==(const InventoryDevice&) const = default;
};

// An SVMInventory document (inv.xml, Output.xml or sp_inv.xml). A plain value: a copy is a deep copy.
//
// A default-constructed model is the empty one that stands for an inventory that could not be read: its
// sp_status.result is false, so such an inventory counts as failed. A model read from a document starts with
// result true instead, so a document without a top-level SPStatus is a successful inventory.
struct InventoryModel {
    std::string lang;
    std::string schema_version;
    std::string time_stamp;
    std::string inventory_collector_version;
    std::string inventory_collector_name;
    std::vector<OperatingSystemInfo> operating_systems;
    InventorySystem system;
    std::vector<InventoryDevice> devices;
    SpStatusInfo sp_status;
    bool operator==(const InventoryModel&) const = default;
};

// Reads an inventory document: the file's UTF-8 text, rebranded for the server (get_brand_details), then read in
// one pass. A file that cannot be read, or whose bytes are not UTF-8, is the only failure ("Failed to read
// inventory " + the error in the debug log). A fault in the document ends the reading with what was read before it
// ("Error: " + the reader's description in the debug log). Attributes the reader does not know are logged as
// "default() " + their name.
DocumentLoad<InventoryModel> read_inventory_xml(const std::string& path);

// The same reading over a text that is already rebranded.
InventoryModel parse_inventory_text(std::string_view text);

}  // namespace parcelon
