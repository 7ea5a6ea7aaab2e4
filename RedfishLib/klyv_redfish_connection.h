#pragma once

// The connection record every Redfish object is built from (objects keep their own copy), and the wait settings
// of readiness and job waits.

#include <cstdint>
#include <string>

class IKlyvRedfishAuthMethod;

// Authentication kinds: 1 basic (user name and password); any other value a bearer token. The kind also tells the
// update service where to learn the controller kind and generation: 0 over IPMI from this host's controller, 1
// over Redfish.
inline constexpr int32_t kRedfishAuthToken = 0;
inline constexpr int32_t kRedfishAuthBasic = 1;

struct BMCReadyConfig;

struct KlyvRedfishConnectionInfo {
    // 0 until IsValid found the address; then AF_INET (2) or AF_INET6 (10). URLs put an IPv6 address in brackets.
    int32_t addressFamily = 0;
    // The controller's HTTPS port.
    uint64_t port = 0;
    std::string address;
    // The network interface requests leave through; may be empty.
    std::string interfaceName;
    int32_t authKind = kRedfishAuthToken;
    // The method matching authKind (KlyvImplRedfishBasicAuthMethod for 1, KlyvImplRedfishOAuthMethod otherwise);
    // not owned.
    IKlyvRedfishAuthMethod* authMethod = nullptr;
    // Not owned; may be null.
    BMCReadyConfig* readyConfig = nullptr;

    // Valid when the address is not empty (no lookup is made for an empty one), resolves for a TCP stream with
    // an IPv4 or IPv6 first result, whose family is stored in addressFamily, and an authentication method is set.
    bool IsValid();
};

// Wait settings. The defaults are the values the package sets; the update-permission query's set-up waits 720
// seconds for readiness instead of 600.
struct BMCReadyConfig {
    // Wait for the maker's controller to be ready before acting.
    uint8_t readyCheck = 1;
    uint32_t maxReadyWaitSeconds = 600;
    uint32_t readyPollIntervalSeconds = 30;
    // Longest wait for an update job; divided by the job poll interval it gives the number of job polls.
    uint32_t jobTimeLimitSeconds = 1800;
    uint32_t jobPollIntervalSeconds = 10;
    // 1: the installer of the OpenBMC-based variant also accepts a task that reports "starting".
    uint32_t jobMode = 1;
    // Wait for the Nimbo variant to be ready before acting.
    uint8_t variantReadyCheck = 1;
};
