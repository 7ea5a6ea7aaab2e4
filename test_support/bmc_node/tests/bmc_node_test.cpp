// The served node seen by a client that does what the IPMI library does (open, IPMICTL_SEND_COMMAND, poll,
// IPMICTL_RECEIVE_MSG_TRUNC, close), so that a program run against it meets the driver's behaviour: answers per
// open file, the truncating receive, EAGAIN and poll time-outs while nothing is queued, the driver's errors.
// Each case serves its own node in the test process's private mount namespace (root; skipped without).
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kServer = std::string(zpkg_test::kBinDir) + "/zpkg-bmc-node";

// The local controller's address, as every caller of the driver gives it.
ipmi_system_interface_addr controller_address() {
    ipmi_system_interface_addr address{};
    address.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    address.channel = IPMI_BMC_CHANNEL;
    return address;
}

// errno of a failed call, 0 on success.
int send(int fd, unsigned char netfn, unsigned char cmd, Bytes data, long msgid) {
    ipmi_system_interface_addr address = controller_address();
    ipmi_req request{};
    request.addr = reinterpret_cast<unsigned char*>(&address);
    request.addr_len = sizeof(address);
    request.msgid = msgid;
    request.msg.netfn = netfn;
    request.msg.cmd = cmd;
    request.msg.data = data.empty() ? nullptr : data.data();
    request.msg.data_len = static_cast<unsigned short>(data.size());
    return ::ioctl(fd, IPMICTL_SEND_COMMAND, &request) == 0 ? 0 : errno;
}

struct Received {
    int error = 0;  // errno of the receive, 0 when it succeeded
    ipmi_recv record{};
    ipmi_system_interface_addr from{};
    Bytes data;  // what the receive wrote into the room, up to the length it reports
};

Received receive(int fd, size_t room) {
    Received r;
    Bytes buffer(room, 0xEE);
    r.record.addr = reinterpret_cast<unsigned char*>(&r.from);
    r.record.addr_len = sizeof(r.from);
    r.record.msg.data = buffer.data();
    r.record.msg.data_len = static_cast<unsigned short>(room);
    r.error = ::ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, &r.record) == 0 ? 0 : errno;
    if (r.error == 0 || r.error == EMSGSIZE) {
        r.data.assign(buffer.begin(), buffer.begin() + std::min<size_t>(r.record.msg.data_len, room));
    }
    return r;
}

// The events poll(2) reports for a caller that asks for both kinds of readable data, as the driver's node gives.
short ready_events(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN | POLLRDNORM, 0};
    return ::poll(&entry, 1, timeout_ms) == 1 ? entry.revents : 0;
}

// What the simulated controller answers to Get Device ID by default: completion code first.
const Bytes kDeviceIdAnswer = {0x00, 0x20, 0x01, 0x02, 0x10, 0x02, 0xBF, 0xA2, 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 0};

class BmcNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = zpkg_test::EnterPrivateMountNamespace()) GTEST_SKIP() << *why;
        zpkg_test::write_file(node_, "");
    }

    // The server ends once its node is gone, and has reported nothing on its way (a sanitizer's report, an error).
    void TearDown() override {
        if (!served_) return;
        ::umount2(node_.c_str(), MNT_DETACH);
        EXPECT_TRUE(server_ended()) << "the server still runs after its node was unmounted";
        EXPECT_EQ(zpkg_test::read_file_or_empty(log_), "");
    }

    bool server_ended() const {
        std::string pid_text = zpkg_test::read_file_or_empty(pid_file_);
        const int pid = std::atoi(pid_text.c_str());
        if (pid <= 0) return false;
        sysio::UniqueFd server(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!server) return errno == ESRCH;
        pollfd ended{server.get(), POLLIN, 0};
        return ::poll(&ended, 1, 10000) == 1;
    }

    // Serves the node; the controller set up from `controller` when given.
    void serve(const std::string& controller = "", std::vector<std::string> more = {}) {
        std::vector<std::string> argv = {kServer,  "--node", node_,     "--journal",  journal_, "--watch",
                                         std::to_string(::getpid()), "--log", log_, "--pid-file", pid_file_};
        if (!controller.empty()) {
            zpkg_test::write_file(scratch_ / "controller.txt", controller);
            argv.insert(argv.end(), {"--controller", scratch_ / "controller.txt"});
        }
        argv.insert(argv.end(), more.begin(), more.end());
        sysio::SpawnOptions options;
        options.timeout = std::chrono::seconds(30);
        const sysio::SpawnResult started = sysio::spawn(argv, options);
        ASSERT_EQ(started.exit_code(), 0) << started.err;
        served_ = true;
    }

    sysio::UniqueFd open_node() {
        sysio::UniqueFd fd(::open(node_.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << std::strerror(errno);
        return fd;
    }

    std::vector<std::string> journal_lines() const {
        return zpkg_test::lines_of(zpkg_test::read_file_or_empty(journal_));
    }

    zpkg_test::ScratchDir scratch_;
    std::string node_ = scratch_ / "ipmi0";
    std::string journal_ = scratch_ / "journal";
    std::string log_ = scratch_ / "server.log";
    std::string pid_file_ = scratch_ / "server.pid";
    bool served_ = false;
};

TEST_F(BmcNode, ARequestSentIsAnsweredOnTheSameDescriptorAndJournaled) {
    serve();
    sysio::UniqueFd fd = open_node();
    ASSERT_EQ(send(fd.get(), 0x06, 0x01, {}, 4711), 0);
    EXPECT_EQ(ready_events(fd.get(), 5000), POLLIN | POLLRDNORM);

    Received r = receive(fd.get(), 253);
    ASSERT_EQ(r.error, 0) << std::strerror(r.error);
    EXPECT_EQ(r.record.recv_type, IPMI_RESPONSE_RECV_TYPE);
    EXPECT_EQ(r.record.msgid, 4711);
    EXPECT_EQ(r.record.msg.netfn, 0x07);
    EXPECT_EQ(r.record.msg.cmd, 0x01);
    EXPECT_EQ(r.record.addr_len, sizeof(ipmi_system_interface_addr));
    EXPECT_EQ(r.from.addr_type, IPMI_SYSTEM_INTERFACE_ADDR_TYPE);
    EXPECT_EQ(r.from.channel, IPMI_BMC_CHANNEL);
    EXPECT_EQ(r.data, kDeviceIdAnswer);
    // Nothing is left to receive.
    EXPECT_EQ(ready_events(fd.get(), 0), 0);
    EXPECT_EQ(receive(fd.get(), 253).error, EAGAIN);

    EXPECT_THAT(journal_lines(), ::testing::ElementsAre("send bmc_node_tests 06 01",
                                                        "answer bmc_node_tests 07 01 00 20 01 02 10 02 BF A2 02 00 00 "
                                                        "01 00 00 00 00"));
}

TEST_F(BmcNode, RequestDataReachesTheControllerAndItsSetUpFileDecidesTheAnswers) {
    // The demo server's kind: a generation that keeps no rollback copy, a locked system.
    serve("state generation=60\nstate locked=1\n");
    sysio::UniqueFd fd = open_node();
    ASSERT_EQ(send(fd.get(), 0x30, 0xBD, {}, 1), 0);
    EXPECT_EQ(receive(fd.get(), 253).data, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60}));
    // The lockdown answer echoes the request's six data bytes: they came through whole.
    ASSERT_EQ(send(fd.get(), 0x30, 0xD0, {0x01, 0x29, 0x08, 0x00, 0x00, 0x00}, 2), 0);
    EXPECT_EQ(receive(fd.get(), 253).data, (Bytes{0x00, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01}));
    // A request of a known kind with the wrong data length is refused as the controller does.
    ASSERT_EQ(send(fd.get(), 0x30, 0xD0, {0x01}, 3), 0);
    EXPECT_EQ(receive(fd.get(), 253).data, (Bytes{0xC7}));
}

