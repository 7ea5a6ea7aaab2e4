// The Kobal request layer against the simulated management controller: completion codes, busy repeats, polling of
// pending commands, the session handle, byte dumps and the plain IPMI requests.
#include "yrsa_Trako/kobal_request.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"
#include "test_support/case_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using bmc_staging::staging;
using zpkg_test::SleepRecorder;

namespace {

// Fixture for requests sent without the simulated staging storage. The debug log is enabled before
// secureKobal is constructed because construction settles whether logging is on; the test with the
// log off further down relies on the same order. The IPMI library is started last, so its start-up
// line is in the log too.
class KobalRequest : public TrakoFixture {
protected:
    KobalRequest() {
        enableDebugLog();
        kobal_ = std::make_unique<secureKobal>(kTrakoNoStartUp);
        EXPECT_EQ(InitWexoIPMILibrary(), 0);
    }

    // A Kobal request as its senders make it: IPMIReqBuf cleared, the handle in data bytes 1-2.
    uint8_t send(uint8_t sub, uint16_t requestLength, uint16_t responseLength) {
        // IPMIReqBuf is shared by all requests and also receives the answers, so bytes of an
        // earlier exchange would otherwise go out with this one.
        IPMIReqBuf = _WexoIPMICommandData{};
        // Buffer bytes 0 to 2 are left to IPMIRequest, which puts 0x30, 0xa2 and the sub-command
        // there, as the dump test below shows. Data byte 1 is therefore buffer byte 3.
        IPMIReqBuf.RequestBuffer[3] = static_cast<uint8_t>(kobal_->m_session.handle & 0xFF);
        IPMIReqBuf.RequestBuffer[4] = static_cast<uint8_t>(kobal_->m_session.handle >> 8);
        return kobal_->IPMIRequest(sub, IPMIReqBuf, requestLength, responseLength);
    }

    // Held by pointer so that a test can destroy the object and construct it again under other
    // conditions.
    std::unique_ptr<secureKobal> kobal_;
};

// ---- completion codes and busy repeats

struct CodesCase {
    const char* name;
    // Completion codes the controller gives, one for each send, in order.
    std::vector<uint8_t> codes;
    size_t sends;
    // Pauses expected between the sends; an empty list means that repeats, if there are any,
    // follow at once.
    std::vector<uint64_t> waitsMs;
    // Return value of IPMIRequest: 0 for success, 1 for failure, 2 for still busy or pending.
    uint8_t result;
    const char* logged;
};

class CompletionCodes : public KobalRequest, public ::testing::WithParamInterface<CodesCase> {};

TEST_P(CompletionCodes, DecideRepeatsWaitsAndResult) {
    const CodesCase& c = GetParam();
    // The ten-code cases script exactly as many codes as sends are allowed, so an eleventh send
    // would be seen by the count two lines down.
    staging().script_kobal(KOBAL_SET_STATE_FLAG, c.codes);
    EXPECT_EQ(send(KOBAL_SET_STATE_FLAG, 7, 7), c.result);
    EXPECT_EQ(staging().kobal_requests(KOBAL_SET_STATE_FLAG).size(), c.sends);
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAreArray(c.waitsMs));
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n"));
    EXPECT_THAT(staging().kobal_requests(KOBAL_GET_STATUS), IsEmpty()) << "nothing here is pending";
}

// Ten sends have nine gaps between them: there is no pause after the last send, which makes 18
// seconds in all.
const std::vector<uint64_t> kNineBusyWaits(9, 2000);

