/*
 * Answers the host network operations from an in-memory model instead of the kernel. A test
 * installs a host. The code under test then opens numbered sockets, sends requests that change the
 * modelled interfaces, and waits for and receives the replies queued on the same socket. Requests,
 * raw messages and waits are logged along the way for the test to read. All of this lives in one
 * shared state, and each operation holds its mutex for the whole call.
 */
#include "test_support/usbnic_host/usbnic_host.h"

#include "RedfishLib/klyv_host_network.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

namespace usbnic_host {
namespace {

enum class Kind { Netlink, Inet, Inet6 };

struct Socket {
    Kind kind = Kind::Inet;
    uint32_t groups = 0;  // bound multicast groups (link watch)
    // One slot, not a queue: a new acknowledgement overwrites a datagram that has not been
    // received yet.
    Bytes pending;        // the next datagram to receive
};

struct World {
    std::mutex mutex;
    Host host;
    std::map<int, Socket> sockets;
    // Numbers only rise, and install does not rewind them, so a descriptor kept from before an
    // install stays unknown instead of naming a newer socket. They are not kernel descriptors and
    // work only with the operations below.
    int next_fd = 900;
    std::vector<std::string> requests;
    std::vector<Bytes> messages;
    std::vector<int> waits;
};

World& world() {
    static World w;
    return w;
}

// Both lookups return a pointer into the interface vector. It is valid only while the lock is held
// and until an interface is added, and null means no match.
Interface* find(Host& host, const std::string& name) {
    for (auto& i : host.interfaces)
        if (i.name == name) return &i;
    return nullptr;
}

Interface* find(Host& host, unsigned index) {
    for (auto& i : host.interfaces)
        if (i.index == index) return &i;
    return nullptr;
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Takes a positive error number and stores it negated, as route-netlink does: ack(17) carries -17,
// and ack(0) means accepted. The message is a 16-byte header followed by the 20-byte error body,
// 36 bytes in all.
Bytes ack(int error) {
    Bytes bytes(sizeof(nlmsghdr) + sizeof(nlmsgerr), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(bytes.size());
    header.nlmsg_type = NLMSG_ERROR;
    nlmsgerr body{};
    body.error = -error;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &body, sizeof body);
    return bytes;
}

int open_socket(int domain, int type, int) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    Socket s;
    // The type is checked for AF_INET only. The mask removes SOCK_CLOEXEC and SOCK_NONBLOCK, which
    // callers may combine with the type.
    if (domain == AF_NETLINK) s.kind = Kind::Netlink;
    else if (domain == AF_INET6) s.kind = Kind::Inet6;
    else if (domain == AF_INET && (type & 0xF) == SOCK_DGRAM) s.kind = Kind::Inet;
    else {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int fd = w.next_fd++;
    w.sockets[fd] = s;
    return fd;
}

int bind_socket(int fd, const sockaddr* address, socklen_t) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    auto found = w.sockets.find(fd);
    if (found == w.sockets.end()) {
        errno = EBADF;
        return -1;
    }
    if (found->second.kind == Kind::Netlink) {
        const auto* nl = reinterpret_cast<const sockaddr_nl*>(address);
        // The group mask is what makes a socket a link watch: wait_readable announces the USB link
        // only on sockets bound with RTMGRP_LINK.
        found->second.groups = nl->nl_groups;
        w.requests.push_back("BIND netlink groups " + hex(nl->nl_groups));
        return 0;
    }
    if (found->second.kind == Kind::Inet6) {
        // Noted before the outcome is decided, so the log shows the attempt even when the loopback
        // is scripted as absent.
        w.requests.push_back("BIND ::1");
        if (!w.host.ipv6_loopback) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
    }
    return 0;
}

ssize_t send_message(int fd, const msghdr* message, int) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    auto found = w.sockets.find(fd);
    if (found == w.sockets.end() || found->second.kind != Kind::Netlink || message->msg_iovlen != 1) {
        errno = EBADF;
        return -1;
    }
    const auto* base = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
    Bytes bytes(base, base + message->msg_iov[0].iov_len);
    // The raw bytes are kept before any check, so messages too short to parse or of another type
    // still show up in netlink_messages, though they add no line to the request log.
    w.messages.push_back(bytes);
    nlmsghdr header{};
    if (bytes.size() < sizeof header) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.nlmsg_type == RTM_NEWLINK && bytes.size() >= sizeof header + sizeof(ifinfomsg)) {
        ifinfomsg info{};
        std::memcpy(&info, bytes.data() + sizeof header, sizeof info);
        w.requests.push_back("RTM_NEWLINK " + std::to_string(info.ifi_index) + " flags " + hex(info.ifi_flags) +
                             " change " + hex(info.ifi_change));
        // Bits named in ifi_change come from ifi_flags and the others stay: flags 0x1002 with
        // flags 0x1 and change 0x1 become 0x1003. A scripted error leaves the interface as it was.
        if (w.host.link_up_error == 0) {
            if (Interface* i = find(w.host, static_cast<unsigned>(info.ifi_index)))
                i->flags = static_cast<short>((i->flags & ~info.ifi_change) | (info.ifi_flags & info.ifi_change));
        }
        found->second.pending = ack(w.host.link_up_error);
    } else if (header.nlmsg_type == RTM_NEWADDR && bytes.size() >= 44) {
        ifaddrmsg address{};
        std::memcpy(&address, bytes.data() + sizeof header, sizeof address);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, bytes.data() + 28, text, sizeof text);
        // The address text is read at byte 28: 16 bytes of netlink header, 8 of ifaddrmsg and 4 of
        // attribute header. With the 16 address bytes that makes the 44 required above, so the
        // IPv6 address has to be in the first attribute.
        w.requests.push_back("RTM_NEWADDR " + std::to_string(address.ifa_index) + " " + text + "/" +
                             std::to_string(address.ifa_prefixlen));
        if (w.host.address_error == 0) {
            if (Interface* i = find(w.host, address.ifa_index))
                i->addresses.push_back(std::string(text) + "/" + std::to_string(address.ifa_prefixlen));
        }
        // Without an acknowledgement the next wait times out, yet the address has been added if no
        // error is scripted. A caller can thus see a time-out for a request that took effect.
        if (w.host.address_ack_arrives) found->second.pending = ack(w.host.address_error);
    }
    return static_cast<ssize_t>(bytes.size());
}

