// Mounting staging partitions. Members of secureKobal, and executeCmd.
//
// No shell command carries a device name, a label or a path: the folder, the link, the mount, the unmount and the
// removals are system calls. The debug log still shows the command each step stands for.
#include "yrsa_Trako/mount_partition.h"

#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/linux_enumerate_devices.h"
#include "yrsa_Trako/mount_ops.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/udev_hal.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

char DynMountPoint[1024] = {};

namespace {

constexpr int kDeviceSearchPasses = 60;
constexpr int kMountTries = 60;
constexpr int kBusyUnmountTries = 60;
constexpr size_t kCommandOutputBytes = 512;
constexpr unsigned long kSafeMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
// Root's, closed to every other user: the drop box and the staging partitions hold the package, the controller's
// answers and the copy manifests while they are mounted.
constexpr const char* kMountOptions = "shortname=mixed,uid=0,gid=0,umask=077";
constexpr const char* kLinkPrefix = "seckovupd-";
constexpr size_t kSuffixLength = 6;

std::string hostPath(const std::string& path) { return CurrentHostFacts().Root() + path; }

// The command's exit code, -1 when it did not exit normally.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int runShell(const std::string& command) { return exitCode(CurrentCommandRunner().RunShell(command)); }

// Labels are the partition table's names; anything else could reach outside /tmp and /dev through the paths.
bool plainLabel(const std::string& label) {
    if (label.empty() || label.size() > 32) return false;
    for (const char c : label) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

// The host's /tmp without symbolic links; empty when it is one itself or cannot be resolved.
std::string realTmp() {
    const std::string tmp = hostPath("/tmp");
    struct stat info {};
    if (::lstat(tmp.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(tmp.c_str(), nullptr), &std::free);
    return real != nullptr ? std::string(real.get()) : std::string();
}

// A folder this process made and nobody replaced: a real folder (no link), root's (this process's owner),
// mode 0700.
bool ownPrivateFolder(const std::string& path, const struct stat* expected) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) return false;
    return expected == nullptr || (info.st_dev == expected->st_dev && info.st_ino == expected->st_ino);
}

// A fresh mount folder for `label`, mode 0700, root's; empty when it could not be made.
std::string makeMountFolder(const std::string& label, struct stat& made) {
    const std::string tmp = realTmp();
    if (tmp.empty()) return {};
    std::string pattern = tmp + "/" + label + "." + std::string(kSuffixLength, 'X');
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    if (::lstat(pattern.c_str(), &made) != 0 || !ownPrivateFolder(pattern, &made)) return {};
    return pattern;
}

// Removes a mount folder only when it is empty and no longer mounted.
void removeMountFolder(const std::string& folder) {
    if (trako::IsMountPoint(folder)) {
        KOBAL_LOG("Mount folder still mounted, not removed: " + folder);
        return;
    }
    if (::rmdir(folder.c_str()) != 0) KOBAL_LOG("Could not remove mount folder " + folder + ": " + std::strerror(errno));
}

// Whether a volume label is one of the library's own: the drop box's "SECUPD", or "KOVnnn" for the static
// partitions "KOV001" to "KOV256".
bool stagingLabel(const std::string& label) {
    if (label == dynDriveName) return true;
    return label.size() == 6 && label.compare(0, 3, "KOV") == 0 &&
           std::all_of(label.begin() + 3, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The label a mount folder's name "<label>.<six letters or digits>" carries, for the library's own labels; empty for
// any other name.
std::string labelOfMountFolder(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name.size() - dot - 1 != kSuffixLength) return {};
    const std::string label = name.substr(0, dot);
    return stagingLabel(label) && plainLabel(name.substr(dot + 1)) ? label : std::string();
}

// A block device that is a staging disk by its own identity: its device number, its node's name below /dev, and
// the partition's name its model carries.
struct StagingDisk {
    unsigned major = 0;
    unsigned minor = 0;
    std::string node;
    std::string model;
};

// The block device the kernel lists as <major>:<minor> (/sys/dev/block/<major>:<minor>/uevent), when that device is
// a staging disk by its own identity: an SCSI disk ("sd"), or a partition of one, whose model (the SCSI inquiry's,
// that of the disk for a partition) is a staging partition's name, as the controller presents its partitions.
// Nothing for any other device, a file system of no device, or one the list does not know. Only the kernel's list
// is read, no device.
std::optional<StagingDisk> stagingDisk(unsigned major, unsigned minor) {
    if (major == 0) return std::nullopt;
    const std::string entry = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    const std::optional<std::string> uevent = CurrentHostFacts().ReadFile(entry + "/uevent");
    if (!uevent) return std::nullopt;
    std::string name;
    bool partition = false;
    std::istringstream lines(*uevent);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(std::strlen("DEVNAME="));
        if (line == "DEVTYPE=partition") partition = true;
    }
    // A node below /dev, never a way out of it.
    if (name.empty() || name.front() == '/' || ("/" + name + "/").find("/../") != std::string::npos) {
        return std::nullopt;
    }
    if (name.rfind("sd", 0) != 0) return std::nullopt;
    // A partition's entry lies inside its disk's.
    std::optional<std::string> model =
        CurrentHostFacts().ReadFile(entry + (partition ? "/../device/model" : "/device/model"));
    if (!model) return std::nullopt;
    model->erase(model->find_last_not_of(" \n") + 1);
    if (!stagingLabel(*model)) return std::nullopt;
    return StagingDisk{major, minor, name, *model};
}

// The partition a staging disk is: the FAT label of its volume, the blanks that fill the FAT name field dropped,
// read only through a node that is that disk (the block device of its number, as the claim judges it): whatever
// else stands at its name (another staging disk's node in a /dev whose numbering has moved, a character device, a
// FIFO) is never read, for its label would name another partition and let the checks pass over this one. A staging
// disk whose label cannot be read so (its node moved away or replaced, a volume that carries no label of the
// library's) is still the partition its model names: taken for that one, never for no staging disk, so that
// nothing passes over it.
std::string partitionOf(const StagingDisk& disk) {
    const std::string node = hostPath("/dev/" + disk.node);
    sysio::UniqueFd fd(trako::mount_ops().open_for_label(node.c_str(), disk.major, disk.minor));
    if (!fd.valid()) {
        const int error = errno;
        KOBAL_LOG("The label of " + node + " is not read (" + std::strerror(error) + "): the disk is taken for " +
                  disk.model + ", as its model names it");
        return disk.model;
    }
    std::string label = stagingdisk::ReadFatLabel(std::move(fd));
    label.erase(label.find_last_not_of(' ') + 1);
    return stagingLabel(label) ? label : disk.model;
}

// The partition of the block device a mount table names by its device number (partitionOf); empty for any device
// that is no staging disk by its identity (stagingDisk), which is never read.
std::string labelOfDevice(unsigned major, unsigned minor) {
    const std::optional<StagingDisk> disk = stagingDisk(major, minor);
    return disk ? partitionOf(*disk) : std::string();
}

// The label of a staging disk's device link ("/dev/seckovupd-" + label) that a mount was made from; empty for any
// other source.
std::string labelOfLink(const std::string& source) {
    const std::string prefix = hostPath(std::string(StatSecKovDev));
    if (source.rfind(prefix, 0) != 0) return {};
    const std::string label = source.substr(prefix.size());
    return stagingLabel(label) ? label : std::string();
}

// Whether a mount is a staging disk as this library mounts one: where, a mount folder of its naming right under
// the host's /tmp (`tmp`, without links); what, the FAT volume of that label's device link. Neither the folder's
// mode nor its owner tells: the mounted volume's root shows whatever the mount's options gave it.
bool stagingMount(const trako::MountEntry& entry, const std::string& tmp) {
    const size_t slash = entry.point.rfind('/');
    if (tmp.empty() || slash == std::string::npos || entry.point.substr(0, slash) != tmp) return false;
    const std::string label = labelOfMountFolder(entry.point.substr(slash + 1));
    return !label.empty() && entry.fstype == "vfat" && entry.source == hostPath(std::string(StatSecKovDev) + label);
}

// The topmost mount on `folder` (the one an unmount takes off), if any.
std::optional<trako::MountEntry> topmostOn(const std::vector<trako::MountEntry>& table, const std::string& folder) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->point == folder) return *it;
    }
    return std::nullopt;
}

