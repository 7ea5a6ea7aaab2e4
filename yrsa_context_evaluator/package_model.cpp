/*
 * Builds a PackageModel from the events of an XmlReader by comparing whole element paths. Start
 * events carry attributes into the model and add entries to its lists; a CDATA event fills the
 * newest entry of the Display list for its path. Because events come in document order, a nested
 * element belongs to the last entry of its parent's list, so a parent has to be appended when it
 * opens, before its children arrive. PCI ids are brought to one hex form on the way in, while
 * versions, dates and hashes stay as text.
 */
#include "yrsa_context_evaluator/package_model.h"

#include "yrsa_logger/package_log.h"

#include <cinttypes>
#include <cstdio>

namespace parcelon {

namespace {

// These strings are built at start-up in the order written here, so a path must stand below the
// one it extends.
const std::string kRoot = "/SoftwareComponent";
const std::string kDevice = kRoot + "/SupportedDevices/Device";
const std::string kDependency = kDevice + "/Dependency";
const std::string kSoftDependency = kDevice + "/SoftDependency";
const std::string kFmp = kRoot + "/FMPWrappers/FMPWrapperInformation";
const std::string kImage = kDevice + "/PayloadConfiguration/Image";
const std::string kBrand = kRoot + "/SupportedSystems/Brand";
const std::string kSupportedOs = kRoot + "/SupportedOperatingSystems/OperatingSystem";

// The pointer leads into the vector and is good only until the next push_back on that list, so
// callers fetch it anew for each event instead of keeping it.
template <typename T>
T* last(std::vector<T>& list) {
    return list.empty() ? nullptr : &list.back();
}

// A strict value that does not have its form is treated as absent: the field keeps what it holds.
void log_invalid_value(std::string_view name, const std::string& value) {
    log_message("Ignored attribute " + std::string(name) + " with invalid value '" + value + "'", LogKind::DebugOnly);
}

// The width of the field selects the parser: "4294967296" is taken by a 64-bit field but rejected
// for a 32-bit one. Use it with 32-bit or 64-bit unsigned fields only, as a narrower type would
// silently cut down the 32-bit result.
template <typename T>
void take_number(std::string_view name, const std::string& value, T& field) {
    std::optional<T> parsed;
    if constexpr (sizeof(T) == sizeof(uint64_t)) parsed = parse_strict_u64(value);
    else parsed = parse_strict_u32(value);
    if (parsed) field = *parsed;
    else log_invalid_value(name, value);
}

// Spellings such as "True" or "1" are rejected and leave the flag at its earlier value, unlike
// parse_lenient_flag, which would turn them into false.
void take_flag(std::string_view name, const std::string& value, bool& field) {
    if (auto parsed = parse_strict_flag(value)) field = *parsed;
    else log_invalid_value(name, value);
}

// Writes into the existing struct, so a repeated element replaces only the values whose attributes
// it carries.
void read_pnp(PnpInfo& pnp, const XmlAttributes& attributes) {
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name == "PNPID") pnp.pnp_id = value;
        else if (name == "ACPIID") pnp.acpi_id = value;
        else if (name == "PnPProductID") pnp.pnp_product_id = value;
        else return false;
        return true;
    });
}

// The model is added even when systemID is missing, because a Display element inside it looks for
// its place in the last entry.
void append_model(std::vector<ModelInfo>& models, const XmlAttributes& attributes) {
    ModelInfo model;
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name != "systemID") return false;
        model.system_id = value;
        return true;
    });
    models.push_back(std::move(model));
}

