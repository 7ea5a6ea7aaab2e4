// The Linux host side of the USB NIC channel: wait for the kernel to announce the new link, find and raise the
// interface, move the controller off an address the host already uses, and give the host end its address.
// Every host request goes through the host-network table (klyv_host_network.h).

#include "RedfishLib/klyv_host_network.h"
#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

using klyvnet::host_net_ops;
using klyvnet::Socket;

namespace {

// Plain failure value, returned when the controller kind cannot be read; it is also the starting
// value of the enable attempts, so the result counts as failed until one of them gives 0.
constexpr uint32_t kResultFailed = 1;
constexpr int kLinkWaitMs = 45000;
constexpr int kAckWaitMs = 10000;
// Pause after raising the interface and again after giving it an address. Each re-run of the
// set-up passes through the first pause again, so raising this value lengthens the conflict path
// several times over.
constexpr uint64_t kSettleSeconds = 5;
constexpr uint64_t kAfterLoopbackTestSeconds = 2;
constexpr size_t kLinkDatagramBytes = 4096;
constexpr size_t kAckBytes = 2048;
// The address mask of the USB link: the controller and the host sit in one /24, which is also the unit of the
// conflict test. Without it the kernel would take the classful mask and claim a whole /16 for the link.
constexpr const char* kUsbLinkNetmask = "255.255.255.0";

std::string ErrorText(int error) { return std::strerror(error); }

// Copies a name into an interface request (at most 15 characters).
void PutName(ifreq& request, const std::string& name) {
    // The clearing does two jobs: it leaves the sixteenth name byte zero, so a name cut to 15
    // characters still ends, and it wipes what an earlier request left in the union behind the
    // name.
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no empty last part, so it is added by hand: "10.0.0." gives four parts, the
    // last one empty, rather than three.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Returns false and leaves the target untouched unless the text is a dotted IPv4 address. An empty
// text, which computeHostIPv4Address yields for unreadable input, is thus refused before any
// request reaches the kernel.
bool SetInetAddress(sockaddr& target, const std::string& text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) return false;
    std::memcpy(&target, &address, sizeof address);
    return true;
}

}  // namespace

// ---- free routines ----

std::vector<std::string> getFallbackAddresses(int family) {
    // Family 1 means IPv6, any other value IPv4. The entry is written out in full because
    // SetPassThroughIPv6Address takes only 32 hex digits; a form shortened with "::" would be
    // refused.
    if (family == 1) return {"fde1:53ba:e9a0:de11:0000:0000:0000:0001"};
    // Order is preference: the set-up takes the first entry that does not collide with a host
    // network. The length of this list also sets how many re-runs one enable may spend, for both
    // families.
    return {"169.254.0.1", "169.254.1.1", "128.221.252.1", "128.221.253.1"};
}

std::string getSubnetKey(const std::string& address, int family) {
    if (family == 1) {
        const std::vector<std::string> parts = Split(address, ':');
        std::string key;
        for (size_t i = 0; i < parts.size() && i < 3; ++i) key += (i ? ":" : "") + parts[i];
        return key;
    }
    const std::vector<std::string> parts = Split(address, '.');
    if (parts.size() != 4) return "";
    return parts[0] + "." + parts[1] + "." + parts[2];
}

