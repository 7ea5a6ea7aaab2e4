// The real SCSI operations. Alone in its file so that a test's own definition of scsi_ops() keeps this one out of
// the link (see scsi_ops.h).
#include "yrsa_YrsaBaseUtils/stagingdisk/scsi_ops.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace stagingdisk {

namespace {

int open_node(const char* path) { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
int ioctl_node(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }
int close_node(int fd) { return ::close(fd); }

}  // namespace

const ScsiOps& scsi_ops() {
    static const ScsiOps ops{open_node, ioctl_node, close_node};
    return ops;
}

}  // namespace stagingdisk