enum class Unmounted { kOne, kNone, kStillBusy };

// Takes the topmost mount off `folder`. An unmount the kernel calls busy is tried again once a second, 60 times;
// then something keeps the volume busy (an open file, a shell in the folder), and the mount stays where the mount
// table shows it. Taken out of the tree lazily, it would vanish from the table while the volume lived on under
// whatever holds it, and the detach that follows would take the disk from under that.
Unmounted unmountTop(const std::string& folder, int busyTries = kBusyUnmountTries) {
    for (int busy = 0;;) {
        KOBAL_LOG("Unmounting dir -> " + folder);
        if (trako::mount_ops().umount2(folder.c_str(), 0) == 0) {
            KOBAL_LOG("Umount Successful");
            return Unmounted::kOne;
        }
        const int error = errno;
        KOBAL_LOG("Umount Error Num = " + std::to_string(error));
        if (error != EBUSY) return Unmounted::kNone;
        if (++busy >= busyTries) {
            KOBAL_LOG("Umount still busy after " + std::to_string(busyTries) +
                      (busyTries == 1 ? " try: " : " tries: ") + folder + " stays mounted");
            return Unmounted::kStillBusy;
        }
        sysio::sleep_seconds(1);
    }
}

}  // namespace

namespace trako {

bool IsMountPoint(const std::string& folder) {
    const std::vector<MountEntry> table = mount_ops().table();
    return std::any_of(table.begin(), table.end(), [&](const MountEntry& entry) { return entry.point == folder; });
}

bool UnmountAll(const std::string& folder, bool waitWhileBusy, bool* stillBusy) {
    Unmounted last = Unmounted::kOne;
    while ((last = unmountTop(folder, waitWhileBusy ? kBusyUnmountTries : 1)) == Unmounted::kOne) {
    }
    if (stillBusy != nullptr) *stillBusy = last == Unmounted::kStillBusy;
    return !IsMountPoint(folder);
}

std::vector<std::string> LeftOverMountFolders() {
    std::vector<std::string> found;
    const std::string tmp = realTmp();
    if (tmp.empty()) return found;
    const std::vector<MountEntry> table = mount_ops().table();
    for (const MountEntry& entry : table) {
        if (std::find(found.begin(), found.end(), entry.point) != found.end()) continue;
        const std::optional<MountEntry> top = topmostOn(table, entry.point);
        if (top && stagingMount(*top, tmp)) found.push_back(entry.point);
    }
    return found;
}

std::vector<StagingDiskMount> StagingDiskMounts() {
    std::vector<StagingDiskMount> found;
    // Bind mounts and other mounts of one device share its number: its label is read once.
    std::map<std::pair<unsigned, unsigned>, std::string> labels;
    for (const MountEntry& entry : mount_ops().table()) {
        const auto device = std::make_pair(entry.major, entry.minor);
        auto known = labels.find(device);
        if (known == labels.end()) known = labels.emplace(device, labelOfDevice(entry.major, entry.minor)).first;
        const std::string label = stagingLabel(known->second) ? known->second : labelOfLink(entry.source);
        if (!label.empty()) found.push_back({entry.point, label, entry.major, entry.minor});
    }
    return found;
}

bool UnmountLeftOver(const std::string& folder) {
    const std::string tmp = realTmp();
    for (;;) {
        const std::optional<MountEntry> top = topmostOn(mount_ops().table(), folder);
        if (!top) return true;
        if (!stagingMount(*top, tmp)) {
            KOBAL_LOG("Not a staging disk's mount, left alone: " + top->source + " on " + folder);
            return false;
        }
        if (unmountTop(folder) != Unmounted::kOne) return !IsMountPoint(folder);
    }
}

void RemoveDeviceLinks() {
    KOBAL_LOG("rm -f /dev/seckovupd-* > /dev/null 2>&1");
    const std::string dev = hostPath("/dev");
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(dev.c_str()));
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strncmp(entry->d_name, kLinkPrefix, std::strlen(kLinkPrefix)) == 0) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        const std::string path = dev + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::unlink(path.c_str());
    }
}