// Collects the IPv4 and IPv6 addresses of the host's interfaces as text, leaving out the USB link
// itself. If the link were included, its own address would collide with the controller's on a
// second set-up. A failed query gives an empty list.
std::vector<std::string> getHostInterfaceAddresses() {
    std::vector<std::string> texts;
    const auto& ops = host_net_ops();
    ifaddrs* list = nullptr;
    if (ops.interface_addresses(&list) != 0) {
        KLYV_LOG("failed to getifaddrs");
        return texts;
    }
    KLYV_LOG("Available network interfaces and their IP addresses:\n");
    const unsigned usbIndex = ops.name_to_index(kLinuxUsbnicInterfaceName);
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null pointer, which must be skipped
        // before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        const std::string name = entry->ifa_name;
        if (name.find(kLinuxUsbnicInterfaceName) != std::string::npos) continue;
        // Catches the USB link when the kernel lists it under another name but the fixed name
        // still resolves to it. Index 0 means the name is unknown, so without the first test a
        // failed lookup of the entry would look like a match.
        if (usbIndex != 0 && ops.name_to_index(entry->ifa_name) == usbIndex) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
            KLYV_LOG("%s (IPv4): %s ", name.c_str(), text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
            KLYV_LOG("%s (IPv6): %s ", name.c_str(), text);
        } else {
            continue;
        }
        texts.emplace_back(text);
    }
    // The loop leaves entries with continue, not return, so this release is reached on each path
    // after a successful query.
    ops.free_interface_addresses(list);
    return texts;
}

// True when a host interface outside the USB link shares the address's subnet key. The interfaces
// are read afresh on each call, and an empty list counts as no conflict.
bool checkIPConflict(const std::string& address, int family) {
    KLYV_LOG("checkIPConflict");
    const std::string key = getSubnetKey(address, family);
    KLYV_LOG("ip subnet: %s", key.c_str());
    for (const std::string& host : getHostInterfaceAddresses()) {
        const std::string hostKey = getSubnetKey(host, family);
        KLYV_LOG("ip subnet: %s interface ip subnet: %s", key.c_str(), hostKey.c_str());
        if (hostKey == key) {
            KLYV_LOG("Conflict detected: %s conflicts with %s in subnet %s .0/24", address.c_str(), host.c_str(),
                     key.c_str());
            return true;
        }
    }
    KLYV_LOG("No conflict detected for IP: %s", address.c_str());
    return false;
}

// Derives the host end of the link from the controller's address by changing the last byte within
// the same /24. Unreadable input clears the output, which SetHostIPv4Address then rejects.
void computeHostIPv4Address(const std::string& controllerAddress, std::string& hostAddress) {
    in_addr address{};
    if (::inet_pton(AF_INET, controllerAddress.c_str(), &address) != 1) {
        hostAddress.clear();
    } else {
        // The arithmetic needs host byte order, so the value is converted here and back below.
        uint32_t value = ntohl(address.s_addr);
        const uint32_t last = value & 0xFF;
        // The last byte goes from 1 to 2, from 2 to 5, from 254 to 253 and from 255 to 254.
        // Stepping down at the top keeps the addition from carrying into the third byte and from
        // landing on the broadcast address 255.
        if (last == 254 || last == 255) value -= 1;
        else if (last == 2) value += 3;
        else value += 1;
        address.s_addr = htonl(value);
        char text[INET_ADDRSTRLEN] = {};
        hostAddress = ::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
    }
    KLYV_LOG("Read USBNIC host IP address: %s", hostAddress.c_str());
}

void computeHostIPv6Address(const std::string& controllerAddress, std::string& hostAddress) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, controllerAddress.c_str(), &address) != 1) {
        hostAddress.clear();
    } else {
        // Adds one to the last byte alone, so an address ending in 0001 gives a host address
        // ending in 0002. The other fifteen bytes stay as they are, which keeps both ends within
        // the /64 that SetIPtoUsbnicTarsel assigns.
        address.s6_addr[15] = static_cast<uint8_t>(address.s6_addr[15] + 1);
        char text[INET6_ADDRSTRLEN] = {};
        hostAddress = ::inet_ntop(AF_INET6, &address, text, sizeof text) != nullptr ? text : "";
    }
    KLYV_LOG("assigning host IP6 address as [%s]", hostAddress.c_str());
}

