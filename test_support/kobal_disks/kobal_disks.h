// The disks the simulated management controller presents to the host when it attaches staging partitions, and
// the staging library's mount boundary (yrsa_Trako/mount_ops.h) over them.
//
// `kobal_disks().reset(host_root, folder_root)` (after `kobal_store().reset`) registers, through
// `staging().on_kobal`, the answers to
//   - AttachPartitions (5): every partition named by the static mask (data bytes 3-4) and the dynamic mask (data
//     bytes 7-8), slot bits in the second byte of each, becomes a disk: a fresh node <host_root>/dev/sdX holding a
//     small FAT volume labelled with the partition's name, entered into the simulated SCSI layer
//     (test_support/scsi_sim) and into the kernel's list of block devices as sd disks are, with the device number
//     of an sd disk (8:16 for sdb, 8:32 for sdc, ...): <host_root>/sys/dev/block/8:16/uevent names "sdb", and
//     device/model beside it holds the partition's name as the SCSI model (padded to 16 characters, as sysfs shows
//     it), as the controller presents its partitions. Refused outside the session, or when a mask names an empty
//     slot;
//   - DetachPartitions (6): the disks of the masks go away (their nodes and block-device entries are removed); a
//     drop box's content at that moment is kept as a snapshot. Slots that are not attached are ignored, as DetachAll
//     names all of them. A request that names a disk while any mount of it is still in the mount table, whoever made
//     it, or while anything else holds it (as claim below tells), is noted (mounted_at_detach): a controller that
//     took the disk away then would leave the host a mount of a vanished disk, without what it had not written yet.
//     Every such holder has the disk open, and Linux locks a removable disk at its first open (PREVENT MEDIUM
//     REMOVAL, ALLOW only at the last close): this controller's disks honour the lock, so such a request, and one
//     that names a disk whose node the host holds open (noted in locked_at_detach), exclusively or to read its label,
//     is refused and nothing goes away;
//   - DeleteDynamicPartition (8, answered by test_support/bmc_kobal): a drop box it names that is still attached goes
//     from the host with its partition, so the deletion is judged, noted and refused as a detach naming it is, and
//     otherwise takes its disk away (no snapshot: its content goes with it).
// A partition's content lives in a backing folder: the drop box's folder of the staging storage, or for a static
// partition a folder of its own under `folder_root` (static_folder), or a FAT image (set_static_image) that the
// controller side writes with mtools (older_copy.h) and the host sees read-only: through fusefat where fusefat lists
// the names mtools wrote as they are (FatImageView::kFuse), else as a read-only copy of the image's files taken
// with mcopy at the mount (kExtracted), for fusefat shows the lower-case short names mtools writes in upper case.
//
// - the stage-and-update digest check (test_support/bmc_kobal/stage_update.h): a digest handed to the controller
//   is right when it is the SHA-256 of "input_secupd.xml" in the last drop-box snapshot and every File element of
//   that manifest carries in Hash the digest (of its Algorithm: SHA256 or MD5) of the snapshot's file its Source
//   names (a doubled "/" in it taken for one, as a file system's lookup takes it).
//
// Linking this object library replaces the kernel's mount calls: mounting a node (or a device link to it)
// bind-mounts the backing folder of the node's partition on the target (remounted read-only, and with the target's
// nosuid, nodev and noexec, when the flags ask for them); unmounting is the kernel's umount2. Both need root in a private mount
// namespace: EnterPrivateMountNamespace makes one for the test process, or says why it cannot. As vfat does, the
// mount gives the volume's root and what it holds at the mount the owner, group and modes of the mount's uid, gid,
// umask, dmask and fmask options (the mounting process's own ids and umask where none is given: a root of 0755 for
// umask 022); files made later keep the modes they were made with. The mount table (trako::MountOps::table) is the
// fixture host's: the mounts of the test's namespace that lie below the host root, each mount of a simulated disk
// shown as the kernel shows a FAT volume's: type "vfat", the disk's device number, source the node or link it was
// mounted from. A bind mount of such a mount (or of a folder inside it), whoever made it, shows the same, with the
// folder it shows as its root, as the kernel shows a mount of the same volume. The exclusive open of a disk's node
// (trako::MountOps::claim) fails with EBUSY, as the kernel's does, while anything holds the disk: a mount of it in
// any process's mount namespace, or a mount of it taken out of the tree lazily that a process still uses (a file
// open, or its working or root folder, in it), a copy another mount namespace had of a mount of it included, which
// the kernel takes out of that namespace's tree when the folder it was mounted on is removed here; and while the
// disk is so opened, no mount of it is made (EBUSY). The open to read its label (trako::MountOps::open_for_label) is
// shared and never busy. Both open only the node of the disk of the number asked, no link followed: any other file
// there (another disk's node included) gives ENOTBLK, no file ENOENT.
#pragma once

