#pragma once

// Two actions on the management controller over Redfish that the library offers beside the update: emptying the
// controller's job queue of firmware-update jobs, and a forced restart of the server. Built from a connection
// record (copied, wait settings left out) by CreateRedfishSystemActionIF; the caller deletes it.

#include "RedfishLib/klyv_redfish_connection.h"

#include <cstdint>
#include <string>

inline constexpr const char* kControllerJobQueuePath = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs";
inline constexpr const char* kSystemResetActionPath =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";

class IKlyvRedfishSystemAction {
public:
    virtual ~IKlyvRedfishSystemAction() = default;
    // Posts a forced restart to the reset action: the client's status.
    virtual uint32_t RestartSystem() = 0;
    // Deletes every job of type "FirmwareUpdate" in the controller's queue: 0 when each was deleted (also when
    // there was none), 0xE011 when a deletion failed (the others are still tried), the status of a failed queue
    // GET, 0xE000 without a controller address.
    virtual uint32_t DeleteFirmwareUpdateJobs() = 0;
};

class KlyvImplRedfishSystemAction : public IKlyvRedfishSystemAction {
public:
    explicit KlyvImplRedfishSystemAction(const KlyvRedfishConnectionInfo& connection);

    uint32_t RestartSystem() override;
    uint32_t DeleteFirmwareUpdateJobs() override;

    const KlyvRedfishConnectionInfo& connection() const { return mConnection; }

private:
    std::string mUnused;
    KlyvRedfishConnectionInfo mConnection;
};

namespace API_KLYV_REDFISH {
// The common factory steps (klyv_redfish_if_builder.h): 0, 0xE00A, 0xE00B or 0xE004. Its result line is the
// system information factory's ("CreateRedfishSystemInfoIF Ret Code = %d").
uint32_t CreateRedfishSystemActionIF(const KlyvRedfishConnectionInfo& connection, IKlyvRedfishSystemAction** output);
}  // namespace API_KLYV_REDFISH
