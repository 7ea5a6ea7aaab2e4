/*
 * Reports which versions are installed for the devices a package supports. get_versions reads the
 * package and inventory files from one folder, collects component IDs and PCI keys from the
 * package, and lets get_installed_version pick the inventory devices that match either. The status
 * is 0 when devices matched, 1 when a file is missing or cannot be read, and 5 when nothing
 * matched. Records may be present with any of these, so callers should not take a nonzero status
 * for an empty report.
 */
#include "yrsa_cmd_handler/installed_versions.h"

#include "yrsa_action_invoker/version_compare.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"

#include <algorithm>
#include <cctype>

namespace parcelon {

namespace {

const char* const kInventoryFile = "sp_inv.xml";

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

std::string upper(std::string text) {
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Both sides of the match must build the key here, since the order (device, subdevice, vendor,
// subvendor) is part of it. An example is "1234_0001_10de_0002".
std::string pci_key(const std::string& device, const std::string& subdevice, const std::string& vendor,
                    const std::string& subvendor) {
    return device + "_" + subdevice + "_" + vendor + "_" + subvendor;
}

// One record per supported device when the installed versions cannot be known.
void append_not_available(std::vector<DeviceVersionRecord>& records, const PackageModel& package) {
    // The device name also fills the application name, and -1 stands in for a comparison that
    // could not be made.
    for (const std::string& name : package_device_names(package))
        records.push_back({name, package.vendor_version, name, "NotAvailable", {}, -1});
}

}  // namespace

std::string get_invxml_filename() {
    debug("get_invxml_filename() - Begin");
    debug(std::string("get_invxml_filename() - Inventory filename is: ") + kInventoryFile);
    debug("get_invxml_filename() - End");
    return kInventoryFile;
}

// The flag is true on failure, and the model is then empty.
std::pair<bool, PackageModel> read_package_record(const std::string& path) {
    PackageXmlLoad load = read_package_xml(path);
    if (!load.ok()) return {true, PackageModel{}};
    return {false, std::move(load.model)};
}

// Works on its own copy, so moving the text out leaves the caller's package whole.
std::string package_vendor_version(PackageModel package) { return std::move(package.vendor_version); }

// Gives one entry per device, with an empty name where no display text exists, so positions match
// package.devices.
std::vector<std::string> package_device_names(PackageModel package) {
    std::vector<std::string> names;
    for (const SupportedDevice& device : package.devices)
        names.push_back(device.display.empty() ? std::string() : device.display.front().cdata);
    return names;
}

// A device is added for each matching application under an equal component ID and again for each
// equal PCI key, so it can appear more than once. The component type is checked only on the
// component ID path.
std::vector<InventoryDevice> get_installed_version(InventoryModel inventory, const std::vector<uint64_t>& component_ids,
                                                   const std::vector<std::string>& pci_keys,
                                                   const std::string& component_type) {
    debug("get_installed_version() - Begin");
    std::vector<InventoryDevice> matched;
    for (const InventoryDevice& device : inventory.devices) {
        for (uint64_t id : component_ids) {
            if (id != device.component_id) continue;
            for (const InventoryApplication& app : device.applications) {
                if (app.component_type != component_type) continue;
                debug("get_installed_version() - matched the package.xml package id: " + std::to_string(id) +
                      " with inv component id: " + std::to_string(device.component_id));
                matched.push_back(device);
            }
        }
        const std::string key =
            pci_key(device.device_id, device.subsystem_device_id, device.vendor_id, device.subsystem_vendor_id);
        for (const std::string& package_key : pci_keys) {
            // Hexadecimal ids may differ in letter case between the two files, so "10de" has to
            // equal "10DE".
            if (upper(package_key) != upper(key)) continue;
            debug("get_installed_version() - matched the package.xml package id: " + package_key +
                  " with inv component id: " + key);
            matched.push_back(device);
        }
    }
    debug("get_installed_version() - End");
    return matched;
}

VersionReport get_versions(const std::string& folder) {
    debug("get_versions() - Begin");
    VersionReport report;
    const std::string inventory_path = join_path_text(folder, get_invxml_filename());
    const std::string package_path = join_path_text(folder, "package.xml");
    debug("get_versions() - Inv xml path is: " + inventory_path);
    debug("get_versions() - Package xml path is: " + package_path);

    // Tested first because even the fallback records need the package's device names; without this
    // file the report stays empty.
    if (path_is_missing(package_path)) {
        debug("get_versions() - inv.xml or package.xml doesnt exits");
        report.status = 1;
    } else if (path_is_missing(inventory_path)) {
        // The status stays 1 even when the package can be read and its devices are listed as not
        // available.
        report.status = 1;
        auto [failed, package] = read_package_record(package_path);
        if (!failed) {
            debug("get_versions() - package.xml exits");
            append_not_available(report.records, package);
        }
    } else {
        auto [failed, package] = read_package_record(package_path);
        DocumentLoad<InventoryModel> inventory = read_inventory_xml(inventory_path);
        // The package result is checked before the inventory's, because the next branch relies on
        // the package's component type.
        if (failed) {
            debug("get_versions() - Failed to load inv.xml or package.xml");
            report.status = 1;
        } else if (!inventory.ok()) {
            report.status = 1;
            // With an unreadable inventory only these two types get fallback records; a missing
            // inventory file gives them for any type.
            if (package.component_type == "APAC" || package.component_type == "DRVR") {
                debug("get_versions() - package.xml exits");
                append_not_available(report.records, package);
            } else {
                debug("get_versions() - Failed to load inv.xml or package.xml");
            }
        } else {
            debug("get_versions() - inv.xml and package.xml exits");
            std::vector<uint64_t> component_ids;
            std::vector<std::string> pci_keys;
            for (const SupportedDevice& device : package.devices) {
                component_ids.push_back(device.component_id);
                for (const PciInfo& pci : device.pci_infos)
                    pci_keys.push_back(
                        pci_key(pci.device_id, pci.subsystem_device_id, pci.vendor_id, pci.subsystem_vendor_id));
            }
            std::vector<InventoryDevice> matched =
                get_installed_version(inventory.model, component_ids, pci_keys, package.component_type);
            // No match still yields one record, which carries just the inventory's status
            // messages. The footer is written with the same code 5 that is returned as the status.
            if (matched.empty()) {
                debug("get_versions() - Unsupported Qulm");
                DeviceVersionRecord none;
                for (const auto& message : inventory.model.sp_status.messages) none.status_texts.push_back(message.text);
                report.records.push_back(std::move(none));
                log_message("This Update Package is not compatible with your system Configuration",
                            LogKind::PackageOnly);
                write_log_footer(5);
                report.status = 5;
            } else {
                debug("get_versions() - Qulm is supported. installed_version vec size is : " +
                      std::to_string(matched.size()));
                const std::string version = package_vendor_version(package);
                for (const InventoryDevice& device : matched) {
                    for (const InventoryApplication& app : device.applications) {
                        // Needed because a device matched by PCI key may also hold applications of
                        // other types.
                        if (app.component_type != package.component_type) continue;
                        // The last field is 1 when the installed version is older than the
                        // package, 0 when the texts are identical and -1 otherwise.
                        report.records.push_back({device.display, version, app.display, app.version, {},
                                                  version_compare(app.version, version)});
                    }
                }
                report.status = 0;
            }
        }
    }
    debug("get_versions() - End");
    return report;
}

}  // namespace parcelon
