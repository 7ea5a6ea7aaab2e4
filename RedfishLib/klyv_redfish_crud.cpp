/*
 * Runs single Redfish requests as objects: Set stores a path and two texts, and Execute sends them
 * over the given connection. The GET goes through the retrying GetURL, while the others build
 * their authorisation headers and a KlyvCurlCommon endpoint for one request. The transport's
 * result code is returned unchanged, and the answer itself arrives in the caller's response
 * record.
 */
#include "RedfishLib/klyv_redfish_crud.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"

namespace {

// Matters only while the multipart flag is set; without it PushFileUpload sends the bare file
// bytes.
constexpr int kPushParameterType = 1;

}  // namespace

// Each class reads the stored texts its own way: the POST sends the second as its JSON body, the
// uploads take the third as the file path. Set must therefore run before Execute.
#define KLYV_CRUD_SET(Class)                                                                                   \
    void Class::Set(const std::string& path, const std::string& secondText, const std::string& thirdText) { \
        mPath = path;                                                                                          \
        mSecondText = secondText;                                                                              \
        mThirdText = thirdText;                                                                                \
    }

KLYV_CRUD_SET(KlyvRedfishGETURI)
KLYV_CRUD_SET(KlyvRedfishPOSTURI)
KLYV_CRUD_SET(KlyvRedfishFileUpload)
KLYV_CRUD_SET(KlyvRedfishFileUploadForPostData)

uint32_t KlyvRedfishGETURI::Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) {
    // With retry set, a 503 is asked again up to 11 attempts in all, so ten pauses of 10 seconds
    // can hold the caller for 100 seconds or more.
    const uint32_t result = GetURL(connection, mPath, connection.authKind, connection.authMethod, response, true);
    // The status only picks the log line. When no transfer completes, the record keeps what the
    // caller put there, so callers must go by the returned result.
    const int64_t status = response != nullptr ? response->httpStatus : -1;
    if (status >= 200 && status <= 299) {
        KLYV_LOG(" GET URI Success HTTP Status: %d", static_cast<int>(status));
    } else {
        KLYV_LOG(" GET URI Failed Status: %d", static_cast<int>(status));
    }
    return result;
}

uint32_t KlyvRedfishPOSTURI::Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) {
    KlyvHeaderMap headers = BuildAuthHeaders(connection.authKind, connection.authMethod);
    // Set explicitly because libcurl otherwise labels a POST body as form data.
    headers["Content-Type"] = "application/json";
    KlyvCurlCommon endpoint(connection, mPath, connection.interfaceName, connection.authKind, connection.authMethod);
    KLYV_LOG("PostData : %s", mSecondText.c_str());
    const uint32_t result = endpoint.PostURL(headers, mSecondText, response);
    const std::string body = response != nullptr ? response->BodyText() : std::string();
    KLYV_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", static_cast<int>(result),
             static_cast<int>(response != nullptr ? response->httpStatus : -1), body.c_str());
    return result;
}

uint32_t KlyvRedfishFileUpload::Execute(const KlyvRedfishConnectionInfo& connection, HTTPResponse* response) {
    const KlyvHeaderMap headers = BuildAuthHeaders(connection.authKind, connection.authMethod);
    KlyvCurlCommon endpoint(connection, mPath, connection.interfaceName, connection.authKind, connection.authMethod);
    const uint32_t result = endpoint.FileUpload(headers, mThirdText, response);
    KLYV_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", static_cast<int>(result),
             static_cast<int>(response != nullptr ? response->httpStatus : -1));
    return result;
}

uint32_t KlyvRedfishFileUploadForPostData::Execute(const KlyvRedfishConnectionInfo& connection,
                                                   HTTPResponse* response) {
    // Checked up front because the log lines after the transfer use the record without a null
    // test.
    if (response == nullptr) return kRedfishGeneralFailure;
    const KlyvHeaderMap headers = BuildAuthHeaders(connection.authKind, connection.authMethod);
    KlyvCurlCommon endpoint(connection, mPath, connection.interfaceName, connection.authKind, connection.authMethod);
    // The token stays out of the log: the header's value is shown masked.
    for (const auto& [name, value] : headers) {
        const std::string shown = MaskedHeaderValue(name, value);
        KLYV_LOG("KlyvRedfishFileUploadForPost header : %s = %s", name.c_str(), shown.c_str());
    }
    // An empty second text means there is no JSON to send along, so the push upload is used. Its
    // form follows the process-wide multipart flag, which the update-service query must have set
    // beforehand.
    const uint32_t result = mSecondText.empty()
                                ? endpoint.PushFileUpload(headers, mThirdText, kPushParameterType, response)
                                : endpoint.FileUploadWithPostData(headers, mThirdText, mSecondText, response);
    KLYV_LOG("KlyvRedfishFileUploadForPost Response : %s", response->BodyText().c_str());
    KLYV_LOG("KlyvRedfishFileUploadForPost Header Response : %s", response->HeaderText().c_str());
    return result;
}
