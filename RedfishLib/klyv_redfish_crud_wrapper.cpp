/*
 * Carries one Redfish request from set-up to tear-down and keeps the last answer in the object.
 * The constructor learns the controller kind and fills the request map; ExecuteRedfishCall then
 * has the set-up fill the connection record, hands that record to the request object found for the
 * kind, and copies status, body and headers out of the response. The record points at the token
 * method and the wait settings, which the object owns, so the tear-down clears those pointers
 * before it frees their targets. The set-up steps build on each other, and the first one that
 * fails hard ends the set-up.
 */
#include "RedfishLib/klyv_redfish_crud_wrapper.h"

#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <exception>
#include <new>

namespace {

constexpr const char* kLogSource = "KlyvRedfishCRUDWrapper";
constexpr const char* kLogFileName = "debug_status.log";
// Parentheses matter here: they give 91 dashes, while braces would be read as a list of two
// characters.
const std::string kDashes(91, '-');

// One module-log line; the text is never a format, so outside texts may be part of it as they are.
void Log(int line, const std::string& text) {
    if (CLogger* logger = CLogger::GetInstance()) logger->log(kLogSource, static_cast<uint32_t>(line), text);
}
// A macro, so that __LINE__ is the line of the call and not one inside Log.
#define CRUD_LOG(text) Log(__LINE__, (text))

// The wait settings of the update-permission query's set-up: a longer readiness wait than the staging's.
BMCReadyConfig PermissionQueryWaitSettings() {
    BMCReadyConfig config;
    config.readyCheck = 1;
    config.maxReadyWaitSeconds = 720;
    config.readyPollIntervalSeconds = 30;
    config.jobTimeLimitSeconds = 1800;
    config.jobPollIntervalSeconds = 10;
    config.jobMode = 1;
    config.variantReadyCheck = 1;
    return config;
}

}  // namespace

KlyvRedfishCRUDOperation::KlyvRedfishCRUDOperation() {
    // The kind starts at 0 through its member initialiser, so a gateway that cannot be reached
    // leaves 0 and the set-up skips the wait for readiness.
    SetBMCType(mControllerKind);
    mRequests.emplace(kRedfishCallGet, std::make_unique<KlyvRedfishGETURI>());
    mRequests.emplace(kRedfishCallPost, std::make_unique<KlyvRedfishPOSTURI>());
    mRequests.emplace(kRedfishCallFileUpload, std::make_unique<KlyvRedfishFileUpload>());
    mRequests.emplace(kRedfishCallFileUploadForPostData, std::make_unique<KlyvRedfishFileUploadForPostData>());
}

// A call's own tear-down has released the token method and the interface object already; what is left here is
// only what a caller that never executed a call (or one whose library did not come up) leaves behind.
KlyvRedfishCRUDOperation::~KlyvRedfishCRUDOperation() = default;

void KlyvRedfishCRUDOperation::SetBMCType(int& kind) {
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return;
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return;
    uint32_t learned = 0;
    // The answer goes into a local first, so a failed request cannot leave a stray value in the
    // caller's kind.
    if (helper->GetConnectedBMCType(learned) != 0) {
        CRUD_LOG("SetBMCType::Failed to Get Connected BMC");
        return;
    }
    kind = static_cast<int>(learned);
}

void KlyvRedfishCRUDOperation::AddSocketInfo(KlyvRedfishConnectionInfo& connection, const std::string& address,
                                             int port, const std::string& interfaceName) {
    connection.address = address;
    connection.port = static_cast<uint64_t>(static_cast<int64_t>(port));
    connection.interfaceName = interfaceName;
}

void KlyvRedfishCRUDOperation::AddAuthInfo(IKlyvRedfishOAuthMethod* method, KlyvRedfishConnectionInfo& connection) {
    connection.authKind = kRedfishAuthToken;
    connection.authMethod = method;
}

