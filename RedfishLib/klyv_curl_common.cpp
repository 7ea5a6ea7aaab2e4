#include "RedfishLib/klyv_curl_common.h"

#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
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

size_t WriteToStream(char* data, size_t size, size_t count, void* stream) {
    if (stream == nullptr) return 0;
    if (size != 0 && count > SIZE_MAX / size) return 0;
    static_cast<std::stringstream*>(stream)->write(data, static_cast<std::streamsize>(size * count));
    return size * count;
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
    std::string anchorPath;
    std::string pin;
};

// An anchor that anyone but root could have written would let that one choose whom the package trusts, so such
// a file stops every transfer instead of being used or passed over.
TrustChoice ChooseTrust() {
    TrustChoice choice;
    const std::string path = CurrentHostFacts().Root() + kControllerTrustAnchorPath;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::lock_guard<std::mutex> lock(g_settingsLock);
        choice.pin = g_pinnedKey;
        return choice;
    }
    struct stat status {};
    const bool readable = fd >= 0 && ::fstat(fd, &status) == 0;
    if (fd >= 0) ::close(fd);
    choice.anchorPath = path;
    if (!readable || !S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & S_IWOTH) != 0) {
        KLYV_LOG("Controller trust anchor %s refused: it must be a file owned by root and not writable by others",
                 path.c_str());
        choice.kind = TrustChoice::Kind::Refused;
        return choice;
    }
    choice.kind = TrustChoice::Kind::Anchor;
    return choice;
}

const char* StepName(int step) {
    static const char* const kNames[] = {"localGetURL", "localPostURL", "localPostURL", "localDeleteURL",
                                         "localFileUpload", "localMultipartFileUpload",
                                         "localFileUploadForRollback", "localFileUploadWithPostData",
                                         "localFileUploadPostData"};
    return kNames[step];
}

}  // namespace