// Codes 3, 6 and 8 are repeated after 2000 ms, code 16 is repeated without a pause, and 1, 4 and 5
// end the request with result 1 after one send. For {8, 0} the first send is answered busy, one
// pause follows, and the second send succeeds. Ten overruns in a row still count as success unless
// a busy answer came before them, so result 0 does not prove that the last answer had code 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionCodes,
    ::testing::Values(
        CodesCase{"BusyTenTimesGivesUpAfterNinePauses", std::vector<uint8_t>(10, 3), 10, kNineBusyWaits, 2,
                  "ORVEK_STATUS_CMD_TIMEOUT"},
        CodesCase{"BusyThenSuccess", {8, 0}, 2, {2000}, 0, "ORVEK_STATUS_DEVICE_BUSY"},
        CodesCase{"PendingCodeSixIsRepeated", {6, 0}, 2, {2000}, 0, "ORVEK_STATUS_CMD_PENDING"},
        CodesCase{"OverrunTenTimesNeverBusyIsSuccess", std::vector<uint8_t>(10, 16), 10, {}, 0,
                  "ORVEK_STATUS_CMD_DATA_OVERRUN"},
        // After one busy answer every overrun waits too, and the last one reports busy.
        CodesCase{"OverrunAfterBusyWaitsAndEndsBusy", {3, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 10, kNineBusyWaits,
                  2, "ORVEK_STATUS_CMD_DATA_OVERRUN"},
        CodesCase{"NotImplementedFailsAtOnce", {1}, 1, {}, 1, "ORVEK_STATUS_CMD_NOT_IMPLEMENTED"},
        CodesCase{"CancelledFailsAtOnce", {4}, 1, {}, 1, "ORVEK_STATUS_CMD_CANCELLED"},
        CodesCase{"AbortFailsAtOnce", {5}, 1, {}, 1, "ORVEK_STATUS_CMD_ABORT"},
        CodesCase{"SuccessIsMapped", {0}, 1, {}, 0, "ORLIX returned SUCCESS"}),
    [](const auto& info) { return std::string(info.param.name); });

// The repeats go out from the same record that takes the answers, so this checks that nothing of
// an answer leaks into the next round.
TEST_F(KobalRequest, EveryRoundSendsTheSameBytes) {
    kobal_->m_session.handle = 0x0201;
    staging().script_kobal(KOBAL_SET_STATE_FLAG, {3, 3, 0});
    IPMIReqBuf = _WexoIPMICommandData{};
    IPMIReqBuf.RequestBuffer[3] = 0x01;
    IPMIReqBuf.RequestBuffer[4] = 0x02;
    IPMIReqBuf.RequestBuffer[6] = 5;
    ASSERT_EQ(kobal_->IPMIRequest(KOBAL_SET_STATE_FLAG, IPMIReqBuf, 7, 7), 0);
    const auto sent = staging().kobal_requests(KOBAL_SET_STATE_FLAG);
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) {
        // 17 is the sub-command, followed by the handle 0x0201 with its low byte first. These five
        // data bytes plus network function and command make the request length of 7.
        EXPECT_THAT(request.data, ElementsAre(17, 0x01, 0x02, 0, 5));
        EXPECT_EQ(request.request_length, 7u);
    }
}

// A missing answer is not treated like a busy one: IPMIRequest returns 1 without a pause or a
// repeat. ProcessIPMICommand, tested further down, makes ten tries instead.
TEST_F(KobalRequest, NoResponseFailsAtOnceAfterTheIpmiLibrarysOwnAttempts) {
    bmc_sim::controller().script(bmc_sim::Script{.no_answer = true});
    EXPECT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 1);
    EXPECT_EQ(bmc_sim::controller().send_attempts(), 1u);
    EXPECT_THAT(SleepRecorder::waits_ms(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": ProcessKobalIPMICommand: TILQIPMCommand ERROR \n"));
}

// ---- pending commands

TEST_F(KobalRequest, APendingCommandIsPolledASecondApartUntilItIsDone) {
    // The session has to be marked active, otherwise the pending command would not be polled at
    // all.
    kobal_->m_session = {0x1234, true, 0, 0};
    // The controller answers with the same handle, so the session handle does not change between
    // the polls.
    staging().set_handle(0x1234);
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {2});
    // Each poll takes the next status, so 2, 2, 0 means two polls that find the command pending
    // and a third that finds it done.
    staging().set_pending_statuses(KOBAL_GET_PARTITION_INFO, {2, 2, 0});

    // The result comes from the last poll, not from the pending code 2 that the request itself was
    // answered with.
    EXPECT_EQ(send(KOBAL_GET_PARTITION_INFO, 9, 14), 0);

    // The command itself is sent once; only the status request is repeated.
    EXPECT_EQ(staging().kobal_requests(KOBAL_GET_PARTITION_INFO).size(), 1u);
    const auto polls = staging().kobal_requests(KOBAL_GET_STATUS);
    ASSERT_EQ(polls.size(), 3u);
    for (const auto& poll : polls) {
        // The handle 0x1234 goes out as 0x34, 0x12. Six data bytes plus network function and
        // command give the length of 8.
        EXPECT_THAT(poll.data, ElementsAre(0x0A, 0x34, 0x12, 0x04, 0, 0));
        EXPECT_EQ(poll.request_length, 8u);
    }
    // Three polls, three waits: the poll that finds the command done has its wait as well.
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(1000, 1000, 1000));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(":  IPMIRequest completion code =02\n"));
    EXPECT_THAT(log, HasSubstr(": Polling Count 0 \n \n"));
    EXPECT_THAT(log, HasSubstr(": Polling Count 2 \n \n"));
    EXPECT_EQ(zpkg_test::count_of(log, ": SubCmdStatus: 02\n"), 2u);
    EXPECT_EQ(zpkg_test::count_of(log, ": SubCmdStatus: 00\n"), 1u);
}

