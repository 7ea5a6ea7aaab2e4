/*
 * Routes each command record to one of five vendor libraries opened at run time, chosen by the top
 * byte of the controller id. The record form of ProcessLibCommand is the hub: the field form and
 * doProcessLibCommand build records for it, and the SCSI and diagnostic calls pack a block that
 * travels through both. The first command for a variant opens its file, finds the entry point and
 * normally sends the init command before the caller's own. Handles, entries and file names are
 * kept in arrays indexed by variant, and ExitLibrary, which the destructor also runs, clears the
 * first two.
 */
#include "drivesmith/storelib_talker.h"

#include "drivesmith/library_entry.h"
#include "drivesmith/module_log.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace storelib;

// A variant can be opened under any of three file names, and the out-of-use mark is looked up by
// file name, so variantOutOfUse has to ask about each of them.
struct VariantNames {
    const char* local;     // in the working folder, where the package places its libraries
    const char* fallback;  // by soname, through the system's library search
    const char* esx;       // the only form on ESX 4 and ESXi, relative to the working folder
    const char* entry;     // the exported entry point
    const char* logName;
};

// Indexed by QulmStoreLibTalker::Variant.
constexpr VariantNames kVariants[QulmStoreLibTalker::kVariantCount] = {
    {"./libstorelib.so", "libstorelib.so.4", "ESX/libstorelib.so", "ProcessLibCommand", "storelib"},
    {"./libstorelibir.so", "libstorelibir.so.5", "ESX/libstorelibir.so", "ProcessLibCommandIR", "storelibir"},
    {"./libstorelibir-2.so", "libstorelibir-2.so.15", "ESX/libstorelibir-2.so", "ProcessLibCommandIR2",
     "storelibir gen 2"},
    {"./libstorelibir-3.so", "libstorelibir-3.so.3", "ESX/libstorelibir-3.so", "ProcessLibCommandIR3",
     "storelibir gen 3"},
    {"./libstorelibit.so", "libstorelibit.so.07", "ESX/libstorelibit.so", "ProcessLibCommandIT", "IT"},
};

// The script and the marker file are both named relative to the working folder, so the process
// must still be in the package's folder when these commands run.
constexpr char kInstallUtilsCommand[] = "./doRPM.sh > /dev/null 2>&1";
constexpr char kRemoveUtilsCommand[] = "rpm -e opvantix-storelib-sysfs.x86_64 > /dev/null 2>&1";
constexpr char kRemoveMarkerCommand[] = "rm rpm_rc > /dev/null 2>&1";
constexpr char kInstalledMarker[] = "rpm_rc";

// Stands for "no argument" in doProcessLibCommand, which sends 0 in its place; a real argument of
// 255 cannot be passed through that call.
constexpr uint8_t kIgnoredArgument = 255;

// Reports nothing back to the caller. installStorelibLibUtils therefore judges the script by the
// marker file it leaves.
void run_shell(const char* command) {
    int64_t timeout = 0;
    CPlatformLayer::ExecuteCmd(command, true, timeout);
}

// Outcome of one pass-through: the library's code, the SCSI status and the sense data the library returned.
struct PassThroughResult {
    // Starts as 3, the value both SCSIPassThrough forms return when no command was sent.
    uint32_t code = 3;
    uint8_t scsiStatus = 0;
    uint8_t sense[passthru::kSenseSize] = {};
    // Separates a block that was never handed over from one the library answered with a failure;
    // only in the second case do the other fields hold the library's data.
    bool sent = false;
};

}  // namespace

QulmStoreLibTalker::QulmStoreLibTalker() { getLinuxOSVer(); }

// Runs shell commands as well as unloading: even a talker that loaded nothing goes through
// ExitLibrary's last step.
QulmStoreLibTalker::~QulmStoreLibTalker() { ExitLibrary(); }

