/*
 * Builds the list of installed firmware components by asking the controller over Redfish.
 * Inventory settles controller kind and generation, waits for readiness if the settings ask for
 * it, fetches the paths to read, and then reads them either from one collection or with one GET
 * per component. A single phase time covers listing and reading, so when it runs out the result
 * holds what was read until then. The factory at the end gets the inventory URI from a
 * service-info object. The table from component identifier to type is shared by the process and
 * guarded by a mutex.
 */
#include "RedfishLib/klyv_redfish_software_inventory.h"

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_ulvo_message.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Counts GETs, not repeats: the first one and up to ten more.
constexpr int kCollectionGets = 11;
constexpr uint64_t kCollectionRetrySleepSeconds = 10;
// Long bodies go to the log in pieces, each well inside one log line.
constexpr size_t kLogPiece = 2000;

// A missing answer (-1) is not in this set, so the listing ends on it; no channel refresh is tried
// here.
bool RetriedStatus(int64_t status) { return status == 401 || (status >= 500 && status <= 504); }

// Component identifier to component type, shared by every inventory object of the process.
std::mutex& TypeTableLock() {
    // A function-local static is built on first use, and the language makes that thread-safe, so
    // an inventory object may be created before other files' statics are ready.
    static std::mutex lock;
    return lock;
}
// Returns the table itself without locking: the caller must hold TypeTableLock() for as long as it
// uses the reference.
std::map<std::string, std::string>& TypeTable() {
    static std::map<std::string, std::string> table;
    return table;
}

// Passes ownership of the records to the receiver of the raw pointers. Until this call the
// unique_ptrs free them if something throws. Null entries are carried over as null.
std::vector<IKlyvDeviceInfo*> Released(std::vector<std::unique_ptr<IKlyvDeviceInfo>>& owned) {
    std::vector<IKlyvDeviceInfo*> devices;
    // Reserving first means push_back cannot reallocate, and so cannot throw, after a pointer has
    // been released and has no owner.
    devices.reserve(owned.size());
    for (auto& device : owned) devices.push_back(device.release());
    return devices;
}

}  // namespace

KlyvImplRedfishSoftwareInventory::KlyvImplRedfishSoftwareInventory(const KlyvRedfishConnectionInfo& connection,
                                                                   std::string inventoryUri)
    : mInventoryUri(std::move(inventoryUri)), mConnection(connection) {
    const std::lock_guard<std::mutex> lock(TypeTableLock());
    // emplace keeps an entry that is already there, so repeating this for every new object does no
    // harm.
    TypeTable().emplace("159", "BIOS");
}

// Returns a copy, which stays valid once the lock is released. Identifier "159" gives "BIOS"; one
// the table does not hold gives "FRMW".
std::string KlyvImplRedfishSoftwareInventory::ComponentTypeFor(const std::string& softwareId) {
    const std::lock_guard<std::mutex> lock(TypeTableLock());
    const auto found = TypeTable().find(softwareId);
    return found != TypeTable().end() ? found->second : std::string("FRMW");
}

// Reports failure for every component and leaves `result` untouched.
uint32_t KlyvImplRedfishSoftwareInventory::InventoryByComponent(const std::string& /*componentId*/,
                                                                IKlyvRedfishInventoryResult** /*result*/) {
    KLYV_LOG("Not Implemented");
    return kRedfishGeneralFailure;
}

// Must run before the list is fetched, since kind and generation decide which path list and which
// reader are used. With token authentication a failure to learn either one ends the inventory.
uint32_t KlyvImplRedfishSoftwareInventory::setBMCType() {
    if (mConnection.authKind == kRedfishAuthToken) {
        KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
        if (helper == nullptr && KlyvUsbnicIPMIHelper::CreateInstance()) helper = KlyvUsbnicIPMIHelper::GetInstance();
        uint32_t kind = 0;
        const char* failure = nullptr;
        // The null test comes first so that the helper is not called through a null pointer; the
        // next condition is reached only with a helper present.
        if (helper == nullptr || helper->GetConnectedBMCType(kind) != 0) {
            failure = "Failed to retreive BMC type.";
        } else if (helper->GetSystemGeneration() == -1 || helper->Generation() == kGenerationUnknown) {
            failure = "Failed to retreive system generation type.";
        }
        if (failure != nullptr) {
            KLYV_LOG("%s", failure);
            KLYV_LOG("KlyvImplRedfishSoftwareInventory::setBMCType Add Ulvo - BMC_TYPE_RETRIEVAL_FAILURE");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoControllerKindUnknown);
            return kRedfishGeneralFailure;
        }
        // Stored only after both questions were answered, so a failure leaves the earlier pair
        // intact.
        mControllerKind = kind;
        mGeneration = helper->Generation();
    } else if (mConnection.authKind == kRedfishAuthBasic) {
        // Over basic authentication the generation alone is learned, and mControllerKind stays as
        // it is.
        mGeneration = LearnRemoteSystemGeneration(mConnection);
    }
    return 0;
}

