// Stage-and-update requests (Kobal sub-command 38, function byte in data byte 3) and the maintenance service's
// state. Members of secureKobal.
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

namespace {

// Each function byte is a single bit, and a request carries exactly one of them in data byte 3.
// The operations below differ in this byte and in how they read the answer.
constexpr uint8_t kFunctionSupported = 0x01;
constexpr uint8_t kFunctionStage = 0x02;
constexpr uint8_t kFunctionStageAndUpdate = 0x04;
constexpr uint8_t kFunctionStatus = 0x08;
constexpr uint8_t kFunctionMethods = 0x20;
constexpr uint8_t kFunctionVacReset = 0x40;
constexpr uint16_t kRequestLength = 8;
constexpr uint16_t kResponseLength = 8;

// Verification methods (response data byte 3 of function 0x20).
constexpr uint8_t kMethodSignature = 0x02;
constexpr uint8_t kMethodSha256 = 0x01;

// The maintenance service query: command 0xA9 with data byte 0 = 0x1E.
constexpr uint8_t kMaintenanceSelector = 0x1E;
// Net function, command and the selector make up the three bytes.
constexpr uint16_t kMaintenanceRequestLength = 3;
constexpr uint16_t kMaintenanceResponseLength = 30;

// A request whose answer is no answer to act on (a completion code other than 0, or a stage answer the protocol
// does not name) is sent again at most this often, this many seconds later; then the operation gives up.
constexpr int kMaxRepeats = 10;
// With 10 repeats a request goes out at most eleven times, with 20 seconds of pauses in between.
constexpr uint64_t kRepeatPauseSeconds = 2;
// Counted rounds of the status poll, and the pause after each.
constexpr int kStatusRounds = 3000;
// 3000 rounds of 2 seconds bound the wait at about 100 minutes of pauses, plus the time of the
// requests and their repeats.
constexpr uint64_t kStatusPauseSeconds = 2;

// As an unsigned value this is 0xFFFFFFFF, so it cannot collide with the poll's two good results,
// 0 and 1.
constexpr uint32_t kPollFailed = static_cast<uint32_t>(-1);

// Fills IPMIReqBuf with a sub-command 38 request of `function` for the session.
void fillStageRequest(uint16_t handle, uint8_t function) {
    // The whole record is cleared, since the answer comes back in the same record as the request.
    // Any further data byte, such as the digest choice in byte 5, must therefore be set after this
    // call.
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, handle);
    KobalDataByte(IPMIReqBuf, 3) = function;
}

// Sends IPMIReqBuf as it stands. The callers treat a non-zero result as final, but a non-zero
// completion code in the record as a reason to ask again.
uint8_t sendStageRequest() {
    return OEMIPMIRequest(OEM_KOBAL_REQUEST, KOBAL_STAGE_AND_UPDATE, IPMIReqBuf, kRequestLength, kResponseLength);
}

}  // namespace

bool secureKobal::checkIfQuorvinPlusIPMISupported() {
    return runOperation(false, {"checkIfQuorvinPlusIPMISupported Command is failed"}, [&] {
        // Cleared ahead of the session check, so that a throw does not leave the answer of an
        // earlier request in the shared record.
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("No Active Session to check GUID Compatibility");
            throw TRAKO_NOSESSION;
        }
        fillStageRequest(m_session.handle, kFunctionSupported);
        if (IPMIRequest(KOBAL_STAGE_AND_UPDATE, IPMIReqBuf, kRequestLength, kResponseLength) != 0) {
            KOBAL_LOG("checkIfQuorvinPlusIPMISupported Command is failed");
            return false;
        }
        KOBAL_LOG("checkIfQuorvinPlusIPMISupported Command is successful");
        // In the answer 0 means yes: any other value in data byte 2 gives false, although the
        // request itself went through.
        if (KobalCompletionCode(IPMIReqBuf) == 0 && KobalResponseDataByte(IPMIReqBuf, 2) == 0) {
            KOBAL_LOG("checkIfQuorvinPlusIPMISupported IPMI is success and also GUID check is enabled");
            return true;
        }
        KOBAL_LOG("checkIfQuorvinPlusIPMISupported IPMI Command is false and also GUID check is false");
        return false;
    });
}

