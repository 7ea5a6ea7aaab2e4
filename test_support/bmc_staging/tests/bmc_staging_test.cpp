// The staging handler set, driven through the IPMI library as the staging library drives it.
#include "test_support/bmc_staging/bmc_staging.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using bmc_staging::staging;

namespace {

// Fixture that gives each test a freshly reset controller with the staging handlers on it, and
// reaches them through the real library call rather than by calling a handler directly.
class StagingSim : public ::testing::Test {
protected:
    // The order matters: resetting the controller drops its handlers, so the staging reset that
    // registers them must come second, and the library starts only once both are done. runner_ is
    // declared before runner_guard_, so it exists when the guard takes it and outlives it.
    StagingSim() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        staging().reset();
        EXPECT_EQ(library_.Initialize(&kConfiguration), 0u);
    }
    ~StagingSim() override { library_.Release(); }

    struct Answer {
        uint8_t code = 0;
        bmc_sim::Bytes data;  // after the completion code
    };

    // Packs network function, command and data into one request and counts all of them in
    // RequestLength, so five data bytes give a length of 7. In the response, byte 2 is the
    // completion code and data starts at byte 3; a response of three bytes or fewer leaves the
    // data empty.
    Answer send(uint8_t netfn, uint8_t cmd, std::initializer_list<uint8_t> data) {
        _WexoIPMICommandData record{};
        record.RequestBuffer[0] = netfn;
        record.RequestBuffer[1] = cmd;
        size_t i = 2;
        for (uint8_t byte : data) record.RequestBuffer[i++] = byte;
        record.RequestLength = static_cast<uint32_t>(i);
        EXPECT_EQ(library_.IPMIRequest(&record), 0u);
        Answer answer{record.ResponseBuffer[2], {}};
        for (uint32_t j = 3; j < record.ResponseLength; ++j) answer.data.push_back(record.ResponseBuffer[j]);
        return answer;
    }

    static constexpr _WexoIPMIConfiguration kConfiguration = {60, 5, 5, 50, 0, 0};
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    WexoIPMIInterfaceImpl library_;
};

TEST_F(StagingSim, KobalAnswersEchoTheHandleAndFillTheTableLength) {
    staging().set_handle(0x1234);
    // A response length of 13 less network function, command and completion code leaves 10 data
    // bytes: the handle, low byte first, and eight zeros.
    Answer answer = send(0x30, 0xA2, {3, 0x34, 0x12, 0, 0});  // Getpartitionindexinfo: response length 13
    EXPECT_EQ(answer.code, 0);
    EXPECT_THAT(answer.data, ElementsAre(0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0));

    // Sub-commands the table gives no length still carry the handle.
    EXPECT_THAT(send(0x30, 0xA2, {48}).data, ElementsAre(0x34, 0x12));

    // This copy is taken before the empty request below, so it holds two entries.
    const auto journal = staging().journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].sub(), 3);
    EXPECT_EQ(journal[0].request_length, 7u);
    EXPECT_THAT(journal[0].data, ElementsAre(3, 0x34, 0x12, 0, 0));
    EXPECT_EQ(journal[0].response_data.size(), 10u);
    EXPECT_EQ(send(0x30, 0xA2, {}).code, 0xC7) << "no sub-command byte";
}

TEST_F(StagingSim, ScriptedCodesAreAnsweredInOrderPerSubCommand) {
    // Each sub-command has its own queue: the requests for 5 and 7 in between take nothing from
    // the two codes waiting for 4.
    staging().script_kobal(4, {3, 3});
    staging().script_kobal(5, {1});
    EXPECT_EQ(send(0x30, 0xA2, {5}).code, 1);
    EXPECT_EQ(send(0x30, 0xA2, {4}).code, 3);
    EXPECT_EQ(send(0x30, 0xA2, {7}).code, 0);
    EXPECT_EQ(send(0x30, 0xA2, {4}).code, 3);
    EXPECT_EQ(send(0x30, 0xA2, {4}).code, 0);
    EXPECT_EQ(staging().kobal_requests(4).size(), 3u);
}

TEST_F(StagingSim, GetStatusReportsThePendingStatusesOfTheAskedSubCommand) {
    staging().set_handle(0x0102);
    staging().set_pending_statuses(7, {2, 1});
    EXPECT_THAT(send(0x30, 0xA2, {10, 2, 1, 7, 0, 0}).data, ElementsAre(0x02, 0x01, 2, 0));
    // Asking about sub-command 4 must not use up a status of 7, whose second one, 1, is still
    // there for the next poll.
    EXPECT_THAT(send(0x30, 0xA2, {10, 2, 1, 4, 0, 0}).data, ElementsAre(0x02, 0x01, 0, 0)) << "nothing pending";
    EXPECT_THAT(send(0x30, 0xA2, {10, 2, 1, 7, 0, 0}).data, ElementsAre(0x02, 0x01, 1, 0));
    EXPECT_THAT(send(0x30, 0xA2, {10, 2, 1, 7, 0, 0}).data, ElementsAre(0x02, 0x01, 0, 0));
}

TEST_F(StagingSim, HandlersRunForAcceptedCommandsOnly) {
    int runs = 0;
    staging().on_kobal(0, [&](const bmc_sim::Request&) {
        ++runs;
        staging().set_handle(0x0A0B);  // a session handler hands out a new handle
        return bmc_sim::Response{0, {0x55}};
    });
    // Code 1 refuses the first request and code 2 leaves the second pending; the third finds the
    // script empty and gets the handler's data behind the handle.
    staging().script_kobal(0, {1, 2});
    EXPECT_EQ(send(0x30, 0xA2, {0}).code, 1);
    EXPECT_EQ(runs, 0);
    Answer pending = send(0x30, 0xA2, {0});
    EXPECT_EQ(pending.code, 2);
    EXPECT_EQ(runs, 1) << "a pending command is carried out";
    Answer done = send(0x30, 0xA2, {0});
    EXPECT_EQ(done.code, 0);
    EXPECT_THAT(done.data, ElementsAre(0x0B, 0x0A, 0x55));
}

TEST_F(StagingSim, OtherCommandsHaveDefaultsDataAndScripts) {
    EXPECT_EQ(send(0x30, 0xBD, {}).data.at(5), bmc_staging::kDefaultGenerationCode);
    staging().set_generation_code(0x61);
    EXPECT_EQ(send(0x30, 0xBD, {}).data.at(5), 0x61);
    EXPECT_EQ(send(0x06, 0x59, {0, 0xEA, 0, 0}).data.at(8), bmc_staging::kDefaultPowerSupplyCount);
    EXPECT_EQ(send(0x30, 0xBF, {4}).data.size(), 20u);
    EXPECT_THAT(send(0x30, 0xAD, {0}).data, ElementsAre(0, 0, 0));
    staging().set_data(0x30, 0xAE, {2, 0, 0});
    EXPECT_THAT(send(0x30, 0xAE, {0}).data, ElementsAre(2, 0, 0));
    // The scripted code serves one request only, yet both requests are journalled, hence the count
    // of 2 below.
    staging().script(0x06, 0x02, {0xCC});
    EXPECT_EQ(send(0x06, 0x02, {}).code, 0xCC);
    Answer reset = send(0x06, 0x02, {});
    EXPECT_EQ(reset.code, 0);
    EXPECT_THAT(reset.data, IsEmpty());
    EXPECT_EQ(staging().requests_for(0x06, 0x02).size(), 2u);
}

}  // namespace