ssize_t receive(int fd, void* buffer, size_t length, int) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    auto found = w.sockets.find(fd);
    if (found == w.sockets.end() || found->second.pending.empty()) {
        errno = EAGAIN;
        return -1;
    }
    // A receive consumes the whole datagram. Bytes beyond the caller's buffer are dropped, as on a
    // real datagram socket, and are not left for the next call.
    Bytes bytes = std::move(found->second.pending);
    found->second.pending.clear();
    const size_t n = std::min(length, bytes.size());
    std::memcpy(buffer, bytes.data(), n);
    return static_cast<ssize_t>(n);
}

int wait_readable(int fd, int timeoutMs) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    // The time-out is only logged; the call returns at once with poll-like results: 1 for
    // readable, 0 for timed out, -1 for an unknown descriptor.
    w.waits.push_back(timeoutMs);
    auto found = w.sockets.find(fd);
    if (found == w.sockets.end()) {
        errno = EBADF;
        return -1;
    }
    Socket& s = found->second;
    if (s.kind == Kind::Netlink && (s.groups & RTMGRP_LINK) != 0 && s.pending.empty() && w.host.usb_link) {
        // The kernel announces the new link.
        const Interface link = *w.host.usb_link;
        // Once the announcement has been received, a further wait announces the link again. This
        // check keeps the interface from being added twice.
        if (find(w.host, link.index) == nullptr) w.host.interfaces.push_back(link);
        Bytes bytes(sizeof(nlmsghdr) + sizeof(ifinfomsg), 0);
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(bytes.size());
        header.nlmsg_type = RTM_NEWLINK;
        ifinfomsg info{};
        // The announced index can be scripted to differ from the link's own, while the interface
        // added above keeps its real one.
        info.ifi_index = w.host.announced_index.value_or(static_cast<int>(link.index));
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + sizeof header, &info, sizeof info);
        s.pending = bytes;
    }
    return s.pending.empty() ? 0 : 1;
}

