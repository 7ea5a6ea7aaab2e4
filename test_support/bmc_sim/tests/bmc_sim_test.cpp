// The simulated controller through the same host table the IPMI library uses, so that its kernel-like behaviour
// (what a send needs, how a receive truncates) is pinned down independently of the library.
#include "test_support/bmc_sim/bmc_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>

namespace {

using bmc_sim::Bytes;
using bmc_sim::controller;

// The controller is shared by the whole executable, so each test starts by resetting it; that also
// drops descriptors which earlier tests left open.
class BmcSim : public ::testing::Test {
protected:
    void SetUp() override { controller().reset(); }

    int Open() { return ops().open_node("/dev/ipmi0", O_RDWR); }

    // The request points into fixture members, so address and data stay valid after the call.
    // Using address_ lets a test spoil the address before sending.
    int Send(int fd, uint8_t netfn, uint8_t cmd, Bytes data, long msgid) {
        req_ = {};
        req_.addr = reinterpret_cast<unsigned char*>(&address_);
        req_.addr_len = sizeof(address_);
        req_.msgid = msgid;
        req_.msg.netfn = netfn;
        req_.msg.cmd = cmd;
        // Stored before data() is taken, as the move replaces the buffer.
        data_ = std::move(data);
        req_.msg.data = data_.data();
        req_.msg.data_len = static_cast<unsigned short>(data_.size());
        return ops().ioctl_node(fd, IPMICTL_SEND_COMMAND, &req_);
    }

    // Receives into a buffer of `room` bytes; the bytes delivered come back in `got`.
    int Receive(int fd, size_t room, Bytes& got, ipmi_recv& recv) {
        got.assign(room, 0xAA);
        recv = {};
        recv.addr = reinterpret_cast<unsigned char*>(&from_);
        recv.addr_len = sizeof(from_);
        recv.msg.data = got.data();
        recv.msg.data_len = static_cast<unsigned short>(room);
        int rc = ops().ioctl_node(fd, IPMICTL_RECEIVE_MSG_TRUNC, &recv);
        // Cuts the filler down to the length the controller reported. A receive that fails before
        // delivering leaves data_len alone, so got then keeps all its 0xAA bytes.
        got.resize(recv.msg.data_len);
        return rc;
    }

    static const wexoipmi::IpmiHostOps& ops() { return bmc_sim::Controller::ops(); }

    ipmi_system_interface_addr address_{IPMI_SYSTEM_INTERFACE_ADDR_TYPE, IPMI_BMC_CHANNEL, 0};
    ipmi_system_interface_addr from_{};
    ipmi_req req_{};
    Bytes data_;
};

TEST_F(BmcSim, AnswersGetDeviceIdAndRecordsTheRequest) {
    int fd = Open();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Send(fd, 0x06, 0x01, {}, 7), 0);
    ASSERT_EQ(ops().wait_readable(fd, 100), 1);
    Bytes got;
    ipmi_recv recv;
    ASSERT_EQ(Receive(fd, 253, got, recv), 0);
    EXPECT_EQ(recv.msgid, 7);
    // The request's 0x06 with the lowest bit set, which marks a response.
    EXPECT_EQ(recv.msg.netfn, 0x07);
    EXPECT_EQ(recv.msg.cmd, 0x01);
    Bytes expected{0x00};
    Bytes id = bmc_sim::DeviceId{}.encode();
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(got, expected);
    ASSERT_EQ(controller().requests().size(), 1u);
    EXPECT_EQ(controller().requests()[0].node, "/dev/ipmi0");
    // The wait only moves the simulated clock on by 100, so checking for silence takes no real
    // time.
    EXPECT_EQ(ops().wait_readable(fd, 100), 0) << "nothing left to read";
}

