// The simulated controller's staging disks and the mount boundary over them (see kobal_disks.h).
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/kobal_disks/manifest_text.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/bmc_kobal/stage_update.h"
#include "test_support/bmc_staging/bmc_staging.h"
#include "test_support/fat_image/fat_image.h"
#include "test_support/scsi_sim/scsi_sim.h"
#include "yrsa_Trako/mount_ops.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace kobal_disks {

namespace {

using bmc_sim::Request;
using bmc_sim::Response;

// Slot numbers run from 0 to 7, so that each has its bit in the single mask byte slots_of reads.
constexpr unsigned kSlots = 8;
constexpr uint8_t kAttach = 5;
constexpr uint8_t kDetach = 6;
// The flags mount carries over to its bind mount. Other bits in the caller's flags are masked off
// there, though mounts_ still records the flags as they were passed in.
constexpr unsigned long kKeptFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
// The sd driver's block major; a disk's minor numbers come in steps of 16 (its partitions between).
constexpr unsigned kSdMajor = 8;
constexpr unsigned kSdMinorsPerDisk = 16;

// Whether `path` is `folder` or lies inside it.
bool within(const std::string& path, const std::string& folder) {
    // The root folder needs a case of its own: it already ends in the separator, so the general
    // test would look for a second one and find "/tmp" outside "/". In the general test the
    // character after the prefix must be a separator, which keeps "/a/bc" out of "/a/b".
    if (folder == "/") return !path.empty() && path.front() == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The entry lies under the simulated host root, not in the real /sys. Minor 16 gives host_root +
// "/sys/dev/block/8:16". add_disk creates the entry and remove_disks deletes it through this same
// function, so the two agree on the path.
std::string block_entry(const std::string& host_root, unsigned minor) {
    return host_root + "/sys/dev/block/" + std::to_string(kSdMajor) + ":" + std::to_string(minor);
}

using bmc_sim::data_byte;
using bmc_kobal::refused;
Response accepted() { return {0, bmc_sim::Bytes(2, 0)}; }

using bmc_kobal::in_session;

// Slots 0-7 of a mask sent in data bytes `first`, `first` + 1 (slot bits in the second).
std::vector<unsigned> slots_of(const Request& request, size_t first) {
    // The result is in ascending slot order. With `first` = 3 and data byte 4 holding 0x05, bits 0
    // and 2 are set and the slots are 0 and 2. A mask of zero gives an empty list, which attach
    // and detach take as nothing to do for that kind of disk.
    std::vector<unsigned> slots;
    const uint8_t bits = data_byte(request, first + 1);
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        if ((bits & (1u << slot)) != 0) slots.push_back(slot);
    }
    return slots;
}

// The mounting process's umask, as the kernel keeps it; 022 where it cannot be read.
mode_t process_umask() {
    // The umask(2) call tells the current mask only by setting a new one, which would change it
    // for the whole process for a moment. Reading the status file leaves it alone.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        // The value is octal and follows a tab, which strtoul skips: "Umask:" followed by 0027
        // gives 027.
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
    return 022;
}

// What vfat shows of a volume mounted with these options: the owner, the group and the modes of folders and files.
struct VfatView {
    uid_t uid;
    gid_t gid;
    mode_t folder_mode;
    mode_t file_mode;
};

// Starts from the process's own user, group and umask, then lets the options override them in the
// order they are listed. With "umask=022,dmask=077" both masks become 022 and the folder mask then
// 077, so folders show 0700 and files 0755. Listed the other way round, umask would overwrite
// dmask. Options without a value, such as "ro", are skipped.
VfatView vfat_view(const std::string& options) {
    unsigned long uid = ::geteuid(), gid = ::getegid();
    const mode_t umask = process_umask();
    unsigned long dmask = umask, fmask = umask;
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
        const size_t equals = option.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = option.substr(0, equals);
        const char* value = option.c_str() + equals + 1;
        if (name == "uid") uid = std::strtoul(value, nullptr, 10);
        if (name == "gid") gid = std::strtoul(value, nullptr, 10);
        if (name == "umask") dmask = fmask = std::strtoul(value, nullptr, 8);
        if (name == "dmask") dmask = std::strtoul(value, nullptr, 8);
        if (name == "fmask") fmask = std::strtoul(value, nullptr, 8);
    }
    return {static_cast<uid_t>(uid), static_cast<gid_t>(gid), static_cast<mode_t>(0777 & ~dmask),
            static_cast<mode_t>(0777 & ~fmask)};
}

// Gives the backing folder and what it holds the owner, group and modes the FAT volume's mount shows.
void show_as_vfat(const std::string& folder, const std::string& options) {
    // A bind mount has no ownership or mask options of its own, so the attributes are written to
    // the backing files themselves. They stay there after the unmount, until a later mount of the
    // same folder sets them anew.
    const VfatView view = vfat_view(options);
    const auto apply = [&](const std::filesystem::path& path, bool is_folder) {
        // Where the owner cannot be changed the mode is left as it was too, and the walk goes on
        // with the next entry.
        if (::lchown(path.c_str(), view.uid, view.gid) != 0) return;
        ::chmod(path.c_str(), is_folder ? view.folder_mode : view.file_mode);
    };
    apply(folder, true);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows links, so a link in the folder would otherwise have the mode of its target
        // changed, which may lie outside the folder.
        if (it->is_symlink()) continue;
        apply(it->path(), it->is_directory());
    }
}

// Maps each file's path relative to `folder` to its whole content; folders, and so empty ones too,
// leave no entry. An error ends the walk and returns what was read so far, so a missing folder
// gives an empty map.
std::map<std::string, std::string> folder_content(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[std::filesystem::relative(it->path(), folder).string()] = bytes.str();
    }
    return files;
}

}  // namespace

// Gives two lower-case digits per byte, the high half first: a byte 0xA5 becomes "a5", and a
// SHA-256 digest 64 characters. check_digest compares these texts exactly, so a digest in capitals
// does not match. A failed computation gives an empty string.
std::string hex_digest(const EVP_MD* algorithm, const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) return "";
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}
// Looks only at direct children and takes the first element of that name. A missing element and an
// empty one both give "", so a caller cannot tell them apart.
std::string child_text(xmlNodePtr element, const char* name) {
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, BAD_CAST name) != 0) continue;
        // xmlNodeGetContent hands over a copy the caller owns, so it is copied into the string and
        // freed before the return.
        xmlChar* content = xmlNodeGetContent(child);
        std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
        xmlFree(content);
        return text;
    }
    return "";
}

