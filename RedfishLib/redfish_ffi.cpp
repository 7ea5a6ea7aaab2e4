// The Redfish library's plain entry points (redfish_ffi.h) over the frame's factories. Nothing thrown inside the
// library reaches the caller: each entry point turns it into its neutral result.

#include "RedfishLib/redfish_ffi.h"

#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_software_update.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr int32_t kFfiThrew = -1;
constexpr int32_t kFfiNotInitialised = -3;
constexpr int32_t kFfiNoUsbnicObject = -4;
constexpr int32_t kFfiNoOAuthObject = -5;
constexpr int32_t kFfiInstallFailed = -6;
constexpr int32_t kUsbnicStateUnknown = 2;
constexpr const char* kDefaultLogFile = "debug_status.log";

// The redfish_ffi group: one caller thread in a fixed order, so no lock of its own.
bool g_ffiInitialised = false;
std::unique_ptr<IKlyvRedfishOAuthMethod> g_ffiOAuth;
std::unique_ptr<IKlyvUsbnicInterface> g_ffiUsbnic;

// The usbnic group: one object for the whole process, so that the disable at the end of a run knows whether the
// enable at its start switched the interface on.
std::mutex g_usbnicMutex;
std::unique_ptr<KlyvImplUsbnicInterface> g_usbnicObject;

// At most size - 1 bytes and a NUL; nothing for a null buffer or a size below 1.
void CopyOut(const std::string& text, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return;
    const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// The usbnic group's object over the gateway in force, made on first use; null when the gateway cannot be made.
// Called under the usbnic mutex.
KlyvImplUsbnicInterface* UsbnicObject() {
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return nullptr;
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return nullptr;
    if (!g_usbnicObject) {
        g_usbnicObject.reset(new (std::nothrow) KlyvImplUsbnicInterface(helper));
    } else {
        // The library's finalise may have replaced the gateway since the object was made.
        g_usbnicObject->UseHelper(helper);
    }
    return g_usbnicObject.get();
}

}  // namespace

