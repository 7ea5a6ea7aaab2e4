/*
 * Carries one IPMI request to the kernel's device node and brings the matching answer back into
 * the caller's record. The creator opens the node and hands out a ready processor; ExecuteCommand
 * then drives Process, which sends once and waits for the answer. Two retry loops nest here:
 * Process repeats only the receiving, while ExecuteCommand sends the whole request again when the
 * completion code is not final. Both take their count and pause from the record's own
 * configuration. Message ids are shared by all processors of the process, whereas log redaction
 * applies per thread.
 */
#include "yrsa_wexoipmi/ipmi_processor.h"

#include "yrsa_wexoipmi/ipmi_host_ops.h"
#include "yrsa_wexoipmi/wexo_ipmi_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>

// Only uniqueness matters, so relaxed increments are enough; unsigned wrap-around is harmless
// because an id is compared only with the request just sent.
std::atomic<uint32_t> gnMsgID{1};

namespace {

constexpr const char* kDeviceNodes[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
constexpr int kOpenRounds = 5;
constexpr uint64_t kOpenRoundPauseMs = 1000;
// 20 seconds and 60 microseconds, rounded up to whole milliseconds.
constexpr int kReceiveWaitMs = 20001;
// Room for the driver's data (completion code first) behind network function and command.
constexpr uint32_t kResponseDataRoom = kWexoIPMIMaxBufferLength - kWexoIPMIResponseHeaderLength;
// Both codes are written by this unit at response position 2, where the controller's own code
// would stand. They let a caller tell the two failures apart, since Process returns the same
// result for both.
constexpr uint8_t kCompletionCodeOversized = 0x10;
constexpr uint8_t kCompletionCodeSendFailed = 0x01;

// Per thread, so withholding a secret on one thread leaves the log lines of others complete.
thread_local bool tRedactData = false;

// The driver reports these two bytes in fields of its own, not in the data, so they are copied in
// front of it to keep response positions counting from the network function.
void StoreResponseHeader(CWexoIPMICommandData& data, const ipmi_msg& msg) {
    *data.GetResponseBufferData(0) = msg.netfn;
    *data.GetResponseBufferData(1) = msg.cmd;
}

}  // namespace

void sleep_in_ms(uint64_t milliseconds) { wexoipmi::host_ops().sleep_ms(milliseconds); }

// Remembers the earlier state instead of clearing it at the end, so an inner scope that closes
// does not expose data an outer one still withholds. Objects must end on the thread that made
// them, in reverse order.
WexoIPMIDataRedaction::WexoIPMIDataRedaction() : mPrevious(tRedactData) { tRedactData = true; }
WexoIPMIDataRedaction::~WexoIPMIDataRedaction() { tRedactData = mPrevious; }
bool WexoIPMIDataRedaction::Active() { return tRedactData; }

// True when sending the same request again is not worthwhile, which covers success and the listed
// errors. Codes left out, such as IPMI's busy (C0h) and time-out (C3h), lead to another attempt.
bool WexoIPMICompletionCodeEndsAttempts(uint8_t code) {
    switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08: case 0x10:
    case 0xC1: case 0xC2: case 0xC7: case 0xC8: case 0xC9: case 0xCC: case 0xCE:
        return true;
    default:
        return false;
    }
}

void WexoIPMIProcessorBase::LogIPMIResponse(CWexoIPMICommandData& data) {
    // Both lengths come from the caller's record; never read past the buffers whatever they say.
    std::string text = "\nIPMI Request : ";
    char hex[8];
    unsigned requestLength = std::min(data.GetRequestBufferLength(), kWexoIPMIMaxBufferLength);
    // A request carrying a secret shows its network function and command, and its answer up to the completion
    // code.
    const bool redacted = WexoIPMIDataRedaction::Active();
    if (redacted) requestLength = std::min(requestLength, kWexoIPMIResponseHeaderLength);
    for (unsigned i = 0; i < requestLength; ++i) {
        std::snprintf(hex, sizeof(hex), " 0x%02x", data.GetRequestBufferData()[i]);
        text += hex;
    }
    text += "      IPMI Response :  ";
    unsigned responseLength = std::min(data.GetResponseBufferLength(), kWexoIPMIMaxBufferLength);
    // One byte more than the header: network function, command and completion code stay visible,
    // and the answer's data does not.
    if (redacted) responseLength = std::min(responseLength, kWexoIPMIResponseHeaderLength + 1);
    for (unsigned i = 0; i < responseLength; ++i) {
        std::snprintf(hex, sizeof(hex), " 0x%02x", *data.GetResponseBufferData(i));
        text += hex;
    }
    if (redacted) text += " (data withheld)";
    text += "\n";
    WEXOIPMI_LOG(WexoLogInfo, "%s", text.c_str());
}