// The one instance the whole process shares, made on first use. The controller's attach and detach
// handlers and the library's mount calls through trako::mount_ops all end here, so a disk attached
// by a request is the one a later mount finds. State carries over from one use to the next until
// reset is called.
KobalDisks& kobal_disks() {
    static KobalDisks disks;
    return disks;
}

void KobalDisks::reset(std::string host_root, std::string folder_root) {
    // This has to come first and outside the lock: unmount_all takes mutex_ itself, and it needs
    // the made_ list that is cleared below. Mounts forgotten before they were taken off would stay
    // in place over the old scratch folders.
    unmount_all();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        host_root_ = std::move(host_root);
        folder_root_ = std::move(folder_root);
        // Disk letters start over, so the first disk attached after a reset is sdb again.
        next_disk_ = 0;
        static_folders_.clear();
        static_images_.clear();
        attached_.clear();
        snapshots_.clear();
        failures_.clear();
        mounts_.clear();
        unmounts_.clear();
        made_.clear();
        own_mounts_.clear();
        mounted_at_detach_.clear();
        locked_at_detach_.clear();
        planted_.clear();
        unmount_failures_.clear();
        mount_next_again_.clear();
        shown_as_devices_.clear();
        opens_.clear();
        std::filesystem::create_directories(host_root_ + "/dev");
        std::filesystem::create_directories(host_root_ + "/tmp");
    }
    // The handlers are set after the lock is released, and each takes it by itself when called.
    // They hold `this`, so the object must outlive its registration with the three other
    // simulators; the instance kobal_disks() returns lives until the process ends.
    bmc_staging::staging().on_kobal(kAttach, [this](const Request& r) { return attach(r); });
    bmc_staging::staging().on_kobal(kDetach, [this](const Request& r) { return detach(r); });
    bmc_kobal::kobal_store().set_delete_check([this](const std::vector<unsigned>& slots) { return deletable(slots); });
    bmc_kobal::stage_update().set_hash_check([this](const std::string& digest) { return check_digest(digest); });
}

// Judges an update by what the host had staged: the manifest must hash to `digest`, and the files
// it names must be present with the hashes it gives. The files come from a snapshot, which
// remove_disks takes as a dynamic disk goes, so content on a disk still attached does not count
// yet.
bool KobalDisks::check_digest(const std::string& digest) const {
    std::map<std::string, std::string> files;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The search runs from the newest snapshot back, so of two staged manifests the later is
        // judged. Snapshots without a manifest are passed over. The files are copied out so that
        // hashing and parsing run without the lock.
        const auto last = std::find_if(snapshots_.rbegin(), snapshots_.rend(),
                                       [](const Snapshot& s) { return s.files.count("input_secupd.xml") != 0; });
        if (last == snapshots_.rend()) return false;
        files = last->files;
    }
    const std::string& manifest = files.at("input_secupd.xml");
    if (hex_digest(EVP_sha256(), manifest) != digest) return false;
    // The manifest is parsed from memory, with network access off and libxml's messages silenced,
    // since a malformed one is an expected input that simply fails the check. The pointer's
    // deleter frees the document on each of the returns below.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> document(
        xmlReadMemory(manifest.data(), static_cast<int>(manifest.size()), "input_secupd.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (document == nullptr) return false;
    const xmlNodePtr root = xmlDocGetRootElement(document.get());
    if (root == nullptr || xmlStrcmp(root->name, BAD_CAST "KOBAL_Update") != 0) return false;
    // Whitespace between elements appears as text nodes, so anything that is not a File element is
    // skipped. The first file that is missing or differs fails the whole manifest; one that names
    // no files passes.
    for (xmlNodePtr file = root->children; file != nullptr; file = file->next) {
        if (file->type != XML_ELEMENT_NODE || xmlStrcmp(file->name, BAD_CAST "File") != 0) continue;
        // The controller's file system takes a doubled separator for one, as every path lookup does.
        const auto found = files.find(std::filesystem::path(child_text(file, "Source")).lexically_normal().string());
        if (found == files.end()) return false;
        // Only the exact text "MD5" selects MD5. Any other value, and a missing Algorithm element,
        // means SHA-256.
        const EVP_MD* algorithm = child_text(file, "Algorithm") == "MD5" ? EVP_md5() : EVP_sha256();
        if (hex_digest(algorithm, found->second) != child_text(file, "Hash")) return false;
    }
    return true;
}

// The file is written by add_disk into the folder of every dynamic disk attached from now on,
// until reset; disks already attached do not get it. Planting the same path again replaces the
// bytes. Folders in the path are not created, so they must exist on the partition by then.
void KobalDisks::plant_on_attach(std::string relative_path, std::string bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    planted_[std::move(relative_path)] = std::move(bytes);
}

// Takes the whole list in one step under the lock and then unmounts without it. Newest goes first,
// so a mount made on top of or inside another is gone before the one below it.
void KobalDisks::unmount_all() {
    std::vector<std::string> made;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        made.swap(made_);
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // Whatever the library left mounted goes now, so that the scratch folders can be removed safely.
        while (::umount2(it->c_str(), MNT_DETACH) == 0) {
        }
    }
}

// Takes mutex_ itself, so it must not be called with the lock held; attach and attach_static call
// it before they lock. A name keeps its folder until reset, so what is put there before the disk
// is attached shows when it is mounted.
std::string KobalDisks::static_folder(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = static_folders_.find(name);
    if (found != static_folders_.end()) return found->second;
    const std::string folder = folder_root_ + "/static-" + name;
    std::filesystem::create_directories(folder);
    static_folders_[name] = folder;
    return folder;
}

