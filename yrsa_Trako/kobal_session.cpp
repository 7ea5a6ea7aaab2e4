// Kobal sessions and controller queries: members of secureKobal.
#include "yrsa_Trako/kobal_session.h"

#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"

#include <algorithm>

int32_t GenerationType = -1;

namespace {

// Watchdog request forms of the two session begins (data byte 1).
constexpr uint8_t kPlainBegin = 0;
constexpr uint8_t kExtendedBegin = 2;

// The component ID of the one package that may stage while the embedded maintenance feature is in recovery.
constexpr char kRecoveryBypassComponentId[] = "28897";
// Access state: the embedded maintenance feature (Qoro) is in recovery.
constexpr uint8_t kAccessStateQoroRecovery = 2;

// Response data byte of the generation answer that carries the generation code.
constexpr unsigned kGenerationCodeByte = 5;

// Controller state flag requests: data byte 3.
constexpr uint8_t kStateFlagSelector = 0;

// Response data bytes of a power-supply data answer.
constexpr unsigned kPsuPresenceByte = 21;
constexpr unsigned kPsuVersionByte = 6;
constexpr unsigned kPsuTextByte = 10;
constexpr unsigned kPsuTextLength = 8;
// Response data byte of a system info parameters answer that holds the power-supply count.
constexpr unsigned kPsuCountByte = 8;

// A request the session begins send: the form in data byte 1, the watchdog seconds in data bytes 2-3, low byte
// first.
void fillBegin(uint8_t form, uint16_t watchdogSeconds) {
    IPMIReqBuf = _WexoIPMICommandData{};
    KobalDataByte(IPMIReqBuf, 1) = form;
    KobalDataByte(IPMIReqBuf, 2) = static_cast<uint8_t>(watchdogSeconds & 0xFF);
    KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(watchdogSeconds >> 8);
}

// The staging error number of a refused session begin: older servers have no Kobal to speak of.
eTrakoErrorCode refusedSessionError() {
    return secureKobal::GetSystemGeneration() == kGenerationPrePellow ? TRAKO_SESSIONFAILED_PREPELLOW
                                                                      : TRAKO_SESSIONFAILED;
}

}  // namespace

SystemGenerationOfCode GenerationTypeForCode(uint8_t code) {
    // Tested in this order: the ranges of the newer generations lie inside what would otherwise be Quorvin.
    if (code < 0x0F) return {kGenerationPrePellow, "It is a pre Pellow system"};
    if (code >= 0x70 && code <= 0x72) return {kGenerationUldane, "It is a Uldane system"};
    if (code >= 0x60 && code <= 0x62) return {kGenerationTarsel, "It is a Tarsel system"};
    if (code >= 0x50 && code <= 0x52) return {kGenerationTavik, "It is a Tavik system"};
    if (code >= 0x40 && code <= 0x42) return {kGenerationSumbra, "It is a Sumbra system"};
    if (code >= 0x30 && code <= 0x32) return {kGenerationRastel, "It is a Rastel system"};
    if (code <= 0x15) return {kGenerationPellow, nullptr};
    return {kGenerationQuorvin, "Quorvin or Quorvin Plus System"};
}

int32_t RequestSystemGeneration() {
    // The record is filled over what the last request left: only the two command bytes are sent. The
    // configuration pointer the IPMI library stored there may belong to a session released since, so it goes
    // back to null (the library's default), as in every record the other senders clear.
    IPMIReqBuf.Configuration = nullptr;
    IPMIReqBuf.RequestLength = 2;
    IPMIReqBuf.ResponseLength = 9;
    IPMIReqBuf.RequestBuffer[0] = kOrlixOemNetFn;
    IPMIReqBuf.RequestBuffer[1] = kOemCmdSystemGeneration;
    // Without an answer the response area is not the controller's: a lost request fails like a refused one, and so
    // does an answer that ends before the generation code.
    if (!ProcessIPMIReuestResponseUsingWexoIPMI(IPMIReqBuf) || KobalCompletionCode(IPMIReqBuf) != 0 ||
        IPMIReqBuf.ResponseLength < kKobalCompletionCodeByte + 1 + kGenerationCodeByte + 1) {
        KOBAL_LOG("Get System Generation Failed");
        return kGenerationPrePellow;
    }
    KOBAL_LOG("Get System Generation Succesfull");
    const SystemGenerationOfCode generation = GenerationTypeForCode(KobalResponseDataByte(IPMIReqBuf, kGenerationCodeByte));
    if (generation.line != nullptr) KOBAL_LOG(generation.line);
    return generation.type;
}