// Tests IPv6 by binding a socket to ::1 rather than by reading settings. A kernel may still hand
// out IPv6 sockets when no interface carries an IPv6 address; the bind fails then.
bool isIPv6AvailableOnLoopback() {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET6, SOCK_STREAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("Failed to create IPv6 socket.\n");
        return false;
    }
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // Port 0 lets the kernel choose a free port, so a service already listening on ::1 cannot make
    // the test fail.
    loopback.sin6_port = 0;
    if (ops.bind_socket(socket.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
        KLYV_LOG("Failed to bind to ::1. IPv6 may be disabled.");
        return false;
    }
    KLYV_LOG("Successfully bound to ::1. IPv6 is available on loopback.");
    return true;
}

// Returns 1 for up, 0 for down and -1 when the state could not be read. The set-up compares with
// 1, so an unreadable state is treated like a link that is down.
int is_interface_up(const std::string& name) {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("socket : %s", ErrorText(errno).c_str());
        return -1;
    }
    ifreq request;
    PutName(request, name);
    if (ops.interface_request(socket.get(), SIOCGIFFLAGS, &request) != 0) {
        KLYV_LOG("ioctl : %s", ErrorText(errno).c_str());
        return -1;
    }
    const int up = (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
    KLYV_LOG("is_interface_up result : [%d]", up);
    return up;
}

// Second way to raise the link, over netlink instead of the flag ioctl of
// checkHostInterfaceStatus. A result of 0 says that the request was sent and an answer read; a
// refusal inside that answer is logged only.
int set_interface_up(const std::string& name) {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!socket.valid()) {
        KLYV_LOG("socket : %s", ErrorText(errno).c_str());
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (ops.bind_socket(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        KLYV_LOG("bind : %s", ErrorText(errno).c_str());
        return -1;
    }
    const unsigned index = ops.name_to_index(name.c_str());
    if (index == 0) {
        KLYV_LOG("if_nametoindex : %s", ErrorText(errno).c_str());
        return -1;
    }
    KlyvLinkUpRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = RTM_NEWLINK;
    // The acknowledgement flag makes the kernel answer a successful request too; without it the
    // receive below would have nothing to read on success.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message.header.nlmsg_seq = 0;
    message.header.nlmsg_pid = static_cast<uint32_t>(::getpid());
    message.info.ifi_family = AF_UNSPEC;
    message.info.ifi_index = static_cast<int>(index);
    message.info.ifi_flags = IFF_UP;
    // The change mask limits the request to the UP bit, so the link's other flags keep their
    // values.
    message.info.ifi_change = IFF_UP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec part{&message, sizeof message};
    msghdr envelope{};
    envelope.msg_name = &kernel;
    envelope.msg_namelen = sizeof kernel;
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    if (ops.send_message(socket.get(), &envelope, 0) < 0) {
        KLYV_LOG("sendmsg : %s", ErrorText(errno).c_str());
        return -1;
    }
    alignas(nlmsghdr) char answer[kAckBytes];
    const ssize_t received = ops.receive(socket.get(), answer, sizeof answer, 0);
    if (received < 0) {
        KLYV_LOG("recv : %s", ErrorText(errno).c_str());
        return -1;
    }
    if (static_cast<size_t>(received) >= sizeof(nlmsghdr) + sizeof(nlmsgerr)) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        const auto* error = reinterpret_cast<const nlmsgerr*>(answer + sizeof(nlmsghdr));
        // An acknowledgement is itself an error message with code 0; a refusal carries a negative
        // errno, hence the sign change before the text lookup.
        if (header->nlmsg_type == NLMSG_ERROR && error->error < 0)
            KLYV_LOG("error : %s", ErrorText(-error->error).c_str());
    }
    KLYV_LOG("set_interface_up is successful");
    return 0;
}

