#pragma once

// Simulated SCSI layer behind the staging-disk search's SCSI operations (yrsa_YrsaBaseUtils/stagingdisk/
// scsi_ops.h). Linking the object library zpkg_scsi_sim puts it in place of the real requests for the whole test
// program.
//
// Nodes are real files (a fixture tree below the test host root, FAT images, a loop device node): opening one
// opens the file, so what does not exist fails to open as a missing device node does. What a node answers to the
// four SCSI requests is declared here, keyed by the path it is opened under, the way the kernel answers today:
//   - an sg node answers SG_EMULATED_HOST (1 behind an emulated adapter such as the USB storage driver, else 0),
//     SG_GET_SCSI_ID, SCSI_IOCTL_GET_IDLUN and SCSI_IOCTL_GET_BUS_NUMBER;
//   - an sd node answers SCSI_IOCTL_GET_IDLUN, SCSI_IOCTL_GET_BUS_NUMBER and SG_EMULATED_HOST, which the block
//     layer always answers with 1 whatever the adapter; SG_GET_SCSI_ID is the sg driver's alone;
//   - an undeclared node answers nothing (ENOTTY, as a plain file does).
// Every request is recorded with the node's path.

#include <mutex>
#include <string>
#include <vector>

namespace zpkg_test {

struct ScsiAddress {
    int host = 0;
    int channel = 0;
    int id = 0;
    int lun = 0;
};

struct ScsiRequest {
    std::string path;
    unsigned long request = 0;

    bool operator==(const ScsiRequest&) const = default;
};

class ScsiSim {
public:
    static ScsiSim& instance();

    // Forgets the nodes, the request record and the open descriptors.
    void reset();
    void add_sg(const std::string& path, ScsiAddress address, bool emulated);
    void add_sd(const std::string& path, ScsiAddress address);

    std::vector<ScsiRequest> requests() const;
    // Descriptors opened through the simulator and not closed yet.
    size_t open_count() const;

    // The operations (called through stagingdisk::scsi_ops()).
    int open_node(const char* path);
    int ioctl_node(int fd, unsigned long request, void* argument);
    int close_node(int fd);

private:
    struct Node {
        std::string path;
        bool sg = false;
        ScsiAddress address;
        bool emulated = false;
    };
    const Node* node_of(int fd) const;

    mutable std::mutex mutex_;
    std::vector<Node> nodes_;
    std::vector<std::pair<int, std::string>> open_;
    std::vector<ScsiRequest> requests_;
};

}  // namespace zpkg_test
