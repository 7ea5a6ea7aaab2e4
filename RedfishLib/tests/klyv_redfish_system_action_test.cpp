/*
 * Runs the clean-up of firmware jobs and the system restart against a simulated controller and
 * checks the exact traffic they cause. A test gives the simulator a scenario, builds the action
 * from the fixture's connection, calls it, and then compares the result code and the recorded
 * requests, for the queue cases also the log. The scenario has to be in place before the call,
 * because the answers come from it. A refused request is reported as 0xE000 plus its HTTP status.
 */
#include "RedfishLib/klyv_redfish_system_action.h"

#include "RedfishLib/tests/redfish_sim_fixture.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace res = zpkg_test::redfish_resources;

class SystemActionTest : public redfish_test::SimulatedControllerTest {
protected:
    // Flattens the recorded requests to "METHOD path" lines in their recorded order, so one
    // comparison covers method, target and sequence.
    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        for (const auto& r : sim->Requests())
            lines.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return lines;
    }
    bool LogHas(const std::string& text) const { return log->text().find(text) != std::string::npos; }
};

struct QueueCase {
    // Becomes part of the test's name, so it must be unique in the suite and hold only letters,
    // digits or underscores.
    const char* name;
    // Job id, job type and the status given to a DELETE of that job. The GET that reads the job is
    // not affected: a job with 500 is still read and its type recognised.
    std::vector<std::tuple<std::string, std::string, int>> jobs;
    uint32_t result;
    std::vector<std::string> requests;
};

class JobQueueTest : public SystemActionTest, public ::testing::WithParamInterface<QueueCase> {};

const std::string kJobs = res::kControllerJobsPath;

TEST_P(JobQueueTest, DeletesTheFirmwareUpdateJobsOfTheQueue) {
    sim->SetScenario({{"job_queue", res::JobQueue(GetParam().jobs)}});
    KlyvImplRedfishSystemAction action(connection);
    EXPECT_EQ(action.DeleteFirmwareUpdateJobs(), GetParam().result);
    EXPECT_THAT(RequestLines(), ElementsAreArray(GetParam().requests));
    // ElementsAre with one value also fails on a second Authorization header, so the token must be
    // sent exactly once per request.
    for (const auto& r : sim->Requests())
        EXPECT_THAT(zpkg_test::HeaderValues(r, "Authorization"), ElementsAre(std::string("bearer ") + redfish_test::kToken));
    // The code is logged in decimal, so 0xE011 is looked for as 57361.
    EXPECT_TRUE(LogHas("Ret code = " + std::to_string(GetParam().result)));
}

// One failed deletion does not end the walk, and the result is then 0xE011 rather than a code
// built from the 500. The job type must match as a whole: FirmwareUpdateStaged is left in place
// although it begins with FirmwareUpdate. A 204 counts as success just like a 200.
INSTANTIATE_TEST_SUITE_P(
    Queues, JobQueueTest,
    ::testing::Values(
        QueueCase{"FailedDeletionsStillVisitEveryMember",
                  {{"JID_1", "FirmwareUpdate", 500}, {"JID_2", "RAIDConfiguration", 200}, {"JID_3", "FirmwareUpdate", 500}},
                  0xE011,
                  {"GET " + kJobs, "GET " + kJobs + "/JID_1", "DELETE " + kJobs + "/JID_1", "GET " + kJobs + "/JID_2",
                   "GET " + kJobs + "/JID_3", "DELETE " + kJobs + "/JID_3"}},
        QueueCase{"OtherJobTypesAreLeftAlone",
                  {{"JID_1", "RAIDConfiguration", 200}, {"JID_2", "FirmwareUpdateStaged", 200}},
                  0,
                  {"GET " + kJobs, "GET " + kJobs + "/JID_1", "GET " + kJobs + "/JID_2"}},
        QueueCase{"FirmwareJobsAreDeleted",
                  {{"JID_1", "FirmwareUpdate", 200}, {"JID_2", "FirmwareUpdate", 204}},
                  0,
                  {"GET " + kJobs, "GET " + kJobs + "/JID_1", "DELETE " + kJobs + "/JID_1", "GET " + kJobs + "/JID_2",
                   "DELETE " + kJobs + "/JID_2"}},
        QueueCase{"AnEmptyQueueDeletesNothing", {}, 0, {"GET " + kJobs}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemActionTest, ARefusedQueueReadIsTheResultAndNothingIsDeleted) {
    Answer("GET", kJobs, {{"status", 400}, {"json", {{"error", "%s%n"}}}});
    KlyvImplRedfishSystemAction action(connection);
    EXPECT_EQ(action.DeleteFirmwareUpdateJobs(), 0xE000u + 400);
    EXPECT_THAT(RequestLines(), ElementsAre("GET " + kJobs));
}

TEST_F(SystemActionTest, RestartPostsAForcedResetToTheResetAction) {
    sim->SetScenario({{"routes", {res::ResetActionRoute(204)}}});
    KlyvImplRedfishSystemAction action(connection);
    EXPECT_EQ(action.RestartSystem(), 0u);
    // A new scenario keeps the requests recorded so far, which is why two are expected below.
    sim->SetScenario({{"routes", {res::ResetActionRoute(409)}}});
    EXPECT_EQ(action.RestartSystem(), 0xE000u + 409);
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], res::kResetActionPath);
        // Compared byte for byte, so the tabs and line feeds of the printed JSON are part of the
        // expectation.
        EXPECT_EQ(r["body"], "{\n\t\"ResetType\":\t\"ForceRestart\"\n}");
        EXPECT_THAT(zpkg_test::HeaderValues(r, "Content-Type"), ElementsAre("application/json"));
        EXPECT_THAT(zpkg_test::HeaderValues(r, "Authorization"), ElementsAre(std::string("bearer ") + redfish_test::kToken));
    }
}

}  // namespace
