// The Kobal request layer and the members of secureKobal that send Kobal requests.
#include "yrsa_Trako/kobal_request.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <algorithm>
#include <cstdio>

_WexoIPMICommandData IPMIReqBuf{};
_WexoIPMICommandData PollReqBuf{};
WexoIPMIInterfaceImpl* pWexoIPMILibHandle = nullptr;

namespace {

// Response byte of the completion code, and of response data byte 0.
constexpr unsigned kCompletionCodeByte = 2;
constexpr unsigned kResponseDataByte = 3;
// Request byte of data byte 0.
constexpr unsigned kRequestDataByte = 2;

// Rounds of a busy Kobal request and of a request that gets no response, and the pause between them.
constexpr int kRequestRounds = 10;
constexpr uint64_t kRetryPauseSeconds = 2;
// Pause after the controller said it is still processing (completion code 255).
constexpr uint64_t kProcessingPauseSeconds = 2;
// Pause before each status poll of a pending command.
constexpr uint64_t kPollPauseSeconds = 1;
// Rounds of polling a pending Kobal command: about 50 minutes.
constexpr int kPendingPollRounds = 3000;

constexpr uint8_t kResultSuccess = 0;
constexpr uint8_t kResultFailure = 1;
constexpr uint8_t kResultBusy = 2;

constexpr uint8_t kCodePending = 2;
constexpr uint8_t kCodeOrlixProcessing = 0xFF;

// What ProcessKobalIPMICommand does with a completion code of an OEM request.
enum class CodeAction {
    Fail,     // result 1 at once
    Pending,  // result 2 at once
    Repeat,   // busy: send again
    Overrun,  // send again, without counting as busy
    Map,      // GetErrorCode decides
};

struct CodeRule {
    const char* text;
    CodeAction action;
};

CodeRule codeRule(uint8_t code) {
    switch (code) {
    case 1: return {"ORVEK_STATUS_CMD_NOT_IMPLEMENTED", CodeAction::Fail};
    case 2: return {"ORVEK_STATUS_CMD_PENDING", CodeAction::Pending};
    case 3: return {"ORVEK_STATUS_CMD_TIMEOUT", CodeAction::Repeat};
    case 4: return {"ORVEK_STATUS_CMD_CANCELLED", CodeAction::Fail};
    case 5: return {"ORVEK_STATUS_CMD_ABORT", CodeAction::Fail};
    case 6: return {"ORVEK_STATUS_CMD_PENDING", CodeAction::Repeat};
    case 7: return {"ORVEK_STATUS_CMD_NO_SUCH_DEVICE", CodeAction::Fail};
    case 8: return {"ORVEK_STATUS_DEVICE_BUSY", CodeAction::Repeat};
    case 9: return {"ORVEK_STATUS_CMD_DEVICE_BAD", CodeAction::Fail};
    case 10: return {"ORVEK_STATUS_CMD_DEVICE_SPURIOUS_INTR", CodeAction::Repeat};
    case 11: return {"ORVEK_STATUS_CMD_RESOURCE_LOCKED", CodeAction::Fail};
    case 12: return {"ORVEK_STATUS_CMD_INVALID_INDEX", CodeAction::Fail};
    case 13: return {"ORVEK_STATUS_CMD_ERROR", CodeAction::Fail};
    case 14: return {"ORVEK_STATUS_CMD_DATA_NOT_READY", CodeAction::Repeat};
    case 15: return {"ORVEK_STATUS_CMD_DATA_UNDERRUN", CodeAction::Fail};
    case 16: return {"ORVEK_STATUS_CMD_DATA_OVERRUN", CodeAction::Overrun};
    case 17: return {"ORVEK_STATUS_DEVICE_NOT_READY", CodeAction::Repeat};
    case 18: return {"ORVEK_STATUS_DEVICE_EMPTY", CodeAction::Fail};
    case 19: return {"ORVEK_STATUS_DEVICE_FULL", CodeAction::Fail};
    case 21: return {"ORVEK_STATUS_PENDING_DOIO_QUEUE", CodeAction::Repeat};
    case 22: return {"ORVEK_STATUS_PENDING_BUSY_QUEUE", CodeAction::Repeat};
    default: return {nullptr, CodeAction::Map};
    }
}

std::string hex2(uint8_t byte) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}

