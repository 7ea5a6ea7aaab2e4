#include "RedfishLib/klyv_redfish_software_update.h"

#include "RedfishLib/klyv_redfish_phase_time.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_ulvo_message.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <new>

namespace {

constexpr int kUploadAttempts = 3;
constexpr int kInventoryGets = 11;
constexpr uint64_t kUploadRetrySleepSeconds = 10;
constexpr uint64_t kPushRetrySleepSeconds = 5;
constexpr uint64_t kInventoryRetrySleepSeconds = 10;
constexpr int kResetAsks = 18;
constexpr uint64_t kResetAskSleepSeconds = 20;
// The most one reset wait may take: its 18 asks 20 s apart, each with a read whose transfers may fail for 30 s
// (three transfers 10 s apart, as against a controller that drops every connection). A controller that answers
// more slowly, or with answers that are retried (5xx), does not stretch it.
constexpr uint64_t kResetWaitSeconds = kResetAsks * (kResetAskSleepSeconds + 30);
constexpr uint64_t kAfterResetSleepSeconds = 40;
constexpr uint64_t kUsbnicRebootPauseSeconds = 5;
constexpr int kScheduledGraces = 3;
constexpr const char* kApplyTime = "OnReset";
constexpr int kRollbackUploads = 2;
constexpr int kRollbackNimboPolls = 3;
constexpr int kRollbackTarselPolls = 30;
constexpr uint64_t kRollbackPollSeconds = 10;
// The job time limit of the wait settings a follow-up runs with when the connection brought none.
constexpr uint32_t kDefaultJobTimeLimitSeconds = BMCReadyConfig().jobTimeLimitSeconds;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool RetriedStatus(int64_t status) { return status == 401 || (status >= 500 && status <= 504); }
// A GET result of an answer other than a success (0xE000 plus its HTTP status): the response record holds that
// answer's body. After a failed transfer it may still hold an earlier answer, which is not this GET's to judge.
bool ErrorAnswer(uint32_t code) {
    return code >= kRedfishHttpStatusBase + 100u && code <= kRedfishHttpStatusBase + 599u;
}
// Two members of a JSON body, in lower case; empty when the body has none or is no JSON.
void ReadLowerPair(const HTTPResponse& response, const char* first, const char* second, std::string& firstText,
                   std::string& secondText) {
    firstText.clear();
    secondText.clear();
    if (!response.bodyStream) return;
    const JsonPtr root(cJSON_Parse(response.BodyText().c_str()));
    if (!root) return;
    firstText = Lower(GetJsonValueText(root.get(), first));
    secondText = Lower(GetJsonValueText(root.get(), second));
}

// Another key than the pinned one is no controller going away: whoever shows it gets nothing, so the run ends
// on it as it is, and it never leads to a retry, a channel refresh or a reset recovery.
bool KeyMismatch(uint32_t code) { return code == kRedfishControllerKeyMismatch; }
bool TransferFailure(uint32_t code) {
    return code >= kRedfishTransferCodeBase && code <= 0xDFFF && !KeyMismatch(code);
}

// The wait settings a job poll or task monitor runs with when the connection brought none. The poll that attaches
// them owns them and takes them off again on every way out, so the connection never keeps a pointer to a record
// that is gone.
class ScopedDefaultWaitRecord {
public:
    explicit ScopedDefaultWaitRecord(KlyvRedfishConnectionInfo& connection) : mConnection(connection) {
        if (connection.readyConfig != nullptr) return;
        mRecord = std::make_unique<BMCReadyConfig>();
        mRecord->readyCheck = 0;
        mRecord->maxReadyWaitSeconds = 300;
        mRecord->readyPollIntervalSeconds = 30;
        mRecord->jobTimeLimitSeconds = kDefaultJobTimeLimitSeconds;
        mRecord->jobPollIntervalSeconds = 10;
        mRecord->jobMode = 1;
        mRecord->variantReadyCheck = 1;
        connection.readyConfig = mRecord.get();
    }
    ~ScopedDefaultWaitRecord() {
        if (mRecord && mConnection.readyConfig == mRecord.get()) mConnection.readyConfig = nullptr;
    }
    ScopedDefaultWaitRecord(const ScopedDefaultWaitRecord&) = delete;
    ScopedDefaultWaitRecord& operator=(const ScopedDefaultWaitRecord&) = delete;

    // Polls of the job time limit, at least one (a poll interval of 0 or above the limit still polls once).
    int Budget() const {
        const BMCReadyConfig* config = mConnection.readyConfig;
        if (config == nullptr || config->jobPollIntervalSeconds == 0) return 1;
        return std::max<int>(1, static_cast<int>(config->jobTimeLimitSeconds / config->jobPollIntervalSeconds));
    }

private:
    KlyvRedfishConnectionInfo& mConnection;
    std::unique_ptr<BMCReadyConfig> mRecord;
};

KlyvUsbnicIPMIHelper* Helper() {
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr && KlyvUsbnicIPMIHelper::CreateInstance()) helper = KlyvUsbnicIPMIHelper::GetInstance();
    return helper;
}

// A new job message object made from the process's last one, for the caller (dropped when it asked for none).
void HandOutLastJobMessage(IKlyvRedfishUpdateJobMessage** message) {
    auto* out = new (std::nothrow)
        KlyvRedfishUpdateJobMessage(LastJobMessage().GetJobMessage(), LastJobMessage().GetJobMessageId());
    if (message != nullptr) {
        *message = out;
    } else {
        delete out;
    }
    KLYV_LOG("Job Message: %s", LastJobMessage().GetJobMessage().c_str());
    KLYV_LOG("Job MessageId: %s", LastJobMessage().GetJobMessageId().c_str());
}

}  // namespace

KlyvRedfishUpdateJobMessage& LastJobMessage() {
    static KlyvRedfishUpdateJobMessage message;
    return message;
}

int& ScheduledWaitCount() {
    static int count = 0;
    return count;
}

// The time one follow-up of a task or job may take, read on the clock the pauses run on: the pauses of the polls,
// of the GET retries, of the reset waits and of the readiness waits all count (in a real run the transfers too), so
// a controller that keeps failing, or keeps answering with errors that are retried, cannot stretch the follow-up.
struct KlyvImplRedfishSoftwareUpdate::FollowUpTime {
    explicit FollowUpTime(const BMCReadyConfig& config)
        : limitSeconds(config.jobTimeLimitSeconds),
          polls(sysio::Deadline::after_seconds(PollSeconds(config))),
          end(sysio::Deadline::after_seconds(PollSeconds(config) + kResetWaitSeconds)) {}
    // The time limit, but at least the first poll's interval: a limit shorter than one interval still polls once
    // (ScopedDefaultWaitRecord::Budget), and no request begins past the deadline it runs under.
    static uint64_t PollSeconds(const BMCReadyConfig& config) {
        return std::max<uint64_t>(config.jobTimeLimitSeconds, config.jobPollIntervalSeconds);
    }
    uint32_t limitSeconds;
    // The job time limit: polls and their GETs end by it, and no reset wait starts after it.
    sysio::Deadline polls;
    // The time limit and one reset wait: a reset wait begun within the limit, and whatever follows a controller's
    // return (settle time, responsiveness asks, readiness wait, the read of the job), end by it.
    sysio::Deadline end;
};

struct KlyvImplRedfishSoftwareUpdate::JobFields {
    std::string taskState;
    std::string taskStatus;
    std::string name;
    std::string jobState;
    // Kept from poll to poll.
    std::string message;
    std::string messageId;
};

KlyvImplRedfishSoftwareUpdate::KlyvImplRedfishSoftwareUpdate(const KlyvRedfishConnectionInfo& connection,
                                                             std::string inventoryUri, std::string installUri,
                                                             std::string uploadUri, std::string rollbackUri)
    : mInventoryUri(std::move(inventoryUri)),
      mInstallUri(std::move(installUri)),
      mUploadUri(std::move(uploadUri)),
      mRollbackUri(std::move(rollbackUri)),
      mConnection(connection),
      mRefreshConnection(connection) {}

