/*
 * Queries the update service and keeps the URLs it names for the getters. The constructor first
 * settles controller kind and generation, because these two choose which of two readers parses the
 * answer. The query loop retries under one deadline and may rebuild the USB NIC channel between
 * attempts, writing the new address and port into the object's own connection record for the next
 * GET. A failed query leaves the URLs as they were, at first empty, and the getters hand them out
 * without asking again.
 */
#include "RedfishLib/klyv_redfish_service_info.h"

#include "RedfishLib/klyv_redfish_phase_time.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_ulvo_message.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cjson/cJSON.h>

#include <memory>
#include <new>

namespace {

constexpr int kQueryAttempts = 3;
constexpr int kRefreshBudget = 3;
constexpr uint64_t kQueryRetrySleepSeconds = 10;
constexpr uint64_t kRefreshPauseSeconds = 10;

// These statuses are worth a pause and another attempt; a 404, for example, ends the loop at once.
// A status of -1 is handled apart, by a channel refresh.
bool RetriedStatus(int64_t status) { return status == 401 || (status >= 500 && status <= 504); }

}  // namespace

KlyvImplRedfishServiceInfo::KlyvImplRedfishServiceInfo(std::string resourcePath,
                                                       const KlyvRedfishConnectionInfo& connection)
    : mResourcePath(std::move(resourcePath)), mConnection(connection) {
    // The wait settings belong to the caller's job waits, not to this object; their job time limit bounds the query.
    if (connection.readyConfig != nullptr) mJobTimeLimitSeconds = connection.readyConfig->jobTimeLimitSeconds;
    // The copied record would otherwise keep pointing at settings whose lifetime is the caller's
    // affair.
    mConnection.readyConfig = nullptr;
    if (mConnection.authKind == kRedfishAuthToken) {
        KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
        if (helper == nullptr && KlyvUsbnicIPMIHelper::CreateInstance()) helper = KlyvUsbnicIPMIHelper::GetInstance();
        // Without a helper the constructor still completes, and the object goes on with its
        // initial kind 1 and generation 0.
        if (helper == nullptr) {
            KLYV_LOG("Failed to retrieve BMC connection type.");
            return;
        }
        uint32_t kind = 0;
        if (helper->GetConnectedBMCType(kind) != 0) {
            KLYV_LOG("Failed to retrieve BMC connection type.");
        } else {
            mControllerKind = kind;
        }
        // A failure here is just logged; the generation is taken from the helper either way.
        if (helper->GetSystemGeneration() == -1) KLYV_LOG("Failed to retreive system generation type.");
        mGeneration = helper->Generation();
    } else if (mConnection.authKind == kRedfishAuthBasic) {
        // This branch learns the generation alone; the kind keeps its initial value of 1.
        mGeneration = LearnRemoteSystemGeneration(mConnection);
    }
}

KlyvImplRedfishServiceInfo::KlyvImplRedfishServiceInfo(ChannelRefreshOnly, const KlyvRedfishConnectionInfo& connection)
    : mConnection(connection) {
    // No resource path is set in this form, so the getters have nothing to query; the object
    // serves RefreshUsbnicChannel.
    mConnection.readyConfig = nullptr;
}