std::vector<std::string> HeldStagingDisks(const std::function<bool(const std::string& label)>& wanted) {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::vector<std::string> devices;
    if (std::unique_ptr<DIR, CloseDir> dir(::opendir(hostPath("/sys/dev/block").c_str())); dir != nullptr) {
        while (const dirent* entry = ::readdir(dir.get())) devices.emplace_back(entry->d_name);
    }
    std::sort(devices.begin(), devices.end());
    // A disk mounted in this mount namespace is judged by its mounts (StagingDiskMounts), which tell whose it is.
    std::vector<std::pair<unsigned, unsigned>> mountedHere;
    for (const MountEntry& entry : mount_ops().table()) mountedHere.emplace_back(entry.major, entry.minor);
    std::vector<std::string> held;
    for (const std::string& device : devices) {
        unsigned major = 0, minor = 0;
        const size_t colon = device.find(':');
        if (colon == std::string::npos) continue;
        const auto [majorEnd, majorError] = std::from_chars(device.data(), device.data() + colon, major);
        const auto [minorEnd, minorError] =
            std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor);
        if (majorError != std::errc() || minorError != std::errc() || majorEnd != device.data() + colon ||
            minorEnd != device.data() + device.size()) {
            continue;
        }
        const auto number = std::make_pair(major, minor);
        if (std::find(mountedHere.begin(), mountedHere.end(), number) != mountedHere.end()) continue;
        const std::optional<StagingDisk> disk = stagingDisk(major, minor);
        if (!disk) continue;
        const std::string label = partitionOf(*disk);
        if (!wanted(label)) continue;
        const std::string node = hostPath("/dev/" + disk->node);
        // Closed at once: the claim only asks whether anything holds the disk (see holdBackDetachWhileHeld for why
        // it does not stay open across the detach).
        const sysio::UniqueFd claim(mount_ops().claim(node.c_str(), major, minor));
        const int error = errno;
        if (claim.valid()) continue;
        if (error == EBUSY) {
            KOBAL_LOG(node + " (" + label + ") cannot be opened exclusively: something still holds the disk, a mount "
                      "of it in another mount namespace or a program in a volume of it unmounted lazily");
            held.push_back(node + " (" + label + ")");
            continue;
        }
        // A disk gone meanwhile is no longer listed, and nothing can hold it. One still listed that cannot be opened
        // through its node (moved away, replaced) cannot be judged: it may be held all the same, and a detach would
        // take it from under whatever holds it.
        if (!stagingDisk(major, minor)) continue;
        KOBAL_LOG("Could not open " + node + " exclusively (" + std::strerror(error) + "): whether anything holds " +
                  label + " cannot be told, so it counts as held");
        held.push_back(node + " (" + label + ")");
    }
    return held;
}

}  // namespace trako

