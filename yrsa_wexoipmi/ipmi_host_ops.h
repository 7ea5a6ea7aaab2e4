#pragma once

// The IPMI library's whole host boundary: one table of operations on the IPMI device nodes, and the clock.
//
// Which table serves is decided when a program is linked, never at run time:
//   - the library yrsa_wexoipmi links ipmi_host_linux.cpp: open/ioctl/poll/close on the real device nodes and
//     real sleeps;
//   - test executables link yrsa_wexoipmi_core with the simulated management controller of test_support/bmc_sim,
//     which answers from memory and advances a simulated clock instead of sleeping.
// So a production program carries no switch that could redirect it.
//
// The requests and records are the kernel's own (<linux/ipmi.h>); the layout the transport relies on is checked
// here at compile time.

#include <sys/ioctl.h>

#include <linux/ipmi.h>

#include <cstddef>
#include <cstdint>

static_assert(sizeof(ipmi_system_interface_addr) == 8, "the transport hands the driver an 8-byte address");
static_assert(offsetof(ipmi_system_interface_addr, addr_type) == 0);
static_assert(offsetof(ipmi_system_interface_addr, channel) == 4);
static_assert(offsetof(ipmi_system_interface_addr, lun) == 6);
static_assert(offsetof(ipmi_msg, netfn) == 0 && offsetof(ipmi_msg, cmd) == 1 && offsetof(ipmi_msg, data_len) == 2);
static_assert(sizeof(ipmi_msg::data_len) == 2, "request data lengths are handed over as 16-bit values");
static_assert(offsetof(ipmi_req, addr) == 0 && offsetof(ipmi_req, addr_len) == 8 && offsetof(ipmi_req, msgid) == 16 &&
              offsetof(ipmi_req, msg) == 24 && sizeof(ipmi_req) == 40);
static_assert(offsetof(ipmi_recv, recv_type) == 0 && offsetof(ipmi_recv, addr) == 8 &&
              offsetof(ipmi_recv, addr_len) == 16 && offsetof(ipmi_recv, msgid) == 24 &&
              offsetof(ipmi_recv, msg) == 32 && sizeof(ipmi_recv) == 48);
static_assert(_IOC_SIZE(IPMICTL_SEND_COMMAND) == sizeof(ipmi_req) &&
              _IOC_SIZE(IPMICTL_RECEIVE_MSG_TRUNC) == sizeof(ipmi_recv));
static_assert(IPMI_SYSTEM_INTERFACE_ADDR_TYPE == 0x0C && IPMI_BMC_CHANNEL == 0x0F);

namespace wexoipmi {

struct IpmiHostOps {
    // Opens a device node ("/dev/ipmi0"); the descriptor is close-on-exec. -1 with errno on failure.
    int (*open_node)(const char* path, int flags);
    // IPMICTL_SEND_COMMAND / IPMICTL_RECEIVE_MSG_TRUNC on an opened node; -1 with errno on failure.
    int (*ioctl_node)(int fd, unsigned long request, void* argument);
    // Waits until the node has a message to receive: 1 readable, 0 time-out, -1 with errno on failure.
    int (*wait_readable)(int fd, int timeoutMs);
    int (*close_node)(int fd);
    // Pauses the calling thread; a signal may end the pause early.
    void (*sleep_ms)(uint64_t milliseconds);
};

// Defined by whichever host implementation the program is linked with.
const IpmiHostOps& host_ops();

}  // namespace wexoipmi
