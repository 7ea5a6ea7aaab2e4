#pragma once

// Hands one package file to the management controller through its Redfish update service and follows the update
// job to its verdict.
//
// Two roads, chosen by controller kind and server generation:
//   - classic (the maker's controller before Tarsel): readiness wait, ETag of the firmware inventory, multipart
//     upload to the upload URI with If-Match, install request, then the job poll (getJobStatus);
//   - push (the Nimbo variant, or any Tarsel-or-newer server): push options (Nimbo), one push of the file to the
//     install URI, then the task monitor (Nimbo) or the job poll (the maker's controller).
// A job that updates the controller's own firmware outlives the controller: the poll waits for its reset, rebuilds
// the USB NIC channel and reads the job again through the job service. Only there, and in the task monitor's
// reset wait, and only when the controller was seen to go away (its connection or its IPMI answers failing) and
// come back, is its pinned key dropped, so that the key it comes back with is taken. A key that changes otherwise
// ends the run with kRedfishControllerKeyMismatch: it is never retried, refreshed around or waited out.
//
// The job time limit of the wait settings bounds a whole follow-up of a task or job in time, on the sleeper's
// clock: polls and reset waits draw on it together, no poll pause that would end past it and no reset wait starts
// once it is spent, and a controller not back by then ends the follow-up with 0xE00E (logged as the time limit
// reached when it was spent before any wait could start). Every pause within the follow-up, down to the retries of
// one GET, is taken only when it ends in time: the polls' within the time limit; a reset wait's within its own
// length (at most 900 s); the steps after a controller's return (settle, responsiveness asks, readiness wait, the
// read of the job) within the time limit and one reset wait; a controller back too late for the job poll's settle
// time ends it with 0xE008, and so does one whose time ends before the job could be read after the readiness
// wait. No request of a follow-up begins once its time is past (RequestMayStart). A follow-up thus ends within the
// time limit, one reset wait and the one request under way at its end, whatever the controller answers; only the
// channel rebuild after a return, a fixed series of short pauses, comes on top.
//
// The push road's task monitor reads a lost task as the package taken only when the controller showed a sign of
// resetting in the same poll: a connection that could not be made, dropped or timed out, a 5xx answer, or (with
// IPMI) an IPMI ask it failed; then it waits for the controller as above. A 404 or an answer without a readable
// task state before such a sign proves nothing either way: the task is asked again, and a follow-up whose time
// runs out without a task end state or a sign ends with 0xE008. An answer of any status whose body shows the task
// failed for good (TaskFailedForGood) is its end, 0xE009, even where the GET would ask again or the status alone
// would read as a reset; the job poll likewise takes a failed job (and after a reset, a failed job in the job
// service) from any answer, 0xE009, never asking past it. A task or job that ended failed is an exception, one
// killed or cancelled, or one completed without "ok": it never runs again, so it is reported at once. A task
// monitor address the client would refuse (another host, "//host/...", a bare relative path) ends the update at
// once with 0xE007: nothing is asked.
//
// The phases before a follow-up are bounded on the same clock, their requests counted with their pauses: a
// readiness wait ends within its maximum wait and the one request under way; the generation query of basic
// authentication, the classic road's inventory read (before each upload) and both rollbacks' task polls within the
// job time limit (klyv_redfish_phase_time.h), as the update-service query the factory makes before. A whole run
// against a controller that never answers well thus ends within the sum of these limits with each one's last
// request, the fixed pauses and channel refreshes between push or upload attempts, the follow-up's time limit and
// one reset wait. A channel refresh asks the controller nothing over Redfish.
//
// Results are the library's 16-bit status codes (klyv_redfish_status.h), or the job verdicts 2 (reboot pending)
// and 88 (virtual power cycle pending).

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_connection.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cstdint>
#include <map>
#include <string>

class IKlyvRedfishUpdateJobMessage {
public:
    virtual ~IKlyvRedfishUpdateJobMessage() = default;
    virtual std::string GetJobMessage() = 0;
    virtual std::string GetJobMessageId() = 0;
};

