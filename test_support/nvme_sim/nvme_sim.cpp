#include "test_support/nvme_sim/nvme_sim.h"

#include <linux/fs.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace nvme_sim {
namespace {

constexpr unsigned kCharMajor = 240;
constexpr unsigned kBlockMajor = 259;

// NVMe status words the simulated controllers complete with.
constexpr int kInvalidOpcode = 0x0001;
constexpr int kInvalidField = 0x0002;
constexpr int kInvalidNamespace = 0x000B;
constexpr int kInvalidLogPage = 0x0109;

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// ASCII field padded with blanks, as controllers report SN, MN and FR.
void put_text(Bytes& b, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) b[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}
void apply(Bytes& b, const std::vector<Patch>& patches) {
    for (const Patch& p : patches)
        for (size_t i = 0; i < p.bytes.size() && p.offset + i < b.size(); ++i) b[p.offset + i] = p.bytes[i];
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("nvme_sim: cannot write " + path.string());
}
void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_text(path, std::string(bytes.begin(), bytes.end()));
}
std::optional<Bytes> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// The revision text an image carries where the drive looks for it, blanks and NULs at its end dropped; nothing
// when the drive reads none or the image is too short to hold one.
std::optional<std::string> image_revision(const Controller& c, const Bytes& image) {
    constexpr size_t kWidth = 8;
    if (c.revision_offset < 0 || static_cast<uint64_t>(c.revision_offset) + kWidth > image.size()) return std::nullopt;
    const auto begin = image.begin() + static_cast<long>(c.revision_offset);
    std::string text(begin, begin + kWidth);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}
void relink(const fs::path& link, const std::string& target) {
    fs::create_directories(link.parent_path());
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_directory_symlink(target, link);
}
std::string hex(unsigned v, int width) {
    char text[16];
    snprintf(text, sizeof text, "%0*x", width, v);
    return text;
}

struct ParsedAddress {
    std::string domain;  // as written
    unsigned bus = 0, device = 0, function = 0;
};
ParsedAddress parse_address(const std::string& address) {
    ParsedAddress out;
    size_t colon = address.find(':');
    if (colon == std::string::npos || sscanf(address.c_str() + colon + 1, "%x:%x.%x", &out.bus, &out.device,
                                             &out.function) != 3)
        throw std::invalid_argument("nvme_sim: bad PCI address " + address);
    out.domain = address.substr(0, colon);
    return out;
}

Bytes pci_config(const Controller& c) {
    Bytes config(4096, 0);
    put16(config, 0x00, c.vendor_id);
    put16(config, 0x02, c.device_id);
    put16(config, 0x06, 0x0010);  // status: capability list present
    put16(config, 0x2C, c.subsystem_vendor_id);
    put16(config, 0x2E, c.subsystem_device_id);
    config[0x34] = 0x40;
    config[0x40] = 0x01;  // power management
    config[0x41] = 0x50;
    config[0x50] = 0x11;  // MSI-X
    config[0x51] = c.pcie_capability ? 0x70 : 0x00;
    if (c.pcie_capability) {
        config[0x70] = 0x10;
        config[0x71] = 0x00;
        put32(config, 0x70 + 0x0C, static_cast<uint32_t>(c.max_link_speed & 0xF) | (c.max_link_width & 0x3F) << 4);
        put16(config, 0x70 + 0x12,
              static_cast<uint16_t>((c.current_link_speed & 0xF) | (c.negotiated_link_width & 0x3F) << 4));
    }
    return config;
}

}  // namespace

// ---- model ---------------------------------------------------------------------------------------------------

Bytes Simulator::identify_controller(const Controller& c) {
    Bytes id(4096, 0);
    put16(id, 0, c.vendor_id);
    put16(id, 2, c.subsystem_vendor_id);
    put_text(id, 4, 20, c.serial);
    put_text(id, 24, 40, c.model);
    put_text(id, 64, 8, c.firmware);
    id[77] = c.mdts;
    put32(id, 80, c.ver);
    id[260] = c.frmw;
    id[261] = c.lpa;
    id[262] = c.elpe;
    put64(id, 280, c.tnvmcap);
    put32(id, 328, c.sanicap);
    put32(id, 516, c.nn);
    id[524] = c.fna;
    id[525] = c.vwc;
    apply(id, c.identify_patches);
    return id;
}

