// Simulated NVMe host: controllers with identify data, namespaces, firmware slots and log pages, their device nodes,
// a sysfs fixture tree, a mount table, an os-release file and the host tools the library runs, behind libhollin's
// table of host operations (libhollin/host_ops.h).
//
// Two ways to use it:
//
// In-process (gtest). Link the test with `hollin_core` and `nvme_sim`: the library's functions then run against
// `nvme_sim::simulator()`. A test calls `simulator().reset(scratch_folder)`, adds controllers, scripts faults,
// calls the library, and inspects `commands()`: every pass-through request received, in order, with its node,
// command words and the data the host sent; `programs()`: every host tool started, with its argument vector;
// `unmounts()`: every lazy unmount asked for; `partition_rereads()`: the block devices whose partition table was
// re-read.
//
// Out-of-process (black-box runs of programs that load libhollin.so). The test variant of the library,
// bin/nvme_sim/libhollin.so, links the same simulator. When the environment variable HOLLIN_SIM_SCENARIO names a
// scenario folder, the simulator loads `scenario.json` from it on first use (built by the same C++ API and
// written with `save_scenario()`), rebuilds the sysfs tree in `<folder>/sys`, and persists what it receives
// below `<folder>/received/`:
//   commands.jsonl          one JSON object per request, in order (node, admin/io, access, opcode, nsid,
//                           cdw10..cdw15, data_len, timeout_ms, result);
//   programs.jsonl          one JSON object per host tool started (argv, started, exit_status);
//   unmounts.jsonl          one JSON object per lazy unmount (target, error: 0 or the errno it failed with);
//                           a successful one takes the mount out of the mount table file at once, as the kernel
//                           does, so a host reading the table meanwhile sees it change;
//   <ctrl>/download.bin     the image assembled from Firmware Image Download chunks since the last commit that
//                           placed it (kept after a failed commit or a failed download);
//   <ctrl>/slot<N>.bin      the image a Firmware Commit placed into slot N;
//   <ctrl>/state.json       the drive's firmware state after its last commit (slot revisions, active slot,
//                           running revision; a revision that is not UTF-8 as {"bytes": [...]}).
// A later process loading the same scenario starts from what the earlier ones left: each drive's state.json and its
// slot images are read back (a download not yet committed is not: a new process starts a new download), so an inventory after an update run sees the new revision.
// A slot<N>.bin placed there before the first run is the image the drive holds in that slot from the start.
// The variable is read only here, in test-support code: the production library has no such switch.
//
// Scenario knobs (all fields of scenario.json, written by save_scenario() from the C++ set-up):
//   controllers[]           `Controller` below; per drive among others:
//     .commit_statuses        NVMe status words (SC | SCT << 8) the drive's successive Firmware Commits complete
//                             with, one per commit, counted per process from the scenario's load; 0 or missing
//                             entries succeed. 0x10B, 0x110, 0x111 and 0x112 still place the image into the slot
//                             (only its activation waits), any other non-zero status leaves slots and download
//                             as they were. E.g. [0x112, 0] answers "maximum time violation" to the first commit
//                             and success to the retry; [0x110] asks for an NVM subsystem reset.
//     .mdts, .cap, .max_segments, .max_sectors_kb   the transfer limits the download chunk size follows;
//     .frmw, .slots, .active_slot                   slot count, read-only slot 1, activation without reset;
//     .physical_slot, .slot_power_file              the PCI slot and whether it has a "power" file;
//     .revision_offset        where in an image the drive finds the revision it reports for it (8 bytes, as in
//                             Identify); a commit then names the slot after the image, and an activation makes
//                             it the running revision. -1 (default): the slots keep their revision texts;
//   faults[]                `Fault`: any request (e.g. opcode 0x11 with status 0x114 for a failing download
//                           chunk, opcode 0x10 for a commit that fails without touching the slots) completes with
//                           a status or is rejected by the driver;
//   node_faults[]           open/close failures and refused partition-table re-reads of device nodes;
//   programs[]              `ProgramScript`: output, exit status or "cannot start" of host tools by argv[0]
//                           (fuser, lsof, blockdev, sfdisk); unscripted tools exit 0 and print nothing, except
//                           "sfdisk -R", which today's util-linux no longer knows (status 1);
//   mount_peers             groups of mount points that propagate to one another (add_mount_peers);
//   unmount_faults[]        `UnmountFault`: mount points whose lazy unmount fails with an errno; without one, a
//                           detach fails with EINVAL when nothing is mounted on the point, and otherwise takes the
//                           topmost mount there and every mount below the point out of the table, as the kernel's
//                           lazy detach does;
//   mounts                  text of the mount table (/proc/self/mounts form), written to <folder>/proc/mounts;
//   os_release              text of <folder>/etc/os-release; empty: no such file;
//   gates                   admin opcodes (e.g. 0x11, Firmware Image Download) at whose first request a process
//                           pauses, in real time, so that a test can act while the drive is at work: it writes
//                           <folder>/received/gate-<opcode>.waiting holding the id of its parent process (the
//                           program that started it), then waits for <folder>/received/gate-<opcode>.open (two
//                           minutes at most) before it serves the request;
//   driver_version, extra_nodes.
//
// Time is simulated: the host's sleeps advance a clock instead of waiting, so a node that appears "late"
// (`Controller::appears_after`) costs a test nothing.
#pragma once

