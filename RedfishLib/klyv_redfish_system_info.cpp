/*
 * Asks the controller one question per request and turns the JSON answer into a result object, a
 * code or a ready verdict. The queries check for an address, send the request, parse the body and
 * return 0 or a status; the waits repeat such a query under a ReadinessTime until it succeeds or
 * the time runs out. LearnRemoteSystemGeneration builds a temporary object, runs the generation
 * query and keeps the answer in a mutex-guarded map shared by the whole process. That query leaves
 * its last HTTP status in the object, which must be read after it to decide whether the answer may
 * be kept.
 */
#include "RedfishLib/klyv_redfish_system_info.h"

#include "RedfishLib/klyv_redfish_phase_time.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr const char* kSystemPath = "/redfish/v1/Systems/System.Embedded.1";
constexpr const char* kGenerationPath = "/redfish/v1/Systems/System.Embedded.1/Oem/Zorv/ZorvSystem/System.Embedded.1";
constexpr const char* kRemoteServicesStatusPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";
constexpr const char* kManagerPath = "/redfish/v1/Managers/Orlix.Embedded.1";
constexpr const char* kNimboManagerPath = "/redfish/v1/Managers/bmc";

// Includes the first query: the loop's counter runs 3, 2, 1, 0.
constexpr int kGenerationQueries = 4;
constexpr uint64_t kGenerationRetrySleepSeconds = 10;

// Gives null when the body is not JSON, so callers test the pointer before reading members. The
// cJSON tree holds its own copies of the text and may outlive the local string.
JsonPtr ParseBody(const HTTPResponse& response) {
    const std::string body = response.BodyText();
    return JsonPtr(cJSON_Parse(body.c_str()));
}

// The generations learnt over Redfish in this run, by the controller's address family, address and port: a
// generation, or a failure that was not a refusal of the credentials asked with.
std::mutex g_learntGenerationsLock;
// Read, filled and cleared only with g_learntGenerationsLock held.
std::map<std::string, int32_t> g_learntGenerations;

// The spaces keep the parts apart: without them an address ending in a digit could run into the
// port, and two controllers could share one key.
std::string ControllerOf(const KlyvRedfishConnectionInfo& connection) {
    return std::to_string(connection.addressFamily) + " " + connection.address + " " + std::to_string(connection.port);
}

}  // namespace

KlyvImplRedfishSystemInfo::KlyvImplRedfishSystemInfo(const KlyvRedfishConnectionInfo& connection)
    : mConnection(connection) {}

// Binds the path to this object's connection and credentials; a caller that passes no deadline
// hands on the default one.
uint32_t KlyvImplRedfishSystemInfo::GetWithRetries(const std::string& path, HTTPResponse& response,
                                                   const sysio::Deadline& deadline) {
    return GetURL(mConnection, path, mConnection.authKind, mConnection.authMethod, &response, true, deadline);
}

// A null info is allowed: the request is still made and its status returned, but no result object
// is created.
uint32_t KlyvImplRedfishSystemInfo::GetQoroAttribute(IKlyvRedfishQoroAttributeInfo** info) {
    if (mConnection.address.empty()) return kRedfishGeneralFailure;
    HTTPResponse response;
    uint32_t result = GetWithRetries(kSystemPath, response);
    if (result == 0) {
        KLYV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        const JsonPtr root = ParseBody(response);
        if (!root) {
            if (info != nullptr) *info = nullptr;
            result = kRedfishBodyNotJson;
        } else {
            // The identifier sits three levels down, under Oem, Zorv and ZorvSystem. When that
            // object is missing the identifier stays empty, yet the query still returns 0, so a
            // caller has to check the text as well.
            const cJSON* system = JsonMember(JsonMember(JsonMember(root.get(), "Oem"), "Zorv"), "ZorvSystem");
            std::string systemId;
            if (system != nullptr) systemId = DecimalTextToHex(GetJsonValueText(system, "SystemID"));
            KLYV_LOG("Redfish Qoro Attr Resp = %s", JsonPrinted(root.get()).c_str());
            if (info != nullptr) *info = new KlyvImplRedfishQoroAttribute(systemId, "", "");
        }
    }
    KLYV_LOG("Ret code = %d", static_cast<int>(result));
    return result;
}

// Sends the same POST as QueryOrlixStatus, and the one answer fills both status texts. The two
// questions differ only in which getter the caller reads afterwards.
uint32_t KlyvImplRedfishSystemInfo::QueryQoroStatus(IKlyvRedfishQoroAttributeInfo** info) {
    return sendQuerytoRedfishQoroService(info);
}