KlyvImplRedfishSoftwareUpdate::~KlyvImplRedfishSoftwareUpdate() = default;

void KlyvImplRedfishSoftwareUpdate::LogRollbackInfo() {
    KLYV_LOG("Rollback member URL : %s, \n m_eConnectedBMCType: %d \n m_genType: %d", mRollbackUri.c_str(),
             static_cast<int>(mControllerKind), static_cast<int>(mGeneration));
}

uint32_t KlyvImplRedfishSoftwareUpdate::setBMCType() {
    if (mConnection.authKind == kRedfishAuthToken) {
        KlyvUsbnicIPMIHelper* helper = Helper();
        uint32_t kind = 0;
        if (helper == nullptr || helper->GetConnectedBMCType(kind) != 0) {
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::setBMCType Add Ulvo - BMC_TYPE_RETRIEVAL_FAILURE");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoControllerKindUnknown);
            return kRedfishGeneralFailure;
        }
        mControllerKind = kind;
        if (helper->GetSystemGeneration() == -1 || helper->Generation() == kGenerationUnknown) {
            KLYV_LOG("Failed to retreive system generation type.");
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::setBMCType Add Ulvo - BMC_TYPE_RETRIEVAL_FAILURE");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoControllerKindUnknown);
            return kRedfishGeneralFailure;
        }
        mGeneration = helper->Generation();
        return 0;
    }
    if (mConnection.authKind == kRedfishAuthBasic) mGeneration = LearnRemoteSystemGeneration(mConnection);
    return 0;
}

uint32_t KlyvImplRedfishSoftwareUpdate::InstallPackage(const std::string& path,
                                                       IKlyvRedfishUpdateJobMessage** message) {
    if (setBMCType() != 0) {
        KLYV_LOG("Failed to retreive BMC type");
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackage Add Ulvo - BMC_TYPE_RETRIEVAL_FAILURE");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoControllerKindUnknown);
        return kRedfishGeneralFailure;
    }
    KLYV_LOG("m_eConnectedBMCType = [%d] m_genType = [%d]", static_cast<int>(mControllerKind),
             static_cast<int>(mGeneration));
    if (mControllerKind == kControllerKindOrlix && mGeneration <= kGenerationTavik) {
        const uint32_t status = InstallPackage(path);
        HandOutLastJobMessage(message);
        return status;
    }
    if (mControllerKind != kControllerKindOrlix && mControllerKind != kControllerKindNimbo &&
        mGeneration <= kGenerationTavik)
        return kRedfishGeneralFailure;
    return InstallPackageNimbo(path);
}

int KlyvImplRedfishSoftwareUpdate::WaitForOrlixReady(const sysio::Deadline& deadline) {
    const BMCReadyConfig* config = mConnection.readyConfig;
    if (mControllerKind != kControllerKindOrlix || config == nullptr || config->readyCheck == 0) return 0;
    KLYV_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(config->maxReadyWaitSeconds));
    KlyvImplRedfishSystemInfo system(mConnection);
    return system.waitTillOrlixReady(deadline);
}

int KlyvImplRedfishSoftwareUpdate::WaitForNimboReady(const sysio::Deadline& deadline) {
    const BMCReadyConfig* config = mConnection.readyConfig;
    if (mControllerKind != kControllerKindNimbo || config == nullptr || config->variantReadyCheck == 0) return 0;
    KLYV_LOG("Setting the Nimbo job waitstatus info to = %d", static_cast<int>(config->maxReadyWaitSeconds));
    KlyvImplRedfishSystemInfo system(mConnection);
    return system.waitTillNimboReady(deadline);
}

uint32_t KlyvImplRedfishSoftwareUpdate::RefreshChannel() {
    // Made for the refresh alone: one made for a query would ask a remote controller its generation over Redfish
    // at every refresh.
    std::unique_ptr<KlyvImplRedfishServiceInfo> service(new (std::nothrow) KlyvImplRedfishServiceInfo(
        KlyvImplRedfishServiceInfo::ChannelRefreshOnly{}, mRefreshConnection));
    if (!service) return kRedfishOutOfMemory;
    // Later requests of this object go to the address and port the refreshed channel reports.
    service->RefreshUsbnicChannel(mConnection.address, mConnection.port);
    return 0;
}

