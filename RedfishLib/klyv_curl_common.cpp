#include "RedfishLib/klyv_curl_common.h"

#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

// Only the declarations are used: every call goes through a slot filled by LoadCurlLibrary. The form functions
// and the protocol bitmask options are older libcurl interfaces, kept because every libcurl a host may carry
// still has them.
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using EasyInitFn = CURL* (*)();
using EasyPerformFn = CURLcode (*)(CURL*);
using EasyCleanupFn = void (*)(CURL*);
using EasySetoptFn = CURLcode (*)(CURL*, CURLoption, ...);
using SlistFreeAllFn = void (*)(curl_slist*);
using SlistAppendFn = curl_slist* (*)(curl_slist*, const char*);
using EasyGetinfoFn = CURLcode (*)(CURL*, CURLINFO, ...);
using FormaddFn = CURLFORMcode (*)(curl_httppost**, curl_httppost**, ...);
using FormfreeFn = void (*)(curl_httppost*);

constexpr int kSlotCount = 9;
std::array<std::atomic<void*>, kSlotCount> g_slots{};

struct CurlName {
    const char* name;
    int id;
};
// The order in which LoadCurlLibrary resolves them.
constexpr CurlName kCurlNames[] = {
    {"curl_easy_init", kCurlEasyInit},       {"curl_easy_setopt", kCurlEasySetopt},
    {"curl_easy_perform", kCurlEasyPerform}, {"curl_easy_cleanup", kCurlEasyCleanup},
    {"curl_slist_append", kCurlSlistAppend}, {"curl_slist_free_all", kCurlSlistFreeAll},
    {"curl_easy_getinfo", kCurlEasyGetinfo}, {"curl_formadd", kCurlFormadd},
    {"curl_formfree", kCurlFormfree},
};

constexpr const char* kEsxiCurlLibrary = "/lib64/libcurl.so.4";
constexpr const char* kLibrarySearchCommand = "ldconfig -p";
constexpr uint64_t kTransferRetrySleepSeconds = 10;
constexpr int kTransfersPerAttempt = 3;
constexpr int kGetAttemptLimit = 11;
constexpr int kGetRetriesWhenSwitchClear = 10;
// Redirects one transfer follows. The controller's own redirects are one or two; a service that sends the client
// round in a circle must fail the request at once, not when the transfer's time limit ends it.
constexpr long kMaxRedirects = 5;

// Serialises every transfer of the process.
std::mutex g_transferLock;
std::atomic<bool> g_multipart{false};

// Settings and the key pin, read by every transfer.
std::mutex g_settingsLock;
KlyvTransferLimits g_limits;
std::string g_pinnedKey;

template <typename Fn>
Fn Slot(int id) {
    return reinterpret_cast<Fn>(g_slots[static_cast<size_t>(id)].load());
}

// Where the header writer or the body writer puts what one transfer received, and how much it may take.
struct ResponseSink {
    std::stringstream* stream = nullptr;
    size_t written = 0;
    size_t limit = 0;
    bool exceeded = false;
};

// Returning less than it was given makes libcurl end the transfer with a write error (23).
size_t WriteToSink(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<ResponseSink*>(userdata);
    if (sink == nullptr || sink->stream == nullptr) return 0;
    if (size != 0 && count > SIZE_MAX / size) return 0;
    const size_t length = size * count;
    if (length > sink->limit - sink->written) {
        sink->exceeded = true;
        return 0;
    }
    sink->stream->write(data, static_cast<std::streamsize>(length));
    sink->written += length;
    return length;
}

size_t ReadFromFile(char* buffer, size_t size, size_t count, void* file) {
    return std::fread(buffer, size, count, static_cast<FILE*>(file));
}

// "sha256//" and the base64 of the SHA-256 of the certificate's public key (its SubjectPublicKeyInfo), the form
// libcurl's key pinning takes; empty when the text holds no certificate.
std::string KeyPinOfPem(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return {};
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return {};
    std::string pin;
    X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    const int length = key ? i2d_X509_PUBKEY(key, nullptr) : -1;
    if (length > 0) {
        std::vector<unsigned char> der(static_cast<size_t>(length));
        unsigned char* out = der.data();
        if (i2d_X509_PUBKEY(key, &out) == length) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            unsigned int digestLength = 0;
            if (EVP_Digest(der.data(), der.size(), digest, &digestLength, EVP_sha256(), nullptr) == 1) {
                unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1] = {};
                EVP_EncodeBlock(encoded, digest, static_cast<int>(digestLength));
                pin = std::string("sha256//") + reinterpret_cast<const char*>(encoded);
            }
        }
    }
    X509_free(cert);
    return pin;
}

// How the controller's certificate is checked for one transfer.
struct TrustChoice {
    enum class Kind { Anchor, Pin, Refused } kind = Kind::Pin;
    // The anchor's bytes as read for this transfer (Anchor).
    std::string anchorPem;
    // The pinned key, empty while the key is not known yet (Pin).
    std::string pin;
};

// A CA file larger than this is no certificate authority's.
constexpr off_t kTrustAnchorMaxBytes = 1 << 20;
constexpr const char* kTrustAnchorFolders[] = {"etc", "zorv", "updatepackage"};
constexpr const char* kTrustAnchorFile = "controller-ca.pem";

