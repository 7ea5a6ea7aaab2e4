// Stage-and-update requests and the maintenance service's state against the simulated controller.
#include "test_support/bmc_kobal/stage_update.h"
#include "yrsa_Trako/tests/kobal_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using bmc_kobal::stage_update;
using bmc_staging::staging;
using zpkg_test::SleepRecorder;

namespace {

// pollForStatus returns an unsigned number, so its failure value is 0xFFFFFFFF. A check for a
// negative result would not see it.
constexpr uint32_t kFailed = static_cast<uint32_t>(-1);

// Fixture for the requests under sub-command 38. A test scripts the simulated controller's
// answers, calls the library, and compares the bytes sent, the pauses taken and the log.
class StageAndUpdate : public KobalFixture {
protected:
    // The simulated state is shared between tests, so answers scripted by an earlier test must be
    // cleared first.
    StageAndUpdate() { stage_update().reset(); }

    // Hides the base's function to clear the recorded pauses once the session is open. The waits a
    // test counts then come from its own calls alone.
    void openSession() {
        KobalFixture::openSession();
        SleepRecorder::reset();
    }
    // Data bytes of the sub-command 38 requests since the session began.
    std::vector<bmc_sim::Bytes> sent() const {
        // The data starts with the sub-command, 0x26 for 38, followed by two session bytes and the
        // function byte. The list keeps growing during a test, so later checks use an index or a
        // difference in size.
        std::vector<bmc_sim::Bytes> data;
        for (const auto& entry : requests(KOBAL_STAGE_AND_UPDATE)) data.push_back(entry.data);
        return data;
    }
};

// The answer is inverted: 0 means offered, 1 means not offered. A refused request also gives
// false, and only the log tells the two apart.
TEST_F(StageAndUpdate, SingleCommandMethodIsOfferedWhenByteTwoIsZero) {
    openSession();
    EXPECT_TRUE(kobal_->checkIfQuorvinPlusIPMISupported());
    EXPECT_THAT(sent(), ElementsAre(ElementsAre(0x26, kH0, kH1, 0x01, 0, 0)));
    // Six data bytes plus two make the request length of 8.
    EXPECT_EQ(requests(KOBAL_STAGE_AND_UPDATE).at(0).request_length, 8u);
    EXPECT_THAT(debugLog(), HasSubstr(": checkIfQuorvinPlusIPMISupported IPMI is success and also GUID check is enabled\n"));

    stage_update().set_capability(1);
    EXPECT_FALSE(kobal_->checkIfQuorvinPlusIPMISupported());
    EXPECT_THAT(debugLog(),
                HasSubstr(": checkIfQuorvinPlusIPMISupported IPMI Command is false and also GUID check is false\n"));

    staging().script_kobal(KOBAL_STAGE_AND_UPDATE, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->checkIfQuorvinPlusIPMISupported());
    EXPECT_THAT(debugLog(), HasSubstr(": checkIfQuorvinPlusIPMISupported Command is failed\n"));
}

// Bit 0x02 decides for the signature whether or not 0x01 is set as well. Without it the result is
// SHA-256, be it announced, not announced, or the query refused.
TEST_F(StageAndUpdate, VerificationMethodPrefersTheSignatureAndFallsBackToSha256) {
    openSession();
    const struct {
        uint8_t bits;
        digestType method;
        const char* logged;
    } cases[] = {
        {0x03, DIGEST_SIGNATURE, "QuerySupportedSecurtyMethod IPMI is success and also GPG is Supported"},
        {0x02, DIGEST_SIGNATURE, "QuerySupportedSecurtyMethod IPMI is success and also GPG is Supported"},
        {0x01, DIGEST_SHA256, "QuerySupportedSecurtyMethod IPMI is success and also SHA256 is Supported"},
        {0x00, DIGEST_SHA256, "QuerySupportedSecurtyMethod IPMI is success and setting default as SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bits));
        stage_update().set_security_methods(c.bits);
        // The log only grows, and the first two cases expect the same line. Looking only at the
        // text added since this point keeps an earlier case's line from passing for this one.
        const size_t before = debugLog().size();
        EXPECT_EQ(kobal_->QuerySupportedSecurtyMethod(), c.method);
        EXPECT_THAT(debugLog().substr(before), HasSubstr(std::string(": ") + c.logged + "\n"));
    }
    EXPECT_THAT(sent().at(0), ElementsAre(0x26, kH0, kH1, 0x20, 0, 0));

    staging().script_kobal(KOBAL_STAGE_AND_UPDATE, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->QuerySupportedSecurtyMethod(), DIGEST_SHA256) << "a failed query";
}

// No session is opened here. Each of the four calls must fail by itself, or fall back to SHA-256,
// before anything reaches the controller, hence the empty journal.
TEST_F(StageAndUpdate, QueriesWithoutASessionSendNothing) {
    EXPECT_FALSE(kobal_->checkIfQuorvinPlusIPMISupported());
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_EQ(kobal_->QuerySupportedSecurtyMethod(), DIGEST_SHA256);
    EXPECT_EQ(kobal_->pollForStatus(), kFailed);
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_FALSE(kobal_->sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_THAT(staging().journal(), IsEmpty());
    const std::string log = debugLog();
    // The first two calls share this message and the last two share the other, so each is counted
    // twice.
    EXPECT_EQ(zpkg_test::count_of(log, ": No Active Session to check GUID Compatibility\n"), 2u);
    EXPECT_THAT(log, HasSubstr(": checkIfQuorvinPlusIPMISupported Command is failed\n"));
    EXPECT_THAT(log, HasSubstr(": QuerySupportedSecurtyMethod Command is failed\n"));
    EXPECT_EQ(zpkg_test::count_of(log, ": No Active Session to perform Stage/Update\n"), 2u);
    EXPECT_THAT(log, HasSubstr(": Polling Command is failed\n"));
    EXPECT_THAT(log, HasSubstr(": Stage or Update Command is failed\n"));
}

// The function byte is 0x04 for true and 0x02 for false. The last byte is 1 for a signature only:
// SHA-256 and MD5 both send 0.
TEST_F(StageAndUpdate, StageRequestCarriesFunctionAndSignatureFlag) {
    openSession();
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(true, DIGEST_SIGNATURE));
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_SHA256));
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_MD5));
    EXPECT_THAT(sent(), ElementsAre(ElementsAre(0x26, kH0, kH1, 0x04, 0x00, 0x01),
                                    ElementsAre(0x26, kH0, kH1, 0x02, 0x00, 0x00),
                                    ElementsAre(0x26, kH0, kH1, 0x02, 0x00, 0x00)));
    EXPECT_THAT(debugLog(),
                HasSubstr(": sendIPMICommandToStageAndUpdate: Stage or StageUpdate Successful & reboot not required\n"));
    // Nothing was scripted, and the simulator's default answer ends the request at once, without a
    // poll or a repeat.
    EXPECT_THAT(SleepRecorder::waits_ms(), IsEmpty());
}