int32_t secureKobal::GetSystemGeneration() {
    KOBAL_LOG("Entering GetSystemGeneration");
    if (GenerationType != -1) {
        KOBAL_LOG("GetSystemGeneration : Returning Cached Value:" + std::to_string(GenerationType));
        return GenerationType;
    }
    return RequestSystemGeneration();
}

bool secureKobal::BeginKobalSession(uint16_t watchdogSeconds) {
    return runOperation(false, {"BeginKobalSession failed"}, [&] {
        TrakoTrace trace("BeginKobalSession");
        if (IsSessionActive()) {
            KOBAL_LOG("Session is already active");
            throw TRAKO_SESSIONACTIVE;
        }
        storeErrorInfo(TRAKO_SUCCESS);
        fillBegin(kPlainBegin, watchdogSeconds);
        if (IPMIRequest(KOBAL_BEGIN_SESSION, IPMIReqBuf, 8, 9) != 0) {
            KOBAL_LOG("Error starting session");
            throw refusedSessionError();
        }
        KOBAL_LOG("Session started successfully");
        m_session.bActive = true;
        return true;
    });
}

bool secureKobal::BeginKobalSessionExtended(uint16_t watchdogSeconds) {
    return runOperation(
        false,
        {.failed = "BeginKOBALSessionExtended failed",
         .internalError = "BeginKOBALSessionExtended TRAKO internal error"},
        [&] {
            TrakoTrace trace("BeginKobalSessionExtended");
            // Unlike the plain form, an open session is what the caller wanted: nothing to do.
            if (IsSessionActive()) {
                KOBAL_LOG("BeginKOBALSessionExtended Session is already active");
                return true;
            }
            storeErrorInfo(TRAKO_SUCCESS);
            fillBegin(kExtendedBegin, watchdogSeconds);
            if (IPMIRequest(KOBAL_BEGIN_SESSION_EXTENDED, IPMIReqBuf, 8, 9) != 0) {
                KOBAL_LOG("BeginKOBALSessionExtended Error starting session");
                throw refusedSessionError();
            }
            KOBAL_LOG("Session started successfully using BeginKOBALSessionExtended command");
            m_session.bActive = true;
            return true;
        });
}

bool secureKobal::EndKobalSession() {
    return runOperation(false, {"EndKobalSession failed"}, [&] {
        TrakoTrace trace("EndKobalSession");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("No Active Session Found");
            throw TRAKO_NOSESSION;
        }
        PutKobalSessionHandle(IPMIReqBuf, m_session.handle);
        if (IPMIRequest(KOBAL_END_SESSION, IPMIReqBuf, 7, 5) != 0) {
            KOBAL_LOG("EndKobalSession failed");
            throw TRAKO_ENDSESSIONFAILED;
        }
        // The masks belong to the session: a later session learns its own.
        m_session = sessionHandle{};
        KOBAL_LOG("EndKobalSession succeeded");
        return true;
    });
}

int32_t secureKobal::GetKobalType() {
    return runOperation(0, {"GetKobalType failed"}, [&] {
        TrakoTrace trace("GetKobalType");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (OEMIPMIRequest(OEM_KOBAL_TYPE, 0, IPMIReqBuf, 4, 6) != 0) {
            KOBAL_LOG("There is no kobal present on this system.");
            throw TRAKO_NOKOBALPRESENT;
        }
        int32_t type = 0;  // any other byte: no usable Kobal
        switch (KobalResponseDataByte(IPMIReqBuf, 0)) {
        case 0: type = 1; break;
        case 1: type = 2; break;
        case 2: type = 3; break;
        default: break;
        }
        storeErrorInfo(TRAKO_SUCCESS);
        return type;
    });
}

