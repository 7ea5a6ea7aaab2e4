#include "yrsa_YrsaBaseUtils/smbios/smbios_identity.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/smbios/smbios_inventory.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#define SMBIOS_LOG(text) CLogger::GetInstance()->log(__FILE__, __LINE__, (text))

namespace {

constexpr const char* kDocumentName = "smbios_inv.xml";
constexpr const char* kDocumentStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ";
constexpr const char* kDocumentEnd = "</SMBIOSInventory>";

// ` Name= "value" ` as the runner's reader expects it. Firmware strings are outside text: escaped, so that a
// quote or an ampersand in a product name neither breaks the document nor adds an attribute.
void append_attribute(std::string& document, const char* name, const std::string& value) {
    std::string escaped = XmlEscape(value);
    if (escaped.empty()) return;
    document += name;
    document += "= \"";
    document += escaped;
    document += "\" ";
}

}  // namespace

extern "C" {

int getsmbiosinventory() {
    std::string document = kDocumentStart;
    bool startTagOpen = true;
    std::unique_ptr<CSMBIOSInventory> inventory;
    try {
        inventory = std::make_unique<CSMBIOSInventory>();
        const bool loaded = inventory->Initialize();
        // Logged after loading, so that the module log the reader opened receives it.
        SMBIOS_LOG(" ------- Entered getsmbiosinventory ------------------");
        if (loaded) {
            append_attribute(document, "BiosVersion", inventory->GetBiosVersion());
            append_attribute(document, "SystemId", inventory->GetSystemID());
            append_attribute(document, "ServiceTag", inventory->GetSerialNumber());
            append_attribute(document, "ProductName", inventory->GetProductName());
            append_attribute(document, "VendorName", inventory->GetVendorName());
            append_attribute(document, "OEMName", inventory->GetOEMName());
        }
        document += ">";
        startTagOpen = false;
        inventory->Terminate();
        inventory.reset();
    } catch (const std::bad_alloc&) {
        SMBIOS_LOG(" bad alloc exception happend ");
        inventory.reset();
        if (startTagOpen) document += ">";
    }
    document += kDocumentEnd;
    document += "\n";
    // A document that cannot be created is left for the runner to notice missing.
    sysio::write_file(kDocumentName, document, 0644);
    return 1;
}

char* get_system_manufacturer() {
    CSMBIOSInventory inventory;
    if (!inventory.Initialize()) return nullptr;
    std::string name = inventory.GetManufacturerName();
    if (name.empty()) {
        SMBIOS_LOG("Failed to retrieve Manufacturer Name");
        return nullptr;
    }
    // The brand record carries the maker as "Zorv "; only the exact full name is shortened, nothing that merely
    // begins with it.
    if (name == "Zorv Inc.") name = "Zorv ";
    char* text = static_cast<char*>(std::calloc(name.size() + 1, 1));
    if (text == nullptr) {
        SMBIOS_LOG("Failed to retrieve Manufacturer Name");
        return nullptr;
    }
    std::memcpy(text, name.data(), name.size());
    SMBIOS_LOG("Manufacturer Name is " + name);
    return text;
}

}  // extern "C"
