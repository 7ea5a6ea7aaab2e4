/*
 * Stands in for the SCSI open, ioctl and close operations, which scsi_ops() hands out as functions
 * forwarding to one shared simulator. Opening a node opens a real file and notes its descriptor
 * with the path; a request then goes from descriptor to path to the declared node, whose address
 * and kind shape the answer. Nodes may be declared before or after the open, since the lookup
 * happens at each request. A mutex guards the node, descriptor and request lists.
 */
#include "test_support/scsi_sim/scsi_sim.h"

#include "yrsa_YrsaBaseUtils/stagingdisk/scsi_ops.h"

#include <fcntl.h>
#include <scsi/scsi.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zpkg_test {

ScsiSim& ScsiSim::instance() {
    static ScsiSim sim;
    return sim;
}

// Closes descriptors a test left open before forgetting them, so they don't leak into the next
// test. A caller must not use or close such a descriptor afterwards, as its number may have been
// reused.
void ScsiSim::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [fd, path] : open_) ::close(fd);
    nodes_.clear();
    open_.clear();
    requests_.clear();
}

void ScsiSim::add_sg(const std::string& path, ScsiAddress address, bool emulated) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back({path, true, address, emulated});
}

void ScsiSim::add_sd(const std::string& path, ScsiAddress address) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back({path, false, address, true});
}

std::vector<ScsiRequest> ScsiSim::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t ScsiSim::open_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

int ScsiSim::open_node(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    // The path is stored exactly as given and later compared as text, so a node must be declared
    // with the same spelling.
    open_.emplace_back(fd, path);
    return fd;
}

// Takes no lock itself, so the caller must hold mutex_. The pointer leads into nodes_ and may
// dangle once the lock is released and a node is added. If a path was declared twice, the first
// entry answers.
const ScsiSim::Node* ScsiSim::node_of(int fd) const {
    const auto open = std::find_if(open_.begin(), open_.end(), [fd](const auto& entry) { return entry.first == fd; });
    if (open == open_.end()) return nullptr;
    const auto node =
        std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.path == open->second; });
    return node == nodes_.end() ? nullptr : &*node;
}

int ScsiSim::ioctl_node(int fd, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto open = std::find_if(open_.begin(), open_.end(), [fd](const auto& entry) { return entry.first == fd; });
    if (open == open_.end()) {
        errno = EBADF;
        return -1;
    }
    // Recorded before the node is looked up, so requests that end in ENOTTY are kept as well;
    // those on an unknown descriptor are not.
    requests_.push_back({open->second, request});
    const Node* node = node_of(fd);
    if (node == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    const ScsiAddress& a = node->address;
    switch (request) {
    case SG_EMULATED_HOST:
        *static_cast<int*>(argument) = node->emulated ? 1 : 0;
        return 0;
    case SG_GET_SCSI_ID: {
        // Leaves the switch for the shared ENOTTY answer below.
        if (!node->sg) break;
        sg_scsi_id id{};
        id.host_no = a.host;
        id.channel = a.channel;
        id.scsi_id = a.id;
        id.lun = a.lun;
        id.scsi_type = TYPE_DISK;
        id.h_cmd_per_lun = 1;
        id.d_queue_depth = 1;
        *static_cast<sg_scsi_id*>(argument) = id;
        return 0;
    }
    case SCSI_IOCTL_GET_IDLUN: {
        auto* idlun = static_cast<stagingdisk::ScsiIdLun*>(argument);
        // Packs one byte each, from the lowest: id, lun, channel, host. Host 2, channel 0, id 1,
        // lun 3 gives 0x02000301.
        idlun->dev_id = static_cast<uint32_t>((a.id & 0xff) | ((a.lun & 0xff) << 8) | ((a.channel & 0xff) << 16) |
                                              ((a.host & 0xff) << 24));
        idlun->host_unique_id = static_cast<uint32_t>(a.host + 1);
        return 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
        *static_cast<int*>(argument) = a.host;
        return 0;
    default:
        break;
    }
    errno = ENOTTY;
    return -1;
}

int ScsiSim::close_node(int fd) {
    {
        // The entry goes before the descriptor is closed. The other way round, a concurrent open
        // could get the same number and this erase could hit the wrong entry.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto open =
            std::find_if(open_.begin(), open_.end(), [fd](const auto& entry) { return entry.first == fd; });
        if (open != open_.end()) open_.erase(open);
    }
    return ::close(fd);
}

}  // namespace zpkg_test

namespace stagingdisk {

namespace {
int sim_open(const char* path) { return zpkg_test::ScsiSim::instance().open_node(path); }
int sim_ioctl(int fd, unsigned long request, void* argument) {
    return zpkg_test::ScsiSim::instance().ioctl_node(fd, request, argument);
}
int sim_close(int fd) { return zpkg_test::ScsiSim::instance().close_node(fd); }
}  // namespace

const ScsiOps& scsi_ops() {
    static const ScsiOps ops{sim_open, sim_ioctl, sim_close};
    return ops;
}

}  // namespace stagingdisk
