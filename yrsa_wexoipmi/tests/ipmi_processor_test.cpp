// The transport against the simulated controller, through the library's entry object as every caller uses it:
// resending by completion code, receive rounds, message-id matching, malformed answers and the device opening.
#include "yrsa_wexoipmi/ipmi_processor.h"

#include "yrsa_wexoipmi/tests/ipmi_fixture.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <cerrno>

namespace {

using bmc_sim::Bytes;
using bmc_sim::controller;
using bmc_sim::Script;

// Sends records to the simulated controller and judges the transport by the returned code, by what
// was written into the record, and by the sends, pauses and time the controller counted. Scripts
// and changes to configuration_, which the record points to, come before the request, because
// scripted answers are used up in order as requests go out. Without a script the controller gives
// its normal device-id answer. The opening tests at the end bypass the entry object and the
// fixture, so they reset the controller themselves.
class Transport : public IpmiFixture {
protected:
    void SetUp() override { ASSERT_EQ(ipmi_.Initialize(nullptr), 0u); }

    // Pauses of the request itself (the device opening paused nothing: the node exists).
    static std::vector<uint64_t> Pauses() { return controller().sleeps_ms(); }

    WexoIPMIInterfaceImpl ipmi_;
    _WexoIPMIConfiguration configuration_ = kWexoIPMIApplicationDefaultConfiguration;
};

struct CompletionCase {
    const char* name;
    std::vector<uint8_t> codes;  // answers in order
    uint32_t retryCount;
    size_t sends;
    uint8_t finalCode;
    // A pause follows the last retryable answer too: five busy answers with RetryCount 5 give 5
    // sends and 5 pauses, while busy then success gives 2 sends and 1 pause.
    size_t pauses;  // RetryInterval pauses after retryable answers
};

class CompletionCodes : public Transport, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionCodes, ResendOnlyWhileTheCodeIsRetryableAndAttemptsAreLeft) {
    const CompletionCase& c = GetParam();
    for (uint8_t code : c.codes) controller().script({.completion_code = code});
    configuration_.RetryCount = c.retryCount;
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);

    EXPECT_EQ(ipmi_.IPMIRequest(&record), 0u) << "a response arrived, whatever its code";
    EXPECT_EQ(controller().requests().size(), c.sends);
    EXPECT_EQ(record.ResponseBuffer[2], c.finalCode);
    // A scripted code brings no data, so the length is 3: netfn, command and completion code.
    EXPECT_EQ(record.ResponseLength, 3u);
    EXPECT_EQ(Pauses(), std::vector<uint64_t>(c.pauses, 50));
    // Every sending is a new message.
    auto requests = controller().requests();
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_NE(requests[i].msgid, requests[i - 1].msgid);
}

// Codes 0xC0, 0xC4 and 0x07 are sent again, while 0xC1, 0xCE and 0x10 end the request at once. In
// Code07IsRetried the 0xCE stops it after 2 sends although RetryCount 5 would leave 3 more.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionCodes,
    ::testing::Values(CompletionCase{"NodeBusyFiveTimes", {0xC0, 0xC0, 0xC0, 0xC0, 0xC0}, 5, 5, 0xC0, 5},
                      CompletionCase{"InvalidCommandEndsAtOnce", {0xC1}, 5, 1, 0xC1, 0},
                      CompletionCase{"BusyThenSuccess", {0xC0, 0x00}, 5, 2, 0x00, 1},
                      CompletionCase{"Code07IsRetried", {0x07, 0xCE}, 5, 2, 0xCE, 1},
                      CompletionCase{"OutOfSpaceRetriedUntilAttemptsRunOut", {0xC4, 0xC4, 0xC4}, 3, 3, 0xC4, 3},
                      CompletionCase{"Code10EndsAtOnce", {0x10}, 5, 1, 0x10, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transport, SuccessSetsNetfnCommandAndLengthFromTheAnswer) {
    controller().on(0x2E, 0x42, [](const bmc_sim::Request&) { return bmc_sim::Response{0x00, {0x0A, 0x0B, 0x0C}}; });
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    record.RequestLength = 4;
    record.RequestBuffer[0] = 0x2E;
    record.RequestBuffer[1] = 0x42;
    record.RequestBuffer[2] = 0x57;
    record.RequestBuffer[3] = 0x01;

    ASSERT_EQ(ipmi_.IPMIRequest(&record), 0u);
    EXPECT_EQ(record.ResponseLength, 6u);
    // The answer's netfn is the request's plus one, so 0x2E becomes 0x2F. Seven bytes are compared
    // though the length is 6: the byte behind the answer must still be zero.
    EXPECT_EQ(Bytes(record.ResponseBuffer, record.ResponseBuffer + 7), (Bytes{0x2F, 0x42, 0x00, 0x0A, 0x0B, 0x0C, 0}));
    auto requests = controller().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].data, (Bytes{0x57, 0x01})) << "the data after netfn and command, nothing more";
}

