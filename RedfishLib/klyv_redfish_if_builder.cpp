/*
 * Keeps the library's running state, one flag under one mutex, and lets the factories make objects
 * only while that flag is set. Each factory passes a small building step to RunFactory, which does
 * the locking, the checks, the copy of the connection record and the logging around it. Objects
 * that talk to the controller over IPMI receive the gateway's pointer, and Finalize destroys that
 * gateway, so they must be gone by then. GetHostSystemGeneration stands apart: it uses the gateway
 * whether or not the library is initialised.
 */
#include "RedfishLib/klyv_redfish_if_builder.h"

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_software_update.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace {

constexpr uint32_t kCompletionInvalidCommand = 0xC1;

// The library mutex: the library's life and every factory. Not recursive: createRedfishServiceInfoIF, which the
// factories call while holding it, does not take it.
std::mutex g_libraryMutex;
// Read and written only under g_libraryMutex.
bool g_initialised = false;

// CreateInstance comes before GetInstance because Finalize destroys the gateway; a later run has
// to make it again.
KlyvUsbnicIPMIHelper* Gateway() {
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return nullptr;
    return KlyvUsbnicIPMIHelper::GetInstance();
}

}  // namespace

namespace API_KLYV_REDFISH {

uint32_t Initialize(const std::string& logFileName) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (g_initialised) return kRedfishGeneralFailure;
    // A new run: a remote controller's generation is asked anew.
    ForgetRemoteSystemGenerations();
    // A log an earlier initialisation opened stays in use (the logger refuses a second file).
    CLogger::GetInstance()->Initialize(logFileName);
    const uint32_t result = LoadCurlLibrary();
    // The flag is set only on success, so after a failed libcurl load Initialize can be called
    // again.
    if (result == kRedfishSuccess) g_initialised = true;
    return result;
}

uint32_t Finalize() {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    KlyvUsbnicIPMIHelper::DestroyInstance();
    ForgetRemoteSystemGenerations();
    g_initialised = false;
    return kRedfishSuccess;
}

// `make` runs with the mutex held, and the mutex is not recursive, so a step must not call
// Initialize, Finalize, GetHostSystemGeneration or another factory that locks. The checks run in
// order: an uninitialised library with a null output gives 0xE00A, not 0xE00B.
uint32_t RunFactory(const char* logName, const char* startLine, bool outputPresent,
                    const KlyvRedfishConnectionInfo* connection, const FactoryStep& make) {
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    if (startLine != nullptr) KLYV_LOG("%s", startLine);
    uint32_t result = kRedfishSuccess;
    try {
        std::optional<KlyvRedfishConnectionInfo> copy;
        if (!g_initialised) {
            result = kRedfishNotInitialised;
        } else if (!outputPresent) {
            result = kRedfishBadArgument;
        } else {
            if (connection != nullptr) {
                // The copy ends with this call, so an object must not keep the pointer that `make`
                // receives.
                copy.emplace(*connection);
                if (!copy->IsValid()) result = kRedfishBadArgument;
            }
            if (result == kRedfishSuccess) result = make(copy ? &*copy : nullptr);
        }
    } catch (const std::bad_alloc&) {
        // Covers allocations that throw, such as the copying of strings; the steps' own `new
        // (std::nothrow)` reports through its null result. Other exceptions pass to the caller
        // without the closing log line, and the guard still frees the mutex.
        result = kRedfishOutOfMemory;
    }
    // Printed in decimal: 0xE00A appears as 57354.
    KLYV_LOG("%s Ret Code = %d", logName, static_cast<int>(result));
    return result;
}

uint32_t CreateRedfishBasicAuthIF(const std::string& userName, const std::string& password,
                                  IKlyvRedfishBasicAuthMethod** output) {
    return RunFactory("CreateRedfishBasicAuthIF", nullptr, output != nullptr, nullptr, [&](KlyvRedfishConnectionInfo*) -> uint32_t {
        auto* method = new (std::nothrow) KlyvImplRedfishBasicAuthMethod(userName, password);
        if (method == nullptr) return kRedfishOutOfMemory;
        *output = method;
        return kRedfishSuccess;
    });
}

uint32_t CreateRedfishOAuthAuthIF(IKlyvRedfishOAuthMethod** output) {
    return RunFactory("CreateRedfishOAuthAuthIF", nullptr, output != nullptr, nullptr, [&](KlyvRedfishConnectionInfo*) -> uint32_t {
        KlyvUsbnicIPMIHelper* helper = Gateway();
        if (helper == nullptr) return kRedfishIpmiHelperUnavailable;
        // ESXi hosts get their token without the length check.
        if (!IsESXiHost()) {
            uint16_t length = 0;
            // Only C1h stops the factory. With any other completion code, an error included, the
            // token method is made, and the length itself is not used here.
            if (helper->GetOAuthTokenLength(length) == kCompletionInvalidCommand)
                return kRedfishTokenServiceMissing;
        }
        auto* method = new (std::nothrow) KlyvImplRedfishOAuthMethod(helper);
        if (method == nullptr) return kRedfishOutOfMemory;
        *output = method;
        return kRedfishSuccess;
    });
}