// The whole top byte counts: 0x02000003 >> 24 is 2 and gives kIR2, while 0x12000003 gives 18 and
// falls to kDefault, as do 0 and 3. It must therefore see the id before ProcessLibCommand clears
// the top four bits.
QulmStoreLibTalker::Variant QulmStoreLibTalker::variantOf(uint32_t ctrlId) {
    switch (ctrlId >> 24) {
        case 1: return kIR;
        case 2: return kIR2;
        case 4: return kIR3;
        case 5: return kIT;
        default: return kDefault;
    }
}

// On an ordinary Linux host the code stays kOSUnknown and the result is false, so false is a
// normal answer there and a further call would probe again. openVariant chooses file names by this
// code, which is why the constructor settles it before any library is loaded.
bool QulmStoreLibTalker::getLinuxOSVer() {
    if (m_iOSCode != kOSUnknown) return true;
    // The vendor libraries and the ESX detection need root; a process that cannot become root keeps the Linux
    // library names.
    if (::setuid(0) != 0) {
        ModuleLog("QulmStoreLibTalker::getLinuxOSVer: could not become root; the Linux library names are used");
        return false;
    }
    // From here on the process runs as root; nothing in this class gives that up again.
    const WexoHostFacts& host = CurrentHostFacts();
    if (::strcasecmp(host.SystemName().c_str(), "VMkernel") == 0) {
        m_iOSCode = kOSEsxi;
        ModuleLog("QulmStoreLibTalker::getLinuxOSVer: ESXi host");
        return true;
    }
    const std::optional<std::string> release = host.ReadFile("/etc/vmware-release");
    if (!release) return false;
    // Only the first line is examined. Without a newline, find gives npos and substr takes the
    // whole text.
    std::string line = release->substr(0, release->find('\n'));
    if (line.size() > 1023) line.resize(1023);
    // The word "Server" keeps the two tests apart: a line with "VMware ESX Server 3" gives code 6,
    // one with "VMware ESX 4" gives code 8, and any other text leaves the code unknown.
    if (line.find("VMware ESX Server 3") != std::string::npos) {
        m_iOSCode = kOSEsx3;
    } else if (line.find("VMware ESX 4") != std::string::npos) {
        m_iOSCode = kOSEsx4;
    } else {
        return false;
    }
    ModuleLog("QulmStoreLibTalker::getLinuxOSVer: ESX host, code " + std::to_string(m_iOSCode));
    return true;
}

bool QulmStoreLibTalker::installStorelibLibUtils() {
    ModuleLog("QulmStoreLibTalker::installStorelibLibUtils: running the storelib utilities installation");
    run_shell(kInstallUtilsCommand);
    ModuleLog("QulmStoreLibTalker::installStorelibLibUtils: installation script ran");
    // The marker's presence after the script has run is the only result looked at. The answer ends
    // up in m_NeedRemoveUtilsRpm, which decides whether ExitLibrary removes the package.
    if (!CPlatformLayer::IsFileExits(kInstalledMarker)) {
        ModuleLog("QulmStoreLibTalker::installStorelibLibUtils: the utilities package was already installed");
        return false;
    }
    ModuleLog("QulmStoreLibTalker::installStorelibLibUtils: the utilities package was not installed before");
    return true;
}

// Tries the candidate names in order and records each one in m_names before opening it, so that
// the recorded name matches the file a returned handle came from. ESX 3 (code 6) takes the same
// path as ordinary Linux. RTLD_LOCAL keeps one variant's symbols from being used to resolve
// another's; the entry points are looked up through the handle instead.
void* QulmStoreLibTalker::openVariant(Variant variant) {
    const VariantNames& names = kVariants[variant];
    // Lazy binding: the vendor libraries may carry references that only their unused commands resolve.
    if (m_iOSCode == kOSEsx4 || m_iOSCode == kOSEsxi) {
        ModuleLog(std::string("QulmStoreLibTalker::ProcessLibCommand: loading ") + names.esx);
        m_names[variant] = names.esx;
        return ::dlopen(names.esx, RTLD_LAZY | RTLD_LOCAL);
    }
    m_names[variant] = names.local;
    void* handle = ::dlopen(names.local, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        // The name must follow the handle: enter and ExitLibrary identify the library by m_names,
        // so leaving the local name here would tie later out-of-use checks to a file that did not
        // open.
        m_names[variant] = names.fallback;
        handle = ::dlopen(names.fallback, RTLD_LAZY | RTLD_LOCAL);
    }
    if (handle == nullptr) {
        ModuleLog(std::string("QulmStoreLibTalker::ProcessLibCommand: Unable to Load Library: ") + names.fallback);
    }
    return handle;
}

