/*
 * Makes sure the SMBIOS identity file exists and reads it into a plain record. The existence check
 * looks in the temporary folder and asks the bridge only when the file is missing. The reader then
 * walks the XML events, takes the attributes of the root element and stops at its end tag, so
 * whatever follows is not looked at.
 */
#include "yrsa_action_invoker/smbios_inventory.h"

#include "yrsa_YrsaBaseUtils/smbios/smbios_identity.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_common_utility/xml_reader.h"
#include "yrsa_logger/package_log.h"

#include <sys/stat.h>
#include <system_error>

namespace parcelon {

namespace {

const char* const kSmbiosFileName = "smbios_inv.xml";

void read_identity(SMBIOSInformation& info, const XmlAttributes& attributes) {
    // Names are compared exactly, letter case included. The callback returns false for a name that
    // is not one of the six, and the record stays unchanged.
    read_attributes(attributes, [&](std::string_view name, const std::string& value) {
        if (name == "BiosVersion") info.bios_version = value;
        else if (name == "SystemId") info.system_id = value;
        else if (name == "ServiceTag") info.service_tag = value;
        else if (name == "ProductName") info.product_name = value;
        else if (name == "VendorName") info.vendor_name = value;
        else if (name == "OEMName") info.oem_name = value;
        else return false;
        return true;
    });
}

}  // namespace

std::string debug_text(const SMBIOSInformation& i) {
    return "SMBIOSInformation { bios_version: " + debug_quote(i.bios_version) + ", system_id: " +
           debug_quote(i.system_id) + ", service_tag: " + debug_quote(i.service_tag) + ", product_name: " +
           debug_quote(i.product_name) + ", oem_name: " + debug_quote(i.oem_name) + ", vendor_name: " +
           debug_quote(i.vendor_name) + " }";
}

bool ensure_smbios_inventory() {
    std::string folder = get_temp_dir_path();
    log_message("tempdir path " + folder, LogKind::DebugOnly);
    struct stat st;
    // Only existence is tested, so an empty or damaged file also counts as present and is not
    // regenerated.
    if (::stat(join_path_text(folder, kSmbiosFileName).c_str(), &st) == 0) {
        log_message("smbios file exist", LogKind::DebugOnly);
        return true;
    }
    // Only the low byte of the result decides: 0x01 gives true, 0x100 gives false.
    return (getsmbiosinventory() & 0xFF) != 0;
}

DocumentLoad<SMBIOSInformation> read_smbios_inventory(const std::string& path) {
    DocumentLoad<SMBIOSInformation> load;
    std::string text;
    // A nonzero result is an error number; its text goes into load.error and the model keeps its
    // empty fields.
    if (int err = sysio::read_file(path, text)) {
        load.error = std::generic_category().message(err);
        return load;
    }
    XmlReader reader(text);
    bool started = false;
    for (;;) {
        XmlEvent event = reader.next();
        // The reader delivers no start-of-document event; its debug line stands for it once the document has begun.
        if (!started && event != XmlEvent::Error) log_message("default()", LogKind::DebugOnly);
        // Set on the first event of any kind, so the extra line appears at most once. A start tag,
        // a text and an end tag log "default()" twice: once for the beginning, once for the text.
        started = true;
        switch (event) {
        case XmlEvent::StartElement:
            // The full path is compared, so an element of the same name nested deeper is logged as
            // invalid and not read. An unexpected element does not end the reading.
            if (reader.path() == "/SMBIOSInventory") read_identity(load.model, reader.attributes());
            else log_message("Invalid node", LogKind::DebugOnly);
            continue;
        case XmlEvent::EndElement:
            if (reader.name() == "SMBIOSInventory") return load;
            continue;
        case XmlEvent::Text:
            log_message("default()", LogKind::DebugOnly);
            continue;
        case XmlEvent::CData:
            continue;
        case XmlEvent::EndOfDocument:
        // Ends the loop like a normal end of document: load.error is not set here, and the values
        // gathered so far are returned.
        case XmlEvent::Error:  // the reader has logged "Error: " and its description
            return load;
        }
    }
}

}  // namespace parcelon