// Returns 0 with `*result` null when the controller is neither Orlix nor Nimbo, so callers have to
// test the pointer as well as the code. `*result` is first written after the readiness wait; a
// failure before that leaves the caller's pointer as it was.
uint32_t KlyvImplRedfishSoftwareInventory::Inventory(IKlyvRedfishInventoryResult** result) {
    if (result == nullptr) return kRedfishBadArgument;
    if (setBMCType() != 0) return kRedfishGeneralFailure;
    const BMCReadyConfig* config = mConnection.readyConfig;
    // The wait needs both an Orlix controller and settings with readyCheck on; without settings
    // the inventory starts straight away.
    if (mControllerKind == kControllerKindOrlix && config != nullptr && config->readyCheck != 0) {
        KLYV_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(config->maxReadyWaitSeconds));
        KlyvImplRedfishSystemInfo system(mConnection);
        // Just this one return value stops the inventory; whatever else the wait returns lets it
        // go on.
        if (system.waitTillOrlixReady() == static_cast<int>(kRedfishGeneralFailure)) {
            KLYV_LOG("KlyvImplRedfishSoftwareInventory::Inventory Add Ulvo - ORLIX_NOT_READY");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
            KLYV_LOG("Orlix is not Ready status : %d", static_cast<int>(kRedfishGeneralFailure));
            return kRedfishGeneralFailure;
        }
    }
    *result = nullptr;
    std::vector<std::string> paths;
    bool listed = false;
    // Started after the readiness wait, which therefore does not use it up. The list and the reads
    // share it: if retries of the list take 300 s of a limit of 1,800 s, 1,500 s remain for the
    // components.
    const KlyvPhaseTime time = KlyvPhaseTime::JobTimeLimit("Inventory", config);
    const uint32_t status = getDeviceInventoryURLList(paths, listed, time);
    if (status != 0 || !listed) return status;
    auto* inventory = new (std::nothrow) KlyvImplRedfishInventoryResult();
    if (inventory == nullptr) return 0;
    // The same condition picks the path list in getDeviceInventoryURLList. The two must stay in
    // step, because readCollection expects a path to a whole collection and readComponents a path
    // to a single component.
    if (mControllerKind == kControllerKindOrlix && mGeneration >= kGenerationTarsel) {
        inventory->SetDeviceList(readCollection(paths, time));
    } else {
        inventory->SetDeviceList(readComponents(paths, time));
    }
    *result = inventory;
    return status;
}

// `listed` is separate from the number of paths: an empty Members array gives true with no paths,
// and so an empty inventory, whereas a failed GET or an unknown kind leaves it false and no
// inventory is made.
uint32_t KlyvImplRedfishSoftwareInventory::getDeviceInventoryURLList(std::vector<std::string>& paths, bool& listed,
                                                                     const KlyvPhaseTime& time) {
    listed = false;
    HTTPResponse response;
    uint32_t status = kRedfishGeneralFailure;
    for (int retCount = kCollectionGets - 1; retCount >= 0; --retCount) {
        // Each attempt starts from a fresh response, so status and body of the previous answer
        // cannot be mistaken for this one's.
        response = HTTPResponse();
        status = GetURL(mConnection, mInventoryUri, mConnection.authKind, mConnection.authMethod, &response, true,
                        time.deadline());
        if (!RetriedStatus(response.httpStatus)) break;
        KLYV_LOG(" getDeviceInventoryURLList HTTP Status: %d, sleepSec = %d, retCount = %d",
                 static_cast<int>(response.httpStatus), static_cast<int>(kCollectionRetrySleepSeconds), retCount);
        KLYV_LOG("Response : %s", response.BodyText().c_str());
        // When the pause no longer fits, the status of the last GET stands and is handled below
        // like that of a final attempt.
        if (!time.Pause(kCollectionRetrySleepSeconds)) break;
    }
    if (status != 0) {
        KlyvUlvoMessage::AddUlvoMessagesOrEmpty(response.BodyText(),
                                                "KlyvImplRedfishSoftwareInventory::getDeviceInventoryURLList");
    } else if (mControllerKind == kControllerKindOrlix && mGeneration >= kGenerationTarsel) {
        listed = true;
        // The body just fetched is not parsed in this case; the GET shows that the controller
        // answers, and the components come from this one fixed collection.
        paths.emplace_back(kZorvSoftwareInventoryPath);
    } else if (mControllerKind == kControllerKindOrlix || mControllerKind == kControllerKindNimbo) {
        listed = true;
        const JsonPtr root(cJSON_Parse(response.BodyText().c_str()));
        const cJSON* members = JsonMember(root.get(), "Members");
        const int count = cJSON_IsArray(members) ? cJSON_GetArraySize(members) : 0;
        for (int index = 0; index < count; ++index) {
            // Printing keeps the JSON quotes around the string, which is why StripQuotes follows
            // before the path is stored.
            const std::string printed = JsonPrinted(JsonMember(cJSON_GetArrayItem(members, index), "@odata.id"));
            if (printed.empty()) continue;
            // The maker's older controllers list the previous image of a component beside the installed one.
            if (mControllerKind == kControllerKindOrlix && printed.find("Installed") == std::string::npos) continue;
            paths.push_back(StripQuotes(printed));
        }
    }
    KLYV_LOG("getDeviceInventoryURLList retCode = %d, HTTP Status: %d", static_cast<int>(status),
             static_cast<int>(response.httpStatus));
    return status;
}