// " 0x" and two lower-case hex digits per byte. The count comes from a record's length field: never past the
// buffer, whatever it says.
std::string hexBytes(const uint8_t* bytes, uint32_t count) {
    count = std::min(count, kWexoIPMIMaxBufferLength);
    std::string text;
    text.reserve(count * 5);
    for (uint32_t i = 0; i < count; ++i) text += " 0x" + hex2(bytes[i]);
    return text;
}

std::string requestDump(const _WexoIPMICommandData& record) {
    return " IPMIRequest[" + hexBytes(record.RequestBuffer, record.RequestLength) + "]";
}

std::string responseDump(const _WexoIPMICommandData& record) {
    return " IPMIResponse[" + hexBytes(record.ResponseBuffer, record.ResponseLength) + "]";
}

// One request through the IPMI library: true when a response is in the record. Without an instance nothing can
// be sent, which is the same as no response.
bool sendOnce(_WexoIPMICommandData& record) {
    return pWexoIPMILibHandle != nullptr && pWexoIPMILibHandle->IPMIRequest(&record) == 0;
}

}  // namespace

int InitWexoIPMILibrary() {
    if (pWexoIPMILibHandle == nullptr) pWexoIPMILibHandle = new WexoIPMIInterfaceImpl();
    const int result = static_cast<int>(pWexoIPMILibHandle->Initialize(&kTrakoIPMIConfiguration));
    KOBAL_LOG(result == 0 ? "Intialization of Wexo IPMI Library successful"
                          : "Intialization of Wexo IPMI Library failed");
    return result;
}

int ReleaseWexoIPMILibrary() {
    KOBAL_LOG("InstallIPMI CPlatformLayer:UninstallZarn success");
    if (pWexoIPMILibHandle != nullptr) {
        pWexoIPMILibHandle->Release();
        delete pWexoIPMILibHandle;
        pWexoIPMILibHandle = nullptr;
    }
    return 0;
}

bool ProcessIPMIReuestResponseUsingWexoIPMI(_WexoIPMICommandData& record) { return sendOnce(record); }

bool ProcessIPMICommand(_WexoIPMICommandData& record) {
    KOBAL_LOG("ProcessIPMICommand Start\n");
    if (bKobalDebugLog) KOBAL_LOG(requestDump(record));
    bool answered = false;
    for (int attempt = 0; attempt < kRequestRounds; ++attempt) {
        if (sendOnce(record)) {
            if (bKobalDebugLog) KOBAL_LOG(responseDump(record));
            KOBAL_LOG("ProcessIPMICommand Passed\n");
            answered = true;
            break;
        }
        if (bKobalDebugLog) KOBAL_LOG(responseDump(record));
        // Also after the last attempt: the controller may be restarting, and the caller's next step needs it.
        sysio::sleep_seconds(kRetryPauseSeconds);
    }
    KOBAL_LOG("ProcessIPMICommand END\n");
    return answered;
}

uint8_t OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t value, _WexoIPMICommandData& record,
                       uint16_t requestLength, uint16_t responseLength) {
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = command;
    record.RequestBuffer[kRequestDataByte] = value;
    record.RequestLength = requestLength;
    record.ResponseLength = responseLength;
    return ProcessKobalIPMICommand(record);
}