uint32_t KlyvImplRedfishSoftwareUpdate::InstallPackage(const std::string& path) {
    KLYV_LOG("InstallPackage start");
    HTTPResponse upload;
    uint32_t status = kRedfishGeneralFailure;
    for (int attempt = 1;; ++attempt) {
        if (WaitForOrlixReady() == static_cast<int>(kRedfishGeneralFailure)) {
            KLYV_LOG("Orlix not Ready Status: %d", static_cast<int>(kRedfishGeneralFailure));
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackage Add Ulvo - ORLIX_NOT_READY");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
            return kRedfishGeneralFailure;
        }
        upload = HTTPResponse();
        status = uploadFileToServer(path, &upload);
        if (status == 0) break;
        const int64_t http = upload.httpStatus;
        const bool attemptsRemain = attempt < kUploadAttempts;
        bool logOther = true;
        if (RetriedStatus(http)) {
            KLYV_LOG("http Error: %d", static_cast<int>(http));
            KLYV_LOG("Sleep for 10 seconds and retry upload");
            KLYV_LOG("response %s", upload.BodyText().c_str());
            sysio::sleep_seconds(kUploadRetrySleepSeconds);
            if (attemptsRemain) continue;
            logOther = false;
        } else if ((http == 408 || TransferFailure(status)) && attemptsRemain) {
            KLYV_LOG("Curl Error: (0xC000|error) : %d", static_cast<int>(status));
            KLYV_LOG("Sleep for 10 seconds and retry upload");
            sysio::sleep_seconds(kUploadRetrySleepSeconds);
            if (RefreshChannel() != 0) return kRedfishOutOfMemory;
            continue;
        }
        if (logOther) {
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo failed with HTTP error code "
                     "(0xE000|error) : %d",
                     static_cast<int>(status));
        }
        const std::string body = upload.BodyText();
        KlyvUlvoMessage::AddUlvoMessagesOrEmpty(body, "KlyvImplRedfishSoftwareUpdate::InstallPackage");
        KLYV_LOG("InstallPackage RetCode: %d", static_cast<int>(status));
        return status;
    }

    std::map<std::string, std::string> headers;
    ParseHeaderText(upload.HeaderText(), headers);
    std::string postData;
    const auto location = headers.find("Location");
    if (location != headers.end()) {
        JsonPtr body(cJSON_CreateObject());
        cJSON* uris = cJSON_CreateArray();
        if (!body || uris == nullptr) {
            cJSON_Delete(uris);
            return kRedfishOutOfMemory;
        }
        cJSON_AddItemToArray(uris, cJSON_CreateString(location->second.c_str()));
        cJSON_AddItemToObject(body.get(), "SoftwareIdentityURIs", uris);
        cJSON_AddStringToObject(body.get(), "InstallUpon", "NextReboot");
        postData = JsonPrinted(body.get());
    }
    KLYV_LOG("PostData: %s", postData.c_str());

    HTTPResponse install;
    status = installFirmware(postData, &install);
    if (status == 0) status = getJobStatus(getLocationURI(install));
    KLYV_LOG("HTTP Status: %d", static_cast<int>(install.httpStatus));
    if (status != 0)
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackage - Upload succeeded but job failed, Ulvo already "
                 "written in parseJobStatus");
    KLYV_LOG("InstallPackage RetCode: %d", static_cast<int>(status));
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::getInventory(HTTPResponse& response, const sysio::Deadline& deadline) {
    uint32_t status = kRedfishGeneralFailure;
    for (int retCount = kInventoryGets - 1; retCount >= 0; --retCount) {
        response = HTTPResponse();
        status = GetURL(mConnection, mInventoryUri, mConnection.authKind, mConnection.authMethod, &response, true,
                        deadline);
        if (!RetriedStatus(response.httpStatus)) {
            KLYV_LOG(" getInventory HTTP Status: %d", static_cast<int>(response.httpStatus));
            break;
        }
        KLYV_LOG(" getInventory HTTP Status: %d, sleepSec = %d, retCount = %d", static_cast<int>(response.httpStatus),
                 static_cast<int>(kInventoryRetrySleepSeconds), retCount);
        if (retCount > 0 && !sysio::sleep_seconds_within(kInventoryRetrySleepSeconds, deadline)) {
            KLYV_LOG(" getInventory not asked again: the time of the wait it serves is spent");
            break;
        }
    }
    if (status != 0) {
        const std::string body = response.BodyText();
        KlyvUlvoMessage::AddUlvoMessagesOrEmpty(body, "KlyvImplRedfishSoftwareUpdate::getEtagFromInvHeader");
    }
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::getInventoryHeader(std::map<std::string, std::string>& headers) {
    KLYV_LOG("getInventoryHeader start");
    HTTPResponse response;
    const KlyvPhaseTime time = KlyvPhaseTime::JobTimeLimit("getInventoryHeader", mConnection.readyConfig);
    const uint32_t status = getInventory(response, time.deadline());
    if (status == 0) ParseHeaderText(response.HeaderText(), headers);
    KLYV_LOG("getInventoryHeader retCode = %d, HttpStatus : %d , response=%s", static_cast<int>(status),
             static_cast<int>(response.httpStatus), response.BodyText().c_str());
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::uploadFileToServer(const std::string& path, HTTPResponse* response) {
    KLYV_LOG("uploadFileToServer start");
    if (path.empty() || response == nullptr) return kRedfishGeneralFailure;
    std::map<std::string, std::string> inventoryHeaders;
    const uint32_t inventory = getInventoryHeader(inventoryHeaders);
    if (inventory != 0) return inventory;
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    const auto etag = inventoryHeaders.find("ETag");
    KLYV_LOG("Etag Data Found: %s", etag != inventoryHeaders.end() ? "True" : "False");
    headers["If-Match"] = etag != inventoryHeaders.end() ? etag->second : std::string();
    KlyvCurlCommon endpoint(mConnection, mUploadUri, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    const uint32_t status = endpoint.FileUpload(headers, path, response);
    for (auto& [name, value] : headers) WipeText(value);
    KLYV_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", static_cast<int>(status),
             static_cast<int>(response->httpStatus));
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::installFirmware(const std::string& body, HTTPResponse* response) {
    KLYV_LOG("installFirmware start");
    if (response == nullptr) return kRedfishGeneralFailure;
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    headers["Content-Type"] = "application/json";
    KlyvCurlCommon endpoint(mConnection, mInstallUri, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    const uint32_t status = endpoint.PostURL(headers, body, response);
    for (auto& [name, value] : headers) WipeText(value);
    KLYV_LOG("PostData : %s", body.c_str());
    KLYV_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", static_cast<int>(status),
             static_cast<int>(response->httpStatus), response->BodyText().c_str());
    return status;
}

std::string KlyvImplRedfishSoftwareUpdate::getLocationURI(const HTTPResponse& response) {
    std::string location;
    if (response.headerStream) {
        std::map<std::string, std::string> headers;
        ParseHeaderText(response.HeaderText(), headers);
        auto found = headers.find("Location");
        if (found == headers.end()) found = headers.find("location");
        if (found != headers.end()) location = found->second;
    }
    KLYV_LOG("Job ID Location Data Found: %s, LocationURI = [%s]", location.empty() ? "False" : "True",
             location.c_str());
    return location;
}

bool KlyvImplRedfishSoftwareUpdate::parseJobStatus(const std::string& body, JobFields& fields) {
    fields.jobState.clear();
    fields.taskState.clear();
    fields.taskStatus.clear();
    fields.name.clear();
    const JsonPtr root(cJSON_Parse(body.c_str()));
    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::parseJobStatus - Response: %s", body.c_str());
    if (!root) return false;
    fields.taskState = GetJsonValueText(root.get(), "TaskState");
    fields.taskStatus = GetJsonValueText(root.get(), "TaskStatus");
    fields.name = GetJsonValueText(root.get(), "Name");
    const cJSON* zorv = JsonMember(JsonMember(root.get(), "Oem"), "Zorv");
    if (cJSON_IsObject(zorv)) {
        fields.jobState = GetJsonValueText(zorv, "JobState");
        const std::string message = GetJsonValueText(zorv, "Message");
        const std::string messageId = GetJsonValueText(zorv, "MessageId");
        if (!message.empty() && !messageId.empty()) {
            fields.message = message;
            fields.messageId = messageId;
            LastJobMessage().Set(message, messageId);
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::parseJobStatus Add Ulvo - Zorv Oem error");
            KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
        }
    }
    if (fields.messageId.empty()) {
        const cJSON* messages = JsonMember(root.get(), "Messages");
        const cJSON* first = cJSON_IsArray(messages) ? cJSON_GetArrayItem(messages, 0) : nullptr;
        const std::string message = GetJsonValueText(first, "Message");
        const std::string messageId = GetJsonValueText(first, "MessageId");
        if (!message.empty() && !messageId.empty()) {
            fields.message = message;
            fields.messageId = messageId;
            LastJobMessage().Set(message, messageId);
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::parseJobStatus Add Ulvo - Messages array error");
            KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
        }
    }
    fields.taskState = Lower(fields.taskState);
    fields.taskStatus = Lower(fields.taskStatus);
    fields.jobState = Lower(fields.jobState);
    return !fields.taskState.empty() && !fields.jobState.empty();
}

std::string KlyvImplRedfishSoftwareUpdate::JobServiceUri(const std::string& location) {
    const size_t slash = location.rfind('/');
    return kJobServiceJobsPath + (slash == std::string::npos ? location : location.substr(slash + 1));
}

uint32_t KlyvImplRedfishSoftwareUpdate::getJobStatus(const std::string& location) {
    const std::string jobServiceUri = JobServiceUri(location);
    std::string pollUri = location;
    const ScopedDefaultWaitRecord waitRecord(mConnection);
    const uint32_t pollInterval = mConnection.readyConfig->jobPollIntervalSeconds;
    const FollowUpTime time(*mConnection.readyConfig);
    int budget = waitRecord.Budget();
    int jobKind = 0;
    bool retry = true;
    JobFields fields;
    auto pause = [&] { return jobKind == 1 ? pollInterval / 2 : pollInterval; };

    while (true) {
        sysio::sleep_seconds(pause());
        HTTPResponse response;
        const uint32_t getResult = GetURL(mConnection, pollUri, mConnection.authKind, mConnection.authMethod,
                                          &response, retry, time.polls, {}, AnswerShowsJobFailed);
        if (KeyMismatch(getResult)) {
            KLYV_LOG("getJobStatus: the controller showed another key, the job is not followed: %d",
                     static_cast<int>(getResult));
            return getResult;
        }
        // An error answer (one the GET would ask again, or one it took as it is) whose body shows the job failed:
        // the job's end, whatever a later answer would say and whatever the status suggests of the controller,
        // so neither the next poll nor a reset recovery is asked past it.
        const bool failedAnswer = getResult != 0 && ErrorAnswer(getResult) && AnswerShowsJobFailed(response);
        uint32_t verdict = kRedfishGeneralFailure;
        bool continueMark = false;
        if (failedAnswer) {
            const std::string body = response.BodyText();
            // Read as a 200 showing it would be, for the messages the job carries.
            parseJobStatus(body, fields);
            verdict = kRedfishJobFailed;
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getJobStatus - the job failed, shown in an answer of HTTP status "
                     "%d: taskState == %s, taskStatus == %s",
                     static_cast<int>(response.httpStatus), fields.taskState.c_str(), fields.taskStatus.c_str());
            if (budget == 1) {
                KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getJobStatus Add Ulvo");
                KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
            }
        } else if (getResult != 0) {
            verdict = kRedfishJobStatusFailed;
        } else {
            const std::string body = response.BodyText();
            bool usable = false;
            if (body.empty()) {
                KLYV_LOG("response : %s", body.c_str());
                fields.jobState.clear();
            } else {
                usable = parseJobStatus(body, fields);
            }
            if (!usable) {
                if (!body.empty()) KLYV_LOG("response : %s", body.c_str());
                if (budget == 1) KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
                verdict = kRedfishGeneralFailure;
            } else {
                KLYV_LOG(" taskName = [%s]", fields.name.c_str());
                if (jobKind == 0 && !fields.name.empty() && fields.name != "update:new") {
                    if (fields.name.find("Orlix") != std::string::npos) {
                        jobKind = 1;
                        retry = false;
                    } else {
                        jobKind = 2;
                    }
                }
                KLYV_LOG(" isOrlixFirmware %d", jobKind);
                if (fields.taskState == "completed") {
                    if (fields.taskStatus != "ok") {
                        verdict = kRedfishJobFailed;
                        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - job failed(57353) - jobstatus "
                                 "== %d",
                                 static_cast<int>(verdict));
                    } else if (fields.jobState == "userintervention") {
                        verdict = fields.messageId.find("PR39") != std::string::npos ? kJobRebootPending
                                                                                      : kJobPowerCyclePending;
                        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - user intervention - jobstatus "
                                 "== %d",
                                 static_cast<int>(verdict));
                    } else {
                        verdict = 0;
                        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - job completed - jobstatus == %d",
                                 static_cast<int>(verdict));
                    }
                } else if (TaskEnded(fields.taskState)) {
                    // An exception, or a job killed or cancelled: it has ended without its work done, and a job
                    // that ended never runs again.
                    verdict = kRedfishJobFailed;
                    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - job %s(57353) - jobstatus == %d",
                             fields.taskState.c_str(), static_cast<int>(verdict));
                } else if (fields.jobState == "scheduled") {
                    verdict = kRedfishJobScheduled;
                    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - job scheduled(57357) - jobstatus "
                             "== %d",
                             static_cast<int>(verdict));
                } else {
                    verdict = kRedfishJobNotComplete;
                    continueMark = true;
                    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::validatejobstatus - job not complete(57352) - "
                             "jobstatus == %d",
                             static_cast<int>(verdict));
                }
                KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getJobStatus - jobstatus == %d, taskState == %s, jobState "
                         "== %s, taskStatus == %s",
                         static_cast<int>(verdict), fields.taskState.c_str(), fields.jobState.c_str(),
                         fields.taskStatus.c_str());
                if (verdict == kRedfishJobFailed && budget == 1) {
                    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getJobStatus Add Ulvo");
                    KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
                }
            }
            if (ScheduledWaitCount() < kScheduledGraces && fields.jobState == "scheduled") {
                KLYV_LOG("wait for job to start - running");
                ++ScheduledWaitCount();
                verdict = kRedfishJobNotComplete;
                continueMark = true;
            }
        }
        KLYV_LOG("getJobStatus Ret == %d, Job Status == %d, sleepSec =%d, retCount = %d", static_cast<int>(getResult),
                 static_cast<int>(verdict), static_cast<int>(pollInterval), budget);
        if (verdict == 0) return 0;

        bool lastGetFailed = getResult != 0 && !failedAnswer;
        if (jobKind == 1 && verdict != kRedfishJobNotComplete && verdict != kRedfishJobFailed) {
            bool ended = false;
            verdict = ResetRecovery(jobServiceUri, budget, getResult, verdict, time, ended, continueMark);
            if (ended) return verdict;
            pollUri = jobServiceUri;
            lastGetFailed = false;
        }
        if (continueMark && !lastGetFailed) {
            if (--budget <= 0 || !time.polls.fits_ms(uint64_t{pause()} * 1000)) return kRedfishJobNotComplete;
            continue;
        }
        return lastGetFailed ? kRedfishJobStatusFailed : verdict;
    }
}