Bytes Simulator::identify_namespace(const Namespace& ns) {
    Bytes id(4096, 0);
    put64(id, 0, ns.nsze);
    put64(id, 8, ns.nsze);
    put64(id, 16, ns.nsze);
    id[25] = static_cast<uint8_t>(ns.lba_formats.empty() ? 0 : ns.lba_formats.size() - 1);
    id[26] = ns.flbas;
    id[29] = ns.dps;
    put64(id, 120, ns.eui64);
    for (size_t i = 0; i < ns.lba_formats.size() && i < 64; ++i) {
        put16(id, 128 + 4 * i, ns.lba_formats[i].ms);
        id[128 + 4 * i + 2] = ns.lba_formats[i].lbads;
    }
    apply(id, ns.patches);
    return id;
}

Bytes Simulator::firmware_slot_log(const Controller& c) {
    Bytes log(512, 0);
    log[0] = static_cast<uint8_t>(c.active_slot & 0x7);
    for (size_t i = 0; i < c.slots.size() && i < 7; ++i)
        if (!c.slots[i].empty()) put_text(log, 8 * (i + 1), 8, c.slots[i]);
    return log;
}

// ---- set-up ---------------------------------------------------------------------------------------------------

void Simulator::reset(const std::string& folder) {
    std::lock_guard<std::mutex> held(mutex_);
    start(folder, false);
}

void Simulator::start(const std::string& folder, bool keep_received) {
    if (folder.empty()) throw std::invalid_argument("nvme_sim: empty scenario folder");
    folder_ = folder;
    sysfs_root_ = folder + "/sys";
    mounts_path_ = folder + "/proc/mounts";
    os_release_path_ = folder + "/etc/os-release";
    persist_ = false;
    controllers_.clear();
    received_.clear();
    faults_.clear();
    node_faults_.clear();
    extra_nodes_.clear();
    driver_version_.clear();
    program_scripts_.clear();
    programs_.clear();
    unmount_faults_.clear();
    unmounts_.clear();
    rereads_.clear();
    mount_peers_.clear();
    mounts_.clear();
    os_release_.clear();
    gates_.clear();
    commands_.clear();
    sleeps_.clear();
    now_ = 0;
    descriptors_.clear();
    node_accesses_ = 0;
    fs::remove_all(fs::path(folder) / "sys");
    if (!keep_received) fs::remove_all(fs::path(folder) / "received");
    fs::create_directories(fs::path(folder) / "sys");
    std::error_code ignored;
    fs::remove(fs::path(folder) / "proc/mounts", ignored);
    fs::remove(fs::path(folder) / "etc/os-release", ignored);
    // A host with nothing mounted from the simulated drives still has a mount table.
    write_fixture("proc/mounts", "");
    // Present on any host with the NVMe driver loaded; never a controller.
    extra_nodes_.push_back(ExtraNode{"nvme-fabrics", "char", 10, 122});
}

void Simulator::build_tree(const Controller& c) const {
    const fs::path sys = sysfs_root();
    const std::string char_link = "dev/char/" + std::to_string(c.major) + ":" + std::to_string(c.minor);
    if (c.fabrics) {
        fs::create_directories(sys / "devices/virtual/nvme-fabrics/ctl" / c.name);
        relink(sys / char_link, "../../devices/virtual/nvme-fabrics/ctl/" + c.name);
        return;
    }
    const ParsedAddress a = parse_address(c.address);
    const std::string bridge = "pci" + a.domain + ":00/" + a.domain + ":00:01.0";
    const std::string device = bridge + "/" + c.address;
    const fs::path dir = sys / "devices" / device;
    fs::create_directories(dir / "nvme" / c.name);
    write_bytes(dir / "config", pci_config(c));
    Bytes bar(4096, 0);
    put64(bar, 0, c.cap);
    write_bytes(dir / "resource0", bar);
    if (!c.slot_label.empty()) write_text(dir / "label", c.slot_label);
    for (const Namespace& ns : c.namespaces) {
        const std::string ns_name = c.name + "n" + std::to_string(ns.nsid);
        const fs::path queue = dir / "nvme" / c.name / ns_name / "queue";
        write_text(queue / "max_segments", std::to_string(c.max_segments) + "\n");
        write_text(queue / "max_sectors_kb", std::to_string(c.max_sectors_kb) + "\n");
        relink(sys / "block" / ns_name, "../devices/" + device + "/nvme/" + c.name + "/" + ns_name);
    }
    relink(sys / char_link, "../../devices/" + device + "/nvme/" + c.name);
    relink(sys / "bus/pci/devices" / c.address, "../../../devices/" + device);
    relink(sys / "class/pci_bus" / (a.domain + ":" + hex(a.bus, 2)) / "device", "../../../devices/" + bridge);
    if (!c.physical_slot.empty()) {
        write_text(sys / "bus/pci/slots" / c.physical_slot / "address",
                   a.domain + ":" + hex(a.bus, 2) + ":" + hex(a.device, 2) + "\n");
        if (c.slot_power_file) write_text(sys / "bus/pci/slots" / c.physical_slot / "power", "1\n");
    }
}