#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/fs_helpers.h"
#include "yrsa_Trako/mount_ops.h"

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kobal_disks {

struct MountCall {
    std::string source;
    std::string target;
    std::string fstype;
    unsigned long flags = 0;
    std::string data;
};

// What a drop box held when it was detached: path relative to its root -> bytes.
struct Snapshot {
    std::string name;
    std::map<std::string, std::string> files;
};

// How the host sees a static partition backed by a FAT image.
enum class FatImageView { kFuse, kExtracted };

// One attached partition.
struct Disk {
    std::string name;
    bool dynamic = false;
    unsigned slot = 0;
    std::string node;    // <host_root>/dev/sdX
    std::string folder;  // backing folder
    std::string image;   // backing FAT image of a static partition (empty: the folder backs it)
    unsigned minor = 0;  // device number 8:minor, an sd disk's
    // The node file's identity, by which it is known wherever it is moved and whatever is put in its place.
    dev_t node_device = 0;
    ino_t node_inode = 0;
};

class KobalDisks {
public:
    void reset(std::string host_root, std::string folder_root);
    // Undoes every mount this simulation made that is still there (innermost first).
    void unmount_all();

    // Backing folder of a static partition (made on first use).
    std::string static_folder(const std::string& name);
    // Backs a static partition with a FAT image (which must exist) in place of its folder.
    void set_static_image(const std::string& name, std::string image, FatImageView view);
    // The image backing a static partition; nothing when a folder backs it.
    std::optional<std::string> static_image(const std::string& name) const;
    std::vector<Disk> attached() const;
    std::vector<Snapshot> snapshots() const;

    // The digest check above; reset() installs it on the simulated controller.
    bool check_digest(const std::string& digest) const;
    // Puts a file (path relative to the partition's root) into a drop box's folder when it is attached, standing
    // for what an earlier round or run left there.
    void plant_on_attach(std::string relative_path, std::string bytes);

    // The next mount calls fail with these error numbers, in order, before mounts succeed again.
    void fail_mounts(std::vector<int> errnos);
    // The next unmount calls fail with these error numbers, in order, before unmounts work again.
    void fail_unmounts(std::vector<int> errnos);
    // Another program of the host mounts what is mounted on `folder` once more on `at` (made when missing), as an
    // administrator's second mount of the volume would; unmount_all takes it off too. False when the mount failed.
    bool mount_again(const std::string& folder, const std::string& at);
    // The next mount of a disk that succeeds is mounted once more on `at` right after it (mount_again).
    void mount_next_again(std::string at);
    // The mount table shows what is mounted on `point` (a folder below the host root, as the table names it) as a
    // file system on the block device <major>:<minor>: one of the host's own disks, which this simulation has not.
    void show_as_device(std::string point, unsigned major, unsigned minor);
    std::vector<MountCall> mounts() const;
    std::vector<std::string> unmounts() const;
    // Every detach request (or deletion of a drop box still attached) that named a disk while the host still had it
    // mounted, as "<partition name> on <mount point>", or while something else held it, as "<partition name> held by
    // <what>", in order.
    std::vector<std::string> mounted_at_detach() const;
    // Every detach request (or deletion of a drop box still attached) refused because the host held a disk it named
    // open, as "<partition name> opened exclusively" (claim) or "<partition name> opened" (open_for_label), in order.
    std::vector<std::string> locked_at_detach() const;

    // The controller attaches the drop box of dynamic slot `slot` on its own, as after a secure update's begin;
    // false when the slot is empty.
    bool attach_dynamic(unsigned slot);
    // The static partition of slot `slot` is attached, as a run killed while it had it attached leaves it; false when
    // the slot is empty.
    bool attach_static(unsigned slot);
    // The controller takes the drop box of dynamic slot `slot` back from the host (a snapshot is kept); nothing
    // when it is not attached.
    void detach_dynamic(unsigned slot);

    int mount(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data);
    int umount2(const char* target, int flags);
    // The kernel's mount table, this simulation's mounts shown as FAT volumes of their device links.
    std::vector<trako::MountEntry> mount_table() const;
    // The exclusive open of the node of the disk 8:<minor>: a descriptor of the node, or -1 with EBUSY while
    // something holds the disk (see above).
    int claim(const char* node, unsigned major, unsigned minor);
    // The shared open of the same node, to read its label: a descriptor of the node while it is that disk's.
    int open_for_label(const char* node, unsigned major, unsigned minor);

private:
    bmc_sim::Response attach(const bmc_sim::Request& request);
    bmc_sim::Response detach(const bmc_sim::Request& request);
    // The simulated storage's check before it deletes the drop boxes of these dynamic slots (see above).
    bool deletable(const std::vector<unsigned>& slots);
    // Presents one partition as a new disk (caller holds the lock).
    void add_disk(const std::string& name, bool dynamic, unsigned slot, const std::string& folder,
                  const std::string& image = {});
    // Takes the disks of these slots away, a drop box's content kept as a snapshot when `snapshot` (caller holds the
    // lock).
    void remove_disks(const std::vector<unsigned>& static_slots, const std::vector<unsigned>& dynamic_slots,
                      bool snapshot = true);
    // Notes the mount just made on `target` from `source` of `disk`, by the ID the kernel gave it (caller holds the
    // lock).
    void remember_mount(const std::string& target, const std::string& source, const Disk& disk);
    // The fixture host's mount table (caller holds the lock).
    std::vector<trako::MountEntry> table_locked() const;
    // mount_again (caller holds the lock).
    bool mount_again_locked(const std::string& folder, const std::string& at);
    // Notes the mounts still standing of the disks of these slots and what else holds them; true when the host
    // holds any of them open, which locks it against removal (caller holds the lock).
    bool note_mounted_at_detach(const std::vector<unsigned>& static_slots, const std::vector<unsigned>& dynamic_slots);
    // What holds `disk` outside this process's mount table: a mount of it in another mount namespace, or a mount of
    // it taken out of the tree lazily that a process still uses; empty when nothing does (caller holds the lock).
    std::string held_elsewhere_locked(const Disk& disk);
    // Whether a claim of `disk` stands (caller holds the lock).
    bool claimed_locked(const Disk& disk);
    // Whether any open of `disk`'s node stands, a claim or an open to read its label (caller holds the lock).
    bool opened_locked(const Disk& disk);
    // The attached disk whose node file `node` is (no link followed) when its number is <major>:<minor>; else null
    // with errno ENOENT (no file), ENOTBLK (any other file or number) (caller holds the lock).
    const Disk* disk_of_node_locked(const char* node, unsigned major, unsigned minor) const;
    // Opens `node`, which disk_of_node_locked found to be `disk`'s, and keeps the open while it is that node's
    // (caller holds the lock).
    int open_node_locked(const char* node, const Disk& disk, bool exclusive);
    // What the mounts of `disk` show, by which a file in use is known as the disk's: the device and inode of every
    // file and folder of the backing folder, or the devices of fusefat's mounts of its image (caller holds the lock).
    struct DiskFiles {
        std::set<std::pair<dev_t, ino_t>> files;
        std::set<dev_t> devices;
    };
    DiskFiles files_of_locked(const Disk& disk) const;

    // A mount this simulation made: where, from which node or device link, the disk node it led to then and that
    // disk's device number; and the device and root the kernel shows for it, by which mounts of the same backing
    // folder are known.
    struct OwnMount {
        std::string point;
        std::string source;
        std::string node;
        unsigned minor = 0;
        unsigned real_major = 0;
        unsigned real_minor = 0;
        std::string root;
        unsigned sequence = 0;  // the order the mounts were made in (the kernel hands freed IDs out again)
        bool gone = false;      // unmounted for good: its ID may be another mount's now
    };
    // The own mount a mount table's entry shows, in any mount namespace: the mount itself, or one of the same backing
    // folder (a bind mount, another namespace's copy), the newest; null for any other (caller holds the lock).
    const OwnMount* own_mount_of(const trako::MountEntry& entry) const;

    mutable std::mutex mutex_;
    std::string host_root_;
    std::string folder_root_;
    unsigned next_disk_ = 0;
    std::map<std::string, std::string> static_folders_;
    std::map<std::string, std::pair<std::string, FatImageView>> static_images_;
    std::vector<Disk> attached_;
    std::vector<Snapshot> snapshots_;
    std::vector<int> failures_;
    std::vector<MountCall> mounts_;
    std::vector<std::string> unmounts_;
    std::vector<std::string> made_;  // targets this simulation mounted, in order
    // Mount ID -> every mount this simulation made.
    std::map<int, OwnMount> own_mounts_;
    unsigned mounts_made_ = 0;
    std::vector<std::string> mounted_at_detach_;
    std::vector<std::string> locked_at_detach_;
    std::map<std::string, std::string> planted_;
    std::vector<int> unmount_failures_;
    std::string mount_next_again_;
    std::map<std::string, std::pair<unsigned, unsigned>> shown_as_devices_;
    // The opens handed out: a disk stays opened (claimed, when `exclusive`) while its descriptor is open on the node.
    struct NodeOpen {
        int fd;
        dev_t device;
        ino_t inode;
        unsigned minor;  // the disk's
        bool exclusive;
    };
    std::vector<NodeOpen> opens_;
    // The opens of `disk` that stand (caller holds the lock).
    std::vector<NodeOpen> opens_of_locked(const Disk& disk);
};

KobalDisks& kobal_disks();

// The test process's own private mount namespace (test_support/fs_helpers.h).
using zpkg_test::EnterPrivateMountNamespace;

// Whether fusefat, mounting a FAT image whose files mtools wrote, lists their names as mtools wrote them: nothing
// when it does, else what it showed instead (or why it could not mount). Needs root and /dev/fuse; `scratch` is a
// folder the check may fill and empties again.
std::optional<std::string> FusefatShowsMtoolsNames(const std::string& scratch);

// Runs an mtools program over an image (MTOOLS_SKIP_CHECK set, no shell); its exit status, -1 when it did not run.
int run_mtools(const std::vector<std::string>& argv);

}  // namespace kobal_disks