#include "libhollin/host_ops.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nvme_sim {

inline constexpr const char* kScenarioEnv = "HOLLIN_SIM_SCENARIO";
inline constexpr const char* kScenarioFile = "scenario.json";

using Bytes = std::vector<uint8_t>;

// Raw bytes laid over a built data structure, to serve values no well-formed drive would give.
struct Patch {
    uint32_t offset = 0;
    Bytes bytes;
};

struct LbaFormat {
    uint16_t ms = 0;    // metadata bytes per block
    uint8_t lbads = 9;  // block size as a power of two
};

struct Namespace {
    uint32_t nsid = 1;
    uint64_t nsze = 0x100000;  // blocks
    uint8_t flbas = 0;
    uint8_t dps = 0;
    uint64_t eui64 = 0;
    std::vector<LbaFormat> lba_formats{LbaFormat{}};
    std::vector<Patch> patches;
};

struct Controller {
    std::string name = "nvme0";            // character device, /dev/<name>; namespaces are <name>n<nsid>
    std::string address = "0000:3b:00.0";  // PCI address; the domain may have more than four digits
    bool fabrics = false;                  // a controller on another transport: no PCI device
    unsigned major = 0, minor = 0;         // 0/0: assigned in order of adding
    double appears_after = 0;              // simulated seconds before the device nodes exist

    // PCI configuration space and sysfs.
    uint16_t vendor_id = 0x1c5c, device_id = 0x2849, subsystem_vendor_id = 0x1028, subsystem_device_id = 0x1fa6;
    bool pcie_capability = true;
    uint8_t max_link_speed = 4, max_link_width = 4, current_link_speed = 4, negotiated_link_width = 4;
    std::string slot_label;     // contents of the device's "label" file; empty: no file
    std::string physical_slot;  // name under bus/pci/slots; empty: none
    bool slot_power_file = true;  // the slot's "power" file ("1\n" until the host writes it)
    uint64_t cap = 0;           // CAP register at offset 0 of resource0 (MPSMIN in bits 51:48)
    uint32_t max_segments = 33, max_sectors_kb = 128;

    // Identify Controller.
    std::string serial = "SIM0001", model = "Simulated NVMe SSD", firmware = "1.0.0";
    uint32_t ver = 0x00010400;
    uint8_t mdts = 5;
    uint8_t frmw = 0x06;  // 3 slots, slot 1 writable, no activation without reset
    uint8_t lpa = 0x08;
    uint8_t elpe = 3;
    uint64_t tnvmcap = 0;
    uint32_t sanicap = 0;
    uint32_t nn = 1;
    uint8_t fna = 0;
    uint8_t vwc = 0;
    std::vector<Patch> identify_patches;
    std::vector<Namespace> namespaces{Namespace{}};

    // Firmware slots (revision per slot, slot 1 first; "" for an empty slot) and the running one.
    std::vector<std::string> slots{"1.0.0", "", ""};
    uint8_t active_slot = 1;
    // Completion statuses of the successive Firmware Commits (see the top of this header); past the end: success.
    std::vector<uint16_t> commit_statuses;
    // Offset of the revision text inside a firmware image (see the top of this header); -1: none.
    int64_t revision_offset = -1;

    // Log pages by log identifier (1 error information, 2 SMART, 0x81 vendor...). The firmware slot log (3) is
    // built from the slots unless given here; the telemetry log (7) comes from `telemetry`.
    std::map<uint8_t, Bytes> logs;
    Bytes telemetry;
};