// Reads one datagram from the link group and walks its messages for new-link announcements.
// Returns 0 with the index when a listed interface matched; otherwise the index is left alone. If
// several messages match, the last one decides.
uint32_t readLinkNotification(int netlinkSocket, int32_t& interfaceIndex) {
    const auto& ops = host_net_ops();
    alignas(nlmsghdr) char datagram[kLinkDatagramBytes];
    const ssize_t received = ops.receive(netlinkSocket, datagram, sizeof datagram, 0);
    KLYV_LOG("Netlink message length = %d", static_cast<int>(received));
    if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return kRedfishHostNetworkFailed;

    bool picked = false;
    size_t offset = 0;
    const size_t total = static_cast<size_t>(received);
    // The offset never passes the total, so the subtraction cannot wrap around.
    while (total - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram + offset, sizeof header);
        // A length below the header size could keep the walk from advancing, and one beyond the
        // remaining bytes belongs to a message that was cut by the buffer. Either ends the walk.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > total - offset) break;
        KLYV_LOG("Netlink message Type = %d", static_cast<int>(header.nlmsg_type));
        if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= sizeof(nlmsghdr) + sizeof(ifinfomsg)) {
            ifinfomsg info;
            std::memcpy(&info, datagram + offset + sizeof(nlmsghdr), sizeof info);
            KLYV_LOG("Interface Index: %d", info.ifi_index);
            struct if_nameindex* list = ops.interface_list();
            for (struct if_nameindex* entry = list; entry != nullptr && entry->if_index != 0; ++entry) {
                const std::string name = entry->if_name != nullptr ? entry->if_name : "";
                KLYV_LOG("Interface Index: %d, interface name: %s", static_cast<int>(entry->if_index), name.c_str());
                // An entry matches by the announced index or by a name starting with the fixed USB
                // NIC name. The first match in list order is taken, and the break still leads to
                // the release of the list.
                if (static_cast<int>(entry->if_index) == info.ifi_index ||
                    name.rfind(kLinuxUsbnicInterfaceName, 0) == 0) {
                    interfaceIndex = static_cast<int32_t>(entry->if_index);
                    picked = true;
                    break;
                }
            }
            if (list != nullptr) ops.free_interface_list(list);
        }
        // Messages start on four-byte boundaries: one of 33 bytes is followed by the next at 36.
        // The last message may come without its padding, so a step beyond the datagram ends the
        // walk instead of running past it.
        const size_t next = NLMSG_ALIGN(header.nlmsg_len);
        if (next > total - offset) break;
        offset += next;
    }
    return picked ? 0 : kRedfishHostNetworkFailed;
}

// ---- members ----

uint32_t KlyvImplUsbnicInterface::getInterfaceIndexFromName() {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("Failed to create scoket to get interface name %s", mInterfaceName.c_str());
        return kRedfishHostNetworkFailed;
    }
    const unsigned index = ops.name_to_index(mInterfaceName.c_str());
    if (index == 0) {
        KLYV_LOG("Error occurred while fetching interface index for name : %s", mInterfaceName.c_str());
        return kRedfishHostNetworkFailed;
    }
    // Written only on success. checkHostInterfaceStatus later uses this index to find the kernel's
    // current name for the link, so it has to be set before the set-up starts.
    mInterfaceIndex = static_cast<int32_t>(index);
    KLYV_LOG("Fetched interface index %d for name %s", mInterfaceIndex, mInterfaceName.c_str());
    return 0;
}

uint32_t KlyvImplUsbnicInterface::getInterfaceNameFromIndex() {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("Failed to create scoket to get interface index %d", mInterfaceIndex);
        return kRedfishHostNetworkFailed;
    }
    char name[IF_NAMESIZE] = {};
    // The sign is tested before the cast, since a negative index would turn into a very large
    // unsigned one.
    if (mInterfaceIndex <= 0 || ops.index_to_name(static_cast<unsigned>(mInterfaceIndex), name) == nullptr) {
        KLYV_LOG("Error occurred while fetching interface name for index : %d", mInterfaceIndex);
        return kRedfishHostNetworkFailed;
    }
    mInterfaceName.assign(name, ::strnlen(name, IF_NAMESIZE - 1));
    KLYV_LOG("Fetched interface name %s for index %d", mInterfaceName.c_str(), mInterfaceIndex);
    return 0;
}