void append_dependency(std::vector<DependencyInfo>& list, const XmlAttributes& attributes) {
    DependencyInfo dep;
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name == "componentType") dep.component_type = value;
        else if (name == "uniqueIdentifiers") dep.unique_identifiers = value;
        else if (name == "version") dep.version = value;
        else if (name == "prerequisite") dep.prerequisite = value;
        else if (name == "path") dep.path = value;
        else if (name == "releaseID") dep.release_id = value;
        else if (name == "context") dep.context = value;
        else if (name == "componentID") take_number(name, value, dep.component_id);
        else if (name == "rebootToContinue") take_flag(name, value, dep.reboot_to_continue);
        else return false;
        // An attribute with a malformed number or flag still counts as taken, so it gets the
        // invalid-value message and not the unknown-attribute one as well.
        return true;
    });
    // Appended at the start event, when only the attributes are known. The operating systems, PCI
    // data and brand nested in the dependency reach it later through dependency_at.
    list.push_back(std::move(dep));
}

// Holds the model while it grows; the lists inside it are the only record of which parent is
// current. An object serves for one run, since finish() moves the model out.
class PackageParser {
public:
    PackageModel run(XmlReader& reader) {
        for (;;) {
            switch (reader.next()) {
            case XmlEvent::StartElement:
                on_start(reader.path(), reader.attributes());
                break;
            case XmlEvent::CData:
                on_cdata(reader.path(), reader.text());
                break;
            case XmlEvent::EndElement:
                // At an end event path() has already lost the element, so the local name is
                // compared. Parsing stops here and anything after this end tag is left unread.
                if (reader.name() == "SoftwareComponent") return finish();
                break;
            // Plain character data is dropped: a Display written as <Display
            // lang="en">Abc</Display> yields an entry with its language but no text, because
            // on_cdata is the only place that stores one.
            case XmlEvent::Text:
                break;
            case XmlEvent::EndOfDocument:
            // A fault in the XML is handled like the end of the text: what was gathered before it
            // is still returned. The model itself does not tell the two cases apart; the message
            // stays in the reader.
            case XmlEvent::Error:
                return finish();
            }
        }
    }

private:
    PackageModel finish() {
        // Compared with a fresh model before the move, while the gathered data is still in place.
        // A text in which no known path or attribute changed anything therefore comes out as not
        // populated.
        model_.is_populated = !(model_ == PackageModel{});
        return std::move(model_);
    }

    // The dependency (or soft dependency) of the last device that `path` lies in, with the rest of the path after
    // the dependency element itself.
    DependencyInfo* dependency_at(const std::string& path, std::string_view& rest) {
        // Neither prefix begins with the other, so a path matches one of them at most and the
        // order of the two tries does not matter.
        for (bool soft : {false, true}) {
            const std::string& prefix = soft ? kSoftDependency : kDependency;
            if (!path.starts_with(prefix)) continue;
            // The prefix must end at an element boundary. Without this check a sibling such as
            // Device/DependencyList would pass for a Dependency, with "List" as the rest.
            if (path.size() != prefix.size() && path[prefix.size()] != '/') continue;
            // For .../Dependency/DepBrand/Display the rest is "/DepBrand/Display"; for the
            // dependency element itself it is empty. It is a view into the path, so it must not
            // outlive that string.
            rest = std::string_view(path).substr(prefix.size());
            SupportedDevice* device = last(model_.devices);
            if (!device) return nullptr;
            return last(soft ? device->soft_dependencies : device->dependencies);
        }
        return nullptr;
    }

