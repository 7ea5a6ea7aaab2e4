/*
 * Prepares a caller's record for a request and copies bounded data into its two buffers. The view
 * owns nothing and writes straight into the caller's memory, so the record must outlive it.
 */
#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include "yrsa_wexoipmi/wexo_ipmi_log.h"

#include <cstring>

CWexoIPMICommandData::CWexoIPMICommandData(_WexoIPMICommandData* record)
    : mData(record), mConfiguration(record->Configuration) {
    // A reused record would otherwise still show bytes of its previous answer. ResponseLength is
    // not reset here.
    std::memset(mData->ResponseBuffer, 0, sizeof(mData->ResponseBuffer));
    if (mData->Configuration != nullptr) {
        mData->Configuration->PollingByte = 0;
        mData->Configuration->PollingStatus = 0;
    }
}

void CWexoIPMICommandData::SetRequestBufferData(const unsigned char* src, unsigned length) {
    if (length > kWexoIPMIMaxBufferLength) {
        WEXOIPMI_LOG(WexoLogInfo, "CWexoIPMICommandData::SetRequestBufferData(), Requested Buffer length is greater "
                                  "than Maximum Request length");
        return;
    }
    mData->RequestLength = length;
    // With a null src the length changes and the buffer keeps its bytes.
    if (src != nullptr) std::memcpy(mData->RequestBuffer, src, length);
}

void CWexoIPMICommandData::SetResponseBufferData(const unsigned char* src, unsigned length) {
    if (length > kWexoIPMIMaxBufferLength) {
        WEXOIPMI_LOG(WexoLogInfo, "CWexoIPMICommandData::SetResponseBufferData(), Response length is greater than "
                                  "Maximum Buffer length");
        return;
    }
    mData->ResponseLength = length;
    if (src != nullptr) std::memcpy(mData->ResponseBuffer, src, length);
}

bool CWexoIPMICommandData::IsPollingRequired() const {
    // The constructor zeroes this field in the record's own configuration, so there 0xFFFFFFFF is
    // seen only when it was set after the view was made.
    if (GetPollingByte() == 0xFFFFFFFFu) {
        WEXOIPMI_LOG(WexoLogInfo, "CWexoIPMICommandData::IsPollingRequired(), Polling is not required");
        return false;
    }
    WEXOIPMI_LOG(WexoLogInfo, "CWexoIPMICommandData::IsPollingRequired(), Polling is required");
    return true;
}
