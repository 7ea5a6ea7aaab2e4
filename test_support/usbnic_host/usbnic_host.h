#pragma once

// A scripted host network for the USB NIC channel's Linux set-up (RedfishLib/klyv_host_network.h): interfaces
// with flags and addresses, the USB link that the kernel announces once the controller switched its USB NIC on, the
// IPv6 loopback, and the acknowledgements of the route-netlink requests. Every request is recorded.
//
//   usbnic_host::install({.usb_link = usbnic_host::Interface{7, "orlix"}});
//   ... run the set-up ...
//   EXPECT_THAT(usbnic_host::requests(), Contains("SIOCSIFADDR orlix 169.254.1.2"));
//
// Link a test executable with this library to put it in force for the whole executable; waits return at once and
// are recorded (`waits_ms`).

#include <net/if.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usbnic_host {

using Bytes = std::vector<uint8_t>;

struct Interface {
    unsigned index = 0;
    std::string name;
    short flags = 0;
    // IPv4 and IPv6 address texts, in the order the host lists them.
    std::vector<std::string> addresses;
};

struct Host {
    std::vector<Interface> interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {"127.0.0.1", "::1"}}};
    // Whether an IPv6 socket can be bound to ::1.
    bool ipv6_loopback = true;
    // The link the kernel announces on the link watch (added to the interfaces when the watch reports it); none:
    // the link never comes and every wait on the watch times out.
    std::optional<Interface> usb_link;
    // The index the announcement carries (default: the link's own).
    std::optional<int> announced_index;
    // Error numbers carried by the acknowledgements (0: accepted).
    int link_up_error = 0;
    int address_error = 0;
    // Whether the IPv6 address request's acknowledgement arrives within the wait.
    bool address_ack_arrives = true;
    // SIOCSIFFLAGS does not raise the up flag on the USB link; only the route-netlink request does.
    bool up_needs_netlink = false;
    // A request of this kind ("SIOCSIFADDR", "SIOCSIFNETMASK", "SIOCSIFFLAGS", "SIOCGIFFLAGS") fails with EPERM.
    std::string failing_request;
};

// Puts this host in force and forgets every recorded request.
void install(const Host& host = {});
// The host as the requests left it.
Host state();
// One line per request: "SIOCSIFADDR <name> <address>", "SIOCSIFNETMASK <name> <mask>", "SIOCSIFFLAGS <name>
// 0x<flags>", "SIOCGIFFLAGS <name>", "RTM_NEWLINK <index> flags 0x<flags> change 0x<change>", "RTM_NEWADDR <index>
// <address>/<prefix>", "BIND netlink groups 0x<mask>", "BIND ::1".
std::vector<std::string> requests();
// The route-netlink messages sent, byte for byte.
std::vector<Bytes> netlink_messages();
// The time-outs of every wait on a socket, in order.
std::vector<int> waits_ms();

}  // namespace usbnic_host
