#pragma once

// Questions about the management controller through its Redfish service: whether the controller (or its Nimbo
// variant) is ready to take an update job, whether its remote-services API is ready, the server generation, the
// system identifier and the controller's firmware version. A short-lived object: built from a connection record,
// asked one question, dropped. It must not outlive the record's wait settings or authentication object.

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"

#include <cstdint>
#include <string>

class IKlyvRedfishQoroAttributeInfo {
public:
    virtual ~IKlyvRedfishQoroAttributeInfo() = default;
    virtual std::string GetSystemId() = 0;
    virtual std::string GetQoroStatus() = 0;
    virtual std::string GetStatus() = 0;
};

class KlyvImplRedfishQoroAttribute : public IKlyvRedfishQoroAttributeInfo {
public:
    KlyvImplRedfishQoroAttribute(std::string systemId, std::string qoroStatus, std::string status)
        : mSystemId(std::move(systemId)), mQoroStatus(std::move(qoroStatus)), mStatus(std::move(status)) {}
    std::string GetSystemId() override { return mSystemId; }
    std::string GetQoroStatus() override { return mQoroStatus; }
    std::string GetStatus() override { return mStatus; }

private:
    std::string mSystemId;
    std::string mQoroStatus;
    std::string mStatus;
};

class IKlyvRedfishOrlixInfo {
public:
    virtual ~IKlyvRedfishOrlixInfo() = default;
    virtual std::string GetFirmwareVersion() = 0;
};

class KlyvImplRedfishOrlixInfo : public IKlyvRedfishOrlixInfo {
public:
    explicit KlyvImplRedfishOrlixInfo(std::string version) : mVersion(std::move(version)) {}
    std::string GetFirmwareVersion() override { return mVersion; }

private:
    std::string mVersion;
};

// Each query returns 0, 0xE000 (no controller address, the out parameter untouched), 0xE000 with the HTTP status,
// 0xC000 with the transfer code (out parameter untouched) or 0xE006 for a body that is not JSON (out parameter set
// to null). A result object written to the out parameter belongs to the caller.
class IKlyvRedfishSystemInfo {
public:
    virtual ~IKlyvRedfishSystemInfo() = default;
    // The system identifier (at least four lower-case hex digits).
    virtual uint32_t GetQoroAttribute(IKlyvRedfishQoroAttributeInfo** info) = 0;
    // The remote-services status (Qoro status and status).
    virtual uint32_t QueryQoroStatus(IKlyvRedfishQoroAttributeInfo** info) = 0;
    virtual uint32_t QueryOrlixStatus(IKlyvRedfishQoroAttributeInfo** info) = 0;
    // The controller's firmware version.
    virtual uint32_t GetOrlixInfo(IKlyvRedfishOrlixInfo** info) = 0;
};

// Server generation codes this query yields: the library's one list (KlyvSystemGeneration).

class KlyvImplRedfishSystemInfo : public IKlyvRedfishSystemInfo {
public:
    explicit KlyvImplRedfishSystemInfo(const KlyvRedfishConnectionInfo& connection);

    uint32_t GetQoroAttribute(IKlyvRedfishQoroAttributeInfo** info) override;
    uint32_t QueryQoroStatus(IKlyvRedfishQoroAttributeInfo** info) override;
    uint32_t QueryOrlixStatus(IKlyvRedfishQoroAttributeInfo** info) override;
    uint32_t GetOrlixInfo(IKlyvRedfishOrlixInfo** info) override;

    // The readiness waits run on the sleeper's clock, their checks' requests counted with their pauses: one ends
    // within its maximum wait (and the caller's `deadline`, the wait of a caller that has only so much time) and
    // the one request under way then. No check begins once `deadline` is past: the wait then fails without asking
    // (0xE000). With the poll interval dividing the maximum, the last check is the one made
    // as the maximum is reached: 21 checks for 600 s, 30 s apart, against a controller that answers at once.
    //
    // Polls the remote-services status until it reads "Ready": 0 then, or at once when the wait settings are
    // missing or their ready check is off; 0xE000 once the next pause would end past the maximum or `deadline`.
    int waitTillOrlixReady(const sysio::Deadline& deadline = {});
    // The same for the Qoro status, without a caller's deadline.
    int waitTillQoroReady();
    // Polls the Nimbo variant's readiness: 0 when ready or the variant check is off; otherwise, once the next pause
    // (of the poll or of a check's GET retries) would end past the maximum or `deadline`, the status of the last
    // check.
    int waitTillNimboReady(const sysio::Deadline& deadline = {});
    // The generation code (0 to 7) of the server generation resource, or 0xE000 without a controller address. Its
    // four GETs and their pauses run within the job time limit of the wait settings (klyv_redfish_phase_time.h).
    unsigned QuerytoRedfishServiceSystemGeneration();

    // One query of the remote-services status (the body of QueryQoroStatus and QueryOrlixStatus).
    uint32_t sendQuerytoRedfishQoroService(IKlyvRedfishQoroAttributeInfo** info);
    // One check of the Nimbo variant's readiness; its GET's retry pauses end by `deadline`.
    uint32_t queryNimboReadyState(const sysio::Deadline& deadline = {});
    // The generation from a response: without a body 0 (code unchanged); otherwise the code of the first label in
    // "SystemGeneration", 0 when none is known, unchanged when the text is empty or the body is not JSON.
    unsigned parseServiceQueryResponseForRemoteSystemGeneration(const HTTPResponse& response);

    unsigned generationCode() const { return mGeneration; }
    // The HTTP status of the last answer the generation query read (0 before one came).
    int64_t generationAnswerStatus() const { return mGenerationAnswerStatus; }

private:
    uint32_t GetWithRetries(const std::string& path, HTTPResponse& response, const sysio::Deadline& deadline = {});

    KlyvRedfishConnectionInfo mConnection;
    unsigned mGeneration = 0;
    int64_t mGenerationAnswerStatus = 0;
};

// The server generation over Redfish for a basic-authentication connection, logged as the objects that learn it
// on construction log it: " RemoteSystemGeneration: %d " for a known generation (1 to 7), else a failure line.
// A controller (address family, address and port) is asked once in a run: every later call, whichever object
// makes it (the factories' service queries, the update and inventory objects), takes what that query gave, a
// failure included, so that a run against a slow controller spends the query's time (up to the job time limit)
// once. A failure whose last answer refused the credentials (401 or 403) is the credentials', not the
// controller's: it is not kept, and the next call asks again with whatever credentials it brings. The run ends
// when the library is finalised or initialised again (ForgetRemoteSystemGenerations).
int32_t LearnRemoteSystemGeneration(const KlyvRedfishConnectionInfo& connection);
// Drops what LearnRemoteSystemGeneration learnt, so that the next call asks again.
void ForgetRemoteSystemGenerations();