uint32_t KlyvImplRedfishSystemInfo::QueryOrlixStatus(IKlyvRedfishQoroAttributeInfo** info) {
    return sendQuerytoRedfishQoroService(info);
}

uint32_t KlyvImplRedfishSystemInfo::sendQuerytoRedfishQoroService(IKlyvRedfishQoroAttributeInfo** info) {
    KLYV_LOG("sendQuerytoRedfishQoroService start");
    if (mConnection.address.empty()) return kRedfishGeneralFailure;
    KlyvCurlCommon endpoint(mConnection, kRemoteServicesStatusPath, mConnection.interfaceName, mConnection.authKind,
                            mConnection.authMethod);
    KlyvHeaderMap headers = BuildAuthHeaders(mConnection.authKind, mConnection.authMethod);
    headers["Content-Type"] = "application/json";
    // The action is called with an empty JSON object as its body. A failed allocation or an empty
    // printed text ends the query before anything is sent.
    const JsonPtr request(cJSON_CreateObject());
    if (!request) return kRedfishGeneralFailure;
    const std::string body = JsonPrinted(request.get());
    if (body.empty()) return kRedfishGeneralFailure;

    HTTPResponse response;
    uint32_t result = endpoint.PostURL(headers, body, &response);
    if (result == 0) {
        KLYV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        KLYV_LOG("PostData: %s", body.c_str());
        const JsonPtr root = ParseBody(response);
        if (!root) {
            if (info != nullptr) *info = nullptr;
            result = kRedfishBodyNotJson;
        } else {
            const std::string qoroStatus = GetJsonValueText(root.get(), "QoroStatus");
            const std::string status = GetJsonValueText(root.get(), "Status");
            KLYV_LOG(" Status = %s, Qoro Status JSON = %s", status.c_str(), JsonPrinted(root.get()).c_str());
            // The system identifier is left empty here, since this answer supplies only the two
            // status texts.
            if (info != nullptr) *info = new KlyvImplRedfishQoroAttribute("", qoroStatus, status);
        }
    }
    KLYV_LOG("sendQuerytoRedfishQoroService HTTP_Status = %d , Ret code = %d", static_cast<int>(response.httpStatus),
             static_cast<int>(result));
    return result;
}

// Any body that parses as JSON counts as success; the version text is handed on without a check of
// its content.
uint32_t KlyvImplRedfishSystemInfo::GetOrlixInfo(IKlyvRedfishOrlixInfo** info) {
    if (mConnection.address.empty()) return kRedfishGeneralFailure;
    HTTPResponse response;
    uint32_t result = GetWithRetries(kManagerPath, response);
    if (result == 0) {
        KLYV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        const JsonPtr root = ParseBody(response);
        if (!root) {
            if (info != nullptr) *info = nullptr;
            result = kRedfishBodyNotJson;
        } else {
            const std::string version = GetJsonValueText(root.get(), "FirmwareVersion");
            KLYV_LOG(" OrlixServiceQueryResponse = %s", JsonPrinted(root.get()).c_str());
            if (info != nullptr) *info = new KlyvImplRedfishOrlixInfo(version);
        }
    }
    KLYV_LOG("Ret code = %d", static_cast<int>(result));
    return result;
}

// Unlike the other queries this one creates no result object: the verdict is the return value
// itself, 0 for ready. Not ready and a missing Oem or Zorv object both give 0xE000, so a caller
// cannot tell them apart by the code.
uint32_t KlyvImplRedfishSystemInfo::queryNimboReadyState(const sysio::Deadline& deadline) {
    if (mConnection.address.empty()) return kRedfishGeneralFailure;
    HTTPResponse response;
    uint32_t result = GetWithRetries(kNimboManagerPath, response, deadline);
    if (result == 0) {
        KLYV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        const JsonPtr root = ParseBody(response);
        if (!root) {
            result = kRedfishBodyNotJson;
        } else {
            const cJSON* maker = JsonMember(JsonMember(root.get(), "Oem"), "Zorv");
            if (maker == nullptr) {
                result = kRedfishGeneralFailure;
            } else {
                const std::string ready = GetJsonValueText(maker, "BMCReady");
                // The text "Ready" and the JSON value true both mean ready; the comparison keeps the case.
                if (ready == "Ready" || ready == "true") {
                    KLYV_LOG("BMCReady is %s", ready.c_str());
                } else {
                    result = kRedfishGeneralFailure;
                }
                KLYV_LOG("BMC Oem Attr Resp = %s", JsonPrinted(maker).c_str());
            }
        }
    }
    KLYV_LOG("Ret code = %d", static_cast<int>(result));
    return result;
}