Controller& Simulator::add_controller(const Controller& controller) {
    std::lock_guard<std::mutex> held(mutex_);
    Controller c = controller;
    if (c.major == 0 && c.minor == 0) {
        c.major = kCharMajor;
        c.minor = static_cast<unsigned>(controllers_.size());
    }
    build_tree(c);
    controllers_.push_back(c);
    received_.emplace_back();
    return controllers_.back();
}

Controller* Simulator::find(const std::string& name) {
    std::lock_guard<std::mutex> held(mutex_);
    for (Controller& c : controllers_)
        if (c.name == name) return &c;
    return nullptr;
}

void Simulator::add_gate(int opcode) {
    std::lock_guard<std::mutex> held(mutex_);
    gates_.push_back(opcode);
}

void Simulator::add_fault(const Fault& fault) {
    std::lock_guard<std::mutex> held(mutex_);
    faults_.push_back(fault);
}

void Simulator::add_node_fault(const NodeFault& fault) {
    std::lock_guard<std::mutex> held(mutex_);
    node_faults_.push_back(fault);
}

void Simulator::add_node(const ExtraNode& node) {
    std::lock_guard<std::mutex> held(mutex_);
    extra_nodes_.push_back(node);
}

void Simulator::set_driver_version(const std::string& text) {
    std::lock_guard<std::mutex> held(mutex_);
    driver_version_ = text;
    const fs::path file = fs::path(sysfs_root()) / "module/nvme/version";
    if (text.empty()) {
        std::error_code ignored;
        fs::remove(file, ignored);
    } else {
        write_text(file, text);
    }
}

void Simulator::add_program(const ProgramScript& script) {
    std::lock_guard<std::mutex> held(mutex_);
    program_scripts_.push_back(script);
}

void Simulator::add_unmount_fault(const UnmountFault& fault) {
    std::lock_guard<std::mutex> held(mutex_);
    unmount_faults_.push_back(fault);
}

void Simulator::set_mounts(const std::string& text) {
    std::lock_guard<std::mutex> held(mutex_);
    mounts_ = text;
    write_fixture("proc/mounts", text);
}

void Simulator::set_os_release(const std::string& text) {
    std::lock_guard<std::mutex> held(mutex_);
    os_release_ = text;
    if (text.empty()) {
        std::error_code ignored;
        fs::remove(fs::path(folder_) / "etc/os-release", ignored);
    } else {
        write_fixture("etc/os-release", text);
    }
}

void Simulator::set_persist(bool persist) {
    std::lock_guard<std::mutex> held(mutex_);
    persist_ = persist;
}

// ---- inspection -------------------------------------------------------------------------------------------------

std::vector<Command> Simulator::commands() const {
    std::lock_guard<std::mutex> held(mutex_);
    return commands_;
}

void Simulator::clear_commands() {
    std::lock_guard<std::mutex> held(mutex_);
    commands_.clear();
}

std::vector<ProgramCall> Simulator::programs() const {
    std::lock_guard<std::mutex> held(mutex_);
    return programs_;
}

void Simulator::add_mount_peers(const std::vector<std::string>& targets) {
    std::lock_guard<std::mutex> held(mutex_);
    mount_peers_.push_back(targets);
}

std::vector<std::string> Simulator::partition_rereads() const {
    std::lock_guard<std::mutex> held(mutex_);
    return rereads_;
}

std::vector<std::string> Simulator::unmounts() const {
    std::lock_guard<std::mutex> held(mutex_);
    return unmounts_;
}

std::vector<unsigned> Simulator::sleeps() const {
    std::lock_guard<std::mutex> held(mutex_);
    return sleeps_;
}

double Simulator::now() const {
    std::lock_guard<std::mutex> held(mutex_);
    return now_;
}