class KlyvRedfishUpdateJobMessage : public IKlyvRedfishUpdateJobMessage {
public:
    KlyvRedfishUpdateJobMessage() = default;
    KlyvRedfishUpdateJobMessage(std::string message, std::string messageId)
        : mMessage(std::move(message)), mMessageId(std::move(messageId)) {}
    std::string GetJobMessage() override { return mMessage; }
    std::string GetJobMessageId() override { return mMessageId; }
    void Set(std::string message, std::string messageId) {
        mMessage = std::move(message);
        mMessageId = std::move(messageId);
    }

private:
    std::string mMessage;
    std::string mMessageId;
};

// The last message and message id any job parser of this process found; never cleared.
KlyvRedfishUpdateJobMessage& LastJobMessage();
// Answers "scheduled" turned into a further wait in this process (at most 3 in all, never reset by the library).
int& ScheduledWaitCount();

// Job verdicts beside the status codes.
inline constexpr uint32_t kJobRebootPending = 2;
inline constexpr uint32_t kJobPowerCyclePending = 88;

inline constexpr const char* kJobServiceJobsPath = "/redfish/v1/JobService/Jobs/";
// Where a rollback goes unless the controller is the maker's of generation Tarsel or newer, which names its own.
inline constexpr const char* kMultipartRollbackPath = "/redfish/v1/UpdateService/update-multipart";

class IKlyvRedfishSoftwareUpdate {
public:
    virtual ~IKlyvRedfishSoftwareUpdate() = default;
    // The classic road.
    virtual uint32_t InstallPackage(const std::string& path) = 0;
    // Chooses the road; on the classic road `message` receives a new job message object (the caller deletes it).
    virtual uint32_t InstallPackage(const std::string& path, IKlyvRedfishUpdateJobMessage** message) = 0;
    // 0 when the controller answers again after a reset (over IPMI with `ipmi`, an answer that says it is up; else
    // by a firmware inventory GET, or a connection under a new key once it was seen to go away), 0xE00E when it did
    // not within 18 asks 20 s apart (the wait and the reads in it end within 900 s) or showed a new key without
    // going away, 0xE00F without the IPMI gateway.
    virtual uint32_t WaitForBMCReset(bool ipmi, int unused) = 0;
    // The controller's lockdown byte over IPMI into `locked`: 0, 0xE000 with `enable` clear (nothing written),
    // 0xE00F without the IPMI gateway, 0xE002 when the controller refused (0 written).
    virtual uint32_t GetSystemLockdownStatus(bool enable, uint8_t& locked) = 0;
    // Asks the controller to roll its firmware back and follows the rollback task; `message` receives a new job
    // message object (the caller deletes it) when the controller answered with one or a task was followed. A 200
    // is judged by its "response" text, a 201 or 202 by the task or job its Location names; one without a Location,
    // and any other success status (a 204), fails: nothing says the rollback was done.
    virtual uint32_t PopulateRollback(const std::string& path, IKlyvRedfishUpdateJobMessage** message) = 0;
    // The server generation code over IPMI, or a status: 0xE000 with `enable` clear or without the gateway
    // instance, 0xE00F when the gateway cannot be made, the generation request's own failure code.
    virtual uint32_t GetGenerationType(bool enable) = 0;
    virtual void LogRollbackInfo() = 0;
};

class KlyvImplRedfishSoftwareUpdate : public IKlyvRedfishSoftwareUpdate {
public:
    KlyvImplRedfishSoftwareUpdate(const KlyvRedfishConnectionInfo& connection, std::string inventoryUri,
                                  std::string installUri, std::string uploadUri, std::string rollbackUri);
    ~KlyvImplRedfishSoftwareUpdate() override;
    KlyvImplRedfishSoftwareUpdate(const KlyvImplRedfishSoftwareUpdate&) = delete;
    KlyvImplRedfishSoftwareUpdate& operator=(const KlyvImplRedfishSoftwareUpdate&) = delete;

    uint32_t InstallPackage(const std::string& path) override;
    uint32_t InstallPackage(const std::string& path, IKlyvRedfishUpdateJobMessage** message) override;
    uint32_t WaitForBMCReset(bool ipmi, int unused) override;
    uint32_t GetSystemLockdownStatus(bool enable, uint8_t& locked) override;
    uint32_t PopulateRollback(const std::string& path, IKlyvRedfishUpdateJobMessage** message) override;
    uint32_t GetGenerationType(bool enable) override;
    void LogRollbackInfo() override;