// Gives the partition an image file as its content in place of its static folder. The path is
// copied into the disk when it is attached, so a later path reaches only disks attached
// afterwards, whereas the view is looked up at each mount.
void KobalDisks::set_static_image(const std::string& name, std::string image, FatImageView view) {
    std::lock_guard<std::mutex> guard(mutex_);
    static_images_[name] = {std::move(image), view};
}

// Without an image the callers turn the empty result into "", and an empty Disk::image is what
// makes mount and files_of_locked use the folder.
std::optional<std::string> KobalDisks::static_image(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = static_images_.find(name);
    if (found == static_images_.end()) return std::nullopt;
    return found->second.first;
}

// This and the getters below return copies made under the lock, so a caller can walk the result
// while another thread attaches or mounts.
std::vector<Disk> KobalDisks::attached() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return attached_;
}

std::vector<Snapshot> KobalDisks::snapshots() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return snapshots_;
}

// Replaces whatever is still queued. Each mount call uses up one entry from the front: {EIO,
// EBUSY} fails the next call with EIO and the one after with EBUSY, and the third goes through. An
// empty list cancels the pending failures.
void KobalDisks::fail_mounts(std::vector<int> errnos) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_ = std::move(errnos);
}

// Works as fail_mounts does, for umount2. A call failed this way leaves the real mount in place
// but still appears in unmounts().
void KobalDisks::fail_unmounts(std::vector<int> errnos) {
    std::lock_guard<std::mutex> guard(mutex_);
    unmount_failures_ = std::move(errnos);
}

// Holds every mount call made through this object, the failed ones too, with null arguments
// recorded as empty strings.
std::vector<MountCall> KobalDisks::mounts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mounts_;
}

std::vector<std::string> KobalDisks::unmounts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unmounts_;
}

std::vector<std::string> KobalDisks::mounted_at_detach() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mounted_at_detach_;
}

std::vector<std::string> KobalDisks::locked_at_detach() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return locked_at_detach_;
}

Response KobalDisks::attach(const Request& request) {
    if (!in_session(request)) return refused();
    struct Wanted {
        std::string name;
        bool dynamic;
        unsigned slot;
        std::string folder;
        std::string image;
    };
    // All slots are looked up before any disk is added, so a request naming one unknown slot is
    // refused without attaching the others. This part also runs without the lock, because
    // static_folder and static_image take it themselves.
    std::vector<Wanted> wanted;
    for (const unsigned slot : slots_of(request, 3)) {
        const auto name = bmc_kobal::kobal_store().static_slot(slot);
        if (!name) return refused();
        wanted.push_back({*name, false, slot, static_folder(*name), static_image(*name).value_or("")});
    }
    for (const unsigned slot : slots_of(request, 7)) {
        const auto partition = bmc_kobal::kobal_store().dynamic_slot(slot);
        if (!partition) return refused();
        wanted.push_back({partition->name, true, slot, partition->folder, ""});
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Wanted& w : wanted) {
        // Static and dynamic slots are numbered separately, so static slot 0 and dynamic slot 0
        // are two disks. A slot already attached keeps its disk and node, and the request still
        // succeeds.
        const bool already = std::any_of(attached_.begin(), attached_.end(), [&](const Disk& d) {
            return d.dynamic == w.dynamic && d.slot == w.slot;
        });
        if (!already) add_disk(w.name, w.dynamic, w.slot, w.folder, w.image);
    }
    return accepted();
}

// Makes one disk appear to the host: a node under /dev, an entry in the SCSI simulation and the
// sysfs files that describe it. The caller holds mutex_ and has checked that the slot is not
// attached already.
void KobalDisks::add_disk(const std::string& name, bool dynamic, unsigned slot, const std::string& folder,
                          const std::string& image) {
    // The counter never goes back on a detach, so a slot detached and attached again comes up
    // under a new letter. Number 0 gives sdb with minor (1 * 16) = 16, number 2 gives sdd with
    // minor 48. Letters run from b to y, and number 24 starts again at b.
    const unsigned number = next_disk_++;
    const char letter = static_cast<char>('b' + number % 24);
    const std::string node = host_root_ + "/dev/sd" + letter;
    zpkg_test::make_fat_image(node, 12, 512, name);
    zpkg_test::ScsiSim::instance().add_sd(node, {static_cast<int>(number + 2), 0, 0, 0});
    const unsigned minor = static_cast<unsigned>(letter - 'a') * kSdMinorsPerDisk;
    const std::string entry = block_entry(host_root_, minor);
    std::filesystem::create_directories(entry);
    std::ofstream(entry + "/uevent") << "MAJOR=" << kSdMajor << "\nMINOR=" << minor << "\nDEVNAME=sd" << letter
                                     << "\nDEVTYPE=disk\n";
    // The controller's disks carry the partition's name as their SCSI model; sysfs pads the inquiry's 16 characters.
    std::filesystem::create_directories(entry + "/device");
    // A name such as "KOV022" has 6 characters and gets 10 spaces. The maximum keeps a name longer
    // than 16 characters whole, as resize would otherwise cut it.
    std::string model = name;
    model.resize(std::max<size_t>(model.size(), 16), ' ');
    std::ofstream(entry + "/device/model") << model << "\n";
    struct stat made {};
    ::stat(node.c_str(), &made);
    // The node's device and inode numbers, taken once the file exists, are the disk's identity
    // from here on: disk_of_node_locked and open_node_locked recognise the node by them even after
    // it has been moved.
    attached_.push_back({name, dynamic, slot, node, folder, image, minor, made.st_dev, made.st_ino});
    // Planted files go only to dynamic partitions; a static disk keeps exactly the content it was
    // given.
    if (!dynamic) return;
    for (const auto& [path, bytes] : planted_) {
        std::ofstream(folder + "/" + path, std::ios::binary) << bytes;
    }
}

// Attaches without a request, and so without the session check attach makes. It returns true also
// when the slot was attached before, and false only when the store knows no such static slot. The
// folder and image are fetched before the lock, since both calls take it.
bool KobalDisks::attach_static(unsigned slot) {
    const auto name = bmc_kobal::kobal_store().static_slot(slot);
    if (!name) return false;
    const std::string folder = static_folder(*name);
    const std::string image = static_image(*name).value_or("");
    std::lock_guard<std::mutex> guard(mutex_);
    const bool already = std::any_of(attached_.begin(), attached_.end(),
                                     [&](const Disk& d) { return !d.dynamic && d.slot == slot; });
    if (!already) add_disk(*name, false, slot, folder, image);
    return true;
}

