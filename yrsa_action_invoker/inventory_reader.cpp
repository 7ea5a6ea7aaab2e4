/*
 * Turns an inventory document into an InventoryModel, which execute_inventory uses to judge the
 * run and complete sp_inv.xml. read_inventory_xml loads the file, checks its encoding and passes
 * the text on to parse_inventory_text. There XmlReader yields one event at a time and
 * InventoryBuilder files it in its model until handle returns false. Elements are recognised by
 * their full path, and a child of a Device goes to the device added last, so events must be
 * handled in document order. Only a file that cannot be read or is not UTF-8 gives a load error;
 * an XML error just ends the reading and keeps what was gathered.
 */
#include "yrsa_action_invoker/inventory_reader.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_lockdown_mgr/brand_details.h"
#include "yrsa_logger/package_log.h"

#include <system_error>

namespace parcelon {

namespace {

// Each path is built from an earlier one, for example "/SVMInventory/Device/Display", so this
// order of definition must stay: constants in one source file are initialised from top to bottom.
const std::string kRoot = "/SVMInventory";
const std::string kDevice = kRoot + "/Device";
const std::string kDeviceDisplay = kDevice + "/Display";
const std::string kApplication = kDevice + "/Application";
const std::string kOperatingSystem = kRoot + "/OperatingSystem";
const std::string kSystem = kRoot + "/System";
const std::string kStatus = kRoot + "/SPStatus";
const std::string kMessage = kStatus + "/Message";

// A value the parser refuses becomes 0, so it cannot be told from a 0 written in the document.
uint64_t unsigned_or_zero(std::string_view text) { return parse_strict_u64(text).value_or(0); }

// The limits passed to the parser are those of int32_t, so that the cast does not cut the number;
// a refused value becomes 0.
int32_t signed_or_zero(std::string_view text) {
    return static_cast<int32_t>(parse_signed_decimal(text, INT32_MIN, INT32_MAX).value_or(0));
}

class InventoryBuilder {
public:
    // Success is assumed until an SPStatus element says otherwise, so a document without one is
    // not taken for a failed inventory: execute_inventory stops when this result is false.
    InventoryBuilder() { model.sp_status.result = true; }

    // False once the reading ends.
    bool handle(XmlEvent event, const XmlReader& reader) {
        switch (event) {
        case XmlEvent::StartElement:
            start(reader.path(), reader.attributes());
            return true;
        case XmlEvent::EndElement:
            // Compares the bare name, not the path: the end of either element stops the reading at
            // whatever depth it stands, and nothing after it reaches the model.
            return reader.name() != "SVMInventory" && reader.name() != "SoftwareComponent";
        case XmlEvent::Text:
            // The text belongs to the message whose start tag came last. It is assigned, not
            // appended, so a later text event in the same message replaces the earlier one.
            if (reader.path() == kMessage && !model.sp_status.messages.empty())
                model.sp_status.messages.back().text = reader.text();
            return true;
        case XmlEvent::CData:
            // CDATA content is not put in the model, not even inside a Message.
            log_message("", LogKind::DebugOnly);
            return true;
        case XmlEvent::EndOfDocument:
            log_message("default() --", LogKind::DebugOnly);
            return false;
        case XmlEvent::Error:
            return false;  // the reader has logged "Error: " and its description
        }
        return true;
    }

    InventoryModel model;

private:
    // The pointer is good only until the next device is added, since the vector may then move its
    // elements; use it at once and do not store it.
    InventoryDevice* last_device() { return model.devices.empty() ? nullptr : &model.devices.back(); }

    void start(const std::string& path, const XmlAttributes& attributes) {
        if (path == kRoot) {
            // The lambda returns whether it knew the attribute's name; the other readers below do
            // the same.
            read_attributes(attributes, [&](std::string_view name, const std::string& value) {
                if (name == "lang") model.lang = value;
                else if (name == "schemaVersion") model.schema_version = value;
                else if (name == "timeStamp") model.time_stamp = value;
                else if (name == "inventoryCollectorVersion") model.inventory_collector_version = value;
                else if (name == "inventoryCollectorName") model.inventory_collector_name = value;
                else return false;
                return true;
            });
        } else if (path == kDevice) {
            // From here on, Display and Application elements go to this device, until the next
            // Device start tag.
            model.devices.push_back(read_device(attributes));
        } else if (path == kDeviceDisplay) {
            if (InventoryDevice* d = last_device()) parse_display_lang(d->displays, attributes);
        } else if (path == kApplication) {
            if (InventoryDevice* d = last_device()) d->applications.push_back(read_application(attributes));
        } else if (path == kOperatingSystem) {
            // execute_inventory adds the running operating system to sp_inv.xml only when this
            // list is empty.
            parse_operating_system_attrs(model.operating_systems, attributes);
        } else if (path == kSystem) {
            read_system(attributes);
        } else if (path == kStatus) {
            read_sp_status_result(model.sp_status, attributes);
        } else if (path == kMessage) {
            append_status_message(model.sp_status, attributes);
        }
    }