    // The list a Display element at `path` belongs to; null for every other path.
    std::vector<Display>* display_list(const std::string& path) {
        // on_start asks this for every element that opens, so the cheap suffix test comes first:
        // each comparison below that adds to a constant builds a temporary string.
        if (!path.ends_with("/Display")) return nullptr;
        if (path == kRoot + "/Name/Display") return &model_.name_display;
        if (path == kRoot + "/Description/Display") return &model_.description_display;
        if (path == kRoot + "/ComponentType/Display") return &model_.component_type_display;
        if (path == kRoot + "/LUCategory/Display") return &model_.lu_category_display;
        if (path == kRoot + "/Category/Display") return &model_.category_display;
        if (path == kRoot + "/InstallInstruction/Display") return &model_.install_instruction_display;
        if (path == kRoot + "/RevisionHistory/Display") return &model_.revision_history_display;
        if (path == kRoot + "/ImportantInfo/Display") return &model_.important_info.display;
        if (path == kRoot + "/ExternalAdditionalInfo/Display") return &model_.external_additional_info.display;
        // From here on the list sits inside an entry of another list. The last entry is the
        // element still open, so the Display of a second Brand goes to the second brand.
        if (path == kBrand + "/Display") {
            auto* brand = last(model_.supported_systems);
            return brand ? &brand->display : nullptr;
        }
        if (path == kBrand + "/Model/Display") {
            auto* brand = last(model_.supported_systems);
            auto* model = brand ? last(brand->models) : nullptr;
            return model ? &model->display : nullptr;
        }
        if (path == kSupportedOs + "/Display") {
            auto* os = last(model_.supported_operating_systems);
            return os ? &os->display : nullptr;
        }
        if (path == kDevice + "/Display") {
            auto* device = last(model_.devices);
            return device ? &device->display : nullptr;
        }
        // Working on the rest of the path lets hard and soft dependencies share the comparisons
        // below.
        std::string_view rest;
        if (DependencyInfo* dep = dependency_at(path, rest)) {
            if (rest == "/Display") return &dep->display;
            if (rest == "/OperatingSystem/Display") {
                auto* os = last(dep->operating_systems);
                return os ? &os->display : nullptr;
            }
            if (rest == "/DepOperatingSystem/Display") {
                auto* os = last(dep->dep_operating_systems);
                return os ? &os->display : nullptr;
            }
            // A dependency holds one brand as a plain member, not a list, so no check for an
            // existing entry is needed here.
            if (rest == "/DepBrand/Display") return &dep->brand.display;
            if (rest == "/DepBrand/DepModel/Display") {
                auto* model = last(dep->brand.models);
                return model ? &model->display : nullptr;
            }
        }
        return nullptr;
    }

    void on_cdata(const std::string& path, const std::string& text) {
        std::vector<Display>* list = display_list(path);
        // The entry was appended when the Display element opened. CDATA at any path without a
        // Display list is dropped here.
        if (!list || list->empty()) return;
        // The text is assigned, not appended. If a comment splits the CDATA of one Display, the
        // reader delivers two events and the second text replaces the first.
        list->back().cdata = text;
        // The language plays no part in this choice: with an "en" Display followed by a "ja" one,
        // the model's name ends up as the "ja" text.
        if (path == kRoot + "/Name/Display") model_.name = text;
        else if (path == kRoot + "/Description/Display") model_.description = text;
    }

