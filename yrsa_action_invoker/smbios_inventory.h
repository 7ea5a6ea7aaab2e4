#pragma once

#include "yrsa_action_invoker/document_load.h"

#include <string>

namespace parcelon {

// The server's identity as the platform identity bridge read it from SMBIOS into smbios_inv.xml; a value the
// bridge did not know stays empty.
struct SMBIOSInformation {
    std::string bios_version;  // BiosVersion
    std::string system_id;     // SystemId
    std::string service_tag;   // ServiceTag
    std::string product_name;  // ProductName
    std::string oem_name;      // OEMName
    std::string vendor_name;   // VendorName
    bool operator==(const SMBIOSInformation&) const = default;
};

// The record in debug notation, as the debug lines show it.
std::string debug_text(const SMBIOSInformation& info);

// Makes sure smbios_inv.xml exists in the run's temporary folder: true when it is already there ("smbios file
// exist" in the debug log), otherwise the bridge's getsmbiosinventory writes it into the working folder (the
// temporary folder during a run) and its result decides. The bridge is asked at most once per folder.
bool ensure_smbios_inventory();

// Reads the attributes of the SMBIOSInventory element. Only a file that cannot be opened is a failure (nothing is
// logged then); a fault in the document keeps the values read before it.
DocumentLoad<SMBIOSInformation> read_smbios_inventory(const std::string& path);

}  // namespace parcelon
