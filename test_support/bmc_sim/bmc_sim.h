// Simulated management controller behind the IPMI library's host table (yrsa_wexoipmi/ipmi_host_ops.h).
//
// Link a test with `yrsa_wexoipmi_core` and `bmc_sim`: the library's device nodes, ioctls, waits and pauses then
// reach `bmc_sim::controller()` instead of the host. The controller
//   - answers standard requests (App network function 0x06: Get Device ID, Cold/Warm Reset, Get Self Test
//     Results, Get Device GUID; Get System GUID) and "invalid command" (0xC1) to anything it does not know;
//   - lets a test register handlers by network function and command (`on`): OEM commands of the identity bridge,
//     the USB NIC channel and the staging library are added this way by their own tests or helpers;
//   - plays scripted deviations for the next requests in order (`script`): completion codes, delays, no answer,
//     stray messages with another message id, raw short or oversized answers, failing sends and receives;
//   - records every request it received (`requests`), every device open and close, and every pause.
//
// Time is simulated: pauses and waits advance a clock instead of blocking, so retries and time-outs cost a test
// nothing. All state is guarded by one lock; any number of threads may use the library at once.
#pragma once

#include "yrsa_wexoipmi/ipmi_host_ops.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bmc_sim {

using Bytes = std::vector<uint8_t>;

// Network functions and commands the controller answers on its own.
inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kCmdGetDeviceId = 0x01;
inline constexpr uint8_t kCmdColdReset = 0x02;
inline constexpr uint8_t kCmdWarmReset = 0x03;
inline constexpr uint8_t kCmdGetSelfTestResults = 0x04;
inline constexpr uint8_t kCmdGetDeviceGuid = 0x08;
inline constexpr uint8_t kCmdGetSystemGuid = 0x37;
inline constexpr uint8_t kCompletionInvalidCommand = 0xC1;

// One request the controller received.
struct Request {
    std::string node;   // device node it was sent through
    int fd = -1;
    long msgid = 0;
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    Bytes data;         // request data after network function and command
    uint64_t thread = 0;  // pthread_self of the sender
};

struct Response {
    uint8_t completion_code = 0;
    Bytes data;  // after the completion code
    bool no_answer = false;  // the request is taken but never answered, as with Script::no_answer
};

// The request's data byte `i`, 0 past its end (a short request reads as zeros rather than out of bounds).
inline uint8_t data_byte(const Request& request, size_t i) { return i < request.data.size() ? request.data[i] : 0; }

using Handler = std::function<Response(const Request&)>;

// A deviation for the next request that reaches the controller; scripts are used up one per request in order.
struct Script {
    std::optional<uint8_t> completion_code;  // answer this code and no data instead of the handler's answer
    uint32_t delay_ms = 0;                   // the answer becomes readable this long after the send
    bool no_answer = false;                  // never answer (every receive round times out)
    int stray_messages = 0;                  // messages with other message ids arrive ahead of the answer
    std::optional<Bytes> raw;                // deliver exactly these bytes (completion code first): empty = no
                                             // completion code; more than the receiver's room = truncated
    std::optional<uint8_t> answer_netfn;     // network function reported for the answer (default request's | 1)
    int send_errno = 0;                      // the send fails with this error (the request is not recorded)
    int receive_errno = 0;                   // the first receive after the send fails with this error
};

// What Get Device ID answers.
struct DeviceId {
    uint8_t device_id = 0x20;
    uint8_t device_revision = 0x01;
    uint8_t firmware_major = 0x02;
    uint8_t firmware_minor = 0x10;
    uint8_t ipmi_version = 0x02;
    uint8_t additional_support = 0xBF;
    uint32_t manufacturer_id = 0x0002A2;  // 3 bytes, least significant first
    uint16_t product_id = 0x0100;
    Bytes auxiliary{0, 0, 0, 0};
    Bytes encode() const;
};

class Controller {
public:
    // Back to a fresh controller: node "/dev/ipmi0" present, standard answers only, no scripts, nothing
    // recorded, no open descriptor (closing one of an earlier test gives EBADF), clock at 0.
    void reset();

    // The device nodes that exist; an empty list makes every open fail with ENOENT.
    void set_nodes(std::vector<std::string> paths);
    void set_device_id(const DeviceId& id);
    // Registers (or replaces) the answer to one network function and command.
    void on(uint8_t netfn, uint8_t cmd, Handler handler);
    // The answer registered for one network function and command (empty when none), so that a handler set can
    // take over some sub-commands of a command and leave the others to the one that was there.
    Handler handler(uint8_t netfn, uint8_t cmd) const;
    void script(const Script& step, int times = 1);

    std::vector<Request> requests() const;
    // Requests with this network function and command only.
    std::vector<Request> requests_for(uint8_t netfn, uint8_t cmd) const;
    size_t send_attempts() const;
    std::vector<std::string> opened_nodes() const;  // every successful open, in order
    size_t open_attempts() const;
    size_t open_descriptors() const;  // opened and not yet closed
    size_t closes() const;
    std::vector<uint64_t> sleeps_ms() const;  // every pause, in order
    uint64_t now_ms() const;

    // The table the library is linked with.
    static const wexoipmi::IpmiHostOps& ops();

private:
    struct Pending {
        long msgid = 0;
        uint8_t netfn = 0;
        uint8_t cmd = 0;
        Bytes bytes;  // completion code first
        uint64_t ready_at = 0;
    };
    struct Descriptor {
        std::string node;
        std::vector<Pending> queue;
        int receive_errno = 0;
    };

    int open_node(const char* path, int flags);
    int ioctl_node(int fd, unsigned long request, void* argument);
    int send(int fd, ipmi_req& req);
    int receive(int fd, ipmi_recv& recv);
    int wait_readable(int fd, int timeout_ms);
    int close_node(int fd);
    void sleep_ms(uint64_t ms);
    Response standard_answer(const Request& request);

    friend struct HostBridge;

    mutable std::mutex mutex_;
    std::vector<std::string> nodes_{"/dev/ipmi0"};
    std::map<std::pair<uint8_t, uint8_t>, Handler> handlers_;
    std::vector<Script> scripts_;
    DeviceId device_id_;
    std::map<int, Descriptor> open_;
    int next_fd_ = 1000;
    std::vector<Request> requests_;
    size_t send_attempts_ = 0;
    std::vector<std::string> opened_;
    size_t open_attempts_ = 0;
    size_t closes_ = 0;
    std::vector<uint64_t> sleeps_;
    uint64_t now_ = 0;
};

// The one controller the library talks to in a test executable.
Controller& controller();

}  // namespace bmc_sim