bool OwnedByRootAndWritableByNoOneElse(const struct stat& status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads the trust anchor. Whoever could write the file, or any folder above it, could choose whom the package
// trusts: such an anchor stops every transfer instead of being used or passed over. Each folder is opened below
// the one before without following a link and judged on what was opened, and the file's bytes are read from the
// very descriptor that was judged, so what libcurl is handed is the file that was checked.
TrustChoice ChooseTrust() {
    TrustChoice choice;
    const std::string root = CurrentHostFacts().Root();
    const std::string path = root + kControllerTrustAnchorPath;
    auto refuse = [&](const char* why) {
        KLYV_LOG("Controller trust anchor %s refused: %s", path.c_str(), why);
        choice.kind = TrustChoice::Kind::Refused;
        return choice;
    };
    auto usePin = [&] {
        std::lock_guard<std::mutex> lock(g_settingsLock);
        choice.pin = g_pinnedKey;
        return choice;
    };

    sysio::UniqueFd folder(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? usePin() : refuse("its folders cannot be opened");
    struct stat status {};
    bool foldersSound = ::fstat(folder.get(), &status) == 0 && OwnedByRootAndWritableByNoOneElse(status);
    for (const char* name : kTrustAnchorFolders) {
        sysio::UniqueFd next(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT) return usePin();
            return refuse("a folder above it is a link or cannot be opened");
        }
        foldersSound = foldersSound && ::fstat(next.get(), &status) == 0 && OwnedByRootAndWritableByNoOneElse(status);
        folder = std::move(next);
    }
    sysio::UniqueFd file(::openat(folder.get(), kTrustAnchorFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return usePin();
        return refuse("it is a link or cannot be opened");
    }
    if (!foldersSound) return refuse("a folder above it is not root's or is writable by others");
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || !OwnedByRootAndWritableByNoOneElse(status))
        return refuse("it must be a file owned by root and writable by no one else");
    if (status.st_size <= 0 || status.st_size > kTrustAnchorMaxBytes) return refuse("its size is not a CA file's");
    std::string pem(static_cast<size_t>(status.st_size), '\0');
    size_t have = 0;
    while (have < pem.size()) {
        const ssize_t got = ::read(file.get(), pem.data() + have, pem.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return refuse("it cannot be read");
        have += static_cast<size_t>(got);
    }
    choice.kind = TrustChoice::Kind::Anchor;
    choice.anchorPem = std::move(pem);
    return choice;
}

// The path a request goes to, from the path the caller gave, or nothing when that would leave the controller
// (`host` and `portText` as the request URL names them).
std::optional<std::string> PathOnController(const std::string& path, const std::string& host,
                                            const std::string& portText) {
    auto singleSlash = [](const std::string& p) { return !p.empty() && p[0] == '/' && (p.size() == 1 || p[1] != '/'); };
    if (singleSlash(path)) return path;
    constexpr std::string_view kScheme = "https://";
    if (path.size() <= kScheme.size() || ::strncasecmp(path.c_str(), kScheme.data(), kScheme.size()) != 0)
        return std::nullopt;
    const size_t pathStart = path.find('/', kScheme.size());
    if (pathStart == std::string::npos) return std::nullopt;
    const std::string authority = path.substr(kScheme.size(), pathStart - kScheme.size());
    const std::string remainder = path.substr(pathStart);
    const bool sameAuthority = ::strcasecmp(authority.c_str(), (host + ":" + portText).c_str()) == 0 ||
                               (portText == "443" && ::strcasecmp(authority.c_str(), host.c_str()) == 0);
    if (!sameAuthority || !singleSlash(remainder)) return std::nullopt;
    return remainder;
}

// The header writer's sink: the lines of the latest header block, and its Location, which the request may follow
// (KlyvCurlCommon::RunStep). Its tally counts the bytes of every block, so the answer cap holds across them.
struct HeaderSink : ResponseSink {
    // The first Location of the latest header block.
    std::optional<std::string> location;
};

// Keeps the header lines of the latest block as WriteToSink does, and notes the block's first Location: libcurl
// follows no redirect, so what is followed is what this request judged, whatever libcurl would have made of the
// answer. A status line begins a new block and drops the one before (an interim 1xx answer's, or a redirect's):
// the caller reads the headers of the answer that ended the request, never a Location, ETag or task address a
// redirect carried.
size_t WriteHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* sink = static_cast<HeaderSink*>(userdata);
    constexpr std::string_view kStatusLine = "HTTP/";
    const size_t length = size != 0 && count <= SIZE_MAX / size ? size * count : 0;
    const bool statusLine = sink != nullptr && sink->stream != nullptr && length >= kStatusLine.size() &&
                            std::string_view(data, kStatusLine.size()) == kStatusLine;
    if (statusLine) {
        sink->stream->str(std::string());
        sink->stream->clear();
        sink->location.reset();
    }
    const size_t written = WriteToSink(data, size, count, sink);
    if (written == 0) return 0;
    std::string_view line(data, written);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    constexpr std::string_view kLocation = "location:";
    if (!statusLine && !sink->location && line.size() >= kLocation.size() &&
        ::strncasecmp(line.data(), kLocation.data(), kLocation.size()) == 0) {
        std::string_view value = line.substr(kLocation.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Kept even when empty: a redirect that names no path on the controller is refused as one that names
        // another's.
        sink->location = std::string(value);
    }
    return written;
}

// Whether an answer sends the request elsewhere: any status of 300 to 399 that names a Location, as libcurl would
// have followed it.
bool IsRedirect(int64_t status, const std::optional<std::string>& location) {
    return status >= 300 && status <= 399 && location.has_value();
}

const char* StepName(int step) {
    static const char* const kNames[] = {"localGetURL", "localPostURL", "localPostURL", "localDeleteURL",
                                         "localFileUpload", "localMultipartFileUpload",
                                         "localFileUploadForRollback", "localFileUploadWithPostData",
                                         "localFileUploadPostData"};
    return kNames[step];
}

// Asked first, without credentials, to learn the controller's key: a Redfish service answers it to anyone.
constexpr const char* kServiceRootPath = "/redfish/v1/";

}  // namespace

// One libcurl transfer: its easy handle, header list, form, upload file and the two sinks it fills. Made ready
// (options set) on construction when the slots are filled; released when it ends. It follows no redirect: a
// request that is sent elsewhere makes its next transfer itself (KlyvCurlCommon::RunStep).
class KlyvCurlTransfer {
public:
    // What a completed transfer brought.
    struct Answer {
        int64_t status = 0;
        std::unique_ptr<std::stringstream> body;
        std::optional<std::string> location;
    };

    // A request of the endpoint to `url` (the endpoint's, or a redirect's on the controller) under `trust`; its
    // header lines go to `headers`, after the `headersBefore` bytes the request's earlier answers left there (the
    // answer cap counts them too). Or, with `keyProbe`, the GET of the controller's service root that learns its
    // key: no credentials, the certificate kept for KeyOfPeer. Nothing but the key probe is made ready while the
    // pin is unknown, so no credential can leave before the key is.
    KlyvCurlTransfer(const KlyvCurlCommon& endpoint, const TrustChoice& trust, const std::string& url,
                     std::stringstream* headers, size_t headersBefore, bool keyProbe = false) {
        if (trust.kind == TrustChoice::Kind::Refused) return;
        if (trust.kind == TrustChoice::Kind::Pin && trust.pin.empty() && !keyProbe) return;
        if (headers == nullptr) return;
        mBodyStream.reset(new (std::nothrow) std::stringstream);
        if (!mBodyStream) return;
        auto init = Slot<EasyInitFn>(kCurlEasyInit);
        mSetopt = Slot<EasySetoptFn>(kCurlEasySetopt);
        mEasy = (init != nullptr && mSetopt != nullptr) ? init() : nullptr;
        if (mEasy == nullptr) {
            KLYV_LOG("CURL Init Failed");
            mBodyStream.reset();
            return;
        }
        Set(CURLOPT_VERBOSE, 0L);
        if (!endpoint.mBasicAuth) {
            KLYV_LOG("Using Usbnic Interface %s", endpoint.mInterface.c_str());
            Set(CURLOPT_INTERFACE, endpoint.mInterface.c_str());
        }
        if (trust.kind == TrustChoice::Kind::Anchor) {
            // The anchor alone decides: no system certificate file or folder beside it. The controller is reached
            // at an address of the USB link that its certificate need not name, so the chain is checked, not the
            // name.
            Set(CURLOPT_SSL_VERIFYPEER, 1L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
            curl_blob anchor{const_cast<char*>(trust.anchorPem.data()), trust.anchorPem.size(), CURL_BLOB_COPY};
            if (mSetopt(mEasy, CURLOPT_CAINFO_BLOB, &anchor) != CURLE_OK) {
                // Without it libcurl would check against the system's authorities instead.
                KLYV_LOG("This libcurl cannot take the controller trust anchor from memory: nothing is sent");
                Release();
                return;
            }
        } else {
            // The controller's certificate is its own, self-signed: its key is checked instead of its chain.
            Set(CURLOPT_SSL_VERIFYPEER, 0L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            if (keyProbe) {
                Set(CURLOPT_CERTINFO, 1L);
            } else {
                Set(CURLOPT_PINNEDPUBLICKEY, trust.pin.c_str());
            }
        }
        // libcurl would follow any 3xx that names a Location, wherever it points: no transfer follows one (the
        // request does, KlyvCurlCommon::RunStep), and the key probe's redirect is only an answer.
        Set(CURLOPT_FOLLOWLOCATION, 0L);
        Set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
        mLimits = GetTransferLimits();
        Set(CURLOPT_LOW_SPEED_LIMIT, mLimits.lowSpeedBytesPerSecond);
        Set(CURLOPT_LOW_SPEED_TIME, mLimits.lowSpeedSeconds);
        Set(CURLOPT_CONNECTTIMEOUT, mLimits.connectTimeoutSeconds);
        mTimeLimitMs = static_cast<uint64_t>(mLimits.requestTimeoutSeconds) * 1000;
        Set(CURLOPT_TIMEOUT_MS, static_cast<long>(mTimeLimitMs));
        Set(CURLOPT_NOSIGNAL, 1L);
        mHeaderSink.stream = headers;
        mHeaderSink.written = headersBefore;
        mHeaderSink.limit = mLimits.maxResponseBytes;
        mBodySink = {mBodyStream.get(), 0, mLimits.maxResponseBytes, false};
        Set(CURLOPT_HEADERFUNCTION, &WriteHeader);
        Set(CURLOPT_WRITEFUNCTION, &WriteToSink);
        Set(CURLOPT_WRITEDATA, static_cast<void*>(&mBodySink));
        Set(CURLOPT_HEADERDATA, static_cast<void*>(&mHeaderSink));
        Set(CURLOPT_URL, url.c_str());
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (endpoint.mPort != 0) Set(CURLOPT_PORT, static_cast<long>(endpoint.mPort));
        if (endpoint.mBasicAuth && !keyProbe) {
            std::string userPassword = endpoint.mUserName + ":" + endpoint.mPassword;
            Set(CURLOPT_USERPWD, userPassword.c_str());
            WipeText(userPassword);
        }
    }

    ~KlyvCurlTransfer() { Release(); }
    KlyvCurlTransfer(const KlyvCurlTransfer&) = delete;
    KlyvCurlTransfer& operator=(const KlyvCurlTransfer&) = delete;

    // The transfer that must come first when the controller's key is not known yet (see the constructor). 0 with
    // `pin` set to the key now pinned; the transfer code, or 0xE000 when no key could be read from the answer.
    static int LearnControllerKey(const KlyvCurlCommon& endpoint, std::string& pin) {
        KLYV_LOG("Controller key not known yet: GET %s%s without credentials", endpoint.mOrigin.c_str(),
                 kServiceRootPath);
        std::stringstream headers;
        KlyvCurlTransfer probe(endpoint, TrustChoice{}, endpoint.mOrigin + kServiceRootPath, &headers, 0, true);
        if (!probe.ready()) return kRedfishGeneralFailure;
        const int rc = probe.Run();
        if (rc != 0) {
            KLYV_LOG("Service root GET Ret Value = %d", rc);
            return rc;
        }
        const std::string key = probe.KeyOfPeer();
        if (key.empty()) {
            KLYV_LOG("Controller key could not be read from the service root's answer: nothing is sent");
            return kRedfishGeneralFailure;
        }
        std::lock_guard<std::mutex> lock(g_settingsLock);
        if (g_pinnedKey.empty()) {
            g_pinnedKey = key;
            KLYV_LOG("Controller key pinned = %s", key.c_str());
        }
        pin = g_pinnedKey;
        return 0;
    }

    bool ready() const { return mEasy != nullptr; }

    template <typename T>
    void Set(CURLoption option, T value) {
        mSetopt(mEasy, option, value);
    }

    // The map's lines, and `defaultContentType` as the Content-Type when the map names none.
    void SetHeaders(const KlyvHeaderMap& headers, const char* defaultContentType = nullptr) {
        auto append = Slot<SlistAppendFn>(kCurlSlistAppend);
        if (append == nullptr) return;
        bool typed = false;
        for (const auto& [name, value] : headers) {
            if (::strcasecmp(name.c_str(), "Content-Type") == 0) typed = true;
            std::string line = name + ":" + value;
            curl_slist* grown = append(mHeaders, line.c_str());
            // The line may carry the token: no copy of it outlives this loop.
            WipeText(line);
            if (grown != nullptr) mHeaders = grown;
        }
        if (!typed && defaultContentType != nullptr) {
            const std::string line = std::string("Content-Type:") + defaultContentType;
            if (curl_slist* grown = append(mHeaders, line.c_str())) mHeaders = grown;
        }
        if (mHeaders != nullptr) Set(CURLOPT_HTTPHEADER, mHeaders);
    }

    // A form part with a file (isFile) or a text, and its content type when given; false when libcurl refused it.
    bool AddPart(const char* name, const std::string& value, bool isFile, const char* contentType) {
        auto formadd = Slot<FormaddFn>(kCurlFormadd);
        if (formadd == nullptr) return false;
        const CURLformoption valueOption = isFile ? CURLFORM_FILE : CURLFORM_COPYCONTENTS;
        CURLFORMcode rc;
        if (contentType != nullptr) {
            rc = formadd(&mForm, &mLast, CURLFORM_COPYNAME, name, valueOption, value.c_str(), CURLFORM_CONTENTTYPE,
                         contentType, CURLFORM_END);
        } else {
            rc = formadd(&mForm, &mLast, CURLFORM_COPYNAME, name, valueOption, value.c_str(), CURLFORM_END);
        }
        if (rc != CURL_FORMADD_OK) KLYV_LOG("curl_formadd of %s failed = %d", name, static_cast<int>(rc));
        return rc == CURL_FORMADD_OK;
    }
    void UseForm() { Set(CURLOPT_HTTPPOST, mForm); }

    // An upload may take, besides the request's own time, what its bytes need at the slowest link's pace.
    void AllowForUpload(off_t bytes) {
        if (bytes <= 0 || mLimits.uploadBytesPerSecond <= 0) return;
        const long rate = mLimits.uploadBytesPerSecond;
        const long extra = static_cast<long>((bytes + rate - 1) / rate);
        SetTimeLimitMs((static_cast<uint64_t>(mLimits.requestTimeoutSeconds) + static_cast<uint64_t>(extra)) * 1000);
    }

    // The header bytes of the request so far, this transfer's included.
    size_t HeaderBytes() const { return mHeaderSink.written; }
    // The time the transfer may take in all.
    uint64_t TimeLimitMs() const { return mTimeLimitMs; }
    void SetTimeLimitMs(uint64_t ms) {
        mTimeLimitMs = ms;
        Set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    // Opens the file as the request body; false (nothing set) when it cannot be opened or its size read.
    bool UseFileAsBody(const std::string& path) {
        FILE* file = std::fopen(path.c_str(), "rbe");
        if (file == nullptr) return false;
        struct stat status {};
        if (::fstat(::fileno(file), &status) != 0) {
            std::fclose(file);
            return false;
        }
        mUploadFile = file;
        Set(CURLOPT_POST, 1L);
        Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(status.st_size));
        Set(CURLOPT_READFUNCTION, &ReadFromFile);
        Set(CURLOPT_READDATA, static_cast<void*>(mUploadFile));
        AllowForUpload(status.st_size);
        return true;
    }

    // Runs the transfer; on success `answer` holds the status, the body and the Location of the final header
    // block (its header lines went to the request's header stream).
    int Perform(Answer& answer) {
        const int rc = Run();
        if (rc != 0) return rc;
        long status = 0;
        auto getinfo = Slot<EasyGetinfoFn>(kCurlEasyGetinfo);
        if (getinfo != nullptr) getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
        answer.status = status;
        answer.body = std::move(mBodyStream);
        answer.location = std::move(mHeaderSink.location);
        return 0;
    }

private:
    int Run() {
        auto perform = Slot<EasyPerformFn>(kCurlEasyPerform);
        if (perform == nullptr) return kRedfishGeneralFailure;
        const CURLcode rc = perform(mEasy);
        if (mHeaderSink.exceeded || mBodySink.exceeded)
            KLYV_LOG("The answer exceeds %zu bytes: transfer stopped", mLimits.maxResponseBytes);
        return static_cast<int>(rc);
    }

    // The pin of the public key of the certificate the peer showed.
    std::string KeyOfPeer() {
        curl_certinfo* chain = nullptr;
        if (auto getinfo = Slot<EasyGetinfoFn>(kCurlEasyGetinfo)) getinfo(mEasy, CURLINFO_CERTINFO, &chain);
        std::string pin;
        if (chain != nullptr && chain->num_of_certs > 0) {
            for (const curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
                if (std::strncmp(item->data, "Cert:", 5) == 0) pin = KeyPinOfPem(item->data + 5);
            }
        }
        return pin;
    }

    void Release() {
        if (auto cleanup = Slot<EasyCleanupFn>(kCurlEasyCleanup); mEasy != nullptr && cleanup != nullptr)
            cleanup(mEasy);
        mEasy = nullptr;
        if (auto freeList = Slot<SlistFreeAllFn>(kCurlSlistFreeAll); mHeaders != nullptr && freeList != nullptr)
            freeList(mHeaders);
        mHeaders = nullptr;
        if (auto freeForm = Slot<FormfreeFn>(kCurlFormfree); mForm != nullptr && freeForm != nullptr)
            freeForm(mForm);
        mForm = nullptr;
        if (mUploadFile != nullptr) std::fclose(mUploadFile);
        mUploadFile = nullptr;
    }

    EasySetoptFn mSetopt = nullptr;
    CURL* mEasy = nullptr;
    curl_slist* mHeaders = nullptr;
    curl_httppost* mForm = nullptr;
    curl_httppost* mLast = nullptr;
    FILE* mUploadFile = nullptr;
    KlyvTransferLimits mLimits;
    uint64_t mTimeLimitMs = 0;
    std::unique_ptr<std::stringstream> mBodyStream;
    HeaderSink mHeaderSink;
    ResponseSink mBodySink;
};

void SetCurlFunction(int id, void* function) {
    if (id < 0 || id >= kSlotCount) {
        KLYV_LOG("Cannnot find function ID = %d", id);
        return;
    }
    g_slots[static_cast<size_t>(id)].store(function);
}

std::string FindCurlLibraryName() {
    std::string output;
    const int status = CurrentCommandRunner().RunProgramOutput({"ldconfig", "-p"}, output);
    if (status != 0) {
        KLYV_LOG("%s :Failed(%d)", kLibrarySearchCommand, status);
        return {};
    }
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.find("libcurl.so") == std::string::npos) continue;
        std::string name = line.substr(0, line.find(' '));
        std::string bare;
        for (char c : name)
            if (!std::isspace(static_cast<unsigned char>(c))) bare.push_back(c);
        return bare;
    }
    return {};
}

uint32_t LoadCurlLibrary() {
    std::string name = kEsxiCurlLibrary;
    if (!IsESXiHost()) name = FindCurlLibraryName();
    // An empty name would open the program itself.
    void* handle = name.empty() ? nullptr : CPlatformLayer::Load_Library_without_Customization(name);
    KLYV_LOG("CURL_LIB_NAME = %s", name.c_str());
    if (handle == nullptr) {
        KLYV_LOG("Unable to load library = %s", name.c_str());
        return kRedfishTransferLibraryMissing;
    }
    for (const CurlName& entry : kCurlNames) {
        void* function = CPlatformLayer::GetProcAddress(handle, entry.name);
        if (function == nullptr) {
            KLYV_LOG("Unable to Get Address of function = %s", entry.name);
            return kRedfishTransferLibraryMissing;
        }
        SetCurlFunction(entry.id, function);
    }
    return kRedfishSuccess;
}

void SetMultipartPushUpload(bool multipart) { g_multipart.store(multipart); }
bool IsMultipartPushUpload() { return g_multipart.load(); }

void SetTransferLimits(const KlyvTransferLimits& limits) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_limits = limits;
}