digestType secureKobal::QuerySupportedSecurtyMethod() {
    // A controller that verifies at all verifies SHA-256 (its checksum status names it): that is what it gets
    // when it cannot say.
    return runOperation(DIGEST_SHA256, {"QuerySupportedSecurtyMethod Command is failed"}, [&] {
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("No Active Session to check GUID Compatibility");
            throw TRAKO_NOSESSION;
        }
        fillStageRequest(m_session.handle, kFunctionMethods);
        if (IPMIRequest(KOBAL_STAGE_AND_UPDATE, IPMIReqBuf, kRequestLength, kResponseLength) != 0) {
            return DIGEST_SHA256;
        }
        KOBAL_LOG("QuerySupportedSecurtyMethod Command is successful");
        if (KobalCompletionCode(IPMIReqBuf) != 0) return DIGEST_SHA256;
        const uint8_t methods = KobalResponseDataByte(IPMIReqBuf, 3);
        // The signature bit is tested first and wins when both are set: 0x03 gives
        // DIGEST_SIGNATURE, 0x01 gives DIGEST_SHA256, and so does 0x00.
        if ((methods & kMethodSignature) != 0) {
            KOBAL_LOG("QuerySupportedSecurtyMethod IPMI is success and also GPG is Supported");
            return DIGEST_SIGNATURE;
        }
        if ((methods & kMethodSha256) != 0) {
            KOBAL_LOG("QuerySupportedSecurtyMethod IPMI is success and also SHA256 is Supported");
        } else {
            KOBAL_LOG("QuerySupportedSecurtyMethod IPMI is success and setting default as SHA256");
        }
        return DIGEST_SHA256;
    });
}

// Asks once and returns the state, 0 to 5, or -1 when the command could not be processed. It
// builds a record of its own and needs no session handle, so it leaves the request held in
// IPMIReqBuf alone.
int32_t secureKobal::pollForQoroStatus() {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = kOemCmdMaintenanceState;
    KobalDataByte(record, 0) = kMaintenanceSelector;
    record.RequestLength = kMaintenanceRequestLength;
    record.ResponseLength = kMaintenanceResponseLength;
    // Success is true here, whereas IPMIRequest and sendStageRequest report it as 0.
    if (!ProcessIPMICommand(record)) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    switch (KobalResponseDataByte(record, 1)) {
    case 0: KOBAL_LOG("Qoro is  Ready..."); return 0;
    case 1: KOBAL_LOG("Qoro is not Ready..."); return 1;
    case 2: KOBAL_LOG("Qoro is Reloading..."); return 2;
    case 3: KOBAL_LOG("Qoro is Disabled..."); return 3;
    case 4: KOBAL_LOG("Qoro is Recovering..."); return 4;
    case 5: KOBAL_LOG("Qoro is In use..."); return 5;
    // A state the switch does not name, say 6, gives the same result as ready, but without a log
    // line.
    default: return 0;
    }
}

// Waits for a staging or update in progress to finish. The result is 0 when it is done, 1 when it
// is staged and needs a reboot, and kPollFailed for a reported failure, a failed request or rounds
// used up. Each request overwrites IPMIReqBuf.
uint32_t secureKobal::pollForStatus() {
    return runOperation(kPollFailed, {"Polling Command is failed"}, [&]() -> uint32_t {
        for (int round = 0; round < kStatusRounds; ++round) {
            // The count of repeats starts afresh in each round, so occasional errors during a long
            // update do not add up; eleven in a row end the poll.
            for (int repeats = 0;; ++repeats) {
                IPMIReqBuf = _WexoIPMICommandData{};
                // Checked before each request, because the session can end during the long wait.
                if (!IsSessionActive()) {
                    KOBAL_LOG("No Active Session to perform Stage/Update");
                    throw TRAKO_NOSESSION;
                }
                fillStageRequest(m_session.handle, kFunctionStatus);
                if (sendStageRequest() != 0) return kPollFailed;
                // Leaves the repeat loop with a usable record; the status in it is read below.
                if (KobalCompletionCode(IPMIReqBuf) == 0) break;
                if (repeats == kMaxRepeats) {
                    KOBAL_LOG("Polling Command got no answer without error from the controller");
                    return kPollFailed;
                }
                sysio::sleep_seconds(kRepeatPauseSeconds);
            }
            KOBAL_LOG("Stage or Update KOBAL command Is successful ");
            switch (KobalResponseDataByte(IPMIReqBuf, 2)) {
            case 0: KOBAL_LOG(" Polling Success"); return 0;
            case 1: KOBAL_LOG(" Polling Failed"); return kPollFailed;
            // Leaves just the switch: the round ends with the pause and the next one asks again.
            case 2: KOBAL_LOG("Pending Staging/Update in Progress"); break;
            case 3: KOBAL_LOG("Success Update Staged and Reboot Required"); return 1;
            case 4: KOBAL_LOG("Success Update Applied or Update Staged: Reboot not Required"); return 0;
            case 5: KOBAL_LOG("Not Supported: Device or Actaion not supported"); return kPollFailed;
            case 6: KOBAL_LOG("Orlix firmware Update Required"); return kPollFailed;
            case 7: KOBAL_LOG("Qoro is Disabled"); return kPollFailed;
            case 38: KOBAL_LOG("SHA256 Checksum match Failed"); return kPollFailed;
            default: KOBAL_LOG("Unknow return code and continue to poll again"); break;
            }
            sysio::sleep_seconds(kStatusPauseSeconds);
        }
        // Reached when all rounds have passed without a final status.
        KOBAL_LOG("Leaving pollForStatus() Function");
        return kPollFailed;
    });
}