TEST_F(StageAndUpdate, AcceptedStageIsPolledToItsEnd) {
    openSession();
    // Answer 2 means accepted but not finished, which makes the library poll with function 0x08.
    stage_update().script_stage_answers({2});
    // Status 2 means still running, and a pause follows it. 2, 2, 0 therefore gives three polls
    // but only two waits of 2000 ms.
    stage_update().script_statuses({2, 2, 0});
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
    EXPECT_THAT(stage_update().functions(), ElementsAre(0x04, 0x08, 0x08, 0x08));
    EXPECT_THAT(sent().at(1), ElementsAre(0x26, kH0, kH1, 0x08, 0, 0));
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(2000, 2000));
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": Pending Staging/Update in Progress\n"), 2u);
    EXPECT_THAT(debugLog(), HasSubstr(":  Polling Success\n"));

    // Staged, and a reboot is required: done all the same.
    stage_update().script_statuses({3});
    // The scripted stage answer 2 still holds, so this request is polled too. Status 3 makes the
    // poll return 1, which counts as success.
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_SHA256));
    // A failed poll fails the stage request.
    stage_update().script_statuses({38});
    EXPECT_FALSE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_SHA256));
    EXPECT_EQ(kobal_->getTrakoError(), 66);
}

// Each of these answers is final and has its own message, so the request is neither repeated nor
// polled.
TEST_F(StageAndUpdate, RefusedStageFailsWithTheNumberOfItsReason) {
    const struct {
        uint8_t answer;
        eTrakoErrorCode error;
        const char* logged;
    } cases[] = {
        {1, 66, "sendIPMICommandToStageAndUpdate request Not Accepted and Stage Only Failed"},
        {5, 67, "sendIPMICommandToStageAndUpdate: Stage or StageUpdate not supported for this device"},
        {6, 68, "sendIPMICommandToStageAndUpdate: Orlix update required"},
        {7, 55, "sendIPMICommandToStageAndUpdate: Qoro is disabled "},
    };
    openSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        stage_update().script_stage_answers({c.answer});
        const size_t before = debugLog().size();
        EXPECT_FALSE(kobal_->sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
        EXPECT_EQ(kobal_->getTrakoError(), c.error);
        const std::string log = debugLog().substr(before);
        EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
        EXPECT_THAT(log, HasSubstr(": Stage or Update Command is failed\n"));
    }
    // The functions of all four cases are collected here. A single 0x08 among them would be a
    // status poll after a refusal.
    EXPECT_THAT(stage_update().functions(), Each(0x04)) << "no status poll";

    // A refusal by completion code gives 66, the same number as answer 1; the log line is what
    // differs.
    staging().script_kobal(KOBAL_STAGE_AND_UPDATE, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
    EXPECT_EQ(kobal_->getTrakoError(), 66);
    EXPECT_THAT(debugLog(), HasSubstr(": Stage and Update Command is failed\n"));
}

TEST_F(StageAndUpdate, UnusableAnswersAreRepeatedTenTimesAtMost) {
    openSession();
    // An answer the protocol does not name, then one it does: asked again after a pause.
    stage_update().script_stage_answers({0, 8, 4});
    // Answers 0 and 8 are each followed by a pause and a new request, and 4 ends the loop with
    // success: three requests, two waits.
    ASSERT_TRUE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_SHA256));
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(2000, 2000));

    SleepRecorder::reset();
    // The last scripted answer goes on being given, so a single 0 makes every try unusable and
    // drives the loop to its limit.
    stage_update().script_stage_answers({0});
    // The requests of the first half are still in the list, so only the difference is counted: one
    // request and ten repeats, with a pause before each repeat.
    const size_t before = sent().size();
    EXPECT_FALSE(kobal_->sendIPMICommandToStageAndUpdate(false, DIGEST_SHA256));
    EXPECT_EQ(kobal_->getTrakoError(), 66);
    EXPECT_EQ(sent().size() - before, 11u) << "the request and ten repeats";
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAre(2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000));
}

