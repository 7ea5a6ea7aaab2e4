#pragma once

// The firmware the management controller reports as installed on the server, read through its Redfish service
// into device records (klyv_redfish_inventory_result.h). Three layouts: the maker's firmware collection on servers
// of generation Tarsel or newer (one resource listing every component), one resource per installed component on
// older servers of the maker's controller, and the Nimbo variant's resources. Built by CreateRedfishInventoryIF
// from a connection record and the update service's inventory collection; the caller deletes it.

#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/klyv_redfish_inventory_result.h"
#include "RedfishLib/klyv_redfish_phase_time.h"

#include <cstdint>
#include <string>
#include <vector>

// The maker's firmware collection of Tarsel-or-newer servers.
inline constexpr const char* kZorvSoftwareInventoryPath = "/redfish/v1/UpdateService/Oem/Zorv/ZorvSoftwareInventory";

class IKlyvRedfishSoftwareInventory {
public:
    virtual ~IKlyvRedfishSoftwareInventory() = default;
    // 0 with a new result in `result` (the caller deletes it), or with none when the controller kind is neither
    // of the two; otherwise a status and no result.
    virtual uint32_t Inventory(IKlyvRedfishInventoryResult** result) = 0;
    // Offered by the interface, not implemented: logs "Not Implemented" and returns 0xE000.
    virtual uint32_t InventoryByComponent(const std::string& componentId, IKlyvRedfishInventoryResult** result) = 0;
};

class KlyvImplRedfishSoftwareInventory : public IKlyvRedfishSoftwareInventory {
public:
    // Keeps the connection's wait settings pointer (not owned); adds "159" -> "BIOS" to the component type table.
    KlyvImplRedfishSoftwareInventory(const KlyvRedfishConnectionInfo& connection, std::string inventoryUri);

    uint32_t Inventory(IKlyvRedfishInventoryResult** result) override;
    uint32_t InventoryByComponent(const std::string& componentId, IKlyvRedfishInventoryResult** result) override;

    // The controller kind and generation: over IPMI for token authentication (0xE000 and the message file's
    // controller-kind record when unknown), over Redfish for basic (kind stays 1), where the generation is the one
    // the run learnt (LearnRemoteSystemGeneration: asked once per run, by whichever object asks first).
    uint32_t setBMCType();
    // The read of the inventory (the collection, then its resources) runs within the job time limit of the wait
    // settings, one KlyvPhaseTime for the whole read: however many members the controller lists, and however slowly
    // it answers, the read ends within that limit and the one request under way. A resource not asked for lack of
    // time is left out as one whose GET failed.
    //
    // The component resources to read; `listed` is false when the controller kind has no layout.
    uint32_t getDeviceInventoryURLList(std::vector<std::string>& paths, bool& listed, const KlyvPhaseTime& time);
    // The two readers: the maker's collection (Tarsel or newer) and one resource per component.
    std::vector<IKlyvDeviceInfo*> readCollection(const std::vector<std::string>& paths, const KlyvPhaseTime& time);
    std::vector<IKlyvDeviceInfo*> readComponents(const std::vector<std::string>& paths, const KlyvPhaseTime& time);

    // The component type of a software identifier: the process's table entry, else "FRMW".
    static std::string ComponentTypeFor(const std::string& softwareId);

    uint32_t controllerKind() const { return mControllerKind; }
    int32_t generation() const { return mGeneration; }

private:
    std::string mInventoryUri;
    KlyvRedfishConnectionInfo mConnection;
    uint32_t mControllerKind = 1;
    int32_t mGeneration = 0;
};

namespace API_KLYV_REDFISH {
// The common factory steps (klyv_redfish_if_builder.h), then the inventory collection from the update service:
// 0, 0xE00A, 0xE00B, 0xE004, or 0xE005 when the service names no inventory collection.
uint32_t CreateRedfishInventoryIF(const KlyvRedfishConnectionInfo& connection,
                                  IKlyvRedfishSoftwareInventory** output);
}  // namespace API_KLYV_REDFISH