// One libcurl transfer: its easy handle, header list, form, upload file and the two streams it fills. Made
// ready (options set) on construction when the slots are filled; released when it ends.
class KlyvCurlTransfer {
public:
    explicit KlyvCurlTransfer(const KlyvCurlCommon& endpoint) {
        const TrustChoice trust = ChooseTrust();
        if (trust.kind == TrustChoice::Kind::Refused) return;
        mHeaderStream.reset(new (std::nothrow) std::stringstream);
        mBodyStream.reset(new (std::nothrow) std::stringstream);
        if (!mHeaderStream || !mBodyStream) return;
        auto init = Slot<EasyInitFn>(kCurlEasyInit);
        mSetopt = Slot<EasySetoptFn>(kCurlEasySetopt);
        mEasy = (init != nullptr && mSetopt != nullptr) ? init() : nullptr;
        if (mEasy == nullptr) {
            KLYV_LOG("CURL Init Failed");
            mHeaderStream.reset();
            mBodyStream.reset();
            return;
        }
        Set(CURLOPT_VERBOSE, 0L);
        if (!endpoint.mBasicAuth) {
            KLYV_LOG("Using Usbnic Interface %s", endpoint.mInterface.c_str());
            Set(CURLOPT_INTERFACE, endpoint.mInterface.c_str());
        }
        if (trust.kind == TrustChoice::Kind::Anchor) {
            // The anchor alone decides: no system certificate folder beside it. The controller is reached at an
            // address of the USB link that its certificate need not name, so the chain is checked, not the name.
            Set(CURLOPT_SSL_VERIFYPEER, 1L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            Set(CURLOPT_CAINFO, trust.anchorPath.c_str());
            Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        } else {
            // The controller's certificate is its own, self-signed: its key is checked instead of its chain.
            Set(CURLOPT_SSL_VERIFYPEER, 0L);
            Set(CURLOPT_SSL_VERIFYHOST, 0L);
            if (trust.pin.empty()) {
                Set(CURLOPT_CERTINFO, 1L);
                mPinAfterTransfer = true;
            } else {
                Set(CURLOPT_PINNEDPUBLICKEY, trust.pin.c_str());
            }
        }
        Set(CURLOPT_FOLLOWLOCATION, 1L);
        Set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
        Set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
        const KlyvTransferLimits limits = GetTransferLimits();
        Set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
        Set(CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
        Set(CURLOPT_NOSIGNAL, 1L);
        Set(CURLOPT_HEADERFUNCTION, &WriteToStream);
        Set(CURLOPT_WRITEFUNCTION, &WriteToStream);
        Set(CURLOPT_WRITEDATA, static_cast<void*>(mBodyStream.get()));
        Set(CURLOPT_HEADERDATA, static_cast<void*>(mHeaderStream.get()));
        Set(CURLOPT_URL, endpoint.mUrl.c_str());
        Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (endpoint.mPort != 0) Set(CURLOPT_PORT, static_cast<long>(endpoint.mPort));
        if (endpoint.mBasicAuth) {
            std::string userPassword = endpoint.mUserName + ":" + endpoint.mPassword;
            Set(CURLOPT_USERPWD, userPassword.c_str());
            WipeText(userPassword);
        }
    }

    ~KlyvCurlTransfer() {
        if (auto cleanup = Slot<EasyCleanupFn>(kCurlEasyCleanup); mEasy != nullptr && cleanup != nullptr)
            cleanup(mEasy);
        if (auto freeList = Slot<SlistFreeAllFn>(kCurlSlistFreeAll); mHeaders != nullptr && freeList != nullptr)
            freeList(mHeaders);
        if (auto freeForm = Slot<FormfreeFn>(kCurlFormfree); mForm != nullptr && freeForm != nullptr)
            freeForm(mForm);
        if (mUploadFile != nullptr) std::fclose(mUploadFile);
    }
    KlyvCurlTransfer(const KlyvCurlTransfer&) = delete;
    KlyvCurlTransfer& operator=(const KlyvCurlTransfer&) = delete;

    bool ready() const { return mEasy != nullptr; }

    template <typename T>
    void Set(CURLoption option, T value) {
        mSetopt(mEasy, option, value);
    }

    void SetHeaders(const KlyvHeaderMap& headers) {
        auto append = Slot<SlistAppendFn>(kCurlSlistAppend);
        if (append == nullptr) return;
        for (const auto& [name, value] : headers) {
            std::string line = name + ":" + value;
            curl_slist* grown = append(mHeaders, line.c_str());
            // The line may carry the token: no copy of it outlives this loop.
            WipeText(line);
            if (grown != nullptr) mHeaders = grown;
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
        return true;
    }

    // Runs the transfer; on success the status and both streams go to the response record.
    int Perform(HTTPResponse* response) {
        auto perform = Slot<EasyPerformFn>(kCurlEasyPerform);
        if (perform == nullptr) return kRedfishGeneralFailure;
        const CURLcode rc = perform(mEasy);
        if (rc != CURLE_OK) return static_cast<int>(rc);
        long status = 0;
        auto getinfo = Slot<EasyGetinfoFn>(kCurlEasyGetinfo);
        if (getinfo != nullptr) getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
        response->httpStatus = status;
        response->headerStream = std::move(mHeaderStream);
        response->bodyStream = std::move(mBodyStream);
        if (mPinAfterTransfer) PinControllerKey(getinfo);
        return 0;
    }

private:
    void PinControllerKey(EasyGetinfoFn getinfo) {
        curl_certinfo* chain = nullptr;
        if (getinfo != nullptr) getinfo(mEasy, CURLINFO_CERTINFO, &chain);
        std::string pin;
        if (chain != nullptr && chain->num_of_certs > 0) {
            for (const curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
                if (std::strncmp(item->data, "Cert:", 5) == 0) pin = KeyPinOfPem(item->data + 5);
            }
        }
        if (pin.empty()) {
            KLYV_LOG("Controller key could not be read; it is pinned on a later transfer");
            return;
        }
        std::lock_guard<std::mutex> lock(g_settingsLock);
        if (g_pinnedKey.empty()) {
            g_pinnedKey = pin;
            KLYV_LOG("Controller key pinned = %s", pin.c_str());
        }
    }

    EasySetoptFn mSetopt = nullptr;
    CURL* mEasy = nullptr;
    curl_slist* mHeaders = nullptr;
    curl_httppost* mForm = nullptr;
    curl_httppost* mLast = nullptr;
    FILE* mUploadFile = nullptr;
    bool mPinAfterTransfer = false;
    std::unique_ptr<std::stringstream> mHeaderStream;
    std::unique_ptr<std::stringstream> mBodyStream;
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

uint32_t HttpStatusToCode(int64_t httpStatus) {
    KLYV_LOG("http status code for conversion = %d", static_cast<int>(httpStatus));
    if (httpStatus >= 200 && httpStatus <= 299) return kRedfishSuccess;
    return RedfishHttpStatusCode(static_cast<long>(httpStatus));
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
    mUrl = "https://" + host + ":" + portText + path;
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

int KlyvCurlCommon::RunStep(Step step, const KlyvHeaderMap& headers, HTTPResponse* response,
                            const std::string& filePath, const std::string& text, int parameterType) {
    const char* name = StepName(static_cast<int>(step));
    int result = kRedfishGeneralFailure;
    KlyvCurlTransfer transfer(*this);
    [&] {
        if (!transfer.ready()) return;
        std::string parameters;
        if (step == Step::MultipartFileUpload) parameters = BuildMultipartUpdateParameters(parameterType);
        if (step == Step::FileUploadPostData) {
            KLYV_LOG("%s Path = %s", name, filePath.c_str());
            if (!transfer.UseFileAsBody(filePath)) {
                KLYV_LOG("%s Unable to open or read the size of = %s", name, filePath.c_str());
                return;
            }
        }
        transfer.SetHeaders(headers);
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
        if (!formMade) return;
        if (step == Step::FileUpload || step == Step::MultipartFileUpload || step == Step::FileUploadForRollback ||
            step == Step::FileUploadWithPostData)
            transfer.UseForm();
        result = transfer.Perform(response);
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
    }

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

uint32_t GetURL(const KlyvRedfishConnectionInfo& connection, const std::string& path, int32_t authKind,
                IKlyvRedfishAuthMethod* authMethod, HTTPResponse* response, bool retry) {
    KLYV_REQUIRE_RESPONSE(response);
    KlyvCurlCommon endpoint(connection, path, connection.interfaceName, authKind, authMethod);
    KLYV_LOG("GET: %s", endpoint.url().c_str());
    int retryCount = retry ? 0 : kGetRetriesWhenSwitchClear;
    while (true) {
        const KlyvHeaderMap headers = BuildAuthHeaders(authKind, authMethod);
        int transferResult = kRedfishGeneralFailure;
        {
            // Held across the pauses between the transfers of one attempt, so no other request slips in while
            // the controller is unreachable.
            std::lock_guard<std::mutex> lock(g_transferLock);
            for (int transfer = 0; transfer < kTransfersPerAttempt; ++transfer) {
                transferResult = endpoint.RunStep(KlyvCurlCommon::Step::Get, headers, response);
                if (transferResult == 0) break;
                sysio::sleep_seconds(kTransferRetrySleepSeconds);
            }
        }
        const uint32_t result =
            transferResult == 0 ? HttpStatusToCode(response->httpStatus) : CurlErrorToCode(transferResult);
        const int64_t status = response->httpStatus;
        if (!(status == 401 || status == 404 || (status >= 500 && status <= 504))) return result;
        KLYV_LOG("Get: %s, HttpStatus : %d, sleepSec = %d, RetCount = %d", endpoint.url().c_str(),
                 static_cast<int>(status), static_cast<int>(kTransferRetrySleepSeconds), retryCount);
        KLYV_LOG("Response:%s", response->BodyText().c_str());
        sysio::sleep_seconds(kTransferRetrySleepSeconds);
        if (++retryCount >= kGetAttemptLimit) return result;
    }
}