std::string address_text(const sockaddr& address) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
}

int interface_request(int fd, unsigned long request, ifreq* argument) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    if (w.sockets.find(fd) == w.sockets.end()) {
        errno = EBADF;
        return -1;
    }
    // The name field need not end in a null byte when all IFNAMSIZ bytes are used, hence the
    // bounded length.
    const std::string name(argument->ifr_name, ::strnlen(argument->ifr_name, IFNAMSIZ));
    std::string kind;
    std::string line;
    switch (request) {
    case SIOCGIFFLAGS: kind = "SIOCGIFFLAGS"; line = kind + " " + name; break;
    case SIOCSIFFLAGS:
        kind = "SIOCSIFFLAGS";
        // The flags field is a signed short. Without the cast 0x9043 would be sign-extended and
        // logged as 0xffff9043.
        line = kind + " " + name + " " + hex(static_cast<unsigned short>(argument->ifr_flags));
        break;
    case SIOCSIFADDR: kind = "SIOCSIFADDR"; line = kind + " " + name + " " + address_text(argument->ifr_addr); break;
    case SIOCSIFNETMASK:
        kind = "SIOCSIFNETMASK";
        line = kind + " " + name + " " + address_text(argument->ifr_netmask);
        break;
    default: errno = EINVAL; return -1;
    }
    // Logged before the interface lookup and the scripted failure, so refused requests appear in
    // the log too. A netmask request changes nothing in the model beyond this line.
    w.requests.push_back(line);
    Interface* i = find(w.host, name);
    if (i == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (w.host.failing_request == kind) {
        errno = EPERM;
        return -1;
    }
    if (request == SIOCGIFFLAGS) argument->ifr_flags = i->flags;
    else if (request == SIOCSIFFLAGS) {
        short flags = argument->ifr_flags;
        // In this mode the request still succeeds, but the up bit is removed unless the USB link
        // is already up. The caller notices only by reading the flags back, and RTM_NEWLINK
        // remains the way to raise it.
        if (w.host.up_needs_netlink && w.host.usb_link && i->index == w.host.usb_link->index && !(i->flags & IFF_UP))
            flags = static_cast<short>(flags & ~IFF_UP);
        i->flags = flags;
    }
    else if (request == SIOCSIFADDR) {
        i->addresses.erase(std::remove_if(i->addresses.begin(), i->addresses.end(),
                                          [](const std::string& a) { return a.find(':') == std::string::npos; }),
                           i->addresses.end());
        i->addresses.insert(i->addresses.begin(), address_text(argument->ifr_addr));
    }
    return 0;
}

int close_socket(int fd) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    return w.sockets.erase(fd) == 1 ? 0 : -1;
}

unsigned name_to_index(const char* name) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    if (Interface* i = find(w.host, std::string(name))) return i->index;
    errno = ENODEV;
    return 0;
}

char* index_to_name(unsigned index, char* name) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    Interface* i = find(w.host, index);
    if (i == nullptr) {
        errno = ENXIO;
        return nullptr;
    }
    std::snprintf(name, IF_NAMESIZE, "%s", i->name.c_str());
    return name;
}