// Here the status request itself is refused with completion code 1, which says nothing about the
// command. Polling stops after this one poll, the statuses set for the command go unused, and the
// caller still gets 2, pending.
TEST_F(KobalRequest, APollThatFailsEndsThePollingAndTheRequestStaysPending) {
    kobal_->m_session = {0x0007, true, 0, 0};
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {2});
    staging().script_kobal(KOBAL_GET_STATUS, {1});
    staging().set_pending_statuses(KOBAL_GET_PARTITION_INFO, {2, 2, 0});

    EXPECT_EQ(send(KOBAL_GET_PARTITION_INFO, 9, 14), 2);
    EXPECT_EQ(staging().kobal_requests(KOBAL_GET_STATUS).size(), 1u);
    EXPECT_THAT(debugLog(),
                HasSubstr(": GetKOBALStatus Command returned: FAILURE.  Breaking out of Poll Loop\n"));
}

// Here the polls are answered, and the second one reports status 1 for the command. That ends the
// polling, so the 0 that stands third is not fetched. Compare the test above, where the poll and
// not the command fails.
TEST_F(KobalRequest, AFailedCommandStatusEndsThePollingWithTheRequestFailed) {
    kobal_->m_session = {0x0007, true, 0, 0};
    staging().script_kobal(KOBAL_CREATE_DYNAMIC_PARTITION, {2});
    staging().set_pending_statuses(KOBAL_CREATE_DYNAMIC_PARTITION, {2, 1, 0});

    EXPECT_NE(send(KOBAL_CREATE_DYNAMIC_PARTITION, 14, 9), 0);
    EXPECT_EQ(staging().kobal_requests(KOBAL_GET_STATUS).size(), 2u);
    EXPECT_EQ(IPMIReqBuf.ResponseBuffer[2], 1) << "the poll leaves the command's status in the request record";
}

// The fixture leaves the session inactive. The pending code 2 is handed back as it is, and the
// stored error tells the caller why no poll was made.
TEST_F(KobalRequest, WithoutASessionAPendingCommandIsNotPolled) {
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {2});
    EXPECT_EQ(send(KOBAL_GET_PARTITION_INFO, 9, 14), 2);
    EXPECT_THAT(staging().kobal_requests(KOBAL_GET_STATUS), IsEmpty());
    EXPECT_EQ(kobal_->getTrakoError(), TRAKO_NOSESSION);
}

TEST_F(KobalRequest, PollingGivesUpAfterThreeThousandPendingStatuses) {
    kobal_->m_session = {0x0007, true, 0, 0};
    staging().script_kobal(KOBAL_DELETE_DYNAMIC_PARTITION, {2});
    // One status more than the limit, so that polling ends because of its own count and not
    // because the statuses ran out.
    staging().set_pending_statuses(KOBAL_DELETE_DYNAMIC_PARTITION, std::vector<uint8_t>(3001, 2));

    EXPECT_EQ(send(KOBAL_DELETE_DYNAMIC_PARTITION, 11, 11), 2);
    EXPECT_EQ(staging().kobal_requests(KOBAL_GET_STATUS).size(), 3000u);
    // At 1000 ms each, these waits let a command stay pending for 50 minutes before the request
    // gives up.
    EXPECT_EQ(SleepRecorder::waits_ms().size(), 3000u);
}