extern "C" {

int32_t redfish_ffi_initialize(const char* log_path) {
    if (g_ffiInitialised) return 0;
    try {
        const uint32_t result = API_KLYV_REDFISH::Initialize(log_path != nullptr ? log_path : kDefaultLogFile);
        if (result == kRedfishSuccess) g_ffiInitialised = true;
        return static_cast<int32_t>(result);
    } catch (...) {
        return kFfiThrew;
    }
}

int32_t redfish_ffi_finalize() {
    if (!g_ffiInitialised) return 0;
    int32_t result = kFfiThrew;
    try {
        // Both run over the gateway the finalise destroys; neither destructor touches the controller.
        g_ffiOAuth.reset();
        g_ffiUsbnic.reset();
        result = static_cast<int32_t>(API_KLYV_REDFISH::Finalize());
    } catch (...) {
        result = kFfiThrew;
    }
    g_ffiInitialised = false;
    return result;
}

int32_t redfish_ffi_create_usbnic_interface() {
    if (!g_ffiInitialised) return kFfiNotInitialised;
    if (g_ffiUsbnic) return 0;
    try {
        IKlyvUsbnicInterface* nic = nullptr;
        const uint32_t result = API_KLYV_REDFISH::CreateUsbnicInterface(&nic);
        g_ffiUsbnic.reset(nic);
        if (!g_ffiUsbnic) return kFfiNoUsbnicObject;
        return static_cast<int32_t>(result);
    } catch (...) {
        return kFfiThrew;
    }
}

int32_t redfish_ffi_usbnic_enable(char* nic_address, int32_t nic_address_size, int32_t* port, char* interface_name,
                                  int32_t interface_name_size) {
    if (!g_ffiUsbnic) return kFfiNotInitialised;
    try {
        std::string address, name;
        uint32_t number = 0;
        const uint32_t result = g_ffiUsbnic->EnableUsbnicInterface(&address, &number, &name);
        if (result == 0) {
            CopyOut(address, nic_address, nic_address_size);
            CopyOut(name, interface_name, interface_name_size);
            if (port != nullptr) *port = static_cast<int32_t>(number);
        }
        return static_cast<int32_t>(result);
    } catch (...) {
        return kFfiThrew;
    }
}

int32_t redfish_ffi_usbnic_disable() {
    if (!g_ffiUsbnic) return 0;
    try {
        return static_cast<int32_t>(g_ffiUsbnic->DisableUsbnicInterface());
    } catch (...) {
        return kFfiThrew;
    }
}

int32_t redfish_ffi_create_oauth() {
    if (!g_ffiInitialised) return kFfiNotInitialised;
    if (g_ffiOAuth) return 0;
    try {
        IKlyvRedfishOAuthMethod* method = nullptr;
        const uint32_t result = API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(&method);
        g_ffiOAuth.reset(method);
        if (!g_ffiOAuth) return kFfiNoOAuthObject;
        return static_cast<int32_t>(result);
    } catch (...) {
        return kFfiNoOAuthObject;
    }
}

int32_t redfish_ffi_install_package(const char* zip_path, const char* nic_address, int32_t port,
                                    const char* interface_name, char* message, int32_t message_size,
                                    char* message_id, int32_t message_id_size) {
    if (!g_ffiInitialised || !g_ffiOAuth) return kFfiNotInitialised;
    if (zip_path == nullptr) return kFfiInstallFailed;
    try {
        // The wait settings outlive the update object, which keeps a pointer to them.
        std::unique_ptr<BMCReadyConfig> waits(new (std::nothrow) BMCReadyConfig());
        KlyvRedfishConnectionInfo connection;
        connection.port = static_cast<uint64_t>(static_cast<int64_t>(port));
        connection.address = nic_address != nullptr ? nic_address : "";
        connection.interfaceName = interface_name != nullptr ? interface_name : "";
        connection.authKind = kRedfishAuthToken;
        connection.authMethod = g_ffiOAuth.get();
        connection.readyConfig = waits.get();

        IKlyvRedfishSoftwareUpdate* made = nullptr;
        const uint32_t created = API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, &made);
        std::unique_ptr<IKlyvRedfishSoftwareUpdate> update(made);
        if (created != kRedfishSuccess || !update) return kFfiInstallFailed;

        IKlyvRedfishUpdateJobMessage* jobMessage = nullptr;
        const uint32_t result = update->InstallPackage(zip_path, &jobMessage);
        std::unique_ptr<IKlyvRedfishUpdateJobMessage> owned(jobMessage);
        CopyOut(owned ? owned->GetJobMessage() : std::string(), message, message_size);
        CopyOut(owned ? owned->GetJobMessageId() : std::string(), message_id, message_id_size);
        return static_cast<int32_t>(result);
    } catch (...) {
        return kFfiInstallFailed;
    }
}

int32_t usbnic_enable() {
    std::lock_guard<std::mutex> lock(g_usbnicMutex);
    try {
        KlyvImplUsbnicInterface* nic = UsbnicObject();
        if (nic == nullptr) return kRedfishGeneralFailure;
        uint8_t status = 0;
        return static_cast<int32_t>(nic->EnableUsbnicOnLinux(status));
    } catch (...) {
        return kRedfishGeneralFailure;
    }
}

int32_t usbnic_disable() {
    std::lock_guard<std::mutex> lock(g_usbnicMutex);
    try {
        KlyvImplUsbnicInterface* nic = UsbnicObject();
        if (nic == nullptr) return kRedfishGeneralFailure;
        return static_cast<int32_t>(nic->DisableUsbnicInterface());
    } catch (...) {
        return kRedfishGeneralFailure;
    }
}

int32_t usbnic_get_status() {
    std::lock_guard<std::mutex> lock(g_usbnicMutex);
    try {
        KlyvImplUsbnicInterface* nic = UsbnicObject();
        if (nic == nullptr) return kUsbnicStateUnknown;
        uint8_t status = 0;
        if (nic->GetUsbnicStatus(&status) != 0) return kUsbnicStateUnknown;
        return status;
    } catch (...) {
        return kUsbnicStateUnknown;
    }
}

}  // extern "C"
