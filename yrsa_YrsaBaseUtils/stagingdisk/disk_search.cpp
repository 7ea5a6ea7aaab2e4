/*
 * Looks for a labelled disk by opening device nodes by name and asking them for their SCSI
 * addresses. SearchDisks drives the steps, and the DeviceMap carries the candidates between them.
 * In sg mode the map must hold the sg addresses before the sd scan can pair names with them; with
 * skipSg the sd scan fills the map itself. Nodes are opened below the host-facts root, while the
 * lists, the map and the result keep names without it.
 */
#include "yrsa_YrsaBaseUtils/stagingdisk/disk_search.h"

#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <dirent.h>
#include <scsi/scsi.h>
#include <sys/stat.h>

#include <memory>

namespace stagingdisk {

namespace {

constexpr char kSysfsSgDir[] = "/sys/class/scsi_generic";
constexpr char kSgPrefix[] = "/dev/sg";
constexpr char kSdPrefix[] = "/dev/sd";

// Plain concatenation, so path has to begin with its own slash.
std::string host_path(const std::string& path) { return CurrentHostFacts().Root() + path; }

// An sg or sd node opened through the SCSI operations, closed with this object.
class ScsiNode {
public:
    explicit ScsiNode(const std::string& name) : fd_(scsi_ops().open_node(host_path(name).c_str())) {}
    ~ScsiNode() {
        if (fd_ >= 0) scsi_ops().close_node(fd_);
    }
    // A copy would close the same descriptor a second time.
    ScsiNode(const ScsiNode&) = delete;
    ScsiNode& operator=(const ScsiNode&) = delete;