std::string executeCmd(const std::string& command) {
    KOBAL_LOG("executeCmd : " + command);
    std::string output;
    const int status = CurrentCommandRunner().RunShellOutput(command, output);
    if (status == kCommandNotStartedStatus && output.empty()) {
        KOBAL_LOG("executeCmd : popen failed");
        return "";
    }
    output = output.substr(0, std::min(output.find('\0'), kCommandOutputBytes));
    KOBAL_LOG("executeCmd : result " + output);
    return output;
}

namespace {

constexpr const char* kSgCheckCommand = "lsmod | grep -w sg >/dev/null;echo $?";

// The sg check's answer: the command's output read as a decimal number.
bool sgLoadedAnswer(const std::string& output) {
    size_t start = output.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    int value = -1;
    const auto [end, ec] = std::from_chars(output.data() + start, output.data() + output.size(), value);
    (void)end;
    return ec == std::errc() && value == 0;
}

}  // namespace

bool secureKobal::isSGDriverLoaded() { return sgLoadedAnswer(executeCmd(kSgCheckCommand)); }

std::string secureKobal::mountFolderOf(const std::string& label) const {
    const auto it = m_mounts.find(label);
    return it != m_mounts.end() ? it->second.folder : std::string();
}

bool secureKobal::standingMountOf(const std::string& label, uint16_t staticMask, uint16_t dynMask) {
    const auto it = m_mounts.find(label);
    if (it == m_mounts.end()) return false;
    const StagingMount& mount = it->second;
    if (!trako::IsMountPoint(mount.folder)) {
        removeMountFolder(mount.folder);
        m_mounts.erase(it);
        return false;
    }
    // The label alone does not tell: every drop box is "SECUPD", and a partition the controller took back and
    // attached again is another disk, which the old mount does not show.
    const bool named = mount.staticMask != 0 || mount.dynMask != 0;
    if (!named || mount.staticMask != staticMask || mount.dynMask != dynMask) {
        KOBAL_LOG(label + " is still mounted on " + mount.folder + " for another partition: that mount is not used");
        throw TRAKO_DETACHFAILED;
    }
    struct stat node {};
    if (::stat(mount.node.c_str(), &node) != 0 || node.st_dev != mount.nodeDevice || node.st_ino != mount.nodeInode ||
        node.st_rdev != mount.nodeRdev) {
        KOBAL_LOG(label + " is still mounted on " + mount.folder + " from a disk that is gone: that mount is not used");
        throw TRAKO_DETACHFAILED;
    }
    KOBAL_LOG("Partition still mounted on " + mount.folder + ": that mount is used");
    it->second.stayedBusy = false;
    return true;
}