KlyvTransferLimits GetTransferLimits() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_limits;
}

void ForgetControllerKeyPin() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_pinnedKey.clear();
}

std::string PinnedControllerKey() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_pinnedKey;
}

std::string MaskedHeaderValue(const std::string& name, const std::string& value) {
    if (::strcasecmp(name.c_str(), "Authorization") != 0) return value;
    const size_t blank = value.find(' ');
    if (blank == std::string::npos) return "***";
    return value.substr(0, blank) + " ***";
}

KlyvHeaderMap BuildAuthHeaders(int32_t authKind, IKlyvRedfishAuthMethod* authMethod) {
    KlyvHeaderMap headers;
    if (authKind == kRedfishAuthBasic) {
        KLYV_LOG("Using Basic Authentication");
        return headers;
    }
    if (authKind != kRedfishAuthToken) return headers;
    auto* tokenMethod = dynamic_cast<IKlyvRedfishOAuthMethod*>(authMethod);
    if (tokenMethod == nullptr) return headers;
    std::string token = tokenMethod->GetToken();
    if (token.empty()) return headers;
    headers["Authorization"] = "bearer " + token;
    WipeText(token);
    KLYV_LOG("Using OAuth Authentication");
    return headers;
}

namespace {

// The status of one transfer (libcurl's result, and the HTTP status when it got an answer), without a log line.
uint32_t TransferStatus(int transferResult, int64_t httpStatus) {
    if (transferResult != 0) return RedfishTransferStatusCode(transferResult);
    if (httpStatus >= 200 && httpStatus <= 299) return kRedfishSuccess;
    return RedfishHttpStatusCode(static_cast<long>(httpStatus));
}

}  // namespace