// Repeats the GET while the controller answers with a status worth another try, then parses
// whatever answer came last. The result is a generation code, not a status, except for 0xE000 when
// there is no address; 0 means that no known generation was read.
unsigned KlyvImplRedfishSystemInfo::QuerytoRedfishServiceSystemGeneration() {
    if (mConnection.address.empty()) {
        KLYV_LOG("IP Address Invalid");
        return kRedfishGeneralFailure;
    }
    // One record for every query, so that the body of the last answer is the one parsed.
    HTTPResponse response;
    // Made once before the loop, so that a single limit covers all the queries and pauses together
    // instead of starting again with each query.
    const KlyvPhaseTime time =
        KlyvPhaseTime::JobTimeLimit("QuerytoRedfishServiceSystemGeneration", mConnection.readyConfig);
    for (int remaining = kGenerationQueries - 1; remaining >= 0; --remaining) {
        const uint32_t result = GetWithRetries(kGenerationPath, response, time.deadline());
        const int64_t status = response.httpStatus;
        // Overwritten on each pass, so it ends up as the status of the last query.
        // LearnRemoteSystemGeneration uses it to recognise refused credentials.
        mGenerationAnswerStatus = status;
        // Only these three statuses lead to another query; any other, 403 included, ends the loop
        // at once. The decision rests on the HTTP status alone, and the returned code is merely
        // logged.
        if (status == 500 || status == 503 || status == 401) {
            KLYV_LOG(" QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount = %d, sleepSec = %d, "
                     "retCode=%d",
                     static_cast<int>(status), remaining, static_cast<int>(kGenerationRetrySleepSeconds),
                     static_cast<int>(result));
            KLYV_LOG("Response : %s", response.BodyText().c_str());
            // When the pause is not granted the loop stops early, and the answer already read is
            // still parsed below.
            if (!time.Pause(kGenerationRetrySleepSeconds)) break;
            continue;
        }
        KLYV_LOG(" QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount=%d, retcode=%d",
                 static_cast<int>(status), remaining, static_cast<int>(result));
        break;
    }
    return parseServiceQueryResponseForRemoteSystemGeneration(response);
}

unsigned KlyvImplRedfishSystemInfo::parseServiceQueryResponseForRemoteSystemGeneration(const HTTPResponse& response) {
    if (!response.bodyStream) return 0;
    const JsonPtr root = ParseBody(response);
    if (root) {
        const std::string generation = GetJsonValueText(root.get(), "SystemGeneration");
        if (!generation.empty()) {
            // The search is by substring and keeps the case, and the order of this table decides,
            // not the order in the text: "Tavik Quorvin" would give kGenerationQuorvin, because
            // that entry is tried first.
            static const struct {
                const char* label;
                unsigned code;
            } kLabels[] = {{"Quorvin", kGenerationQuorvin}, {"Rastel", kGenerationRastel},
                           {"Sumbra", kGenerationSumbra},   {"Tavik", kGenerationTavik},
                           {"Tarsel", kGenerationTarsel},   {"Uldane", kGenerationUldane}};
            // Reset before the search, so that a text with no known label gives 0 instead of the
            // code from an earlier answer.
            mGeneration = 0;
            for (const auto& entry : kLabels) {
                if (generation.find(entry.label) != std::string::npos) {
                    mGeneration = entry.code;
                    break;
                }
            }
        }
    }
    KLYV_LOG("parseServiceQueryResponseForRemoteSystemGeneration response = %s",
             root ? JsonPrinted(root.get()).c_str() : "");
    return mGeneration;
}

namespace {

// The time of one readiness wait on the sleeper's clock: its own maximum, and the deadline of the caller's wait
// when it runs within one. The checks' requests count as well as the pauses between them, so a controller whose
// every check is retried to its end cannot stretch the wait: a pause is taken only when it ends within both, and
// the wait otherwise ends on its last check.
class ReadinessTime {
public:
    // The maximum starts to run here, so the object has to be made right before the first check.
    // mWithin is computed from mMaximum and must stay declared after it, because members are
    // initialised in the order of their declaration.
    ReadinessTime(const BMCReadyConfig& config, const sysio::Deadline& caller, const char* wait)
        : mConfig(config),
          mMaximum(sysio::Deadline::after_seconds(config.maxReadyWaitSeconds)),
          mCaller(caller),
          mWithin(mMaximum.earlier(caller)),
          mWait(wait) {}

    // The deadline the requests of a check run under.
    const sysio::Deadline& within() const { return mWithin; }
    // Whether the next check may be begun; false, logged, once the wait's time is past (a caller's wait may be
    // spent before the first check).
    bool MayCheck() const {
        if (RequestMayStart(mWithin)) return true;
        KLYV_LOG("%s: the time of the wait it serves is spent, not asked", mWait);
        return false;
    }