// The dynamic counterpart of attach_static. The disk is backed by the folder of the store's
// partition and has no image.
bool KobalDisks::attach_dynamic(unsigned slot) {
    const auto partition = bmc_kobal::kobal_store().dynamic_slot(slot);
    if (!partition) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    const bool already = std::any_of(attached_.begin(), attached_.end(),
                                     [&](const Disk& d) { return d.dynamic && d.slot == slot; });
    if (!already) add_disk(partition->name, true, slot, partition->folder);
    return true;
}

// Takes the disk away whatever the host is doing with it: unlike detach, it neither looks for
// mounts and opens nor records them.
void KobalDisks::detach_dynamic(unsigned slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    remove_disks({}, {slot});
}

Response KobalDisks::detach(const Request& request) {
    if (!in_session(request)) return refused();
    const std::vector<unsigned> static_slots = slots_of(request, 3);
    const std::vector<unsigned> dynamic_slots = slots_of(request, 7);
    // One lock spans the check and the removal, so claim and open_for_label cannot open a disk
    // between the two. The request is all or nothing: a single disk in use refuses it and every
    // disk stays attached.
    std::lock_guard<std::mutex> guard(mutex_);
    if (note_mounted_at_detach(static_slots, dynamic_slots)) return refused();
    remove_disks(static_slots, dynamic_slots);
    return accepted();
}

bool KobalDisks::deletable(const std::vector<unsigned>& slots) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A drop box still attached goes from the host with its partition: its deletion is a detach first.
    if (note_mounted_at_detach({}, slots)) return false;
    // The last argument keeps a deletion from leaving a snapshot, so check_digest goes on judging
    // by the partitions that were detached. Slots with no disk attached are passed over, and the
    // deletion is allowed.
    remove_disks({}, slots, false);
    return true;
}

// Returns whether the host still holds one of the disks in these slots, and records how for
// mounted_at_detach() and locked_at_detach(). It does not stop at the first one found, so the
// records name each held disk of the request. The caller holds mutex_ and decides what a held disk
// means.
bool KobalDisks::note_mounted_at_detach(const std::vector<unsigned>& static_slots,
                                        const std::vector<unsigned>& dynamic_slots) {
    const std::vector<trako::MountEntry> table = table_locked();
    bool locked = false;
    for (const Disk& disk : attached_) {
        const std::vector<unsigned>& slots = disk.dynamic ? dynamic_slots : static_slots;
        if (std::find(slots.begin(), slots.end(), disk.slot) == slots.end()) continue;
        bool mounted = false;
        for (const trako::MountEntry& entry : table) {
            // The table carries the simulated device numbers, so an entry belongs to the disk when
            // its major is 8 and its minor is the disk's. A disk mounted at two points gives two
            // records.
            if (entry.major != kSdMajor || entry.minor != disk.minor) continue;
            mounted_at_detach_.push_back(disk.name + " on " + entry.point);
            mounted = true;
        }
        // Every holder has the disk open, and so locked against removal.
        locked = locked || mounted;
        // The exclusive case is asked first because a claim also counts as an open; the other way
        // round it would be recorded as a plain one.
        if (claimed_locked(disk)) {
            locked_at_detach_.push_back(disk.name + " opened exclusively");
            locked = true;
        } else if (opened_locked(disk)) {
            locked_at_detach_.push_back(disk.name + " opened");
            locked = true;
        }
        // The scan for other holders walks every process in /proc, so it is left out for a disk
        // already known to be mounted.
        if (mounted) continue;
        if (const std::string held = held_elsewhere_locked(disk); !held.empty()) {
            mounted_at_detach_.push_back(disk.name + " held by " + held);
            locked = true;
        }
    }
    return locked;
}

void KobalDisks::remove_disks(const std::vector<unsigned>& static_slots, const std::vector<unsigned>& dynamic_slots,
                              bool snapshot) {
    // std::erase_if asks the predicate exactly once for each disk, which this relies on, since the
    // predicate also does the removal work. The content is read from the backing folder, so it is
    // complete whether or not the disk was ever mounted.
    std::erase_if(attached_, [&](const Disk& disk) {
        const std::vector<unsigned>& slots = disk.dynamic ? dynamic_slots : static_slots;
        if (std::find(slots.begin(), slots.end(), disk.slot) == slots.end()) return false;
        if (disk.dynamic && snapshot) snapshots_.push_back({disk.name, folder_content(disk.folder)});
        std::filesystem::remove(disk.node);
        std::error_code ec;
        std::filesystem::remove_all(block_entry(host_root_, disk.minor), ec);
        // An open of a disk that is gone holds nothing a later disk of the same number would have.
        std::erase_if(opens_, [&](const NodeOpen& open) { return open.minor == disk.minor; });
        return true;
    });
}