TEST_F(KobalRequest, AControllerStillProcessingIsWaitedForAndThenPolled) {
    kobal_->m_session = {0x0007, true, 0, 0};
    // The IPMI library itself repeats code 255 up to its retry count (5) before it hands the answer over.
    staging().script_kobal(KOBAL_ATTACH_PARTITIONS, std::vector<uint8_t>(5, 0xFF));
    // A single status 0, so the first poll already finds the command done.
    staging().set_pending_statuses(KOBAL_ATTACH_PARTITIONS, {0});

    EXPECT_EQ(send(KOBAL_ATTACH_PARTITIONS, 13, 7), 0);
    EXPECT_EQ(staging().kobal_requests(KOBAL_ATTACH_PARTITIONS).size(), 5u);
    EXPECT_EQ(staging().kobal_requests(KOBAL_GET_STATUS).size(), 1u);
    // The 2000 ms belong to code 255, which GetErrorCode turns into pending after that wait; the
    // 1000 ms are those of the one poll that follows.
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(2000, 1000));
    EXPECT_THAT(debugLog(), HasSubstr(": ORLIX is processing\n"));
    // The library's configuration: 50 ms between its own attempts.
    EXPECT_THAT(bmc_sim::controller().sleeps_ms(), ElementsAre(50, 50, 50, 50, 50));
}

// ---- the session handle

TEST_F(KobalRequest, ANonZeroHandleInAnySuccessfulAnswerBecomesTheSessionHandle) {
    // 0x1234 is the 4660 that the log line below shows in decimal.
    staging().set_handle(0x1234);
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 0);
    EXPECT_EQ(kobal_->m_session.handle, 0x1234);
    EXPECT_THAT(debugLog(), HasSubstr(": New Kobal Handle = 4660\n"));

    // An answer with handle bytes 0 keeps it; so does a failed one with other bytes.
    staging().set_handle(0);
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 0);
    staging().set_handle(0x9999);
    staging().script_kobal(KOBAL_GET_PARTITION_INDEX_INFO, {1});
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 1);
    EXPECT_EQ(kobal_->m_session.handle, 0x1234);

    // The next request carries it, low byte first (here the status poll, which fills the handle itself).
    kobal_->m_session.bActive = true;
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {2});
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INFO, 9, 14), 0);
    // The controller is still set to handle 0x9999 at this point, yet the poll carries 0x1234: the
    // pending answer before it did not replace the session handle either.
    const auto polls = staging().kobal_requests(KOBAL_GET_STATUS);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].data[1], 0x34);
    EXPECT_EQ(polls[0].data[2], 0x12);
}

// ---- GetErrorCode

struct MappingCase {
    // Completion code as it stands in the answer; result is what GetErrorCode makes of it.
    uint8_t code;
    uint8_t result;
    const char* logged;
};

class ErrorCodeMapping : public TrakoFixture, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(ErrorCodeMapping, MapsAndLogs) {
    const MappingCase& c = GetParam();
    enableDebugLog();
    // Not used below by name. Constructing it after enableDebugLog is what turns logging on, and
    // GetErrorCode is a free function that writes to that log.
    secureKobal kobal{kTrakoNoStartUp};
    _WexoIPMICommandData record{};
    // Byte 2 of an answer is the completion code, after network function and command.
    record.ResponseBuffer[2] = c.code;
    EXPECT_EQ(GetErrorCode(record), c.result);
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n\n"));
    EXPECT_THAT(SleepRecorder::waits_ms(), IsEmpty());
}

// Known codes come back unchanged. Unknown ones such as 0x42 and 0xC1 become 1, so a caller cannot
// tell them from a plain failure; the code itself is found in the log line alone. Code 5 stays 5
// here, while IPMIRequest returns 1 for it.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorCodeMapping,
                         ::testing::Values(MappingCase{0, 0, "ORLIX returned SUCCESS"},
                                           MappingCase{1, 1, "ORLIX returned FAILURE"},
                                           MappingCase{5, 5, "ORLIX returned KOBAL_DISABLED"},
                                           MappingCase{8, 8, "ORLIX returned KOBAL_PARTITIONS_ATTACHED"},
                                           MappingCase{0x42, 1, "Unrecognized ORLIX return code [0x42]"},
                                           MappingCase{0xC1, 1, "Unrecognized ORLIX return code [0xc1]"}),
                         [](const auto& info) { return zpkg_test::hex_case_name("Code", info.param.code); });

// The record is changed along with the return value, so code that reads the completion code from
// the buffer afterwards sees pending too and not 0xFF.
TEST_F(KobalRequest, ProcessingCodeBecomesPendingAfterTwoSeconds) {
    _WexoIPMICommandData record{};
    record.ResponseBuffer[2] = 0xFF;
    EXPECT_EQ(GetErrorCode(record), 2);
    EXPECT_EQ(record.ResponseBuffer[2], 2);
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(2000));
}