int Simulator::open_descriptors() const {
    std::lock_guard<std::mutex> held(mutex_);
    return static_cast<int>(descriptors_.size());
}

int Simulator::node_accesses() const {
    std::lock_guard<std::mutex> held(mutex_);
    return node_accesses_;
}

int Simulator::telemetry_captures(const std::string& name) const {
    std::lock_guard<std::mutex> held(mutex_);
    for (size_t i = 0; i < controllers_.size(); ++i)
        if (controllers_[i].name == name) return received_[i].telemetry_captures;
    return 0;
}

Bytes Simulator::downloaded_image(const std::string& name) const {
    std::lock_guard<std::mutex> held(mutex_);
    for (size_t i = 0; i < controllers_.size(); ++i)
        if (controllers_[i].name == name) return received_[i].download;
    return {};
}

Bytes Simulator::slot_image(const std::string& name, unsigned slot) const {
    std::lock_guard<std::mutex> held(mutex_);
    for (size_t i = 0; i < controllers_.size(); ++i) {
        if (controllers_[i].name != name) continue;
        auto found = received_[i].slots.find(slot);
        return found == received_[i].slots.end() ? Bytes{} : found->second;
    }
    return {};
}

// ---- host operations ------------------------------------------------------------------------------------------

bool Simulator::node_exists(const std::string& name, size_t* controller, uint32_t* nsid) const {
    for (size_t i = 0; i < controllers_.size(); ++i) {
        const Controller& c = controllers_[i];
        if (now_ < c.appears_after) continue;
        if (name == c.name) {
            *controller = i;
            *nsid = 0;
            return true;
        }
        if (c.fabrics) continue;
        for (const Namespace& ns : c.namespaces) {
            if (name == c.name + "n" + std::to_string(ns.nsid)) {
                *controller = i;
                *nsid = ns.nsid;
                return true;
            }
        }
    }
    return false;
}

int Simulator::open(const char* path, int flags) {
    std::lock_guard<std::mutex> held(mutex_);
    ++node_accesses_;
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string text = path;
    std::string name = text.rfind("/dev/", 0) == 0 ? text.substr(5) : std::string();
    for (NodeFault& f : node_faults_) {
        if (f.open_error == 0 || f.times == 0 || f.node != name) continue;
        if (f.times > 0) --f.times;
        errno = f.open_error;
        return -1;
    }
    size_t controller;
    uint32_t nsid;
    if (name.empty() || !node_exists(name, &controller, &nsid)) {
        errno = ENOENT;
        return -1;
    }
    int fd = next_fd_++;
    descriptors_[fd] = Descriptor{controller, nsid, text, flags & O_ACCMODE};
    return fd;
}

int Simulator::close(int fd) {
    std::lock_guard<std::mutex> held(mutex_);
    auto found = descriptors_.find(fd);
    if (found == descriptors_.end()) {
        errno = EBADF;
        return -1;
    }
    std::string name = found->second.path.substr(5);
    descriptors_.erase(found);  // as on Linux, the descriptor is gone even when close reports an error
    for (NodeFault& f : node_faults_) {
        if (f.close_error == 0 || f.times == 0 || f.node != name) continue;
        if (f.times > 0) --f.times;
        errno = f.close_error;
        return -1;
    }
    return 0;
}

int Simulator::ioctl(int fd, unsigned long request, void* argument) {
    std::lock_guard<std::mutex> held(mutex_);
    auto found = descriptors_.find(fd);
    if (found == descriptors_.end()) {
        errno = EBADF;
        return -1;
    }
    if (request == BLKRRPART) return reread_partitions(found->second);
    if (request != NVME_IOCTL_ADMIN_CMD && request != NVME_IOCTL_IO_CMD) {
        errno = ENOTTY;
        return -1;
    }
    if (persist_ && request == NVME_IOCTL_ADMIN_CMD) wait_at_gate(static_cast<nvme_passthru_cmd*>(argument)->opcode);
    Command record;
    int result = execute(found->second, request == NVME_IOCTL_IO_CMD, argument, record);
    record.result = result;
    commands_.push_back(record);
    if (persist_) persist_command(record);
    return result;
}