// Stands in for mount(2) and answers as it does, with 0 or with -1 and errno. A disk backed by a
// folder becomes a bind mount of that folder. One backed by an image is either served by fusefat
// or unpacked into a folder that is then bound. The mount is real either way, so it appears in the
// kernel's table, where remember_mount finds it.
int KobalDisks::mount(const char* source, const char* target, const char* fstype, unsigned long flags,
                      const void* data) {
    std::unique_lock<std::mutex> guard(mutex_);
    mounts_.push_back({source != nullptr ? source : "", target != nullptr ? target : "",
                       fstype != nullptr ? fstype : "", flags, data != nullptr ? static_cast<const char*>(data) : ""});
    if (!failures_.empty()) {
        // The value is taken out before the list changes, and errno is set last so that nothing
        // overwrites it.
        const int error = failures_.front();
        failures_.erase(failures_.begin());
        errno = error;
        return -1;
    }
    if (source == nullptr || target == nullptr || fstype == nullptr || std::strcmp(fstype, "vfat") != 0) {
        errno = ENODEV;
        return -1;
    }
    // A device link leads to the node; a node is mounted as it is.
    std::error_code ec;
    // Only one link is followed, and its target must read exactly like the node's path, so a link
    // with a relative target does not find the disk. For a path that is no link read_symlink
    // fails, and the path itself is used.
    std::filesystem::path node = std::filesystem::read_symlink(source, ec);
    if (ec) node = source;
    const auto disk = std::find_if(attached_.begin(), attached_.end(), [&](const Disk& d) { return d.node == node; });
    if (disk == attached_.end() || !std::filesystem::exists(node)) {
        errno = ENXIO;  // no such disk attached
        return -1;
    }
    if (claimed_locked(*disk)) {
        errno = EBUSY;  // opened exclusively
        return -1;
    }
    // The lock is released below while a program runs, and another thread may attach or detach
    // meanwhile, which can invalidate `disk`. Everything needed afterwards is therefore copied
    // here.
    const Disk mounted = *disk;
    std::string folder = disk->folder;
    if (!disk->image.empty()) {
        const FatImageView view = static_images_.at(disk->name).second;
        const std::string image = disk->image;
        // The programs started below may run for many seconds; other calls on the simulation can
        // go on in that time.
        guard.unlock();
        if (view == FatImageView::kFuse) {
            sysio::SpawnOptions options;
            options.stdout_mode = sysio::StreamMode::Null;  // the daemon keeps its streams while it serves
            options.stderr_mode = sysio::StreamMode::Null;
            options.timeout = std::chrono::seconds(30);
            const sysio::SpawnResult fuse = sysio::spawn({"fusefat", "-o", "ro", image, target}, options);
            if (fuse.exit_code() != 0) {
                errno = EIO;
                return -1;
            }
            guard.lock();
            made_.push_back(target);
            remember_mount(target, source, mounted);
            return 0;
        }
        // The partition's files as the image holds them, in a folder of their own beside the image.
        folder = image + ".view";
        // A view left from an earlier mount is removed first, since files no longer in the image
        // would otherwise still show.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (run_mtools({"mcopy", "-s", "-n", "-m", "-i", image, "::/", folder + "/"}) != 0) {
            errno = EIO;
            return -1;
        }
        // The folder is only a copy, so a write to it would never reach the image. The mount is
        // made read-only whatever the caller asked for.
        flags |= MS_RDONLY;
        guard.lock();
    }
    show_as_vfat(folder, data != nullptr ? static_cast<const char*>(data) : "");
    if (::mount(folder.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return -1;
    // The kernel ignores flags such as MS_RDONLY on the call that creates a bind mount; they take
    // effect only through a second call that remounts it. If that fails the mount is taken off
    // again, so the caller never gets a writable mount it asked to be read-only. errno is saved
    // because the unmount may change it.
    if (::mount(nullptr, target, nullptr, MS_REMOUNT | MS_BIND | (flags & kKeptFlags), nullptr) != 0) {
        const int error = errno;
        ::umount2(target, MNT_DETACH);
        errno = error;
        return -1;
    }
    // Listed before remember_mount, which may add a second mount of this one to made_; unmount_all
    // goes backwards and so takes the second off first.
    made_.push_back(target);
    remember_mount(target, source, mounted);
    return 0;
}

// Ties the kernel's mount ID to the simulated disk. It keeps the real device numbers and root, by
// which own_mount_of recognises further mounts of the same files, and the disk's minor, which
// table_locked shows instead. The caller holds mutex_.
void KobalDisks::remember_mount(const std::string& target, const std::string& source, const Disk& disk) {
    std::error_code ec;
    // The kernel lists mount points with links resolved, so the target is resolved too before it
    // is compared.
    const std::string point = std::filesystem::canonical(target, ec).string();
    std::ifstream text("/proc/self/mountinfo");
    const std::vector<trako::MountEntry> table = trako::ParseMountInfo(text);
    // The newest mount on the point is the one just made.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->point != point) continue;
        // An ID the kernel has used again replaces the old record. The sequence number grows with
        // each mount, so records can be ordered by age although the map is ordered by ID.
        own_mounts_[it->id] = {point, source, disk.node, disk.minor, it->major, it->minor, it->root, ++mounts_made_};
        break;
    }
    if (mount_next_again_.empty()) return;
    // The request serves one mount only. It is cleared before it is acted on, and explicitly so,
    // because a moved-from string has no defined content.
    const std::string again = std::move(mount_next_again_);
    mount_next_again_.clear();
    mount_again_locked(target, again);
}

bool KobalDisks::mount_again(const std::string& folder, const std::string& at) {
    std::lock_guard<std::mutex> guard(mutex_);
    return mount_again_locked(folder, at);
}

// Changes only what mount_table reports for a mount on exactly this point, so the path must be
// spelled as the kernel lists it. Mounts recognised as a simulated disk's own keep that disk's
// numbers.
void KobalDisks::show_as_device(std::string point, unsigned major, unsigned minor) {
    std::lock_guard<std::mutex> guard(mutex_);
    shown_as_devices_[std::move(point)] = {major, minor};
}

// Takes effect on the next mount that succeeds, right after it, before the caller of mount can act
// on the result. A failed mount leaves it pending, and a later call replaces the path.
void KobalDisks::mount_next_again(std::string at) {
    std::lock_guard<std::mutex> guard(mutex_);
    mount_next_again_ = std::move(at);
}

// The second mount gets no record in own_mounts_; own_mount_of recognises it by its backing
// folder. An error in creating the folder is not reported by itself, as the mount then fails. The
// caller holds mutex_.
bool KobalDisks::mount_again_locked(const std::string& folder, const std::string& at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    made_.push_back(at);
    return true;
}

std::vector<trako::MountEntry> KobalDisks::mount_table() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return table_locked();
}

