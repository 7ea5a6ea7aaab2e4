/*
 * Loads the raw SMBIOS table and answers string and system identifier queries from it. Loading
 * tries the sysfs files first and the memory devices after them; success sets m_table and
 * m_tableLength, backed either by the copy in m_heap or by the mapping at m_mapBase. The string
 * getters go through getDataFromTable, getSMBIOSStruct and walk, which work on pointers into that
 * table, so loading must come before them and release after them. Without a table the lookups fail
 * and the string getters return empty text. The destructor releases whichever backing is in use.
 */
#include "yrsa_YrsaBaseUtils/smbios/smbios_inventory.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>

#define SMBIOS_LOG(text) CLogger::GetInstance()->log(__FILE__, __LINE__, (text))

namespace {

constexpr const char* kSysfsEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char* kSysfsTable = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kDevMem = "/dev/mem";
constexpr const char* kEsxiDevice = "/dev/char/mem/smbios";

// The BIOS area that holds the 32-bit entry point.
constexpr uint64_t kScanBase = 0xF0000;
constexpr uint64_t kScanLength = 0xFFFF;
// Bytes of a 32-bit entry point that the loaders read: up to the end of the table address at 18h.
constexpr size_t kEntryPointFieldsEnd = 0x1C;
constexpr size_t kEsxiEntryPointRead = 31;

// Where the maker keeps its system identifier in physical memory when no type 208 structure carries it.
constexpr uint64_t kMemSystemIdByte = 0xFE845;
constexpr uint64_t kMemSystemIdWord = 0xFE840;

// SMBIOS structure types: 0, 1 and 11 are defined by the standard, while 208 lies in the range
// from 128 up that it leaves to vendors.
constexpr int kTypeBios = 0;
constexpr int kTypeSystem = 1;
constexpr int kTypeOemStrings = 11;
constexpr int kTypeMakerRevision = 208;

// Adds modulo 256; a block passes its checksum when the result is 0. For example, 0xF0 and 0x10
// add up to 0x100, which wraps to 0.
uint8_t sum_of(const uint8_t* bytes, size_t length) {
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// Little-endian fields are put together byte by byte, so neither alignment nor the host's byte
// order matters: the bytes 34 12 give 0x1234.
uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t dword_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// digits is a minimum width padded with zeros: 0xA with 2 digits gives "0A", and 0 digits means no
// padding, so 208 gives "d0".
std::string hex(unsigned value, int digits, bool upper) {
    char text[16];
    std::snprintf(text, sizeof(text), upper ? "%0*X" : "%0*x", digits, value);
    return text;
}

// A mapping of `length` bytes at file offset `offset` would only fault when touched if the source is a plain
// file that ends earlier (a copy of memory rather than the device); such a range is refused up front.
bool range_backed(int fd, uint64_t offset, uint64_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Only a plain file has a size to compare with; a device is left for mmap to accept or refuse.
    if (!S_ISREG(st.st_mode)) return true;
    return offset + length <= static_cast<uint64_t>(st.st_size);
}

// Read-only mapping of a range of the device; MAP_FAILED when it cannot be mapped.
void* map_range(int fd, uint64_t offset, uint64_t length, int flags) {
    // mmap needs an offset that is a multiple of the page size, so callers round the address down
    // and add the remainder to the length.
    if (length == 0 || !range_backed(fd, offset, length)) return MAP_FAILED;
    return ::mmap(nullptr, length, PROT_READ, flags, fd, static_cast<off_t>(offset));
}

// An early end of input still returns true, with the shorter count in got, so callers have to
// check got as well as the result.
bool read_fully(int fd, uint8_t* buffer, size_t length, size_t& got) {
    got = 0;
    while (got < length) {
        ssize_t n = ::read(fd, buffer + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

CSMBIOSInventory::CSMBIOSInventory() {
    // The module log is opened only when the enabling file exists. Doing it here lets the messages
    // written during loading reach that log.
    if (CPlatformLayer::IsFileExits(strEnableLogFileName)) CLogger::GetInstance()->Initialize(strBaseUtilsLogFileName);
}

CSMBIOSInventory::~CSMBIOSInventory() { FreeRawBIOSTable(); }

bool CSMBIOSInventory::Initialize() { return FetchRawBIOSTable(); }

bool CSMBIOSInventory::FetchRawBIOSTable() {
    SMBIOS_LOG("Entered FetchRawBIOSTable");
    bool loaded = FetchRawBIOSTableLinux();
    SMBIOS_LOG("Exiting FetchRawBIOSTable");
    return loaded;
}

bool CSMBIOSInventory::FetchRawBIOSTableLinux() {
    SMBIOS_LOG("Entered FetchRawBIOSTableLinux");
    if (FetchRawBIOSTableLinuxFromDMI()) return true;

    sysio::UniqueFd fd(::open(kDevMem, O_RDONLY | O_CLOEXEC));
    // Once this device opens, its result is final. The ESXi device is tried only when it cannot be
    // opened, not when the scan or the checksum fails.
    if (fd.valid()) return FetchFromDevMem(fd.get());
    fd.reset(::open(kEsxiDevice, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    m_esxiMode = true;
    return FetchFromEsxiDevice(fd.get());
}

bool CSMBIOSInventory::FetchFromDevMem(int fd) {
    SMBIOS_LOG("Found Linux System");
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // The part of the scan base that lies past a page boundary; it is 0 with 4096-byte pages, as
    // 0xF0000 is a multiple of 4096.
    const uint64_t d = kScanBase % page;
    const uint64_t windowLength = d + kScanLength;
    void* window = map_range(fd, kScanBase - d, windowLength, MAP_SHARED);
    if (window == MAP_FAILED) {
        SMBIOS_LOG("Unable to map requested Address range for EPS");
        return false;
    }
    const uint8_t* base = static_cast<const uint8_t*>(window);
    const uint8_t* end = base + windowLength;
    // Only an entry point whose fields all lie inside the window can be used.
    const uint8_t* entry = nullptr;
    // The standard puts the anchor on a 16-byte boundary, and steps of 8 from the scan base meet
    // each of those.
    for (const uint8_t* p = base + d; p + kEntryPointFieldsEnd <= end; p += 8) {
        if (std::memcmp(p, "_SM_", 4) == 0) {
            entry = p;
            break;
        }
    }
    if (entry == nullptr) {
        SMBIOS_LOG("No Entry Point Structure Found");
        ::munmap(window, windowLength);
        return false;
    }
    SMBIOS_LOG("Anchor String matched");
    const size_t declared = entry[5];
    // The declared length comes from the data itself, so it is held against the window before the
    // sum reads that many bytes.
    if (entry + declared > end || sum_of(entry, declared) != 0) {
        SMBIOS_LOG("Checksum Failure");
        ::munmap(window, windowLength);
        return false;
    }
    // Both fields are copied out before the window is unmapped, because entry points into it.
    const uint32_t tableLength = word_at(entry + 0x16);
    const uint64_t address = dword_at(entry + 0x18);
    ::munmap(window, windowLength);

    // With 4096-byte pages, a table at 0xE1234 gives e = 0x234: the mapping starts at 0xE1000 and
    // the table 0x234 bytes into it.
    const uint64_t e = address % page;
    void* mapped = map_range(fd, address - e, e + tableLength, MAP_SHARED);
    if (mapped == MAP_FAILED) {
        SMBIOS_LOG("Unable to map requested Address range for SMBIOS Tables");
        return false;
    }
    // munmap needs the page-aligned start and the full length, so these are kept apart from
    // m_table, which points at the first structure. The mapping outlives the descriptor that the
    // caller closes.
    m_mapBase = static_cast<uint8_t*>(mapped);
    m_mapLength = static_cast<uint32_t>(e + tableLength);
    m_table = m_mapBase + e;
    m_tableLength = static_cast<int32_t>(tableLength);
    return true;
}

bool CSMBIOSInventory::FetchFromEsxiDevice(int fd) {
    SMBIOS_LOG("Found ESXi System");
    uint8_t entry[kEsxiEntryPointRead] = {};
    size_t got = 0;
    // The table length and address fields must have arrived for the entry point to be of any use.
    if (!read_fully(fd, entry, sizeof(entry), got) || got < kEntryPointFieldsEnd) {
        SMBIOS_LOG("Unable to read from table");
        return false;
    }
    if (std::memcmp(entry, "_SM_", 4) != 0) {
        SMBIOS_LOG("Anchor String didn't match");
        return false;
    }
    SMBIOS_LOG("Anchor String matched");
    // The checksum covers the declared length, at most the bytes this read asks for; a device that ended before
    // them holds a cut-off entry point.
    const size_t declared = entry[5];
    // With 31 bytes asked for, a declared length of 31 fails when 28 arrived. A declared length of
    // 40 passes when all 31 arrived, and the sum then covers those 31.
    if (declared > got && got < kEsxiEntryPointRead) {
        SMBIOS_LOG("Unable to read from table");
        return false;
    }
    if (sum_of(entry, std::min(declared, got)) != 0) {
        SMBIOS_LOG("Checksum Failure");
        return false;
    }
    const size_t tableLength = word_at(entry + 0x16);
    // The table follows the entry point in this device.
    if (tableLength == 0 || ::lseek(fd, static_cast<off_t>(declared), SEEK_SET) < 0) {
        SMBIOS_LOG("Unable to read from table");
        return false;
    }
    m_heap.assign(tableLength, 0);
    // got is reused here and now counts table bytes. A short table is accepted as long as
    // something arrived.
    if (!read_fully(fd, m_heap.data(), tableLength, got) || got == 0) {
        m_heap.clear();
        SMBIOS_LOG("Unable to read from table");
        return false;
    }
    // Drops the zero filling behind a short read, so that m_tableLength counts only bytes the
    // device delivered. The pointer is taken after this, when the vector no longer changes.
    m_heap.resize(got);
    m_table = m_heap.data();
    m_tableLength = static_cast<int32_t>(got);
    return true;
}

bool CSMBIOSInventory::FetchRawBIOSTableLinuxFromDMI() {
    SMBIOS_LOG("Entered FetchRawBIOSTableLinuxFromDMI");
    bool read = false;
    std::vector<uint8_t> entry;
    // The table file is read only after the entry point has passed its checks.
    if (ReadWholeFile(kSysfsEntryPoint, entry) && ValidateEntryPoint(entry.data(), entry.size())) {
        std::vector<uint8_t> table;
        // m_tableLength is a signed 32-bit value, hence the upper limit.
        if (ReadWholeFile(kSysfsTable, table) && !table.empty() && table.size() <= INT32_MAX) {
            m_heap = std::move(table);
            m_table = m_heap.data();
            m_tableLength = static_cast<int32_t>(m_heap.size());
            // A null m_mapBase tells FreeRawBIOSTable that the table lives in m_heap and must not
            // be unmapped.
            m_mapBase = nullptr;
            read = true;
        }
    }
    SMBIOS_LOG("Exiting FetchRawBIOSTableLinuxFromDMI");
    return read;
}

// The bytes collect in a local buffer that is handed over only after a clean end of file, so a
// failed open or read leaves out empty.
bool CSMBIOSInventory::ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    // sysfs reports the size of these files truthfully, but a file may still end early; read to the end.
    std::vector<uint8_t> data;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    out = std::move(data);
    return true;
}

// Checks the sum over the whole buffer first and then goes by the anchor. The 64-bit form needs
// only its length, declared in byte 6; the 32-bit form declares it in byte 5 and has its
// intermediate part checked as well.
bool CSMBIOSInventory::ValidateEntryPoint(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < 4) return false;
    if (sum_of(bytes, length) != 0) {
        SMBIOS_LOG("Entry point buffer checksum validation failed.");
        return false;
    }
    // An entry point cut short of the length it declares is no entry point.
    if (length >= 5 && std::memcmp(bytes, "_SM3_", 5) == 0) return length >= 7 && length >= bytes[6];
    if (std::memcmp(bytes, "_SM_", 4) != 0) return true;
    if (length < 6 || length < bytes[5]) return false;

    // A zero-filled copy keeps the reads at offsets 16 to 31 inside a buffer even when the entry
    // point is shorter than that.
    uint8_t work[36] = {};
    std::memcpy(work, bytes, std::min<size_t>(length, sizeof(work)));
    bool ok = true;
    if (std::memcmp(work + 16, "_DMI_", 5) != 0) {
        SMBIOS_LOG("Failed to find intermediate anchor string as _DMI_");
        ok = false;
    }
    // The intermediate part has a checksum of its own over its 16 bytes. It is tested even when
    // the anchor before it failed, so the log shows both faults.
    if (sum_of(work + 16, 16) != 0) {
        SMBIOS_LOG("Entry point buffer checksum validation failed.");
        ok = false;
    }
    return ok;
}

// Hands each structure and its formatted length to visit, in table order, until visit returns
// false. For example, a structure at offset 0 with a formatted length of 8 and the single string
// "AB" has its NUL pair at 10 and 11, so the next one starts at 12.
void CSMBIOSInventory::walk(bool stopAtEnd, const std::function<bool(const uint8_t*, int)>& visit) const {
    if (m_table == nullptr) return;
    const size_t length = static_cast<size_t>(m_tableLength);
    size_t offset = 0;
    // Each structure needs its 4-byte header and its whole formatted area inside the table; a formatted length
    // below the header's own size would never advance, so it ends the walk like a cut-off table does.
    while (offset + 4 <= length) {
        const uint8_t* structure = m_table + offset;
        // Type 127 marks the end of the table in the standard.
        if (stopAtEnd && structure[0] == 127) return;
        const size_t formatted = structure[1];
        if (formatted < 4 || offset + formatted > length) return;
        // The visit comes before the search for the end of the strings, so a last structure with a
        // cut-off string set is still delivered. stringOf does its own check against the table's
        // end.
        if (!visit(structure, static_cast<int>(formatted))) return;
        // Past the string set: just behind the first pair of NULs after the formatted area.
        size_t i = offset + formatted;
        while (i + 1 < length && !(m_table[i] == 0 && m_table[i + 1] == 0)) ++i;
        if (i + 1 >= length) return;
        offset = i + 2;
    }
}

// Strings count from 1. In a set holding "AB" and "C", number 2 steps over "AB" and its NUL and
// gives "C"; number 3 meets the closing NUL and fails. Number 0 matches nothing, so callers deal
// with it first.
bool CSMBIOSInventory::stringOf(const uint8_t* structure, int formattedLength, int number, std::string& text) const {
    const uint8_t* end = m_table + m_tableLength;
    const uint8_t* p = structure + formattedLength;
    // A NUL where a string would start ends the set; a string that runs into the table's end is no string.
    for (int n = 1; p < end && *p != 0; ++n) {
        const uint8_t* nul = std::find(p, end, 0);
        if (nul == end) return false;
        if (n == number) {
            text.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p));
            return true;
        }
        p = nul + 1;
    }
    return false;
}

// instance counts from 0 among structures of the same type, in table order. On failure both output
// arguments keep their old values; on success structure points into the table and is valid until
// the table is released.
bool CSMBIOSInventory::getSMBIOSStruct(int& formattedLength, const uint8_t*& structure, int type, int instance) {
    SMBIOS_LOG("getSMBIOSStruct:Entered getSMBIOSStruct");
    SMBIOS_LOG("Searching for SMBIOS structure: " + hex(static_cast<unsigned>(type), 0, false));
    if (m_table == nullptr) {
        SMBIOS_LOG("getSMBIOSStruct: BIOS Tables not initialized.");
        return false;
    }
    int counter = 0;
    bool found = false;
    walk(true, [&](const uint8_t* s, int length) {
        // In this callback true means go on and false means stop, so a match ends the walk by
        // returning false.
        if (s[0] != type) return true;
        SMBIOS_LOG("getSMBIOSStruct:Requested structure found");
        if (counter != instance) {
            ++counter;
            return true;
        }
        SMBIOS_LOG("getSMBIOSStruct:Requested Instance number of the structure found");
        structure = s;
        formattedLength = length;
        found = true;
        return false;
    });
    SMBIOS_LOG("getSMBIOSStruct:Exiting getSMBIOSStruct");
    return found;
}

// The type decides what offset means: for type 208 the start of length raw bytes, for OEM strings
// the string number itself, and otherwise the position of the byte that holds a string number.
// length counts only for type 208.
bool CSMBIOSInventory::getDataFromTable(int type, int offset, int length, std::string& text, int instance) {
    SMBIOS_LOG("Entered getDataFromTable");
    int formatted = 0;
    const uint8_t* structure = nullptr;
    if (!getSMBIOSStruct(formatted, structure, type, instance)) {
        SMBIOS_LOG("Exiting getDataFromTable");
        return false;
    }
    if (type == kTypeMakerRevision) {
        SMBIOS_LOG("Zorv Revision Structure Found");
        // The field must lie wholly inside the formatted area: offset 6 with length 1 needs at
        // least 7 bytes.
        if (offset < 0 || length < 0 || offset + length > formatted) {
            SMBIOS_LOG("Requested field lies outside the structure");
            return false;
        }
        // These are raw bytes that may include NUL, so they are copied by length; the log line
        // below stops at the first NUL.
        text.assign(reinterpret_cast<const char*>(structure + offset), static_cast<size_t>(length));
        SMBIOS_LOG(std::string("Requested Information found") + text.c_str());
        return true;
    }
    int number = 0;
    if (type == kTypeOemStrings) {
        SMBIOS_LOG("OEM Structure Found");
        number = offset & 0xFF;
    } else {
        if (offset < 0 || offset >= formatted) {
            SMBIOS_LOG("Requested field lies outside the structure");
            return false;
        }
        number = structure[offset];
    }
    text.clear();
    // String number 0 is the standard's way to say that no string is given, so it succeeds with
    // empty text. A number beyond the set is a failure.
    if (number != 0 && !stringOf(structure, formatted, number, text)) {
        SMBIOS_LOG("Requested string is not in the structure's string set");
        return false;
    }
    SMBIOS_LOG("Requested Data Found: " + text);
    return true;
}

// Empty text can mean a failed lookup or a field without a string; only the log tells them apart.
// The length passed on is 0 because the types used here are not type 208.
std::string CSMBIOSInventory::GetString(const char* name, int type, int offset, const char* failureLabel) {
    SMBIOS_LOG(std::string("Entered ") + name);
    std::string text;
    if (getDataFromTable(type, offset, 0, text, 0)) {
        SMBIOS_LOG(std::string("Exiting ") + name);
        return text;
    }
    SMBIOS_LOG(failureLabel);
    return {};
}

// Here and in the getters below for types 0 and 1, the number is the place in the formatted area
// of the byte that selects the string.
std::string CSMBIOSInventory::GetBiosVersion() {
    return GetString("GetBiosVersion", kTypeBios, 5, "Unable to fetch BIOS Version");
}
std::string CSMBIOSInventory::GetVendorName() {
    return GetString("GetVendorName", kTypeBios, 4, "Unable to fetch Vendor Name");
}
std::string CSMBIOSInventory::GetProductName() {
    return GetString("GetProductName", kTypeSystem, 5, "Unable to fetch Product Name");
}
std::string CSMBIOSInventory::GetManufacturerName() {
    return GetString("GetManufacturerName", kTypeSystem, 4, "Unable to fetch Manufacturer Name");
}
std::string CSMBIOSInventory::GetSerialNumber() {
    return GetString("GetSerialNumber", kTypeSystem, 7, "Unable to fetch Serial Number");
}
std::string CSMBIOSInventory::GetOEMName() {
    // For this type the 1 is the string number, so it picks the first OEM string.
    return GetString("GetOEMName", kTypeOemStrings, 1, "Unable to fetch OEM Name");
}

// Looks in the type 208 structure first and falls back to physical memory only when that structure
// is absent or too short for byte 6. The OEM name decides whether either is tried.
std::string CSMBIOSInventory::GetSystemID() {
    SMBIOS_LOG("Entered GetSystemID");
    if (!IsZorvSystem(GetOEMName())) {
        SMBIOS_LOG("Skipping SystemID on Non-Zorv System");
        return {};
    }
    std::string single;
    if (!getDataFromTable(kTypeMakerRevision, 6, 1, single, 0)) {
        SMBIOS_LOG("Unable to fetch Data");
        return GetSystemIdFromMemory();
    }
    const auto byte = static_cast<uint8_t>(single[0]);
    // 0xFE says that the identifier is the two-byte word at offset 8. A byte of 0x5A gives "0x5A",
    // while 0xFE with the word bytes 12 07 gives "0x0712".
    if (byte != 0xFE) {
        SMBIOS_LOG("Single Byte System ID on the system");
        return "0x" + hex(byte, 2, true);
    }
    std::string word;
    if (getDataFromTable(kTypeMakerRevision, 8, 2, word, 0)) {
        std::string id = "0x" + hex(word_at(reinterpret_cast<const uint8_t*>(word.data())), 4, true);
        SMBIOS_LOG("Exiting GetSystemID");
        return id;
    }
    SMBIOS_LOG("Unable to fetch Single Byte System ID");
    return {};
}

// Unlike the type 208 path, this one writes its hex digits in lower case, so the same byte gives
// "0x5a" here and "0x5A" there.
std::string CSMBIOSInventory::GetSystemIdFromMemory() {
    uint8_t byte = 0;
    if (!GetValueByOffset(kMemSystemIdByte, 1, &byte)) {
        SMBIOS_LOG("GetSystemIdFromMemory(): GetValueByOffset Failed");
        return {};
    }
    // Both 0xFE and 0 send the search on to the two-byte identifier; a word of 0 there counts as
    // no identifier.
    if (byte != 0xFE && byte != 0) {
        std::string id = "0x" + hex(byte, 2, false);
        SMBIOS_LOG("GetSystemIdFromMemory(): Found Single Byte system ID on the system: " + id);
        return id;
    }
    SMBIOS_LOG("Single byte System ID value is 0xFE. Checking two byte system ID on the system");
    uint8_t word[2] = {};
    if (GetValueByOffset(kMemSystemIdWord, 2, word) && word_at(word) != 0) {
        std::string id = "0x" + hex(word_at(word), 4, false);
        SMBIOS_LOG("GetSystemIdFromMemory(): Found Two Byte system ID on the system: " + id);
        return id;
    }
    SMBIOS_LOG("GetSystemIdFromMemory(): Unable to get system ID from memory");
    return {};
}

// Copies length bytes from a physical address by mapping the one page that holds it. out is
// written only on success.
bool CSMBIOSInventory::GetValueByOffset(uint64_t address, uint32_t length, uint8_t* out) {
    SMBIOS_LOG("GetValueByOffset(): Inside GetValueByOffset");
    if (out == nullptr) return false;
    sysio::UniqueFd fd(::open(kDevMem, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 0xFE845 splits into the page at 0xFE000 and 0x845 within it.
    const uint64_t within = address % page;
    void* mapped = map_range(fd.get(), address - within, page, MAP_PRIVATE);
    if (mapped == MAP_FAILED) {
        SMBIOS_LOG("GetValueByOffset(): Unable to map requested Address range");
        return false;
    }
    // Only one page is mapped, so a range that would run over its end is refused.
    bool ok = within + length <= page;
    if (ok) {
        std::memcpy(out, static_cast<const uint8_t*>(mapped) + within, length);
        SMBIOS_LOG("GetValueByOffset(): Exiting GetValueByOffset()");
    } else {
        SMBIOS_LOG("GetValueByOffset(): Invalid offset requested");
    }
    ::munmap(mapped, page);
    return ok;
}

// Returns 1 in every case. A repeated call finds m_table null and does nothing, so the destructor
// may follow an explicit call.
int CSMBIOSInventory::FreeRawBIOSTable() {
    SMBIOS_LOG("Entered FreeRawBIOSTable");
    if (m_table == nullptr) return 1;
    if (m_mapBase != nullptr) {
        SMBIOS_LOG("Cleaning up memory of Virtual Map Address by munmap.");
        ::munmap(m_mapBase, m_mapLength);
        m_mapBase = nullptr;
        m_mapLength = 0;
    } else {
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity.
        std::vector<uint8_t>().swap(m_heap);
    }
    m_table = nullptr;
    m_tableLength = 0;
    SMBIOS_LOG("Exiting FreeRawBIOSTable");
    return 1;
}

// Closes only the log. The table stays loaded until FreeRawBIOSTable runs, at the latest in the
// destructor.
void CSMBIOSInventory::Terminate() {
    SMBIOS_LOG("CSMBIOSInventory::Terminate() - close baseutils.log");
    CLogger::GetInstance()->CloseHandle();
}