    bool is_open() const { return fd_ >= 0; }
    bool ask(unsigned long request, void* answer) const { return scsi_ops().ioctl_node(fd_, request, answer) == 0; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// The last letter is number % 26 in all three ranges because 26 and 702 are multiples of 26. Index
// 27 gives "ab". Index 702 gives 0, 26 % 26 = 0 and 0, so "aaa"; 18277 gives 25, 701 % 26 = 25 and
// 25, so "zzz".
std::string SdStyleSuffix(int number) {
    const auto letter = [](int index) { return static_cast<char>('a' + index); };
    if (number < 0 || number > kLastSdIndex) return "xxxx";
    if (number < 26) return std::string(1, letter(number));
    if (number < 702) return {letter(((number - 26) / 26) % 26), letter(number % 26)};
    return {letter((number - 702) / 676), letter(((number - 26) / 26) % 26), letter(number % 26)};
}

std::string MakeDeviceName(std::string_view prefix, int number, bool decimal) {
    return std::string(prefix) + (decimal ? std::to_string(number) : SdStyleSuffix(number));
}

bool ListSgDevices(std::vector<std::string>& sgList, const SearchLog& log) {
    const std::string start = log.owner + "::GetAllSGDevices Start";
    log(start);
    struct stat info {};
    const std::string sysfsDir = host_path(kSysfsSgDir);
    if (::stat(sysfsDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        log(log.owner + "::GetAllSGDevices sysfs_sg_dir exists");
        std::unique_ptr<DIR, DirCloser> dir(::opendir(sysfsDir.c_str()));
        if (!dir) return false;
        while (const dirent* entry = ::readdir(dir.get())) sgList.push_back(std::string("/dev/") + entry->d_name);
    } else {
        for (int n = 0; n < kSgProbeCount; ++n) {
            std::string name = MakeDeviceName(kSgPrefix, n, true);
            // The temporary node is closed at the end of the condition, so the probe holds one
            // node open at a time.
            if (ScsiNode(name).is_open()) sgList.push_back(std::move(name));
        }
    }
    if (log.repeatListStart) log(start);
    return true;
}

bool AddEmulatedSgDevices(const std::vector<std::string>& sgList, DeviceMap& devices) {
    bool any = false;
    for (const std::string& name : sgList) {
        ScsiNode node(name);
        // Listed names that are no sg node, such as "/dev/.", drop out here or at the first
        // request.
        if (!node.is_open()) continue;
        int emulated = 0;
        if (!node.ask(SG_EMULATED_HOST, &emulated) || emulated == 0) continue;
        sg_scsi_id address{};
        if (!node.ask(SG_GET_SCSI_ID, &address)) continue;
        devices[name] = SgDeviceInfo{address, std::string()};
        any = true;
    }
    return any;
}

bool ScanSdDevices(bool skipSg, DeviceMap& devices) {
    bool any = false;
    // Runs through the whole range instead of stopping at the first name that does not open, since
    // sd names can have gaps.
    for (int n = 0; n <= kLastSdIndex; ++n) {
        const std::string name = MakeDeviceName(kSdPrefix, n, false);
        ScsiNode node(name);
        if (!node.is_open()) continue;
        ScsiIdLun idlun;
        int bus = 0;
        if (!node.ask(SCSI_IOCTL_GET_IDLUN, &idlun) || !node.ask(SCSI_IOCTL_GET_BUS_NUMBER, &bus)) continue;
        // Set before the pairing, so the scan succeeds even when no sg entry has this address; the
        // search then ends without a disk but not as failed.
        any = true;
        if (skipSg) {
            // Key and block device are the same name here, which lets FindLabelledDisk treat both
            // modes alike.
            devices[name] = SgDeviceInfo{sg_scsi_id{}, name};
        } else {
            MatchSdToSg(devices, name, idlun, bus);
        }
    }
    return any;
}

// dev_id packs the target id in bits 0-7, the lun in 8-15 and the channel in 16-23: 00010203h is
// id 3, lun 2, channel 1. The top byte is left out, and the host is compared through busNumber
// instead. The loop does not stop at a match, so a later sd node with the same address replaces
// the name.
bool MatchSdToSg(DeviceMap& devices, const std::string& sdName, const ScsiIdLun& idlun, int busNumber) {
    const int id = static_cast<int>(idlun.dev_id & 0xff);
    const int lun = static_cast<int>((idlun.dev_id >> 8) & 0xff);
    const int channel = static_cast<int>((idlun.dev_id >> 16) & 0xff);
    bool matched = false;
    for (auto& [name, info] : devices) {
        if (info.scsi_id.host_no == busNumber && info.scsi_id.scsi_id == id && info.scsi_id.lun == lun &&
            info.scsi_id.channel == channel) {
            info.block_device = sdName;
            matched = true;
        }
    }
    return matched;
}

void FindLabelledDisk(const DeviceMap& devices, const std::string& label, std::string& device, const SearchLog& log) {
    for (const auto& [key, info] : devices) {
        if (info.block_device.empty()) continue;
        log(info.block_device);
        std::string name = info.block_device;
        std::string found = ReadFatLabel(host_path(name), log.labelText);
        // The first partition is tried only when the whole disk gives no label; a disk with some
        // other label is not looked at further. An empty wanted label would match the first label
        // found.
        if (found.empty()) {
            name += "1";
            found = ReadFatLabel(host_path(name), log.labelText);
        }
        log(found);
        // A prefix match: the label entry's name field carries trailing blanks ("KOV022     ").
        if (!found.empty() && found.compare(0, label.size(), label) == 0) {
            device = name;
            log(log.owner + "::GetDeviceWithLabel -> found a device");
            log(name);
            return;
        }
    }
}

// Neither sgList nor devices is cleared here, so entries the caller passes in take part in the
// search.
bool SearchDisks(bool skipSg, std::vector<std::string>& sgList, DeviceMap& devices, const std::string& label,
                 std::string& device, const SearchLog& log) {
    log(log.owner + "::GetDeviceWithLabel Start");
    if (!skipSg) {
        if (!ListSgDevices(sgList, log)) {
            log(log.owner + "::GetAllSGDevices failed");
            return false;
        }
        if (!AddEmulatedSgDevices(sgList, devices)) {
            log(log.owner + "::" + log.emulatedStep + " failed");
            return false;
        }
    }
    if (!ScanSdDevices(skipSg, devices)) {
        log(log.owner + "::GetSDDevices failed");
        return false;
    }
    FindLabelledDisk(devices, label, device, log);
    log(log.owner + "::GetDeviceWithLabel :End");
    return true;
}

}  // namespace stagingdisk