const KobalDisks::OwnMount* KobalDisks::own_mount_of(const trako::MountEntry& entry) const {
    // The mount of a disk this simulation made, or a mount of the same backing folder (or of one inside it): the
    // newest such own mount tells the disk.
    const auto own = own_mounts_.find(entry.id);
    // The ID has to match together with the mount point, because the kernel gives the ID of a
    // mount that is gone to a later one.
    if (own != own_mounts_.end() && own->second.point == entry.point) return &own->second;
    const OwnMount* from = nullptr;
    for (const auto& [id, made] : own_mounts_) {
        const bool same =
            made.real_major == entry.major && made.real_minor == entry.minor && within(entry.root, made.root);
        // One folder may have backed several disks in turn, each with another minor, so the
        // highest sequence number decides. The pointer leads into own_mounts_, so it is for use
        // under the lock; it is null for a mount that is no disk's.
        if (same && (from == nullptr || made.sequence > from->sequence)) from = &made;
    }
    return from;
}

// Reads the kernel's table and rewrites it into what the host would see: only mounts below the
// simulated root, with a disk's bind or fusefat mount shown as vfat on device 8:minor. It is read
// afresh on each call, so mounts made or removed outside this object count as well.
std::vector<trako::MountEntry> KobalDisks::table_locked() const {
    std::ifstream text("/proc/self/mountinfo");
    std::vector<trako::MountEntry> kernel = trako::ParseMountInfo(text);
    std::error_code ec;
    const std::string host = std::filesystem::weakly_canonical(host_root_, ec).string();
    std::vector<trako::MountEntry> table;
    for (trako::MountEntry& entry : kernel) {
        if (host.empty() || !within(entry.point, host) || entry.point == host) continue;
        if (const OwnMount* from = own_mount_of(entry); from != nullptr) {
            // Cuts the backing folder's path off the front. With from->root "/b/disk" an entry
            // rooted at "/b/disk/1234" keeps what follows position 8 and becomes "/1234". The
            // folder itself is only 7 long; the minimum stops at 7, where substr gives "" instead
            // of throwing, and the root becomes "/".
            entry.root = "/" + entry.root.substr(std::min(entry.root.size(), from->root.size() + (from->root == "/" ? 0 : 1)));
            entry.major = kSdMajor;
            entry.minor = from->minor;
            entry.fstype = "vfat";
            entry.source = from->source;
        } else if (const auto shown = shown_as_devices_.find(entry.point); shown != shown_as_devices_.end()) {
            entry.major = shown->second.first;
            entry.minor = shown->second.second;
        }
        table.push_back(std::move(entry));
    }
    return table;
}

// Stands in for umount2(2) on the real mount. It also keeps own_mounts_ right: a mount taken off
// for good is marked, whereas one detached lazily may still be in use and stays a candidate for
// held_elsewhere_locked.
int KobalDisks::umount2(const char* target, int flags) {
    std::lock_guard<std::mutex> guard(mutex_);
    unmounts_.push_back(target != nullptr ? target : "");
    if (!unmount_failures_.empty()) {
        errno = unmount_failures_.front();
        unmount_failures_.erase(unmount_failures_.begin());
        return -1;
    }
    // The mount the call takes off: the topmost on the target.
    std::optional<int> topmost;
    if (target != nullptr) {
        std::error_code ec;
        const std::string point = std::filesystem::weakly_canonical(target, ec).string();
        std::ifstream text("/proc/self/mountinfo");
        for (const trako::MountEntry& entry : trako::ParseMountInfo(text)) {
            // Mounts stacked on one point are listed oldest first, so the last match is the top
            // one. This has to be read before the unmount, after which the table no longer shows
            // it.
            if (entry.point == point) topmost = entry.id;
        }
    }
    if (::umount2(target, flags) != 0) return -1;
    // Taken off at once, not lazily: nothing can hold it any more.
    const auto own = topmost ? own_mounts_.find(*topmost) : own_mounts_.end();
    if (own != own_mounts_.end() && (flags & MNT_DETACH) == 0) own->second.gone = true;
    return 0;
}

// Finds the disk only when the node file and the device number both point to it. On failure it
// returns null with errno set: EFAULT for a null path, lstat's own error for a missing file,
// ENOTBLK for a mismatch. The pointer leads into attached_ and holds only until a disk is added or
// removed.
const Disk* KobalDisks::disk_of_node_locked(const char* node, unsigned major, unsigned minor) const {
    if (node == nullptr) {
        errno = EFAULT;
        return nullptr;
    }
    struct stat file {};
    if (::lstat(node, &file) != 0) return nullptr;
    // Only the disk of that number is opened, known by its node file wherever that lies; any other file (one put in
    // a moved node's place, another disk's node, a link) is not.
    const auto disk = std::find_if(attached_.begin(), attached_.end(), [&](const Disk& d) {
        return d.node_device == file.st_dev && d.node_inode == file.st_ino;
    });
    if (disk == attached_.end() || major != kSdMajor || disk->minor != minor) {
        errno = ENOTBLK;
        return nullptr;
    }
    return &*disk;
}

int KobalDisks::open_node_locked(const char* node, const Disk& disk, bool exclusive) {
    // O_NOFOLLOW refuses a link put in the node's place, and O_NONBLOCK keeps the open from
    // waiting on a FIFO.
    const int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // A node put in its place between the judgement and the open is not the disk's.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != disk.node_device || opened.st_ino != disk.node_inode) {
        ::close(fd);
        errno = ENOTBLK;
        return -1;
    }
    // The descriptor belongs to the caller, who ends the open just by closing it. Only its number
    // and the file's identity are kept here, and opens_of_locked uses them to notice the close.
    opens_.push_back({fd, opened.st_dev, opened.st_ino, disk.minor, exclusive});
    return fd;
}

// Acts like an exclusive open of a block device: it fails with EBUSY while the disk is mounted,
// claimed or held through another namespace or a lazily detached mount. A plain open from
// open_for_label does not stand in its way. While the descriptor stays open, mount and further
// claims of the disk get EBUSY.
int KobalDisks::claim(const char* node, unsigned major, unsigned minor) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Disk* disk = disk_of_node_locked(node, major, minor);
    if (disk == nullptr) return -1;
    const std::vector<trako::MountEntry> table = table_locked();
    const bool mounted_here = std::any_of(table.begin(), table.end(), [&](const trako::MountEntry& entry) {
        return entry.major == kSdMajor && entry.minor == disk->minor;
    });
    if (mounted_here || claimed_locked(*disk) || !held_elsewhere_locked(*disk).empty()) {
        errno = EBUSY;
        return -1;
    }
    return open_node_locked(node, *disk, true);
}

