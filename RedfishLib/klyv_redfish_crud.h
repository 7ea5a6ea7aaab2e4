#pragma once

// The four request objects of the Redfish call wrapper, one per kind of request. Each holds the texts of its
// request (path, JSON body or post data, local file), replaced by Set before every Execute, and on Execute runs
// the HTTP client's transfer for the connection, leaving the HTTP status, the body and the headers in the
// caller's response record. Execute returns the client's status code unchanged.

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_connection.h"

#include <cstdint>
#include <string>

class IKlyvRedfishCRUDInterface {
public:
    virtual ~IKlyvRedfishCRUDInterface() = default;
    virtual uint32_t Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) = 0;
    // The path; the JSON body (POST) or post data (upload with post data); the local file (both uploads).
    virtual void Set(const std::string& path, const std::string& secondText, const std::string& thirdText) = 0;

protected:
    std::string mPath;
    std::string mSecondText;
    std::string mThirdText;
};

// A GET with the client's retries.
class KlyvRedfishGETURI : public IKlyvRedfishCRUDInterface {
public:
    uint32_t Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) override;
    void Set(const std::string& path, const std::string& secondText, const std::string& thirdText) override;
};

// A POST of the JSON body, sent as "application/json".
class KlyvRedfishPOSTURI : public IKlyvRedfishCRUDInterface {
public:
    uint32_t Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) override;
    void Set(const std::string& path, const std::string& secondText, const std::string& thirdText) override;
};

// A form upload of the local file.
class KlyvRedfishFileUpload : public IKlyvRedfishCRUDInterface {
public:
    uint32_t Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) override;
    void Set(const std::string& path, const std::string& secondText, const std::string& thirdText) override;
};

// An upload of the local file with the post data as update parameters, or, without post data, a push of the
// file (multipart or raw by the client's multipart flag). Needs a response record: 0xE000 without one.
class KlyvRedfishFileUploadForPostData : public IKlyvRedfishCRUDInterface {
public:
    uint32_t Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) override;
    void Set(const std::string& path, const std::string& secondText, const std::string& thirdText) override;
};
