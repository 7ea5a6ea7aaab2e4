#pragma once

// One Redfish request to the management controller with everything around it done in one call: the library's
// initialise, the USB NIC switched on, the token method made, the wait for a controller ready to take a job, the
// request through one of the four request objects (klyv_redfish_crud.h), and the tear-down (USB NIC restored,
// library finalised). Every ExecuteRedfishCall runs the whole set-up and tear-down, so nothing stays up between
// calls. The package uses it for the update-permission query; the staging road drives the library itself.
//
// Texts from outside (the request's second text, response bodies and headers) reach the module log only as data,
// never as a format.

#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/klyv_redfish_crud.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class IKlyvRedfishOAuthMethod;
class IKlyvUsbnicInterface;

// Request kinds of ExecuteRedfishCall.
inline constexpr int kRedfishCallGet = 1;
inline constexpr int kRedfishCallPost = 2;
inline constexpr int kRedfishCallFileUpload = 3;
inline constexpr int kRedfishCallFileUploadForPostData = 4;

class KlyvRedfishCRUDOperation {
public:
    // Learns the controller kind over IPMI (0 when it cannot) and makes the four request objects.
    KlyvRedfishCRUDOperation();
    ~KlyvRedfishCRUDOperation();
    KlyvRedfishCRUDOperation(const KlyvRedfishCRUDOperation&) = delete;
    KlyvRedfishCRUDOperation& operator=(const KlyvRedfishCRUDOperation&) = delete;

    // 0 unknown, 1 the maker's controller, 2 the Nimbo variant.
    int GetBMCType() const { return mControllerKind; }

    // The HTTP status of the answer (200 to 299 success), -1 when no answer came or the controller was not ready,
    // and the HTTP status as it stood (0 on a new object) when the set-up failed or the kind has no request
    // object. `body` receives the answer's body when one came.
    int ExecuteRedfishCall(int kind, const std::string& uri, std::string& body, const std::string& second,
                           const std::string& third);

    // The set-up: 0, -1 failed, -2 the controller did not become ready.
    int InitializeRedfishInterface();
    // The tear-down of what the set-up brought up.
    void FinalizeRedfishInterface();

    int USBNicInterfaceEnable(IKlyvUsbnicInterface* nic, std::string& address, int& port, std::string& interfaceName);
    int USBNicInterfaceDisable(IKlyvUsbnicInterface* nic);
    static void AddSocketInfo(KlyvRedfishConnectionInfo& connection, const std::string& address, int port,
                              const std::string& interfaceName);
    static void AddAuthInfo(IKlyvRedfishOAuthMethod* method, KlyvRedfishConnectionInfo& connection);
    // Learns the controller kind over IPMI into `kind`; leaves it alone when the gateway or its request fails.
    static void SetBMCType(int& kind);

    int GetHttpStatus() const { return mHttpStatus; }
    std::string GetResponseBody() const { return mLastBody; }
    std::string GetResponseHeader() const { return mLastHeaders; }
    const KlyvRedfishConnectionInfo& connection() const { return mConnection; }

private:
    std::map<int, std::unique_ptr<IKlyvRedfishCRUDInterface>> mRequests;
    int mUsbnicStatus = -4;
    int m_initStatus = -4;
    int mOAuthStatus = -4;
    std::string mLogFile;
    std::unique_ptr<IKlyvRedfishOAuthMethod> mOAuth;
    std::unique_ptr<IKlyvUsbnicInterface> m_UsbnicIF;
    std::unique_ptr<BMCReadyConfig> mWaitSettings;
    KlyvRedfishConnectionInfo mConnection;
    int mControllerKind = 0;
    std::string mLastBody;
    std::string mLastHeaders;
    int mHttpStatus = 0;
};