// Makes the stored name match the kernel's, then raises the link if it is down. It runs first in
// the set-up because the later steps address the interface by the stored name.
uint32_t KlyvImplUsbnicInterface::checkHostInterfaceStatus() {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("Error for creating scoket for interface Name: %s", mInterfaceName.c_str());
        return kRedfishHostNetworkFailed;
    }
    char kernelName[IF_NAMESIZE] = {};
    // A name given by the caller may be an alternate one. The index identifies the link, so the
    // name the kernel reports for it replaces the stored one; if the lookup fails, the stored name
    // stays in use.
    if (mInterfaceIndex > 0 && ops.index_to_name(static_cast<unsigned>(mInterfaceIndex), kernelName) != nullptr) {
        const std::string name(kernelName, ::strnlen(kernelName, IF_NAMESIZE - 1));
        if (name != mInterfaceName) {
            KLYV_LOG("Interface Name: %s, alternate interface name %s", name.c_str(), mInterfaceName.c_str());
            mInterfaceName = name;
        }
    }
    ifreq request;
    PutName(request, mInterfaceName);
    if (ops.interface_request(socket.get(), SIOCGIFFLAGS, &request) != 0) {
        KLYV_LOG("Error (%d) for getting the interface status : %d (index), %s", errno, mInterfaceIndex,
                 mInterfaceName.c_str());
        return kRedfishHostNetworkFailed;
    }
    KLYV_LOG("Interface %s status flags: %d", mInterfaceName.c_str(), static_cast<int>(request.ifr_flags));
    if ((request.ifr_flags & IFF_UP) != 0) {
        KLYV_LOG("Interface name %s status is UP", mInterfaceName.c_str());
        return 0;
    }
    KLYV_LOG("Interface name %s status is DOWN. Bring interface is UP.", mInterfaceName.c_str());
    // Adds to the flags just read instead of writing a fresh set, which would clear the others the
    // interface already has.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ops.interface_request(socket.get(), SIOCSIFFLAGS, &request) != 0) {
        KLYV_LOG("Error for setting the status as running for interface %s", mInterfaceName.c_str());
        return kRedfishHostNetworkFailed;
    }
    KLYV_LOG("Set the status for %s as 'UP'", mInterfaceName.c_str());
    return 0;
}

// Gives the interface its address, then the mask, then the flags, and stops at the first failure
// without undoing earlier steps. The mask has to follow the address, because setting an address
// makes the kernel pick a default mask again.
uint32_t KlyvImplUsbnicInterface::SetHostIPv4Address(const std::string& hostAddress) {
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_INET, SOCK_DGRAM, 0));
    if (!socket.valid()) {
        KLYV_LOG("Socket open to fail");
        return kRedfishHostNetworkFailed;
    }
    ifreq request;
    PutName(request, mInterfaceName);
    if (!SetInetAddress(request.ifr_addr, hostAddress) ||
        ops.interface_request(socket.get(), SIOCSIFADDR, &request) != 0) {
        KLYV_LOG("Unable to set IP addr to Orlix usbnic interface");
        return kRedfishHostNetworkFailed;
    }
    // Address, mask and flags share one union in the request, so it is rebuilt before each new
    // kind of request.
    PutName(request, mInterfaceName);
    if (!SetInetAddress(request.ifr_netmask, kUsbLinkNetmask) ||
        ops.interface_request(socket.get(), SIOCSIFNETMASK, &request) != 0) {
        KLYV_LOG("Unable to set the netmask of Orlix usbnic interface");
        return kRedfishHostNetworkFailed;
    }
    PutName(request, mInterfaceName);
    if (ops.interface_request(socket.get(), SIOCGIFFLAGS, &request) != 0) {
        KLYV_LOG("Unable to get IF flags of Orlix usbnic interface");
        return kRedfishHostNetworkFailed;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    if (ops.interface_request(socket.get(), SIOCSIFFLAGS, &request) != 0) {
        KLYV_LOG("Unable to set IF flags of Orlix usbnic interface");
        return kRedfishHostNetworkFailed;
    }
    KLYV_LOG("Set usbnic host address and IF flags to interface name %s", mInterfaceName.c_str());
    return 0;
}