uint32_t HttpStatusToCode(int64_t httpStatus) {
    KLYV_LOG("http status code for conversion = %d", static_cast<int>(httpStatus));
    return TransferStatus(0, httpStatus);
}

uint32_t CurlErrorToCode(int64_t curlCode) {
    KLYV_LOG("curl error code for conversion = %d", static_cast<int>(curlCode));
    return RedfishTransferStatusCode(static_cast<long>(curlCode));
}

std::string BuildMultipartUpdateParameters(int parameterType) {
    if (parameterType != 1 && parameterType != 2) return {};
    std::unique_ptr<cJSON, CJsonDeleter> root(cJSON_CreateObject());
    if (!root) return {};
    cJSON* targets = cJSON_AddArrayToObject(root.get(), "Targets");
    if (targets == nullptr) return {};
    if (parameterType == 2) {
        cJSON* target = cJSON_CreateString("/redfish/v1/Managers/bmc");
        if (target == nullptr || !cJSON_AddItemToArray(targets, target)) {
            cJSON_Delete(target);
            return {};
        }
        cJSON* oem = cJSON_AddObjectToObject(root.get(), "Oem");
        cJSON* maker = oem ? cJSON_AddObjectToObject(oem, "Zorv") : nullptr;
        if (maker == nullptr || cJSON_AddStringToObject(maker, "OperationType", "update") == nullptr) return {};
    }
    if (cJSON_AddStringToObject(root.get(), "@Redfish.OperationApplyTime", "OnReset") == nullptr) return {};
    std::unique_ptr<char, CJsonTextDeleter> printed(cJSON_Print(root.get()));
    if (!printed) return {};
    KLYV_LOG("Update Parms For Multipart Update: %s", printed.get());
    return printed.get();
}