// Asks by the fixed names rather than m_names, because the mark may come from another talker while
// this one has not opened the variant and has no name for it.
bool QulmStoreLibTalker::variantOutOfUse(Variant variant) {
    const VariantNames& names = kVariants[variant];
    return LibraryOutOfUse(names.local) || LibraryOutOfUse(names.fallback) || LibraryOutOfUse(names.esx);
}

// The one place where a library's code is called. It needs openVariant to have filled
// m_names[variant] and the entry to be stored, so callers check or set m_pEntries first.
uint32_t QulmStoreLibTalker::enter(Variant variant, _SL_LIB_CMD_PARAM_T* record) {
    return CallLibraryEntry(m_names[variant], kVariants[variant].entry, kLibraryNotReady, m_pEntries[variant], record);
}

uint32_t QulmStoreLibTalker::ProcessLibCommand(_SL_LIB_CMD_PARAM_T* record) {
    if (record == nullptr) {
        ModuleLog("ERROR: QulmStoreLibTalker::ProcessLibCommand: no command record");
        return kLibraryNotReady;
    }
    const Variant variant = variantOf(record->ctrlId);
    // Both members are set before any loading because InitializeLibrary, called further down,
    // takes its target from them. For a variant not loaded yet the entry is null at this point,
    // and it stays null when the open fails.
    m_currentVariant = variant;
    m_pCurrentEntry = m_pEntries[variant];
    // Bits 24-27 carry the variant selector, which the IR, IR2, IR3 and IT libraries expect to see.
    record->ctrlId &= 0x0FFFFFFFu;
    // A stored entry marks the variant as ready, so later commands skip the script, the opening
    // and the init command.
    if (m_pCurrentEntry != nullptr) return enter(variant, record);

    const VariantNames& names = kVariants[variant];
    if (variantOutOfUse(variant)) {
        // Another talker of this run loaded it, and it let an exception out: it is used no further.
        ModuleLog(std::string("ERROR: QulmStoreLibTalker::ProcessLibCommand: ") + names.logName +
                  " let an exception out earlier in the run and is not used");
        return kLibraryNotReady;
    }
    ModuleLog(std::string("QulmStoreLibTalker::ProcessLibCommand: loading ") + names.logName);
    // The script runs again on each load attempt until one run reports that it installed the
    // package. After that the flag is kept, so a later variant's load can neither repeat the
    // installation nor reset the flag to false.
    if (!m_NeedRemoveUtilsRpm) {
        ModuleLog("QulmStoreLibTalker::ProcessLibCommand: storelib utilities not installed by this run yet");
        m_NeedRemoveUtilsRpm = installStorelibLibUtils();
    }

    void* handle = openVariant(variant);
    m_pHandles[variant] = handle;
    // No entry has been stored, so the next command for this variant starts the whole load again.
    if (handle == nullptr) {
        if (variant != kDefault) {
            ModuleLog(std::string("ERROR: QulmStoreLibTalker::ProcessLibCommand: ") + names.logName +
                      " initialization failed");
        }
        return kLibraryNotReady;
    }
    m_pCurrentEntry = reinterpret_cast<PFN_ProcessLibCommand>(::dlsym(handle, names.entry));
    m_pEntries[variant] = m_pCurrentEntry;
    if (m_pCurrentEntry == nullptr) {
        ModuleLog(std::string("ERROR: QulmStoreLibTalker::ProcessLibCommand: library initialization failed, ") +
                  names.entry + " not found in " + names.logName);
        // Unloaded again, so that the next command's attempt does not stack a second reference on this one.
        ::dlclose(handle);
        m_pHandles[variant] = nullptr;
        return kLibraryNotReady;
    }

    // A first record with cmd 0 goes straight to the entry; any other is preceded by the init
    // command. The controller list is required by that command but not used here, so it is a local
    // that is dropped. If the init fails, its code is returned and the caller's record is not
    // sent.
    if (record->cmd != 0) {
        _SL_CTRL_LIST_T list{};
        const uint32_t rc = InitializeLibrary(&list);
        if (rc != kSuccess) {
            ModuleLog("QulmStoreLibTalker::ProcessLibCommand: Init Library failed XX rc= " + HexNumber(rc));
            return rc;
        }
    }
    return enter(variant, record);
}

