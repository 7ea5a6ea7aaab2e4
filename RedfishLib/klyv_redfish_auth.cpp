/*
 * Supplies credentials on demand, a token through the IPMI gateway or a stored user name and
 * password.
 */
#include "RedfishLib/klyv_redfish_auth.h"

#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"

std::string KlyvImplRedfishOAuthMethod::GetToken() {
    // Without a gateway the token is empty, and BuildAuthHeaders then adds no header.
    if (mHelper == nullptr) return {};
    return mHelper->GetOAuthToken();
}

KlyvImplRedfishBasicAuthMethod::KlyvImplRedfishBasicAuthMethod(const std::string& userName,
                                                               const std::string& password)
    : mUserName(userName), mPassword(password) {}

KlyvImplRedfishBasicAuthMethod::~KlyvImplRedfishBasicAuthMethod() {
    WipeText(mUserName);
    WipeText(mPassword);
}