std::vector<IKlyvDeviceInfo*> KlyvImplRedfishSoftwareInventory::readCollection(const std::vector<std::string>& paths,
                                                                              const KlyvPhaseTime& time) {
    std::vector<std::unique_ptr<IKlyvDeviceInfo>> devices;
    for (const std::string& path : paths) {
        if (!time.MayAsk()) break;
        HTTPResponse response;
        // A failed GET skips its path without failing the inventory: the list comes back shorter
        // and Inventory still returns 0.
        if (GetURL(mConnection, path, mConnection.authKind, mConnection.authMethod, &response, true,
                   time.deadline()) != 0)
            continue;
        const std::string body = response.BodyText();
        KLYV_LOG("ZorvSoftwareInventory response : ------[");
        // A body of 4,500 characters is logged as pieces of 2,000, 2,000 and 500; an empty one
        // leaves just the two bracket lines.
        for (size_t at = 0; at < body.size(); at += kLogPiece) KLYV_LOG("%s", body.substr(at, kLogPiece).c_str());
        KLYV_LOG("]------");
        const JsonPtr root(cJSON_Parse(body.c_str()));
        const cJSON* members = JsonMember(root.get(), "Members");
        // A Members value that is not an array counts as empty, so the loop below does not run.
        const int count = cJSON_IsArray(members) ? cJSON_GetArraySize(members) : 0;
        for (int index = 0; index < count; ++index) {
            const cJSON* member = cJSON_GetArrayItem(members, index);
            const std::string elementName = GetJsonValueText(member, "ElementName");
            const std::string state = GetJsonValueText(member, "Status");
            KLYV_LOG("Name : [%s]   Id : [%s]", elementName.c_str(), state.c_str());
            if (state != "Installed") continue;
            KlyvImplDeviceInfo record;
            record.name = elementName;
            record.elementName = elementName;
            record.version = GetJsonValueText(member, "Version");
            record.componentId = GetJsonValueText(member, "ComponentID");
            record.componentType = GetJsonValueText(member, "ComponentType");
            KLYV_LOG("cmpType : [%s]", record.componentType.c_str());
            record.deviceId = GetJsonValueText(member, "DeviceID");
            record.subDeviceId = GetJsonValueText(member, "SubDeviceID");
            record.vendorId = GetJsonValueText(member, "VendorID");
            record.subVendorId = GetJsonValueText(member, "SubVendorID");
            // Has to follow the identifier fields, because the test below depends on the kind
            // decided from them.
            record.DecideIdentifierKind();
            // An installed member without identifiers still holds its place in the list, as an empty entry.
            if (record.identifierKind != kDeviceIdentifierNone) {
                // A failed allocation also leaves a null entry, so whoever walks the list must
                // expect null for either reason.
                devices.emplace_back(new (std::nothrow) KlyvImplDeviceInfo(record));
            } else {
                devices.emplace_back(nullptr);
            }
            KLYV_LOG("Device list : [%d]", static_cast<int>(devices.size()));
        }
    }
    return Released(devices);
}