    // The push road.
    uint32_t InstallPackageNimbo(const std::string& path);

    // "/redfish/v1/JobService/Jobs/" and the part of the location after its last "/" (the whole location when it
    // holds none).
    static std::string JobServiceUri(const std::string& location);
    // Follows the job at `location` to its verdict (see the file comment).
    uint32_t getJobStatus(const std::string& location);
    // Switches the USB NIC off and on after a controller reset; the address and interface name it then reports
    // replace the two texts. Always 0.
    uint32_t EnableUsbNicReboot(std::string& address, std::string& interfaceName);

    // The controller kind and generation: over IPMI for token authentication, over Redfish for basic (kind stays
    // 1), where the generation is the one the run learnt (LearnRemoteSystemGeneration: asked once per run, by
    // whichever object asks first, the update factory's service query before the road is chosen).
    uint32_t setBMCType();
    // The readiness waits of the controller's kind (0 when the wait settings switch them off); no pause of theirs
    // ends past `deadline`.
    int WaitForOrlixReady(const sysio::Deadline& deadline = {});
    int WaitForNimboReady(const sysio::Deadline& deadline = {});
    // The firmware inventory, asked again after 10 s on 401 and 500 to 504 (11 GETs at most), no pause ending past
    // `deadline`. getInventoryHeader, the read before an upload, runs it within the job time limit.
    uint32_t getInventory(HTTPResponse& response, const sysio::Deadline& deadline = {});
    uint32_t getInventoryHeader(std::map<std::string, std::string>& headers);
    uint32_t uploadFileToServer(const std::string& path, HTTPResponse* response);
    uint32_t installFirmware(const std::string& body, HTTPResponse* response);
    std::string getLocationURI(const HTTPResponse& response);
    uint32_t setHttpPushUriApplyTime(bool send);
    uint32_t uploadFileToServerNimbo(const std::string& path, HTTPResponse* response);
    // Follows the push road's task at `location` to its verdict (see the file comment).
    uint32_t getTaskMonitorStatusNimbo(const std::string& location);

    // The rollback's steps: the upload of the package file with the rollback request as its parameters, and the
    // two task polls (three polls for the Nimbo variant, a success only on TaskVerdict's 0 in a 200 answer;
    // thirty for the maker's controller, a success only on "completed" with "ok" in a 200 answer), 10 s apart,
    // both within the job time limit. In both a failure is final once any answer's body, whatever its status and
    // a retried one too, shows the task failed for good (TaskFailedForGood).
    uint32_t uploadRollbackPackage(const std::string& path, HTTPResponse* response);
    uint32_t getRollbackTaskStatusNimbo(const std::string& location);
    uint32_t getRollbackTaskStatusTarsel(const std::string& location);
    // One poll's GET of the rollback task: a GET with retries that ends at an answer showing the task failed for
    // good instead of asking past it.
    uint32_t GetRollbackTask(const std::string& location, const sysio::Deadline& deadline, HTTPResponse& response);
    // The task's state and status (lower case) from an answer's body, whatever its status; empty when the body
    // has none or is no JSON.
    static void ReadRollbackTask(const HTTPResponse& response, std::string& taskState, std::string& taskStatus);