    // The pause before the next check; false, logged, when it would end past the wait's time.
    bool Pause() {
        // Widened before the multiplication: a product kept in 32 bits would wrap from 4294968
        // seconds on.
        const uint64_t pauseMs = uint64_t{mConfig.readyPollIntervalSeconds} * 1000;
        // With a maximum of 100 s, an interval of 30 s and instant answers, checks run at 0, 30,
        // 60 and 90 s. The next pause would end at 120 s, so the wait ends after the fourth check
        // without sleeping out the remaining 10 s.
        if (!mMaximum.fits_ms(pauseMs)) {
            KLYV_LOG("%s: the maximum wait of %d s is reached, not asked again", mWait,
                     static_cast<int>(mConfig.maxReadyWaitSeconds));
            return false;
        }
        // Tested apart from the maximum so that the log names the limit that was hit; when neither
        // leaves room, the maximum is the one reported.
        if (!mCaller.fits_ms(pauseMs)) {
            KLYV_LOG("%s: the time of the wait it serves is spent, not asked again", mWait);
            return false;
        }
        sysio::sleep_seconds(mConfig.readyPollIntervalSeconds);
        // Counts the pauses only, not the time spent in requests, so the logged figure can be
        // lower than the time that has passed. No decision depends on it.
        mWaited += mConfig.readyPollIntervalSeconds;
        return true;
    }
    uint64_t waited() const { return mWaited; }

private:
    // Held by reference: the wait settings have to outlive this object.
    const BMCReadyConfig& mConfig;
    sysio::Deadline mMaximum;
    sysio::Deadline mCaller;
    sysio::Deadline mWithin;
    const char* mWait;
    uint64_t mWaited = 0;
};

// Polls one readiness query (its answer's status read by `status`) until it reads "Ready": 0 then, or at once
// when the wait settings are missing or their ready check is off; 0xE000 once the next pause would end past the
// maximum wait or past `deadline`. The two log prefixes carry each caller's own wording.
template <typename Query, typename Status>
int pollUntilReady(const BMCReadyConfig* config, Query query, Status status, const char* readyPrefix,
                   const char* notReadyPrefix, const char* wait, const sysio::Deadline& deadline) {
    // Missing settings and a switched-off check both return 0, the same value as ready, so 0 does
    // not prove that the controller was asked.
    if (config == nullptr) {
        KLYV_LOG("Qoro Ready object is NULL");
        return 0;
    }
    if (config->readyCheck == 0) {
        KLYV_LOG("Qoro Ready check is false.");
        return 0;
    }
    ReadinessTime time(*config, deadline, wait);
    while (true) {
        if (!time.MayCheck()) return kRedfishGeneralFailure;
        // Must start as null on each pass: a query that fails early or in transfer leaves it
        // untouched, and the unique_ptr below would otherwise delete a stray pointer.
        IKlyvRedfishQoroAttributeInfo* info = nullptr;
        const uint32_t result = query(&info);
        std::unique_ptr<IKlyvRedfishQoroAttributeInfo> owned(info);
        // Only the exact text "Ready" ends the wait here; "true", which the Nimbo check accepts,
        // does not. A failed query is treated like a controller that is not ready and is asked
        // again.
        if (result == 0 && owned && status(*owned) == "Ready") {
            KLYV_LOG("%s%s", readyPrefix, status(*owned).c_str());
            return 0;
        }
        // Frees this pass's answer before the sleep, so nothing is held through the pause.
        owned.reset();
        // The cause of the last failure is dropped: a transfer error and a status other than
        // "Ready" both end as 0xE000.
        if (!time.Pause()) return kRedfishGeneralFailure;
        KLYV_LOG("%s Waiting for %d havingwith max wait time %d", notReadyPrefix, static_cast<int>(time.waited()),
                 static_cast<int>(config->maxReadyWaitSeconds));
    }
}

}  // namespace

// Reads the "Status" text of the shared answer, where waitTillQoroReady reads "QoroStatus". The
// deadline limits when checks and pauses may begin; it is not passed on to the query.
int KlyvImplRedfishSystemInfo::waitTillOrlixReady(const sysio::Deadline& deadline) {
    KLYV_LOG("waitTillOrlixReady start");
    return pollUntilReady(
        mConnection.readyConfig, [this](IKlyvRedfishQoroAttributeInfo** info) { return QueryOrlixStatus(info); },
        [](IKlyvRedfishQoroAttributeInfo& info) { return info.GetStatus(); }, "waitTillOrlix is : ",
        "waitTillOrlix is not ready.", "waitTillOrlixReady", deadline);
}