uint32_t CreateRedfishSystemInfoIF(const KlyvRedfishConnectionInfo& connection, IKlyvRedfishSystemInfo** output) {
    return RunFactory("CreateRedfishSystemInfoIF", nullptr, output != nullptr, &connection,
                      [&](KlyvRedfishConnectionInfo* record) -> uint32_t {
                          // The record cannot be null here, since RunFactory was given a
                          // connection and calls the step only after a valid copy was made.
                          auto* info = new (std::nothrow) KlyvImplRedfishSystemInfo(*record);
                          if (info == nullptr) return kRedfishOutOfMemory;
                          *output = info;
                          return kRedfishSuccess;
                      });
}

IKlyvRedfishServiceInfo* createRedfishServiceInfoIF(const KlyvRedfishConnectionInfo& connection) {
    auto* info = new (std::nothrow) KlyvImplRedfishServiceInfo(kUpdateServicePath, connection);
    if (info == nullptr) KLYV_LOG("createRedfishServiceInfoIF Failed");
    return info;
}

uint32_t localCreateRedfishUpdateIF(const KlyvRedfishConnectionInfo& connection,
                                    IKlyvRedfishSoftwareUpdate** output) {
    return RunFactory(
        "CreateRedfishUpdateIF", "localCreateRedfishUpdateIF start", output != nullptr, &connection,
        [&](KlyvRedfishConnectionInfo* record) -> uint32_t {
            std::string inventoryUrl, installUrl, uploadUrl, rollbackUrl;
            {
                // The block ends the service object's life as soon as its four URIs are copied,
                // before the update object is made.
                std::unique_ptr<IKlyvRedfishServiceInfo> service(createRedfishServiceInfoIF(*record));
                if (!service) return kRedfishOutOfMemory;
                inventoryUrl = service->GetInventoryURL();
                installUrl = service->GetInstallURL();
                uploadUrl = service->GetUploadURL();
                rollbackUrl = service->GetRollbackURL();
            }
            // Only the rollback URI may be missing: the package never rolls back over Redfish on its own.
            if (inventoryUrl.empty() || installUrl.empty() || uploadUrl.empty())
                return kRedfishUrlMissing;
            auto* update = new (std::nothrow)
                KlyvImplRedfishSoftwareUpdate(*record, inventoryUrl, installUrl, uploadUrl, rollbackUrl);
            // Checked before LogRollbackInfo uses the object; the caller's output is written last,
            // once the object is complete and logged.
            if (update == nullptr) return kRedfishOutOfMemory;
            update->LogRollbackInfo();
            KLYV_LOG("localCreateRedfishUpdateIF  \n inventoryURL= %s \n installURL=%s \n uploadURL=%s",
                     inventoryUrl.c_str(), installUrl.c_str(), uploadUrl.c_str());
            if (!rollbackUrl.empty()) KLYV_LOG("localCreateRedfishUpdateIF  \n RollbackURL= %s \n ", rollbackUrl.c_str());
            *output = update;
            return kRedfishSuccess;
        });
}

uint32_t CreateUsbnicInterface(IKlyvUsbnicInterface** output) {
    return RunFactory("CreateUsbnicInterface", nullptr, output != nullptr, nullptr, [&](KlyvRedfishConnectionInfo*) -> uint32_t {
        KlyvUsbnicIPMIHelper* helper = Gateway();
        if (helper == nullptr) return kRedfishIpmiHelperUnavailable;
        auto* nic = new (std::nothrow) KlyvImplUsbnicInterface(helper);
        if (nic == nullptr) return kRedfishOutOfMemory;
        *output = nic;
        return kRedfishSuccess;
    });
}

// Failure codes share the return value with the generation: 0xE00F arrives as the positive number
// 57359, so a test for negative values alone would take it for a generation.
int32_t GetHostSystemGeneration() {
    // Called before the lock is taken, so a Finalize on another thread can destroy the gateway
    // before GetInstance; the null check below answers that with -1.
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return kRedfishIpmiHelperUnavailable;
    std::lock_guard<std::mutex> lock(g_libraryMutex);
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return -1;
    const int32_t generation = helper->GetSystemGeneration();
    KLYV_LOG("Get Host SystemGeneration Ret Code = %d", static_cast<int>(generation));
    return generation;
}

}  // namespace API_KLYV_REDFISH