int Simulator::execute(const Descriptor& descriptor, bool io, void* argument, Command& record) {
    auto& cmd = *static_cast<nvme_passthru_cmd*>(argument);
    record.node = descriptor.path;
    record.io = io;
    record.access = descriptor.access;
    record.opcode = cmd.opcode;
    record.flags = cmd.flags;
    record.nsid = cmd.nsid;
    record.cdw2 = cmd.cdw2;
    record.cdw3 = cmd.cdw3;
    record.cdw10 = cmd.cdw10;
    record.cdw11 = cmd.cdw11;
    record.cdw12 = cmd.cdw12;
    record.cdw13 = cmd.cdw13;
    record.cdw14 = cmd.cdw14;
    record.cdw15 = cmd.cdw15;
    record.data_len = cmd.data_len;
    record.metadata_len = cmd.metadata_len;
    record.timeout_ms = cmd.timeout_ms;
    const bool to_controller = (cmd.opcode & 0x01) != 0;
    const bool from_controller = (cmd.opcode & 0x02) != 0;
    if (cmd.data_len != 0 && cmd.addr == 0) {
        errno = EFAULT;
        return -1;
    }
    if (to_controller && cmd.data_len != 0) {
        const auto* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cmd.addr));
        record.data.assign(data, data + cmd.data_len);
    }

    const std::string name = descriptor.path.substr(5);
    for (Fault& f : faults_) {
        if (f.times == 0 || (!f.node.empty() && f.node != name) || (f.opcode >= 0 && f.opcode != cmd.opcode) ||
            (f.cdw10_low >= 0 && f.cdw10_low != static_cast<int>(cmd.cdw10 & 0xFF)))
            continue;
        if (f.after > 0) {
            --f.after;
            continue;
        }
        if (f.times > 0) --f.times;
        if (f.os_error != 0) {
            errno = f.os_error;
            return -1;
        }
        return f.status;
    }

    if (io) return cmd.opcode == 0x00 ? 0 : kInvalidOpcode;  // Flush is the only I/O command served
    Bytes response;
    int status = execute_admin(descriptor.controller, record, response);
    if (status < 0) return status;
    if (status == 0 && from_controller && cmd.data_len != 0) {
        auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cmd.addr));
        std::memset(out, 0, cmd.data_len);
        std::memcpy(out, response.data(), std::min<size_t>(response.size(), cmd.data_len));
    }
    return status;
}

int Simulator::execute_admin(size_t index, const Command& command, Bytes& response) {
    Controller& c = controllers_[index];
    Received& got = received_[index];
    switch (command.opcode) {
        case 0x06: {  // Identify
            unsigned cns = command.cdw10 & 0xFF;
            if (cns == 1) {
                response = identify_controller(c);
                return 0;
            }
            if (cns != 0) return kInvalidField;
            for (const Namespace& ns : c.namespaces) {
                if (ns.nsid == command.nsid) {
                    response = identify_namespace(ns);
                    return 0;
                }
            }
            return kInvalidNamespace;
        }
        case 0x02: {  // Get Log Page
            const uint8_t lid = command.cdw10 & 0xFF;
            const uint64_t dwords = ((command.cdw11 & 0xFFFFull) << 16 | command.cdw10 >> 16) + 1;
            const uint64_t offset = command.cdw12 | static_cast<uint64_t>(command.cdw13) << 32;
            // The drive writes the whole requested length: a buffer shorter than that would be overrun.
            if (dwords * 4 > command.data_len) {
                errno = EINVAL;
                return -1;
            }
            Bytes source;
            auto given = c.logs.find(lid);
            if (given != c.logs.end()) {
                source = given->second;
            } else if (lid == 0x01 || lid == 0x02) {
                source.assign(lid == 0x01 ? (c.elpe + 1u) * 64u : 512u, 0);
            } else if (lid == 0x03) {
                source = firmware_slot_log(c);
            } else if (lid == 0x07) {
                if ((command.cdw10 >> 8) & 0x1) ++got.telemetry_captures;
                source = c.telemetry;
            } else {
                return kInvalidLogPage;
            }
            response.assign(dwords * 4, 0);
            for (uint64_t i = 0; i < response.size() && offset + i < source.size(); ++i)
                response[i] = source[offset + i];
            return 0;
        }
        case 0x11: {  // Firmware Image Download
            const uint64_t length = (static_cast<uint64_t>(command.cdw10) + 1) * 4;
            const uint64_t offset = static_cast<uint64_t>(command.cdw11) * 4;
            if (c.mdts != 0 && c.mdts < 32) {
                const uint64_t limit = (1ull << c.mdts) * (4096ull << ((c.cap >> 48) & 0xF));
                if (length > limit) return kInvalidField;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(length, command.data.size()));
            if (got.download.size() < offset + take) got.download.resize(offset + take, 0);
            std::copy(command.data.begin(), command.data.begin() + static_cast<long>(take),
                      got.download.begin() + static_cast<long>(offset));
            if (persist_) persist_download_part(c.name, got.download, offset, take);
            return 0;
        }
        case 0x10: {  // Firmware Commit
            const unsigned slot = command.cdw10 & 0x7;
            const unsigned action = (command.cdw10 >> 3) & 0x7;
            if (slot > c.slots.size()) return 0x0106;
            const int status = got.commits < c.commit_statuses.size() ? c.commit_statuses[got.commits] : 0;
            ++got.commits;
            // With these the image is in its slot and only its activation waits (for a reset, or for the host to
            // retry without activating now); any other error leaves everything as it was.
            const bool placed = status == 0 || status == 0x10B || status == 0x110 || status == 0x111 || status == 0x112;
            if (!placed) return status;
            // A commit without a new download keeps the slot's image (a retry of the commit before it).
            if ((action == 0 || action == 1 || action == 3) && !got.download.empty()) {
                if (const std::optional<std::string> revision = image_revision(c, got.download);
                    revision && slot >= 1 && slot <= c.slots.size())
                    c.slots[slot - 1] = *revision;
                got.slots[slot] = got.download;
                if (persist_) persist_image(c.name, "slot" + std::to_string(slot) + ".bin", got.download);
                got.download.clear();
            }
            if (action == 3 && status == 0) {
                c.active_slot = static_cast<uint8_t>(slot);
                // The drive now runs the slot's image and reports its revision.
                if (c.revision_offset >= 0 && slot >= 1 && slot <= c.slots.size()) c.firmware = c.slots[slot - 1];
            }
            if (action == 1 || action == 2 || (action == 3 && status != 0)) got.next_active = static_cast<uint8_t>(slot);
            if (persist_) persist_state(c);
            return status;
        }
        case 0x80:  // Format NVM
        case 0x84:  // Sanitize
            return 0;
        default:
            return kInvalidOpcode;
    }
}

