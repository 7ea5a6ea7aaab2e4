// Drop boxes: the dynamic partition "SECUPD" the controller creates to receive the files of one staging copy.
// Members of secureKobal.
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/mount_partition.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"

#include <cstddef>

namespace {

// A drop box's size travels in units of 32 KiB, rounded up, in a 16-bit field.
constexpr uint64_t kDropBoxUnitBytes = 32768;
constexpr uint64_t kMaxDropBoxUnits = 0xFFFF;
constexpr uint64_t kMaxDropBoxBytes = 2147483648ULL;  // 2 GiB
// Data byte 11 of CreateDynamicPartition.
constexpr uint8_t kCreateFlags = 0x40;
constexpr size_t kNameBytes = 6;
constexpr unsigned kSlots = 8;

// Data bytes 3-4 of DeleteDynamicPartition: a host-order mask, high byte first.
void putMaskHighByteFirst(uint16_t mask) {
    KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(mask >> 8);
    KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(mask & 0xFF);
}

// The mask of the lowest slot (0-7) set in `slots`; 0 when none is.
uint16_t lowestSlotMask(uint16_t slots) {
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        if ((slots & (1u << slot)) != 0) return static_cast<uint16_t>(1u << slot);
    }
    return 0;
}

}  // namespace

bool secureKobal::CreateDropBox(const char* name, uint32_t size, uint32_t* granted) {
    // What a failure after the controller accepted the creation must undo: the partition that appeared, when one
    // did (host-order mask; 0 names none).
    bool undoCreation = false;
    uint16_t createdSlot = 0;
    uint32_t grantedBytes = 0;

    const bool created = runOperation(false, {"CreateDropBox failed"}, [&] {
        TrakoTrace trace("CreateDropBox");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("CreateDropBox called with NO active session");
            throw TRAKO_NOSESSION;
        }
        const uint16_t before = getDynPartIndexInfo();

        IPMIReqBuf = _WexoIPMICommandData{};
        // The first six characters of the name, without a terminator.
        for (size_t i = 0; name != nullptr && i < kNameBytes && name[i] != '\0'; ++i) {
            KobalDataByte(IPMIReqBuf, 5 + static_cast<unsigned>(i)) = static_cast<uint8_t>(name[i]);
        }
        if (size > kMaxDropBoxBytes) {
            KOBAL_LOG("TRAKO size greater than 2GB");
            throw TRAKO_DROPBOXTOOLARGE;
        }
        const uint64_t units = (size + kDropBoxUnitBytes - 1) / kDropBoxUnitBytes;
        // Just below 2 GiB the unit count is 65,536, which the 16-bit field would carry as 0.
        if (units > kMaxDropBoxUnits) {
            KOBAL_LOG("TRAKO size needs more than 65535 units of 32 KiB");
            throw TRAKO_DROPBOXTOOLARGE;
        }
        PutKobalSessionHandle(IPMIReqBuf, m_session.handle);
        KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(units & 0xFF);
        KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(units >> 8);
        KobalDataByte(IPMIReqBuf, 11) = kCreateFlags;
        if (IPMIRequest(KOBAL_CREATE_DYNAMIC_PARTITION, IPMIReqBuf, 14, 9) != 0) {
            KOBAL_LOG("CreateDropBox failed");
            throw TRAKO_CREATEDYNPARTFAILED;
        }
        KOBAL_LOG("CreateDynamicPartition succeeded");

        const uint16_t after = getDynPartIndexInfo();
        if (after == before) {
            KOBAL_LOG("getDynPartIndexInfo BitMap = 0. Partition Invalid");
            kobalPartInfo[kDropBoxRow].partMask = 0;
            undoCreation = true;
            throw TRAKO_DYNMASKZERO;
        }
        KOBAL_LOG("getDynPartIndexInfo BitMap != 0. Partition is Valid");
        createdSlot = lowestSlotMask(static_cast<uint16_t>(after & ~before));

        // Row 0 may still hold the mask of an earlier drop box: a failed lookup must not pass that off as the new
        // one.
        kobalPartInfo[kDropBoxRow].partMask = 0;
        getDynPartInfo(static_cast<uint16_t>(after ^ before));
        m_mountedDevice = kobalPartInfo[kDropBoxRow].volumeLabel;
        if (kobalPartInfo[kDropBoxRow].partMask != 0) {
            grantedBytes = static_cast<uint32_t>(units * kDropBoxUnitBytes);
            KOBAL_LOG("CreateDropBox succeeded");
            return true;
        }
        KOBAL_LOG("DynPartInfo bitmap = 0");
        undoCreation = true;
        throw TRAKO_DYNMASKZERO;
    });

    if (granted != nullptr) *granted = created ? grantedBytes : 0;
    if (!created && undoCreation) {
        try {
            KOBAL_LOG("Deleting created partition");
            // Names the partition that appeared, or none (zeros): never what an earlier request left in the record.
            IPMIReqBuf = _WexoIPMICommandData{};
            PutKobalSessionHandle(IPMIReqBuf, m_session.handle);
            putMaskHighByteFirst(createdSlot);
            if (IPMIRequest(KOBAL_DELETE_DYNAMIC_PARTITION, IPMIReqBuf, kDeleteDynamicPartitionInCreateRequestLength,
                            kDeleteDynamicPartitionInCreateResponseLength) != 0) {
                KOBAL_LOG("DeleteDynamicPartition failed");
            }
        } catch (...) {
            // Out of memory while logging: the error number stays 35 all the same.
        }
    }
    return created;
}