    // The verdict on a task from its state and status (lower case): 0 for "completed" with "ok", 0xE008 for
    // "running" with "ok" (not done yet), 0xE009 for every other pair (completed with a critical or warning status
    // or none, an exception, a killed or cancelled task). The push road's task monitor and the Nimbo rollback
    // judge their tasks by it.
    static uint32_t TaskVerdict(const std::string& taskState, const std::string& taskStatus);
    // Whether a task (its state in lower case) is over: completed, an exception, killed or cancelled. A task whose
    // verdict is a failure in one of these states failed for good; in any other it has not ended yet.
    static bool TaskEnded(const std::string& taskState);
    // A task that ended (TaskEnded) with a verdict other than success: nothing the controller says later changes it.
    static bool TaskFailedForGood(const std::string& taskState, const std::string& taskStatus);
    // Whether an answer's body, whatever its status, shows the task failed for good (TaskFailedForGood); what the
    // task monitor and the rollback polls take as the task's end in every answer, those the GET asks again too.
    static bool AnswerShowsTaskFailed(const HTTPResponse& response);
    // The same for the job poll, whose verdict of a failed job (0xE009) is the same judgement of the job resource's
    // TaskState and TaskStatus: "exception", "killed", "cancelled", or "completed" with a status other than "ok";
    // and for the job service's resource read after a reset, of its JobState and JobStatus likewise.
    static bool AnswerShowsJobFailed(const HTTPResponse& response);
    static bool AnswerShowsJobServiceFailed(const HTTPResponse& response);
    // The task verdict of the push road: TaskVerdict, but a task that reports "starting" is the package taken with
    // job mode 1 (0), and failed (0xE009) with any other.
    static uint32_t validateTaskStatusNimbo(const std::string& taskState, const std::string& taskStatus,
                                            uint32_t jobMode);

    const KlyvRedfishConnectionInfo& connection() const { return mConnection; }
    uint32_t controllerKind() const { return mControllerKind; }
    int32_t generation() const { return mGeneration; }

private:
    struct JobFields;
    struct FollowUpTime;
    bool parseJobStatus(const std::string& body, JobFields& fields);
    uint32_t RefreshChannel();
    // `failedGet` is the result of the job GET that started the recovery.
    uint32_t ResetRecovery(const std::string& jobServiceUri, int budget, uint32_t failedGet, uint32_t verdict,
                           const FollowUpTime& time, bool& ended, bool& continueMark);
    // The log line of a job poll whose time ended as the controller came back, before its job could be read.
    static void LogTimeSpentOnReturn(const FollowUpTime& time);
    // Reset waits one after the other until one sees the controller back (0), or the follow-up's time is spent or
    // `rounds` (when given) run out: then the last wait's status, 0xE00E, logged as a controller not back. No
    // wait starts once the time is spent; when it is spent on arrival the result is 0xE00E, logged as the time
    // limit reached. `taskMonitorLog` adds the task monitor's lines around each wait.
    uint32_t AwaitControllerBack(const FollowUpTime& time, int* rounds, bool taskMonitorLog);
    // Drops the pinned key when mSighting saw the controller go away and come back, else keeps it.
    void RenewKeyPinAfterReset();
    // With token authentication, whether the controller fails one IPMI responsiveness ask (told to mSighting);
    // false without IPMI.
    bool IpmiSilent();

    // What one reset recovery saw of the controller: going away is a connection that could not be made or was
    // dropped, or an IPMI answer that is not ready; coming back is, after that, a ready IPMI answer or any answer
    // over the network. Only a controller seen to do both may show a new key.
    class ControllerSighting {
    public:
        void Transfer(uint32_t status) {
            if (ConnectionLost(status)) {
                mAway = true;
                mBack = false;
            } else if (mAway && Answered(status)) {
                mBack = true;
            }
        }
        // A connection that completed under another key than the pinned one while the controller was not seen
        // to go away: no reset explains it, so it is not waited out.
        void KeyRefused() { mKeyRefused = true; }
        bool ShowedAnotherKey() const { return mKeyRefused; }
        void Ipmi(bool ready) {
            if (!ready) {
                mAway = true;
                mBack = false;
            } else if (mAway) {
                mBack = true;
            }
        }
        bool AwayAndBack() const { return mAway && mBack; }
        // A transfer status that shows a controller going away or unable to serve: the connection could not be
        // made or was lost, or a 5xx answer. Broader than going away for the key: an answer still came under it.
        static bool ResetSign(uint32_t status);

    private:
        static bool ConnectionLost(uint32_t status);
        static bool Answered(uint32_t status);
        bool mAway = false;
        bool mBack = false;
        bool mKeyRefused = false;
    };
    ControllerSighting mSighting;

    std::string mInventoryUri;
    std::string mInstallUri;
    std::string mUploadUri;
    std::string mRollbackUri;
    KlyvRedfishConnectionInfo mConnection;
    uint32_t mControllerKind = 1;
    KlyvRedfishConnectionInfo mRefreshConnection;
    int32_t mGeneration = 0;
};