    // Dispatches on the full path, with Display elements first since they occur under many
    // parents. A path that matches no branch is passed over without a log entry, whereas unknown
    // attributes of the known elements are reported by read_attributes.
    void on_start(const std::string& path, const XmlAttributes& attributes) {
        if (std::vector<Display>* list = display_list(path)) {
            parse_display_lang(*list, attributes);
        } else if (path == kRoot) {
            read_root(attributes);
        } else if (path == kRoot + "/ComponentType") {
            read_value(attributes, model_.component_type);
        } else if (path == kRoot + "/LUCategory") {
            read_value(attributes, model_.lu_category);
        } else if (path == kRoot + "/Category") {
            read_value(attributes, model_.category);
        } else if (path == kRoot + "/InstallInstruction") {
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "fileName") model_.install_instruction_file_name = value;
                else if (name == "typeCode") model_.install_instruction_type_code = value;
                else return false;
                return true;
            });
        } else if (path == kRoot + "/ImportantInfo") {
            read_url(attributes, model_.important_info);
        } else if (path == kRoot + "/ExternalAdditionalInfo") {
            read_url(attributes, model_.external_additional_info);
        } else if (path == kRoot + "/SupportedSystems") {
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name != "display") return false;
                // Lenient on purpose of form: any value but "true" stores false and no
                // invalid-value message is written.
                model_.supported_systems_display = parse_lenient_flag(value);
                return true;
            });
        } else if (path == kBrand) {
            BrandInfo brand;
            read_brand_key(attributes, brand);
            model_.supported_systems.push_back(std::move(brand));
        } else if (path == kBrand + "/Model") {
            if (auto* brand = last(model_.supported_systems)) append_model(brand->models, attributes);
        } else if (path == kSupportedOs) {
            parse_operating_system_attrs(model_.supported_operating_systems, attributes);
        } else if (path == kRoot + "/UnsupportedOperatingSystems/OperatingSystem") {
            parse_operating_system_attrs(model_.unsupported_operating_systems, attributes);
        } else if (path == kDevice) {
            read_device(attributes);
        } else if (path.starts_with(kDevice + "/")) {
            // none
            on_device_child(path, attributes);
        } else if (path == kFmp) {
            read_fmp(attributes);
        } else if (path == kFmp + "/Inventory") {
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "supported") take_flag(name, value, model_.fmp_wrapper.inventory_supported);
                else if (name == "source") model_.fmp_wrapper.inventory_source = value;
                else return false;
                return true;
            });
        } else if (path == kFmp + "/Update") {
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "supported") take_flag(name, value, model_.fmp_wrapper.update_supported);
                else if (name == "rollback") take_flag(name, value, model_.fmp_wrapper.update_rollback);
                else return false;
                return true;
            });
        } else if (path == kRoot + "/ActivationRules") {
            // Only the presence of the element is recorded; neither its attributes nor its
            // children are read.
            model_.has_activation_rules = true;
        }
    }

    void on_device_child(const std::string& path, const XmlAttributes& attributes) {
        // Children of a device always go to the device opened last, which is the one that encloses
        // them.
        SupportedDevice* device = last(model_.devices);
        if (!device) return;
        if (path == kDevice + "/PCIInfo") {
            read_pci_info(device->pci_infos, attributes);
            // Set by the element itself, so a PCIInfo without usable ids still marks the device as
            // PCI.
            device->is_pci = true;
        } else if (path == kDevice + "/PnPInfo") {
            read_pnp(device->pnp, attributes);
        } else if (path == kDevice + "/Applicability") {
            ApplicabilityRange range;
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "minVersion") range.min_version = value;
                else if (name == "maxVersion") range.max_version = value;
                else return false;
                return true;
            });
            // Each Applicability element adds a range of its own; a bound that is not given keeps
            // its default, and the versions are not compared or checked here.
            device->applicability.push_back(std::move(range));
        } else if (path == kDevice + "/RollbackInformation") {
            read_rollback(*device, attributes);
        } else if (path == kImage) {
            read_image(*device, attributes);
        } else if (path == kImage + "/SignatureInfo") {
            SignatureInfo signature;
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "signFile") signature.sign_file = value;
                else if (name == "PubKeyStoreFile") signature.pub_key_store_file = value;
                else return false;
                return true;
            });
            // Signatures are collected on the device, not per image, so those of several Image
            // elements end up in one list in document order.
            device->signature_infos.push_back(std::move(signature));
        } else if (path == kDependency) {
            append_dependency(device->dependencies, attributes);
        } else if (path == kSoftDependency) {
            append_dependency(device->soft_dependencies, attributes);
        } else {
            std::string_view rest;
            // Everything deeper than the dependency element lands here, and the rest of the path
            // then says which child it is.
            if (DependencyInfo* dep = dependency_at(path, rest)) on_dependency_child(*dep, rest, attributes);
        }
    }

    // Needs no parser state beyond the dependency passed in, and so treats hard and soft ones
    // alike. A rest it does not know is ignored.
    static void on_dependency_child(DependencyInfo& dep, std::string_view rest, const XmlAttributes& attributes) {
        if (rest == "/OperatingSystem") {
            parse_operating_system_attrs(dep.operating_systems, attributes);
        } else if (rest == "/DepOperatingSystem") {
            parse_operating_system_attrs(dep.dep_operating_systems, attributes);
        } else if (rest == "/PCIInfo") {
            read_pci_info(dep.pci_infos, attributes);
            dep.is_pci = true;
        } else if (rest == "/DepPCIInfo") {
            read_pci_info(dep.dep_pci_infos, attributes);
            // PCIInfo and DepPCIInfo fill separate lists but set the same flag, so is_pci alone
            // does not tell which list has entries.
            dep.is_pci = true;
        } else if (rest == "/PnPInfo") {
            read_pnp(dep.pnp, attributes);
        } else if (rest == "/DepBrand") {
            // Filled in place: another DepBrand in the same dependency replaces key and prefix,
            // while its DepModel elements are added to the same models list.
            read_brand_key(attributes, dep.brand);
        } else if (rest == "/DepBrand/DepModel") {
            append_model(dep.brand.models, attributes);
        }
    }

    // If the element has no value attribute, the field keeps what it held.
    static void read_value(const XmlAttributes& attributes, std::string& field) {
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name != "value") return false;
            field = value;
            return true;
        });
    }

    static void read_url(const XmlAttributes& attributes, InfoLink& link) {
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name != "URL") return false;
            link.url = value;
            return true;
        });
    }

    static void read_brand_key(const XmlAttributes& attributes, BrandInfo& brand) {
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "key") brand.key = value;
            else if (name == "prefix") brand.prefix = value;
            else return false;
            return true;
        });
    }

    // Attribute names are matched exactly, including case. Texts such as dates, hashes and
    // versions are stored unchecked; only size and the four flags must have a strict form, and a
    // bad one leaves its field as it was.
    void read_root(const XmlAttributes& attributes) {
        PackageModel& m = model_;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "schemaVersion") m.schema_version = value;
            else if (name == "releaseID") m.release_id = value;
            else if (name == "releaseDate") m.release_date = value;
            else if (name == "vendorVersion") m.vendor_version = value;
            else if (name == "zorvVersion") m.zorv_version = value;
            else if (name == "packageType") m.package_type = value;
            else if (name == "xmlGenVersion") m.xml_gen_version = value;
            else if (name == "path") m.path = value;
            else if (name == "packageID") m.package_id = value;
            else if (name == "dateTime") m.date_time = value;
            else if (name == "hashMD5") m.hash_md5 = value;
            else if (name == "identifier") m.identifier = value;
            else if (name == "predecessorID") m.predecessor_id = value;
            else if (name == "signFile") m.sign_file = value;
            else if (name == "hash") m.hash = value;
            else if (name == "hashAlgorithm") m.hash_algorithm = value;
            else if (name == "rebootContext") m.reboot_context = value;
            else if (name == "containerPowerCycleContext") m.container_power_cycle_context = value;
            else if (name == "size") take_number(name, value, m.size);
            else if (name == "rebootRequired") take_flag(name, value, m.reboot_required);
            else if (name == "containerPowerCycleRequired") take_flag(name, value, m.container_power_cycle_required);
            else if (name == "supportsSelectiveUpdate") take_flag(name, value, m.supports_selective_update);
            else if (name == "disableSupportedSystemDisplay") take_flag(name, value, m.disable_supported_system_display);
            else return false;
            return true;
        });
    }

    void read_device(const XmlAttributes& attributes) {
        SupportedDevice device;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "componentID") take_number(name, value, device.component_id);
            else if (name == "uniqueIdentifiers") device.unique_identifiers = value;
            else if (name == "embedded") device.embedded = parse_lenient_flag(value);
            else return false;
            return true;
        });
        // From this point last(model_.devices) yields this device, which on_device_child,
        // display_list and dependency_at rely on until the next Device opens.
        model_.devices.push_back(std::move(device));
    }

    // The values go straight into the device. The timeout must be a plain unsigned decimal, so
    // "30s" is logged and leaves rollback_timeout unchanged.
    static void read_rollback(SupportedDevice& d, const XmlAttributes& attributes) {
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "rollbackIdentifier") d.rollback_identifier = value;
            else if (name == "rollbackVolume") d.rollback_volume = value;
            else if (name == "fmpWrapperIdentifier") d.fmp_wrapper_identifier = value;
            else if (name == "fmpWrapperVersion") d.fmp_wrapper_version = value;
            else if (name == "fmpIdentifier") d.fmp_identifier = value;
            else if (name == "fieldService") d.field_service = value;
            else if (name == "alternateRollbackIdentifier") d.alternate_rollback_identifier = value;
            else if (name == "rollbackTimeout") take_number(name, value, d.rollback_timeout);
            else if (name == "impactsTPMmeasurements") take_flag(name, value, d.impacts_tpm_measurements);
            else return false;
            return true;
        });
    }

    // A device has one set of image fields, so a later Image element overwrites the attributes it
    // shares with an earlier one.
    static void read_image(SupportedDevice& d, const XmlAttributes& attributes) {
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "type") d.image_type = value;
            else if (name == "id") d.image_id = value;
            else if (name == "version") d.image_version = value;
            else if (name == "filename") d.image_filename = value;
            else if (name == "skip") take_flag(name, value, d.image_skip);
            else if (name == "PQCValidationRequired") {
                // Lenient, unlike skip above: "TRUE" is stored as false. The log line shows the
                // raw value beside the result so that such a case can be recognised.
                d.pqc_validation_required = parse_lenient_flag(value);
                log_message("Parsed Image PQCValidationRequired: value='" + value +
                                "', parsed=" + (d.pqc_validation_required ? "true" : "false"),
                            LogKind::DebugOnly);
            } else {
                return false;
            }
            return true;
        });
    }

    // The model has a single wrapper, which the Inventory and Update children also write to; a
    // further FMPWrapperInformation element writes over the same fields.
    void read_fmp(const XmlAttributes& attributes) {
        FmpWrapperInfo& f = model_.fmp_wrapper;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "identifier") f.identifier = value;
            else if (name == "name") f.name = value;
            else if (name == "filePathName") f.file_path_name = value;
            else if (name == "driverFileName") f.driver_file_name = value;
            else if (name == "vendorCode") f.vendor_code = value;
            else if (name == "vendorCodeType") f.vendor_code_type = value;
            else if (name == "digitalSignature") take_flag(name, value, f.digital_signature);
            else return false;
            return true;
        });
    }

    PackageModel model_;
};