bool secureKobal::DeleteDropBox(uint16_t mask) {
    return runOperation(false, {"DeleteDropBox failed"}, [&] {
        TrakoTrace trace("DeleteDropBox");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("DeleteDropBox called with NO active session");
            throw TRAKO_NOSESSION;
        }
        // Row 0 keeps its mask in wire order already; a mask given is in host order.
        const uint16_t wire = mask != 0 ? swapBytes(mask) : kobalPartInfo[kDropBoxRow].partMask;
        if (const std::vector<std::string> standing = standingMounts(0, wire); !standing.empty()) {
            // The controller would take the disk from under the mount: its folder would stay a mount point of a
            // partition that no longer exists. It stays for a later try, at the latest the next start-up's.
            KOBAL_LOG("The drop box is still mounted on " + standing.front() + ": it is not deleted");
            throw TRAKO_DETACHFAILED;
        }
        // Nor while its disk is held in another mount namespace, or by a program in a volume of it unmounted lazily.
        // The disk is not kept open across the request, for the reason the detach gives (holdBackDetachWhileHeld):
        // a controller that honours the host's lock on a removable disk would refuse to take it away.
        if (const std::vector<std::string> held = heldStagingDisks(0, wire); !held.empty()) {
            KOBAL_LOG("The drop box is still in use: " + held.front() + ": it is not deleted");
            throw TRAKO_DETACHFAILED;
        }
        PutKobalSessionHandle(IPMIReqBuf, m_session.handle);
        if (mask != 0) {
            KOBAL_LOG("DeleteDropBox 0 != iBitMap ");
            putMaskHighByteFirst(mask);
        } else {
            KOBAL_LOG("DeleteDropBox 0 == iBitMap ");
            // Sent low-order byte first.
            KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(wire & 0xFF);
            KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(wire >> 8);
        }
        if (IPMIRequest(KOBAL_DELETE_DYNAMIC_PARTITION, IPMIReqBuf, 11, 11) != 0) {
            KOBAL_LOG("DeleteDynamicPartition failed");
            throw TRAKO_DELETEDYNPARTFAILED;
        }
        KOBAL_LOG("DeleteDynamicPartition succeeded");
        KOBAL_LOG("DeleteDropBox succeeded");
        return true;
    });
}