namespace {

// Whether a mount of the drop box (`dropBox`) or of a static partition, of the partition of these masks (0 and 0:
// not known), is one of the partitions `staticMask` and `dynMask` name. One whose partition is not known may be any
// of its kind.
bool holdsPartition(bool dropBox, uint16_t ownStatic, uint16_t ownDynamic, uint16_t staticMask, uint16_t dynMask) {
    if (ownStatic == 0 && ownDynamic == 0) return dropBox ? dynMask != 0 : staticMask != 0;
    return (ownStatic & staticMask) != 0 || (ownDynamic & dynMask) != 0;
}

// Whether a disk found by its label is one of the partitions the masks name: every drop box is "SECUPD"; a static
// partition is the one of its row, any of the mask while the row's mask is not known.
bool holdsLabel(const std::string& label, uint16_t staticMask, uint16_t dynMask) {
    if (label == dynDriveName) return holdsPartition(true, 0, 0, staticMask, dynMask);
    unsigned index = 0;
    std::from_chars(label.data() + 3, label.data() + label.size(), index);
    const uint16_t rowMask = index >= 1 && index <= kKobalLastStaticPartition ? kobalPartInfo[index].partMask : 0;
    return holdsPartition(false, rowMask, 0, staticMask, dynMask);
}

}  // namespace