int KlyvRedfishCRUDOperation::USBNicInterfaceEnable(IKlyvUsbnicInterface* nic, std::string& address, int& port,
                                                    std::string& interfaceName) {
    CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceEnable start");
    // -4 stands when there is no interface or the call throws. Library codes are positive numbers
    // such as 0xE00F, so callers test for non-zero, not for a negative value.
    int result = -4;
    if (nic != nullptr) {
        try {
            uint32_t nicPort = 0;
            result = static_cast<int>(nic->EnableUsbnicInterface(&address, &nicPort, &interfaceName));
            // The port is copied out and the address bracketed whatever the result, so the result
            // has to be checked before they are used.
            port = static_cast<int>(nicPort);
            // The connection record's family stays 0, so the client takes the address as it is: an IPv6 address
            // gets its brackets here, once. An IPv4 address stays bare, since a URL with one in brackets is
            // malformed and no request would ever leave.
            if (address.find(':') != std::string::npos && address.front() != '[') address = "[" + address + "]";
            CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceEnable :: " + address);
        } catch (const std::exception&) {
            CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceEnable Unexpected Exception caught");
            result = -4;
        }
    }
    CRUD_LOG("USB NIC enable:return:" + std::to_string(result));
    CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceEnable  End");
    return result;
}

int KlyvRedfishCRUDOperation::USBNicInterfaceDisable(IKlyvUsbnicInterface* nic) {
    CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceDisable start");
    int result = -4;
    if (nic != nullptr) {
        try {
            result = static_cast<int>(nic->DisableUsbnicInterface());
        } catch (const std::exception&) {
            CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceDisable Unexpected Exception caught");
            result = -4;
        }
    }
    CRUD_LOG("USB NIC disable:return:" + std::to_string(result));
    CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceDisable End");
    return result;
}

