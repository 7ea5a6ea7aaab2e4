/*
 * Decides whether a package fits the server it runs on and reports the result as a code and a user
 * message. validate_package loads the package, inventory and SMBIOS documents into the shared
 * ValidationContext, narrows the devices to the selected ones and hands over to run_checks. That
 * goes through system, operating system, devices and dependencies in this order and stops with 5
 * at the first of the first three that fails; the dependency step gives 0, 4 or 13. Each step
 * leaves its findings in the context, and create_validation_xml reads them afterwards whatever the
 * code, so it has to come after the checks.
 */
#include "yrsa_action_invoker/package_validation.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_action_invoker/validation_document.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

std::string upper(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares the four identifiers as written, letter case included, unlike dep_pciinfo_check, which
// folds case.
bool same_pci_exact(const PciInfo& pci, const InventoryDevice& device) {
    return pci.device_id == device.device_id && pci.vendor_id == device.vendor_id &&
           pci.subsystem_device_id == device.subsystem_device_id &&
           pci.subsystem_vendor_id == device.subsystem_vendor_id;
}

// "major.minor" and "spMajor.spMinor" of an operating-system record.
std::string version_of(const OperatingSystemInfo& os) { return os.major_version + "." + os.minor_version; }
std::string service_pack_of(const OperatingSystemInfo& os) { return os.sp_major_version + "." + os.sp_minor_version; }

// The texts a dependency check logs; the hard and soft checks word them differently.
struct DependencyWording {
    const char* start;
    const char* id_mismatch;  // nullptr: nothing logged
    const char* id_match;
    const char* pci_match;
    const char* older;
    const char* newer_or_same;
    const char* met;
    const char* failed;
};

const DependencyWording kSoft{"Soft dependency check",
                              nullptr,
                              " Dependent device check successfull",
                              "Dependent PCIInfo check successfull ",
                              "vesrion compare is unsuccessfull",
                              "vesrion compare is successfull",
                              "soft Device dependency check successfull",
                              "soft Device dependency check Error"};
const DependencyWording kHard{"Hard dependency check",
                              " Dependent device check unsuccessfull",
                              " Dependent device check successfull",
                              "Dependent PCIInfo device check successfull ",
                              " Version compare is unsuccessfull ",
                              "  Version compare is successfull",
                              "hard Device dependency check successfull",
                              "Hard Device dependency check Error"};

// Whether one dependency is met on this server.
bool dependency_met(const ValidationContext& v, const DependencyInfo& d, const DependencyWording& words) {
    debug(words.start);
    // A dependency that lists no models passes here on every server, as system_id_matches accepts
    // an empty list.
    if (!system_id_matches(d.brand.models, v.smbios.system_id)) {
        debug("Platform check failed");
        return false;
    }
    // With both lists empty the dependency is not tied to an operating system. Otherwise one match
    // in either list is enough, against the first system of the inventory; that the inventory has
    // one is tested before front() is called.
    if (d.operating_systems.empty() && d.dep_operating_systems.empty()) {
        debug("No OS node present under Dependency, hence considering this dependency on the current OS");
    } else if (v.inventory.operating_systems.empty() ||
               (!os_check(d.operating_systems, v.inventory.operating_systems.front()) &&
                !os_check(d.dep_operating_systems, v.inventory.operating_systems.front()))) {
        // An inventory naming no operating system cannot show the one the dependency asks for.
        debug("Os check failed");
        return false;
    }
    // One fitting device with an acceptable version meets the dependency. A device that does not
    // fit, or is too old, only moves the search on to the next.
    for (const InventoryDevice& device : v.inventory.devices) {
        // The component ID decides unless the device has none (0) and the dependency is a PCI one;
        // only then are the PCI identifiers compared. So a device with ID 0 is passed over by a
        // non-PCI dependency that asks for 100, as 0 differs from 100.
        if (device.component_id != 0 || !d.is_pci) {
            if (device.component_id != d.component_id) {
                if (words.id_mismatch) debug(words.id_mismatch);
                continue;
            }
            debug(words.id_match);
        } else {
            if (!dep_pciinfo_check(d.pci_infos, device) && !dep_pciinfo_check(d.dep_pci_infos, device)) continue;
            debug(words.pci_match);
        }
        // Only a result of 1 rejects the device as older than the dependency's version. Each
        // application overwrites the value, so the last one decides, and a device without
        // applications keeps -1 and is accepted.
        int8_t value = -1;
        for (const InventoryApplication& app : device.applications) value = version_compare(app.version, d.version);
        if (value == 1) {
            debug(words.older);
            continue;
        }
        debug(words.newer_or_same);
        debug(words.met);
        return true;
    }
    return false;
}

// Step 8: the devices' hard and soft dependencies. An unmet dependency stays unmet for the run: a dependency met
// later (of the same or another device) does not clear it, or a package would be applied without its prerequisite.
uint8_t check_dependencies(const ValidationContext& v) {
    // The results only ever move away from 0, which is what keeps an unmet dependency unmet.
    // device_failed and any_met feed the log alone and do not alter the returned code.
    uint8_t hard = 0, soft = 0, device_failed = 0;
    bool any_met = false;
    for (const SupportedDevice& package_device : v.package.devices) {
        if (package_device.dependencies.empty() && package_device.soft_dependencies.empty()) continue;
        debug("device_check started ");
        // Finds the first inventory device that stands for this package device: by component ID
        // when the device has one and the package device is not PCI, otherwise by an exact match
        // with one of its PCI entries. An empty PCI list matches nothing.
        const auto found = std::find_if(v.inventory.devices.begin(), v.inventory.devices.end(),
                                        [&](const InventoryDevice& device) {
                                            if (device.component_id != 0 && !package_device.is_pci)
                                                return device.component_id == package_device.component_id;
                                            return std::any_of(package_device.pci_infos.begin(),
                                                               package_device.pci_infos.end(),
                                                               [&](const PciInfo& p) { return same_pci_exact(p, device); });
                                        });
        // The dependencies of a package device that the server does not have are not examined, so
        // they cannot raise the code.
        if (found == v.inventory.devices.end()) {
            debug("Device check Failed");
            device_failed = 1;
            continue;
        }
        // Both loops run to their end without stopping at the first failure, so every unmet
        // dependency of the device is logged.
        for (const DependencyInfo& d : package_device.soft_dependencies) {
            if (dependency_met(v, d, kSoft)) {
                any_met = true;
            } else {
                debug(kSoft.failed);
                soft = 13;
            }
        }
        for (const DependencyInfo& d : package_device.dependencies) {
            if (dependency_met(v, d, kHard)) {
                any_met = true;
            } else {
                debug(kHard.failed);
                hard = 4;
            }
        }
    }
    // A hard failure outranks a soft one: with soft at 13 and hard at 4 the result is 4.
    const uint8_t code = hard == 4 ? 4 : soft == 13 ? 13 : 0;
    debug("final ret_val " + std::to_string(device_failed) + ", hard_dep_result " + std::to_string(hard) +
          ", soft_dependeny_result " + std::to_string(soft));
    debug("final ret_val " + std::to_string(code));
    if (any_met) debug("dependency check done");
    return code;
}

// Both models read; false after logging which one is missing.
bool models_present(const ValidationContext& v) {
    // A model equal to a default-constructed one counts as not read. Both are tested before
    // returning, so that the log names both when both are missing.
    bool present = true;
    if (v.inventory == InventoryModel{}) {
        debug("inventory info not available");
        present = false;
    }
    if (v.package == PackageModel{}) {
        debug("Package.xml info not available");
        present = false;
    }
    return present;
}

// Steps 4 to 8; 5 on the failure paths of the checks.
uint8_t run_checks(ValidationContext& v) {
    // A package that lists no supported systems is not tied to a system: the block is skipped and
    // system_valid keeps the value it had.
    if (!v.package.supported_systems.empty()) {
        const SMBIOSInformation& s = v.smbios;
        bool matched = false;
        // With all six SMBIOS texts empty there is nothing to compare, so matched stays false and
        // the run ends with 5, even if a brand would accept every model.
        if (s.bios_version.empty() && s.system_id.empty() && s.service_tag.empty() && s.product_name.empty() &&
            s.oem_name.empty() && s.vendor_name.empty()) {
            debug("Bios info not available");
        } else if (v.package == PackageModel{}) {
            debug("Package.xml info not available");
        } else {
            for (const BrandInfo& brand : v.package.supported_systems) {
                // A brand without models stands for all systems.
                const bool match = brand.models.empty() || system_id_matches(brand.models, s.system_id);
                // Display names are gathered before the match is acted on, so the list holds those
                // of each brand tried, up to and including the matching one. If the second of
                // three brands matches, the names of the first two are kept and the third's are
                // not.
                v.system_displays.insert(v.system_displays.end(), brand.display.begin(), brand.display.end());
                for (const ModelInfo& model : brand.models)
                    v.system_displays.insert(v.system_displays.end(), model.display.begin(), model.display.end());
                if (match) {
                    debug("System Validation Successfull");
                    v.system_valid = true;
                    matched = true;
                    break;
                }
                v.system_valid = false;
            }
        }
        if (!matched) {
            debug("System Validation Failed");
            return 5;
        }
    }

    // Needed here because a package that could not be read has no supported systems and so passes
    // the block above unchecked.
    if (!models_present(v)) {
        debug("os Validation Failed");
        return 5;
    }

    // An empty list sets no limit on the operating system, so the run goes on to the devices.
    if (v.package.supported_operating_systems.empty()) {
        debug("OS info not available in package xml");
    } else {
        if (v.inventory.operating_systems.empty()) {
            debug("OS info not available in inv xml");
            debug("os Validation Failed");
            return 5;
        }
        // Only the first operating system of the inventory is compared; the emptiness test above
        // makes front() valid.
        std::vector<OperatingSystemInfo> valid =
            get_valid_os(v.package.supported_operating_systems, v.inventory.operating_systems.front());
        if (valid.empty()) {
            v.os_valid = false;
            debug("os Validation Failed");
            return 5;
        }
        debug("OS Validation Successfull");
        v.valid_operating_systems = std::move(valid);
        if (!models_present(v)) return 5;
    }

    // Pairs are gathered locally and reach the context only when there is at least one.
    std::vector<ApplicableDevice> applicable;
    for (const InventoryDevice& device : v.inventory.devices) {
        for (const SupportedDevice& package_device : v.package.devices) {
            // The comparison of PCI identifiers ignores letter case and is tried first; a hit
            // makes the component ID and unique identifier irrelevant.
            const bool by_pci = std::any_of(package_device.pci_infos.begin(), package_device.pci_infos.end(),
                                            [&](const PciInfo& p) { return dep_pciinfo_check({p}, device); });
            bool match = false;
            if (by_pci) {
                debug("PCI Info validation successful");
                match = true;
            } else if (package_device.component_id != 0 && device.component_id != 0) {
                debug("pkg compId " + std::to_string(package_device.component_id) + ", inv compid " +
                      std::to_string(device.component_id));
                // When both sides have a component ID, it settles the matter: package ID 100
                // against device ID 200 moves on to the next package device without trying the
                // unique identifier. That one is compared only when at least one of the IDs is 0.
                if (package_device.component_id != device.component_id) continue;
                debug("component validation successful");
                match = true;
            } else {
                debug("pkg unique Identifier " + package_device.unique_identifiers + ", inv unique Identifier " +
                      device.unique_identifier);
                // The emptiness test keeps a package device and an inventory device that both lack
                // an identifier from counting as equal.
                if (!package_device.unique_identifiers.empty() &&
                    package_device.unique_identifiers == device.unique_identifier) {
                    debug("unique Identifier validation successful");
                    match = true;
                }
            }
            if (match) {
                applicable.push_back({package_device, device});
                // An inventory device is paired with the first package device that fits, so it
                // appears at most once, while one package device may be paired with several
                // inventory devices.
                break;
            }
        }
    }
    if (applicable.empty()) {
        debug("Device Validation unSuccessfull");
        return 5;
    }
    debug("Device Validation Successfull");
    // Stored before the dependencies are looked at, so the pairs are in the context for
    // create_validation_xml even when the code becomes 4 or 13.
    v.applicable_devices = std::move(applicable);

    return check_dependencies(v);
}

}  // namespace

