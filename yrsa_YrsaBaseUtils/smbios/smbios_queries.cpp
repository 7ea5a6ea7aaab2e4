// Queries on the loaded SMBIOS table beyond the identity getters: slots by PCI address, structure counts, the
// maker's token structures, the chassis type and the OEM strings.
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/smbios/smbios_inventory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

// A macro, so that __FILE__ and __LINE__ expand where it is used and a log line names its caller.
#define SMBIOS_LOG(text) CLogger::GetInstance()->log(__FILE__, __LINE__, (text))

namespace {

constexpr int kTypeEnclosure = 3;
constexpr int kTypeOemStrings = 11;
constexpr int kTypeMakerTokens = 212;
// The maker's token structures are looked for in at most this many instances.
constexpr int kMaxTokenStructures = 16;
// The search starts at offset 0Ch and moves on by 5 bytes: a structure with a formatted length of
// 22 holds entries at 12 and 17, as 17 + 5 = 22 still fits. Bytes 0-1 of an entry are the token;
// GetCMOSEqEFIVarData uses byte 3 as an AND mask and byte 4 as an OR value.
constexpr size_t kFirstTokenEntry = 0x0C;
constexpr size_t kTokenEntryLength = 5;
// Ends the entries of one structure; tokenEntry then goes on with the next instance. It is tested
// before the wanted token, so a search for FFFFh itself finds nothing.
constexpr uint16_t kTokenListEnd = 0xFFFF;
constexpr uint16_t kCmosEqEfiToken = 0x005C;

// Digits without prefix or padding: 5Ch gives "5c", or "5C" with `upper`.
std::string hex(unsigned value, bool upper) {
    char text[16];
    std::snprintf(text, sizeof(text), upper ? "%X" : "%x", value);
    return text;
}

// Little-endian, put together from single bytes so that p needs no alignment: 7A 0C gives 0C7Ah.
// The caller has to make sure that two bytes can be read at p.
uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A field byte equals a caller's value whether the caller counts bytes as signed or as unsigned numbers (bus
// numbers of 80h and above are common on servers).
bool byte_matches(uint8_t byte, int32_t value) {
    // Byte A5h matches 165 as well as -91; below 80h the two comparisons agree.
    return static_cast<int8_t>(byte) == value || static_cast<int32_t>(byte) == value;
}

}  // namespace

bool CSMBIOSInventory::IsZorvSystem(const std::string& oemName) {
    SMBIOS_LOG("Entered IsZorvSystem");
    // An exact, case-sensitive comparison with the name passed in; the table is not consulted.
    return oemName == "Zorv System";
}

bool CSMBIOSInventory::GetDataWithMatchingBDF(const SMBIOSPciMatch& match, SMBIOSSlotRequest& request) {
    SMBIOS_LOG("Entered GetDataWithMatchingBDF");
    if (m_table == nullptr) {
        SMBIOS_LOG("BIOS Tables not initialized.");
        return false;
    }
    // With 8 formatted bytes, a 16-bit value at offset 6 fits and one at 7 does not. The offsets
    // are signed and come from the caller, hence the test for negative ones.
    auto inside = [](int32_t offset, int32_t width, int formatted) {
        return offset >= 0 && offset + width <= formatted;
    };
    bool found = false;
    // Returning true moves on to the next structure and false ends the walk, so the first match in
    // table order wins. This walk also takes in structures behind the end-of-table one, unlike the
    // count below.
    walk(false, [&](const uint8_t* s, int formatted) {
        if (s[0] != request.structureType) return true;
        SMBIOS_LOG("Systems Slots structure Found\n");
        // Every field the match reads or hands back must lie in this structure's formatted area.
        if (!inside(match.busOffset, 1, formatted) || !inside(match.deviceFunctionOffset, 1, formatted) ||
            !inside(request.valueOffset, 2, formatted) || !inside(request.stringOffset, 1, formatted))
            return true;
        if (!byte_matches(s[match.busOffset], match.bus) ||
            !byte_matches(s[match.deviceFunctionOffset], match.deviceFunction))
            return true;
        // The outputs are written once both bytes have matched; without a match the request keeps
        // what it held.
        request.value = word_at(s + request.valueOffset);
        SMBIOS_LOG("bus device function matched.");
        // String number 0 skips stringOf, so a request used twice would otherwise keep the text of
        // its earlier match.
        request.text.clear();
        const int number = s[request.stringOffset];
        // The result is ignored on purpose of the match: a structure whose string number lies
        // beyond its strings still counts as found and still hands back its value.
        if (number != 0) stringOf(s, formatted, number, request.text);
        found = true;
        return false;
    });
    SMBIOS_LOG("Exiting GetDataWithMatchingBDF");
    return found;
}