struct if_nameindex* interface_list() {
    World& w = world();
    std::lock_guard guard(w.mutex);
    const size_t count = w.host.interfaces.size();
    // The trailing () zeroes the array, and the extra element is the terminator with index 0 that
    // free_interface_list stops at. Scripted interfaces therefore need non-zero indexes.
    auto* list = new struct if_nameindex[count + 1]();
    for (size_t k = 0; k < count; ++k) {
        list[k].if_index = w.host.interfaces[k].index;
        // Allocated by strdup, so it must be released with free, whereas the array itself needs
        // delete[].
        list[k].if_name = ::strdup(w.host.interfaces[k].name.c_str());
    }
    return list;
}

void free_interface_list(struct if_nameindex* list) {
    for (struct if_nameindex* e = list; e->if_index != 0; ++e) ::free(e->if_name);
    delete[] list;
}

// Standard layout, so that the entry handed out is the record's address.
struct AddressEntry {
    ifaddrs entry{};
    sockaddr_storage address{};
    char name[IF_NAMESIZE]{};
};
static_assert(std::is_standard_layout_v<AddressEntry>);

// Yields one heap entry per address, so an interface without addresses does not appear. Only the
// name, the address and the link to the next entry are filled in; flags and netmask stay zero.
// With no addresses at all the list is null and the call still succeeds.
int interface_addresses(ifaddrs** out) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    std::vector<AddressEntry*> entries;
    for (const Interface& i : w.host.interfaces) {
        for (std::string text : i.addresses) {
            const size_t slash = text.find('/');
            // Addresses added over netlink carry a prefix such as "/64", which inet_pton would
            // reject.
            if (slash != std::string::npos) text.erase(slash);
            auto* e = new AddressEntry;
            std::snprintf(e->name, sizeof e->name, "%s", i.name.c_str());
            if (text.find(':') != std::string::npos) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&e->address);
                in6->sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
            } else {
                auto* in = reinterpret_cast<sockaddr_in*>(&e->address);
                in->sin_family = AF_INET;
                ::inet_pton(AF_INET, text.c_str(), &in->sin_addr);
            }
            e->entry.ifa_addr = reinterpret_cast<sockaddr*>(&e->address);
            entries.push_back(e);
        }
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        entries[k]->entry.ifa_name = entries[k]->name;
        entries[k]->entry.ifa_next = k + 1 < entries.size() ? &entries[k + 1]->entry : nullptr;
    }
    *out = entries.empty() ? nullptr : &entries[0]->entry;
    return 0;
}

void free_interface_addresses(ifaddrs* list) {
    while (list != nullptr) {
        // Read before the delete, since the link is part of the entry being released.
        ifaddrs* next = list->ifa_next;
        delete reinterpret_cast<AddressEntry*>(list);  // the entry is the first member
        list = next;
    }
}

// The initialisers are positional, so their order has to follow the members of HostNetOps.
const klyvnet::HostNetOps kScriptedOps{open_socket,    bind_socket,      send_message,      receive,
                                       wait_readable,  interface_request, close_socket,     name_to_index,
                                       index_to_name,  interface_list,   free_interface_list, interface_addresses,
                                       free_interface_addresses};

}  // namespace

void install(const Host& host) {
    World& w = world();
    std::lock_guard guard(w.mutex);
    // The host is copied in, and state() copies it out again, so a test never shares the model
    // with running operations.
    w.host = host;
    w.sockets.clear();
    w.requests.clear();
    w.messages.clear();
    w.waits.clear();
}

Host state() {
    World& w = world();
    std::lock_guard guard(w.mutex);
    return w.host;
}

std::vector<std::string> requests() {
    World& w = world();
    std::lock_guard guard(w.mutex);
    return w.requests;
}

std::vector<Bytes> netlink_messages() {
    World& w = world();
    std::lock_guard guard(w.mutex);
    return w.messages;
}

std::vector<int> waits_ms() {
    World& w = world();
    std::lock_guard guard(w.mutex);
    return w.waits;
}

}  // namespace usbnic_host

namespace klyvnet {
// Defining this accessor here is what routes the set-up code to the scripted operations when a
// test links this library.
const HostNetOps& host_net_ops() { return usbnic_host::kScriptedOps; }
}  // namespace klyvnet
