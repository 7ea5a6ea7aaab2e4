#pragma once

// The Redfish library's 16-bit status codes. Every operation of the library returns one of these in an integer:
// 0 for success, the 0xE000 family for the library's own failures and for HTTP failures (0xE000 plus the HTTP
// status), and 0xC000 plus the transfer library's code for transfer failures. The orchestrator passes them on to
// the runner unchanged, so their values are fixed.

#include <cstdint>

inline constexpr uint16_t kRedfishSuccess = 0x0000;
// General failure; also the answer to a second initialisation of the library.
inline constexpr uint16_t kRedfishGeneralFailure = 0xE000;
inline constexpr uint16_t kRedfishTransferLibraryMissing = 0xE001;
// The controller refused or failed a USB NIC request over IPMI.
inline constexpr uint16_t kRedfishUsbnicRequestFailed = 0xE002;
// A host-side network step of the USB NIC set-up failed.
inline constexpr uint16_t kRedfishHostNetworkFailed = 0xE003;
inline constexpr uint16_t kRedfishOutOfMemory = 0xE004;
// A URL the update needs is missing from the controller's update service.
inline constexpr uint16_t kRedfishUrlMissing = 0xE005;
inline constexpr uint16_t kRedfishBodyNotJson = 0xE006;
inline constexpr uint16_t kRedfishJobStatusFailed = 0xE007;
inline constexpr uint16_t kRedfishJobNotComplete = 0xE008;
inline constexpr uint16_t kRedfishJobFailed = 0xE009;
inline constexpr uint16_t kRedfishNotInitialised = 0xE00A;
// A missing output pointer or an invalid connection record.
inline constexpr uint16_t kRedfishBadArgument = 0xE00B;
inline constexpr uint16_t kRedfishJobScheduled = 0xE00D;
// The controller did not come back after a reset.
inline constexpr uint16_t kRedfishControllerNotBack = 0xE00E;
// The one-per-process IPMI gateway (KlyvUsbnicIPMIHelper) cannot be created.
inline constexpr uint16_t kRedfishIpmiHelperUnavailable = 0xE00F;
// The controller has no token service: it answered the token-length request with "invalid command" (C1h).
inline constexpr uint16_t kRedfishTokenServiceMissing = 0xE010;
inline constexpr uint16_t kRedfishJobDeleteFailed = 0xE011;
// The host's USB network driver is missing: on a Tarsel-or-newer server, and on an older one.
inline constexpr uint16_t kRedfishUsbNetMissingTarsel = 0xE012;
inline constexpr uint16_t kRedfishUsbNetMissing = 0xE013;

inline constexpr uint16_t kRedfishHttpStatusBase = 0xE000;
inline constexpr uint16_t kRedfishTransferCodeBase = 0xC000;

// The controller showed another key than the one pinned in this run (libcurl's transfer code 90, base added):
// nothing was sent to it.
inline constexpr uint16_t kRedfishControllerKeyMismatch = kRedfishTransferCodeBase + 90;

// An HTTP failure with its status. A status that would not fit beside the base (none that HTTP defines) is
// reported as a general failure rather than wrapping into an unrelated code.
constexpr uint16_t RedfishHttpStatusCode(long httpStatus) {
    if (httpStatus <= 0 || httpStatus > 0x0FFF) return kRedfishGeneralFailure;
    return static_cast<uint16_t>(kRedfishHttpStatusBase + httpStatus);
}

// A transfer failure with the transfer library's code; out-of-range codes become a general failure likewise.
constexpr uint16_t RedfishTransferStatusCode(long transferCode) {
    if (transferCode <= 0 || transferCode > 0x1FFF) return kRedfishGeneralFailure;
    return static_cast<uint16_t>(kRedfishTransferCodeBase + transferCode);
}