// True when one entry agrees with the device in all four identifiers, with letter case ignored
// ("10ab" equals "10AB"). An empty list gives false, which lets dependency_met try its two lists
// one after the other.
bool dep_pciinfo_check(const std::vector<PciInfo>& entries, const InventoryDevice& device) {
    return std::any_of(entries.begin(), entries.end(), [&](const PciInfo& p) {
        return upper(p.device_id) == upper(device.device_id) && upper(p.vendor_id) == upper(device.vendor_id) &&
               upper(p.subsystem_device_id) == upper(device.subsystem_device_id) &&
               upper(p.subsystem_vendor_id) == upper(device.subsystem_vendor_id);
    });
}

// An empty list accepts every system. A leading "0x" is taken off the server's ID only, so
// "0x0A1B" matches a model written "0A1B"; the models' own IDs are compared as they stand, case
// included.
bool system_id_matches(const std::vector<ModelInfo>& models, const std::string& system_id) {
    if (models.empty()) return true;
    const std::string id = system_id.starts_with("0x") ? system_id.substr(2) : system_id;
    return std::any_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.system_id == id; });
}

// An entry must agree in all seven fields, build number included; there are no wildcards here,
// unlike in get_valid_os. An empty list gives false, so callers must handle "no restriction"
// themselves.
bool os_check(const std::vector<OperatingSystemInfo>& entries, const OperatingSystemInfo& os) {
    debug("OS check started: ");
    return std::any_of(entries.begin(), entries.end(), [&](const OperatingSystemInfo& e) {
        return e.os_vendor == os.os_vendor && e.os_arch == os.os_arch && e.major_version == os.major_version &&
               e.minor_version == os.minor_version && e.sp_major_version == os.sp_major_version &&
               e.sp_minor_version == os.sp_minor_version && e.build_number == os.build_number;
    });
}

