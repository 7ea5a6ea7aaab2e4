#pragma once

// The NVMe pieces of the Ravox 12 adapter: the encapsulation frame that carries an Identify Controller command
// through the controller, the fields read from its answer, and the reading of version texts for the reboot check.

#include "drivesmith/storelib8_records.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace ravox12 {

inline constexpr uint32_t kIdentifySize = 4096;

// The SL8_NVME_ENCAP_PASSTHRU frame.
inline constexpr uint32_t kEncapFrameSize = 160;
inline constexpr std::size_t kEncapDeviceId = 10, kEncapFixedByte = 14, kEncapFixedWord = 16,
                             kEncapCommandLength = 20, kEncapCommand = 24;
inline constexpr uint32_t kNvmeCommandSize = 64;
inline constexpr uint8_t kIdentifyOpcode = 0x06;
inline constexpr uint32_t kCnsController = 1;
inline constexpr std::size_t kCommandDword10 = 40;  // within the submission queue entry

inline void BuildIdentifyFrame(uint8_t (&frame)[kEncapFrameSize], uint32_t deviceId) {
    std::memset(frame, 0, sizeof frame);
    frame[0] = 0x39;
    sl8::Put32(frame, 4, kEncapFrameSize);
    sl8::Put16(frame, kEncapDeviceId, static_cast<uint16_t>(deviceId));
    frame[kEncapFixedByte] = 2;
    sl8::Put32(frame, kEncapFixedWord, 0x00100003);
    sl8::Put16(frame, kEncapCommandLength, kNvmeCommandSize);
    frame[kEncapCommand] = kIdentifyOpcode;
    sl8::Put32(frame, kEncapCommand + kCommandDword10, kCnsController);
}

// Whether the drive failed the NVMe command the library delivered, from the status block of a command that
// returned 0 with a zero SLStatus. `nvmeStatus` gets the completion's status field. An error response too short to
// hold a completion entry cannot say the command succeeded, so it counts as a failure.
inline bool NvmeCommandFailed(const _SL8_RSP_STATUS_T& status, uint32_t& nvmeStatus) {
    nvmeStatus = 0;
    const uint16_t errorBytes = sl8::Get16(status.bytes, sl8::status::kNvmeErrorCount);
    if (errorBytes == 0) return false;
    if (errorBytes < sl8::status::kNvmeCompletionSize) return true;
    nvmeStatus = sl8::Get32(status.bytes, sl8::status::kNvmeCompletionDword3) >> 17;
    return nvmeStatus != 0;
}

// Identify Controller fields.
inline constexpr std::size_t kSerial = 4, kSerialSize = 20, kModel = 24, kModelSize = 40, kRevision = 64,
                             kRevisionSize = 8, kFrmw = 260, kMtfa = 270;

// A fixed-width text of the Identify data: trimmed of surrounding white space, then stripped of NUL characters,
// which no result document may carry.
inline std::string IdentifyText(const uint8_t* identify, std::size_t offset, std::size_t width) {
    std::string text =
        CStringUtils::trim_string(std::string(reinterpret_cast<const char*>(identify + offset), width));
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}
inline std::string SerialNumber(const uint8_t* identify) { return IdentifyText(identify, kSerial, kSerialSize); }
inline std::string ModelNumber(const uint8_t* identify) { return IdentifyText(identify, kModel, kModelSize); }
inline std::string FirmwareRevision(const uint8_t* identify) {
    return IdentifyText(identify, kRevision, kRevisionSize);
}
// FRMW bit 4: the firmware can be activated without a reset.
inline uint32_t ActivationWithoutReset(const uint8_t* identify) { return (identify[kFrmw] >> 4) & 1; }
// MTFA: the longest activation time, in units of 100 ms.
inline uint32_t MaxActivationTime(const uint8_t* identify) { return sl8::Get16(identify, kMtfa); }

// Reads a whole text as "%d.%d.%d.%d": up to four integers, the missing ones 0. Nothing when the text does not
// start with a number, when a number is too large for an int, or when anything is left behind the numbers.
inline std::optional<std::array<int, 4>> WholeVersionNumbers(const std::string& text) {
    std::array<int, 4> numbers{};
    const char* p = text.data();
    const char* end = p + text.size();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            if (p == end) return numbers;
            if (*p != '.') return std::nullopt;
            ++p;
        }
        while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
        if (p != end && *p == '+' && p + 1 != end && *(p + 1) != '-') ++p;
        int value = 0;
        const auto [next, error] = std::from_chars(p, end, value);
        if (error != std::errc()) return std::nullopt;
        numbers[i] = value;
        p = next;
    }
    if (p != end) return std::nullopt;
    return numbers;
}

// Whether the drive runs the package's version. Two texts that are numbers compare as four numbers ("1.2.3" is
// "1.2.3.0"); otherwise the trimmed texts must be equal: NVMe revisions are often no number ("GPJA0B3Q"), and read
// as numbers any two of them would be 0.0.0.0, so a drive still running its old revision would pass for updated.
// An empty text names no version and matches nothing.
inline bool SameVersion(const std::string& packageVersion, const std::string& driveRevision) {
    const std::string package = CStringUtils::trim_string(packageVersion);
    const std::string drive = CStringUtils::trim_string(driveRevision);
    if (package.empty() || drive.empty()) return false;
    const std::optional<std::array<int, 4>> packageNumbers = WholeVersionNumbers(package);
    const std::optional<std::array<int, 4>> driveNumbers = WholeVersionNumbers(drive);
    if (packageNumbers && driveNumbers) return *packageNumbers == *driveNumbers;
    return package == drive;
}

}  // namespace ravox12
