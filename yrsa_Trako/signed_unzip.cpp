// The secure update by a signed archive (Kobal sub-commands 32, 34 and 35 around a drop box the controller
// provides) and the population and deletion of the drop box without a hand-over. Members of secureKobal and
// UpdRollbackWrapper.
#include "yrsa_Trako/complete_copy_file.h"
#include "yrsa_Trako/copy_manifest.h"
#include "yrsa_Trako/drop_box_fill.h"
#include "yrsa_Trako/file_digests.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace {

constexpr char kSignatureSuffix[] = ".sig";
constexpr char kPackageXml[] = "package.xml";

constexpr uint64_t kUnitBytes = 32768;
// On ESXi a drop box is never smaller than 32 MiB.
constexpr uint64_t kEsxiSmallestDropBox = 33554432;

// BeginSecureUpdate: data bytes 3-4 carry 1200 (0x04B0), low byte first; the size travels in 32 KiB units.
constexpr uint16_t kBeginValue = 1200;
constexpr uint16_t kBeginRequestLength = 12;
constexpr uint16_t kBeginResponseLength = 8;
constexpr uint16_t kProcessRequestLength = 29;
constexpr uint16_t kProcessResponseLength = 6;
constexpr unsigned kProcessDigestByte = 5;
constexpr size_t kMd5Bytes = 16;
constexpr uint16_t kEndRequestLength = 9;
constexpr uint16_t kEndResponseLength = 6;

// The drop-box size for the host: on ESXi raised to its smallest drop box.
uint64_t forHost(int32_t osType, uint64_t size) {
    if (osType != ESXi || size >= kEsxiSmallestDropBox) return size;
    KOBAL_LOG("Resetting PayloadSize for ESXi");
    return kEsxiSmallestDropBox;
}

// The controller's verdict on a secure-update request. A request that got no response at all is no success,
// although its record still shows completion code 0.
bool accepted(uint8_t result, const std::string& failureLine) {
    if (result == 0) return true;
    const uint8_t code = KobalCompletionCode(IPMIReqBuf);
    if (code == 0) {
        KOBAL_LOG(failureLine + "no response");
    } else {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", code);
        KOBAL_LOG(failureLine + "Return Code - 0x" + text);
    }
    return false;
}

// The 16 bytes of an MD5 text, two hexadecimal digits a byte, either case; false for anything else.
bool md5Bytes(const std::string& text, uint8_t (&bytes)[kMd5Bytes]) {
    if (text.size() != 2 * kMd5Bytes) return false;
    for (size_t i = 0; i < kMd5Bytes; ++i) {
        const char* pair = text.data() + 2 * i;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(pair, pair + 2, value, 16);
        if (ec != std::errc() || end != pair + 2) return false;
        bytes[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// The drop box the controller provided, mounted by the secure update: whatever way the update ends, it is
// unmounted and its host entries cleared, these only once nothing of a drop box's disk is mounted any more.
class DropBoxMount {
public:
    explicit DropBoxMount(secureKobal& kobal) : kobal_(kobal) {}
    ~DropBoxMount() {
        try {
            unmount();
        } catch (...) {
            // Nothing may leave a destructor; the failure is in the log.
        }
    }
    DropBoxMount(const DropBoxMount&) = delete;
    DropBoxMount& operator=(const DropBoxMount&) = delete;

    void mounted() { mounted_ = true; }
    // False when the drop box stays mounted, here or elsewhere; the next call (at the latest the destructor's)
    // tries again.
    bool unmount() {
        if (!mounted_) return true;
        if (!kobal_.unmountDynPartition()) return false;
        // The clean-up removes the SCSI entries of the disk labelled as a drop box, whichever that is: a disk taken
        // from under a mount would lose what the host has not written yet.
        if (const std::vector<std::string> standing = kobal_.partitionHolders(0, kAllStagingSlots);
            !standing.empty()) {
            KOBAL_LOG("The drop box is still mounted on " + standing.front() + ": its SCSI entries stay");
            return false;
        }
        kobal_.ESX_RemoveEntries(0, kobalPartInfo[kDropBoxRow].partMask, 0);
        mounted_ = false;
        return true;
    }

private:
    secureKobal& kobal_;
    bool mounted_ = false;
};

}  // namespace

bool secureKobal::beginSecureUpdate(sessionHandle session, uint32_t payloadSize) {
    const uint32_t units = payloadSize / kUnitBytes;
    KOBAL_LOG("beginSecureUpdate : Payload Size : " + std::to_string(units));
    if (units > UINT16_MAX) {
        // The field has 16 bits: a cut-down size would announce a drop box too small for the payload.
        KOBAL_LOG("beginSecureUpdate : the payload size does not fit the request");
        return false;
    }
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, session.handle);
    KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(kBeginValue & 0xFF);
    KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(kBeginValue >> 8);
    KobalDataByte(IPMIReqBuf, 6) = static_cast<uint8_t>(units & 0xFF);
    KobalDataByte(IPMIReqBuf, 7) = static_cast<uint8_t>(units >> 8);
    if (!accepted(IPMIRequest(KOBAL_BEGIN_SECURE_UPDATE, IPMIReqBuf, kBeginRequestLength, kBeginResponseLength),
                  "beginSecureUpdate : pfnBeginSecureUpdate failed : ")) {
        return false;
    }
    KOBAL_LOG("beginSecureUpdate Succeeded");
    return true;
}

bool secureKobal::processSecureUpdate(sessionHandle session, std::string digest) {
    uint8_t bytes[kMd5Bytes] = {};
    if (!md5Bytes(digest, bytes)) {
        KOBAL_LOG("processSecureUpdate : the digest is no MD5 text: " + digest);
        return false;
    }
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, session.handle);
    for (size_t i = 0; i < kMd5Bytes; ++i) {
        KobalDataByte(IPMIReqBuf, kProcessDigestByte + static_cast<unsigned>(i)) = bytes[i];
    }
    return accepted(IPMIRequest(KOBAL_PROCESS_SECURE_UPDATE, IPMIReqBuf, kProcessRequestLength, kProcessResponseLength),
                    "processSecureUpdate : pfnProcessSecureUpdate failed : ");
}