// Gives 0 to 15, for example 11 for 'b' or 'B', and -1 for any other character; the caller must
// test for -1 before using the result as a digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim_white_space(std::string_view text) {
    const char* blanks = " \t\r\n\f\v";
    auto first = text.find_first_not_of(blanks);
    // Text made up of blanks only gives an empty view, which read_pci_info takes as "no value".
    if (first == std::string_view::npos) return {};
    auto end = text.find_last_not_of(blanks);
    // end is the index of the last character kept, hence the +1: for " 1A " first is 1 and end is
    // 2, so two characters remain.
    return text.substr(first, end - first + 1);
}

}  // namespace

// A new parser for each call keeps models apart; the reader is consumed up to the point where the
// parser stops.
PackageModel parse_package_elements(XmlReader& reader) { return PackageParser().run(reader); }

// Adds an entry even without a lang attribute, because on_cdata stores the text in the last entry
// and would otherwise drop it or overwrite the previous language's text.
void parse_display_lang(std::vector<Display>& list, const XmlAttributes& attributes) {
    Display display;
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name != "lang") return false;
        display.lang = value;
        return true;
    });
    list.push_back(std::move(display));
}

void parse_operating_system_attrs(std::vector<OperatingSystemInfo>& list, const XmlAttributes& attributes) {
    OperatingSystemInfo os;
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name == "osCode") os.os_code = value;
        else if (name == "osVendor") os.os_vendor = value;
        else if (name == "osArch") os.os_arch = value;
        else if (name == "osType") os.os_type = value;
        else if (name == "majorVersion") os.major_version = value;
        else if (name == "minorVersion") os.minor_version = value;
        else if (name == "spMajorVersion") os.sp_major_version = value;
        else if (name == "spMinorVersion") os.sp_minor_version = value;
        else if (name == "buildNumber") os.build_number = value;
        else if (name == "revisionNumber") os.revision_number = value;
        else if (name == "preinstallationEnvironment") take_flag(name, value, os.preinstallation_environment);
        else if (name == "suiteMask") take_number(name, value, os.suite_mask);
        else return false;
        return true;
    });
    // Version parts are kept as text, while suiteMask must be decimal: "256" is taken, "0x100" is
    // logged and the default stays.
    list.push_back(std::move(os));
}