uint8_t ProcessKobalIPMICommand(_WexoIPMICommandData& record) {
    if (bKobalDebugLog) {
        const std::string name =
            record.RequestBuffer[1] == OEM_KOBAL_REQUEST ? getIPMICommandName(record.RequestBuffer[kRequestDataByte])
                                                         : std::string(" ");
        KOBAL_LOG(name + requestDump(record) + "\n");
    }
    // Every round sends the same request and starts from the same response area.
    const _WexoIPMICommandData request = record;
    uint8_t busy = 0;
    for (int round = 0;; ++round) {
        record = request;
        if (!sendOnce(record)) {
            KOBAL_LOG("ProcessKobalIPMICommand: TILQIPMCommand ERROR \n");
            return kResultFailure;
        }
        if (bKobalDebugLog) KOBAL_LOG(responseDump(record) + "\n");

        const CodeRule rule = codeRule(record.ResponseBuffer[kCompletionCodeByte]);
        switch (rule.action) {
        case CodeAction::Map:
            return GetErrorCode(record);
        case CodeAction::Fail:
            KOBAL_LOG(rule.text);
            return kResultFailure;
        case CodeAction::Pending:
            KOBAL_LOG(rule.text);
            return kResultBusy;
        case CodeAction::Repeat:
            KOBAL_LOG(rule.text);
            if (round == kRequestRounds - 1) return kResultBusy;
            sysio::sleep_seconds(kRetryPauseSeconds);
            busy = kResultBusy;
            break;
        case CodeAction::Overrun:
            // An overrun alone is no reason to wait; after a busy answer the controller still needs the pause.
            KOBAL_LOG(rule.text);
            if (round == kRequestRounds - 1) return busy;
            if (busy == kResultBusy) sysio::sleep_seconds(kRetryPauseSeconds);
            break;
        }
    }
}

uint8_t GetErrorCode(_WexoIPMICommandData& record) {
    const uint8_t code = record.ResponseBuffer[kCompletionCodeByte];
    switch (code) {
    case 0: KOBAL_LOG("ORLIX returned SUCCESS\n"); return 0;
    case 1: KOBAL_LOG("ORLIX returned FAILURE\n"); return 1;
    case 2: KOBAL_LOG("ORLIX returned PENDING\n"); return 2;
    case 3: KOBAL_LOG("ORLIX returned INVALID\n"); return 3;
    case 4: KOBAL_LOG("ORLIX returned OVERFLOW\n"); return 4;
    case 5: KOBAL_LOG("ORLIX returned KOBAL_DISABLED\n"); return 5;
    case 6: KOBAL_LOG("ORLIX returned KOBAL_BMAP_IMAGE_INVALID\n"); return 6;
    case 7: KOBAL_LOG("ORLIX returned KOBAL_SESSION_IN_PROGRESS\n"); return 7;
    case 8: KOBAL_LOG("ORLIX returned KOBAL_PARTITIONS_ATTACHED\n"); return 8;
    case kCodeOrlixProcessing:
        KOBAL_LOG("ORLIX is processing\n");
        // Still working: after a pause the request counts as pending, so a Kobal request is polled.
        sysio::sleep_seconds(kProcessingPauseSeconds);
        record.ResponseBuffer[kCompletionCodeByte] = kCodePending;
        return kResultBusy;
    default:
        if (bKobalDebugLog) KOBAL_LOG("Unrecognized ORLIX return code [0x" + hex2(code) + "]\n");
        return kResultFailure;
    }
}

std::string getIPMICommandName(uint8_t sub) { return std::string(KobalSubCommandName(sub)); }

uint8_t OEMIPMIRequestOrlixReset(uint8_t command, _WexoIPMICommandData& record, uint16_t requestLength,
                                 uint16_t responseLength) {
    record.RequestBuffer[0] = kOrlixResetNetFn;
    record.RequestBuffer[1] = command;
    record.RequestLength = requestLength;
    record.ResponseLength = responseLength;
    if (ProcessIPMICommand(record)) return GetErrorCode(record);
    KOBAL_LOG("TILQIPMCommand ERROR from Orlix reset\n");
    return kResultFailure;
}