// Assigns the IPv6 host address over netlink, since the IPv4 ioctl path cannot carry it. An
// unparsable address, a failed send or receive and a kernel refusal are failures; a missing answer
// is logged and the call still returns 0.
uint32_t KlyvImplUsbnicInterface::SetIPtoUsbnicTarsel(const std::string& hostAddress) {
    KLYV_LOG("setIPtoUsbnicTarsel");
    const auto& ops = host_net_ops();
    Socket socket(ops.open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!socket.valid()) {
        KLYV_LOG("socket : %s", ErrorText(errno).c_str());
        return kRedfishHostNetworkFailed;
    }
    KlyvAddressRequest message{};
    if (::inet_pton(AF_INET6, hostAddress.c_str(), message.local) != 1) {
        KLYV_LOG("inet_pton : %s", "not an IPv6 address");
        return kRedfishHostNetworkFailed;
    }
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = RTM_NEWADDR;
    // Create and replace together let the same address be assigned again on a later set-up without
    // an "already exists" refusal.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE;
    message.address.ifa_family = AF_INET6;
    message.address.ifa_prefixlen = 64;
    message.address.ifa_flags = IFA_F_PERMANENT;
    message.address.ifa_scope = RT_SCOPE_UNIVERSE;
    message.address.ifa_index = ops.name_to_index(mInterfaceName.c_str());
    // The attribute length counts its four-byte header as well: 4 + 16 = 20 bytes.
    message.attribute.rta_len = RTA_LENGTH(16);
    message.attribute.rta_type = IFA_LOCAL;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec part{&message, sizeof message};
    msghdr envelope{};
    envelope.msg_name = &kernel;
    envelope.msg_namelen = sizeof kernel;
    envelope.msg_iov = &part;
    envelope.msg_iovlen = 1;
    if (ops.send_message(socket.get(), &envelope, 0) < 0) {
        KLYV_LOG("sendmsg : %s", ErrorText(errno).c_str());
        return kRedfishHostNetworkFailed;
    }
    // The wait is bounded so that a missing acknowledgement holds the set-up for ten seconds at
    // most.
    if (ops.wait_readable(socket.get(), kAckWaitMs) != 1) {
        KLYV_LOG("no data available to receive, timed out");
    } else {
        alignas(nlmsghdr) char answer[kAckBytes];
        const ssize_t received = ops.receive(socket.get(), answer, sizeof answer, 0);
        if (received < 0) {
            KLYV_LOG("recvmsg: %s", ErrorText(errno).c_str());
            return kRedfishHostNetworkFailed;
        }
        KLYV_LOG("Received ACK");
        if (static_cast<size_t>(received) >= sizeof(nlmsghdr) + sizeof(nlmsgerr)) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
            const auto* error = reinterpret_cast<const nlmsgerr*>(answer + sizeof(nlmsghdr));
            if (header->nlmsg_type == NLMSG_ERROR && error->error < 0) {
                KLYV_LOG("netlink error: %s", ErrorText(-error->error).c_str());
                return kRedfishHostNetworkFailed;
            }
        }
    }
    KLYV_LOG("IPv6 address %s set on interface %s ", hostAddress.c_str(), mInterfaceName.c_str());
    return 0;
}

// Spends one re-run and starts the whole set-up again, so the new controller address is itself
// checked for conflicts. The set-up calls back into here, and the counter is what ends that
// recursion. Any failure of the re-run is reported as a host network failure.
uint32_t KlyvImplUsbnicInterface::RerunSetupAfterFallback() {
    --mFallbackReruns;
    return setupHostUsbnicInterface() == 0 ? 0 : kRedfishHostNetworkFailed;
}