// A scripted command failure: the matching requests complete with `status` (an NVMe status word), or are rejected
// by the driver with `os_error` when that is non-zero.
struct Fault {
    std::string node;    // "nvme1", "nvme1n1"; empty: any
    int opcode = -1;     // -1: any
    int cdw10_low = -1;  // low byte of CDW10 (CNS of an identify, LID of a log page); -1: any
    uint16_t status = 0;
    int os_error = 0;
    int after = 0;   // matching requests that still succeed before the fault starts
    int times = -1;  // how many matching requests fail; -1: all
};

// A scripted open or close failure of a device node.
struct NodeFault {
    std::string node;
    int open_error = 0;
    int close_error = 0;
    int reread_error = 0;  // errno of a partition-table re-read (BLKRRPART) on the node
    int times = -1;
};

// A device node beside the controllers' own (the fabrics node, a folder named like a controller...).
struct ExtraNode {
    std::string name;
    std::string type = "char";  // char, block, dir, other
    unsigned major = 10, minor = 0;
};

// The scripted answer of a host tool, by its argv[0]: prints `output` and exits with `exit_status`, or cannot be
// started at all when `missing`. `times` counts the calls it answers (-1: all); unscripted tools exit 0 silently.
struct ProgramScript {
    std::string program;
    std::string output;
    int exit_status = 0;
    bool missing = false;
    int times = -1;
};

// One host tool as the library started it.
struct ProgramCall {
    std::vector<std::string> argv;
    bool started = true;
    int exit_status = 0;
};

// A mount point whose lazy unmount fails with `error`.
struct UnmountFault {
    std::string target;
    int error = 16;  // EBUSY
    int times = -1;
};

// One pass-through request as the simulated driver received it.
struct Command {
    std::string node;  // "/dev/nvme0"
    bool io = false;   // the I/O pass-through request rather than the admin one
    int access = 0;    // O_RDONLY, O_WRONLY or O_RDWR: how the descriptor was opened
    uint8_t opcode = 0, flags = 0;
    uint32_t nsid = 0, cdw2 = 0, cdw3 = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
    uint32_t data_len = 0, metadata_len = 0, timeout_ms = 0;
    Bytes data;      // what the host sent (commands that transfer to the controller)
    int result = 0;  // what the request returned: 0, an NVMe status word, or -1
};

class Simulator {
public:
    // Starts over: no controllers, faults, commands or open descriptors, clock at 0. The sysfs tree is rebuilt
    // under `<folder>/sys` and received files go below `<folder>/received`.
    void reset(const std::string& folder);

    Controller& add_controller(const Controller& controller);
    Controller* find(const std::string& name);
    void add_fault(const Fault& fault);
    void add_node_fault(const NodeFault& fault);
    void add_node(const ExtraNode& node);
    // Version text of the NVMe driver module (module/nvme/version); empty removes it.
    void set_driver_version(const std::string& text);
    void add_program(const ProgramScript& script);
    void add_unmount_fault(const UnmountFault& fault);
    // Mount points whose mounts propagate to one another (copies in a shared subtree, e.g. below a bind mount of
    // a shared mount): detaching any of them detaches them all.
    void add_mount_peers(const std::vector<std::string>& targets);
    // The mount table (<folder>/proc/mounts) and the os-release file (<folder>/etc/os-release; empty removes it).
    void set_mounts(const std::string& text);
    void set_os_release(const std::string& text);
    // Out-of-process runs only (persisting): the first admin request with this opcode waits at its gate.
    void add_gate(int opcode);

    std::vector<Command> commands() const;
    void clear_commands();
    std::vector<ProgramCall> programs() const;
    std::vector<std::string> unmounts() const;
    // Block devices whose partition table the kernel re-read (BLKRRPART), in order.
    std::vector<std::string> partition_rereads() const;
    std::vector<unsigned> sleeps() const;
    double now() const;
    int open_descriptors() const;
    // Opens and listings of device nodes since the reset: 0 means the library never touched a drive.
    int node_accesses() const;
    // How often a drive was asked to capture new host-initiated telemetry data.
    int telemetry_captures(const std::string& name) const;
    Bytes downloaded_image(const std::string& name) const;
    Bytes slot_image(const std::string& name, unsigned slot) const;

    const std::string& folder() const { return folder_; }
    // `<folder>/sys`; before the first reset a path that does not exist, never the real "/sys".
    const std::string& sysfs_root() const { return sysfs_root_; }
    // `<folder>/proc/mounts` and `<folder>/etc/os-release`; before the first reset paths that do not exist.
    const std::string& mounts_path() const { return mounts_path_; }
    const std::string& os_release_path() const { return os_release_path_; }