TEST_F(BmcNode, AnAnswerLongerThanTheRoomIsCutToItWithEmsgsizeAndIsGoneAfterwards) {
    serve();
    sysio::UniqueFd fd = open_node();
    ASSERT_EQ(send(fd.get(), 0x06, 0x01, {}, 9), 0);
    Received r = receive(fd.get(), 3);
    EXPECT_EQ(r.error, EMSGSIZE);
    // As the driver does: the record comes back filled in, the room holds what fits, the length says how much.
    EXPECT_EQ(r.record.msgid, 9);
    EXPECT_EQ(r.record.msg.netfn, 0x07);
    EXPECT_EQ(r.record.msg.cmd, 0x01);
    EXPECT_EQ(r.record.msg.data_len, 3);
    EXPECT_EQ(r.data, (Bytes{0x00, 0x20, 0x01}));
    EXPECT_EQ(receive(fd.get(), 253).error, EAGAIN);
}

TEST_F(BmcNode, EachDescriptorGetsTheAnswersToItsOwnRequestsOnly) {
    serve();
    sysio::UniqueFd first = open_node();
    sysio::UniqueFd second = open_node();
    ASSERT_EQ(send(first.get(), 0x06, 0x01, {}, 1), 0);
    EXPECT_EQ(ready_events(second.get(), 200), 0);
    EXPECT_EQ(receive(second.get(), 253).error, EAGAIN);
    ASSERT_EQ(send(second.get(), 0x30, 0xBD, {}, 2), 0);
    Received to_second = receive(second.get(), 253);
    EXPECT_EQ(to_second.record.msgid, 2);
    EXPECT_EQ(to_second.record.msg.cmd, 0xBD);
    Received to_first = receive(first.get(), 253);
    EXPECT_EQ(to_first.record.msgid, 1);
    EXPECT_EQ(to_first.data, kDeviceIdAnswer);
}

TEST_F(BmcNode, WithNothingQueuedPollTimesOutAndReceiveSaysEagain) {
    serve();
    sysio::UniqueFd fd = open_node();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ready_events(fd.get(), 300), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    Received r = receive(fd.get(), 253);
    EXPECT_EQ(r.error, EAGAIN);
}

TEST_F(BmcNode, APollWaitingBeforeTheSendWakesWhenTheAnswerArrives) {
    serve();
    sysio::UniqueFd fd = open_node();
    short events = 0;
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const auto start = std::chrono::steady_clock::now();
        events = ready_events(fd.get(), 20000);
        waited = std::chrono::steady_clock::now() - start;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(send(fd.get(), 0x06, 0x01, {}, 5), 0);
    waiter.join();
    EXPECT_EQ(events, POLLIN | POLLRDNORM);
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(receive(fd.get(), 253).record.msgid, 5);
}

// A request the driver refuses before it reaches the controller: its error number, and nothing journaled.
struct RefusedSend {
    const char* name;
    int expected;
    void (*spoil)(ipmi_req& request);
};

class BmcNodeRefusedSend : public BmcNode, public ::testing::WithParamInterface<RefusedSend> {};

