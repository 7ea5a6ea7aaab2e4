#pragma once

// Resources of the simulated Redfish service beside the update service: the firmware inventory in the controller's
// three layouts, the system reset action and the rollback upload, as routes of a scenario (redfish_sim.py). The
// job queue is the service's own (its "job_queue" member), since deleting a job changes what the queue lists.

#include <nlohmann/json.hpp>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zpkg_test::redfish_resources {

using Json = nlohmann::json;

inline constexpr const char* kUpdateServicePath = "/redfish/v1/UpdateService";
inline constexpr const char* kFirmwareInventoryPath = "/redfish/v1/UpdateService/FirmwareInventory";
inline constexpr const char* kMakersInstallPath = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install";
inline constexpr const char* kZorvInventoryPath = "/redfish/v1/UpdateService/Oem/Zorv/ZorvSoftwareInventory";
inline constexpr const char* kResetActionPath = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
inline constexpr const char* kControllerJobsPath = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs";
inline constexpr const char* kMultipartUploadPath = "/redfish/v1/UpdateService/update-multipart";
// The identity module's attributes, and the query that selects the four the update permissions come from.
inline constexpr const char* kIdentityModuleAttributesPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvAttributes/Orlix.Embedded.1";
inline constexpr const char* kIdentityModuleAttributesQuery =
    "$select=Attributes/IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/"
    "IDModule.1.AllowBIOSUpdate,Attributes/IDModule.1.AllowOrlixUpdate";
// The controller's readiness query, asked before every one-shot call.
inline constexpr const char* kRemoteServicesStatusPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";

inline Json Route(const std::string& method, const std::string& path, std::vector<Json> responses) {
    return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

inline Json Ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }

// The maker's update service before Tarsel: uploads go to the firmware inventory, installs to its Oem action.
inline Json MakersUpdateService() {
    return {{"FirmwareInventory", {{"@odata.id", kFirmwareInventoryPath}}},
            {"Actions", {{"Oem", {{"#ZorvUpdateService.Install", {{"target", kMakersInstallPath}}}}}}}};
}

// A Tarsel-or-newer update service naming one multipart push URI.
inline Json MultipartUpdateService() {
    return {{"FirmwareInventory", {{"@odata.id", kFirmwareInventoryPath}}},
            {"MultipartHttpPushUri", kMultipartUploadPath}};
}

// An answer of the identity module's attributes.
inline Json IdentityModuleAttributes(Json attributes) { return Ok({{"Attributes", std::move(attributes)}}); }

// The identity module's attributes answering `responses` in turn, behind a controller that reports itself ready.
inline std::vector<Json> IdentityModuleRoutes(std::vector<Json> responses) {
    return {Route("POST", kRemoteServicesStatusPath, {Ok({{"Status", "Ready"}})}),
            Route("GET", kIdentityModuleAttributesPath, std::move(responses))};
}

// A collection of one resource per component (the maker's older controllers and the Nimbo variant): the
// collection's route listing every member path, then one route per member answering its body.
inline std::vector<Json> PerComponentInventory(const std::string& collection,
                                               const std::vector<std::pair<std::string, Json>>& members) {
    Json list = Json::array();
    for (const auto& [path, body] : members) list.push_back({{"@odata.id", path}});
    std::vector<Json> routes{Route("GET", collection, {Ok({{"@odata.id", collection}, {"Members", list}})})};
    for (const auto& [path, body] : members) routes.push_back(Route("GET", path, {Ok(body)}));
    return routes;
}

// A component of the maker's older controllers: its identifiers sit in the Zorv details (null: none).
inline Json OlderOrlixComponent(const std::string& name, const std::string& version, Json details) {
    Json body = {{"Name", name}, {"Version", version}};
    if (!details.is_null()) body["Oem"] = {{"Zorv", {{"ZorvSoftwareInventory", std::move(details)}}}};
    return body;
}

// A component of the Nimbo variant: the instance type in the OpenBMC details or, with `openBmcForm` clear, in the
// Zorv ones.
inline Json NimboComponent(const std::string& description, const std::string& version, const std::string& softwareId,
                           const std::string& instanceType, bool openBmcForm = true) {
    Json oem = openBmcForm ? Json{{"ZorvOpenBMC", {{"ZorvOpenBMCSoftwareInventory", {{"InstanceType", instanceType}}}}}}
                           : Json{{"Zorv", {{"InstanceType", instanceType}}}};
    return {{"Description", description}, {"Version", version}, {"SoftwareId", softwareId}, {"Oem", oem}};
}

// The maker's firmware collection of Tarsel-or-newer servers: one resource listing every component, with every
// member a collection carries (so the service sends it as it stands).
inline Json ZorvInventory(const std::vector<Json>& members) {
    return {{"@odata.id", kZorvInventoryPath},
            {"@odata.type", "#ZorvSoftwareInventoryCollection.ZorvSoftwareInventoryCollection"},
            {"Name", "Zorv Software Inventory"},
            {"Members", members},
            {"Members@odata.count", members.size()}};
}
inline Json ZorvInventoryRoute(const std::vector<Json>& members) {
    return Route("GET", kZorvInventoryPath, {Ok(ZorvInventory(members))});
}

// The reset action, which accepts a reset with 204 and no body.
inline Json ResetActionRoute(int status = 204) { return Route("POST", kResetActionPath, {{{"status", status}}}); }

// The job queue of the maker's controller: (id, job type, DELETE status) per job.
inline Json JobQueue(const std::vector<std::tuple<std::string, std::string, int>>& jobs) {
    Json list = Json::array();
    for (const auto& [id, type, deleteStatus] : jobs)
        list.push_back({{"Id", id}, {"JobType", type}, {"JobState", "Scheduled"}, {"delete_status", deleteStatus}});
    return {{"path", kControllerJobsPath}, {"jobs", list}};
}

// The rollback upload: the answers to the multipart upload at `path`.
inline Json RollbackUploadRoute(const std::string& path, std::vector<Json> responses) {
    return Route("POST", path, std::move(responses));
}

}  // namespace zpkg_test::redfish_resources