// Uses the pass-through address held by the helper. If it collides, the first free fallback is
// sent to the controller and the set-up starts over; otherwise the host gets the neighbouring
// address.
uint32_t KlyvImplUsbnicInterface::SetupIPv6() {
    std::string controller;
    // This reads the helper's stored bytes and sends no request. After a fallback the store holds
    // the new address, so the re-run sees that one.
    mHelper->GetPassThroughIPv6Address(controller);
    KLYV_LOG("usbnic ip: %s", controller.c_str());
    if (checkIPConflict(controller, 1)) {
        KLYV_LOG("conflict detected for IP: %s", controller.c_str());
        for (const std::string& entry : getFallbackAddresses(1)) {
            if (checkIPConflict(entry, 1)) continue;
            // A controller that keeps reporting a colliding address would send the set-up round for ever.
            if (mFallbackReruns <= 0) return kRedfishHostNetworkFailed;
            // The address must be stored before the mode request. A refused text skips the
            // request, because the conditions are evaluated in order.
            if (!mHelper->SetPassThroughIPv6Address(entry) || mHelper->SetIPandPTModeTarsel(1) != 0)
                return kRedfishUsbnicRequestFailed;
            return RerunSetupAfterFallback();
        }
    }
    std::string host;
    computeHostIPv6Address(controller, host);
    const uint32_t result = SetIPtoUsbnicTarsel(host);
    if (result != 0) return result;
    sysio::sleep_seconds(kSettleSeconds);
    return 0;
}

// IPv4 counterpart of SetupIPv6, with the controller's address fetched through GetUsbnicIPAddress
// on each pass. It is also the path for a Tarsel or newer controller when the host has no usable
// IPv6.
uint32_t KlyvImplUsbnicInterface::SetupIPv4() {
    std::string controller;
    if (GetUsbnicIPAddress(controller) != 0) return kRedfishUsbnicRequestFailed;
    if (checkIPConflict(controller, 0)) {
        for (const std::string& entry : getFallbackAddresses(0)) {
            if (checkIPConflict(entry, 0)) continue;
            if (mFallbackReruns <= 0) return kRedfishHostNetworkFailed;
            // The writes run in this order and the first failure skips the rest. Such a failure
            // does not return here: the re-run below reads the address again and, if it still
            // collides, tries again while re-runs remain.
            if (mHelper->SetIPandPTMode(true) == 0 && mHelper->SetOrlixIPAddr(entry) == 0 &&
                mHelper->SetHostIPAddr("") == 0 && mHelper->SetIPSubnetAddr() == 0) {
                if (mHelper->SetVLANId() != 0) {
                    KLYV_LOG("Error: Failed to  set USBnic IP");
                    return kRedfishUsbnicRequestFailed;
                }
                KLYV_LOG("USBNnic ip set successfully");
            }
            return RerunSetupAfterFallback();
        }
    }
    std::string host;
    computeHostIPv4Address(controller, host);
    const uint32_t result = SetHostIPv4Address(host);
    if (result != 0) return result;
    sysio::sleep_seconds(kSettleSeconds);
    return 0;
}

// Brings up the host end once the interface name is known: raise the link, confirm it, then
// address it by IPv6 or IPv4. On a conflict those steps call back into this method, so it must
// stay repeatable.
uint32_t KlyvImplUsbnicInterface::setupHostUsbnicInterface() {
    KLYV_LOG("setupHostUsbnicInterface");
    if (checkHostInterfaceStatus() != 0) return kRedfishHostNetworkFailed;
    sysio::sleep_seconds(kSettleSeconds);
    // The result of the netlink attempt is not checked; a link that cannot be used shows up as a
    // failure of the address steps that follow.
    if (is_interface_up(mInterfaceName) != 1) {
        KLYV_LOG("Interface is not 'UP' yet, let try to bring it up with netlink");
        set_interface_up(mInterfaceName);
    }
    if (IsTarselOrNewerOrlix()) {
        const bool ipv6 = isIPv6AvailableOnLoopback();
        sysio::sleep_seconds(kAfterLoopbackTestSeconds);
        if (ipv6) return SetupIPv6();
    }
    return SetupIPv4();
}

