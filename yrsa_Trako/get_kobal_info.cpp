// What the controller reports of the partitions a session sees: the masks of the occupied slots
// (Getpartitionindexinfo) and the name in one slot (GetPartitionInfo); and the removal of a dynamic partition by
// its name. Members of secureKobal.
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"

namespace {

// Data byte 3 of GetPartitionInfo: which kind of slot data byte 4 names.
constexpr uint8_t kStaticSlot = 0x00;
constexpr uint8_t kDynamicSlot = 0x80;
// Only the low eight slots of a mask are examined.
constexpr unsigned kSlots = 8;
// Response data bytes of a GetPartitionInfo answer that hold the partition's name.
constexpr unsigned kNameByte = 4;
constexpr unsigned kNameLength = 6;

// Asks GetPartitionInfo for one slot; true when the controller answered with success.
bool askPartitionInfo(secureKobal& kobal, uint8_t kind, unsigned slot) {
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, kobal.m_session.handle);
    KobalDataByte(IPMIReqBuf, 3) = kind;
    KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(slot);
    return kobal.IPMIRequest(KOBAL_GET_PARTITION_INFO, IPMIReqBuf, 9, 14) == 0;
}

// The partition name of a GetPartitionInfo answer: six characters, fewer where a zero byte occurs.
std::string reportedName() {
    std::string name;
    for (unsigned i = 0; i < kNameLength; ++i) {
        const uint8_t byte = KobalResponseDataByte(IPMIReqBuf, kNameByte + i);
        if (byte == 0) break;
        name.push_back(static_cast<char>(byte));
    }
    return name;
}

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr TrakoOperationLines kTableQueryLines{.failed = ""};

// Sends Getpartitionindexinfo and, when it succeeds, stores both masks (each read high byte first). The static
// mask is in response data bytes 2-3, the dynamic one in 6-7. Throws 2 without a session.
void queryPartitionMasks(secureKobal& kobal) {
    if (!kobal.IsSessionActive()) {
        KOBAL_LOG("KOBAL session not started");
        throw TRAKO_NOSESSION;
    }
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, kobal.m_session.handle);
    if (kobal.IPMIRequest(KOBAL_GET_PARTITION_INDEX_INFO, IPMIReqBuf, 7, 13) != 0) return;
    kobal.m_session.partMask = static_cast<uint16_t>(KobalResponseDataByte(IPMIReqBuf, 2) << 8 |
                                                     KobalResponseDataByte(IPMIReqBuf, 3));
    kobal.m_session.dynPartMask = static_cast<uint16_t>(KobalResponseDataByte(IPMIReqBuf, 6) << 8 |
                                                        KobalResponseDataByte(IPMIReqBuf, 7));
}

}  // namespace

uint16_t secureKobal::getPartIndexInfo() {
    return runOperation(uint16_t{0}, kTableQueryLines, [&] {
        TrakoTrace trace("getPartIndexInfo");
        queryPartitionMasks(*this);
        return m_session.partMask;
    });
}

uint16_t secureKobal::getDynPartIndexInfo() {
    return runOperation(uint16_t{0}, kTableQueryLines, [&] {
        TrakoTrace trace("getDynPartIndexInfo");
        queryPartitionMasks(*this);
        return m_session.dynPartMask;
    });
}

bool secureKobal::getPartInfo(uint16_t mask) {
    return runOperation(false, kTableQueryLines, [&] {
        TrakoTrace trace("getPartInfo");
        if (!IsSessionActive()) {
            KOBAL_LOG("KOBAL session not started");
            throw TRAKO_NOSESSION;
        }
        for (unsigned slot = 0; slot < kSlots; ++slot) {
            if ((mask & (1u << slot)) == 0) continue;
            if (!askPartitionInfo(*this, kStaticSlot, slot)) continue;
            const std::string name = reportedName();
            const uint16_t number = getPartIndex(name);
            // The table has rows up to 256 only; a larger number is no static partition the library knows.
            if (number == 0 || number > kKobalLastStaticPartition) {
                KOBAL_LOG("The partition name [" + name + "]is inconsistent with the standard.");
                continue;
            }
            kobalPartInfo[number].partMask = KobalSlotWireMask(slot);
            kobalPartInfo[number].isPresent = 1;
        }
        return true;
    });
}

bool secureKobal::getDynPartInfo(uint16_t mask) {
    return runOperation(false, kTableQueryLines, [&] {
        TrakoTrace trace("getDynPartInfo");
        if (!IsSessionActive()) {
            KOBAL_LOG("KOBAL session not started");
            throw TRAKO_NOSESSION;
        }
        for (unsigned slot = 0; slot < kSlots; ++slot) {
            if ((mask & (1u << slot)) == 0) continue;
            // Only the lowest slot: the drop box row describes one partition.
            if (askPartitionInfo(*this, kDynamicSlot, slot)) {
                kobalPartInfo[kDropBoxRow].partMask = KobalSlotWireMask(slot);
                kobalPartInfo[kDropBoxRow].isPresent = 1;
            }
            break;
        }
        return true;
    });
}

bool secureKobal::deleteDynPartWithName(const uint16_t& mask, const std::string& name) {
    return runOperation(false, kTableQueryLines, [&] {
        TrakoTrace trace("deleteDynPartWithName");
        if (!IsSessionActive()) {
            KOBAL_LOG("KOBAL session not started");
            throw TRAKO_NOSESSION;
        }
        for (unsigned slot = 0; slot < kSlots; ++slot) {
            if ((mask & (1u << slot)) == 0) continue;
            if (!askPartitionInfo(*this, kDynamicSlot, slot)) {
                KOBAL_LOG("secureKobal::deleteDynPartWithName GetPartitionInfo failed");
                continue;
            }
            const std::string reported = reportedName();
            KOBAL_LOG("deleteDynPartWithName partition name = " + reported);
            if (!sameIgnoringAsciiCase(reported, name)) continue;
            KOBAL_LOG(DeleteDropBox(static_cast<uint16_t>(1u << slot))
                          ? "deleteDynPartWithName DeleteDropBox successful"
                          : "deleteDynPartWithName DeleteDropBox failed");
            break;
        }
        return true;
    });
}
