// The SCSI side of the staging-disk search: one table of operations on the SCSI generic (sg) and SCSI disk (sd)
// nodes, bound when a program is linked:
//   - the executables link scsi_ops_linux.cpp (part of yrsa_staging_disk): the real system calls;
//   - tests link test_support/scsi_sim, an object library that defines scsi_ops() itself and so keeps the real
//     table out of the link; it declares which node sits at which SCSI address, behind an emulated adapter or not.
// The production programs therefore carry no switch that could redirect the search.
//
// The search asks four requests of the C library's headers: SG_EMULATED_HOST (int out) and SG_GET_SCSI_ID
// (struct sg_scsi_id out) of <scsi/sg.h>, SCSI_IOCTL_GET_IDLUN (ScsiIdLun out) and SCSI_IOCTL_GET_BUS_NUMBER
// (int out) of <scsi/scsi.h>. Every operation behaves like the system call it stands for: -1 with errno set on
// failure.
#pragma once

#include <cstdint>

namespace stagingdisk {

// The record SCSI_IOCTL_GET_IDLUN fills: dev_id holds the target id in bits 0-7, the lun in bits 8-15, the channel
// in bits 16-23 and the low byte of the host number in bits 24-31.
struct ScsiIdLun {
    uint32_t dev_id = 0;
    uint32_t host_unique_id = 0;
};

struct ScsiOps {
    // Opens a node by its path, read-only, non-blocking and close-on-exec.
    int (*open_node)(const char* path);
    int (*ioctl_node)(int fd, unsigned long request, void* argument);
    int (*close_node)(int fd);
};

// Defined by whichever implementation the program is linked with.
const ScsiOps& scsi_ops();

}  // namespace stagingdisk