// Works only after ProcessLibCommand has found an entry; before that, or after ExitLibrary, it
// returns kLibraryNotReady. The list is cleared first, so old contents do not survive a failed
// call.
uint32_t QulmStoreLibTalker::InitializeLibrary(_SL_CTRL_LIST_T* list) {
    if (m_pCurrentEntry == nullptr || list == nullptr) return kLibraryNotReady;
    *list = _SL_CTRL_LIST_T{};
    _SL_LIB_CMD_PARAM_T record{};
    record.cmdType = kTypeLibrary;
    record.cmd = kInitLib;
    record.initOption = 1;
    record.dataSize = kCtrlListSize;
    record.pData = list;
    ModuleLog("QulmStoreLibTalker::InitializeLibrary: SL_INIT_LIB enables the extended application configuration "
              "support");
    // Goes directly to enter with the current variant. The record's controller id is 0, which
    // ProcessLibCommand would route to kDefault whichever library is being prepared.
    return enter(m_currentVariant, &record);
}

// The record is a local copy, so the clearing of the controller id's top bits does not reach the
// caller. cmdArg is used only for the firmware flash command; other commands ignore the value
// passed in.
uint32_t QulmStoreLibTalker::ProcessLibCommand(uint8_t cmdType, uint8_t cmd, uint32_t ctrlId, const void* reference,
                                               void* data, uint32_t dataSize, uint8_t cmdArg) {
    _SL_LIB_CMD_PARAM_T record{};
    record.cmdType = cmdType;
    record.cmd = cmd;
    record.ctrlId = ctrlId;
    record.dataSize = dataSize;
    record.pData = data;
    if (cmdType == kTypeLibrary && cmd == kInitLib) {
        record.initOption = 1;
        ModuleLog("QulmStoreLibTalker::ProcessLibCommand: SL_INIT_LIB enables the extended application "
                  "configuration support");
    } else if (cmdType == kTypeController && cmd == kFlashCtrlFirmware) {
        record.cmdArg[0] = cmdArg;
        ModuleLog("QulmStoreLibTalker::ProcessLibCommand: ST_FLASH_CTRL_FIRMWARE");
        // The downgrade choice travels in the second argument byte, beside the caller's argument
        // in the first, so setDowngrade must be called before the flash command is sent.
        if (m_bDowngrade) {
            ModuleLog("QulmStoreLibTalker::ProcessLibCommand: downgrade bit set");
            record.cmdArg[1] = 1;
        }
    } else if (cmdType == kTypeController && cmd == 22) {
        Put32(record.cmdArg, 0, 20);
    } else if (cmdType == kTypePhysicalDrive && (cmd == 8 || cmd == 9)) {
        // Bytes 2 and 3 of the data are read, hence the minimum of four bytes; a shorter or null
        // buffer leaves the reference at zero.
        if (data != nullptr && dataSize >= 4) {
            Put16(record.reference, 2, Get16(static_cast<const uint8_t*>(data), 2));
        }
    }
    // Comes last and replaces all the reference bytes, so the value taken from the data above
    // stands only when the caller passes no reference.
    if (reference != nullptr) std::memcpy(record.reference, reference, sizeof record.reference);
    return ProcessLibCommand(&record);
}

