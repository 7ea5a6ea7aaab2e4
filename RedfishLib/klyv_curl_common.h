#pragma once

// The HTTPS transport of the Redfish library. libcurl is not linked: LoadCurlLibrary opens it by name when the
// library is initialised and resolves the nine functions the transport calls; only libcurl's headers are used
// at build time.
//
// Every request goes to the management controller over the host end of its USB network link. The controller's
// certificate is never taken unchecked: with a trust anchor installed (kControllerTrustAnchorPath below the
// host's root; the file and every folder above it owned by root and writable by nobody else) it must chain to that
// anchor, whose bytes are read once per request and handed to libcurl; without one, the controller's key is
// learnt before any credential leaves the host: the first transfer of a run (and the first after
// ForgetControllerKeyPin) is preceded by a GET of the service root without credentials and without following
// redirects (a redirect there is only an answer), and the key of that connection to the controller's own address
// and port is pinned. A transfer to a different key then fails before anything is sent (transfer code 90,
// kRedfishControllerKeyMismatch). Paths the controller hands out are taken only when they stay on the controller
// (see KlyvCurlCommon), and so are the redirects a request follows: libcurl follows none itself. Every transfer is
// limited to HTTPS, has a connect time-out, a time limit and a cap on the answer, and ends as a transfer failure
// when it stalls (see KlyvTransferLimits); a request follows at most five redirects (a sixth fails it with
// libcurl's code 47) within the time limit of one transfer. The bearer token never reaches a log line: header
// values are logged through MaskedHeaderValue.

#include "RedfishLib/klyv_redfish_connection.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

class IKlyvRedfishAuthMethod;
class KlyvCurlTransfer;

// The request header map: name to value, ordered bytewise by name; each entry goes out as "name:value".
using KlyvHeaderMap = std::map<std::string, std::string>;

// What one request brought back. A request that completes its transfer replaces both streams and the status; one
// whose transfer does not complete leaves the record exactly as the caller set it up.
struct HTTPResponse {
    // The header lines of the answer that ended the request, as received: its status line, its headers and the
    // blank line after them. Those of a redirect it followed, and of an interim 1xx answer, are not kept.
    std::unique_ptr<std::stringstream> headerStream;
    std::unique_ptr<std::stringstream> bodyStream;
    // -1 until a transfer completed.
    int64_t httpStatus = -1;

    std::string HeaderText() const { return headerStream ? headerStream->str() : std::string(); }
    std::string BodyText() const { return bodyStream ? bodyStream->str() : std::string(); }
};

// libcurl function slots: the ids SetCurlFunction takes.
enum KlyvCurlFunctionId : int {
    kCurlEasyInit = 0,
    kCurlEasyPerform = 1,
    kCurlEasyCleanup = 2,
    kCurlEasySetopt = 3,
    kCurlSlistFreeAll = 4,
    kCurlSlistAppend = 5,
    kCurlEasyGetinfo = 6,
    kCurlFormadd = 7,
    kCurlFormfree = 8,
};

// Opens libcurl ("/lib64/libcurl.so.4" on ESXi, the name FindCurlLibraryName gives elsewhere) and fills the nine
// slots. 0, or 0xE001 when it cannot be opened (an empty name opens nothing) or a function is missing (the slots
// filled before stay filled). The library stays open for the rest of the process.
uint32_t LoadCurlLibrary();
// The first libcurl name of the dynamic loader's cache ("ldconfig -p"), such as "libcurl.so.4"; empty when the
// cache lists none or ldconfig fails.
std::string FindCurlLibraryName();
// Stores a function in the slot of `id` (0 to 8); other ids are logged and ignored.
void SetCurlFunction(int id, void* function);

// The multipart flag: set by each update-service query, true when the controller gave a multipart push address.
// PushFileUpload reads it.
void SetMultipartPushUpload(bool multipart);
bool IsMultipartPushUpload();

// Limits every transfer, so that neither a stalled nor a hostile controller can hold a run (and with it the
// transfer lock every other request waits for) or fill the memory:
//   - one that moves fewer than lowSpeedBytesPerSecond for lowSpeedSeconds in a row ends (libcurl's code 28);
//   - connecting, TLS handshake included, may take connectTimeoutSeconds (code 28);
//   - a whole transfer may take requestTimeoutSeconds, an upload besides that the time its file needs at
//     uploadBytesPerSecond, a slow USB link's pace (code 28);
//   - an answer (body, and the header block) may hold maxResponseBytes; one byte more ends the transfer (code 23).
struct KlyvTransferLimits {
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 300;
    long connectTimeoutSeconds = 30;
    long requestTimeoutSeconds = 300;
    long uploadBytesPerSecond = 512 * 1024;
    size_t maxResponseBytes = size_t{32} << 20;
};
void SetTransferLimits(const KlyvTransferLimits& limits);
KlyvTransferLimits GetTransferLimits();