bool secureKobal::endSecureUpdate(sessionHandle session) {
    IPMIReqBuf = _WexoIPMICommandData{};
    PutKobalSessionHandle(IPMIReqBuf, session.handle);
    if (!accepted(IPMIRequest(KOBAL_END_SECURE_UPDATE, IPMIReqBuf, kEndRequestLength, kEndResponseLength),
                  "endSecureUpdate : pfnEndSecureUpdate failed : ")) {
        return false;
    }
    KOBAL_LOG("endSecureUpdate Succeeded");
    return true;
}

bool secureKobal::populateDynPart(std::ostringstream* manifest) {
    try {
        const auto fail = [](const char* line) {
            KOBAL_LOG(line);
            throw TRAKO_DROPBOXFAILED;
        };
        if (manifest == nullptr || m_cfgList.empty()) fail("The copy list holds no archive");
        const cfgEntry& entry = m_cfgList.front();
        const std::string mountPoint = DynMountPoint;
        if (doCopy(mountPoint, entry.destination, entry.source, entry.mode) < 0) fail("doCopy of Payload zip failed");
        KOBAL_LOG("doCopy of Payload zip succeeded");
        if (doCopy(mountPoint, entry.destination + kSignatureSuffix, entry.source + kSignatureSuffix, entry.mode) < 0) {
            fail("doCopy of Signature file failed");
        }
        KOBAL_LOG("doCopy of Signature file succeeded");
        // package.xml goes beside the archive: into the destination's first folder, or to the drop box's top.
        const size_t separator = entry.destination.find_first_of("/\\");
        const std::string packageDestination =
            (separator == std::string::npos ? std::string() : entry.destination.substr(0, separator + 1)) + kPackageXml;
        if (doCopy(mountPoint, packageDestination, kPackageXml, entry.mode) < 0) fail("doCopy of Package XML file failed");
        KOBAL_LOG("doCopy of Package XML file succeeded");
        if (!AddCfgEntry(*manifest, entry, false)) fail("AddCfgEntry failed");
        return true;
    } catch (...) {
        try {
            KOBAL_LOG("populateDynPart failed");
        } catch (...) {
            // No memory for the line: the result says it all.
        }
        return false;
    }
}