// Only the low eight bits of cmdType and cmd are kept: 0x101 would be sent as 1.
uint32_t QulmStoreLibTalker::doProcessLibCommand(uint32_t cmdType, uint32_t cmd, uint32_t ctrlId, uint16_t deviceId,
                                                 void* data, uint32_t dataSize, uint8_t cmdArg) {
    uint8_t reference[8] = {};
    Put16(reference, 0, deviceId);
    return ProcessLibCommand(static_cast<uint8_t>(cmdType), static_cast<uint8_t>(cmd), ctrlId, reference, data,
                             dataSize, cmdArg == kIgnoredArgument ? 0 : cmdArg);
}

// Works in two passes: every usable library gets its exit command first, and only then are files
// closed, because the entry pointers lead into the loaded code. Both passes null what they
// handled, so a second call finds no library to exit or unload and goes straight to the cleanup
// commands.
void QulmStoreLibTalker::ExitLibrary() {
    ModuleLog("QulmStoreLibTalker::ExitLibrary: exiting the storelib libraries");
    // Every variant this talker loaded is exited and unloaded, the IT library included.
    for (int v = 0; v < kVariantCount; ++v) {
        if (m_pEntries[v] == nullptr) continue;
        if (LibraryOutOfUse(m_names[v])) {
            ModuleLog(std::string("QulmStoreLibTalker::ExitLibrary: ") + kVariants[v].logName +
                      " let an exception out; no exit command is sent to it");
            m_pEntries[v] = nullptr;
            continue;
        }
        ModuleLog(std::string("QulmStoreLibTalker::ExitLibrary: exiting ") + kVariants[v].logName);
        _SL_LIB_CMD_PARAM_T record{};
        record.cmdType = kTypeLibrary;
        record.cmd = kExitLib;
        const uint32_t rc = enter(static_cast<Variant>(v), &record);
        // A failed exit is only logged; the entry is dropped and the library is still unloaded
        // below.
        if (rc != kSuccess) {
            ModuleLog(std::string("ERROR: QulmStoreLibTalker::ExitLibrary: exiting ") + kVariants[v].logName +
                      " failed, rc = " + std::to_string(rc));
        }
        m_pEntries[v] = nullptr;
    }
    // Without this the pointer would lead into unloaded code, and InitializeLibrary's null check
    // would let the call through.
    m_pCurrentEntry = nullptr;
    ModuleLog("QulmStoreLibTalker::ExitLibrary: releasing the storelib libraries");
    for (int v = 0; v < kVariantCount; ++v) {
        if (m_pHandles[v] == nullptr) continue;
        if (LibraryOutOfUse(m_names[v])) {
            // Never unloaded (library_entry.h); the handle stays open until the process ends.
            ModuleLog(std::string("QulmStoreLibTalker::ExitLibrary: ") + kVariants[v].logName + " stays loaded");
        } else {
            ModuleLog(std::string("QulmStoreLibTalker::ExitLibrary: unloading ") + kVariants[v].logName);
            ::dlclose(m_pHandles[v]);
        }
        // Cleared in both cases, so a library that stays loaded is not looked at again by a later
        // call.
        m_pHandles[v] = nullptr;
    }
    if (m_NeedRemoveUtilsRpm) {
        ModuleLog("QulmStoreLibTalker::ExitLibrary: removing the storelib utilities package this run installed");
        run_shell(kRemoveUtilsCommand);
        m_NeedRemoveUtilsRpm = false;
    } else {
        ModuleLog("QulmStoreLibTalker::ExitLibrary: no storelib utilities package to remove");
        run_shell(kRemoveMarkerCommand);
    }
}