void KlyvImplRedfishSoftwareUpdate::LogTimeSpentOnReturn(const FollowUpTime& time) {
    KLYV_LOG("The follow-up's time limit (%u s) was reached as the controller came back from its reset: the job is "
             "not followed further",
             time.limitSeconds);
}

uint32_t KlyvImplRedfishSoftwareUpdate::ResetRecovery(const std::string& jobServiceUri, int budget,
                                                      uint32_t failedGet, uint32_t verdict, const FollowUpTime& time,
                                                      bool& ended, bool& continueMark) {
    ended = true;
    continueMark = false;
    const bool token = mConnection.authKind == kRedfishAuthToken;
    mSighting = ControllerSighting();
    mSighting.Transfer(failedGet);
    // The settle time, the channel rebuild and the readiness wait are for a controller that came back; one that
    // did not is not treated as if it had.
    const uint32_t back = AwaitControllerBack(time, nullptr, false);
    if (back != 0) return back;
    if (!sysio::sleep_seconds_within(kAfterResetSleepSeconds, time.end)) {
        LogTimeSpentOnReturn(time);
        return kRedfishJobNotComplete;
    }
    if (token) {
        KlyvUsbnicIPMIHelper* helper = Helper();
        // Asks that find the controller busy do not stop the recovery: the read of the job decides.
        for (int ask = 1; helper != nullptr && ask <= kResetAsks; ++ask) {
            if (!sysio::sleep_seconds_within(kResetAskSleepSeconds, time.end)) break;
            const bool ready = helper->IsIPMIResponsive();
            mSighting.Ipmi(ready);
            if (ready && ask < kResetAsks) {
                KLYV_LOG("orlix IPMI status %d", 1);
                break;
            }
        }
        EnableUsbNicReboot(mConnection.address, mConnection.interfaceName);
    }
    RenewKeyPinAfterReset();
    if (WaitForOrlixReady(time.end) == static_cast<int>(kRedfishGeneralFailure)) {
        KLYV_LOG("Orlix not Ready Status: %d", static_cast<int>(kRedfishGeneralFailure));
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getJobStatus Add Ulvo - ORLIX_NOT_READY");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
        return kRedfishGeneralFailure;
    }
    // The readiness wait may have begun its last check just before the end: the job is then not read after it,
    // which would be a second request past the follow-up's time.
    if (!RequestMayStart(time.end)) {
        LogTimeSpentOnReturn(time);
        return kRedfishJobNotComplete;
    }
    KLYV_LOG("Retriving the job status after Orlix reset %s", jobServiceUri.c_str());
    HTTPResponse response;
    const uint32_t getResult = GetURL(mConnection, jobServiceUri, mConnection.authKind, mConnection.authMethod,
                                      &response, true, time.end, {}, AnswerShowsJobServiceFailed);
    if (KeyMismatch(getResult)) {
        KLYV_LOG("getJobStatus: the controller showed another key after its reset, the job is not followed: %d",
                 static_cast<int>(getResult));
        return getResult;
    }
    const std::string body = response.BodyText();
    // An error answer whose body shows the job failed is read as a 200 showing it would be: the job's end.
    const bool failedAnswer = getResult != 0 && ErrorAnswer(getResult) && AnswerShowsJobServiceFailed(response);
    if (failedAnswer) {
        KLYV_LOG("getJobStatus: the job service shows the job failed in an answer of HTTP status %d",
                 static_cast<int>(response.httpStatus));
    } else if (getResult != 0) {
        KLYV_LOG("response: %s", body.c_str());
        if (budget == 1) KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
        return kRedfishJobStatusFailed;
    }
    if (body.empty()) return verdict;
    KLYV_LOG("KlyvImplRedfishSoftwareUpdate::ParseJobURI - Response: %s", body.c_str());
    const JsonPtr root(cJSON_Parse(body.c_str()));
    std::string jobState = GetJsonValueText(root.get(), "JobState");
    std::string jobStatus = GetJsonValueText(root.get(), "JobStatus");
    const cJSON* messages = JsonMember(root.get(), "Messages");
    const cJSON* first = cJSON_IsArray(messages) ? cJSON_GetArrayItem(messages, 0) : nullptr;
    const std::string message = GetJsonValueText(first, "Message");
    const std::string messageId = GetJsonValueText(first, "MessageId");
    if (!message.empty() && !messageId.empty()) LastJobMessage().Set(message, messageId);
    jobState = Lower(jobState);
    jobStatus = Lower(jobStatus);
    if (jobState.empty() || jobStatus.empty()) return verdict;
    uint32_t result = kRedfishJobNotComplete;
    if (jobState == "completed" && jobStatus == "ok") {
        result = 0;
    } else if (TaskEnded(jobState)) {
        // Completed without "ok", an exception, killed or cancelled: the job has ended, failed.
        result = kRedfishJobFailed;
    } else {
        ended = false;
        continueMark = true;
        return result;
    }
    KLYV_LOG("getJobStatus [%d] - JobUrlState == %s, JobUrlStatus == %s", static_cast<int>(result), jobState.c_str(),
             jobStatus.c_str());
    if (budget == 1) KlyvUlvoMessage::AddUlvoMessagesFromResponse(body);
    return result;
}

