/*
 * Sends the controller requests that change its state: a POST that forces a restart and a DELETE
 * for each firmware-update job found. Both actions use the connection copy taken at construction
 * and build authentication headers that are wiped once the request has returned. The deletion
 * first reads the queue, then fetches each linked job to learn its type. The factory creates the
 * object inside RunFactory and reports the outcome as a status.
 */
#include "RedfishLib/klyv_redfish_system_action.h"

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"

#include <cjson/cJSON.h>

#include <new>

// The wait settings are cleared in the member copy, so the caller's record keeps its own.
KlyvImplRedfishSystemAction::KlyvImplRedfishSystemAction(const KlyvRedfishConnectionInfo& connection)
    : mConnection(connection) {
    // Neither action waits for the controller: the wait settings stay with the caller.
    mConnection.readyConfig = nullptr;
}

uint32_t KlyvImplRedfishSystemAction::RestartSystem() {
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    headers["Content-Type"] = "application/json";
    JsonPtr body(cJSON_CreateObject());
    if (body) cJSON_AddStringToObject(body.get(), "ResetType", "ForceRestart");
    KlyvCurlCommon endpoint(mConnection, kSystemResetActionPath, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    HTTPResponse response;
    const uint32_t status = endpoint.PostURL(headers, JsonPrinted(body.get()), &response);
    // The values can carry credentials, so the loop binds by reference and wipes the map's own
    // strings, not copies of them.
    for (auto& [name, value] : headers) WipeText(value);
    return status;
}

uint32_t KlyvImplRedfishSystemAction::DeleteFirmwareUpdateJobs() {
    if (mConnection.address.empty()) return kRedfishGeneralFailure;
    HTTPResponse queue;
    uint32_t result =
        GetURL(mConnection, kControllerJobQueuePath, mConnection.authKind, mConnection.authMethod, &queue, true);
    if (result == 0) {
        KLYV_LOG("HTTP Status: %d", static_cast<int>(queue.httpStatus));
        const JsonPtr root(cJSON_Parse(queue.BodyText().c_str()));
        const cJSON* members = JsonMember(root.get(), "Members");
        // Anything but an array, a missing member included, counts as an empty queue and leaves
        // the result at 0.
        const int count = cJSON_IsArray(members) ? cJSON_GetArraySize(members) : 0;
        for (int index = 0; index < count; ++index) {
            const std::string jobUri = GetJsonValueText(cJSON_GetArrayItem(members, index), "@odata.id");
            if (jobUri.empty()) continue;
            HTTPResponse job;
            if (GetURL(mConnection, jobUri, mConnection.authKind, mConnection.authMethod, &job, true) != 0) continue;
            const JsonPtr jobRoot(cJSON_Parse(job.BodyText().c_str()));
            if (!jobRoot || GetJsonValueText(jobRoot.get(), "JobType") != "FirmwareUpdate") continue;
            // Built anew for each job, because the loop after the DELETE wipes the values.
            KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
            KlyvCurlCommon endpoint(mConnection, jobUri, mConnection.interfaceName, mConnection.authKind,
                                    mConnection.authMethod);
            HTTPResponse deleted;
            const uint32_t status = endpoint.DeleteURL(headers, &deleted);
            for (auto& [name, value] : headers) WipeText(value);
            if (status != 0) {
                KLYV_LOG("Could not delete Job URL: %s", jobUri.c_str());
                // Later successes do not reset this: if the second of three deletions fails, the
                // third is still tried and the call returns 0xE011.
                result = kRedfishJobDeleteFailed;
            }
        }
    }
    KLYV_LOG("Ret code = %d", static_cast<int>(result));
    return result;
}

uint32_t API_KLYV_REDFISH::CreateRedfishSystemActionIF(const KlyvRedfishConnectionInfo& connection,
                                                       IKlyvRedfishSystemAction** output) {
    return RunFactory("CreateRedfishSystemInfoIF", nullptr, output != nullptr, &connection,
                      [&](KlyvRedfishConnectionInfo* record) -> uint32_t {
                          auto* action = new (std::nothrow) KlyvImplRedfishSystemAction(*record);
                          // With nothrow a failed allocation becomes a status, and the caller's
                          // pointer is written only after success.
                          if (action == nullptr) return kRedfishOutOfMemory;
                          *output = action;
                          return kRedfishSuccess;
                      });
}
