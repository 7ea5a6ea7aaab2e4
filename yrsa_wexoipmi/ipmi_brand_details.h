#pragma once

// The brand unit: plain functions of the package executable that ask the management controller's identity module
// about branding, lockdown and generation over IPMI. Every use is bracketed: InitIPMILibrary first (no request
// when it fails), then the requests, then ReleaseIPMILibrary, all on one thread.

#include <cstdint>

extern "C" {

// getlockdownstatus: word 1 holds the lockdown flag in its lowest byte; word 2 the completion code (0, or 01h,
// 03h, 05h or C1h).
struct LockdownStatusResult {
    uint64_t locked;
    uint64_t completion_code;
};

// True when the IPMI library is ready on the calling thread.
bool InitIPMILibrary();
// Releases the interface object; always 1.
int ReleaseIPMILibrary();

// Identity-module status: 0 none, 1 debrand, 2 string rebrand, 3 complete rebrand, 4 the maker's brand; other
// values (negative included) are failures.
int32_t GetPMStatus();
LockdownStatusResult getlockdownstatus();

// Heap texts (NUL-terminated) or null; the caller copies them.
char* GetDefaultProductName();
char* GetProductName();
// Four upper-case hexadecimal digits, or null.
char* GetDefaultSystemID();

bool check_is_system_Tarsel_or_higher();
// Cold reset of the management controller; true when the request was carried out.
bool send_orlix_reset_cmd();

// Staging-session requests of the unit that the package itself does not make. The first two end the session
// whose handle they are given and return the request's result (0 when carried out); GetBrandInformationPath opens
// a session for the brand data, ends it again and always returns 0.
int EndSecureUpdate(const uint16_t* sessionHandle);
int CloseKobalSession(const uint16_t* sessionHandle);
int GetBrandInformationPath();

}  // extern "C"