int rstOrlix() {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kIpmiAppNetFn;
    record.RequestBuffer[1] = kAppCmdColdReset;
    record.RequestLength = 2;
    record.ResponseLength = 0;
    if (ProcessIPMICommand(record)) return 0;
    KOBAL_LOG("TILQIPMCommand ERROR from Orlix reset\n");
    return 1;
}

// ---- members of secureKobal

uint8_t secureKobal::IPMIRequest(uint8_t sub, _WexoIPMICommandData& record, uint16_t requestLength,
                                 uint16_t responseLength) {
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = OEM_KOBAL_REQUEST;
    record.RequestBuffer[kRequestDataByte] = sub;
    record.RequestLength = requestLength;
    record.ResponseLength = responseLength;

    const uint8_t result = ProcessKobalIPMICommand(record);
    if (result == kResultSuccess) {
        // The controller names the session in response data bytes 0-1 of its Kobal answers; a new value there
        // replaces the handle whatever the sub-command.
        const uint16_t handle = static_cast<uint16_t>(record.ResponseBuffer[kResponseDataByte] |
                                                      (record.ResponseBuffer[kResponseDataByte + 1] << 8));
        if (handle != 0) {
            m_session.handle = handle;
            if (bKobalDebugLog) KOBAL_LOG("New Kobal Handle = " + std::to_string(handle));
        }
        return kResultSuccess;
    }

    const uint8_t code = record.ResponseBuffer[kCompletionCodeByte];
    if (bKobalDebugLog) KOBAL_LOG(" IPMIRequest completion code =" + hex2(code));
    if (code == kCodePending && PollKobalCmdComplete(kPendingPollRounds, sub)) {
        return IPMIReqBuf.ResponseBuffer[kCompletionCodeByte];
    }
    return result;
}

bool secureKobal::PollKobalCmdComplete(int rounds, uint8_t sub) {
    // Response data byte 2 of GetKOBALStatus: the asked command's status, 0 done, 2 still pending.
    constexpr unsigned kStatusByte = kResponseDataByte + 2;
    if (IsSessionActive() && rounds > 0) {
        for (int round = 0; round < rounds; ++round) {
            KOBAL_LOG("Polling Count " + std::to_string(round) + " \n ");
            sysio::sleep_seconds(kPollPauseSeconds);
            PollReqBuf = _WexoIPMICommandData{};
            PollReqBuf.RequestBuffer[kRequestDataByte + 1] = static_cast<uint8_t>(m_session.handle & 0xFF);
            PollReqBuf.RequestBuffer[kRequestDataByte + 2] = static_cast<uint8_t>(m_session.handle >> 8);
            PollReqBuf.RequestBuffer[kRequestDataByte + 3] = sub;
            const uint8_t result = OEMIPMIRequest(OEM_KOBAL_REQUEST, KOBAL_GET_STATUS, PollReqBuf, 8, 7);
            if (bKobalDebugLog) {
                KOBAL_LOG(" PollKobalCmdComplete IPMIResponse[" + hexBytes(PollReqBuf.ResponseBuffer, 7) + "]\n");
            }

            const uint8_t status = PollReqBuf.ResponseBuffer[kStatusByte];
            KOBAL_LOG("SubCmdStatus: " + hex2(status));
            if (result == kResultFailure) {
                KOBAL_LOG("GetKOBALStatus Command returned: FAILURE.  Breaking out of Poll Loop");
                break;
            }
            if (result == kResultSuccess) {
                // The caller reads the command's outcome from its own request record.
                IPMIReqBuf.ResponseBuffer[kCompletionCodeByte] = status;
                if (status != kCodePending) break;
                continue;
            }
            KOBAL_LOG(" PollKobalCmdComplete Response = " + std::string(1, static_cast<char>(result)));
        }
    }
    return PollReqBuf.ResponseBuffer[kStatusByte] == 0;
}

bool secureKobal::IsSessionActive() {
    if (m_session.bActive) return true;
    storeErrorInfo(TRAKO_NOSESSION);
    return false;
}
