/*
 * Stands in for the device behind the IPMI library's host table: each table entry forwards to the
 * one controller, which keeps descriptors, clock and records under a single mutex. A send works
 * out its answer at once and queues it on the descriptor with a ready time; a wait moves the clock
 * towards that time, and a receive takes the queue's head once the clock has reached it. Callers
 * therefore open, send, wait or sleep if the answer is delayed, then receive.
 */
#include "test_support/bmc_sim/bmc_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <pthread.h>

namespace bmc_sim {

namespace {
// The kernel's own bound on request data (IPMI_MAX_MSG_LENGTH of its message definitions).
constexpr unsigned kMaxRequestData = 272;
}  // namespace

// Multi-byte numbers go out least significant byte first: the default manufacturer 0x0002A2
// becomes A2 02 00 and product 0x0100 becomes 00 01. Bits of manufacturer_id above the third byte
// are dropped. Eleven fixed bytes plus the four default auxiliary bytes give 15.
Bytes DeviceId::encode() const {
    Bytes bytes = {device_id,
                   device_revision,
                   firmware_major,
                   firmware_minor,
                   ipmi_version,
                   additional_support,
                   static_cast<uint8_t>(manufacturer_id & 0xFF),
                   static_cast<uint8_t>((manufacturer_id >> 8) & 0xFF),
                   static_cast<uint8_t>((manufacturer_id >> 16) & 0xFF),
                   static_cast<uint8_t>(product_id & 0xFF),
                   static_cast<uint8_t>(product_id >> 8)};
    // push_back rather than a range insert: GCC 12 misreads the latter's bounds here.
    for (uint8_t byte : auxiliary) bytes.push_back(byte);
    return bytes;
}

// Static functions carry no object pointer, so their addresses fit a plain table; the friendship
// declared in Controller lets them reach its private node methods.
struct HostBridge {
    static int open_node(const char* path, int flags) { return controller().open_node(path, flags); }
    static int ioctl_node(int fd, unsigned long request, void* argument) {
        return controller().ioctl_node(fd, request, argument);
    }
    static int wait_readable(int fd, int timeout_ms) { return controller().wait_readable(fd, timeout_ms); }
    static int close_node(int fd) { return controller().close_node(fd); }
    static void sleep_ms(uint64_t ms) { controller().sleep_ms(ms); }
};

// Constructed on first use, which C++ makes thread-safe, so tests need no set-up order between
// this object and other statics.
Controller& controller() {
    static Controller instance;
    return instance;
}

// The initialisers are positional and must follow the field order of IpmiHostOps.
const wexoipmi::IpmiHostOps& Controller::ops() {
    static constexpr wexoipmi::IpmiHostOps table = {HostBridge::open_node, HostBridge::ioctl_node,
                                                    HostBridge::wait_readable, HostBridge::close_node,
                                                    HostBridge::sleep_ms};
    return table;
}

void Controller::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    nodes_ = {"/dev/ipmi0"};
    handlers_.clear();
    scripts_.clear();
    device_id_ = DeviceId{};
    // next_fd_ is deliberately absent from this list: numbering goes on, so a descriptor left from
    // before the reset can't match one opened after it.
    open_.clear();
    requests_.clear();
    send_attempts_ = 0;
    opened_.clear();
    open_attempts_ = 0;
    closes_ = 0;
    sleeps_.clear();
    now_ = 0;
}

void Controller::set_nodes(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> guard(mutex_);
    nodes_ = std::move(paths);
}

void Controller::set_device_id(const DeviceId& id) {
    std::lock_guard<std::mutex> guard(mutex_);
    device_id_ = id;
}

void Controller::on(uint8_t netfn, uint8_t cmd, Handler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    handlers_[{netfn, cmd}] = std::move(handler);
}

// Returns a copy, so the caller may run it without the lock and after a later on() has replaced
// the entry.
Handler Controller::handler(uint8_t netfn, uint8_t cmd) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = handlers_.find({netfn, cmd});
    return found != handlers_.end() ? found->second : Handler{};
}

// A times of zero or less queues nothing.
void Controller::script(const Script& step, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (int i = 0; i < times; ++i) scripts_.push_back(step);
}

std::vector<Request> Controller::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Filters a copy and takes no lock itself, because requests() does and std::mutex must not be
// locked twice by one thread.
std::vector<Request> Controller::requests_for(uint8_t netfn, uint8_t cmd) const {
    std::vector<Request> all = requests();
    std::erase_if(all, [&](const Request& r) { return r.netfn != netfn || r.cmd != cmd; });
    return all;
}

size_t Controller::send_attempts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return send_attempts_;
}

std::vector<std::string> Controller::opened_nodes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return opened_;
}

size_t Controller::open_attempts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_attempts_;
}

size_t Controller::open_descriptors() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return open_.size();
}