uint32_t KlyvImplRedfishSoftwareUpdate::WaitForBMCReset(bool ipmi, int /*unused*/) {
    // Every ask and every read within it ends by the wait's own length, whatever the controller answers.
    const sysio::Deadline deadline = sysio::Deadline::after_seconds(kResetWaitSeconds);
    if (ipmi) {
        if (!KlyvUsbnicIPMIHelper::CreateInstance()) return kRedfishIpmiHelperUnavailable;
        KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
        if (helper == nullptr) return kRedfishIpmiHelperUnavailable;
        for (int ask = 0; ask < kResetAsks; ++ask) {
            if (!sysio::sleep_seconds_within(kResetAskSleepSeconds, deadline)) break;
            const bool ready = helper->IsIPMIResponsive();
            mSighting.Ipmi(ready);
            if (ready) return 0;
        }
        return kRedfishControllerNotBack;
    }
    for (int ask = 0; ask < kResetAsks; ++ask) {
        if (!sysio::sleep_seconds_within(kResetAskSleepSeconds, deadline)) break;
        HTTPResponse response;
        const uint32_t status = getInventory(response, deadline);
        mSighting.Transfer(status);
        if (status == 0) return 0;
        // Without IPMI the only sign of a controller back from its reset with a new certificate is a connection
        // that completes again under another key; a key that changed without the controller going away ends
        // the wait, and the run ends on it.
        if (KeyMismatch(status)) {
            if (mSighting.AwayAndBack()) return 0;
            mSighting.KeyRefused();
            return kRedfishControllerNotBack;
        }
    }
    return kRedfishControllerNotBack;
}

uint32_t KlyvImplRedfishSoftwareUpdate::AwaitControllerBack(const FollowUpTime& time, int* rounds,
                                                            bool taskMonitorLog) {
    const bool token = mConnection.authKind == kRedfishAuthToken;
    if (time.polls.passed()) {
        KLYV_LOG("The follow-up's time limit (%u s) was reached while the controller was away for its reset: the "
                 "update is not followed further",
                 time.limitSeconds);
        return kRedfishControllerNotBack;
    }
    uint32_t waited = kRedfishControllerNotBack;
    while (!time.polls.passed()) {
        if (taskMonitorLog) KLYV_LOG("Wating for OpenBmc complete reset process.");
        waited = WaitForBMCReset(token, 0);
        if (taskMonitorLog) KLYV_LOG("WaitForNimboReset Ret == %d", static_cast<int>(waited));
        if (waited == 0) return 0;
        if (mSighting.ShowedAnotherKey()) {
            KLYV_LOG("WaitForBMCReset: the controller showed another key without going away, it is not waited for");
            return kRedfishControllerKeyMismatch;
        }
        // Without the IPMI gateway no later wait could end otherwise.
        if (waited == kRedfishIpmiHelperUnavailable) break;
        if (rounds != nullptr && --*rounds <= 0) break;
    }
    KLYV_LOG("The controller did not come back from its reset (%d): the update is not followed further",
             static_cast<int>(waited));
    return waited;
}

bool KlyvImplRedfishSoftwareUpdate::ControllerSighting::ConnectionLost(uint32_t status) {
    // libcurl's codes for a peer that cannot be reached or that dropped the connection: could not connect (7),
    // timed out (28), TLS handshake failed (35), empty answer (52), send or receive failed (55, 56).
    for (const uint32_t code : {7u, 28u, 35u, 52u, 55u, 56u})
        if (status == kRedfishTransferCodeBase + code) return true;
    return false;
}

bool KlyvImplRedfishSoftwareUpdate::ControllerSighting::ResetSign(uint32_t status) {
    // A server error is a controller that cannot serve its resources: one that is applying a package among them.
    return ConnectionLost(status) ||
           (status >= kRedfishHttpStatusBase + 500 && status <= kRedfishHttpStatusBase + 599);
}

bool KlyvImplRedfishSoftwareUpdate::ControllerSighting::Answered(uint32_t status) {
    // A completed transfer, an HTTP status, or a TLS handshake that got as far as showing a key.
    return status == 0 || (status >= kRedfishHttpStatusBase + 100 && status <= kRedfishHttpStatusBase + 599) ||
           KeyMismatch(status);
}

void KlyvImplRedfishSoftwareUpdate::RenewKeyPinAfterReset() {
    if (mSighting.AwayAndBack()) {
        // The controller reset under a job this package started, and was seen to go away and come back: it may
        // show a new certificate now, so the key it shows next is learnt and pinned anew.
        ForgetControllerKeyPin();
        KLYV_LOG("The controller went away and came back: its key is learnt anew");
    } else {
        KLYV_LOG("The controller was not seen to go away and come back: its pinned key stays");
    }
}

uint32_t KlyvImplRedfishSoftwareUpdate::EnableUsbNicReboot(std::string& address, std::string& interfaceName) {
    KLYV_LOG("Refreshing the usbnic channel connection.");
    KlyvUsbnicIPMIHelper* helper = Helper();
    if (helper == nullptr) return 0;
    std::unique_ptr<KlyvImplUsbnicInterface> nic(new (std::nothrow) KlyvImplUsbnicInterface(helper));
    if (!nic) return 0;
    nic->ForceDisableUsbnicInterface();
    sysio::sleep_seconds(kUsbnicRebootPauseSeconds);
    KLYV_LOG("EnableUsbNicReboot usbnic disabled");
    std::string newAddress;
    std::string newName = interfaceName;
    uint32_t port = 0;
    if (nic->EnableUsbnicInterface(&newAddress, &port, &newName) == 0 && !newAddress.empty()) {
        KLYV_LOG("EnableUsbNicReboot usbnic enabled");
        address = newAddress;
        interfaceName = newName;
    }
    return 0;
}

// ---- The push road ----

uint32_t KlyvImplRedfishSoftwareUpdate::TaskVerdict(const std::string& taskState, const std::string& taskStatus) {
    if (taskState == "completed") return taskStatus == "ok" ? 0 : kRedfishJobFailed;
    if (taskState == "running") return taskStatus == "ok" ? kRedfishJobNotComplete : kRedfishJobFailed;
    return kRedfishJobFailed;
}

bool KlyvImplRedfishSoftwareUpdate::TaskEnded(const std::string& taskState) {
    return taskState == "completed" || taskState == "exception" || taskState == "killed" || taskState == "cancelled";
}

bool KlyvImplRedfishSoftwareUpdate::TaskFailedForGood(const std::string& taskState, const std::string& taskStatus) {
    return TaskVerdict(taskState, taskStatus) != 0 && TaskEnded(taskState);
}