int Simulator::list_nodes(hollin::NodeVisitor visit, void* context) {
    std::vector<ExtraNode> nodes;
    {
        std::lock_guard<std::mutex> held(mutex_);
        ++node_accesses_;
        for (const Controller& c : controllers_) {
            if (now_ < c.appears_after) continue;
            nodes.push_back(ExtraNode{c.name, "char", c.major, c.minor});
            if (c.fabrics) continue;
            for (const Namespace& ns : c.namespaces)
                nodes.push_back(ExtraNode{c.name + "n" + std::to_string(ns.nsid), "block", kBlockMajor, ns.nsid});
        }
        nodes.insert(nodes.end(), extra_nodes_.begin(), extra_nodes_.end());
    }
    // Directory order is not sorted on a real host either.
    std::reverse(nodes.begin(), nodes.end());
    for (const ExtraNode& n : nodes) {
        hollin::NodeType type = n.type == "char"    ? hollin::NodeType::CharDevice
                                : n.type == "block" ? hollin::NodeType::BlockDevice
                                : n.type == "dir"   ? hollin::NodeType::Directory
                                                    : hollin::NodeType::Other;
        visit(context, n.name.c_str(), type, n.major, n.minor);
    }
    return 0;
}

void* Simulator::map_resource(const char* path, size_t length) {
    std::ifstream in(path, std::ios::binary);
    if (!in || length == 0) {
        errno = ENOENT;
        return nullptr;
    }
    auto* page = static_cast<char*>(std::calloc(1, length));
    if (page == nullptr) return nullptr;
    in.read(page, static_cast<std::streamsize>(length));
    return page;
}

void Simulator::unmap_resource(void* address, size_t) { std::free(address); }

void Simulator::sleep_seconds(unsigned seconds) {
    std::lock_guard<std::mutex> held(mutex_);
    sleeps_.push_back(seconds);
    now_ += seconds;
}