// ---- byte dumps

TEST_F(KobalRequest, TheRequestDumpNamesTheSubCommandAndShowsEachByte) {
    // Two different bytes make the order visible: 0xBEEF must appear as 0xef 0xbe. The answers
    // carry handle 0 and so leave it in place for the second request.
    kobal_->m_session.handle = 0xBEEF;
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 0);
    ASSERT_EQ(send(KOBAL_STAGE_AND_UPDATE, 8, 8), 0);
    // A dump is as long as the request: 7 bytes for the first and 8 for the second. The second
    // sub-command has no name in the dump, which leaves two blanks before IPMIRequest. The answer
    // of 13 bytes shows as three leading bytes and ten zeros.
    const auto lines = zpkg_test::lines_of(debugLog());
    EXPECT_THAT(lines, Contains(MatchesRegex(
                           R"(.*kobal_request\.cpp:[0-9]+: Getpartitionindexinfo IPMIRequest\[ 0x30 0xa2 0x03 0xef 0xbe 0x00 0x00\])")));
    EXPECT_THAT(lines, Contains(MatchesRegex(
                           R"(.*kobal_request\.cpp:[0-9]+:  IPMIRequest\[ 0x30 0xa2 0x26 0xef 0xbe 0x00 0x00 0x00\])")));
    // The response as received: network function, command, completion code, handle bytes and the rest.
    EXPECT_THAT(lines, Contains(MatchesRegex(R"(.*:  IPMIResponse\[ 0x31 0xa2 0x00( 0x00){10}\])")));
}

TEST_F(KobalRequest, WithTheDebugLogOffNothingIsWritten) {
    // The fixture has already logged its own start-up, so the object is destroyed and both the
    // marker file and the log are removed before a new object is constructed. An old log left
    // behind would make the last check fail.
    kobal_.reset();
    ASSERT_EQ(::unlink("qulmdebuglog"), 0);
    ASSERT_EQ(::unlink("TRAKO_DBG.log"), 0);
    kobal_ = std::make_unique<secureKobal>(kTrakoNoStartUp);
    ASSERT_FALSE(bKobalDebugLog);
    ASSERT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 0);
    EXPECT_FALSE(zpkg_test::exists(work_ / "TRAKO_DBG.log"));
}

// ---- plain IPMI requests

TEST_F(KobalRequest, ACommandNeverAnsweredIsTriedTenTimesTwoSecondsApart) {
    // As many missing answers as there are tries; with fewer, a later try would be answered and
    // the call would succeed.
    bmc_sim::controller().script(bmc_sim::Script{.no_answer = true}, 10);
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = 0x30;
    record.RequestBuffer[1] = 0xBD;
    // Network function and command alone, with no data bytes.
    record.RequestLength = 2;
    record.ResponseLength = 30;
    EXPECT_FALSE(ProcessIPMICommand(record));
    EXPECT_EQ(bmc_sim::controller().requests_for(0x30, 0xBD).size(), 10u);
    // Ten waits for ten tries, so the last try is followed by a pause as well, unlike the nine
    // pauses of a busy Kobal request. A silent controller costs the caller 20 seconds.
    EXPECT_EQ(SleepRecorder::waits_ms(), std::vector<uint64_t>(10, 2000));
    const std::string log = debugLog();
    const size_t start = log.find(": ProcessIPMICommand Start\n");
    const size_t end = log.find(": ProcessIPMICommand END\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LT(start, end);
    EXPECT_THAT(log, Not(HasSubstr("ProcessIPMICommand Passed")));
}

// The return value says that an answer arrived, not that the command succeeded. A caller has to
// look at ResponseBuffer[2] itself, which here holds 0xC1 although the call returned true.
TEST_F(KobalRequest, ACommandIsAnsweredWhateverItsCompletionCode) {
    staging().script(0x30, 0xA9, {0xC1});
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = 0x30;
    record.RequestBuffer[1] = 0xA9;
    record.RequestBuffer[2] = 0x1E;
    record.RequestLength = 3;
    record.ResponseLength = 30;
    EXPECT_TRUE(ProcessIPMICommand(record));
    EXPECT_EQ(record.ResponseBuffer[2], 0xC1);
    EXPECT_THAT(SleepRecorder::waits_ms(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": ProcessIPMICommand Passed\n"));
    EXPECT_TRUE(ProcessIPMIReuestResponseUsingWexoIPMI(record));
    // One request from each of the two calls: an error code does not lead to a repeat.
    EXPECT_EQ(staging().requests_for(0x30, 0xA9).size(), 2u);
}

TEST_F(KobalRequest, OemRequestsCarryTheirCommandValueAndLengths) {
    staging().set_data(0x30, OEM_KOBAL_TYPE, {1, 0, 0});
    IPMIReqBuf = _WexoIPMICommandData{};
    EXPECT_EQ(OEMIPMIRequest(OEM_KOBAL_TYPE, 0, IPMIReqBuf, 4, 6), 0);
    const auto sent = staging().requests_for(0x30, OEM_KOBAL_TYPE);
    ASSERT_EQ(sent.size(), 1u);
    // Request length 4 covers network function, command and these two data bytes.
    EXPECT_THAT(sent[0].data, ElementsAre(0, 0));
    // Answer data starts at byte 3, after network function, command and completion code. With
    // three data bytes that makes the response length of 6.
    EXPECT_EQ(IPMIReqBuf.ResponseBuffer[3], 1);
    EXPECT_EQ(IPMIReqBuf.ResponseLength, 6u);
}

TEST_F(KobalRequest, ColdResetIsTheStandardRequest) {
    EXPECT_EQ(rstOrlix(), 0);
    const auto sent = bmc_sim::controller().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].netfn, 0x06);
    EXPECT_EQ(sent[0].cmd, 0x02);
    EXPECT_THAT(sent[0].data, IsEmpty());

    // Enough missing answers for ten tries in a row, so that no later try is answered.
    bmc_sim::controller().script(bmc_sim::Script{.no_answer = true}, 10);
    EXPECT_EQ(rstOrlix(), 1);
    EXPECT_THAT(debugLog(), HasSubstr(": TILQIPMCommand ERROR from Orlix reset\n"));
}