int KlyvRedfishCRUDOperation::InitializeRedfishInterface() {
    mLogFile = kLogFileName;
    try {
        // A library that is already up answers 0xE000, so this set-up stops, and
        // FinalizeRedfishInterface, seeing the non-zero status, leaves the other user's library
        // running.
        m_initStatus = static_cast<int>(API_KLYV_REDFISH::Initialize(mLogFile));
    } catch (const std::exception&) {
        CRUD_LOG("KlyvRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                 "API_KLYV_REDFISH::Initialize");
    }
    CRUD_LOG(kDashes);
    CRUD_LOG("RedfishLib Initiaze  error code " + std::to_string(m_initStatus) + "\n");
    if (m_initStatus != 0) return -1;
    CRUD_LOG("RedfishLib Intialize successful");

    try {
        IKlyvUsbnicInterface* nic = nullptr;
        if (API_KLYV_REDFISH::CreateUsbnicInterface(&nic) == 0) m_UsbnicIF.reset(nic);
    } catch (const std::exception&) {
        CRUD_LOG("KlyvRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                 "API_KLYV_REDFISH::CreateUsbnicInterface");
    }
    if (!m_UsbnicIF) return -1;

    std::string address;
    std::string interfaceName;
    int port = 0;
    mUsbnicStatus = USBNicInterfaceEnable(m_UsbnicIF.get(), address, port, interfaceName);
    CRUD_LOG("Nic Address: " + address);
    if (mUsbnicStatus != 0) return -1;

    try {
        IKlyvRedfishOAuthMethod* method = nullptr;
        mOAuthStatus = static_cast<int>(API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(&method));
        // The factory fills `method` only with result 0, so after a failure mOAuth is empty and
        // the record gets a null method.
        mOAuth.reset(method);
    } catch (const std::exception&) {
        CRUD_LOG("KlyvRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                 "API_KLYV_REDFISH::CreateRedfishOAuthAuthIF");
    }
    if (mOAuthStatus == static_cast<int>(kRedfishOutOfMemory)) return -1;
    // Any other failure goes on without a token: the requests then carry no Authorization header.
    CRUD_LOG("CreateRedfishOAuth succeeded");
    // The settings live in this object because the record holds only a raw pointer to them; if the
    // allocation fails, that pointer is null.
    mWaitSettings.reset(new (std::nothrow) BMCReadyConfig(PermissionQueryWaitSettings()));
    mConnection.readyConfig = mWaitSettings.get();

    AddSocketInfo(mConnection, address, port, interfaceName);
    AddAuthInfo(mOAuth.get(), mConnection);

    int result = 0;
    // Built only after address, token method and wait settings are in the record, since it is made
    // from that record.
    KlyvImplRedfishSystemInfo system(mConnection);
    int waited = 0;
    if (mControllerKind == static_cast<int>(kControllerKindOrlix)) {
        CRUD_LOG("waitTillOrlixReadyToPerformJob");
        waited = system.waitTillOrlixReady();
    } else if (mControllerKind == static_cast<int>(kControllerKindNimbo)) {
        CRUD_LOG("waitTillNimboReadyToPerformJob");
        waited = system.waitTillNimboReady();
    }
    // Only the general failure code counts as not ready: 0xE000 gives -2. Any other answer, and a
    // controller of neither kind with `waited` still 0, lets the request go on.
    if (waited == static_cast<int>(kRedfishGeneralFailure)) result = -2;
    return result;
}

void KlyvRedfishCRUDOperation::FinalizeRedfishInterface() {
    CRUD_LOG("KlyvRedfishCRUDOperation::FinalizeRedfishInterface()");
    // Only a successful Initialize is undone; with any other status the set-up created nothing
    // that needs releasing.
    if (m_initStatus != 0) return;
    CRUD_LOG("KlyvRedfishCRUDOperation::m_initStatus");
    // The token method reads over the IPMI gateway, which the finalise destroys: it goes first.
    mConnection.authMethod = nullptr;
    mOAuth.reset();
    if (m_UsbnicIF) {
        CRUD_LOG("KlyvRedfishCRUDOperation::m_UsbnicIF");
        // Also after a failed or partial enable: the interface switches the controller side off only when this
        // object switched it on, so an enable that failed after that step is still undone here.
        CRUD_LOG("KlyvRedfishCRUDOperation::USBNicInterfaceDisable");
        USBNicInterfaceDisable(m_UsbnicIF.get());
        m_UsbnicIF.reset();
    }
    // connection() still hands out the record after the tear-down, so the pointer is cleared
    // before its target is freed.
    mConnection.readyConfig = nullptr;
    mWaitSettings.reset();
    try {
        // Last, because it destroys the IPMI gateway that the USB NIC interface was made over.
        API_KLYV_REDFISH::Finalize();
    } catch (const std::exception&) {
        CRUD_LOG("KlyvRedfishCRUDOperation::FinalizeRedfishInterface() Unexpected Exception caught during "
                 "API_KLYV_REDFISH::Finalize");
    }
}

int KlyvRedfishCRUDOperation::ExecuteRedfishCall(int kind, const std::string& uri, std::string& body,
                                                 const std::string& second, const std::string& third) {
    const int setUp = InitializeRedfishInterface();
    if (setUp == 0) {
        // The kind is looked up only after the set-up, so an unknown kind such as 9 still goes
        // through the whole set-up and tear-down and returns the status as it stood.
        const auto found = mRequests.find(kind);
        if (found == mRequests.end()) {
            CRUD_LOG("KlyvRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Failed");
        } else {
            CRUD_LOG("KlyvRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Success");
            CRUD_LOG(second);
            IKlyvRedfishCRUDInterface& request = *found->second;
            request.Set(uri, second, third);
            HTTPResponse response;
            // The client's status code is not kept: the caller sees only the HTTP status, and an
            // answer is recognised by its body stream.
            request.Execute(mConnection, &response);
            mHttpStatus = static_cast<int>(response.httpStatus);
            if (response.bodyStream) {
                // Without a body stream, `body`, mLastBody and mLastHeaders keep what they held
                // before.
                body = response.BodyText();
                mLastBody = body;
                mLastHeaders = response.HeaderText();
                CRUD_LOG("RESPONSE :" + body);
                CRUD_LOG("RESPONSE HEADER :" + mLastHeaders);
            } else {
                CRUD_LOG("KlyvRedfishCRUDOperation::ExecuteRedfishCall() reponse body not initialized error code =" +
                         std::to_string(mHttpStatus));
            }
        }
    } else if (setUp == -2) {
        CRUD_LOG("KlyvRedfishCRUDOperation::ExecuteRedfishCall() InitializeRedfishInterface failed, device not ready");
        mHttpStatus = -1;
    }
    // Runs after a failed set-up too, since the set-up may have stopped halfway with the library
    // initialised and the USB NIC on.
    FinalizeRedfishInterface();
    CRUD_LOG(kDashes);
    return mHttpStatus;
}