// Makes no check for other holders, so it succeeds on a disk that is mounted or claimed. It still
// counts as a use at detach, until the descriptor is closed.
int KobalDisks::open_for_label(const char* node, unsigned major, unsigned minor) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Disk* disk = disk_of_node_locked(node, major, minor);
    return disk != nullptr ? open_node_locked(node, *disk, false) : -1;
}

// Drops the ended opens of all disks, then returns copies of those on this one. Only fstat tells
// an end: if descriptor 7 was closed and now belongs to another file, its inode differs from the
// recorded one and the entry goes.
std::vector<KobalDisks::NodeOpen> KobalDisks::opens_of_locked(const Disk& disk) {
    // An open stands while its descriptor is open on the node it was taken through, wherever that node lies now;
    // one closed (or its number taken since) is gone.
    std::erase_if(opens_, [](const NodeOpen& open) {
        struct stat now {};
        return ::fstat(open.fd, &now) != 0 || now.st_dev != open.device || now.st_ino != open.inode;
    });
    std::vector<NodeOpen> opens;
    std::copy_if(opens_.begin(), opens_.end(), std::back_inserter(opens),
                 [&](const NodeOpen& open) { return open.minor == disk.minor; });
    return opens;
}

bool KobalDisks::claimed_locked(const Disk& disk) {
    const std::vector<NodeOpen> opens = opens_of_locked(disk);
    return std::any_of(opens.begin(), opens.end(), [](const NodeOpen& open) { return open.exclusive; });
}

bool KobalDisks::opened_locked(const Disk& disk) { return !opens_of_locked(disk).empty(); }

// Looks for holders that table_locked cannot show and returns a description of the first, or an
// empty string. It first searches the tables of the other mount namespaces, then looks at the
// working folder, root folder and open files of each process for mounts that are in no table any
// more. The caller holds mutex_.
std::string KobalDisks::held_elsewhere_locked(const Disk& disk) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string own_namespace = fs::read_symlink("/proc/self/ns/mnt", ec).string();
    std::vector<std::string> pids;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            pids.push_back(name);
        }
    }
    // Every mount namespace's table once, read through one of its processes; the IDs of every mount in the tree.
    std::set<std::string> namespaces{own_namespace};
    std::set<int> in_a_tree;
    {
        std::ifstream text("/proc/self/mountinfo");
        for (const trako::MountEntry& entry : trako::ParseMountInfo(text)) in_a_tree.insert(entry.id);
    }
    for (const std::string& pid : pids) {
        const std::string space = fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).string();
        // A process may end while the scan runs, which shows as an error here and is skipped. The
        // set already holds this process's own namespace, and each further one is read only for
        // the first process found in it.
        if (ec || !namespaces.insert(space).second) continue;
        std::ifstream text("/proc/" + pid + "/mountinfo");
        for (const trako::MountEntry& entry : trako::ParseMountInfo(text)) {
            in_a_tree.insert(entry.id);
            const OwnMount* from = own_mount_of(entry);
            if (from != nullptr && from->minor == disk.minor) return entry.point + " in mount namespace " + space;
        }
    }
    // A mount that is in no tree any more lives on, detached lazily, while a process uses something in it: an open
    // file, its working or root folder. It is a mount of the disk when it is one this simulation made of it and did
    // not take off for good, or a copy another mount namespace had of such a mount: the kernel detaches those
    // copies when the folder they were mounted on is removed here, and the copy, which no table ever shows again,
    // still holds the disk. A copy is known by what it shows, the disk's own files.
    std::set<int> detached;
    for (auto& [id, made] : own_mounts_) {
        // These are the disk's own mounts that were detached lazily and may still be in use. Those
        // marked gone are left out, as their IDs may by now belong to something else.
        if (made.minor == disk.minor && !made.gone && !in_a_tree.count(id)) detached.insert(id);
    }
    std::optional<DiskFiles> files;
    const auto of_the_disk = [&](const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return false;
        // Listing the disk's files walks its whole folder, so it is done at most once per call,
        // and only when some process uses a mount outside the tables read.
        if (!files) files = files_of_locked(disk);
        return files->devices.count(info.st_dev) != 0 || files->files.count({info.st_dev, info.st_ino}) != 0;
    };
    // A mount's ID alone does not name it: the kernel hands a freed ID to the next mount made anywhere, and another
    // test's namespace may make one while this scan runs, after its table was read. What is used there is the
    // disk's only when it is one of the disk's own files.
    const auto used = [&](const std::string& link, int id) -> std::optional<std::string> {
        // The set lookup comes first as it is cheap and settles ordinary files, whose mounts are
        // in a table. Only the rest are compared with the disk's files.
        if (in_a_tree.count(id) || !of_the_disk(link)) return std::nullopt;
        if (detached.count(id)) return std::string("a mount of it unmounted lazily");
        return std::string("a copy of its mount in another mount namespace, detached lazily");
    };
    // The line reads "mnt_id:" and then the number, with whitespace between that atoi skips. A
    // descriptor closed meanwhile leaves no file to read and gives no ID.
    const auto mount_id_line = [](const std::string& fdinfo) -> std::optional<int> {
        std::ifstream text(fdinfo);
        for (std::string line; std::getline(text, line);) {
            if (line.rfind("mnt_id:", 0) == 0) return std::atoi(line.c_str() + 7);
        }
        return std::nullopt;
    };
    for (const std::string& pid : pids) {
        for (const char* folder : {"cwd", "root"}) {
            struct statx info {};
            const std::string link = "/proc/" + pid + "/" + folder;
            // A kernel that does not report mount IDs leaves the bit out of stx_mask. The field
            // then means nothing, so the entry is skipped.
            if (::statx(AT_FDCWD, link.c_str(), 0, STATX_MNT_ID, &info) != 0 || (info.stx_mask & STATX_MNT_ID) == 0) {
                continue;
            }
            // A shell that stayed in a lazily unmounted folder gives, for instance, "process 4312
            // (its cwd in a mount of it unmounted lazily)".
            if (const auto in = used(link, static_cast<int>(info.stx_mnt_id))) {
                return "process " + pid + " (its " + folder + " in " + *in + ")";
            }
        }
        for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fdinfo", ec)) {
            const std::optional<int> id = mount_id_line(fd.path().string());
            if (!id) continue;
            if (const auto in = used("/proc/" + pid + "/fd/" + fd.path().filename().string(), *id)) {
                return "process " + pid + " (a file open in " + *in + ")";
            }
        }
    }
    // Nothing uses them: the kernel has let them go, and may hand their IDs to other mounts.
    for (const int id : detached) own_mounts_[id].gone = true;
    return {};
}

