#pragma once

// Where the controller's Redfish update service keeps firmware inventory, uploads, installs and rollbacks, read from
// "/redfish/v1/UpdateService". The maker's controller before the Tarsel generation names the inventory collection
// (which also takes uploads) and an install action; the Nimbo variant and Tarsel-or-newer servers name push URIs,
// and a multipart push URI switches the process's uploads to multipart pushes (SetMultipartPushUpload).
//
// A short-lived object: built from a connection record (copied, wait settings left out but for their job time
// limit), asked, dropped. Its query runs within that job time limit (klyv_redfish_phase_time.h) and is made once:
// the first getter that needs it asks the service, and the others take what that query left, so a controller that
// fails the query is not asked again by the next getter. It also rebuilds the USB NIC channel for callers whose
// transfers stopped getting answers (RefreshUsbnicChannel).

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_connection.h"

#include <cstdint>
#include <string>

inline constexpr const char* kUpdateServicePath = "/redfish/v1/UpdateService";

class IKlyvRedfishServiceInfo {
public:
    virtual ~IKlyvRedfishServiceInfo() = default;
    // One query of the service; the service-enabled byte afterwards.
    virtual uint8_t sendQuerytoRedfishService() = 0;
    // The first getter called queries the service (unless sendQuerytoRedfishService did); every getter then
    // returns its URL as the query left it, possibly empty.
    virtual std::string GetInventoryURL() = 0;
    virtual std::string GetUploadURL() = 0;
    virtual std::string GetInstallURL() = 0;
    virtual std::string GetRollbackURL() = 0;
    // Switches the USB NIC off and on again and stores the controller's address and port it then reports in
    // `address` and `port` (unchanged when the switch-on fails or reports no address). Always 0.
    virtual uint32_t RefreshUsbnicChannel(std::string& address, uint64_t& port) = 0;
};

class KlyvImplRedfishServiceInfo : public IKlyvRedfishServiceInfo {
public:
    // Learns the controller kind and generation: over IPMI for token authentication, over Redfish for basic.
    KlyvImplRedfishServiceInfo(std::string resourcePath, const KlyvRedfishConnectionInfo& connection);
    // For a channel refresh alone (RefreshUsbnicChannel): learns neither kind nor generation, so that a refresh
    // costs no generation query over Redfish.
    struct ChannelRefreshOnly {};
    KlyvImplRedfishServiceInfo(ChannelRefreshOnly, const KlyvRedfishConnectionInfo& connection);

    uint8_t sendQuerytoRedfishService() override;
    std::string GetInventoryURL() override;
    std::string GetUploadURL() override;
    std::string GetInstallURL() override;
    std::string GetRollbackURL() override;
    uint32_t RefreshUsbnicChannel(std::string& address, uint64_t& port) override;

    // GET of the resource with up to three attempts (10 s apart on 401 and 500 to 504, after a channel refresh
    // when no answer came at all), within the job time limit: no pause, refresh or attempt that would begin or end
    // past it. Failures leave the controller's messages, or kind 5, in the message file.
    uint32_t retryQuerytoRedfishService(HTTPResponse& response);

    uint32_t controllerKind() const { return mControllerKind; }
    int32_t generation() const { return mGeneration; }
    const KlyvRedfishConnectionInfo& connection() const { return mConnection; }

private:
    void ReadMakersForm(const std::string& body);
    void ReadPushForm(const std::string& body);

    // The getters' query, unless one was made already.
    void QueryOnce();

    std::string mResourcePath;
    uint8_t mServiceEnabled = 0;
    bool mQueried = false;
    // The job time limit of the wait settings the record came with (the default settings' without any).
    uint32_t mJobTimeLimitSeconds = BMCReadyConfig().jobTimeLimitSeconds;
    KlyvRedfishConnectionInfo mConnection;
    std::string mInventoryUrl;
    std::string mUploadUrl;
    std::string mInstallUrl;
    std::string mRollbackUrl;
    uint32_t mControllerKind = 1;
    int32_t mGeneration = 0;
};