// Sorts each attempt by HTTP status: a retried status pauses, -1 refreshes the channel, and
// anything else ends the loop. With three attempts retryCount runs 2, 1, 0. The return value is
// the code of the last GET, whichever way the loop was left.
uint32_t KlyvImplRedfishServiceInfo::retryQuerytoRedfishService(HTTPResponse& response) {
    uint32_t code = kRedfishGeneralFailure;
    int refreshBudget = kRefreshBudget;
    const KlyvPhaseTime time("retryQuerytoRedfishService", mJobTimeLimitSeconds);
    for (int retryCount = kQueryAttempts - 1; retryCount >= 0; --retryCount) {
        code = GetURL(mConnection, mResourcePath, mConnection.authKind, mConnection.authMethod, &response, true,
                      time.deadline());
        const int64_t status = response.httpStatus;
        if (RetriedStatus(status)) {
            KLYV_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount = %d, sleepSec = %d, retCode=%d",
                     static_cast<int>(status), retryCount, static_cast<int>(kQueryRetrySleepSeconds),
                     static_cast<int>(code));
            if (response.bodyStream) {
                const std::string body = response.BodyText();
                KLYV_LOG("Response : %s", body.empty() ? "EMPTY" : body.c_str());
            }
            // Leaving here keeps the code and body of the last answer, which the report after the
            // loop then uses.
            if (!time.Pause(kQueryRetrySleepSeconds)) break;
            continue;
        }
        if (status == -1) {
            if (refreshBudget > 0) {
                // Checked before the switch-off: a channel switched off is always switched on again.
                if (!time.Fits(kRefreshPauseSeconds)) break;
                // The record's own address and port are passed by reference, so a changed endpoint
                // takes effect in the next GetURL.
                RefreshUsbnicChannel(mConnection.address, mConnection.port);
                --refreshBudget;
            }
            // The refresh itself costs its pause and the switching, so the time is looked at again
            // before another GET.
            if (!time.MayAsk()) break;
            continue;
        }
        KLYV_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount=%d, retcode=%d", static_cast<int>(status),
                 retryCount, static_cast<int>(code));
        // With no body to read messages from, a failure is reported here as an empty response;
        // returning at once keeps the report after the loop from adding a second one.
        if (!response.bodyStream) {
            if (code == 0) return 0;
            KLYV_LOG("KlyvImplRedfishServiceInfo::GetRedfishServiceInfo Add Ulvo - EMPTY_RESPONSE");
            KlyvUlvoMessage::AddUlvoMessage(kUlvoEmptyRedfishResponse);
            return code;
        }
        const std::string body = response.BodyText();
        KLYV_LOG(" retryQuerytoRedfishService HTTP Response: %s", body.empty() ? "EMPTY" : body.c_str());
        break;
    }
    // Failures get here when the attempts or the time ran out, or when a final answer came with a
    // body whose messages can be passed on.
    if (code == 0) return 0;
    const std::string body = response.BodyText();
    KlyvUlvoMessage::AddUlvoMessagesOrEmpty(body, "KlyvImplRedfishServiceInfo::GetRedfishServiceInfo");
    return code;
}

uint8_t KlyvImplRedfishServiceInfo::sendQuerytoRedfishService() {
    // Set before anything can fail, so an empty address or a failed GET also counts as the query
    // that QueryOnce looks for. A direct call of this method queries again regardless.
    mQueried = true;
    if (mConnection.address.empty()) {
        KLYV_LOG("IP Address Invalid");
        return mServiceEnabled;
    }
    HTTPResponse response;
    const uint32_t code = retryQuerytoRedfishService(response);
    if (code == 0) {
        const std::string body = response.BodyText();
        // An Orlix controller up to generation Tavik is read in the maker's form; Nimbo of
        // whatever generation, and anything newer than Tavik, in the push form. Another kind at
        // Tavik or older matches neither branch and leaves the URLs unchanged.
        if (mControllerKind == kControllerKindOrlix && mGeneration <= kGenerationTavik) {
            ReadMakersForm(body);
        } else if (mControllerKind == kControllerKindNimbo || mGeneration > kGenerationTavik) {
            ReadPushForm(body);
        }
    }
    KLYV_LOG("sendQuerytoRedfishService Ret code = %d", static_cast<int>(code));
    return mServiceEnabled;
}

void KlyvImplRedfishServiceInfo::ReadMakersForm(const std::string& body) {
    const JsonPtr root(cJSON_Parse(body.c_str()));
    if (!root) return;
    // The value is compared as text, so anything other than "true" stores 0.
    mServiceEnabled = GetJsonValueText(root.get(), "ServiceEnabled") == "true" ? 1 : 0;
    const std::string inventory = GetJsonValueText(JsonMember(root.get(), "FirmwareInventory"), "@odata.id");
    if (!inventory.empty()) {
        mInventoryUrl = inventory;
        // The maker's controller takes uploads at the inventory collection itself.
        mUploadUrl = inventory;
    }
    const cJSON* oem = JsonMember(JsonMember(root.get(), "Actions"), "Oem");
    // Takes the first action under Actions/Oem whatever its key is; mInstallUrl changes only if
    // that action has a target.
    const cJSON* firstAction = cJSON_IsObject(oem) ? oem->child : nullptr;
    const std::string target = GetJsonValueText(firstAction, "target");
    if (!target.empty()) mInstallUrl = target;
    KLYV_LOG("sendQueryredfish response = %s", JsonPrinted(root.get()).c_str());
}

