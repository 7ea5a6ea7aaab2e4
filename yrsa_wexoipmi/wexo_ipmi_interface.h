#pragma once

// The entry object of the IPMI library. A caller creates one, calls Initialize on the thread that will make the
// requests, sends requests in _WexoIPMICommandData records, calls Release on that thread and deletes the object.
//
// Results: 0 success; 1 the IPMI kernel modules were missing and none could be loaded; 257 (0x101) a null record,
// or no IPMI device could be opened at Initialize; 320 (0x140) no usable response (see ipmi_processor.h).

#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include <cstdint>

inline constexpr uint32_t kWexoIPMISuccess = 0;
inline constexpr uint32_t kWexoIPMIDriverNotLoaded = 1;
inline constexpr uint32_t kWexoIPMIInvalidParameter = 0x101;
inline constexpr uint32_t kWexoIPMIInitializeFailed = 0x101;

// The debug marker whose presence in the working folder opens the library's logs.
inline constexpr const char* kWexoIPMIDebugMarker = "qulmdebuglog";
inline constexpr const char* kWexoIPMIUserLogName = "wexoipmi.log";
inline constexpr const char* kWexoIPMIInternalLogName = "wexoipmi_internal.log";

class WexoIPMIInterfaceImpl {
public:
    WexoIPMIInterfaceImpl() = default;
    // Ends every session of the process and closes the library's logs, also those other entry objects use.
    virtual ~WexoIPMIInterfaceImpl();
    WexoIPMIInterfaceImpl(const WexoIPMIInterfaceImpl&) = delete;
    WexoIPMIInterfaceImpl& operator=(const WexoIPMIInterfaceImpl&) = delete;

    // Prepares the calling thread's session: kernel-module check, then the device. A non-null cfg becomes the
    // application default for sessions initialised from now on.
    uint32_t Initialize(const _WexoIPMIConfiguration* cfg);
    // Names the configuration file, then behaves as Initialize(nullptr).
    uint32_t Initialize(WexoString fileName);
    // One request and its response on the calling thread's session.
    uint32_t IPMIRequest(_WexoIPMICommandData* rec);
    // Ends the calling thread's session; other threads' sessions stay. Returns 1.
    uint32_t Release();
    // Opens the library's logs when the debug marker exists; true when they were opened.
    bool InitializeWexoLogger();
};