namespace {

// Packs header, command bytes and data into one zeroed block, sends it through doProcessLibCommand
// and unpacks the answer from the same block, since the library writes its results in place. Bad
// arguments and failed allocation return with sent still false.
PassThroughResult pass_through(QulmStoreLibTalker& talker, uint32_t ctrlId, uint16_t deviceId, const uint8_t* cdb,
                               uint8_t cdbLength, uint8_t* data, int32_t dataLength, uint8_t direction) {
    PassThroughResult result;
    if (dataLength < 0 || (dataLength > 0 && data == nullptr)) {
        ModuleLog("ERROR: QulmStoreLibTalker::SCSIPassThrough: no data buffer for " + std::to_string(dataLength) +
                  " bytes");
        return result;
    }
    // Converted only after the negative check; -1 would otherwise become a huge size. A length of
    // 256 gives a block of kHeaderSize + 257 bytes.
    const std::size_t length = static_cast<std::size_t>(dataLength);
    // The library takes one byte more than the header and the data.
    const std::size_t blockSize = passthru::kHeaderSize + length + 1;
    std::vector<uint8_t> block;
    try {
        block.assign(blockSize, 0);
    } catch (const std::bad_alloc&) {
        ModuleLog("ERROR: QulmStoreLibTalker::SCSIPassThrough: could not allocate the pass-through block");
        return result;
    }
    uint8_t* header = block.data();
    Put16(header, passthru::kDeviceId, deviceId);
    Put16(header, passthru::kFixed, 1);
    header[passthru::kDirection] = direction;
    Put16(header, passthru::kTimeout, passthru::kTimeoutValue);
    header[passthru::kCdbLength] = cdbLength;
    // Capped at kMaxCdb so that a longer command cannot write past its place in the header. A null
    // or short command leaves the rest zero.
    if (cdb != nullptr) std::memcpy(header + passthru::kCdb, cdb, std::min<std::size_t>(cdbLength, passthru::kMaxCdb));
    Put32(header, passthru::kDataLength, static_cast<uint32_t>(length));
    uint8_t* area = header + passthru::kHeaderSize;
    // For the other directions the data area goes out as zeros, whatever the caller's buffer
    // holds.
    if ((direction == 1 || direction == 3) && length > 0) std::memcpy(area, data, length);

    result.code = talker.doProcessLibCommand(kTypePassThrough, kScsiPassThrough, ctrlId, deviceId, header,
                                             static_cast<uint32_t>(blockSize), kIgnoredArgument);
    result.sent = true;
    // Not tied to the result code: after a failed read the caller's buffer holds whatever is in
    // the block, which is zeros if the library wrote nothing. The buffer must be writable even
    // when sending.
    if (length > 0) std::memcpy(data, area, length);
    result.scsiStatus = header[passthru::kScsiStatus];
    std::memcpy(result.sense, header + passthru::kSense, passthru::kSenseSize);
    return result;
}

}  // namespace

uint32_t QulmStoreLibTalker::SCSIPassThrough(uint32_t ctrlId, uint16_t deviceId, const uint8_t* cdb, uint8_t cdbLength,
                                             uint8_t* data, int32_t dataLength,
                                             uint8_t (&sense)[passthru::kSenseSize], uint8_t direction) {
    ModuleLog("QulmStoreLibTalker::SCSIPassThrough: ctrlid: " + std::to_string(ctrlId) +
              " deviceID: " + std::to_string(deviceId));
    const PassThroughResult r = pass_through(*this, ctrlId, deviceId, cdb, cdbLength, data, dataLength, direction);
    // The caller's sense array is left untouched here, whereas a library failure further down
    // still fills it.
    if (!r.sent) return 3;
    std::memcpy(sense, r.sense, sizeof sense);
    // A successful call with SCSI status 2 returns 2, and the caller finds the details in sense;
    // any library failure becomes 3 and its own code is lost.
    return r.code != kSuccess ? 3 : r.scsiStatus;
}