void KlyvImplRedfishServiceInfo::ReadPushForm(const std::string& body) {
    const JsonPtr root(cJSON_Parse(body.c_str()));
    if (!root) return;
    const std::string inventory = GetJsonValueText(JsonMember(root.get(), "FirmwareInventory"), "@odata.id");
    if (!inventory.empty()) mInventoryUrl = inventory;
    const std::string push = GetJsonValueText(root.get(), "HttpPushUri");
    const std::string multipart = GetJsonValueText(root.get(), "MultipartHttpPushUri");
    // With push URI "/a" and multipart URI "/b", install and upload both end as "/b"; without the
    // multipart URI both end as "/a". Unlike the inventory URL, these two are overwritten even by
    // empty values.
    mInstallUrl = push;
    mUploadUrl = multipart;
    if (!multipart.empty()) {
        mInstallUrl = multipart;
        SetMultipartPushUpload(true);
        // Rollback goes to the same multipart URI, and just for Orlix; otherwise GetRollbackURL
        // returns an empty string.
        if (mControllerKind == kControllerKindOrlix) mRollbackUrl = multipart;
    } else {
        mUploadUrl = push;
        // Switched off explicitly, because the setting belongs to the process and an earlier query
        // may have turned it on.
        SetMultipartPushUpload(false);
    }
    KLYV_LOG("sendQueryredfish response Nimbo = %s", JsonPrinted(root.get()).c_str());
}

void KlyvImplRedfishServiceInfo::QueryOnce() {
    // The update factory asks four getters in a row, and the older forms never name a rollback URI: each asking
    // anew would repeat a failed query, and its whole time, up to four times.
    if (!mQueried) sendQuerytoRedfishService();
}

std::string KlyvImplRedfishServiceInfo::GetInventoryURL() {
    QueryOnce();
    return mInventoryUrl;
}

std::string KlyvImplRedfishServiceInfo::GetUploadURL() {
    QueryOnce();
    return mUploadUrl;
}

std::string KlyvImplRedfishServiceInfo::GetInstallURL() {
    QueryOnce();
    return mInstallUrl;
}

std::string KlyvImplRedfishServiceInfo::GetRollbackURL() {
    QueryOnce();
    return mRollbackUrl;
}

uint32_t KlyvImplRedfishServiceInfo::RefreshUsbnicChannel(std::string& address, uint64_t& port) {
    KLYV_LOG("Refreshing the usbnic channel connection.");
    KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr && KlyvUsbnicIPMIHelper::CreateInstance()) helper = KlyvUsbnicIPMIHelper::GetInstance();
    if (helper == nullptr) return 0;
    std::unique_ptr<KlyvImplUsbnicInterface> nic(new (std::nothrow) KlyvImplUsbnicInterface(helper));
    if (!nic) return 0;
    // From here to the switch-on there is no early return, so the ways to give up all lie before
    // the channel is touched.
    nic->ForceDisableUsbnicInterface();
    sysio::sleep_seconds(kRefreshPauseSeconds);
    KLYV_LOG("USBNIC Connection disabled");
    std::string newAddress;
    std::string interfaceName;
    uint32_t newPort = 0;
    // Address and port are replaced together or not at all, so the caller's record cannot mix an
    // old address with a new port.
    if (nic->ForceEnableUsbnicInterface(&newAddress, &newPort, &interfaceName) == 0 && !newAddress.empty()) {
        KLYV_LOG("USBNIC Connection enabled");
        address = newAddress;
        port = newPort;
    }
    return 0;
}