int KlyvImplRedfishSystemInfo::waitTillQoroReady() {
    KLYV_LOG("waitTillQoroReady start");
    return pollUntilReady(
        mConnection.readyConfig, [this](IKlyvRedfishQoroAttributeInfo** info) { return QueryQoroStatus(info); },
        [](IKlyvRedfishQoroAttributeInfo& info) { return info.GetQoroStatus(); },
        "waitTillQoroReady Qoro is ready to : ", "waitTillQoroReady Qoro is not ready.", "waitTillQoroReady", {});
}

// Keeps its own loop because the check yields a bare status and no object to inspect. It also has
// its own switch, variantReadyCheck, so turning off readyCheck does not turn off this wait.
int KlyvImplRedfishSystemInfo::waitTillNimboReady(const sysio::Deadline& deadline) {
    KLYV_LOG("waitTillNimboReady start");
    const BMCReadyConfig* config = mConnection.readyConfig;
    if (config == nullptr) {
        KLYV_LOG("BMC Ready object is NULL");
        return 0;
    }
    if (config->variantReadyCheck == 0) {
        KLYV_LOG("BMC Ready check is false.");
        return 0;
    }
    ReadinessTime time(*config, deadline, "waitTillNimboReady");
    while (true) {
        // 0xE000 is 57344, a positive int, so callers must test for a value other than 0, not for
        // a negative one.
        if (!time.MayCheck()) return static_cast<int>(kRedfishGeneralFailure);
        // Hands down the earlier of the two deadlines, so that the retries inside the GET are held
        // to the wait's time as well.
        const uint32_t result = queryNimboReadyState(time.within());
        if (result == 0) return 0;
        // Returns what the last check reported, so a caller can tell a body that was not JSON from
        // a controller that is not ready.
        if (!time.Pause()) return static_cast<int>(result);
        KLYV_LOG("waitTillBMC is not ready. Waiting for %d havingwith max wait time %d",
                 static_cast<int>(time.waited()), static_cast<int>(config->maxReadyWaitSeconds));
    }
}

// Looks in the map first and queries only when the controller has no entry. The returned value may
// be a failure, kept or fresh, so callers must check that it lies between 1 and kGenerationUldane.
int32_t LearnRemoteSystemGeneration(const KlyvRedfishConnectionInfo& connection) {
    const std::string controller = ControllerOf(connection);
    std::optional<int32_t> learnt;
    {
        // The value is copied out under the lock, which is then released, so a slow query does not
        // hold up threads asking about other controllers.
        std::lock_guard<std::mutex> lock(g_learntGenerationsLock);
        const auto found = g_learntGenerations.find(controller);
        if (found != g_learntGenerations.end()) learnt = found->second;
    }
    if (learnt) {
        KLYV_LOG("The remote system generation was asked earlier in this run: not asked again");
    } else {
        KlyvImplRedfishSystemInfo system(connection);
        const auto asked = static_cast<int32_t>(system.QuerytoRedfishServiceSystemGeneration());
        const int64_t answered = system.generationAnswerStatus();
        // Both kinds of failure fall outside this range: 0 for no known label, and 0xE000, which
        // is 57344 as an int32_t, for a missing address.
        const bool known = asked >= 1 && asked <= kGenerationUldane;
        // If the queries end on 401 with no generation in the body, asked is 0 and nothing is
        // stored. A last status of 503 with the same 0 is stored, and later calls get that 0
        // without a request.
        if (!known && (answered == 401 || answered == 403)) {
            // Another caller of the run may bring credentials the controller takes.
            KLYV_LOG("The remote system generation was refused to these credentials (HTTP %d): not kept for a later "
                     "ask",
                     static_cast<int>(answered));
            learnt = asked;
        } else {
            std::lock_guard<std::mutex> lock(g_learntGenerationsLock);
            // Asked by two threads at once, the first answer stays the run's.
            learnt = g_learntGenerations.emplace(controller, asked).first->second;
        }
    }
    if (*learnt >= 1 && *learnt <= kGenerationUldane) {
        KLYV_LOG(" RemoteSystemGeneration: %d ", static_cast<int>(*learnt));
    } else {
        KLYV_LOG("Failed to retreive Remote system generation type.");
    }
    return *learnt;
}

// Waits for the lock but not for a query under way: such a query stores its answer after the
// clearing, and the next call then finds it.
void ForgetRemoteSystemGenerations() {
    std::lock_guard<std::mutex> lock(g_learntGenerationsLock);
    g_learntGenerations.clear();
}