uint32_t QulmStoreLibTalker::SCSIPassThrough(uint32_t ctrlId, uint16_t deviceId, const uint8_t* cdb, uint8_t cdbLength,
                                             uint8_t* data, int32_t dataLength, uint8_t direction) {
    const PassThroughResult r = pass_through(*this, ctrlId, deviceId, cdb, cdbLength, data, dataLength, direction);
    if (!r.sent) return 3;
    if (r.code != kSuccess) {
        ModuleLog("QulmStoreLibTalker::SCSIPassThrough: non-zero retval = " + HexNumber(r.code));
        return r.code;
    }
    ModuleLog("QulmStoreLibTalker::SCSIPassThrough: good return code");
    if (r.scsiStatus != 0) {
        std::string sense;
        // to_string takes the byte as an integer, so the log shows decimal values: 0x70 appears as
        // "112:".
        for (uint8_t b : r.sense) sense += std::to_string(b) + ":";
        ModuleLog("QulmStoreLibTalker::SCSIPassThrough: GOOD RC: but non-zero SCSIStatus=" +
                  std::to_string(r.scsiStatus) + " " + sense);
        return r.scsiStatus;
    }
    return 0;
}

uint32_t QulmStoreLibTalker::ReceiveDiagnosticResult(uint32_t ctrlId, uint16_t deviceId, uint8_t pageCode,
                                                     std::vector<uint8_t>& page) {
    ModuleLog("QulmStoreLibTalker::ReceiveDiagnosticResult: start");
    // The command carries this size high byte first: 256 is 0x0100, so bytes 3 and 4 are 0x01 and
    // 0x00. The buffer has the same size, so the two must change together.
    constexpr uint16_t kAllocation = 256;
    const uint8_t cdb[6] = {0x1C, 0x01, pageCode, static_cast<uint8_t>(kAllocation >> 8),
                            static_cast<uint8_t>(kAllocation & 0xFF), 0x00};
    ModuleLog("QulmStoreLibTalker::ReceiveDiagnosticResult: RECEIVE_DIAGNOSTIC new size=" +
              std::to_string(kAllocation));
    std::vector<uint8_t> buffer(kAllocation, 0);
    const uint32_t status =
        SCSIPassThrough(ctrlId, deviceId, cdb, sizeof cdb, buffer.data(), kAllocation, passthru::kDataIn);
    ModuleLog("QulmStoreLibTalker::ReceiveDiagnosticResult: status " + std::to_string(status));
    if (status != 0) {
        ModuleLog("QulmStoreLibTalker::ReceiveDiagnosticResult: bad return code");
        page.clear();
    } else {
        ModuleLog("QulmStoreLibTalker::ReceiveDiagnosticResult: good return code");
        // The page keeps its full 256 bytes, zero-filled where nothing was returned; its size does
        // not tell how long the device's page is.
        page = std::move(buffer);
    }
    return status;
}

uint32_t QulmStoreLibTalker::SendDiagnosticCommand(uint32_t ctrlId, uint16_t deviceId, const uint8_t* parameters,
                                                   uint16_t length) {
    ModuleLog("QulmStoreLibTalker::SendDiagnosticCommand: start");
    // The list length is stored high byte first: 300 is 0x012C and gives 0x01, 0x2C.
    const uint8_t cdb[6] = {0x1D, 0x10, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF),
                            0x00};
    // The pass-through copies its data area back into the buffer it was given; the caller's list stays as it is.
    std::vector<uint8_t> list(parameters != nullptr ? parameters : nullptr,
                              parameters != nullptr ? parameters + length : nullptr);
    // An empty list goes out as a null pointer with length 0, which pass_through accepts; a null
    // pointer with a positive length would be refused.
    const uint32_t status = SCSIPassThrough(ctrlId, deviceId, cdb, sizeof cdb, list.empty() ? nullptr : list.data(),
                                            static_cast<int32_t>(list.size()), passthru::kDataOut);
    ModuleLog("QulmStoreLibTalker::SendDiagnosticCommand: status " + std::to_string(status) +
              (status == 0 ? " (good)" : " (bad)"));
    return status;
}