TEST_F(KobalRequest, GenericResetRequestUsesItsOwnNetworkFunction) {
    _WexoIPMICommandData record{};
    // The controller's 0xC1 is no code GetErrorCode knows, so it comes back as 1. The request is
    // sent once, since an answer with an error is still an answer.
    EXPECT_EQ(OEMIPMIRequestOrlixReset(0x42, record, 2, 3), 1) << "nobody answers network function 0x0B";
    EXPECT_EQ(bmc_sim::controller().requests_for(0x0B, 0x42).size(), 1u);
    EXPECT_THAT(debugLog(), HasSubstr(": Unrecognized ORLIX return code [0xc1]\n"));
}

// ---- the IPMI library

TEST_F(KobalRequest, TheLibraryGetsItsConfigurationAndIsReleased) {
    // The values are read back from the IPMI library, so this checks what it was really given.
    // RetryCount and RetryInterval are behind the five sends and the 50 ms sleeps of the test with
    // a controller still processing.
    const _WexoIPMIConfiguration configuration =
        WexoIPMISessionHandler::GetInstance()->GetApplicationDefaultConfiguration();
    EXPECT_EQ(configuration.PollingInterval, 60u);
    EXPECT_EQ(configuration.PollingCount, 5u);
    EXPECT_EQ(configuration.RetryCount, 5u);
    EXPECT_EQ(configuration.RetryInterval, 50u);
    EXPECT_THAT(debugLog(), HasSubstr(": Intialization of Wexo IPMI Library successful\n"));

    EXPECT_EQ(ReleaseWexoIPMILibrary(), 0);
    EXPECT_EQ(pWexoIPMILibHandle, nullptr);
    // The device must be closed as well; a null handle alone would not show that.
    EXPECT_EQ(bmc_sim::controller().open_descriptors(), 0u);
    // Without the library nothing is sent, and nothing breaks.
    EXPECT_EQ(send(KOBAL_GET_PARTITION_INDEX_INFO, 7, 13), 1);
    // The count covers the whole test, so neither starting nor releasing the library sends a
    // request.
    EXPECT_EQ(bmc_sim::controller().send_attempts(), 0u);
}

TEST_F(KobalRequest, ALibraryWithoutADeviceIsReported) {
    // The fixture has already started the library, so it is released first and the next start has
    // to look for a device again.
    ReleaseWexoIPMILibrary();
    bmc_sim::controller().set_nodes({});
    EXPECT_NE(InitWexoIPMILibrary(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": Intialization of Wexo IPMI Library failed\n"));
}

}  // namespace