std::vector<OperatingSystemInfo> get_valid_os(const std::vector<OperatingSystemInfo>& entries,
                                              const OperatingSystemInfo& running) {
    debug("get_valid_os() - begin");
    std::vector<OperatingSystemInfo> valid;
    bool flag = false;
    for (const OperatingSystemInfo& entry : entries) {
        const bool arch = (entry.os_arch == "na" && running.os_arch == "x86") || running.os_arch == "na" || flag ||
                          entry.os_arch == running.os_arch;
        if (!arch) {
            debug("get_valid_os() - Os arch check failed");
            flag = false;
            continue;
        }
        // The vendor must agree exactly even for an entry that is open to any release.
        if (entry.os_vendor != running.os_vendor) {
            debug("get_valid_os() - Os vendor check failed");
            flag = true;
            continue;
        }
        flag = true;
        // The version and build number must be equal, while the running service pack may also be a
        // later one: its "major.minor" text must not sort before the entry's. Running "0.0"
        // against an entry asking for "1.0" is refused, "1.0" against "0.0" is accepted.
        const bool same_release = version_of(running) == version_of(entry) &&
                                  running.build_number == entry.build_number &&
                                  !(service_pack_of(running) < service_pack_of(entry));
        // An entry with "0.0" for both version and service pack is a wildcard for the vendor's
        // releases, and its build number is not looked at.
        const bool any_release = version_of(entry) == "0.0" && service_pack_of(entry) == "0.0";
        if (same_release || any_release) valid.push_back(entry);
    }
    debug("get_valid_os() - end");
    return valid;
}