TEST_F(BmcSim, RegisteredHandlerAnswersItsCommandAndUnknownCommandsGetInvalidCommand) {
    // Echoes the data length and first byte, so the expected 00 02 42 shows that both request
    // bytes arrived.
    controller().on(0x30, 0xC8, [](const bmc_sim::Request& r) {
        return bmc_sim::Response{0x00, {static_cast<uint8_t>(r.data.size()), r.data.empty() ? uint8_t{0} : r.data[0]}};
    });
    int fd = Open();
    Bytes got;
    ipmi_recv recv;
    ASSERT_EQ(Send(fd, 0x30, 0xC8, {0x42, 0x43}, 1), 0);
    // No wait is needed: without a scripted delay the answer is ready at the current clock value.
    ASSERT_EQ(Receive(fd, 253, got, recv), 0);
    EXPECT_EQ(got, (Bytes{0x00, 0x02, 0x42}));
    ASSERT_EQ(Send(fd, 0x30, 0xC9, {}, 2), 0);
    ASSERT_EQ(Receive(fd, 253, got, recv), 0);
    EXPECT_EQ(got, (Bytes{bmc_sim::kCompletionInvalidCommand}));
    EXPECT_EQ(controller().requests_for(0x30, 0xC8).size(), 1u);
}

TEST_F(BmcSim, OversizedAnswerIsTruncatedToTheRoomWithEmsgsize) {
    controller().script({.raw = Bytes(300, 0x5A)});
    int fd = Open();
    ASSERT_EQ(Send(fd, 0x06, 0x01, {}, 3), 0);
    Bytes got;
    ipmi_recv recv;
    errno = 0;
    EXPECT_EQ(Receive(fd, 253, got, recv), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(got.size(), 253u);
    // A truncated receive still fills in the header fields, so a caller can tell which request the
    // cut answer belongs to.
    EXPECT_EQ(recv.msg.netfn, 0x07);
}

TEST_F(BmcSim, StrayMessagesComeFirstAndDelaysAdvanceTheClock) {
    controller().script({.delay_ms = 30000, .stray_messages = 1});
    int fd = Open();
    ASSERT_EQ(Send(fd, 0x06, 0x01, {}, 9), 0);
    // The answer is due at 30000, so the first wait runs out at 20001. The second may go up to
    // 40002 but stops the clock at 30000.
    EXPECT_EQ(ops().wait_readable(fd, 20001), 0);
    EXPECT_EQ(controller().now_ms(), 20001u);
    EXPECT_EQ(ops().wait_readable(fd, 20001), 1);
    EXPECT_EQ(controller().now_ms(), 30000u);
    Bytes got;
    ipmi_recv recv;
    ASSERT_EQ(Receive(fd, 253, got, recv), 0);
    // The stray's id is 1009, that is 9 + 1000.
    EXPECT_NE(recv.msgid, 9);
    // Needs no further wait, because stray and answer became ready together.
    ASSERT_EQ(Receive(fd, 253, got, recv), 0);
    EXPECT_EQ(recv.msgid, 9);
}

TEST_F(BmcSim, RefusesWhatTheKernelRefuses) {
    controller().set_nodes({"/dev/ipmi/0"});
    errno = 0;
    EXPECT_EQ(Open(), -1);
    EXPECT_EQ(errno, ENOENT);
    // Opened through the table directly, since Open() is fixed to the node that was just removed.
    int fd = ops().open_node("/dev/ipmi/0", O_RDWR);
    ASSERT_GE(fd, 0);
    address_.channel = 0;  // not the controller's channel
    errno = 0;
    EXPECT_EQ(Send(fd, 0x06, 0x01, {}, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    address_.channel = IPMI_BMC_CHANNEL;
    // Scripted after the refused send; the address is valid again, so the next send reaches the
    // script and uses it up.
    controller().script({.send_errno = EIO});
    EXPECT_EQ(Send(fd, 0x06, 0x01, {}, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(controller().requests().empty());
    // The bad address and the scripted EIO both count as attempts, though neither was recorded as
    // a request; failed opens don't count here.
    EXPECT_EQ(controller().send_attempts(), 2u);
    EXPECT_EQ(ops().close_node(fd), 0);
    EXPECT_EQ(ops().close_node(fd), -1);
    EXPECT_EQ(controller().open_descriptors(), 0u);
}

}  // namespace
