#pragma once

// The SCSI disks of a fixture host for the staging-disk search: nodes under <root>/dev, SCSI generic nodes listed
// under <root>/sys/class/scsi_generic, each entered into the simulated SCSI layer. Needs zpkg_scsi_sim and
// zpkg_fat_image.

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/scsi_sim/scsi_sim.h"

#include <string>

namespace zpkg_test {

class ScsiDisks {
public:
    // `fat_bits`: the FAT type (12, 16 or 32) of the volumes disk() makes.
    ScsiDisks(std::string root, int fat_bits) : root_(std::move(root)), fat_bits_(fat_bits) {}

    std::string node(const std::string& name) const { return root_ + "/dev/" + name; }
    // A disk node carrying a FAT volume with this label (empty: 4 KiB of zeros, no file system), unknown to the
    // SCSI layer.
    void disk(const std::string& name, const std::string& label) const {
        if (label.empty()) {
            write_file(node(name), std::string(4096, '\0'));
        } else {
            make_fat_image(node(name), fat_bits_, 512, label);
        }
    }
    // A SCSI disk at `at`.
    void sd(const std::string& name, ScsiAddress at, const std::string& label) const {
        disk(name, label);
        ScsiSim::instance().add_sd(node(name), at);
    }
    // An sg node listed in sysfs.
    void sg(const std::string& name, ScsiAddress at, bool emulated) const {
        write_file(root_ + "/sys/class/scsi_generic/" + name, "");
        write_file(node(name), "");
        ScsiSim::instance().add_sg(node(name), at, emulated);
    }

private:
    std::string root_;
    int fat_bits_;
};

}  // namespace zpkg_test