KlyvCurlCommon::KlyvCurlCommon(const KlyvRedfishConnectionInfo& connection, const std::string& path,
                               const std::string& interfaceName, int32_t authKind,
                               IKlyvRedfishAuthMethod* authMethod) {
    const std::string host = connection.addressFamily == 10 ? "[" + connection.address + "]" : connection.address;
    // At most six characters, as the port always was printed.
    const std::string portText = std::to_string(connection.port).substr(0, 6);
    mHost = host;
    mPortText = portText;
    mOrigin = "https://" + host + ":" + portText;
    const std::optional<std::string> onController = PathOnController(path, host, portText);
    if (onController) {
        mUrl = mOrigin + *onController;
    } else {
        mPathRefused = true;
        mUrl = mOrigin;
        KLYV_LOG("Refused the path \"%s\": not a path on the controller %s", path.c_str(), mOrigin.c_str());
    }
    mPort = static_cast<int64_t>(connection.port);
    mInterface = interfaceName;
    if (authKind == kRedfishAuthBasic) {
        mBasicAuth = true;
        if (auto* basic = dynamic_cast<IKlyvRedfishBasicAuthMethod*>(authMethod)) {
            std::string user = basic->GetUserName();
            std::string password = basic->GetPassword();
            mUserName = user;
            mPassword = password;
            WipeText(user);
            WipeText(password);
        }
    }
}