// RetryCount limits the receive rounds, and the first send happens outside that limit, so zero
// still sends one request and then gives up without reading.
TEST_F(Transport, RetryCountZeroSendsOnceAndReceivesNothing) {
    configuration_.RetryCount = 0;
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    EXPECT_EQ(controller().requests().size(), 1u);
    EXPECT_EQ(record.ResponseLength, 255u) << "left as the caller wrote it";
}

TEST_F(Transport, AMessageWithAnotherIdIsSkippedWithoutAPause) {
    controller().script({.stray_messages = 1});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    ASSERT_EQ(ipmi_.IPMIRequest(&record), 0u);
    EXPECT_EQ(controller().requests().size(), 1u);
    EXPECT_EQ(record.ResponseBuffer[2], 0x00);
    EXPECT_EQ(record.ResponseLength, 3u + bmc_sim::DeviceId{}.encode().size());
    EXPECT_TRUE(Pauses().empty());
}

// RetryCount 2 gives two receive rounds and both are spent on messages with a foreign id, so the
// real answer behind them is never read.
TEST_F(Transport, StrayMessagesUseUpTheReceiveRounds) {
    configuration_.RetryCount = 2;
    controller().script({.stray_messages = 2});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
}

TEST_F(Transport, SilenceWaitsEveryRoundAndPausesBetween) {
    configuration_.RetryCount = 3;
    configuration_.RetryInterval = 70;
    controller().script({.no_answer = true});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    EXPECT_EQ(Pauses(), (std::vector<uint64_t>{70, 70, 70}));
    // Three rounds of 20001 ms waiting and 70 ms pause make 60213 ms on the controller's clock;
    // the last round is followed by a pause as well.
    EXPECT_EQ(controller().now_ms(), 3 * (20001 + 70)) << "each round waits about 20 seconds";
    EXPECT_EQ(controller().requests().size(), 1u) << "a silent controller is not asked again";
}

TEST_F(Transport, ALateAnswerIsTakenInALaterRound) {
    // The first round ends at 20001 ms and its pause at 20051 ms, so an answer due at 30000 ms
    // falls into the second round, after a single pause.
    controller().script({.delay_ms = 30000});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    ASSERT_EQ(ipmi_.IPMIRequest(&record), 0u);
    EXPECT_EQ(Pauses(), (std::vector<uint64_t>{50}));
}

TEST_F(Transport, AFailedReceiveIsRetriedAfterAPause) {
    controller().script({.receive_errno = EINTR});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    ASSERT_EQ(ipmi_.IPMIRequest(&record), 0u);
    EXPECT_EQ(record.ResponseBuffer[2], 0x00);
    EXPECT_EQ(Pauses(), (std::vector<uint64_t>{50}));
}

TEST_F(Transport, ARefusedSendGivesCode1InTheRecordAndNoRetry) {
    // Three refusals are queued so that a repeated send would be refused and counted as well;
    // send_attempts then shows that just one was made.
    controller().script({.send_errno = EIO}, 3);
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    EXPECT_EQ(controller().send_attempts(), 1u);
    EXPECT_EQ(record.ResponseBuffer[2], 0x01);
}