// 0 and 4 end the poll with 0, 3 ends it with 1, and 1, 5, 6, 7 and 38 end it as failed. 2 and the
// unknown 9 lead to a pause and another poll, so {9, 9, 3} takes two waits and returns 1.
TEST_F(StageAndUpdate, StatusPollEndsAtItsFinalStates) {
    const struct {
        std::vector<uint8_t> statuses;
        uint32_t result;
        size_t waits;
        const char* logged;
    } cases[] = {
        {{2, 2, 0}, 0, 2, " Polling Success"},
        {{3}, 1, 0, "Success Update Staged and Reboot Required"},
        {{4}, 0, 0, "Success Update Applied or Update Staged: Reboot not Required"},
        {{1}, kFailed, 0, " Polling Failed"},
        {{5}, kFailed, 0, "Not Supported: Device or Actaion not supported"},
        {{6}, kFailed, 0, "Orlix firmware Update Required"},
        {{7}, kFailed, 0, "Qoro is Disabled"},
        {{38}, kFailed, 0, "SHA256 Checksum match Failed"},
        {{9, 9, 3}, 1, 2, "Unknow return code and continue to poll again"},
    };
    openSession();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.statuses.front()));
        stage_update().script_statuses(c.statuses);
        SleepRecorder::reset();
        const size_t before = debugLog().size();
        EXPECT_EQ(kobal_->pollForStatus(), c.result);
        EXPECT_THAT(SleepRecorder::waits_ms(), SizeIs(c.waits));
        const std::string log = debugLog().substr(before);
        EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
        // This line is about the request having been answered, not about the update: it is
        // expected for the failed statuses as well.
        EXPECT_THAT(log, HasSubstr(": Stage or Update KOBAL command Is successful \n"));
    }
}