bool secureKobal::CompleteSignedUnzip() {
    static md5wrapper md5;
    KOBAL_LOG("CompleteSighnedUnzip Started");
    DropBoxMount mount(*this);
    // Set once the controller has begun the update and until the end request was sent: a failure in between
    // closes the update.
    bool endOwed = false;
    const auto update = [&] {
        if (m_cfgList.empty()) {
            KOBAL_LOG("The copy list holds no signed archive");
            throw TRAKO_DROPBOXFAILED;
        }
        uint64_t size = 0;
        CalculateAndAdjustPayloadSize(size);
        size = forHost(m_osType, size);
        if (size > m_maxPayloadSize) {
            KOBAL_LOG("Payload size exceeds Maximum Dynamic partition size.");
            throw TRAKO_PAYLOADTOOLARGE;
        }
        if (!beginSecureUpdate(m_session, static_cast<uint32_t>(size))) {
            KOBAL_LOG("Begin Secure Update failed.");
            throw TRAKO_BEGINSECUPDFAILED;
        }
        endOwed = true;
        std::ostringstream manifest;
        AddCfgHdr(manifest);
        // The controller provided and attached the drop box after the begin; the library only mounts it.
        if (!mountDynPartition()) {
            KOBAL_LOG("mountDynPartition did not succeed.");
            throw TRAKO_DROPBOXFAILED;
        }
        mount.mounted();
        getDynPartDrive(dynDriveName, DynMountPoint);
        const std::string mountPoint = DynMountPoint;
        KOBAL_LOG("Dynamic Partition Mount Point: " + mountPoint);
        if (!populateDynPart(&manifest)) {
            KOBAL_LOG("populateDynPart failed");
            throw TRAKO_DROPBOXFAILED;
        }
        KOBAL_LOG("Adding the config file footer");
        manifest << "</KOBAL_Update>" << "\n" << "\n";
        const std::string text = manifest.str();
        KOBAL_LOG("update.xml Contents: " + text);
        const std::string digest = md5.getHashFromString(text);
        KOBAL_LOG("update.xml Hash: " + digest);
        std::snprintf(targetFilePath, sizeof targetFilePath, "%s%s", mountPoint.c_str(), updFileName);
        KOBAL_LOG(std::string("Dynamic Partition volumeLabel: ") + targetFilePath);
        trako::writeManifestOrThrow(targetFilePath, text);
        CurrentCommandRunner().RunShell("sync");
        syncAll(mountPoint);
        // The process request makes the controller take the drop box back: not while the host still holds it.
        if (!mount.unmount()) {
            KOBAL_LOG("umountDynPartition failed.");
            throw TRAKO_DETACHFAILED;
        }

        if (!processSecureUpdate(m_session, digest)) {
            KOBAL_LOG("processSecureUpdate failed");
            throw TRAKO_PROCESSSECUPDFAILED;
        }
        endOwed = false;
        if (!endSecureUpdate(m_session)) {
            KOBAL_LOG("EndSecureUpdate Failed");
            throw TRAKO_ENDSECUPDFAILED;
        }
        KOBAL_LOG("EndSecureUpdate succeeded");
    };
    return trako::runCopyOperation(*this, update, [&](eTrakoErrorCode, bool) {
        // The host lets go of the drop box before the controller takes it back with the end request. A drop box
        // the host cannot let go of stays as it is, update and all, for the library's next start-up to unmount.
        if (!mount.unmount()) {
            KOBAL_LOG("umountDynPartition failed.");
            if (endOwed) {
                KOBAL_LOG("The drop box stays mounted: the update is not closed");
                return;
            }
        }
        if (endOwed) KOBAL_LOG(endSecureUpdate(m_session) ? "EndSecureUpdate succeeded" : "EndSecureUpdate Failed");
    });
}

bool secureKobal::copyPayloadtoDynamicPartition() {
    trako::DropBoxAttachment attachment(*this);
    const auto copy = [&] {
        uint64_t size = 0;
        CalculateAndAdjustPayloadSize(size);
        // Nothing is handed over between passes: a list that needs a second pass would keep only its last one.
        trako::refuseMoreThanOnePass(*this, size);
        // The raise for the host is no need of the payload's: it stays within the limit.
        size = std::min<uint64_t>(forHost(m_osType, size), m_maxPayloadSize);
        trako::fillDropBoxInOnePass(*this, attachment, size, true);
    };
    return trako::runCopyOperation(*this, copy, [&](eTrakoErrorCode failure, bool) {
        trako::cleanUpFailedOnePass(*this, attachment, failure);
    });
}

bool secureKobal::deleteDynamicPartition() {
    const bool deleted = DeleteDropBox(0);
    KOBAL_LOG(deleted ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
    return deleted;
}

int UpdRollbackWrapper::populateDynamicPartition(std::vector<std::string> payloadFiles, bool useProcessDir,
                                                 std::string& errorText, bool /*applyUpdate*/, bool packagePathGiven,
                                                 std::string packagePath, digestType digest) {
    int result = addPayloadandPackageFiles(payloadFiles, useProcessDir, packagePathGiven, std::move(packagePath), digest);
    if (result != 0) {
        errorText = "TRAKO addPayloadFiles failed";
        KOBAL_LOG("TRAKO addPayloadandPackageFiles failed");
        return result;
    }
    if (!copyPayloadtoDynamicPartition()) {
        errorText = "TRAKO populateDynamicPartition failed";
        KOBAL_LOG(errorText);
        result = -1;
    }
    return result;
}

bool UpdRollbackWrapper::deleteDynPartition() {
    const bool deleted = deleteDynamicPartition();
    KOBAL_LOG(deleted ? "SECUPD delete Successful" : "SECUPD delete Unsuccessful");
    return deleted;
}
