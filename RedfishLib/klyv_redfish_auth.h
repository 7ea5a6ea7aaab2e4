#pragma once

// The authentication methods a connection record points to (KlyvRedfishConnectionInfo::authMethod). The HTTP
// client asks them for credentials each time it builds a request: the token method for a bearer token, which the
// controller hands out over IPMI and which is read afresh on every call; the basic method for a user name and a
// password.

#include <string>

class KlyvUsbnicIPMIHelper;

// Common base, so that the connection record holds either method through one typed pointer.
class IKlyvRedfishAuthMethod {
public:
    virtual ~IKlyvRedfishAuthMethod() = default;
};

class IKlyvRedfishOAuthMethod : public IKlyvRedfishAuthMethod {
public:
    // The current bearer token; empty when none could be read.
    virtual std::string GetToken() = 0;
};

class IKlyvRedfishBasicAuthMethod : public IKlyvRedfishAuthMethod {
public:
    // Copies: the caller wipes them (WipeText) when done.
    virtual std::string GetUserName() = 0;
    virtual std::string GetPassword() = 0;
};

// Token method over the process's IPMI gateway (not owned). The token is never kept here: every GetToken runs a
// full token read over IPMI. The gateway is destroyed by the library's finalise, so the owner deletes this object
// first.
class KlyvImplRedfishOAuthMethod : public IKlyvRedfishOAuthMethod {
public:
    explicit KlyvImplRedfishOAuthMethod(KlyvUsbnicIPMIHelper* helper) : mHelper(helper) {}
    std::string GetToken() override;

private:
    KlyvUsbnicIPMIHelper* mHelper;
};

// Basic method: keeps copies of the user name and the password and wipes them when destroyed.
class KlyvImplRedfishBasicAuthMethod : public IKlyvRedfishBasicAuthMethod {
public:
    KlyvImplRedfishBasicAuthMethod(const std::string& userName, const std::string& password);
    ~KlyvImplRedfishBasicAuthMethod() override;
    KlyvImplRedfishBasicAuthMethod(const KlyvImplRedfishBasicAuthMethod&) = delete;
    KlyvImplRedfishBasicAuthMethod& operator=(const KlyvImplRedfishBasicAuthMethod&) = delete;

    std::string GetUserName() override { return mUserName; }
    std::string GetPassword() override { return mPassword; }

private:
    std::string mUserName;
    std::string mPassword;
};
