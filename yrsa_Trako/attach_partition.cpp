// Attaching and detaching staging partitions (Kobal sub-commands 5 and 6). Members of secureKobal, and syncAll.
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/mount_partition.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"
#include "yrsa_Trako/udev_hal.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace {

constexpr int kAttachAttempts = 5;
constexpr unsigned kSecondsAfterAttach = 10;
constexpr int kEsxiRescanTries = 5;
// A block-listed USB storage driver (65) and a mount of another partition standing where this one would be
// mounted (23) leave the attach as exceptions: the callers' own numbers for a failed attach would hide why.
constexpr TrakoOperationLines kAttachLines{
    "AttachPartition failed", "TRAKO internal error", {TRAKO_USBBLOCKLISTED, TRAKO_DETACHFAILED}};

std::string hostPath(const std::string& path) { return CurrentHostFacts().Root() + path; }
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Data bytes 1-10 of the attach and detach requests; the masks go out as kept, low-order byte first.
void fillAttachRecord(uint16_t handle, uint16_t staticMask, uint16_t dynMask) {
    PutKobalSessionHandle(IPMIReqBuf, handle);
    KobalDataByte(IPMIReqBuf, 3) = static_cast<uint8_t>(staticMask & 0xFF);
    KobalDataByte(IPMIReqBuf, 4) = static_cast<uint8_t>(staticMask >> 8);
    KobalDataByte(IPMIReqBuf, 7) = static_cast<uint8_t>(dynMask & 0xFF);
    KobalDataByte(IPMIReqBuf, 8) = static_cast<uint8_t>(dynMask >> 8);
}

// The two characters at `offset` past `key` in `line`, blanks dropped; nothing when the key is missing or the
// field is not a decimal number.
std::optional<std::string> scsiField(const std::string& line, const std::string& key, size_t offset) {
    const size_t at = line.find(key);
    if (at == std::string::npos || at + offset >= line.size()) return std::nullopt;
    std::string field = line.substr(at + offset, 2);
    field.erase(std::remove(field.begin(), field.end(), ' '), field.end());
    if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return field;
}

// What the sed program of the ESX clean-up prints: for every line holding the label, the line before it.
std::string linesBeforeLabel(const std::string& text, const std::string& label) {
    std::istringstream in(text);
    std::string previous, line, out;
    bool first = true;
    while (std::getline(in, line)) {
        if (!label.empty() && line.find(label) != std::string::npos && !first) out += previous + "\n";
        previous = line;
        first = false;
    }
    return out.substr(0, 1024);
}

// The detach takes the disk away from the host: under a live mount, here or in another mount namespace, or under a
// program still using a volume unmounted lazily, that loses what the host has not written yet and leaves a mount of
// a vanished disk. The partition stays attached for a later detach.
//
// The exclusive open that tells a holder (trako::HeldStagingDisks) is closed again before the detach goes out, though
// held open it would keep every mount out until then. On the first open of a removable SCSI disk Linux sends
// PREVENT MEDIUM REMOVAL, and ALLOW only at the last close: a controller whose virtual disk honours that lock would
// refuse the detach of a disk the library holds open, every time. Nor would the open close the gap: the host lets
// the disk go only when it notices that the controller took it away, after the answer, so a mount could still come
// in after any close. What keeps a mount out is that nothing on the host mounts a staging disk of its own accord:
// the library mounts on its one thread, the udev rules it installs keep the desktop's automounters off the disks
// (and closing a read-only open raises no event for them), and the judgement is made right before the request.
void holdBackDetachWhileHeld(const secureKobal& kobal, uint16_t staticMask, uint16_t dynMask) {
    const std::vector<std::string> standing = kobal.standingMounts(staticMask, dynMask);
    const std::vector<std::string> held =
        standing.empty() ? kobal.heldStagingDisks(staticMask, dynMask) : std::vector<std::string>{};
    if (standing.empty() && held.empty()) return;
    for (const std::string& folder : standing) KOBAL_LOG("Still mounted on " + folder);
    for (const std::string& disk : held) KOBAL_LOG("Still in use: " + disk);
    KOBAL_LOG("The host still holds the partition mounted: no detach request sent");
    throw TRAKO_DETACHFAILED;
}

}  // namespace

int syncAll(std::string mountPoint) {
    KOBAL_LOG("Entering syncAll and the mount point is " + mountPoint);
    CurrentCommandRunner().RunShell("sync");
    KOBAL_LOG("Leaving syncAll");
    return 0;
}

