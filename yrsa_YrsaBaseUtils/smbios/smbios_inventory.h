#pragma once

// The host's SMBIOS facts for the package executable. An object loads the raw structure table once, from the
// first source that serves it:
//   1. the firmware tables in sysfs ("/sys/firmware/dmi/tables/smbios_entry_point" and ".../DMI");
//   2. physical memory through "/dev/mem": the entry point is searched in F0000h-FFFFFh and the table mapped;
//   3. the ESXi SMBIOS device "/dev/char/mem/smbios": the entry point followed by the table.
// It then walks the structures and hands out strings and raw bytes from them. Every read is checked against the
// table it came from: a damaged table ends the walk or leaves a value out, it is never read past.
//
// Log lines go to the process-wide module log (CLogger), which the constructor opens as "baseutils.log" when the
// debug marker "qulmdebuglog" is in the working folder and no module log is open yet.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where GetDataWithMatchingBDF looks for the PCI address in each structure.
struct SMBIOSPciMatch {
    int32_t bus = 0;
    int32_t deviceFunction = 0;
    int32_t busOffset = 0;
    int32_t deviceFunctionOffset = 0;
};

// What GetDataWithMatchingBDF looks for and hands back.
struct SMBIOSSlotRequest {
    int32_t structureType = 0;
    int32_t valueOffset = 0;     // offset of the 16-bit value to return
    int32_t stringOffset = 0;    // offset of the string number
    std::string text;            // out: the string (empty for string number 0)
    uint16_t value = 0;          // out
};

class CSMBIOSInventory {
public:
    CSMBIOSInventory();
    virtual ~CSMBIOSInventory();
    CSMBIOSInventory(const CSMBIOSInventory&) = delete;
    CSMBIOSInventory& operator=(const CSMBIOSInventory&) = delete;

    // Loads the table; true when one is loaded. Call once per object.
    bool Initialize();
    bool FetchRawBIOSTable();
    bool FetchRawBIOSTableLinux();
    bool FetchRawBIOSTableLinuxFromDMI();

    // The whole file; false (and `out` empty) when it cannot be opened or read completely.
    static bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out);
    // A 32-bit ("_SM_") entry point with its intermediate "_DMI_" part, or any other entry point (SMBIOS 3.0)
    // on its checksum alone. An entry point shorter than 4 bytes or than the length it declares is refused.
    bool ValidateEntryPoint(const uint8_t* bytes, size_t length);

    // The instance-th structure (from 0, in table order) of a type, up to the end-of-table structure.
    bool getSMBIOSStruct(int& formattedLength, const uint8_t*& structure, int type, int instance);
    // Type 208: `length` raw bytes at `offset`. Type 11: string number `offset`. Other types: the string whose
    // number stands at `offset`. False when the structure is missing, the field lies outside its formatted area
    // or the string number lies beyond its strings; string number 0 gives an empty text and true.
    bool getDataFromTable(int type, int offset, int length, std::string& text, int instance);

    std::string GetBiosVersion();
    std::string GetVendorName();
    std::string GetManufacturerName();
    std::string GetProductName();
    std::string GetSerialNumber();
    std::string GetOEMName();
    // The maker's system identifier ("0x0C7A", "0x0A"), only on the maker's systems; empty when there is none.
    std::string GetSystemID();
    // The identifier kept in physical memory (lower-case digits); empty when there is none.
    std::string GetSystemIdFromMemory();
    // `length` bytes of physical memory at `address` (one page is mapped), into `out`.
    bool GetValueByOffset(uint64_t address, uint32_t length, uint8_t* out);

    int FreeRawBIOSTable();
    // Closes the module log.
    void Terminate();

    // Queries on the loaded table that the package itself does not use.
    bool IsZorvSystem(const std::string& oemName);
    bool GetDataWithMatchingBDF(const SMBIOSPciMatch& match, SMBIOSSlotRequest& request);
    uint32_t GetDeviceCountMatchingStructNumber(uint32_t type);
    bool findToken(uint16_t token);
    bool GetCMOSEqEFIVarData();
    bool GetEnclosureType(uint8_t& enclosure);
    // "ClientOS", "ServerOS", or empty when the chassis type is unknown.
    std::string GetOSType();
    bool getOEMStringsFromTable(std::vector<std::string>& strings, int instance);
    bool getNVMERAIDMode();
    // The 16-byte intermediate ("_DMI_") part of a 32-bit entry point; `available` is how many bytes p holds.
    bool ValidateDMIEntryPoint(const uint8_t* p, size_t available = 16);

    uint8_t cmosEqEfiFlag() const { return m_cmosEqEfiFlag; }
    bool esxiMode() const { return m_esxiMode; }
    bool mappedTable() const { return m_mapBase != nullptr; }

private:
    bool FetchFromDevMem(int fd);
    bool FetchFromEsxiDevice(int fd);
    // String number `number` (from 1) of the structure at `structure`; nothing when the set holds fewer.
    bool stringOf(const uint8_t* structure, int formattedLength, int number, std::string& text) const;
    // Calls visit(structure, formattedLength) for each structure in table order until it returns false, the
    // table ends or the table is damaged; with stopAtEnd the end-of-table structure ends the walk too.
    void walk(bool stopAtEnd, const std::function<bool(const uint8_t*, int)>& visit) const;
    // The first 5-byte token entry of type-212 instances 0-15 that holds the token; null when none does.
    const uint8_t* tokenEntry(uint16_t token);
    std::string GetString(const char* name, int type, int offset, const char* failureLabel);

    uint8_t m_cmosEqEfiFlag = 0;
    uint8_t* m_table = nullptr;
    int32_t m_tableLength = 0;
    bool m_esxiMode = false;
    uint8_t* m_mapBase = nullptr;
    uint32_t m_mapLength = 0;
    std::vector<uint8_t> m_heap;  // owns the table when it was read rather than mapped
};