uint32_t CSMBIOSInventory::GetDeviceCountMatchingStructNumber(uint32_t type) {
    SMBIOS_LOG("Started GetDeviceCountMatchingStructNumber() with structNumber : " + hex(type, false));
    if (m_table == nullptr) {
        SMBIOS_LOG("GetDeviceCountMatchingStructNumber(): BIOS Tables not initialized.");
        return 0;
    }
    uint32_t count = 0;
    walk(true, [&](const uint8_t* s, int) {
        // One byte is compared with a 32-bit number, so a type above FFh gives a count of 0.
        if (s[0] == type) {
            SMBIOS_LOG("GetDeviceCountMatchingStructNumber(): Requested structure found");
            ++count;
        }
        return true;
    });
    SMBIOS_LOG("GetDeviceCountMatchingStructNumber(): Exiting getSMBIOSStruct");
    return count;
}

// Both callers check m_table first. The result points into the loaded table, not to a copy, so it
// must not be kept once the table is freed; the loop bound guarantees that its five bytes can be
// read.
const uint8_t* CSMBIOSInventory::tokenEntry(uint16_t token) {
    for (int instance = 0; instance < kMaxTokenStructures; ++instance) {
        int formatted = 0;
        const uint8_t* s = nullptr;
        // Instances are numbered without gaps, so the first missing one ends the search.
        if (!getSMBIOSStruct(formatted, s, kTypeMakerTokens, instance)) break;
        SMBIOS_LOG("findToken:getSMBIOSStruct returned successfully.");
        // Only whole entries inside the formatted area count.
        for (size_t at = kFirstTokenEntry; at + kTokenEntryLength <= static_cast<size_t>(formatted);
             at += kTokenEntryLength) {
            const uint16_t value = word_at(s + at);
            if (value == kTokenListEnd) break;
            if (value == token) return s + at;
        }
    }
    return nullptr;
}

bool CSMBIOSInventory::findToken(uint16_t token) {
    SMBIOS_LOG("findToken:Entered findToken");
    SMBIOS_LOG("Searching for Token value: " + hex(token, false));
    if (m_table == nullptr) {
        SMBIOS_LOG("findToken:BIOS Tables not initialized.");
        return false;
    }
    if (tokenEntry(token) != nullptr) {
        SMBIOS_LOG("findToken:Successfully got the token.");
        return true;
    }
    SMBIOS_LOG("Exiting findToken");
    return false;
}

bool CSMBIOSInventory::GetCMOSEqEFIVarData() {
    SMBIOS_LOG("Entering CSMBIOSInventory::GetCMOSEqEFIVarData()");
    SMBIOS_LOG("Searching for Token value: " + hex(kCmosEqEfiToken, false));
    if (m_table == nullptr) {
        SMBIOS_LOG("findToken:BIOS Tables not initialized.");
        return false;
    }
    const uint8_t* entry = tokenEntry(kCmosEqEfiToken);
    if (entry == nullptr) {
        SMBIOS_LOG("CSMBIOSInventory::GetCMOSEqEFIVarData()");
        return false;
    }
    SMBIOS_LOG("*((u16 *)pTokenAddr) value is - " + hex(word_at(entry), false) + " ");
    // Bits cleared in byte 3 are dropped and bits set in byte 4 are added: flag 03h with mask FEh
    // and value 00h becomes 02h. The flag starts at 0, so the first call yields byte 4 alone; a
    // repeated call works on the earlier result. True means that the token was found, whatever the
    // flag's value.
    m_cmosEqEfiFlag = static_cast<uint8_t>((m_cmosEqEfiFlag & entry[3]) | entry[4]);
    SMBIOS_LOG("Flag value to set : " + std::to_string(m_cmosEqEfiFlag));
    SMBIOS_LOG("findToken:Successfully got the D4_54_04h offset value.");
    return true;
}

// Reads the first type-3 structure. The type stands at offset 5, so at least 6 formatted bytes are
// needed; on false `enclosure` is left as it was.
bool CSMBIOSInventory::GetEnclosureType(uint8_t& enclosure) {
    SMBIOS_LOG("GetEnclosureType(): Entered GetEnclosureType");
    int formatted = 0;
    const uint8_t* s = nullptr;
    bool ok = false;
    if (!getSMBIOSStruct(formatted, s, kTypeEnclosure, 0)) {
        SMBIOS_LOG("GetEnclosureType(): Type 3 structure not found in SMBIOS tables");
    } else if (formatted < 6) {
        SMBIOS_LOG("GetEnclosureType(): Type 3 structure too short to contain the enclosure type");
    } else {
        enclosure = s[5];
        SMBIOS_LOG("GetEnclosureType(): Enclosure type value: 0x" + hex(enclosure, true));
        ok = true;
    }
    SMBIOS_LOG("GetEnclosureType(): Exiting GetEnclosureType");
    return ok;
}