// Where an administrator may install the certificate authority that signs the controller's certificate (read
// below CurrentHostFacts().Root()).
inline constexpr const char* kControllerTrustAnchorPath = "/etc/zorv/updatepackage/controller-ca.pem";
// Drops the controller key pinned in this run, so the next transfer learns the key anew (service root first,
// without credentials). Only for the recovery after a controller reset that the package itself started, once the
// controller was seen to go away and come back, since it may come back with a new certificate.
void ForgetControllerKeyPin();
// The pinned key as libcurl takes it ("sha256//" and the base64 of the SHA-256 of the public key), or empty.
std::string PinnedControllerKey();

// The header value as a log line may show it: an Authorization value keeps its scheme word and loses the rest
// ("bearer ***"); every other value is returned as it is.
std::string MaskedHeaderValue(const std::string& name, const std::string& value);

// The authorisation header of the connection's authentication: "Authorization" = "bearer <token>" for a token
// method with a non-empty token (the token is read afresh), nothing for basic authentication (its credentials
// travel in the transfer) or anything else.
KlyvHeaderMap BuildAuthHeaders(int32_t authKind, IKlyvRedfishAuthMethod* authMethod);

// 0 for 200 to 299, else 0xE000 with the status; logged.
uint32_t HttpStatusToCode(int64_t httpStatus);
// 0xC000 with the transfer code; logged.
uint32_t CurlErrorToCode(int64_t curlCode);

// Endpoint and credentials of one request. The credentials are wiped when it is destroyed.
class KlyvCurlCommon {
public:
    // URL "https://" + address (bracketed for family 10) + ":" + port + path. The interface binds token
    // transfers to the host end of the USB link; basic authentication takes user name and password from the
    // method object.
    //
    // The path often comes from the controller (an "@odata.id", an update-service URI, a Location header), so it
    // is taken only when it stays on the controller: a path starting with a single "/", or an absolute https URL
    // of the controller's own address and port, of which the path is used. Anything else ("@host/x", "//host/x",
    // another host or port, another scheme, no path) is refused with a log line, and every request operation of
    // the record then returns 0xE000 without a transfer.
    //
    // libcurl follows no redirect: a request follows them itself, by the same rule. An answer of 300 to 399 that
    // names a Location, whatever its status, either goes on at a path on the controller (a new transfer to it
    // under the same key, with the same credentials; a 303 to a GET or DELETE as a GET, any other as the same
    // request again, its body included) or, when the Location would leave the controller (another scheme, host
    // name or port, whatever key the server there shows), ends the request, logged, with 0xE000 as one whose path
    // was refused: nothing is sent there. A redirect that would send a request with a body (a POST of any form, a
    // PATCH) on as a GET without it (a 303, and a 301 or 302 to a POST, as clients do) is not followed: the
    // request fails, logged, with 0xE000 and the redirect's status, and the record gets the redirect's answer. A
    // sixth redirect in a row fails the request with libcurl's code 47, and the redirects followed share the one
    // request's time limit (code 28 once it is spent). The response record then gets the status, body and header
    // lines of the answer that ended the request; a redirect's headers serve only to follow it.
    KlyvCurlCommon(const KlyvRedfishConnectionInfo& connection, const std::string& path,
                   const std::string& interfaceName, int32_t authKind, IKlyvRedfishAuthMethod* authMethod);
    ~KlyvCurlCommon();
    KlyvCurlCommon(const KlyvCurlCommon&) = delete;
    KlyvCurlCommon& operator=(const KlyvCurlCommon&) = delete;

    // Each runs one transfer under the transfer lock and returns 0, 0xE000 with the HTTP status, 0xC000 with the
    // transfer code, or 0xE000 for a null response record or a transfer that could not be set up.
    uint32_t PostURL(const KlyvHeaderMap& headers, const std::string& json, HTTPResponse* response);
    uint32_t PatchURL(const KlyvHeaderMap& headers, const std::string& json, HTTPResponse* response);
    uint32_t DeleteURL(const KlyvHeaderMap& headers, HTTPResponse* response);
    // Form parts "sendfile" (the file), "filename" (the path) and "submit" ("send").
    uint32_t FileUpload(const KlyvHeaderMap& headers, const std::string& filePath, HTTPResponse* response);
    // Form parts "UpdateFile" (the file) and then "UpdateParameters" (the JSON text).
    uint32_t FileUploadForRollback(const KlyvHeaderMap& headers, const std::string& filePath,
                                   const std::string& json, HTTPResponse* response);
    uint32_t FileUploadWithPostData(const KlyvHeaderMap& headers, const std::string& filePath,
                                    const std::string& json, HTTPResponse* response);
    // With the multipart flag: "UpdateParameters" built for `parameterType` (1 or 2; anything else an empty
    // part) and then "UpdateFile"; without it the file's bytes as the body.
    uint32_t PushFileUpload(const KlyvHeaderMap& headers, const std::string& filePath, int parameterType,
                            HTTPResponse* response);

