// The real host behind the IPMI library: the kernel's IPMI device nodes and real pauses.
#include "yrsa_wexoipmi/ipmi_host_ops.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace wexoipmi {
namespace {

int OpenNode(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int IoctlNode(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

// poll rather than select: a descriptor numbered past FD_SETSIZE would overrun an fd_set, and a process with many
// open files (one IPMI descriptor per thread) can reach that.
int WaitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready <= 0) return ready;
    if ((entry.revents & POLLIN) != 0) return 1;
    errno = EIO;
    return -1;
}

int CloseNode(int fd) { return ::close(fd); }

void SleepMs(uint64_t milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>((milliseconds % 1000) * 1000000)};
    ::nanosleep(&pause, nullptr);
}

constexpr IpmiHostOps kLinuxHost = {OpenNode, IoctlNode, WaitReadable, CloseNode, SleepMs};

}  // namespace

const IpmiHostOps& host_ops() { return kLinuxHost; }

}  // namespace wexoipmi