bool secureKobal::AttachPartition(uint16_t staticMask, uint16_t dynMask, uint16_t index) {
    bool mountFailed = false;
    bool attached = false;
    try {
        attached = runOperation(false, kAttachLines, [&] {
            TrakoTrace trace("AttachPartition");
            if (CPlatformLayer::isUSBblocklisted()) {
                KOBAL_LOG("USB is blocklisted so stop the Qulm update");
                throw TRAKO_USBBLOCKLISTED;
            }
            KOBAL_LOG("USB not blocklisted so continue Qulm update");
            if (index > kKobalLastStaticPartition) {
                KOBAL_LOG("Invalid Partition Id specfied");
                throw TRAKO_INVALIDPARTITION;
            }
            if (!IsSessionActive()) {
                KOBAL_LOG("AttachPartition called with NO active session");
                throw TRAKO_NOSESSION;
            }
            // Nothing is attached while the label's mount stands for another partition (23); a standing mount of
            // this very partition is used by the mount below.
            if (staticMask != 0) standingMountOf(kobalPartInfo[index].volumeLabel, staticMask, 0);
            if (dynMask != 0) standingMountOf(dynDriveName, 0, dynMask);
            for (int attempt = 1;; ++attempt) {
                IPMIReqBuf = _WexoIPMICommandData{};
                fillAttachRecord(m_session.handle, staticMask, dynMask);
                if (IPMIRequest(KOBAL_ATTACH_PARTITIONS, IPMIReqBuf, 13, 7) != 0) {
                    KOBAL_LOG("AttachPartitions IPMI Request failed");
                    throw TRAKO_ATTACHFAILED;
                }
                KOBAL_LOG("AttachPartitions IPMI Request succeeded");

                bool mounted = true;
                if (staticMask != 0) {
                    m_session.partMask |= staticMask;
                    kobalPartInfoEntry& row = kobalPartInfo[index];
                    const bool ok = mountStatPartition(row.volumeLabel, staticMask);
                    getPartDrive(row.volumeLabel, &row.mountPoint);
                    KOBAL_LOG("Mount Point: ");
                    KOBAL_LOG(row.mountPoint);
                    if (!ok) {
                        KOBAL_LOG("mountStatPartition did not succeed. Detaching partition and Retrying");
                        KOBAL_LOG(DetachPartition(staticMask, 0, index, false) ? "DetachPartition succeeded"
                                                                                : "DetachPartition failed");
                        mounted = false;
                    } else {
                        KOBAL_LOG("AttachPartition succeeded");
                    }
                }
                if (mounted && dynMask != 0) {
                    if (!mountDynPartition(dynMask)) {
                        KOBAL_LOG("mountDynPartition did not succeed. Detaching partition and Retrying");
                        KOBAL_LOG(DetachPartition(0, dynMask, 0, false) ? "DetachPartition succeeded"
                                                                         : "DetachPartition failed");
                        mounted = false;
                    }
                }
                if (mounted) break;
                if (attempt >= kAttachAttempts) {
                    mountFailed = true;
                    throw TRAKO_DROPBOXFAILED;
                }
            }
            KOBAL_LOG("AttachPartition succeeded");
            sysio::sleep_seconds(kSecondsAfterAttach);
            return true;
        });
    } catch (unsigned char number) {
        if (number == TRAKO_USBBLOCKLISTED) KOBAL_LOG("USB Blocklisted. Update failure");
        throw;
    }
    if (!attached && mountFailed) {
        // Leave nothing attached that the five attempts asked for.
        const bool detached = staticMask != 0 ? DetachPartition(staticMask, 0, index, false)
                                              : DetachPartition(0, dynMask, 0, false);
        if (!detached) KOBAL_LOG("DetachPartition failed");
    }
    return attached;
}