std::vector<std::string> secureKobal::standingMounts(uint16_t staticMask, uint16_t dynMask) const {
    const auto holds = [&](bool dropBox, uint16_t ownStatic, uint16_t ownDynamic) {
        return holdsPartition(dropBox, ownStatic, ownDynamic, staticMask, dynMask);
    };
    std::vector<std::string> standing;
    const auto listed = [&](const std::string& folder) {
        return std::find(standing.begin(), standing.end(), folder) != standing.end();
    };
    for (const auto& [label, mount] : m_mounts) {
        if (holds(label == dynDriveName, mount.staticMask, mount.dynMask) && trako::IsMountPoint(mount.folder)) {
            standing.push_back(mount.folder);
        }
    }
    const auto own = [&](const std::string& folder) {
        return std::any_of(m_mounts.begin(), m_mounts.end(), [&](const auto& mount) { return mount.second.folder == folder; });
    };
    for (const std::string& folder : trako::LeftOverMountFolders()) {
        const std::string label = labelOfMountFolder(folder.substr(folder.rfind('/') + 1));
        if (!own(folder) && holds(label == dynDriveName, 0, 0)) standing.push_back(folder);
    }
    // The disk goes with the partition, from under every mount of it, whoever made it and wherever it is: a second
    // mount of the volume, a bind mount of the library's folder, a killed run's mount under a mount stacked on it.
    const std::vector<trako::StagingDiskMount> disks = trako::StagingDiskMounts();
    // A disk this object has mounted is the partition of that mount, wherever else the host mounts it too.
    const auto ownMountOf = [&](const trako::StagingDiskMount& disk) -> const StagingMount* {
        for (const auto& [label, mount] : m_mounts) {
            for (const trako::StagingDiskMount& other : disks) {
                if (other.point == mount.folder && other.major == disk.major && other.minor == disk.minor) return &mount;
            }
        }
        return nullptr;
    };
    for (const trako::StagingDiskMount& mount : disks) {
        if (listed(mount.point)) continue;
        const StagingMount* own = ownMountOf(mount);
        if (own != nullptr ? holds(mount.label == dynDriveName, own->staticMask, own->dynMask)
                           : holdsLabel(mount.label, staticMask, dynMask)) {
            standing.push_back(mount.point);
        }
    }
    return standing;
}

std::vector<std::string> secureKobal::heldStagingDisks(uint16_t staticMask, uint16_t dynMask) const {
    if (m_osType == ESXi) return {};
    return trako::HeldStagingDisks([&](const std::string& label) { return holdsLabel(label, staticMask, dynMask); });
}

std::vector<std::string> secureKobal::partitionHolders(uint16_t staticMask, uint16_t dynMask) const {
    std::vector<std::string> holders = standingMounts(staticMask, dynMask);
    if (holders.empty()) holders = heldStagingDisks(staticMask, dynMask);
    return holders;
}

bool secureKobal::getPartDrive(std::string label, std::string* out) {
    if (out == nullptr) return true;
    const std::string folder = mountFolderOf(label);
    if (m_osType == ESXi) {
        *out = std::string(ESXiVolumesDir) + label + "/";
    } else if (!folder.empty()) {
        *out = folder + "/";
    } else {
        *out = std::string(RHatPartDir) + label + "/";
    }
    return true;
}

bool secureKobal::getDynPartDrive(const char* label, char* out) {
    if (out == nullptr) return true;
    std::string path;
    getPartDrive(label != nullptr ? label : "", &path);
    std::snprintf(out, sizeof DynMountPoint, "%s", path.c_str());
    return true;
}