// Returns 0 once an answer arrived, even if its completion code is an error, so callers must still
// look at response byte 2. Transport failures are returned at once without another attempt.
uint32_t WexoIPMIProcessorBase::ExecuteCommand(CWexoIPMICommandData& data) {
    const _WexoIPMIConfiguration* configuration = data.GetConfigurationData();
    if (configuration == nullptr) {
        WEXOIPMI_LOG(WexoLogError, "IPMIProcessor::ExecuteCommand No configuration for the request");
        return kWexoIPMIDeviceFailure;
    }
    const uint32_t retryCount = configuration->RetryCount;
    const uint32_t retryInterval = configuration->RetryInterval;
    uint32_t attemptsLeft = retryCount;
    uint8_t code = 0;
    // The body runs before the count is tested, so a RetryCount of 0 still sends once. With 3 and
    // a controller answering C0h each time, attemptsLeft goes 3, 2, 1, 0: three sends, each
    // followed by the pause.
    do {
        uint32_t result = Process(data);
        if (result != 0) return result;
        code = *data.GetResponseBufferData(2);
        if (WexoIPMICompletionCodeEndsAttempts(code)) {
            attemptsLeft = 0;
        } else {
            sleep_in_ms(retryInterval);
            // The guard keeps an unsigned 0 from wrapping to a huge number of attempts.
            if (attemptsLeft > 0) --attemptsLeft;
        }
        WEXOIPMI_LOG(WexoLogInfo,
                     "IPMIProcessor::ExecuteCommand Got IPMI return code as %x and number of retries left are %d "
                     "out of %d",
                     code, static_cast<int>(attemptsLeft), static_cast<int>(retryCount));
        LogIPMIResponse(data);
    } while (attemptsLeft > 0 && code != 0);
    LogIPMIResponse(data);
    return 0;
}

IPMIProcessor::~IPMIProcessor() { Release(); }

uint32_t IPMIProcessor::Initialize() {
    const auto& host = wexoipmi::host_ops();
    // The first node that opens wins. When none does, the call blocks for five one-second pauses,
    // the last one included, before it fails.
    for (int round = 0; round < kOpenRounds; ++round) {
        for (const char* node : kDeviceNodes) {
            int fd = host.open_node(node, O_RDWR);
            if (fd >= 0) {
                mFd = fd;
                return 0;
            }
            // Saved first, because logging may itself change errno.
            int error = errno;
            WEXOIPMI_LOG(WexoLogInfo, "Error opening %s : %d (%s)", node, error, std::strerror(error));
        }
        WEXOIPMI_LOG(WexoLogInfo, "Can't Open any IPMI Device, retries left : %d", kOpenRounds - round);
        host.sleep_ms(kOpenRoundPauseMs);
    }
    std::fputs("Can't open IPMI device\n", stderr);
    mFd = -1;
    return kWexoIPMIDeviceFailure;
}

// Resetting the descriptor makes a second call harmless, so the destructor can follow an explicit
// release without closing a number that has since been reused.
void IPMIProcessor::Release() {
    if (mFd >= 0) {
        wexoipmi::host_ops().close_node(mFd);
        mFd = -1;
    }
}