bool secureKobal::DetachPartition(uint16_t staticMask, uint16_t dynMask, uint16_t index, bool logFailures) {
    return runOperation(false, {logFailures ? "DetachPartition failed" : ""}, [&] {
        TrakoTrace trace("DetachPartition");
        IPMIReqBuf = _WexoIPMICommandData{};
        if (!IsSessionActive()) {
            KOBAL_LOG("DetachPartition called with NO active session");
            throw TRAKO_NOSESSION;
        }
        if (staticMask != 0) {
            if (index > kKobalLastStaticPartition) {
                KOBAL_LOG("Invalid partition Id specfied");
                throw TRAKO_INVALIDPARTITION;
            }
            if (!unmountStatPartition(kobalPartInfo[index].volumeLabel)) {
                KOBAL_LOG("umountStatPartition volumeLabel NOT found");
            }
        }
        if (dynMask != 0 && !unmountDynPartition()) KOBAL_LOG("umountDynPartition failed.");
        holdBackDetachWhileHeld(*this, staticMask, dynMask);

        IPMIReqBuf = _WexoIPMICommandData{};
        fillAttachRecord(m_session.handle, staticMask, dynMask);
        if (IPMIRequest(KOBAL_DETACH_PARTITIONS, IPMIReqBuf, 13, 7) != 0) {
            if (logFailures) KOBAL_LOG("DetachPartitions IPMI Request failed");
            throw TRAKO_DETACHFAILED;
        }
        KOBAL_LOG("DetachPartitions IPMI Request succeeded");
        m_session.partMask = static_cast<uint16_t>(m_session.partMask & ~staticMask);
        if (index <= kKobalLastStaticPartition) kobalPartInfo[index].mountPoint.clear();
        KOBAL_LOG("DetachPartition succeeded");
        ESX_RemoveEntries(staticMask, dynMask, index);
        CleanMountedPartition();
        return true;
    });
}

namespace {

// The row of a static partition the controller reports present; anything else is an invalid partition.
const kobalPartInfoEntry& presentStaticRow(uint16_t index) {
    if (index > kKobalLastStaticPartition) {
        KOBAL_LOG("Invalid Kobal partition specfied");
        throw TRAKO_INVALIDPARTITION;
    }
    const kobalPartInfoEntry& row = kobalPartInfo[index];
    if (row.isPresent == 0) {
        KOBAL_LOG("Kobal partition is not present.");
        throw TRAKO_INVALIDPARTITION;
    }
    return row;
}

}  // namespace

bool secureKobal::AttachKobalPartition(uint16_t index) {
    return runOperation(false, {"", "TRAKO internal error", TRAKO_USBBLOCKLISTED}, [&] {
        const kobalPartInfoEntry& row = presentStaticRow(index);
        bool attached = false;
        try {
            attached = AttachPartition(row.partMask, 0, index);
        } catch (unsigned char number) {
            if (number == TRAKO_USBBLOCKLISTED) KOBAL_LOG("Throwing USBBlocklisted Error from attachkobal(PartId) partition");
            throw number;
        }
        if (!attached) {
            KOBAL_LOG("AttachKobalPartition failed");
            throw TRAKO_ATTACHFAILED;
        }
        KOBAL_LOG("AttachKobalPartition successful");
        return true;
    });
}

namespace {

uint16_t indexOfName(const std::string& name) {
    KOBAL_LOG("TRAKO info : PartName = [" + name + "]");
    if (name.size() < 6) KOBAL_LOG("TRAKO error : PartName length is lesser than expected!!!");
    return secureKobal::getPartIndex(name);
}

}  // namespace

bool secureKobal::AttachKobalPartition(std::string name) {
    return runOperation(false, {}, [&] { return AttachKobalPartition(indexOfName(name)); });
}

bool secureKobal::DetachKobalPartition(uint16_t index) {
    return runOperation(false, {}, [&] {
        const kobalPartInfoEntry& row = presentStaticRow(index);
        if (!DetachPartition(row.partMask, 0, index, false)) {
            KOBAL_LOG("Kobal partition did not got detached.");
            throw TRAKO_DETACHFAILED;
        }
        KOBAL_LOG("Kobal partition got detached.");
        return true;
    });
}

bool secureKobal::DetachKobalPartition(std::string name) {
    return runOperation(false, {}, [&] { return DetachKobalPartition(indexOfName(name)); });
}

bool secureKobal::DetachAll() {
    return runOperation(false, {}, [&] {
        // The all-slots detach takes every partition away, so every mount of one comes off first: this object's
        // own through their partitions' unmounts, which forget a folder once it is unmounted.
        const std::map<std::string, StagingMount> own = m_mounts;
        for (const auto& [label, mount] : own) {
            if (!(label == dynDriveName ? unmountDynPartition() : unmountStatPartition(label))) {
                KOBAL_LOG("Partition still mounted on " + mount.folder);
            }
        }
        // Mount folders have fresh names on every run, so what a killed run left mounted is found in the mount
        // table.
        for (const std::string& folder : trako::LeftOverMountFolders()) {
            const auto isFolder = [&](const auto& mounted) { return mounted.second.folder == folder; };
            if (std::any_of(own.begin(), own.end(), isFolder)) continue;
            KOBAL_LOG("Unmounting a mount folder an earlier run left behind: " + folder);
            if (trako::UnmountLeftOver(folder)) {
                if (::rmdir(folder.c_str()) != 0) KOBAL_LOG("Could not remove " + folder);
            } else {
                KOBAL_LOG("Left-over mount folder still mounted: " + folder);
            }
        }
        holdBackDetachWhileHeld(*this, kAllStagingSlots, kAllStagingSlots);
        return DetachPartition(kAllStagingSlots, kAllStagingSlots, 1, false);
    });
}