KlyvCurlCommon::~KlyvCurlCommon() {
    WipeText(mUserName);
    WipeText(mPassword);
}

// The step of the request a redirect sends on. A 303 names an answer to fetch, not the resource, and clients send a
// POST answered 301 or 302 on as a GET: a request without a body (a GET, a DELETE) goes on so. One whose body the
// controller must receive (an upload of any form, a JSON POST or PATCH) would arrive without it, and the GET's
// answer would pass for the upload's or the action's: such a redirect ends the request (nothing). Any other
// redirect asks for the same request again at the new path, its body included.
std::optional<KlyvCurlCommon::Step> KlyvCurlCommon::StepAfterRedirect(int64_t status, Step step) {
    const bool post = step != Step::Get && step != Step::Patch && step != Step::Delete;
    const bool toGet = status == 303 || ((status == 301 || status == 302) && post);
    if (!toGet) return step;
    if (step == Step::Get || step == Step::Delete) return Step::Get;
    return std::nullopt;
}

bool KlyvCurlCommon::PrepareStep(KlyvCurlTransfer& transfer, Step step, const KlyvHeaderMap& headers,
                                 const std::string& filePath, const std::string& text, int parameterType) const {
    const char* name = StepName(static_cast<int>(step));
    std::string parameters;
    if (step == Step::MultipartFileUpload) parameters = BuildMultipartUpdateParameters(parameterType);
    if (step == Step::FileUploadPostData) {
        KLYV_LOG("%s Path = %s", name, filePath.c_str());
        if (!transfer.UseFileAsBody(filePath)) {
            KLYV_LOG("%s Unable to open or read the size of = %s", name, filePath.c_str());
            return false;
        }
    }
    // A pushed image is raw bytes; without a type libcurl would call it a form.
    transfer.SetHeaders(headers, step == Step::FileUploadPostData ? "application/octet-stream" : nullptr);
    bool formMade = true;
    switch (step) {
    case Step::Get:
    case Step::FileUploadPostData:
        break;
    case Step::Post:
    case Step::Patch:
        transfer.Set(CURLOPT_POSTFIELDS, text.c_str());
        transfer.Set(CURLOPT_CUSTOMREQUEST, step == Step::Post ? "POST" : "PATCH");
        break;
    case Step::Delete:
        transfer.Set(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    case Step::FileUpload:
        KLYV_LOG("%s Path = %s", name, filePath.c_str());
        formMade = transfer.AddPart("sendfile", filePath, true, nullptr) &&
                   transfer.AddPart("filename", filePath, false, nullptr) &&
                   transfer.AddPart("submit", "send", false, nullptr);
        break;
    case Step::MultipartFileUpload:
        KLYV_LOG("%s Path = %s", name, filePath.c_str());
        formMade = transfer.AddPart("UpdateParameters", parameters, false, "application/json") &&
                   transfer.AddPart("UpdateFile", filePath, true, "application/octet-stream");
        break;
    case Step::FileUploadForRollback:
    case Step::FileUploadWithPostData:
        KLYV_LOG("%s Path = %s", name, filePath.c_str());
        formMade = transfer.AddPart("UpdateFile", filePath, true, "application/octet-stream") &&
                   transfer.AddPart("UpdateParameters", text, false, "application/json");
        break;
    }
    if (!formMade) return false;
    if (step == Step::FileUpload || step == Step::MultipartFileUpload || step == Step::FileUploadForRollback ||
        step == Step::FileUploadWithPostData) {
        transfer.UseForm();
        struct stat status {};
        if (::stat(filePath.c_str(), &status) == 0) transfer.AllowForUpload(status.st_size);
    }
    return true;
}

int KlyvCurlCommon::RunStep(Step step, const KlyvHeaderMap& headers, HTTPResponse* response,
                            const std::string& filePath, const std::string& text, int parameterType) {
    const char* name = StepName(static_cast<int>(step));
    int result = kRedfishGeneralFailure;
    [&] {
        TrustChoice trust = ChooseTrust();
        if (trust.kind == TrustChoice::Kind::Pin && trust.pin.empty()) {
            const int learnt = KlyvCurlTransfer::LearnControllerKey(*this, trust.pin);
            if (learnt != 0) {
                result = learnt;
                return;
            }
        }
        // The header lines of the latest answer (each answer's drop those before it: WriteHeader); handed over
        // only when the request completes.
        std::unique_ptr<std::stringstream> headerLines(new (std::nothrow) std::stringstream);
        if (!headerLines) return;
        std::string url = mUrl;
        Step hopStep = step;
        // The request's redirects share the time one transfer of it may take, as they did when libcurl followed
        // them, so a chain of redirects cannot stretch a request, nor the phase whose last request it is.
        const uint64_t startedMs = sysio::now_ms();
        uint64_t limitMs = 0;
        size_t headerBytes = 0;
        for (long redirects = 0;; ++redirects) {
            // A redirect's transfer that cannot be made fails the request as the first one would.
            result = kRedfishGeneralFailure;
            KlyvCurlTransfer transfer(*this, trust, url, headerLines.get(), headerBytes);
            if (!transfer.ready()) return;
            if (!PrepareStep(transfer, hopStep, headers, filePath, text, parameterType)) return;
            if (redirects == 0) {
                limitMs = transfer.TimeLimitMs();
            } else {
                const uint64_t spentMs = sysio::now_ms() - startedMs;
                if (spentMs >= limitMs) {
                    KLYV_LOG("%s: the request's time is spent after %ld redirects", name, redirects);
                    result = CURLE_OPERATION_TIMEDOUT;
                    return;
                }
                transfer.SetTimeLimitMs(limitMs - spentMs);
            }
            KlyvCurlTransfer::Answer answer;
            result = transfer.Perform(answer);
            if (result != 0) return;
            headerBytes = transfer.HeaderBytes();
            if (!IsRedirect(answer.status, answer.location)) {
                response->httpStatus = answer.status;
                response->headerStream = std::move(headerLines);
                response->bodyStream = std::move(answer.body);
                return;
            }
            // Judged as a path the controller hands out: one that would leave the controller (another scheme,
            // host name or port, whatever key the server there shows) would take the request's credentials along,
            // and the answer there would pass for the controller's.
            const std::optional<std::string> path = PathOnController(*answer.location, mHost, mPortText);
            if (!path) {
                KLYV_LOG("Refused the redirect to \"%s\": not a path on the controller %s", answer.location->c_str(),
                         mOrigin.c_str());
                result = kRedfishGeneralFailure;
                return;
            }
            const std::optional<Step> nextStep = StepAfterRedirect(answer.status, hopStep);
            if (!nextStep) {
                // The redirect is the answer that ended the request: the caller sees its status (0xE000 with it)
                // and its headers, and takes nothing of the redirect for what it asked.
                KLYV_LOG("%s Redirected (%d) to %s%s as a GET without the request's body: the request fails", name,
                         static_cast<int>(answer.status), mOrigin.c_str(), path->c_str());
                response->httpStatus = answer.status;
                response->headerStream = std::move(headerLines);
                response->bodyStream = std::move(answer.body);
                return;
            }
            // A service that sends the client round in a circle fails the request at once, not at its time limit.
            if (redirects == kMaxRedirects) {
                KLYV_LOG("More than %ld redirects: transfer stopped", kMaxRedirects);
                result = CURLE_TOO_MANY_REDIRECTS;
                return;
            }
            url = mOrigin + *path;
            hopStep = *nextStep;
            KLYV_LOG("%s Redirected (%d) to %s", name, static_cast<int>(answer.status), url.c_str());
        }
    }();
    KLYV_LOG("%s Ret Value = %d", name, result);
    return result;
}

uint32_t KlyvCurlCommon::Request(Step step, const KlyvHeaderMap& headers, HTTPResponse* response,
                                 const std::string& filePath, const std::string& text, int parameterType) {
    int result;
    {
        std::lock_guard<std::mutex> lock(g_transferLock);
        result = RunStep(step, headers, response, filePath, text, parameterType);
    }
    if (result != 0) return CurlErrorToCode(result);
    return HttpStatusToCode(response->httpStatus);
}

#define KLYV_REQUIRE_RESPONSE(response)                 \
    if ((response) == nullptr) {                        \
        KLYV_LOG("HTTPResponse handle is NULL");        \
        return kRedfishGeneralFailure;                  \
    }                                                   \
    if (!pathAccepted()) return kRedfishGeneralFailure;

uint32_t KlyvCurlCommon::PostURL(const KlyvHeaderMap& headers, const std::string& json, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("POST: %s", mUrl.c_str());
    return Request(Step::Post, headers, response, {}, json);
}

uint32_t KlyvCurlCommon::PatchURL(const KlyvHeaderMap& headers, const std::string& json, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("PATCH: %s", mUrl.c_str());
    return Request(Step::Patch, headers, response, {}, json);
}

uint32_t KlyvCurlCommon::DeleteURL(const KlyvHeaderMap& headers, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("DELETE: %s", mUrl.c_str());
    return Request(Step::Delete, headers, response);
}

uint32_t KlyvCurlCommon::FileUpload(const KlyvHeaderMap& headers, const std::string& filePath,
                                    HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("FileUpload POST: %s", mUrl.c_str());
    return Request(Step::FileUpload, headers, response, filePath);
}

uint32_t KlyvCurlCommon::FileUploadForRollback(const KlyvHeaderMap& headers, const std::string& filePath,
                                               const std::string& json, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("FileUploadForRollback POST: %s", mUrl.c_str());
    return Request(Step::FileUploadForRollback, headers, response, filePath, json);
}

uint32_t KlyvCurlCommon::FileUploadWithPostData(const KlyvHeaderMap& headers, const std::string& filePath,
                                                const std::string& json, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("FileUploadWithPostData POST: %s", mUrl.c_str());
    return Request(Step::FileUploadWithPostData, headers, response, filePath, json);
}

uint32_t KlyvCurlCommon::PushFileUpload(const KlyvHeaderMap& headers, const std::string& filePath,
                                        int parameterType, HTTPResponse* response) {
    KLYV_REQUIRE_RESPONSE(response);
    KLYV_LOG("POST: %s", mUrl.c_str());
    const Step step = IsMultipartPushUpload() ? Step::MultipartFileUpload : Step::FileUploadPostData;
    return Request(step, headers, response, filePath, {}, parameterType);
}

bool PathStaysOnController(const KlyvRedfishConnectionInfo& connection, const std::string& path) {
    // No credentials are taken for a record that only judges the path.
    return KlyvCurlCommon(connection, path, connection.interfaceName, kRedfishAuthToken, nullptr).pathAccepted();
}

uint32_t GetURL(const KlyvRedfishConnectionInfo& connection, const std::string& path, int32_t authKind,
                IKlyvRedfishAuthMethod* authMethod, HTTPResponse* response, bool retry,
                const sysio::Deadline& deadline, const KlyvTransferSeen& seen, const KlyvAnswerFinal& final) {
    if (response == nullptr) {
        KLYV_LOG("HTTPResponse handle is NULL");
        return kRedfishGeneralFailure;
    }
    KlyvCurlCommon endpoint(connection, path, connection.interfaceName, authKind, authMethod);
    if (!endpoint.pathAccepted()) return kRedfishGeneralFailure;
    KLYV_LOG("GET: %s", endpoint.url().c_str());
    if (!RequestMayStart(deadline)) {
        KLYV_LOG("Get: %s, not asked: the time of the wait it serves is spent", endpoint.url().c_str());
        return kRedfishGeneralFailure;
    }
    // A pause between transfers or attempts is taken only when it ends by the caller's deadline; without one no
    // further transfer is made.
    auto pause = [&] {
        if (sysio::sleep_seconds_within(kTransferRetrySleepSeconds, deadline)) return true;
        KLYV_LOG("Get: %s, not asked again: the time of the wait it serves is spent", endpoint.url().c_str());
        return false;
    };
    int retryCount = retry ? 0 : kGetRetriesWhenSwitchClear;
    while (true) {
        const KlyvHeaderMap headers = BuildAuthHeaders(authKind, authMethod);
        int transferResult = kRedfishGeneralFailure;
        bool timeLeft = true;
        uint32_t met[kTransfersPerAttempt] = {};
        int made = 0;
        {
            // Held across the pauses between the transfers of one attempt, so no other request slips in while
            // the controller is unreachable.
            std::lock_guard<std::mutex> lock(g_transferLock);
            for (int transfer = 0; transfer < kTransfersPerAttempt && timeLeft; ++transfer) {
                transferResult = endpoint.RunStep(KlyvCurlCommon::Step::Get, headers, response);
                met[made++] = TransferStatus(transferResult, response->httpStatus);
                if (transferResult == 0) break;
                timeLeft = pause();
            }
        }
        if (seen)
            for (int transfer = 0; transfer < made; ++transfer) seen(met[transfer]);
        const uint32_t result =
            transferResult == 0 ? HttpStatusToCode(response->httpStatus) : CurlErrorToCode(transferResult);
        const int64_t status = response->httpStatus;
        if (!(status == 401 || status == 404 || (status >= 500 && status <= 504)) || !timeLeft) return result;
        // Only an answer this attempt brought is judged: after failed transfers the record may still hold an
        // earlier one.
        if (transferResult == 0 && final && final(*response)) {
            KLYV_LOG("Get: %s, HttpStatus : %d, not asked again: the answer's body is final", endpoint.url().c_str(),
                     static_cast<int>(status));
            KLYV_LOG("Response:%s", response->BodyText().c_str());
            return result;
        }
        KLYV_LOG("Get: %s, HttpStatus : %d, sleepSec = %d, RetCount = %d", endpoint.url().c_str(),
                 static_cast<int>(status), static_cast<int>(kTransferRetrySleepSeconds), retryCount);
        KLYV_LOG("Response:%s", response->BodyText().c_str());
        if (!pause()) return result;
        if (++retryCount >= kGetAttemptLimit) return result;
    }
}