ValidationOutcome validate_package(ActionContext& context) {
    ValidationContext& v = context.validation;
    debug("package validation started");
    // A document that fails to load is only logged here, and its model in the context stays as it
    // was; models_present later turns an empty package or inventory into code 5. The file names
    // are relative, so the working directory must be the one that holds the documents.
    if (PackageXmlLoad package = read_package_xml("package.xml"); package.ok()) v.package = std::move(package.model);
    else debug("Failed to open file with error " + package.error);
    if (DocumentLoad<InventoryModel> inventory = read_inventory_xml("sp_inv.xml"); inventory.ok())
        v.inventory = std::move(inventory.model);
    else debug("Failed to open file with error " + inventory.error);
    (void)ensure_smbios_inventory();
    // Read after ensure_smbios_inventory, whose result is ignored: what counts is whether this
    // file can be loaded.
    if (DocumentLoad<SMBIOSInformation> smbios = read_smbios_inventory("smbios_inv.xml"); smbios.ok())
        v.smbios = std::move(smbios.model);
    else debug("Failed to open file with error " + smbios.error);
    debug(debug_text(v.smbios));

    // An empty selection means no filter. Only the device's name is lower-cased before the search,
    // so the entries of selective_devices must already be in lower case to match. If no device is
    // kept, the list is empty and run_checks ends with 5.
    if (!v.selective_devices.empty()) {
        debug("vec_fqdd list " + std::to_string(v.selective_devices.size()));
        std::vector<InventoryDevice> kept;
        for (const InventoryDevice& device : v.inventory.devices) {
            const std::string fqdd = lower(device.fqdd);
            if (std::find(v.selective_devices.begin(), v.selective_devices.end(), fqdd) == v.selective_devices.end())
                continue;
            debug("Filter fqdd_device " + fqdd);
            kept.push_back(device);
        }
        v.inventory.devices = std::move(kept);
    }

    ValidationOutcome outcome;
    outcome.code = run_checks(v);
    if (outcome.code == 5) debug("Validation error ");

    auto [user_message, dependency_details] = create_validation_xml(v);
    std::string document;
    // The document is read back only to be logged; a failure here leaves the outcome's code and
    // message untouched.
    if (int error = sysio::read_file("validation.xml", document); error == 0)
        log_message(document, LogKind::SupportMarked);
    else
        debug("Failed to read validation.xml " + std::generic_category().message(error));
    if (!dependency_details.empty()) log_message(dependency_details, LogKind::SupportMarked);
    // Only the user message goes back to the caller; the dependency details end in the log.
    outcome.message = std::move(user_message);
    return outcome;
}

}  // namespace parcelon