void secureKobal::LxGetVolNameInfo(uint16_t index, const char* /*name*/) {
    if (!AttachKobalPartition(index)) throw TRAKO_ATTACHFAILED;
    std::string mountPoint;
    getPartDrive(kobalPartInfo[index].volumeLabel, &mountPoint);
    struct statvfs info {};
    ::statvfs(mountPoint.c_str(), &info);
    if (!DetachKobalPartition(index)) throw TRAKO_ATTACHFAILED;
}

void secureKobal::ESX_RemoveEntries(uint16_t staticMask, uint16_t dynMask, uint16_t index) {
    if (m_osType == ESX) {
        const std::string rowLabel = index <= kKobalLastStaticPartition ? kobalPartInfo[index].volumeLabel : "";
        KOBAL_LOG("Removing " + rowLabel + " from /proc/scsi/scsi");
        const std::string label = staticMask != 0 ? rowLabel : dynMask != 0 ? std::string(dynDriveName) : "";
        KOBAL_LOG("/bin/cat /proc/scsi/scsi | /bin/sed -n '/" + label + "/{g;1!p;};h'");
        const std::string table = CurrentHostFacts().ReadFile("/proc/scsi/scsi").value_or("");
        const std::string entry = linesBeforeLabel(table, label);
        if (!entry.empty()) {
            KOBAL_LOG("HBTL (" + rowLabel + " ): " + entry);
            const auto host = scsiField(entry, "Host: ", 10);
            const auto channel = scsiField(entry, "Channel: ", 9);
            const auto id = scsiField(entry, "Id: ", 4);
            const auto lun = scsiField(entry, "Lun: ", 5);
            if (host && channel && id && lun) {
                KOBAL_LOG("HBTL (" + *host + ", " + *channel + ", " + *id + ", " + *lun + ")");
                const std::string request = "scsi remove-single-entry " + *host + " " + *channel + " " + *id + " " + *lun;
                KOBAL_LOG("echo \"" + request + "\" > /proc/scsi/scsi");
                // Written to the file directly: the fields came from a host file and never reach a shell.
                std::ofstream scsi(hostPath("/proc/scsi/scsi"), std::ios::out | std::ios::app);
                scsi << request << "\n";
                if (!scsi.flush()) KOBAL_LOG("Could not write to /proc/scsi/scsi");
            } else {
                KOBAL_LOG("The /proc/scsi/scsi entry does not hold four decimal fields; nothing removed");
            }
        }
    } else if (m_osType == ESX4) {
        // Redirected the POSIX way: the system shell would run "&> /dev/null" in the background and the detach
        // would return before the rescans ended.
        CurrentCommandRunner().RunShell(
            "for i in `/usr/sbin/esxcfg-scsidevs -A | /bin/awk '{print $1}' | uniq` ; do /usr/sbin/esxcfg-rescan $i "
            "> /dev/null 2>&1 ; done");
    }
    KOBAL_LOG("done");
}

void secureKobal::CleanMountedPartition() {
    if (m_osType != ESXi) return;
    for (int attempt = 0; attempt < kEsxiRescanTries; ++attempt) {
        KOBAL_LOG("Running Rescan command to remove stale folder name : Try");
        if (exitCode(CurrentCommandRunner().RunShell(ESXi_RESCAN_COMMAND)) != 0) {
            KOBAL_LOG("Rescan Failed.");
        } else if (exitCode(CurrentCommandRunner().RunShell(std::string(ESXi_LIST_MOUNTED_DEVICES) + dynDriveName +
                                                             " > /dev/null 2>&1")) != 0) {
            KOBAL_LOG("SECUPD Removed");
            break;
        }
        sysio::sleep_seconds(2);
    }
    KOBAL_LOG("Leaving CleanMountedPartition");
}
