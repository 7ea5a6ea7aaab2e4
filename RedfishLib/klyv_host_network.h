#pragma once

// The USB NIC channel's whole host-network boundary: the sockets and requests the Linux set-up of the controller's
// USB network interface makes (route-netlink sockets and the wait for the link notification, interface flag and
// address requests, name and index lookups, the host's address list, the IPv6 loopback bind).
//
// Which table serves is decided when a program is linked, never at run time:
//   - the library redfish_lib links klyv_host_network_linux.cpp: the real calls;
//   - unit tests link test_support/usbnic_host, a scripted host that records every request;
//   - black-box tests link the real calls too and run them in network namespaces.
//
// The two route-netlink messages the set-up sends are laid out with the kernel's own records; their sizes are
// checked here at compile time.

#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Interface up request: message header, interface record.
struct KlyvLinkUpRequest {
    nlmsghdr header;
    ifinfomsg info;
};
static_assert(sizeof(nlmsghdr) == 16 && sizeof(ifinfomsg) == 16);
static_assert(sizeof(KlyvLinkUpRequest) == 32 && offsetof(KlyvLinkUpRequest, info) == 16);
static_assert(offsetof(ifinfomsg, ifi_index) == 4 && offsetof(ifinfomsg, ifi_flags) == 8 &&
              offsetof(ifinfomsg, ifi_change) == 12);

// IPv6 address request: message header, address record, one local-address attribute with the 16 address bytes.
struct KlyvAddressRequest {
    nlmsghdr header;
    ifaddrmsg address;
    rtattr attribute;
    uint8_t local[16];
};
static_assert(sizeof(ifaddrmsg) == 8 && sizeof(rtattr) == 4);
static_assert(sizeof(KlyvAddressRequest) == 44 && offsetof(KlyvAddressRequest, address) == 16 &&
              offsetof(KlyvAddressRequest, attribute) == 24 && offsetof(KlyvAddressRequest, local) == 28);

namespace klyvnet {

struct HostNetOps {
    // socket(2), close-on-exec; -1 with errno.
    int (*open_socket)(int domain, int type, int protocol);
    int (*bind_socket)(int fd, const sockaddr* address, socklen_t length);
    ssize_t (*send_message)(int fd, const msghdr* message, int flags);
    ssize_t (*receive)(int fd, void* buffer, size_t length, int flags);
    // Waits until the socket has data: 1 readable, 0 time-out, -1 with errno.
    int (*wait_readable)(int fd, int timeoutMs);
    // Interface requests on an IPv4 datagram socket (SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCSIFADDR, SIOCSIFNETMASK).
    int (*interface_request)(int fd, unsigned long request, ifreq* argument);
    int (*close_socket)(int fd);
    // if_nametoindex(3) (0 with errno), if_indextoname(3) (null with errno).
    unsigned (*name_to_index)(const char* name);
    char* (*index_to_name)(unsigned index, char* name);
    // if_nameindex(3) / if_freenameindex(3).
    struct if_nameindex* (*interface_list)();
    void (*free_interface_list)(struct if_nameindex* list);
    // getifaddrs(3) / freeifaddrs(3).
    int (*interface_addresses)(ifaddrs** list);
    void (*free_interface_addresses)(ifaddrs* list);
};

// Defined by whichever host implementation the program is linked with.
const HostNetOps& host_net_ops();

// Owns one socket of the table in force.
class Socket {
public:
    explicit Socket(int fd = -1) : mFd(fd) {}
    ~Socket() {
        if (mFd >= 0) host_net_ops().close_socket(mFd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }

private:
    int mFd;
};

}  // namespace klyvnet
