#pragma once

// Mounting staging partitions: the host commands and paths of the mount operations of secureKobal
// (mount_partition.cpp), and the mount-table helpers the detach operations share with them.
//
// Every mount gets a fresh folder of root's under /tmp, mode 0700, named after the label and an unguessable
// suffix ("/tmp/SECUPD.a8Zq1x"): a fixed, guessable name would let any local user plant a link or a folder where
// the library mounts, writes and removes. The device link "/dev/seckovupd-" + label names the disk in the mount.
// The volume is mounted root's with umask 077, so that its root and files stay closed to other users as well.
// Host paths are taken below the host-facts root (wexo_host_facts.h), which is empty on a real host.

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* ESXi_RESCAN_COMMAND = "esxcli storage filesystem rescan";
inline constexpr const char* ESXi_AUTOMOUNT_COMMAND = "esxcli storage filesystem automount";
// USB vendor 0624, product 0250: the device through which the controller presents its partitions.
inline constexpr const char* ESXi_IS_SECUPD_ATTACHED_COMMAND = "lsusb | grep -i 0624:0250 > /dev/null";
inline constexpr const char* ESXi_LIST_MOUNTED_DEVICES = "ls /vmfs/volumes/ | grep ";
inline constexpr const char* ESXi_DEVICE_PATH = "/vmfs/volumes/SECUPD/";
inline constexpr const char* ESXiVolumesDir = "/vmfs/volumes/";

namespace trako {

// Whether the kernel's mount table lists `folder` (an absolute path without symbolic links) as a mount point.
bool IsMountPoint(const std::string& folder);
// Unmounts every mount stacked on `folder`; an unmount the kernel calls busy is tried again once a second, 60
// times (with `waitWhileBusy`; else not at all), and then the mount stays: taken out of the tree lazily it would
// vanish from the mount table while the volume lives on under whatever holds it, and a detach would then take the
// disk from under that. True when the folder is no mount point any more; `stillBusy`, when given, tells whether the
// last unmount stopped because the mount stayed busy.
bool UnmountAll(const std::string& folder, bool waitWhileBusy = true, bool* stillBusy = nullptr);
// Staging disks an earlier run left mounted, judged by where and what: the folders right under the host's /tmp
// named "SECUPD." or "KOVnnn." and six letters or digits whose topmost mount is the FAT volume ("vfat") of that
// label's device link "/dev/seckovupd-" + label. The folder's mode and owner are not looked at: they are the
// volume's, as its mount options gave them.
std::vector<std::string> LeftOverMountFolders();
// Unmounts the staging-disk mounts stacked on a left-over folder, topmost first, as UnmountAll does; stops at any
// other mount, which it leaves. True when the folder is no mount point any more.
bool UnmountLeftOver(const std::string& folder);
// Removes every "/dev/seckovupd-" link (any non-folder of that name, as "rm -f" would).
void RemoveDeviceLinks();

// A mount of a staging disk: where, the disk's volume label and its device number.
struct StagingDiskMount {
    std::string point;
    std::string label;
    unsigned major = 0;
    unsigned minor = 0;
};
// Every mount of the host that comes from a staging disk, whoever made it and wherever, bind mounts included:
// judged by the device the mount table names (its number, whose node carries the FAT label of a staging partition,
// "SECUPD" or "KOVnnn", read only when the node is the block device of that number, MountOps::open_for_label; for
// a staging disk whose label cannot be read so, the partition its model names), or by a
// source that is a staging disk's device link. In mount order. Only a device that
// is a staging disk by its own identity (below) is read for its label: the table lists every mounted device of the
// host, and a read of one that blocks (a multipath disk queueing without a path, a suspended device-mapper device)
// would never end.
std::vector<StagingDiskMount> StagingDiskMounts();

// The staging disks attached to the host whose label `wanted` picks and that something still holds though this
// mount namespace's table shows no mount of them (a disk it shows mounted is judged by its mounts): a mount of them
// in another mount namespace (a container's, one made with unshare -m), or a volume of them unmounted lazily that a
// program still uses. Told by an exclusive open of each disk's node (MountOps::claim, closed again at once), as
// "<node> (<label>)". A staging disk is known by its own identity first, from the kernel's list of block devices
// alone: an SCSI disk ("sd") whose model is a staging partition's name, as the controller presents it (the udev
// rules and /proc/scsi/scsi know it so as well); then its node is read for its FAT label when it is the block device
// of the disk's number (MountOps::open_for_label), and a disk whose label cannot be read so counts as the partition
// its model names. No other device is opened. A staging disk the kernel still lists whose node cannot be opened
// (moved away, replaced by another disk's node or any other file) cannot be judged: it counts as held.
std::vector<std::string> HeldStagingDisks(const std::function<bool(const std::string& label)>& wanted);

}  // namespace trako