bool secureKobal::IsKobalEnabled() {
    return runOperation(false, {"IsKobalEnabled failed"}, [&] {
        TrakoTrace trace("IsKobalEnabled");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (OEMIPMIRequest(OEM_KOBAL_ACCESS_STATE, 0, IPMIReqBuf, 4, 6) != 0) {
            KOBAL_LOG("The getKobalAccessState IPMI command failed.");
            throw TRAKO_ACCESSSTATEFAILED;
        }
        const uint8_t state = KobalResponseDataByte(IPMIReqBuf, 0);
        if (state == 0) {
            storeErrorInfo(TRAKO_SUCCESS);
            return true;
        }
        if (byPassRecoveryState()) {
            KOBAL_LOG("Qoro recovery state by pass is true.");
            if (state == kAccessStateQoroRecovery) {
                KOBAL_LOG("Qoro is in recovery state.");
                // Later readers of the record see the state the bypass grants.
                IPMIReqBuf.ResponseBuffer[3] = 0;
                storeErrorInfo(TRAKO_SUCCESS);
                return true;
            }
        }
        storeErrorInfo(TRAKO_SUCCESS);
        return false;
    });
}

bool secureKobal::byPassRecoveryState() {
    std::string componentId;
    if (!get_comp_id(componentId)) {
        KOBAL_LOG("byPassRecoveryState: Could not get Component ID");
        return false;
    }
    KOBAL_LOG("byPassRecoveryState: Component ID is " + componentId);
    if (componentId == kRecoveryBypassComponentId) {
        KOBAL_LOG("byPassRecoveryState: Component ID Matched for recovery state bypass.");
        return true;
    }
    KOBAL_LOG("byPassRecoveryState: Component ID Didn't match for recovery state bypass.");
    return false;
}

uint8_t secureKobal::iSQuorvinOrlix() {
    return runOperation(uint8_t{1}, {.failed = "", .internalError = "iSQuorvinOrlix func - TRAKO internal error"},
                        [&] {
                            KOBAL_LOG("Function secureKobal::iSQuorvinOrlix started");
                            IPMIReqBuf = _WexoIPMICommandData{};
                            const uint8_t result = OEMIPMIRequest(OEM_CAPABILITY_QUERY, 4, IPMIReqBuf, 3, 23);
                            KOBAL_LOG(result != 0 ? "Function secureKobal::iSQuorvinOrlix failed closed"
                                                  : "Function secureKobal::iSQuorvinOrlix closed");
                            return result;
                        });
}

int32_t secureKobal::setStateFlag(uint8_t value) {
    return runOperation(1, {"setStateFlag failed"}, [&] {
        TrakoTrace trace("setStateFlag");
        IPMIReqBuf = _WexoIPMICommandData{};
        PutKobalSessionHandle(IPMIReqBuf, m_session.handle);
        KobalDataByte(IPMIReqBuf, 3) = kStateFlagSelector;
        KobalDataByte(IPMIReqBuf, 4) = value;
        if (IPMIRequest(KOBAL_SET_STATE_FLAG, IPMIReqBuf, 7, 7) != 0) {
            KOBAL_LOG("IPMI call for setStateFlag failed.");
            throw TRAKO_SETSTATEFLAGFAILED;
        }
        storeErrorInfo(TRAKO_SUCCESS);
        return 0;
    });
}

int32_t secureKobal::getPSCount(int32_t& count) {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kIpmiAppNetFn;
    record.RequestBuffer[1] = kAppCmdGetSystemInfoParameters;
    KobalDataByte(record, 0) = 0x00;
    KobalDataByte(record, 1) = 0xEA;  // parameter: power-supply count
    record.RequestLength = 6;
    record.ResponseLength = 30;
    if (!ProcessIPMICommand(record)) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    count = KobalResponseDataByte(record, kPsuCountByte);
    return 0;
}

int32_t secureKobal::getPSUVersion(uint8_t index, uint32_t& version, std::string& text, uint32_t& flag) {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = kOemCmdPowerSupplyData;
    KobalDataByte(record, 0) = 0x0A;
    KobalDataByte(record, 1) = index;
    record.RequestLength = 4;
    record.ResponseLength = 30;
    if (!ProcessIPMICommand(record)) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    const bool present = (KobalResponseDataByte(record, kPsuPresenceByte) & 0x01) != 0;
    const bool identified = KobalResponseDataByte(record, 1) != 0 || KobalResponseDataByte(record, 2) != 0;
    flag = present && identified ? 1 : 0;
    version = 0;
    for (unsigned i = 0; i < 4; ++i) {
        version |= static_cast<uint32_t>(KobalResponseDataByte(record, kPsuVersionByte + i)) << (8 * i);
    }
    text.clear();
    for (unsigned i = 0; i < kPsuTextLength; ++i) {
        const uint8_t byte = KobalResponseDataByte(record, kPsuTextByte + i);
        if (byte == 0) break;
        text.push_back(static_cast<char>(byte));
    }
    return 0;
}