// Collects what identifies a file as the disk's. A bind mount shares its device number with the
// whole file system under the backing folder, so there each file is listed by device and inode.
// The caller holds mutex_.
KobalDisks::DiskFiles KobalDisks::files_of_locked(const Disk& disk) const {
    DiskFiles files;
    std::string folder = disk.folder;
    if (!disk.image.empty()) {
        const auto view = static_images_.find(disk.name);
        if (view != static_images_.end() && view->second.second == FatImageView::kFuse) {
            // fusefat shows the image as a file system of its own: every file on it is the disk's.
            for (const auto& [id, made] : own_mounts_) {
                // The numbers from the kernel's table are joined into the form stat reports in
                // st_dev, which is what they are compared with.
                if (made.minor == disk.minor) files.devices.insert(makedev(made.real_major, made.real_minor));
            }
            return files;
        }
        folder = disk.image + ".view";
    }
    const auto add = [&](const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) files.files.insert({info.st_dev, info.st_ino});
    };
    // The folder itself is included, since a process may have just the top of the mount as its
    // working folder.
    add(folder);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        add(it->path().string());
    }
    return files;
}

// Returns the program's exit status, or -1 if it could not be started, so zero alone means
// success. MTOOLS_SKIP_CHECK makes mtools accept images whose geometry it would otherwise reject.
int run_mtools(const std::vector<std::string>& argv) {
    sysio::SpawnOptions options;
    options.env_set = {"MTOOLS_SKIP_CHECK=1"};
    options.timeout = std::chrono::seconds(120);
    const sysio::SpawnResult result = sysio::spawn(argv, options);
    return result.started ? result.exit_code() : -1;
}

// Tries on a small image whether fusefat lists names as mtools wrote them, and returns nothing if
// so, else a sentence saying what went wrong. It makes a real mount, so it needs the rights for
// one. `scratch` must be a folder for this purpose alone: it is deleted with its content once the
// listing has been read.
std::optional<std::string> FusefatShowsMtoolsNames(const std::string& scratch) {
    namespace fs = std::filesystem;
    const fs::path image = fs::path(scratch) / "names.img";
    const fs::path mount_point = fs::path(scratch) / "names";
    fs::create_directories(mount_point);
    zpkg_test::make_fat_image(image.string(), 12, 512, "KOV022");
    const fs::path file = fs::path(scratch) / "bytes";
    std::ofstream(file) << "x";
    // A component folder with the two copy folders and the files a package copy holds: short lower-case names and
    // a long one.
    const std::vector<std::string> wrote = {"1234", "1234/current", "1234/previous", "1234/current/package.xml",
                                            "1234/current/DEMO_NVME_FW_2.0.0.bin"};
    // The list names each folder before what lies in it, as mmd and mcopy need the parent to
    // exist.
    for (const std::string& name : wrote) {
        // A dot anywhere in the path marks a file, which holds for the names above: "1234/current"
        // is made as a folder, "1234/current/package.xml" is copied in.
        const bool is_file = name.find('.') != std::string::npos;
        const int status = is_file ? run_mtools({"mcopy", "-i", image.string(), file.string(), "::/" + name})
                                   : run_mtools({"mmd", "-i", image.string(), "::/" + name});
        if (status != 0) return "mtools could not write " + name;
    }
    sysio::SpawnOptions options;
    options.stdout_mode = sysio::StreamMode::Null;
    options.stderr_mode = sysio::StreamMode::Null;
    options.timeout = std::chrono::seconds(30);
    const sysio::SpawnResult fuse =
        sysio::spawn({"fusefat", "-o", "ro", image.string(), mount_point.string()}, options);
    if (!fuse.started) return "fusefat did not start";
    if (fuse.exit_code() != 0) return "fusefat could not mount the image (exit status " +
                                      std::to_string(fuse.exit_code()) + ")";
    std::vector<std::string> shown;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mount_point, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        shown.push_back(fs::relative(it->path(), mount_point).string());
    }
    // The image must be off the mount point before the scratch folder is deleted, or the deletion
    // would walk into the mounted volume.
    while (::umount2(mount_point.c_str(), 0) == 0) {
    }
    fs::remove_all(scratch, ec);
    // A directory listing comes in no set order, so both lists are sorted before they are
    // compared. The comparison is exact, so a name shown in capitals or shortened counts as a
    // difference.
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected = wrote;
    std::sort(expected.begin(), expected.end());
    if (shown == expected) return std::nullopt;
    std::string listed;
    for (const std::string& name : shown) listed += (listed.empty() ? "" : ", ") + name;
    return "fusefat lists " + listed;
}

}  // namespace kobal_disks

namespace trako {

// This table is how mounting code reaches the simulation: whoever takes its operations from here
// calls the shared KobalDisks instead of the kernel. The entries are matched by position with the
// members of MountOps, so their order must follow that type. The instance is looked up on each
// call, and the table itself holds no state.
const MountOps& mount_ops() {
    static const MountOps ops{
        [](const char* source, const char* target, const char* fstype, unsigned long flags, const void* data) {
            return kobal_disks::kobal_disks().mount(source, target, fstype, flags, data);
        },
        [](const char* target, int flags) { return kobal_disks::kobal_disks().umount2(target, flags); },
        []() { return kobal_disks::kobal_disks().mount_table(); },
        [](const char* node, unsigned major, unsigned minor) {
            return kobal_disks::kobal_disks().claim(node, major, minor);
        },
        [](const char* node, unsigned major, unsigned minor) {
            return kobal_disks::kobal_disks().open_for_label(node, major, minor);
        },
    };
    return ops;
}

}  // namespace trako