    // Attributes the element lacks leave their fields at the InventoryDevice defaults, whereas a
    // number present but unreadable is set to 0.
    static InventoryDevice read_device(const XmlAttributes& attributes) {
        InventoryDevice d;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "componentID") d.component_id = unsigned_or_zero(value);
            else if (name == "bus") d.bus = signed_or_zero(value);
            else if (name == "device") d.device = signed_or_zero(value);
            else if (name == "function") d.function = signed_or_zero(value);
            else if (name == "componentInstance") d.component_instance = signed_or_zero(value);
            else if (name == "vendorID") d.vendor_id = normalize_hex_id(value);
            else if (name == "deviceID") d.device_id = normalize_hex_id(value);
            else if (name == "subDeviceID") d.subsystem_device_id = normalize_hex_id(value);
            else if (name == "subVendorID") d.subsystem_vendor_id = normalize_hex_id(value);
            else if (name == "display") d.display = value;
            else if (name == "acpiID") d.acpi_id = value;
            else if (name == "pnpID") d.pnp_id = value;
            else if (name == "pnpProductID") d.pnp_product_id = value;
            else if (name == "uniqueIdentifier") d.unique_identifier = value;
            else if (name == "FQDD") d.fqdd = value;
            else if (name == "enum") d.enum_id = value;
            else if (name == "context") d.context = value;
            else if (name == "componentCategory") d.component_category = value;
            else return false;
            return true;
        });
        return d;
    }

    // The component type is kept as written; execute_inventory looks for exactly "BIOS" in it
    // before adding a BIOS device of its own.
    static InventoryApplication read_application(const XmlAttributes& attributes) {
        InventoryApplication a;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "componentType") a.component_type = value;
            else if (name == "version") a.version = value;
            else if (name == "display") a.display = value;
            else if (name == "subComponentID") a.subcomponent_id = value;
            else if (name == "impactsTPMmeasurements") a.impacts_tpm_measurements = parse_lenient_flag(value);
            else if (name == "context") a.context = value;
            else return false;
            return true;
        });
        return a;
    }

    // The model holds a single system, so a second System element overwrites the fields it names
    // and leaves the others from the first.
    void read_system(const XmlAttributes& attributes) {
        InventorySystem& s = model.system;
        read_attributes(attributes, [&](std::string_view name, const std::string& value) {
            if (name == "systemID") s.system_id = value;
            else if (name == "display") s.display = value;
            else if (name == "systemIDType") s.system_id_type = value;
            else if (name == "serviceTag") s.service_tag = value;
            else if (name == "name") s.name = value;
            else if (name == "context") s.context = value;
            else return false;
            return true;
        });
    }
};

}  // namespace

// Text that fails at its first event gives a model with no devices and a true status, which
// execute_inventory treats as an inventory without devices.
InventoryModel parse_inventory_text(std::string_view text) {
    XmlReader reader(text);
    InventoryBuilder builder;
    XmlEvent event = reader.next();
    // The reader delivers no start-of-document event; its debug line stands for it once the document has begun.
    if (event != XmlEvent::Error) log_message("default() --", LogKind::DebugOnly);
    while (builder.handle(event, reader)) event = reader.next();
    // The model is a member of the builder, not a local variable, so without std::move it would be
    // copied.
    return std::move(builder.model);
}

DocumentLoad<InventoryModel> read_inventory_xml(const std::string& path) {
    DocumentLoad<InventoryModel> load;
    std::string text;
    if (int err = sysio::read_file(path, text)) {
        load.error = std::generic_category().message(err);
    } else if (!is_valid_utf8(text)) {
        load.error = "the file is not UTF-8 text";
    }
    // On failure the builder has not run, so the model is returned as DocumentLoad created it.
    if (!load.ok()) {
        log_message("Failed to read inventory " + load.error, LogKind::DebugOnly);
        return load;
    }
    // Gets the raw text, and only once it is known to be valid UTF-8.
    get_brand_details(text);
    load.model = parse_inventory_text(text);
    return load;
}

}  // namespace parcelon