std::string secureKobal::getDevicePath(std::string& label) {
    KOBAL_LOG("getDevicePath: Entering");
    if (label.empty()) {
        KOBAL_LOG("getDevicePath: Volume name is empty ");
        return "";
    }
    if (m_osType == ESXi) {
        for (int pass = 0; pass < kDeviceSearchPasses; ++pass) {
            KOBAL_LOG("getDevicePath: going through ESXi way of mounting ");
            runShell(ESXi_RESCAN_COMMAND);
            if (runShell(ESXi_IS_SECUPD_ATTACHED_COMMAND) != 0) continue;
            KOBAL_LOG("getDevicePAth: SECUPD attached on ESXi");
            runShell(ESXi_AUTOMOUNT_COMMAND);
            runShell(ESXi_RESCAN_COMMAND);
            sysio::sleep_seconds(2);
            // The label is one of the library's fixed partition names, never outside text.
            if (!plainLabel(label)) break;
            if (runShell(std::string(ESXi_LIST_MOUNTED_DEVICES) + label + " > /dev/null") == 0) {
                KOBAL_LOG("getDevicePath: ESXi mount path found");
                return ESXi_DEVICE_PATH;
            }
            KOBAL_LOG("getDevicePath: Device Not Found and Trying to Find again");
        }
    } else {
        bool skipSg = false;
        if (!sgLoadedAnswer(executeCmd(kSgCheckCommand))) {
            KOBAL_LOG("getDevicePath: SG driver is not loaded ");
            skipSg = true;
        }
        if (m_osType == ESX || m_osType == ESX4 || m_osType == ESX4_1) skipSg = true;
        for (int pass = 0; pass < kDeviceSearchPasses; ++pass) {
            runShell("/sbin/blockdev --report /dev/sd* > /dev/null 2>&1");
            CLinuxEnumerateDevices search(skipSg);
            sysio::sleep_seconds(5);
            std::string device;
            if (search.GetDeviceWithLabel(label, device) && !device.empty()) {
                KOBAL_LOG("CEnumerateDevices found a device ");
                KOBAL_LOG(device);
                return device;
            }
            KOBAL_LOG("Trying to find device ");
        }
    }
    KOBAL_LOG("Could not find the device after all the retries ");
    return "";
}