// Returns true once the controller reports success, at once or through pollForStatus; refusals
// leave the lambda as distinct error codes.
bool secureKobal::sendIPMICommandToStageAndUpdate(bool stageAndUpdate, digestType digest) {
    return runOperation(false, {"Stage or Update Command is failed"}, [&] {
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("No Active Session to perform Stage/Update");
            throw TRAKO_NOSESSION;
        }
        const uint8_t function = stageAndUpdate ? kFunctionStageAndUpdate : kFunctionStage;
        for (int repeats = 0;; ++repeats) {
            fillStageRequest(m_session.handle, function);
            // Has to follow fillStageRequest, which clears the record, and so is set again for
            // each repeat.
            KobalDataByte(IPMIReqBuf, 5) = digest == DIGEST_SIGNATURE ? 0x01 : 0x00;
            if (sendStageRequest() != 0) {
                KOBAL_LOG("Stage and Update Command is failed");
                throw TRAKO_STAGEUPDATEFAILED;
            }
            KOBAL_LOG("Stage or Update KOBAL command Is successful ");
            // A non-zero completion code skips the switch and goes to the repeat check, as does an
            // unnamed answer such as 9.
            if (KobalCompletionCode(IPMIReqBuf) == 0) {
                switch (KobalResponseDataByte(IPMIReqBuf, 2)) {
                case 1:
                    KOBAL_LOG("sendIPMICommandToStageAndUpdate request Not Accepted and Stage Only Failed");
                    throw TRAKO_STAGEUPDATEFAILED;
                case 2: {
                    // The work goes on in the controller, so the outcome comes from the poll. It
                    // reuses IPMIReqBuf, and the answer read above is gone afterwards.
                    const uint32_t polled = pollForStatus();
                    // Staged with a reboot pending (1) counts as success too; the caller gets the
                    // same true for both.
                    if (polled == 0 || polled == 1) return true;
                    throw TRAKO_STAGEUPDATEFAILED;
                }
                case 3:
                case 4:
                    KOBAL_LOG("sendIPMICommandToStageAndUpdate: Stage or StageUpdate Successful & reboot not required");
                    return true;
                case 5:
                    KOBAL_LOG("sendIPMICommandToStageAndUpdate: Stage or StageUpdate not supported for this device");
                    throw TRAKO_STAGEUPDATEUNSUPPORTED;
                case 6:
                    KOBAL_LOG("sendIPMICommandToStageAndUpdate: Orlix update required");
                    throw TRAKO_ORLIXUPDATEFIRST;
                case 7:
                    KOBAL_LOG("sendIPMICommandToStageAndUpdate: Qoro is disabled ");
                    throw TRAKO_KOBALDISABLED;
                default:
                    break;  // no answer the protocol names: ask again
                }
            }
            // Tested after the send: with repeats at 10 the eleventh request has failed, and no
            // pause follows it.
            if (repeats == kMaxRepeats) {
                KOBAL_LOG("Stage and Update Command got no usable answer from the controller");
                throw TRAKO_STAGEUPDATEFAILED;
            }
            sysio::sleep_seconds(kRepeatPauseSeconds);
        }
    });
}

bool secureKobal::StagevACResetRequestSIPMI() {
    return runOperation(false, {"Stage or Update Command is failed"}, [&] {
        // A local record is filled by hand with what the other requests pass as arguments: net
        // function, command and, in data byte 0, the sub-command.
        _WexoIPMICommandData record{};
        record.RequestBuffer[0] = kOrlixOemNetFn;
        record.RequestBuffer[1] = OEM_KOBAL_REQUEST;
        KobalDataByte(record, 0) = KOBAL_STAGE_AND_UPDATE;
        PutKobalSessionHandle(record, m_session.handle);
        KobalDataByte(record, 3) = kFunctionVacReset;
        record.RequestLength = kRequestLength;
        record.ResponseLength = kResponseLength;
        if (!ProcessIPMICommand(record)) return false;
        KOBAL_LOG("Stage or Update KOBAL command Is successful ");
        const uint8_t code = KobalCompletionCode(record);
        // This function reports success as 9, a value the stage answers above do not name.
        if (code == 0) return KobalResponseDataByte(record, 2) == 9;
        // Completion code 1 counts as a refusal and throws; any other non-zero code just gives
        // false, and nothing is repeated.
        if (code == 1) {
            KOBAL_LOG("sendIPMICommandToStageAndUpdate request Not Accepted and Stage Only Failed");
            throw TRAKO_STAGEUPDATEFAILED;
        }
        return false;
    });
}