TEST_F(StageAndUpdate, StatusPollWithAnErrorCodeEveryTimeGivesUp) {
    openSession();
    // The request layer sends an overrun answer again by itself and then passes it on as answered.
    staging().script_kobal(KOBAL_STAGE_AND_UPDATE, std::vector<uint8_t>(200, 16));
    EXPECT_EQ(kobal_->pollForStatus(), kFailed);
    // The poll gives up after ten pauses, the same limit as for the stage request.
    EXPECT_THAT(SleepRecorder::waits_ms(), SizeIs(10));
    EXPECT_THAT(SleepRecorder::waits_ms(), Each(2000));
    EXPECT_THAT(debugLog(), Not(HasSubstr("Polling Success")));
}

// No session is opened, and one call sends one request. The unknown state 9 returns 0 just like
// the ready state, and only the missing log line tells them apart.
TEST_F(StageAndUpdate, MaintenanceServiceStateIsOneRequestPerCall) {
    const struct {
        uint8_t state;
        int32_t result;
        const char* logged;  // nullptr: none of the state lines
    } cases[] = {
        {0, 0, "Qoro is  Ready..."},       {1, 1, "Qoro is not Ready..."}, {2, 2, "Qoro is Reloading..."},
        {3, 3, "Qoro is Disabled..."},     {4, 4, "Qoro is Recovering..."}, {5, 5, "Qoro is In use..."},
        {9, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        stage_update().script_maintenance_states({c.state});
        const size_t before = debugLog().size();
        EXPECT_EQ(kobal_->pollForQoroStatus(), c.result);
        const std::string log = debugLog().substr(before);
        if (c.logged != nullptr) {
            EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("Qoro is")));
        }
    }
    // This query goes out under its own command, 0xA9, not as a sub-command of the session
    // protocol. Seven requests for seven cases show that no state is asked for again.
    auto asked = bmc_sim::controller().requests_for(0x30, 0xA9);
    ASSERT_THAT(asked, SizeIs(7)) << "no session needed";
    EXPECT_THAT(asked[0].data, ElementsAre(0x1E));

    // With the IPMI library released no command can be sent, and the result is -1, which differs
    // from the states 0 to 5. It comes last because the cases above need the library.
    ReleaseWexoIPMILibrary();
    EXPECT_EQ(kobal_->pollForQoroStatus(), -1);
    EXPECT_THAT(debugLog(), HasSubstr(": IPMI Command ERROR\n"));
}

// The simulator's default answer is the one that counts as success; 4 is answered properly but
// still gives false.
TEST_F(StageAndUpdate, VacResetRequestIsTrueForNineOnly) {
    openSession();
    EXPECT_TRUE(kobal_->StagevACResetRequestSIPMI());
    EXPECT_THAT(sent(), ElementsAre(ElementsAre(0x26, kH0, kH1, 0x40, 0, 0)));
    stage_update().set_vac_answer(4);
    EXPECT_FALSE(kobal_->StagevACResetRequestSIPMI());

    // Without a session the request still goes out, and the controller refuses it.
    ASSERT_TRUE(kobal_->EndKobalSession());
    // Clears the stored error, so that the 66 below must come from this request and not from an
    // earlier one.
    kobal_->storeErrorInfo(0);
    EXPECT_FALSE(kobal_->StagevACResetRequestSIPMI());
    EXPECT_EQ(kobal_->getTrakoError(), 66);
    EXPECT_THAT(debugLog(), HasSubstr(": Stage or Update Command is failed\n"));
    // Two requests with a session and one without: the third reached the controller too, unlike
    // the queries that stop when there is no session.
    EXPECT_THAT(stage_update().functions(), SizeIs(3));
}

}  // namespace
