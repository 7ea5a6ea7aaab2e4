/*
 * Fills the operation table with real system calls: most slots hold the library function itself,
 * and three go through small wrappers.
 */
#include "RedfishLib/klyv_host_network.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace klyvnet {
namespace {

int OpenSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int WaitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0) return -1;
    return ready > 0 ? 1 : 0;
}

// ioctl is variadic, so its address cannot fill the slot's fixed three-argument signature
// directly.
int InterfaceRequest(int fd, unsigned long request, ifreq* argument) { return ::ioctl(fd, request, argument); }

// Initialised by position: the order must match the fields of HostNetOps.
const HostNetOps kLinuxOps{
    OpenSocket,
    ::bind,
    ::sendmsg,
    ::recv,
    WaitReadable,
    InterfaceRequest,
    ::close,
    ::if_nametoindex,
    ::if_indextoname,
    ::if_nameindex,
    ::if_freenameindex,
    ::getifaddrs,
    ::freeifaddrs,
};

}  // namespace

const HostNetOps& host_net_ops() { return kLinuxOps; }

}  // namespace klyvnet