std::vector<IKlyvDeviceInfo*> KlyvImplRedfishSoftwareInventory::readComponents(const std::vector<std::string>& paths,
                                                                              const KlyvPhaseTime& time) {
    std::vector<std::unique_ptr<IKlyvDeviceInfo>> devices;
    for (const std::string& path : paths) {
        // The controller chose how many members to list: each is asked only while the read's time lasts.
        if (!time.MayAsk()) break;
        HTTPResponse response;
        if (GetURL(mConnection, path, mConnection.authKind, mConnection.authMethod, &response, true,
                   time.deadline()) != 0)
            continue;
        KLYV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        const JsonPtr root(cJSON_Parse(response.BodyText().c_str()));
        // A fresh record per path keeps one component's fields out of the next. A component that
        // turns out not to be installed is not skipped on the spot: its record stays blank and is
        // dropped by the identifier test at the end.
        KlyvImplDeviceInfo record;
        bool softwareIdLayout = false;
        // No test for "Installed" is needed in this branch, as the path list was already filtered
        // by that word.
        if (mControllerKind == kControllerKindOrlix && mGeneration < kGenerationTarsel) {
            record.name = GetJsonValueText(root.get(), "Name");
            record.version = GetJsonValueText(root.get(), "Version");
            const cJSON* details =
                JsonMember(JsonMember(JsonMember(root.get(), "Oem"), "Zorv"), "ZorvSoftwareInventory");
            // Without this vendor object the record has a name and a version but no identifiers.
            if (details != nullptr) {
                record.elementName = GetJsonValueText(details, "ElementName");
                record.componentType = GetJsonValueText(details, "ComponentType");
                record.componentId = GetJsonValueText(details, "ComponentID");
                record.deviceId = GetJsonValueText(details, "DeviceID");
                record.subDeviceId = GetJsonValueText(details, "SubDeviceID");
                record.vendorId = GetJsonValueText(details, "VendorID");
                record.subVendorId = GetJsonValueText(details, "SubVendorID");
            }
        } else if (mControllerKind == kControllerKindOrlix) {
            const std::string name = GetJsonValueText(root.get(), "Name");
            const std::string id = GetJsonValueText(root.get(), "Id");
            KLYV_LOG("Name : [%s]   Id : [%s]", name.c_str(), id.c_str());
            if (id.empty()) KLYV_LOG("Error reading Instance Type for component");
            if (id.find("Installed") != std::string::npos) {
                softwareIdLayout = true;
                record.name = name;
                record.elementName = name;
            }
        } else {
            const std::string description = GetJsonValueText(root.get(), "Description");
            const cJSON* oem = JsonMember(root.get(), "Oem");
            const cJSON* openBmc = JsonMember(oem, "ZorvOpenBMC");
            // If the ZorvOpenBMC object exists it alone decides; the Zorv object is not consulted
            // even when the first yields no InstanceType.
            const std::string instanceType =
                openBmc != nullptr
                    ? GetJsonValueText(JsonMember(openBmc, "ZorvOpenBMCSoftwareInventory"), "InstanceType")
                    : GetJsonValueText(JsonMember(oem, "Zorv"), "InstanceType");
            KLYV_LOG("Instance Type for component (%s) is : %s", description.c_str(), instanceType.c_str());
            if (instanceType.empty()) KLYV_LOG("Error reading Instance Type for component");
            if (instanceType == "Installed") {
                softwareIdLayout = true;
                record.name = description;
                record.elementName = description;
            }
        }
        // This layout has a single identifier, SoftwareId, and no component type, so the type is
        // looked up from it in the shared table.
        if (softwareIdLayout) {
            record.version = GetJsonValueText(root.get(), "Version");
            record.componentId = GetJsonValueText(root.get(), "SoftwareId");
            record.componentType = ComponentTypeFor(record.componentId);
        }
        record.DecideIdentifierKind();
        // Unlike readCollection, this reader leaves out a component without identifiers instead of
        // keeping an empty place for it.
        if (record.identifierKind != kDeviceIdentifierNone)
            devices.emplace_back(new (std::nothrow) KlyvImplDeviceInfo(record));
    }
    return Released(devices);
}

uint32_t API_KLYV_REDFISH::CreateRedfishInventoryIF(const KlyvRedfishConnectionInfo& connection,
                                                    IKlyvRedfishSoftwareInventory** output) {
    // The callback writes `*output` on success alone; the caller then owns the inventory object.
    return RunFactory("CreateRedfishInventoryIF", nullptr, output != nullptr, &connection,
                      [&](KlyvRedfishConnectionInfo* record) -> uint32_t {
                          std::string inventoryUrl;
                          {
                              // The block ends the service object's life as soon as the URL is
                              // copied out, before the inventory object is built.
                              std::unique_ptr<IKlyvRedfishServiceInfo> service(createRedfishServiceInfoIF(*record));
                              if (!service) return kRedfishOutOfMemory;
                              inventoryUrl = service->GetInventoryURL();
                          }
                          // An empty URL is how a failed update-service query shows up here, as
                          // the getter itself returns no error code.
                          if (inventoryUrl.empty()) return kRedfishUrlMissing;
                          auto* inventory = new (std::nothrow) KlyvImplRedfishSoftwareInventory(*record, inventoryUrl);
                          if (inventory == nullptr) return kRedfishOutOfMemory;
                          *output = inventory;
                          return kRedfishSuccess;
                      });
}
