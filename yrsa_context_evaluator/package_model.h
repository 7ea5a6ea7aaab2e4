#pragma once

#include "yrsa_common_utility/xml_reader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

// The records of package.xml. Every record is a plain value: a copy is a deep copy, and a default-constructed
// record is the empty one (empty texts and lists, zeros, flags false).

struct Display {
    std::string lang;
    std::string cdata;
    bool operator==(const Display&) const = default;
};

struct PciInfo {
    std::string device_id;
    std::string vendor_id;
    std::string subsystem_device_id;
    std::string subsystem_vendor_id;
    bool operator==(const PciInfo&) const = default;
};

struct PnpInfo {
    std::string pnp_id;
    std::string acpi_id;
    std::string pnp_product_id;
    bool operator==(const PnpInfo&) const = default;
};

struct OperatingSystemInfo {
    std::vector<Display> display;
    std::string os_code;
    std::string os_vendor;
    std::string os_arch;
    std::string os_type;
    std::string major_version;
    std::string minor_version;
    std::string sp_major_version;
    std::string sp_minor_version;
    std::string build_number;
    std::string revision_number;
    bool preinstallation_environment = false;
    uint32_t suite_mask = 0;
    bool operator==(const OperatingSystemInfo&) const = default;
};

struct ModelInfo {
    std::vector<Display> display;
    std::string system_id;
    bool operator==(const ModelInfo&) const = default;
};

struct BrandInfo {
    std::vector<Display> display;
    std::vector<ModelInfo> models;
    std::string key;
    std::string prefix;
    bool operator==(const BrandInfo&) const = default;
};

struct ApplicabilityRange {
    std::string min_version;
    std::string max_version;
    bool operator==(const ApplicabilityRange&) const = default;
};

struct SignatureInfo {
    std::string sign_file;
    std::string pub_key_store_file;
    bool operator==(const SignatureInfo&) const = default;
};

// One Dependency or SoftDependency of a device.
struct DependencyInfo {
    std::string component_type;
    std::string unique_identifiers;
    std::string version;
    std::string prerequisite;
    std::string path;
    std::string release_id;
    std::string context;
    uint64_t component_id = 0;
    bool reboot_to_continue = false;
    bool is_pci = false;
    std::vector<Display> display;
    std::vector<OperatingSystemInfo> operating_systems;
    std::vector<OperatingSystemInfo> dep_operating_systems;
    std::vector<PciInfo> pci_infos;
    std::vector<PciInfo> dep_pci_infos;
    PnpInfo pnp;
    BrandInfo brand;
    bool operator==(const DependencyInfo&) const = default;
};

struct SupportedDevice {
    uint64_t component_id = 0;
    std::string unique_identifiers;
    bool embedded = false;
    bool is_pci = false;
    std::vector<PciInfo> pci_infos;
    PnpInfo pnp;
    std::vector<Display> display;
    std::vector<DependencyInfo> dependencies;
    std::vector<DependencyInfo> soft_dependencies;
    std::vector<ApplicabilityRange> applicability;
    // Rollback information (a second RollbackInformation overwrites).
    std::string rollback_identifier;
    std::string rollback_volume;
    std::string fmp_wrapper_identifier;
    std::string fmp_wrapper_version;
    std::string fmp_identifier;
    std::string field_service;
    std::string alternate_rollback_identifier;
    uint32_t rollback_timeout = 0;
    bool impacts_tpm_measurements = false;
    // Payload image (each Image attribute overwrites).
    std::string image_type;
    std::string image_id;
    std::string image_version;
    std::string image_filename;
    bool image_skip = false;
    bool pqc_validation_required = false;
    std::vector<SignatureInfo> signature_infos;
    bool operator==(const SupportedDevice&) const = default;
};

struct FmpWrapperInfo {
    std::string identifier;
    std::string name;
    std::string file_path_name;
    std::string driver_file_name;
    std::string vendor_code;
    std::string vendor_code_type;
    bool digital_signature = false;
    bool inventory_supported = false;
    std::string inventory_source;
    bool update_supported = false;
    bool update_rollback = false;
    bool operator==(const FmpWrapperInfo&) const = default;
};

struct InfoLink {
    std::vector<Display> display;
    std::string url;
    bool operator==(const InfoLink&) const = default;
};

struct PackageModel {
    std::string schema_version;
    std::string release_id;
    std::string release_date;
    std::string vendor_version;
    std::string zorv_version;
    std::string package_type;
    std::string xml_gen_version;
    std::string path;
    std::string package_id;
    std::string date_time;
    std::string hash_md5;
    std::string identifier;
    std::string predecessor_id;
    std::string sign_file;
    std::string hash;
    std::string hash_algorithm;
    std::string reboot_context;
    std::string container_power_cycle_context;
    uint64_t size = 0;
    bool reboot_required = false;
    bool container_power_cycle_required = false;
    bool supports_selective_update = false;
    bool disable_supported_system_display = false;
    // Text of the last Name/Display and Description/Display read, whatever its language.
    std::string name;
    std::string description;
    std::vector<Display> name_display;
    std::vector<Display> description_display;
    std::vector<Display> component_type_display;
    std::vector<Display> lu_category_display;
    std::vector<Display> category_display;
    std::vector<Display> install_instruction_display;
    std::vector<Display> revision_history_display;
    std::string component_type;
    std::string lu_category;
    std::string category;
    std::string install_instruction_file_name;
    std::string install_instruction_type_code;
    InfoLink important_info;
    InfoLink external_additional_info;
    bool supported_systems_display = false;
    std::vector<BrandInfo> supported_systems;
    std::vector<OperatingSystemInfo> supported_operating_systems;
    std::vector<OperatingSystemInfo> unsupported_operating_systems;
    std::vector<SupportedDevice> devices;
    FmpWrapperInfo fmp_wrapper;
    // The activation-rule engine reads the rules from the file itself; only their presence is kept.
    bool has_activation_rules = false;
    // True when anything at all was read.
    bool is_populated = false;
    bool operator==(const PackageModel&) const = default;
};

// Fills a model from the reader's events. The reading ends at the first end of an element named
// "SoftwareComponent" (at any depth), at the end of the document or at a reader error; what was read is kept.
PackageModel parse_package_elements(XmlReader& reader);

// Attribute-list readers shared with the inventory document reader. Each appends one new record to the list.
void parse_display_lang(std::vector<Display>& list, const XmlAttributes& attributes);
void parse_operating_system_attrs(std::vector<OperatingSystemInfo>& list, const XmlAttributes& attributes);
void read_pci_info(std::vector<PciInfo>& list, const XmlAttributes& attributes);

// One PCI identifier in its normal form: "0x" + lower-case hexadecimal, at least two digits ("4D" -> "0x4d",
// "5" -> "0x05"); "0x0000" after a "Failed with error : " debug line when the text is not a hexadecimal number.
std::string normalize_hex_id(std::string_view text);

}  // namespace parcelon