uint32_t IPMIProcessor::Process(CWexoIPMICommandData& data) {
    LogIPMIResponse(data);

    // The record holds at most 255 bytes, and network function and command are always there: anything else would
    // send bytes from beyond the buffer or a negative data length.
    const unsigned requestLength = data.GetRequestBufferLength();
    if (requestLength < kWexoIPMIResponseHeaderLength || requestLength > kWexoIPMIMaxBufferLength) {
        WEXOIPMI_LOG(WexoLogError, "IPMIProcessor::Process Request length %u outside 2 to %u, request not sent",
                     requestLength, kWexoIPMIMaxBufferLength);
        return kWexoIPMIDeviceFailure;
    }
    const _WexoIPMIConfiguration* configuration = data.GetConfigurationData();
    if (mFd < 0 || configuration == nullptr) return kWexoIPMIDeviceFailure;
    const auto& host = wexoipmi::host_ops();

    ipmi_system_interface_addr address{};
    address.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    address.channel = IPMI_BMC_CHANNEL;
    address.lun = 0;
    ipmi_req request{};
    request.addr = reinterpret_cast<unsigned char*>(&address);
    request.addr_len = sizeof(address);
    request.msgid = gnMsgID.fetch_add(1, std::memory_order_relaxed);
    unsigned char* requestBuffer = data.GetRequestBufferData();
    request.msg.netfn = requestBuffer[0];
    request.msg.cmd = requestBuffer[1];
    request.msg.data = requestBuffer + kWexoIPMIResponseHeaderLength;
    // The driver takes network function and command separately, so only the rest counts: the six
    // bytes 06 59 00 C9 00 00 give a data length of 4.
    request.msg.data_len = static_cast<unsigned short>(requestLength - kWexoIPMIResponseHeaderLength);

    if (host.ioctl_node(mFd, IPMICTL_SEND_COMMAND, &request) < 0) {
        int error = errno;
        WEXOIPMI_LOG(WexoLogInfo, "IPMIProcessor::Process Sending the IPMI command failed : %d (%s)", error,
                     std::strerror(error));
        *data.GetResponseBufferData(2) = kCompletionCodeSendFailed;
        return kWexoIPMIDeviceFailure;
    }

    const uint32_t rounds = configuration->RetryCount;
    const uint32_t retryInterval = configuration->RetryInterval;
    // Each round is one wait, and time-outs, failed receives and foreign answers all use one up.
    // The request is not sent again here, and RetryCount must be at least 1 for an answer to be
    // read.
    for (uint32_t round = 1; round <= rounds; ++round) {
        int ready = host.wait_readable(mFd, kReceiveWaitMs);
        if (ready <= 0) {
            WEXOIPMI_LOG(WexoLogInfo,
                         "IPMI Driver Not available for Receiving IPMI Command response for  %d time",
                         static_cast<int>(round));
            sleep_in_ms(retryInterval);
            continue;
        }

        ipmi_system_interface_addr from{};
        ipmi_recv received{};
        received.addr = reinterpret_cast<unsigned char*>(&from);
        received.addr_len = sizeof(from);
        // The driver writes its data from position 2 on, which puts the completion code there and
        // leaves positions 0 and 1 for the header.
        received.msg.data = data.GetResponseBufferData(kWexoIPMIResponseHeaderLength);
        received.msg.data_len = kResponseDataRoom;
        if (host.ioctl_node(mFd, IPMICTL_RECEIVE_MSG_TRUNC, &received) < 0) {
            int error = errno;
            // The truncating receive has already taken the message off the driver's queue, so
            // another round could not fetch it again.
            if (error == EMSGSIZE) {
                StoreResponseHeader(data, received.msg);
                *data.GetResponseBufferData(2) = kCompletionCodeOversized;
                WEXOIPMI_LOG(WexoLogInfo, "IPMIProcessor::Process Response larger than the buffer for netfn 0x%x "
                                          "cmd 0x%x",
                             received.msg.netfn, received.msg.cmd);
                return kWexoIPMIDeviceFailure;
            }
            WEXOIPMI_LOG(WexoLogInfo, "IPMIProcessor::Process Receiving the IPMI response failed : %d (%s)", error,
                         std::strerror(error));
            sleep_in_ms(retryInterval);
            continue;
        }
        // An answer to an earlier request that was given up on can still be queued; it is dropped,
        // and the next wait follows without a pause.
        if (received.msgid != request.msgid) {
            WEXOIPMI_LOG(WexoLogInfo, "Mismatch in message id for id number %d", static_cast<int>(request.msgid));
            continue;
        }
        // The driver reports how much it delivered; a length past the room it was given cannot be trusted, and a
        // response without even a completion code is no answer to judge.
        if (received.msg.data_len > kResponseDataRoom) {
            StoreResponseHeader(data, received.msg);
            *data.GetResponseBufferData(2) = kCompletionCodeOversized;
            WEXOIPMI_LOG(WexoLogInfo, "IPMIProcessor::Process Response length %u exceeds the buffer",
                         static_cast<unsigned>(received.msg.data_len));
            return kWexoIPMIDeviceFailure;
        }
        if (received.msg.data_len == 0) {
            WEXOIPMI_LOG(WexoLogInfo, "IPMIProcessor::Process Response without completion code for netfn 0x%x cmd "
                                      "0x%x",
                         received.msg.netfn, received.msg.cmd);
            return kWexoIPMIDeviceFailure;
        }
        StoreResponseHeader(data, received.msg);
        // Counts the header too: 8 bytes from the driver make a response length of 10.
        data.SetResponseBufferLength(received.msg.data_len + kWexoIPMIResponseHeaderLength);
        return 0;
    }
    return kWexoIPMIDeviceFailure;
}

// The caller owns the returned processor, whose destructor closes the node; null means no node
// could be opened.
IIPMICommandProcessor* IPMICommandProcessorCreator::Create() {
    auto* processor = new IPMIProcessor();
    if (processor->Initialize() != 0) {
        delete processor;
        return nullptr;
    }
    return processor;
}