int Simulator::run_program(const char* const* argv, hollin::OutputSink sink, void* context, int* exit_status) {
    ProgramCall call;
    for (const char* const* arg = argv; arg != nullptr && *arg != nullptr; ++arg) call.argv.emplace_back(*arg);
    std::string output;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (call.argv.empty()) {
            errno = EINVAL;
            return -1;
        }
        bool scripted = false;
        for (ProgramScript& script : program_scripts_) {
            if (script.times == 0 || script.program != call.argv[0]) continue;
            if (script.times > 0) --script.times;
            call.started = !script.missing;
            call.exit_status = script.missing ? 0 : script.exit_status;
            output = script.missing ? std::string() : script.output;
            scripted = true;
            break;
        }
        // Today's util-linux sfdisk dropped -R: "sfdisk: invalid option -- 'R'" on standard error, status 1.
        if (!scripted && call.argv[0] == "sfdisk" &&
            std::find(call.argv.begin() + 1, call.argv.end(), "-R") != call.argv.end())
            call.exit_status = 1;
        programs_.push_back(call);
        if (persist_) {
            nlohmann::json line = {{"argv", call.argv}, {"started", call.started}, {"exit_status", call.exit_status}};
            persist_line("programs.jsonl", line.dump());
        }
    }
    if (!call.started) {
        errno = ENOENT;
        return -1;
    }
    // In pieces, as a pipe delivers a long listing.
    for (size_t at = 0; sink != nullptr && at < output.size(); at += 1000)
        sink(context, output.data() + at, std::min<size_t>(1000, output.size() - at));
    if (exit_status != nullptr) *exit_status = call.exit_status;
    return 0;
}

int Simulator::detach_mount(const char* target) {
    std::lock_guard<std::mutex> held(mutex_);
    const std::string text = target != nullptr ? target : "";
    unmounts_.push_back(text);
    int error = 0;
    for (UnmountFault& f : unmount_faults_) {
        if (f.times == 0 || f.target != text) continue;
        if (f.times > 0) --f.times;
        error = f.error;
        break;
    }
    // As the kernel: a path on which nothing is mounted (any more) is no mount point.
    if (error == 0 && !drop_mount(text)) error = EINVAL;
    if (persist_) persist_line("unmounts.jsonl", nlohmann::json{{"target", text}, {"error", error}}.dump());
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

namespace {

// The mount table names mount points with blank, tab, newline and backslash escaped as \ooo.
std::string escape_mount_field(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char code[5];
            snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

struct MountLine {
    size_t start, end;  // the line in the table, its line end included
    std::string source, target;
};

std::vector<MountLine> mount_lines(const std::string& table) {
    std::vector<MountLine> lines;
    for (size_t start = 0; start < table.size();) {
        size_t end = table.find('\n', start);
        end = end == std::string::npos ? table.size() : end + 1;
        const std::string line = table.substr(start, end - start);
        const size_t first = line.find(' ');
        if (first != std::string::npos) {
            const size_t second = line.find_first_of(" \n", first + 1);
            lines.push_back({start, end, line.substr(0, first),
                             line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                 : second - first - 1)});
        }
        start = end;
    }
    return lines;
}

}  // namespace

bool Simulator::drop_mount(const std::string& target) {
    if (!drop_one_mount(target)) return false;
    // Mount propagation: the kernel detaches the peers' copies of the mount along with it.
    for (const std::vector<std::string>& group : mount_peers_) {
        if (std::find(group.begin(), group.end(), target) == group.end()) continue;
        for (const std::string& peer : group)
            if (peer != target) drop_one_mount(peer);
    }
    return true;
}

bool Simulator::drop_one_mount(const std::string& target) {
    const std::string escaped = escape_mount_field(target);
    const std::vector<MountLine> lines = mount_lines(mounts_);
    // The topmost mount on that point is the last one listed. A lazy detach takes the mounts below the point
    // along with it, and the kernel takes them all out of the table at once, so a reader still going through the
    // table sees it change under it.
    size_t top = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].target == escaped) top = i;
    if (top == lines.size()) return false;
    const std::string below = escaped == "/" ? "/" : escaped + "/";
    std::string kept;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool nested = i > top && lines[i].target.compare(0, below.size(), below) == 0;
        if (i != top && !nested) kept += mounts_.substr(lines[i].start, lines[i].end - lines[i].start);
    }
    mounts_ = kept;
    write_fixture("proc/mounts", mounts_);
    return true;
}