std::string CSMBIOSInventory::GetOSType() {
    SMBIOS_LOG("GetOSType(): Entered GetOSType");
    uint8_t enclosure = 0;
    if (!GetEnclosureType(enclosure)) {
        SMBIOS_LOG("GetOSType(): Failed to retrieve enclosure type");
        SMBIOS_LOG("GetOSType(): Exiting GetOSType");
        return {};
    }
    // The top bit is the chassis lock; the rest is the chassis type.
    const uint8_t chassis = enclosure & 0x7F;
    // Whatever is not listed counts as a server, the values 0, 2 and 12 included. Enclosure 83h is
    // chassis 3 with the lock bit and gives "ClientOS"; 17h is chassis 23 and gives "ServerOS".
    static constexpr uint8_t kClientChassis[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 24};
    const bool client = std::find(std::begin(kClientChassis), std::end(kClientChassis), chassis) != std::end(kClientChassis);
    std::string type = client ? "ClientOS" : "ServerOS";
    SMBIOS_LOG("GetOSType(): Enclosure type value: 0x" + hex(enclosure, true));
    SMBIOS_LOG("GetOSType(): Chassis type value: 0x" + hex(chassis, true));
    SMBIOS_LOG("GetOSType(): OS type classification: " + type);
    SMBIOS_LOG("GetOSType(): Exiting GetOSType");
    return type;
}

bool CSMBIOSInventory::getOEMStringsFromTable(std::vector<std::string>& strings, int instance) {
    SMBIOS_LOG("Entered getOEMStringsFromTable");
    int formatted = 0;
    const uint8_t* s = nullptr;
    // The count is at offset 4, hence the 5 bytes. The lookup has to run first, as it sets
    // `formatted`.
    if (!getSMBIOSStruct(formatted, s, kTypeOemStrings, instance) || formatted < 5) {
        SMBIOS_LOG("Failed to get OEM Structure");
        return false;
    }
    SMBIOS_LOG("OEM Structure Found");
    const int count = s[4];
    SMBIOS_LOG("Total number of OEM strings = " + std::to_string(count));
    // The count is the structure's own claim; only the strings that are really there are taken.
    for (int number = 1; number <= count; ++number) {
        std::string text;
        // Strings are numbered in sequence, so after the first missing one there are no later
        // ones. The result is still true, and strings already in the caller's vector stay.
        if (!stringOf(s, formatted, number, text)) break;
        strings.push_back(std::move(text));
    }
    SMBIOS_LOG("Exiting getOEMStringsFromTable");
    return true;
}

bool CSMBIOSInventory::getNVMERAIDMode() {
    SMBIOS_LOG("Entering CSMBIOSInventory::getNVMERAIDMode()");
    if (m_table == nullptr) {
        // Loads the table on demand, where the other queries here give up without one.
        const bool loaded = FetchRawBIOSTable();
        SMBIOS_LOG(std::string("getNVMERAIDMode:: SMBIOSInventory init status = ") + (loaded ? "success" : "failure"));
    }
    std::vector<std::string> strings;
    // The result can be ignored: on failure `strings` stays empty, the loop finds nothing and the
    // answer is false.
    getOEMStringsFromTable(strings, 0);
    for (const auto& text : strings) {
        if (text.find("26[1]") != std::string::npos) {
            SMBIOS_LOG("getNVMERAIDMode:: Found NVME RAID mode from SMBIOS " + text);
            return true;
        }
    }
    SMBIOS_LOG("Leaving CSMBIOSInventory::getNVMERAIDMode()");
    return false;
}

bool CSMBIOSInventory::ValidateDMIEntryPoint(const uint8_t* p, size_t available) {
    // Tested before a byte is read. `available` defaults to 16, so a caller with a shorter buffer
    // has to pass its real size.
    if (p == nullptr || available < 16) return false;
    uint8_t sum = 0;
    // The 16 bytes must add up to 0 modulo 256; a sum of 300h passes, 301h does not.
    for (size_t i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    if (sum != 0) {
        SMBIOS_LOG("Entry point buffer checksum validation failed.");
        return false;
    }
    // Comes after the checksum, so this message in the log means that the checksum was right.
    if (std::memcmp(p, "_DMI_", 5) != 0) {
        SMBIOS_LOG("Failed to find intermediate anchor string as _DMI_");
        return false;
    }
    return true;
}