TEST_P(BmcNodeRefusedSend, FailsAsTheDriverDoes) {
    serve();
    sysio::UniqueFd fd = open_node();
    ipmi_system_interface_addr address = controller_address();
    Bytes data(300, 0x00);
    ipmi_req request{};
    request.addr = reinterpret_cast<unsigned char*>(&address);
    request.addr_len = sizeof(address);
    request.msgid = 1;
    request.msg.netfn = 0x06;
    request.msg.cmd = 0x01;
    request.msg.data = data.data();
    request.msg.data_len = 4;
    GetParam().spoil(request);
    EXPECT_EQ(::ioctl(fd.get(), IPMICTL_SEND_COMMAND, &request), -1);
    EXPECT_EQ(errno, GetParam().expected) << std::strerror(errno);
    EXPECT_EQ(receive(fd.get(), 253).error, EAGAIN);
    EXPECT_THAT(journal_lines(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Driver, BmcNodeRefusedSend,
    ::testing::Values(
        RefusedSend{"DataLongerThanAMessage", EMSGSIZE, [](ipmi_req& r) { r.msg.data_len = IPMI_MAX_MSG_LENGTH + 1; }},
        RefusedSend{"AddressLongerThanAnyAddress", EINVAL, [](ipmi_req& r) { r.addr_len = sizeof(ipmi_addr) + 1; }},
        RefusedSend{"AddressOfNoKnownKind", EINVAL,
                    [](ipmi_req& r) { reinterpret_cast<ipmi_system_interface_addr*>(r.addr)->addr_type = 0x7F; }},
        RefusedSend{"AddressUnreadable", EFAULT, [](ipmi_req& r) { r.addr = reinterpret_cast<unsigned char*>(8); }},
        RefusedSend{"DataUnreadable", EFAULT, [](ipmi_req& r) { r.msg.data = reinterpret_cast<unsigned char*>(8); }}),
    [](const ::testing::TestParamInfo<RefusedSend>& info) { return std::string(info.param.name); });

TEST_F(BmcNode, OtherRequestsAndReadsFailAsOnTheDriversNode) {
    serve();
    sysio::UniqueFd fd = open_node();
    int value = 0;
    EXPECT_EQ(::ioctl(fd.get(), _IOR('x', 1, int), &value), -1);
    EXPECT_EQ(errno, ENOTTY);
    char byte = 0;
    EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Whether something is mounted at the path (its device differs from the folder's).
bool mounted(const std::string& path) {
    struct stat file {}, folder {};
    return ::stat(path.c_str(), &file) == 0 && ::stat(std::filesystem::path(path).parent_path().c_str(), &folder) == 0 &&
           file.st_dev != folder.st_dev;
}

TEST_F(BmcNode, TheNodeGoesWhenTheWatchedProcessEnds) {
    sysio::DetachedStart watched = sysio::spawn_no_wait({"sleep", "30"});
    ASSERT_TRUE(watched.started);
    const sysio::SpawnResult started = sysio::spawn({kServer, "--node", node_, "--watch", std::to_string(watched.pid),
                                                     "--log", log_, "--pid-file", pid_file_});
    ASSERT_EQ(started.exit_code(), 0) << started.err;
    EXPECT_TRUE(mounted(node_));
    ::kill(watched.pid, SIGKILL);
    ::waitpid(watched.pid, nullptr, 0);
    EXPECT_TRUE(server_ended()) << "the server still runs after the watched process ended";
    EXPECT_FALSE(mounted(node_)) << "the node is still there after its server ended";
    EXPECT_EQ(zpkg_test::read_file_or_empty(log_), "");
}

TEST_F(BmcNode, ASetUpItCannotReadOrANodeThatIsNoFileServesNothing) {
    zpkg_test::write_file(scratch_ / "bad.txt", "state colour=1\n");
    const sysio::SpawnResult bad_set_up =
        sysio::spawn({kServer, "--node", node_, "--controller", scratch_ / "bad.txt"});
    EXPECT_EQ(bad_set_up.exit_code(), 1);
    EXPECT_THAT(bad_set_up.err, ::testing::HasSubstr("unknown state key: colour"));
    EXPECT_FALSE(mounted(node_));

    const sysio::SpawnResult folder = sysio::spawn({kServer, "--node", scratch_.mkdir("folder")});
    EXPECT_EQ(folder.exit_code(), 1);
    EXPECT_THAT(folder.err, ::testing::HasSubstr("must be an existing regular file"));
}

}  // namespace
