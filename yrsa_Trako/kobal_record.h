#pragma once

// Byte access to a Kobal request record in the notation every sender uses: data byte i is request byte 2 + i
// (after network function and command), response data byte i is response byte 3 + i (after network function,
// command and completion code). The indices are the senders' own constants, well inside the record's buffers.

#include "yrsa_wexoipmi/wexo_ipmi_command_data.h"

#include <cstdint>

inline constexpr unsigned kKobalCompletionCodeByte = 2;

inline uint8_t& KobalDataByte(_WexoIPMICommandData& record, unsigned i) { return record.RequestBuffer[2 + i]; }

inline uint8_t KobalResponseDataByte(const _WexoIPMICommandData& record, unsigned i) {
    return record.ResponseBuffer[3 + i];
}

inline uint8_t KobalCompletionCode(const _WexoIPMICommandData& record) {
    return record.ResponseBuffer[kKobalCompletionCodeByte];
}

// The session handle in data bytes 1-2, low byte first, as every in-session request carries it.
inline void PutKobalSessionHandle(_WexoIPMICommandData& record, uint16_t handle) {
    KobalDataByte(record, 1) = static_cast<uint8_t>(handle & 0xFF);
    KobalDataByte(record, 2) = static_cast<uint8_t>(handle >> 8);
}
