#pragma once

#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_context_evaluator/package_model.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace parcelon {

// One installed application of a device the package addresses, beside the version the package brings.
struct DeviceVersionRecord {
    std::string device_display;
    std::string package_version;
    std::string application_display;
    std::string installed_version;         // "NotAvailable" when the inventory could not be read
    std::vector<std::string> status_texts;  // the inventory's status messages, on the not-applicable record only
    int8_t comparison = 0;                   // version_compare(installed, package)
    bool operator==(const DeviceVersionRecord&) const = default;
};

struct VersionReport {
    uint8_t status = 0;  // 0 devices matched; 1 versions not available; 5 the package matches no device
    std::vector<DeviceVersionRecord> records;
    bool operator==(const VersionReport&) const = default;
};

// The package's version beside the installed ones, from package.xml and sp_inv.xml of the folder. Never fails:
// every failure is a status. A package that matches no device writes the not-compatible line and the footer for
// 5 to the package log.
VersionReport get_versions(const std::string& folder);

// "sp_inv.xml", with its debug lines.
std::string get_invxml_filename();

// The inventory devices the package addresses, by component identifier (for each application of the package's
// type) and by PCI key (letter case ignored); a device stands in the list once for every match.
std::vector<InventoryDevice> get_installed_version(InventoryModel inventory, const std::vector<uint64_t>& component_ids,
                                                   const std::vector<std::string>& pci_keys,
                                                   const std::string& component_type);

// package.xml at the path; a failed read gives the empty model and true.
std::pair<bool, PackageModel> read_package_record(const std::string& path);
std::string package_vendor_version(PackageModel package);
// The first Display text of every supported device (empty for a device without one).
std::vector<std::string> package_device_names(PackageModel package);

}  // namespace parcelon