    // The data a controller answers to Identify; for building expectations and patches.
    static Bytes identify_controller(const Controller& controller);
    static Bytes identify_namespace(const Namespace& ns);
    static Bytes firmware_slot_log(const Controller& controller);

    // Scenario files (see the top of this header).
    void save_scenario() const;
    // Resets to `folder` and loads its scenario; received files are persisted from then on. False (with a reason)
    // when the scenario cannot be read.
    bool load_scenario(const std::string& folder, std::string* error);
    void set_persist(bool persist);

    // The host operations the library calls (libhollin/host_ops.h).
    int open(const char* path, int flags);
    int ioctl(int fd, unsigned long request, void* argument);
    int close(int fd);
    int list_nodes(hollin::NodeVisitor visit, void* context);
    void* map_resource(const char* path, size_t length);
    void unmap_resource(void* address, size_t length);
    void sleep_seconds(unsigned seconds);
    int run_program(const char* const* argv, hollin::OutputSink sink, void* context, int* exit_status);
    int detach_mount(const char* target);

private:
    struct Descriptor {
        size_t controller;
        uint32_t nsid;  // 0 for the controller node
        std::string path;
        int access;
    };
    struct Received {
        Bytes download;
        std::map<unsigned, Bytes> slots;
        int telemetry_captures = 0;
        uint8_t next_active = 0;
        size_t commits = 0;
    };

    void start(const std::string& folder, bool keep_received);
    void build_tree(const Controller& controller) const;
    bool node_exists(const std::string& name, size_t* controller, uint32_t* nsid) const;
    int execute(const Descriptor& descriptor, bool io, void* argument, Command& record);
    int execute_admin(size_t index, const Command& command, Bytes& response);
    void persist_command(const Command& command) const;
    void persist_image(const std::string& name, const std::string& file, const Bytes& image) const;
    void persist_download_part(const std::string& name, const Bytes& download, uint64_t offset, size_t length) const;
    void persist_state(const Controller& controller) const;
    // Takes up what earlier processes left in <folder>/received for the controller at `index`.
    void restore_state(size_t index);
    void persist_line(const std::string& file, const std::string& line) const;
    void wait_at_gate(uint8_t opcode);
    void write_fixture(const std::string& relative, const std::string& text) const;
    // Takes the topmost mount on `target` and every mount below it out of the table; false when none is there.
    bool drop_mount(const std::string& target);
    bool drop_one_mount(const std::string& target);
    int reread_partitions(const Descriptor& descriptor);

    mutable std::mutex mutex_;
    std::string folder_;
    std::string sysfs_root_ = "/nonexistent/nvme_sim/sys";
    std::string mounts_path_ = "/nonexistent/nvme_sim/proc/mounts";
    std::string os_release_path_ = "/nonexistent/nvme_sim/etc/os-release";
    bool persist_ = false;
    std::vector<Controller> controllers_;
    std::vector<Received> received_;
    std::vector<Fault> faults_;
    std::vector<NodeFault> node_faults_;
    std::vector<ExtraNode> extra_nodes_;
    std::string driver_version_;
    std::vector<ProgramScript> program_scripts_;
    std::vector<ProgramCall> programs_;
    std::vector<UnmountFault> unmount_faults_;
    std::vector<std::string> unmounts_;
    std::vector<std::string> rereads_;
    std::vector<std::vector<std::string>> mount_peers_;
    std::string mounts_;
    std::string os_release_;
    std::vector<int> gates_;  // opcodes whose gate has not been passed in this process
    std::vector<Command> commands_;
    std::vector<unsigned> sleeps_;
    double now_ = 0;
    std::map<int, Descriptor> descriptors_;
    int next_fd_ = 1000;
    int node_accesses_ = 0;
};

// The simulator behind the library's host table in this process.
Simulator& simulator();

// What a drive reports as text (serial, model, firmware revisions) as the scenario files keep it. A drive reports
// bytes, and an image of one's own may carry anything where the drive finds its revision, while JSON text holds
// UTF-8 alone: a text that is not UTF-8 is kept as {"bytes": [...]} and read back byte for byte.
nlohmann::json drive_text_json(const std::string& text);
std::string drive_text_from_json(const nlohmann::json& value);

}  // namespace nvme_sim