    // False when the path was refused (see the constructor).
    bool pathAccepted() const { return !mPathRefused; }
    const std::string& url() const { return mUrl; }
    int64_t port() const { return mPort; }
    const std::string& interfaceName() const { return mInterface; }
    bool basicAuth() const { return mBasicAuth; }

private:
    friend class KlyvCurlTransfer;
    friend uint32_t GetURL(const KlyvRedfishConnectionInfo&, const std::string&, int32_t, IKlyvRedfishAuthMethod*,
                           HTTPResponse*, bool, const sysio::Deadline&, const std::function<void(uint32_t)>&,
                           const std::function<bool(const HTTPResponse&)>&);

    enum class Step { Get, Post, Patch, Delete, FileUpload, MultipartFileUpload, FileUploadForRollback,
                      FileUploadWithPostData, FileUploadPostData };
    // The request: its transfer, and one for each redirect it follows (see the constructor).
    int RunStep(Step step, const KlyvHeaderMap& headers, HTTPResponse* response, const std::string& filePath = {},
                const std::string& text = {}, int parameterType = 0);
    // Sets up one transfer of the request as `step` sends it; false (logged) when its body cannot be made.
    bool PrepareStep(KlyvCurlTransfer& transfer, Step step, const KlyvHeaderMap& headers, const std::string& filePath,
                     const std::string& text, int parameterType) const;
    static std::optional<Step> StepAfterRedirect(int64_t status, Step step);
    uint32_t Request(Step step, const KlyvHeaderMap& headers, HTTPResponse* response,
                     const std::string& filePath = {}, const std::string& text = {}, int parameterType = 0);

    std::string mUrl;
    // "https://" + address + ":" + port: where the controller's key is learnt.
    std::string mOrigin;
    // Its host (an IPv6 address bracketed) and port as the URL names them: what a redirect must keep.
    std::string mHost;
    std::string mPortText;
    bool mPathRefused = false;
    int64_t mPort = 0;
    std::string mInterface;
    bool mBasicAuth = false;
    std::string mUserName;
    std::string mPassword;
};

// Told the status of each transfer of a GET, in order: 0 for an answer of 200 to 299, 0xE000 plus the HTTP
// status for any other answer, 0xC000 plus libcurl's code when none came. Called outside the transfer lock.
using KlyvTransferSeen = std::function<void(uint32_t status)>;

// Judges an answer a GET would ask again (401, 404, 500 to 504): true when its body already tells the caller what
// it waits for (a task or job that ended as a failure), so that asking again could only hide it behind a later
// answer.
using KlyvAnswerFinal = std::function<bool(const HTTPResponse& response)>;

// Whether a request may begin under `deadline` (that of the wait or phase it serves): until the deadline is past.
// One begun at its very instant is the last the phase makes, its time counted whole on top of the phase's limit;
// none begins after it, so a phase never ends later than its limit and that one request.
inline bool RequestMayStart(const sysio::Deadline& deadline) { return deadline.fits_ms(0); }

// A GET with retries. With `retry` set an answer of 401, 404 or 500 to 504 is asked again after 10 seconds, up
// to 11 attempts in all; with it clear the one attempt is still followed by the 10-second pause. Each attempt
// makes up to three transfers 10 seconds apart while no answer comes. Under a `deadline` (the wait the GET is part
// of) no pause is taken that would end past it: the GET then returns what its last transfer brought. A GET asked
// once the deadline is past makes no transfer at all: 0xE000, logged, the response record untouched. `seen`, when
// given, learns what every transfer met, the ones the result does not show too (a dropped connection before the
// answer that was retried to the end). `final`, when given, is shown every answer that would be asked again; one
// it calls final ends the GET with that answer (its status the result, its body in the response record).
uint32_t GetURL(const KlyvRedfishConnectionInfo& connection, const std::string& path, int32_t authKind,
                IKlyvRedfishAuthMethod* authMethod, HTTPResponse* response, bool retry,
                const sysio::Deadline& deadline = {}, const KlyvTransferSeen& seen = {},
                const KlyvAnswerFinal& final = {});

// Whether a path (as a Location header or a member hands it out) would be asked on the controller itself; one
// that would not is refused by every request operation, without a transfer, and logged as such here.
bool PathStaysOnController(const KlyvRedfishConnectionInfo& connection, const std::string& path);

// The parameter text of a multipart push for a parameter type (1 or 2), or empty.
std::string BuildMultipartUpdateParameters(int parameterType);