bool KlyvImplRedfishSoftwareUpdate::AnswerShowsTaskFailed(const HTTPResponse& response) {
    std::string taskState;
    std::string taskStatus;
    ReadLowerPair(response, "TaskState", "TaskStatus", taskState, taskStatus);
    return TaskFailedForGood(taskState, taskStatus);
}

bool KlyvImplRedfishSoftwareUpdate::AnswerShowsJobFailed(const HTTPResponse& response) {
    std::string taskState;
    std::string taskStatus;
    ReadLowerPair(response, "TaskState", "TaskStatus", taskState, taskStatus);
    return TaskFailedForGood(taskState, taskStatus);
}

bool KlyvImplRedfishSoftwareUpdate::AnswerShowsJobServiceFailed(const HTTPResponse& response) {
    std::string jobState;
    std::string jobStatus;
    ReadLowerPair(response, "JobState", "JobStatus", jobState, jobStatus);
    return TaskFailedForGood(jobState, jobStatus);
}

uint32_t KlyvImplRedfishSoftwareUpdate::validateTaskStatusNimbo(const std::string& taskState,
                                                                const std::string& taskStatus, uint32_t jobMode) {
    if (taskState == "starting") return jobMode == 1 ? 0 : kRedfishJobFailed;
    return TaskVerdict(taskState, taskStatus);
}

