#include "drivesmith/storelib8_talker.h"

#include "drivesmith/library_entry.h"
#include "drivesmith/module_log.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

// Joins the working folder (which already ends in "/") and the library's file name; the loader accepts the
// repeated slashes.
constexpr char PATH_SEPARATOR[] = "//";
constexpr char kEntryPoint[] = "ProcessLibCommand8";

// Each operation's " - Begin" and " - End" lines.
class Bracket {
public:
    explicit Bracket(const char* name) : m_name(name) { ModuleLog(std::string(m_name) + " - Begin"); }
    ~Bracket() { ModuleLog(std::string(m_name) + " - End"); }
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

private:
    const char* m_name;
};

// The library's path as the module names it (in its log, and on standard error should it let an exception out).
std::string without_repeated_slashes(const std::string& path) {
    std::string text;
    for (const char c : path) {
        if (c != '/' || text.empty() || text.back() != '/') text += c;
    }
    return text;
}

std::string hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", code);
    return text;
}

}  // namespace

CUnifiedSL8Talker::CUnifiedSL8Talker() { Bracket bracket("CUnifiedSL8Talker::CUnifiedSL8Talker()"); }

CUnifiedSL8Talker::~CUnifiedSL8Talker() {
    try {
        ModuleLog("CUnifiedSL8Talker::~CUnifiedSL8Talker() - Begin");
        ExecuteUSL8ExitCmd();
        if (m_hLibrary != nullptr) unLoadLibraryHelper();
    } catch (const std::exception& e) {
        try {
            ModuleLog(std::string("CUnifiedSL8Talker::~CUnifiedSL8Talker() - Unhandled exception: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            ModuleLog("CUnifiedSL8Talker::~CUnifiedSL8Talker() - Unhandled unknown exception");
        } catch (...) {
        }
    }
    ReleaseSl8CommandData();
    try {
        ModuleLog("CUnifiedSL8Talker::~CUnifiedSL8Talker() - End");
    } catch (...) {
    }
}

bool CUnifiedSL8Talker::InitilizeUSL(std::string libraryFileName) {
    Bracket bracket("CUnifiedSL8Talker::InitilizeUSL()");
    m_strLibraryPath = std::move(libraryFileName);
    const uint32_t code = loadLibraryHelper();
    ModuleLog(code == sl8::kSuccess ? "CUnifiedSL8Talker::InitilizeUSL - SUCCESS"
                                    : "CUnifiedSL8Talker::InitilizeUSL - FAILED");
    return code == sl8::kSuccess;
}

uint32_t CUnifiedSL8Talker::loadLibraryHelper() {
    Bracket bracket("CUnifiedSL8Talker::LoadLibraryHelper()");
    // A loaded library is never loaded again: both drivers' discoveries reach here through the same talker
    // at most once each, and the record handles stay valid.
    if (m_pProcessLibCommand8 != nullptr) return sl8::kSuccess;
    ModuleLog("CUnifiedSL8Talker::PProcessLibCommand8: loading library: " + m_strLibraryPath);
    // Only the working folder (the package's extraction folder) is searched, never the system's library path.
    m_strLibraryPath = CPlatformLayer::getCurrentDirectory() + PATH_SEPARATOR + m_strLibraryPath;
    m_strLibraryName = without_repeated_slashes(m_strLibraryPath);
    if (LibraryOutOfUse(m_strLibraryName)) {
        // Another talker of this run loaded it, and it let an exception out: it is used no further.
        ModuleLog("CUnifiedSL8Talker::LoadLibraryHelper: " + m_strLibraryName +
                  " let an exception out earlier in the run and is not used");
        return sl8::kLibraryNotLoaded;
    }
    if (m_hLibrary == nullptr) m_hLibrary = CPlatformLayer::Load_Library_without_Customization(m_strLibraryPath);
    if (m_hLibrary == nullptr) {
        ModuleLog("CUnifiedSL8Talker::CUnifiedSL8Talker::LoadLibraryHelper: Loading StoreLib Library Failed");
        return sl8::kLibraryNotLoaded;
    }
    m_pProcessLibCommand8 =
        reinterpret_cast<PFN_ProcessLibCommand8>(CPlatformLayer::GetProcAddress(m_hLibrary, kEntryPoint));
    if (m_pProcessLibCommand8 == nullptr) {
        ModuleLog("CUnifiedSL8Talker::CUnifiedSL8Talker::LoadLibraryHelper:GetProcAddressbyOS Failed - "
                  "ProcessLibCommand8");
        return sl8::kLibraryNotLoaded;
    }
    return sl8::kSuccess;
}

uint32_t CUnifiedSL8Talker::ExecuteUSL8InitCmd(_SL8_CTRL_LIST_T* list) {
    Bracket bracket("CUnifiedSL8Talker::ExecuteUSL8InitCmd()");
    ReleaseSl8CommandData();
    if (PopulateSL8Command(sl8::kInitControllerId, 2, 0, sl8::kInitLib) != sl8::kSuccess) {
        return sl8::kLibraryNotLoaded;
    }
    m_pCommand->initMarker = 1;
    // The library writes into the first buffer too; nothing reads it afterwards.
    uint8_t scratch[8] = {};
    _SL8_DATA_BUF_T buffers[2];
    PopulateDataBuffer(buffers, 0, reinterpret_cast<uintptr_t>(scratch), sizeof scratch, sl8::kFromLibrary);
    PopulateDataBuffer(buffers, 1, reinterpret_cast<uintptr_t>(list), list != nullptr ? sizeof *list : 0,
                       sl8::kFromLibrary);
    ModuleLog("CUnifiedSL8Talker::ExecuteUSL8InitCmd : Executing Command : SL8_INIT_LIB");
    const uint32_t code = ProcessLibCommand8(m_pCommand);
    if (code == sl8::kSuccess) ModuleLog("CUnifiedSL8Talker::ExecuteUSL8InitCmd : SUCCESS");
    ReleaseSl8CommandData();
    return code;
}

uint32_t CUnifiedSL8Talker::PopulateSL8Command(uint32_t ctrlId, uint32_t dataBuffers, uint8_t cmdFlags,
                                               uint16_t cmd) {
    ReleaseSl8CommandData();
    // Value-initialised: the status block and every field not set here go out as zero.
    m_recordBytes.reset(new (std::nothrow) uint8_t[sl8::RecordSize(dataBuffers)]());
    if (!m_recordBytes) return sl8::kRecordNotAllocated;
    m_pCommand = new (m_recordBytes.get()) _SL8_LIB_CMD_PARAM_T{};
    m_dataBuffers = dataBuffers;
    m_pCommand->ctrlId = ctrlId;
    m_pCommand->numDataBuffers = dataBuffers;
    m_pCommand->cmd = cmd;
    m_pCommand->cmdFlags = cmdFlags;
    return sl8::kSuccess;
}

void CUnifiedSL8Talker::PopulateDataBuffer(_SL8_DATA_BUF_T* buffers, uint32_t index, uint64_t address,
                                           uint32_t length, uint32_t direction) {
    if (buffers == nullptr) return;
    buffers[index] = _SL8_DATA_BUF_T{address, length, direction, 0};
    if (m_pCommand == nullptr || index >= m_dataBuffers) {
        ModuleLog("ERROR: CUnifiedSL8Talker::PopulateDataBuffer: descriptor " + std::to_string(index) +
                  " lies beyond the command's " + std::to_string(m_dataBuffers));
        return;
    }
    std::memcpy(m_recordBytes.get() + sl8::DescriptorOffset(index), &buffers[index], sizeof(_SL8_DATA_BUF_T));
}

uint32_t CUnifiedSL8Talker::ProcessLibCommand8(_SL8_LIB_CMD_PARAM_T* record) {
    Bracket bracket("CUnifiedSL8Talker::ProcessLibCommand8()");
    // An exception out of the entry counts as the record not having reached the library.
    const uint32_t code = m_pProcessLibCommand8 == nullptr
                              ? sl8::kNoEntryPoint
                              : CallLibraryEntry(m_strLibraryName, kEntryPoint, sl8::kLibraryNotLoaded,
                                                 m_pProcessLibCommand8, record);
    ModuleLog("CUnifiedSL8Talker::ProcessLibCommand8() Execution status of cmd is :" + hex(code));
    return code;
}

void CUnifiedSL8Talker::ReleaseSl8CommandData() {
    m_recordBytes.reset();
    m_pCommand = nullptr;
    m_dataBuffers = 0;
}

uint32_t CUnifiedSL8Talker::ExecuteUSL8ExitCmd() {
    Bracket bracket("CUnifiedSL8Talker::ExecuteUSL8ExitCmd()");
    return sl8::kSuccess;
}

void CUnifiedSL8Talker::unLoadLibraryHelper() {
    Bracket bracket("CUnifiedSL8Talker::UnLoadLibraryHelper()");
    if (LibraryOutOfUse(m_strLibraryName)) {
        // Never unloaded (library_entry.h); the handle stays open until the process ends.
        ModuleLog("CUnifiedSL8Talker::UnLoadLibraryHelper: " + m_strLibraryName +
                  " let an exception out and stays loaded");
    } else {
        ModuleLog("QulmStoreLibTalker::ExitLibrary: Freeing storelib dll");
        CPlatformLayer::FreeLibrary(m_hLibrary);
    }
    m_hLibrary = nullptr;
    m_pProcessLibCommand8 = nullptr;
}

void CUnifiedSL8Talker::FinalizeUSL() {
    Bracket bracket("CUnifiedSL8Talker::FinalizeUSL()");
    unLoadLibraryHelper();
}

bool loadStorlib8(CUnifiedSL8Talker& talker, std::string libraryFileName) {
    return talker.InitilizeUSL(std::move(libraryFileName));
}