TEST_F(Transport, AnAnswerLargerThanTheBufferIsCutAndReported) {
    controller().script({.raw = Bytes(300, 0x77)});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    // The value 9 does not limit the writing, which still goes up to index 254. It shows that a
    // failed request leaves ResponseLength alone.
    record.ResponseLength = 9;
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    // Of the 300 bytes, 253 have room behind netfn and command. The completion-code place holds
    // 0x10 instead of the answer's 0x77, and the request is not sent again.
    EXPECT_EQ(Bytes(record.ResponseBuffer, record.ResponseBuffer + 4), (Bytes{0x07, 0x01, 0x10, 0x77}));
    EXPECT_EQ(record.ResponseBuffer[254], 0x77) << "the last byte of the buffer is the last one written";
    EXPECT_EQ(record.ResponseLength, 9u);
    EXPECT_EQ(controller().requests().size(), 1u);
}

TEST_F(Transport, AnAnswerOfExactlyTheRoomFits) {
    Bytes answer(253, 0x33);
    answer[0] = 0x00;
    controller().script({.raw = answer});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    ASSERT_EQ(ipmi_.IPMIRequest(&record), 0u);
    EXPECT_EQ(record.ResponseLength, 255u);
    EXPECT_EQ(record.ResponseBuffer[254], 0x33);
}

TEST_F(Transport, AnAnswerWithoutCompletionCodeIsNoUsableResponse) {
    controller().script({.raw = Bytes{}});
    _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
    EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    EXPECT_EQ(record.ResponseLength, 255u);
}

TEST_F(Transport, RequestLengthsTheRecordCannotHoldAreRefusedBeforeSending) {
    // Below 2 there is no netfn and command to send, and above 255 the RequestBuffer ends.
    // 0xFFFFFFFF covers a length that would wrap around if anything were added to it.
    for (uint32_t length : {0u, 1u, 256u, 300u, 0xFFFFFFFFu}) {
        _WexoIPMICommandData record = GetDeviceIdRecord(&configuration_);
        record.RequestLength = length;
        EXPECT_EQ(ipmi_.IPMIRequest(&record), kWexoIPMIDeviceFailure) << length;
    }
    EXPECT_EQ(controller().send_attempts(), 0u);
    _WexoIPMICommandData full = GetDeviceIdRecord(&configuration_);
    full.RequestLength = 255;
    EXPECT_EQ(ipmi_.IPMIRequest(&full), 0u) << "255 bytes fit";
    ASSERT_EQ(controller().requests().size(), 1u);
    EXPECT_EQ(controller().requests()[0].data.size(), 253u);
}

TEST(TransportOpening, TriesTheThreeNodesInOrderEveryRound) {
    bmc_sim::controller().reset();
    bmc_sim::controller().set_nodes({"/dev/ipmidev/0"});
    IPMIProcessor processor;
    EXPECT_EQ(processor.Initialize(), 0u);
    EXPECT_EQ(bmc_sim::controller().open_attempts(), 3u);
    EXPECT_EQ(bmc_sim::controller().opened_nodes(), std::vector<std::string>{"/dev/ipmidev/0"});
    processor.Release();
    EXPECT_EQ(bmc_sim::controller().open_descriptors(), 0u);
}

TEST(TransportOpening, WithoutDeviceNodeFiveRoundsThenTheMessageAnd320) {
    bmc_sim::controller().reset();
    bmc_sim::controller().set_nodes({});
    ::testing::internal::CaptureStderr();
    IIPMICommandProcessor* processor = IPMICommandProcessorCreator::Create();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(processor, nullptr);
    EXPECT_EQ(err, "Can't open IPMI device\n");
    // Five rounds over three nodes give 15 attempts, and a pause of 1000 ms follows each round,
    // the fifth too.
    EXPECT_EQ(bmc_sim::controller().open_attempts(), 15u);
    EXPECT_EQ(bmc_sim::controller().sleeps_ms(), std::vector<uint64_t>(5, 1000));

    // Create reports failure by a null pointer, so the code itself is read from a processor
    // initialised directly. Its message is captured to keep it out of the test output.
    IPMIProcessor direct;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(direct.Initialize(), kWexoIPMIDeviceFailure);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