namespace {

// Mounts the disk of `label`, the partition of the masks, on a fresh folder; static partitions read-only. A
// partition whose detach was held back is still attached and mounted: its standing mount is used, for a second
// mount on a fresh folder would be forgotten by the next detach, which would then take the disk away under it.
bool mountPartition(secureKobal& kobal, std::string label, bool readOnly, uint16_t staticMask, uint16_t dynMask) {
    if (!plainLabel(label)) {
        KOBAL_LOG("Correct Volume Label not found.  Partition Not Mounted");
        return false;
    }
    const std::string linkName = std::string(StatSecKovDev) + label;
    if (kobal.standingMountOf(label, staticMask, dynMask)) {
        kobal.m_mountedDevice = linkName;
        return true;
    }
    const std::string device = kobal.getDevicePath(label);
    if (device.empty() || device.front() != '/') {
        KOBAL_LOG("Correct Volume Label not found.  Partition Not Mounted");
        return false;
    }
    if (kobal.m_osType == ESXi) {
        // The host has mounted the volume under /vmfs/volumes by itself, static partitions as the drop box.
        return true;
    }

    struct stat made {};
    const std::string folder = makeMountFolder(label, made);
    if (folder.empty()) {
        KOBAL_LOG("mkdir failed");
        return false;
    }
    KOBAL_LOG("Directory Created");

    const std::string link = hostPath(linkName);
    const std::string target = hostPath(device);
    KOBAL_LOG("Creating Link ln -sf " + target + " " + link);
    struct stat existing {};
    if (::lstat(link.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        KOBAL_LOG("Link creation failed");
        removeMountFolder(folder);
        return false;
    }
    KOBAL_LOG("Link created");

    KOBAL_LOG("Mounting partition " + link + " on " + folder);
    const unsigned long flags = kSafeMountFlags | (readOnly ? MS_RDONLY : 0);
    const std::string options = std::string(kMountOptions) + (readOnly ? ",ro" : ",rw") + ",nosuid,nodev,noexec";
    KOBAL_LOG(readOnly ? "mount -t vfat -o" + options + " " + link + " " + folder + " > /dev/null 2>&1"
                       : "mount -n -t vfat -o" + options + " " + link + " " + folder);
    for (int attempt = 0; attempt < kMountTries; ++attempt) {
        sysio::sleep_seconds(1);
        if (!ownPrivateFolder(folder, &made)) {
            // Someone replaced or changed the folder made for this mount: mount nothing there.
            KOBAL_LOG("Mount folder " + folder + " is no longer the one made for the mount");
            ::unlink(link.c_str());
            return false;
        }
        if (trako::mount_ops().mount(link.c_str(), folder.c_str(), "vfat", flags, kMountOptions) == 0) {
            KOBAL_LOG(readOnly ? "Partition Mounted" : "Dynamic Partition Mounted");
            kobal.m_mountedDevice = linkName;
            StagingMount mount{folder, staticMask, dynMask, target};
            struct stat node {};
            if (::stat(target.c_str(), &node) == 0) {
                mount.nodeDevice = node.st_dev;
                mount.nodeInode = node.st_ino;
                mount.nodeRdev = node.st_rdev;
            }
            kobal.m_mounts[label] = std::move(mount);
            return true;
        }
        KOBAL_LOG("Mount Failed. Re-trying (" + std::string(std::strerror(errno)) + ")");
    }
    KOBAL_LOG("mount failed");
    removeMountFolder(folder);
    ::unlink(link.c_str());
    return false;
}

}  // namespace

bool secureKobal::mountStatPartition(std::string label, uint16_t staticMask) {
    return mountPartition(*this, std::move(label), true, staticMask, 0);
}

bool secureKobal::mountDynPartition(uint16_t dynMask) { return mountPartition(*this, dynDriveName, false, 0, dynMask); }

bool secureKobal::unmountOwn(const std::string& label) {
    StagingMount& mount = m_mounts.at(label);
    if (mount.stayedBusy) KOBAL_LOG(mount.folder + " stayed busy through the last round: tried once more");
    bool stillBusy = false;
    const bool unmounted = trako::UnmountAll(mount.folder, !mount.stayedBusy, &stillBusy);
    mount.stayedBusy = stillBusy;
    return unmounted;
}

bool secureKobal::unmountStatPartition(std::string label) {
    if (!getLinuxOSVer()) return false;
    bool unmounted = true;
    const std::string folder = mountFolderOf(label);
    if (m_osType != ESXi && !folder.empty()) {
        KOBAL_LOG("umount " + folder + " > /dev/null 2>&1");
        if (unmountOwn(label)) {
            KOBAL_LOG("static partition umounted.");
            KOBAL_LOG("rmdir " + folder);
            removeMountFolder(folder);
            m_mounts.erase(label);
        } else {
            KOBAL_LOG("Static partition still mounted on " + folder);
            unmounted = false;
        }
    }
    if (m_osType != ESXi) trako::RemoveDeviceLinks();
    m_mountedDevice.clear();
    return unmounted;
}

bool secureKobal::unmountDynPartition() {
    if (!getLinuxOSVer()) {
        KOBAL_LOG("getLinuxOSVer failed");
        return false;
    }
    if (m_osType == ESXi) {
        KOBAL_LOG("Unmount not needed for ESXi");
        m_mountedDevice.clear();
        return true;
    }
    bool unmounted = true;
    const std::string folder = mountFolderOf(dynDriveName);
    if (!folder.empty()) {
        unmounted = unmountOwn(dynDriveName);
        if (unmounted) {
            KOBAL_LOG("rmdir " + folder);
            removeMountFolder(folder);
            m_mounts.erase(dynDriveName);
        } else {
            KOBAL_LOG("Drop box still mounted on " + folder);
        }
    }
    trako::RemoveDeviceLinks();
    m_mountedDevice.clear();
    return unmounted;
}