uint32_t KlyvImplRedfishSoftwareUpdate::setHttpPushUriApplyTime(bool send) {
    KLYV_LOG("User input option for HTTPS URI: %s", kApplyTime);
    JsonPtr body(cJSON_CreateObject());
    if (!body) return kRedfishOutOfMemory;
    cJSON* options = cJSON_AddObjectToObject(body.get(), "HttpPushUriOptions");
    cJSON* applyTime = options != nullptr ? cJSON_AddObjectToObject(options, "HttpPushUriApplyTime") : nullptr;
    if (applyTime == nullptr || cJSON_AddStringToObject(applyTime, "ApplyTime", kApplyTime) == nullptr)
        return kRedfishOutOfMemory;
    const std::string patchField = send ? JsonPrinted(body.get()) : std::string("{}");
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    headers["Content-Type"] = "application/json";
    KlyvCurlCommon endpoint(mConnection, kUpdateServicePath, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    HTTPResponse response;
    const uint32_t status = endpoint.PatchURL(headers, patchField, &response);
    for (auto& [name, value] : headers) WipeText(value);
    KLYV_LOG("HTTP Status of URI option: %d", static_cast<int>(response.httpStatus));
    KLYV_LOG("patchField: %s", patchField.c_str());
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::uploadFileToServerNimbo(const std::string& path, HTTPResponse* response) {
    if (path.empty() || response == nullptr) return kRedfishGeneralFailure;
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    if (mConnection.authKind == kRedfishAuthToken) {
        for (const auto& [name, value] : headers) {
            // The bearer token never reaches the log.
            KLYV_LOG("uploadFileToServerNimbo header : %s = %s", name.c_str(),
                     MaskedHeaderValue(name, value).c_str());
        }
    }
    KlyvCurlCommon endpoint(mConnection, mInstallUri, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    const uint32_t status =
        endpoint.PushFileUpload(headers, path, static_cast<int>(mControllerKind), response);
    for (auto& [name, value] : headers) WipeText(value);
    if (status != 0) {
        KLYV_LOG("uploadFileToServerNimbo Failed : %d", static_cast<int>(status));
    } else {
        KLYV_LOG("uploadFileToServerNimbo Response : %s", response->BodyText().c_str());
        KLYV_LOG("uploadFileToServerNimbo Header Response : %s", response->HeaderText().c_str());
    }
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo(const std::string& path) {
    HTTPResponse push;
    uint32_t status = kRedfishGeneralFailure;
    for (int attempt = 1;; ++attempt) {
        int ready = static_cast<int>(kRedfishGeneralFailure);
        if (mControllerKind == kControllerKindNimbo) {
            ready = WaitForNimboReady();
        } else if (mControllerKind == kControllerKindOrlix) {
            ready = WaitForOrlixReady();
        }
        if (ready != 0) {
            KLYV_LOG("BMC is not ready");
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo Add Ulvo - ORLIX_NOT_READY");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
            return static_cast<uint32_t>(ready);
        }
        if (mControllerKind == kControllerKindNimbo) {
            const uint32_t patched = setHttpPushUriApplyTime(true);
            if (patched != 0) return patched;
        }
        push = HTTPResponse();
        status = uploadFileToServerNimbo(path, &push);
        if (status == 0) break;
        const int64_t http = push.httpStatus;
        const bool attemptsRemain = attempt < kUploadAttempts;
        bool logOther = true;
        if (RetriedStatus(http)) {
            KLYV_LOG("http Error: %d", static_cast<int>(http));
            KLYV_LOG("Sleep for 10 seconds and retry upload");
            KLYV_LOG("response %s", push.BodyText().c_str());
            sysio::sleep_seconds(kUploadRetrySleepSeconds);
            if (attemptsRemain) continue;
            logOther = false;
        } else if ((http == 408 || TransferFailure(status)) && attemptsRemain) {
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo failed with CURL error code (0xC000|error) "
                     ": %d",
                     static_cast<int>(status));
            KLYV_LOG("sleep for 5 seconds and retry upload");
            sysio::sleep_seconds(kPushRetrySleepSeconds);
            if (RefreshChannel() != 0) return kRedfishOutOfMemory;
            continue;
        }
        if (logOther) {
            KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo failed with HTTP error code "
                     "(0xE000|error) : %d",
                     static_cast<int>(status));
        }
        const std::string body = push.BodyText();
        KlyvUlvoMessage::AddUlvoMessagesOrEmpty(body, "KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo");
        KLYV_LOG("Ended InstallPackageNimbo() with error code as %d", static_cast<int>(status));
        return status;
    }

    std::string location = getLocationURI(push);
    if (location.empty()) {
        status = kRedfishGeneralFailure;
    } else if (mControllerKind == kControllerKindNimbo) {
        status = getTaskMonitorStatusNimbo(location);
    } else {
        const size_t at = location.find("TaskMonitors");
        if (at != std::string::npos) {
            location.replace(at, std::string("TaskMonitors").size(), "Tasks");
            KLYV_LOG("locationURI == %s", location.c_str());
        }
        status = getJobStatus(location);
    }
    if (status != 0)
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::InstallPackageNimbo - Upload succeeded but job failed, Ulvo already "
                 "written in parseJobStatus");
    KLYV_LOG("Ended InstallPackageNimbo() with error code as %d", static_cast<int>(status));
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::getTaskMonitorStatusNimbo(const std::string& location) {
    const ScopedDefaultWaitRecord waitRecord(mConnection);
    const BMCReadyConfig* config = mConnection.readyConfig;
    uint32_t status = kRedfishJobNotComplete;
    if (!PathStaysOnController(mConnection, location)) {
        // Nothing can be asked there, so nothing would ever be learnt of the task.
        KLYV_LOG("getTaskMonitorStatusNimbo: the task monitor is not on the controller, the task is not followed");
        status = kRedfishJobStatusFailed;
        KLYV_LOG("End of getTaskMonitorStatusNimbo() Job Status == %x", static_cast<unsigned>(status));
        return status;
    }
    const FollowUpTime time(*config);
    int budget = waitRecord.Budget();
    while (true) {
        sysio::sleep_seconds(config->jobPollIntervalSeconds);
        HTTPResponse response;
        // What this poll's transfers showed of the controller, the retried ones too: a connection lost before an
        // answer that is then retried to the end is still a controller that went away.
        mSighting = ControllerSighting();
        bool resetSign = false;
        uint32_t result = GetURL(
            mConnection, location, mConnection.authKind, mConnection.authMethod, &response, true, time.polls,
            [&](uint32_t seen) {
                mSighting.Transfer(seen);
                resetSign = resetSign || ControllerSighting::ResetSign(seen);
            },
            AnswerShowsTaskFailed);
        // An error answer whose body shows the task failed for good is the task's end: not asked past by the GET
        // or the next poll, and not taken for a controller resetting to apply the package.
        if (result != 0 && ErrorAnswer(result) && AnswerShowsTaskFailed(response)) {
            KLYV_LOG("getTaskMonitorStatusNimbo: the task failed, shown in an answer of HTTP status %d: %s",
                     static_cast<int>(response.httpStatus), response.BodyText().c_str());
            status = kRedfishJobFailed;
            break;
        }
        std::string taskState;
        std::string taskStatus;
        uint32_t verdict = kRedfishJobNotComplete;
        bool taskRead = false;
        if (result == 0) {
            const std::string body = response.BodyText();
            const JsonPtr root(cJSON_Parse(body.c_str()));
            if (!root) {
                KLYV_LOG("Json response not received");
                result = kRedfishBodyNotJson;
            } else {
                KLYV_LOG("KlyvImplRedfishSoftwareUpdate::parseJobStatusNimbo - Response: %s", body.c_str());
                taskState = GetJsonValueText(root.get(), "TaskState");
                taskStatus = GetJsonValueText(root.get(), "TaskStatus");
                KLYV_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
                taskState = Lower(taskState);
                taskStatus = Lower(taskStatus);
                if (!taskState.empty() && !taskStatus.empty()) {
                    KLYV_LOG("Got the job status and state");
                    verdict = validateTaskStatusNimbo(taskState, taskStatus, config->jobMode);
                    taskRead = true;
                } else {
                    result = kRedfishGeneralFailure;
                }
            }
            KLYV_LOG("Ret == %d, Job Status == %d", static_cast<int>(result), static_cast<int>(verdict));
            KLYV_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
        }
        if (KeyMismatch(result)) {
            KLYV_LOG("getTaskMonitorStatusNimbo: the controller showed another key, the task is not followed");
            status = result;
            break;
        }
        if (!taskRead) {
            // A controller that resets to apply the package loses its task: a task gone, or an answer that cannot
            // be read, means the package was taken only once the controller was seen going away. Until then it
            // says nothing either way, and the task is asked again within the time limit.
            if (!resetSign) resetSign = IpmiSilent();
            if (resetSign) {
                // Only one that came back is asked whether it is ready: a readiness wait that is switched off would
                // call a controller that never came back a success.
                status = AwaitControllerBack(time, &budget, true);
                if (status == 0) {
                    RenewKeyPinAfterReset();
                    if (mConnection.authKind == kRedfishAuthToken) {
                        const uint32_t enabled = EnableUsbNicReboot(mConnection.address, mConnection.interfaceName);
                        KLYV_LOG("EnableUsbNic after Reboot Ret == %d", static_cast<int>(enabled));
                    }
                    status = static_cast<uint32_t>(WaitForNimboReady(time.end));
                }
                break;
            }
            KLYV_LOG("getTaskMonitorStatusNimbo: no task state (%d) and no sign of the controller resetting, the "
                     "task is asked again",
                     static_cast<int>(result));
        } else if (verdict != kRedfishJobNotComplete) {
            status = verdict;
            break;
        }
        if (--budget <= 0 || !time.polls.fits_ms(uint64_t{config->jobPollIntervalSeconds} * 1000)) {
            KLYV_LOG("getTaskMonitorStatusNimbo: the task did not end within the follow-up's time limit (%u s)",
                     time.limitSeconds);
            status = kRedfishJobNotComplete;
            break;
        }
    }
    KLYV_LOG("End of getTaskMonitorStatusNimbo() Job Status == %x", static_cast<unsigned>(status));
    return status;
}

bool KlyvImplRedfishSoftwareUpdate::IpmiSilent() {
    if (mConnection.authKind != kRedfishAuthToken) return false;
    KlyvUsbnicIPMIHelper* helper = Helper();
    if (helper == nullptr) return false;
    const bool ready = helper->IsIPMIResponsive();
    mSighting.Ipmi(ready);
    if (!ready) KLYV_LOG("getTaskMonitorStatusNimbo: the controller does not answer over IPMI, it is taken to reset");
    return !ready;
}

// ---- Lockdown, generation and rollback ----

uint32_t KlyvImplRedfishSoftwareUpdate::GetSystemLockdownStatus(bool enable, uint8_t& locked) {
    if (!enable) return kRedfishGeneralFailure;
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return kRedfishIpmiHelperUnavailable;
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return kRedfishIpmiHelperUnavailable;
    uint8_t answer = 0;
    if (helper->GetLockDownStatus(answer) != 0) {
        locked = 0;
        return kRedfishUsbnicRequestFailed;
    }
    locked = answer;
    return 0;
}

uint32_t KlyvImplRedfishSoftwareUpdate::GetGenerationType(bool enable) {
    if (!enable) return kRedfishGeneralFailure;
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return kRedfishIpmiHelperUnavailable;
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return kRedfishGeneralFailure;
    const auto generation = static_cast<uint32_t>(helper->GetSystemGeneration());
    KLYV_LOG("System Generation: 0x%x", static_cast<unsigned>(generation));
    return generation;
}

uint32_t KlyvImplRedfishSoftwareUpdate::uploadRollbackPackage(const std::string& path, HTTPResponse* response) {
    if (path.empty() || response == nullptr) return kRedfishGeneralFailure;
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    for (const auto& [name, value] : headers) {
        // The bearer token never reaches the log.
        KLYV_LOG("uploadFileToServerNimbo header : %s = %s", name.c_str(), MaskedHeaderValue(name, value).c_str());
    }
    std::string uri = kMultipartRollbackPath;
    // The generation is compared as the number the query returns: its failure codes, a failed IPMI set-up among
    // them, lie above every generation and so choose the controller's own rollback URI too.
    if (mControllerKind == kControllerKindOrlix && GetGenerationType(true) >= static_cast<uint32_t>(kGenerationTarsel))
        uri = mRollbackUri;
    KLYV_LOG("Rollback URL : %s ", uri.c_str());

    std::string postData;
    JsonPtr body(cJSON_CreateObject());
    cJSON* oem = nullptr;
    cJSON* zorv = nullptr;
    if (body && cJSON_AddStringToObject(body.get(), "@Redfish.OperationApplyTime", "Immediate") != nullptr &&
        (oem = cJSON_AddObjectToObject(body.get(), "Oem")) != nullptr &&
        (zorv = cJSON_AddObjectToObject(oem, "Zorv")) != nullptr &&
        cJSON_AddStringToObject(zorv, "OperationType", "Rollback") != nullptr)
        postData = JsonPrinted(body.get());
    if (postData.empty()) KLYV_LOG("Failed to create cJSON objects.");
    KLYV_LOG("PostData: %s", postData.c_str());

    KlyvCurlCommon endpoint(mConnection, uri, mConnection.interfaceName, mConnection.authKind, mConnection.authMethod);
    const uint32_t status = endpoint.FileUploadForRollback(headers, path, postData, response);
    for (auto& [name, value] : headers) WipeText(value);
    KLYV_LOG("getRollbackTaskStatusNimbo Header Response : %s", response->HeaderText().c_str());
    return status;
}

uint32_t KlyvImplRedfishSoftwareUpdate::PopulateRollback(const std::string& path,
                                                         IKlyvRedfishUpdateJobMessage** message) {
    uint32_t status = kRedfishGeneralFailure;
    for (int upload = 1; upload <= kRollbackUploads; ++upload) {
        HTTPResponse response;
        status = uploadRollbackPackage(path, &response);
        const int64_t http = response.httpStatus;
        if (status == 0 && http == 200) {
            const JsonPtr root(cJSON_Parse(response.BodyText().c_str()));
            const std::string answer = GetJsonValueText(root.get(), "response");
            LastJobMessage().Set(answer, "");
            HandOutLastJobMessage(message);
            status = answer == "Success" ? 0 : kRedfishGeneralFailure;
            KLYV_LOG("Ended PopulateRollback() with error code as %d", static_cast<int>(status));
            break;
        }
        // A 201 names the task or job it created as a 202 names the task it started: either is followed.
        if (status == 0 && (http == 201 || http == 202)) {
            std::string location = getLocationURI(response);
            if (location.empty()) {
                // Accepted with no task to follow: how the rollback ends is never learnt, so it is not taken for a
                // success.
                KLYV_LOG("PopulateRollback: the rollback was accepted (%d) without a Location header, so its task "
                         "cannot be followed: the rollback is not known to have succeeded",
                         static_cast<int>(http));
                status = kRedfishGeneralFailure;
                KLYV_LOG("Ended PopulateRollback() with error code as %d", static_cast<int>(status));
                break;
            }
            if (mControllerKind == kControllerKindOrlix) {
                const size_t at = location.find("TaskMonitors");
                if (at != std::string::npos) location.replace(at, std::string("TaskMonitors").size(), "Tasks");
                KLYV_LOG("locationURI == %s", location.c_str());
                status = getRollbackTaskStatusTarsel(location);
            } else {
                status = getRollbackTaskStatusNimbo(location);
            }
            HandOutLastJobMessage(message);
            break;
        }
        if (status == 0) {
            // Any other success status (a 204 among them) carries neither the answer text a 200 has nor a task to
            // follow: nothing says the rollback was done.
            KLYV_LOG("PopulateRollback: the rollback was answered %d, with neither a \"response\" text nor a "
                     "Location header to follow: the rollback is not known to have succeeded",
                     static_cast<int>(http));
            status = kRedfishGeneralFailure;
            KLYV_LOG("Ended PopulateRollback() with error code as %d", static_cast<int>(status));
            break;
        }
        const bool retryLeft = upload < kRollbackUploads;
        if (status != 0 && retryLeft && RetriedStatus(http)) {
            KLYV_LOG("http Error: %d", static_cast<int>(http));
            KLYV_LOG("Sleep for 10 seconds and retry upload");
            KLYV_LOG("response %s", response.BodyText().c_str());
            sysio::sleep_seconds(kUploadRetrySleepSeconds);
            continue;
        }
        if (status != 0 && retryLeft && (http == 408 || TransferFailure(status))) {
            KLYV_LOG("PopulateRollback() Curl Error: (0xC000|error) : %d", static_cast<int>(status));
            KLYV_LOG("PopulateRollback() Sleep for 10 seconds and retry upload");
            sysio::sleep_seconds(kUploadRetrySleepSeconds);
            if (RefreshChannel() != 0) return kRedfishOutOfMemory;
            continue;
        }
        KLYV_LOG("Ended PopulateRollback() with error code as %d", static_cast<int>(status));
        break;
    }
    if (status != 0) {
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::PopulateRollback Add Ulvo - ROLLBACK_FAILED");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoRollbackFailed);
    }
    return status;
}

void KlyvImplRedfishSoftwareUpdate::ReadRollbackTask(const HTTPResponse& response, std::string& taskState,
                                                     std::string& taskStatus) {
    ReadLowerPair(response, "TaskState", "TaskStatus", taskState, taskStatus);
}

uint32_t KlyvImplRedfishSoftwareUpdate::GetRollbackTask(const std::string& location, const sysio::Deadline& deadline,
                                                        HTTPResponse& response) {
    // A task monitor may report the task's failed end in an answer whose status the GET would ask again (a 404,
    // a 500, a 503): that answer is the task's end, and a success a later answer reports is not believed.
    return GetURL(mConnection, location, mConnection.authKind, mConnection.authMethod, &response, true, deadline, {},
                  AnswerShowsTaskFailed);
}

uint32_t KlyvImplRedfishSoftwareUpdate::getRollbackTaskStatusNimbo(const std::string& location) {
    uint32_t result = kRedfishGeneralFailure;
    bool failedForGood = false;
    const KlyvPhaseTime time = KlyvPhaseTime::JobTimeLimit("getRollbackTaskStatusNimbo", mConnection.readyConfig);
    for (int poll = 0; poll < kRollbackNimboPolls && result != 0 && !failedForGood; ++poll) {
        if (!time.Pause(kRollbackPollSeconds)) break;
        HTTPResponse response;
        const uint32_t got = GetRollbackTask(location, time.deadline(), response);
        // Whatever answer came, a 202 or an error status too: the controller may report the task's end on any.
        std::string taskState;
        std::string taskStatus;
        ReadRollbackTask(response, taskState, taskStatus);
        // A task is judged as the install's task monitor judges one: "completed" alone is no success, a task that
        // completed with a critical or warning status (or none) failed. Only a 200 reports a success. A task not
        // done yet, or an answer that could not be read, is asked again; a task that ended any other way failed for
        // good, whatever the status of the answer that said so and whatever a later answer says, the GET's own
        // retries included.
        const uint32_t verdict = TaskVerdict(taskState, taskStatus);
        if (got != 0 || response.httpStatus != 200 || verdict != 0) {
            LastJobMessage().Set(taskState, "Rollback Update Failed");
            result = kRedfishGeneralFailure;
            failedForGood = TaskFailedForGood(taskState, taskStatus);
        } else {
            LastJobMessage().Set(taskState, "Rollback Update successful");
            result = 0;
        }
        KLYV_LOG("getRollbackTaskStatusNimbo Header Response : %s", response.HeaderText().c_str());
        KLYV_LOG("Http Ret == %d", static_cast<int>(got));
        KLYV_LOG("taskState = %s", taskState.c_str());
        if (failedForGood)
            KLYV_LOG("getRollbackTaskStatusNimbo: the rollback task ended as a failure, not asked again");
    }
    KLYV_LOG("End of getRollbackTaskStatusNimbo()");
    return result;
}

uint32_t KlyvImplRedfishSoftwareUpdate::getRollbackTaskStatusTarsel(const std::string& location) {
    uint32_t result = kRedfishJobNotComplete;
    const KlyvPhaseTime time = KlyvPhaseTime::JobTimeLimit("getRollbackTaskStatusTarsel", mConnection.readyConfig);
    for (int poll = 0; poll < kRollbackTarselPolls; ++poll) {
        if (!time.Pause(kRollbackPollSeconds)) break;
        HTTPResponse response;
        const uint32_t got = GetRollbackTask(location, time.deadline(), response);
        const std::string body = response.BodyText();
        // Read from every answer: a task that ended as a failure (an exception, killed or cancelled, or completed
        // without "ok") failed for good, whatever the status of the answer that said so.
        std::string taskState;
        std::string taskStatus;
        ReadRollbackTask(response, taskState, taskStatus);
        const bool failedForGood = TaskFailedForGood(taskState, taskStatus);
        KLYV_LOG("getRollbackTaskStatusTarsel Header Response : %s", response.HeaderText().c_str());
        KLYV_LOG("Http Ret == %d", static_cast<int>(got));
        KLYV_LOG("taskState = [%s]", taskState.c_str());
        KLYV_LOG("taskStatus = [%s]", taskStatus.c_str());
        KLYV_LOG("pData = [%s]", body.c_str());
        if (got != 0 && !failedForGood) {
            result = got;
            break;
        }
        if (got == 0 && response.httpStatus == 200 && taskState != "completed" && !failedForGood) {
            KLYV_LOG("task is not completed yet. waiting for completion...");
            continue;
        }
        if (got == 0 && response.httpStatus == 200 && taskState == "completed" && taskStatus == "ok") {
            LastJobMessage().Set(taskState, "Rollback Update successful");
            result = 0;
            break;
        }
        KLYV_LOG("KlyvImplRedfishSoftwareUpdate::getRollbackTaskStatusTarsel Add Ulvo - ROLLBACK_FAILED");
        KlyvUlvoMessage::AddUlvoMessage(kUlvoRollbackFailed);
        LastJobMessage().Set(taskState, "Rollback Update Failed");
        result = kRedfishGeneralFailure;
        break;
    }
    KLYV_LOG("End of getRollbackTaskStatusTarsel() - ret : [%d]", static_cast<int>(result));
    return result;
}