int Simulator::reread_partitions(const Descriptor& descriptor) {
    const std::string name = descriptor.path.substr(5);
    // Only a namespace block device has a partition table; the controller node does not know the request.
    if (descriptor.nsid == 0) {
        errno = ENOTTY;
        return -1;
    }
    for (NodeFault& f : node_faults_) {
        if (f.reread_error == 0 || f.times == 0 || f.node != name) continue;
        if (f.times > 0) --f.times;
        errno = f.reread_error;
        return -1;
    }
    // The kernel refuses while a partition of the disk is in use.
    const std::string partition = descriptor.path + "p";
    for (const MountLine& line : mount_lines(mounts_)) {
        if (line.source.compare(0, partition.size(), partition) == 0 && line.source.size() > partition.size() &&
            std::all_of(line.source.begin() + static_cast<long>(partition.size()), line.source.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            errno = EBUSY;
            return -1;
        }
    }
    rereads_.push_back(descriptor.path);
    return 0;
}

// ---- persisted files ------------------------------------------------------------------------------------------

void Simulator::persist_command(const Command& c) const {
    nlohmann::json line = {
        {"node", c.node},     {"io", c.io},           {"access", c.access},   {"opcode", c.opcode},
        {"flags", c.flags},   {"nsid", c.nsid},       {"cdw10", c.cdw10},     {"cdw11", c.cdw11},
        {"cdw12", c.cdw12},   {"cdw13", c.cdw13},     {"cdw14", c.cdw14},     {"cdw15", c.cdw15},
        {"data_len", c.data_len}, {"timeout_ms", c.timeout_ms}, {"result", c.result}};
    const fs::path file = fs::path(folder_) / "received" / "commands.jsonl";
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::app);
    out << line.dump() << '\n';
}

void Simulator::persist_line(const std::string& file, const std::string& line) const {
    const fs::path path = fs::path(folder_) / "received" / file;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

void Simulator::wait_at_gate(uint8_t opcode) {
    auto gate = std::find(gates_.begin(), gates_.end(), static_cast<int>(opcode));
    if (gate == gates_.end()) return;
    gates_.erase(gate);
    const fs::path received = fs::path(folder_) / "received";
    const std::string name = "gate-" + std::to_string(opcode);
    // Renamed into place, so that a test never reads half a process id.
    write_text(received / (name + ".waiting.part"), std::to_string(::getppid()) + "\n");
    fs::rename(received / (name + ".waiting.part"), received / (name + ".waiting"));
    for (int i = 0; i < 2400 && !fs::exists(received / (name + ".open")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Simulator::write_fixture(const std::string& relative, const std::string& text) const {
    write_text(fs::path(folder_) / relative, text);
}

void Simulator::persist_image(const std::string& name, const std::string& file, const Bytes& image) const {
    write_bytes(fs::path(folder_) / "received" / name / file, image);
}

void Simulator::persist_download_part(const std::string& name, const Bytes& download, uint64_t offset,
                                      size_t length) const {
    // Only the part a transfer wrote: rewriting the whole image after every part costs the square of its size.
    const fs::path file = fs::path(folder_) / "received" / name / "download.bin";
    if (offset == 0 || !fs::exists(file)) {
        write_bytes(file, download);
        return;
    }
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(download.data() + offset), static_cast<std::streamsize>(length));
    if (!out) write_bytes(file, download);
}

void Simulator::persist_state(const Controller& c) const {
    nlohmann::json slots = nlohmann::json::array();
    for (const std::string& slot : c.slots) slots.push_back(drive_text_json(slot));
    const nlohmann::json state = {
        {"slots", slots}, {"active_slot", c.active_slot}, {"firmware", drive_text_json(c.firmware)}};
    write_text(fs::path(folder_) / "received" / c.name / "state.json", state.dump() + "\n");
}

void Simulator::restore_state(size_t index) {
    Controller& c = controllers_[index];
    Received& got = received_[index];
    const fs::path dir = fs::path(folder_) / "received" / c.name;
    if (std::optional<Bytes> text = read_bytes(dir / "state.json")) {
        const nlohmann::json state = nlohmann::json::parse(text->begin(), text->end());
        c.slots.clear();
        for (const nlohmann::json& slot : state.at("slots")) c.slots.push_back(drive_text_from_json(slot));
        c.active_slot = state.at("active_slot").get<uint8_t>();
        c.firmware = drive_text_from_json(state.at("firmware"));
    }
    for (unsigned slot = 1; slot <= c.slots.size(); ++slot)
        if (std::optional<Bytes> image = read_bytes(dir / ("slot" + std::to_string(slot) + ".bin")))
            got.slots[slot] = std::move(*image);
}

Simulator& simulator() {
    static Simulator instance;
    return instance;
}

}  // namespace nvme_sim