// Loops over the attributes itself instead of using read_attributes, because values are trimmed
// and blank ones skipped before the name is looked at. An entry is added even if no id was given.
void read_pci_info(std::vector<PciInfo>& list, const XmlAttributes& attributes) {
    PciInfo pci;
    for (const auto& attribute : attributes) {
        std::string_view value = trim_white_space(attribute.value);
        // Without this skip a blank id would reach normalize_hex_id and become "0x0000" instead of
        // staying at its default. A blank attribute with an unknown name is not logged either.
        if (value.empty()) continue;
        if (attribute.name == "deviceID") pci.device_id = normalize_hex_id(value);
        else if (attribute.name == "vendorID") pci.vendor_id = normalize_hex_id(value);
        else if (attribute.name == "subDeviceID") pci.subsystem_device_id = normalize_hex_id(value);
        else if (attribute.name == "subVendorID") pci.subsystem_vendor_id = normalize_hex_id(value);
        else log_unknown_attribute(attribute.name, std::source_location::current());
    }
    list.push_back(std::move(pci));
}

// Reads the text as a signed 64-bit hex number and writes it back in lower case with a 0x prefix:
// "1A2B" gives "0x1a2b". Malformed or out-of-range text is logged and gives "0x0000".
std::string normalize_hex_id(std::string_view text) {
    std::string_view rest = text;
    // Only a lower-case prefix is removed, and the sign is looked for after it. "0x-1" is
    // therefore a number, while "-0x1" and "0X1" fail at the letter x.
    if (rest.starts_with("0x")) rest.remove_prefix(2);
    std::string_view digits = rest;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Digits are taken left to right, so the first problem met is the one reported.
    const char* problem = nullptr;
    uint64_t magnitude = 0;
    // The range of a signed 64-bit integer, whose negative side reaches one further than the
    // positive one.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    // The order of the tests decides the message: "0x" leaves nothing and counts as empty, while
    // "0x-" leaves a sign without digits and counts as an invalid digit.
    if (rest.empty()) {
        problem = "cannot parse integer from empty string";
    } else if (digits.empty()) {
        problem = "invalid digit found in string";
    } else {
        for (char c : digits) {
            int d = hex_digit(c);
            if (d < 0) {
                problem = "invalid digit found in string";
                break;
            }
            // Tested before multiplying, since unsigned arithmetic would wrap unnoticed. With the
            // positive limit, a magnitude of 0x7ffffffffffffff still accepts the digit f, giving
            // exactly the limit, while 0x800000000000000 accepts no further digit.
            if (magnitude > (limit - static_cast<uint64_t>(d)) / 16) {
                problem = negative ? "number too small to fit in target type" : "number too large to fit in target type";
                break;
            }
            magnitude = magnitude * 16 + static_cast<uint64_t>(d);
        }
    }
    if (problem) {
        log_message(std::string("Failed with error : ") + problem, LogKind::DebugOnly);
        return "0x0000";
    }
    // Two's complement negation in unsigned arithmetic, which is well defined even for a magnitude
    // of 2^63: "-1" becomes 0xffffffffffffffff.
    uint64_t value = negative ? ~magnitude + 1 : magnitude;
    char buffer[24];
    // Pads to two digits only, so "0005" becomes "0x05" and a parsed zero "0x00", distinct from
    // the "0x0000" of a failure. The longest result takes 19 bytes with its terminator and fits
    // the buffer.
    std::snprintf(buffer, sizeof buffer, "0x%02" PRIx64, value);
    return buffer;
}

}  // namespace parcelon