size_t Controller::closes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return closes_;
}

std::vector<uint64_t> Controller::sleeps_ms() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sleeps_;
}

uint64_t Controller::now_ms() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

// Paths must match an entry of nodes_ exactly. Attempts are counted before that check, so failed
// opens count too, while opened_ grows on success only.
int Controller::open_node(const char* path, int /*flags*/) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++open_attempts_;
    if (std::find(nodes_.begin(), nodes_.end(), path) == nodes_.end()) {
        errno = ENOENT;
        return -1;
    }
    // Numbers rise from 1000 and are not reused; opening one node twice gives two descriptors with
    // separate queues.
    int fd = next_fd_++;
    open_[fd].node = path;
    opened_.push_back(path);
    return fd;
}

// Erasing the entry also discards answers nobody has read. Closing an unknown or already closed
// descriptor isn't counted in closes_.
int Controller::close_node(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (open_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    ++closes_;
    return 0;
}

void Controller::sleep_ms(uint64_t ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    sleeps_.push_back(ms);
    now_ += ms;
}

// The request code decides how the untyped argument is cast, so the caller must pass the matching
// structure. Codes other than these two fail with ENOTTY.
int Controller::ioctl_node(int fd, unsigned long request, void* argument) {
    if (argument == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (request == IPMICTL_SEND_COMMAND) return send(fd, *static_cast<ipmi_req*>(argument));
    if (request == IPMICTL_RECEIVE_MSG_TRUNC) return receive(fd, *static_cast<ipmi_recv*>(argument));
    errno = ENOTTY;
    return -1;
}

// Reads device_id_ without locking; send() holds mutex_ around the call.
Response Controller::standard_answer(const Request& request) {
    if (request.netfn == kNetFnApp) {
        switch (request.cmd) {
        case kCmdGetDeviceId:
            return {0x00, device_id_.encode()};
        case kCmdColdReset:
        case kCmdWarmReset:
            return {0x00, {}};
        case kCmdGetSelfTestResults:
            return {0x00, {0x55, 0x00}};
        case kCmdGetDeviceGuid:
        case kCmdGetSystemGuid: {
            Bytes guid(16);
            // The bytes count up from the command number, so the two GUIDs differ: 0x08 gives 08
            // to 17 and 0x37 gives 37 to 46 (hex).
            for (size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<uint8_t>(request.cmd + i);
            return {0x00, guid};
        }
        default:
            break;
        }
    }
    return {kCompletionInvalidCommand, {}};
}

// Works in three stages: check and record under the lock, build the answer, then lock again and
// queue it. Returning 0 means the request was taken, not that an answer exists.
int Controller::send(int fd, ipmi_req& req) {
    Request request;
    Script step;
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto descriptor = open_.find(fd);
        if (descriptor == open_.end()) {
            errno = EBADF;
            return -1;
        }
        // Counted before the checks below, so refused and scripted-to-fail sends are included; a
        // send on an unknown descriptor is not.
        ++send_attempts_;
        // What the kernel checks before it takes a request for the local controller.
        ipmi_system_interface_addr address{};
        if (req.addr == nullptr || req.addr_len < sizeof(address)) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(&address, req.addr, sizeof(address));
        if (address.addr_type != IPMI_SYSTEM_INTERFACE_ADDR_TYPE || address.channel != IPMI_BMC_CHANNEL) {
            errno = EINVAL;
            return -1;
        }
        // 272 data bytes pass and 273 fail. A null data pointer is accepted as long as the length
        // is 0.
        if (req.msg.data_len > kMaxRequestData || (req.msg.data_len > 0 && req.msg.data == nullptr)) {
            errno = EMSGSIZE;
            return -1;
        }
        // Reached only by sends that passed the checks, so a refused send leaves the script for
        // the next one. With no script left, step keeps its defaults and changes nothing.
        if (!scripts_.empty()) {
            step = scripts_.front();
            scripts_.erase(scripts_.begin());
        }
        if (step.send_errno != 0) {
            errno = step.send_errno;
            return -1;
        }
        request.node = descriptor->second.node;
        request.fd = fd;
        request.msgid = req.msgid;
        request.netfn = req.msg.netfn;
        request.cmd = req.msg.cmd;
        request.data.assign(req.msg.data, req.msg.data + req.msg.data_len);
        request.thread = static_cast<uint64_t>(pthread_self());
        requests_.push_back(request);
        // The handler is copied while locked, so replacing it from another thread can't disturb
        // the call made later without the lock.
        auto found = handlers_.find({request.netfn, request.cmd});
        if (found != handlers_.end()) handler = found->second;
    }

    // Handlers run outside the lock so that they may ask the controller what it has seen.
    Bytes bytes;
    // Raw bytes win over a scripted completion code, and either one keeps the handler from
    // running.
    if (step.raw) {
        bytes = *step.raw;
    } else if (step.completion_code) {
        bytes = {*step.completion_code};
    } else {
        Response response;
        if (handler) {
            response = handler(request);
        } else {
            std::lock_guard<std::mutex> guard(mutex_);
            response = standard_answer(request);
        }
        bytes.push_back(response.completion_code);
        bytes.insert(bytes.end(), response.data.begin(), response.data.end());
        if (response.no_answer) step.no_answer = true;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    // Looked up again because the lock was released in between and the earlier iterator may no
    // longer be valid.
    auto descriptor = open_.find(fd);
    if (descriptor == open_.end()) return 0;  // closed meanwhile: the answer has nowhere to go
    // Set before the no-answer return, so a script can combine both. Without a scripted error this
    // stores 0 and clears one left by an earlier send.
    descriptor->second.receive_errno = step.receive_errno;
    if (step.no_answer) return 0;
    uint8_t netfn = step.answer_netfn.value_or(static_cast<uint8_t>(request.netfn | 1));
    // The clock is read after the handler has run, so a pause made meanwhile shifts the ready
    // time.
    uint64_t ready_at = now_ + step.delay_ms;
    // For message id 7 the strays carry 1007, 1008 and so on. They share the answer's ready time
    // and are queued first, so a reader has to skip them by id.
    for (int i = 0; i < step.stray_messages; ++i) {
        descriptor->second.queue.push_back({request.msgid + 1000 + i, netfn, request.cmd, {0x00, 0xEE}, ready_at});
    }
    descriptor->second.queue.push_back({request.msgid, netfn, request.cmd, std::move(bytes), ready_at});
    return 0;
}

// Only the queue's head is considered. With the clock at 0 and an answer ready at 30000, a wait of
// 20001 returns 0 and leaves the clock at 20001; a second one reaches up to 40002, returns 1 and
// stops the clock at 30000. A pending receive error counts as readable even with an empty queue,
// and a negative timeout acts as 0.
int Controller::wait_readable(int fd, int timeout_ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto descriptor = open_.find(fd);
    if (descriptor == open_.end()) {
        errno = EBADF;
        return -1;
    }
    uint64_t limit = now_ + static_cast<uint64_t>(std::max(timeout_ms, 0));
    auto& queue = descriptor->second.queue;
    if (descriptor->second.receive_errno != 0 || (!queue.empty() && queue.front().ready_at <= limit)) {
        if (!queue.empty()) now_ = std::max(now_, queue.front().ready_at);
        return 1;
    }
    now_ = limit;
    return 0;
}

int Controller::receive(int fd, ipmi_recv& recv) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto descriptor = open_.find(fd);
    if (descriptor == open_.end()) {
        errno = EBADF;
        return -1;
    }
    // Delivered once and ahead of the queue, whose messages stay for the next receive.
    if (descriptor->second.receive_errno != 0) {
        errno = descriptor->second.receive_errno;
        descriptor->second.receive_errno = 0;
        return -1;
    }
    auto& queue = descriptor->second.queue;
    // Receiving doesn't move the clock, so a delayed answer gives EAGAIN until a wait or sleep has
    // passed its ready time.
    if (queue.empty() || queue.front().ready_at > now_) {
        errno = EAGAIN;
        return -1;
    }
    ipmi_system_interface_addr from{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    // Checked before the message leaves the queue, so a call refused here loses nothing.
    if (recv.addr == nullptr || recv.addr_len < sizeof(from)) {
        errno = EINVAL;
        return -1;
    }
    Pending message = std::move(queue.front());
    queue.erase(queue.begin());
    std::memcpy(recv.addr, &from, sizeof(from));
    recv.addr_len = sizeof(from);
    recv.recv_type = IPMI_RESPONSE_RECV_TYPE;
    recv.msgid = message.msgid;
    recv.msg.netfn = message.netfn;
    recv.msg.cmd = message.cmd;
    // As the kernel does for the truncating receive: copy what fits, report the room, fail with EMSGSIZE.
    size_t room = recv.msg.data_len;
    // A 300-byte answer with room for 253 delivers 253 bytes; the rest is gone, since the message
    // has already been dequeued. The id, network function and command above are filled in even
    // when the call then fails.
    size_t copied = std::min(room, message.bytes.size());
    if (copied > 0) std::memcpy(recv.msg.data, message.bytes.data(), copied);
    recv.msg.data_len = static_cast<unsigned short>(copied);
    if (message.bytes.size() > room) {
        errno = EMSGSIZE;
        return -1;
    }
    return 0;
}

}  // namespace bmc_sim

namespace wexoipmi {
// Defined in the library's namespace so that linking this code supplies the simulated table; a
// second definition in the same executable would clash.
const IpmiHostOps& host_ops() { return bmc_sim::Controller::ops(); }
}  // namespace wexoipmi