// Enables the controller's USB NIC, waits for the kernel to announce the link, then sets up the
// host end. Needs mControllerKind to be set already, since the pause depends on it.
uint32_t KlyvImplUsbnicInterface::EnableAndAwaitHostInterface(uint8_t& status) {
    const auto& ops = host_net_ops();
    Socket watch(ops.open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
    if (!watch.valid()) return kRedfishHostNetworkFailed;
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK;
    groups.nl_pid = 0;
    // The socket joins the link group before the controller is told to enable the interface.
    // Announcements then queue in the socket during the attempts and the pause; bound later, it
    // could miss the one it waits for.
    if (ops.bind_socket(watch.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0)
        return kRedfishHostNetworkFailed;

    uint32_t result = kResultFailed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        result = EnsureUsbnicEnabled(status);
        if (result == 0) break;
    }
    sysio::sleep_seconds(mControllerKind == kControllerKindOrlix ? 10 : 20);
    // Both are needed: the request may succeed while the reported state is still off, and waiting
    // for a link would then be pointless.
    if (result != 0 || status == 0) return kRedfishUsbnicRequestFailed;

    KLYV_LOG("waiting for interface information");
    const int ready = ops.wait_readable(watch.get(), kLinkWaitMs);
    if (ready != 1) {
        // A wait that ends with 0 has timed out and sets no errno, so the time-out code is
        // supplied for the log.
        const int error = ready < 0 ? errno : ETIMEDOUT;
        KLYV_LOG("Error encountered with value = [%d] [%s]", ready, ErrorText(error).c_str());
        return kRedfishHostNetworkFailed;
    }
    int32_t index = 0;
    uint32_t code = readLinkNotification(watch.get(), index);
    if (code != 0) return code;
    // The index is stored before the name lookup, which reads it from the member.
    mInterfaceIndex = index;
    if ((code = getInterfaceNameFromIndex()) != 0) return code;
    return setupHostUsbnicInterface();
}

// Entry point of the enable. It reads the controller kind and the current state, then either sets
// up the host end of an interface that is already on or goes through the full enable and wait.
uint32_t KlyvImplUsbnicInterface::EnableUsbnicOnLinux(uint8_t& status) {
    // One re-run of the set-up per fallback entry in this enable.
    mFallbackReruns = static_cast<int>(getFallbackAddresses(0).size());
    uint32_t kind = 0;
    if (mHelper->GetConnectedBMCType(kind) != 0) {
        KLYV_LOG("Failed to retreive BMC type.");
        return kResultFailed;
    }
    // Stored before the state query and the enable, as the choice of path and the length of the
    // pause depend on it.
    mControllerKind = kind;
    uint8_t current = 0;
    const uint32_t result = QueryNICStatus(current);
    if (result != 0) {
        status = 0;
        return result;
    }
    if (current != 0) {
        // For this kind an interface that is on is switched off first and then enabled again
        // below, so the link is announced anew while the watching socket is open. The other kind
        // keeps its interface and needs only the host set-up.
        if (mControllerKind == kControllerKindNimbo) {
            KLYV_LOG("USB-NIC is already enabled. Disabling usbnic for OpenBMC.");
            // The flag is raised just for the duration of the disable call and lowered again, so
            // the enable that follows starts with it cleared.
            mEnabledByUs = true;
            DisableUsbnicInterface();
            mEnabledByUs = false;
        } else {
            KLYV_LOG("USB-NIC is already enabled. Checking for interface status.");
            // No announcement is awaited on this path, so the name comes first and the index is
            // looked up from it, the reverse of the order after a notification.
            mInterfaceName = GetInterfaceName();
            if (getInterfaceIndexFromName() != 0) return kRedfishHostNetworkFailed;
            const uint32_t code = setupHostUsbnicInterface();
            if (code == 0) status = 1;
            return code;
        }
    }
    KLYV_LOG("Preparing to enable USB-NIC");
    return EnableAndAwaitHostInterface(status);
}
