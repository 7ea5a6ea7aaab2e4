#include "RedfishLib/klyv_redfish_software_update.h"

#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_software_inventory.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/tests/slow_transfers.h"
#include "RedfishLib/tests/software_update_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kGenerationByteTavik;
using redfish_test::kKindNimbo;
using redfish_test::kKindOrlix;

constexpr const char* kReadyPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";
constexpr const char* kNimboPath = "/redfish/v1/Managers/bmc";
constexpr const char* kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
constexpr const char* kInstall = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install";
constexpr const char* kAvailable = "/redfish/v1/UpdateService/FirmwareInventory/Available-1";
constexpr const char* kJob = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001";
constexpr const char* kJobService = "/redfish/v1/JobService/Jobs/JID_001";
constexpr const char* kPush = "/redfish/v1/UpdateService/update";
constexpr const char* kMultipartPush = "/redfish/v1/UpdateService/update-multipart";
constexpr const char* kMonitor = "/redfish/v1/TaskService/TaskMonitors/3";

const nlohmann::json kReady = {{"status", 200}, {"json", {{"Status", "Ready"}}}};
const nlohmann::json kNimboReady = {{"status", 200}, {"json", {{"Oem", {{"Zorv", {{"BMCReady", "Ready"}}}}}}}};
const nlohmann::json kDrop = {{"drop", true}};

nlohmann::json Job(const std::string& taskState, const std::string& taskStatus, const std::string& jobState,
                   const std::string& name = "Firmware Update: NVMe drive", const std::string& messageId = "",
                   const std::string& message = "") {
    nlohmann::json zorv = {{"JobState", jobState}};
    if (!messageId.empty()) {
        zorv["MessageId"] = messageId;
        zorv["Message"] = message;
    }
    return {{"status", 200},
            {"json", {{"TaskState", taskState}, {"TaskStatus", taskStatus}, {"Name", name}, {"Oem", {{"Zorv", zorv}}}}}};
}

using redfish_test::Repeat;

// A scripted answer given with another status.
nlohmann::json On(int status, nlohmann::json answer) {
    answer["status"] = status;
    return answer;
}

const nlohmann::json kJobDone = Job("Completed", "OK", "Completed");
// The job service's resource of a job that completed well.
const nlohmann::json kJobServiceDone = {{"status", 200}, {"json", {{"JobState", "Completed"}, {"JobStatus", "OK"}}}};

nlohmann::json Located(int status, const std::string& location) {
    return {{"status", status}, {"headers", {{"Location", location}}}, {"json", nlohmann::json::object()}};
}

class SoftwareUpdateTest : public redfish_test::UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        config.readyPollIntervalSeconds = 30;
        config.maxReadyWaitSeconds = 60;
        connection.readyConfig = &config;
    }

    std::unique_ptr<KlyvImplRedfishSoftwareUpdate> Update(const std::string& install = kInstall,
                                                          const std::string& upload = kInventory) {
        auto update = std::make_unique<KlyvImplRedfishSoftwareUpdate>(connection, kInventory, install, upload, "");
        EXPECT_EQ(update->setBMCType(), 0u);
        zpkg_test::SleepRecorder::reset();
        return update;
    }

    // The requests of one method and path.
    std::vector<nlohmann::json> Sent(const std::string& method, const std::string& path) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : sim->Requests())
            if (r["method"] == method && r["path"] == path) out.push_back(r);
        return out;
    }

    bool NoTokenAnywhere() const {
        return log_.text().find(redfish_test::kToken) == std::string::npos &&
               MessageFile().find(redfish_test::kToken) == std::string::npos;
    }

    // The controller answers its USB NIC status request with `code` for the next `asks` asks made after a 20 s
    // wait, as a controller still resetting, and normally afterwards.
    void BusyForResetAsks(uint8_t code, int asks) {
        bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, bmc_usbnic::Answer{code, {}});
        auto counted = std::make_shared<int>(0);
        zpkg_test::SleepRecorder::set_after_wait([counted, asks](uint64_t ms) {
            if (ms == 20000 && ++*counted == asks + 1) bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, std::nullopt);
        });
    }

    BMCReadyConfig config;
};

// ---- The classic road ----

TEST_F(SoftwareUpdateTest, ClassicRoadUploadsWithTheEtagInstallsAndFollowsTheJob) {
    const nlohmann::json service = {
        {"FirmwareInventory", {{"@odata.id", kInventory}}},
        {"Actions", {{"Oem", {{"#ZorvUpdateService.Install", {{"target", kInstall}}}}}}}};
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", service}}}},
            {"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "\"inv-42\""}}}, {"json", {{"Members", nlohmann::json::array()}}}}}},
            {"POST", kInventory, {Located(201, kAvailable)}},
            {"POST", kInstall, {Located(202, kJob)}},
            {"GET", kJob, {Repeat(Job("Running", "OK", "Running"), 2), Job("completed", "ok", "COMPLETED")}}});
    // The update factory's order: the service's URIs first, then the update object over them.
    KlyvImplRedfishServiceInfo info(kUpdateServicePath, connection);
    KlyvImplRedfishSoftwareUpdate update(connection, info.GetInventoryURL(), info.GetInstallURL(), info.GetUploadURL(),
                                         "");
    zpkg_test::SleepRecorder::reset();
    IKlyvRedfishUpdateJobMessage* message = nullptr;
    EXPECT_EQ(update.InstallPackage(Package(), &message), 0u);
    ASSERT_NE(message, nullptr);
    delete message;

    EXPECT_THAT(RequestLines(),
                ElementsAre("GET /redfish/v1/UpdateService", std::string("POST ") + kReadyPath,
                            std::string("GET ") + kInventory, std::string("POST ") + kInventory,
                            std::string("POST ") + kInstall, std::string("GET ") + kJob, std::string("GET ") + kJob,
                            std::string("GET ") + kJob));
    const auto upload = Sent("POST", kInventory).at(0);
    EXPECT_THAT(zpkg_test::HeaderValues(upload, "If-Match"), ElementsAre("\"inv-42\""));
    bool fileSent = false;
    for (const auto& part : upload["parts"])
        if (part["name"] == "sendfile" && part["data"] == "MZ package bytes") fileSent = true;
    EXPECT_TRUE(fileSent) << upload.dump();

    const auto install = Sent("POST", kInstall).at(0);
    EXPECT_THAT(zpkg_test::HeaderValues(install, "Content-Type"), ElementsAre("application/json"));
    const std::string body = install["body"];
    EXPECT_EQ(nlohmann::json::parse(body),
              nlohmann::json({{"SoftwareIdentityURIs", {kAvailable}}, {"InstallUpon", "NextReboot"}}));
    EXPECT_LT(body.find("SoftwareIdentityURIs"), body.find("InstallUpon")) << "members in this order";
    EXPECT_NE(body.find("\n\t"), std::string::npos) << "formatted print: " << body;
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_seconds(), ElementsAre(10, 10, 10));
    EXPECT_TRUE(NoTokenAnywhere());
}

TEST_F(SoftwareUpdateTest, WithoutEtagOrLocationTheValuesStayEmpty) {
    Routes({{"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {{{"status", 201}, {"json", nlohmann::json::object()}}}},
            {"POST", kInstall, {Located(202, kJob)}},
            {"GET", kJob, {Job("Completed", "OK", "Completed")}}});
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Package()), 0u);
    // An empty If-Match value is not sent at all (libcurl drops a header line without a value).
    for (const auto& value : zpkg_test::HeaderValues(Sent("POST", kInventory).at(0), "If-Match"))
        EXPECT_EQ(value, "");
    EXPECT_EQ(Sent("POST", kInstall).at(0)["body_length"], 0);
    EXPECT_TRUE(LogHas("Etag Data Found: False"));
}

TEST_F(SoftwareUpdateTest, ThreeServiceUnavailableUploadsEndWithTheControllersMessages) {
    const nlohmann::json error = {
        {"error",
         {{"code", "Base.1.8.GeneralError"},
          {"message", "A general error has occurred."},
          {"@Message.ExtendedInfo",
           {{{"MessageId", "RED0041"}, {"Message", "The staging area is busy."}, {"Severity", "Critical"},
             {"Resolution", "Retry the update later."}}}}}}};
    Routes({{"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {{{"status", 503}, {"json", error}}}}});
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Package()), 0xE000u + 503);
    std::vector<std::string> attempt = {std::string("POST ") + kReadyPath, std::string("GET ") + kInventory,
                                        std::string("POST ") + kInventory};
    std::vector<std::string> expected;
    for (int k = 0; k < 3; ++k) expected.insert(expected.end(), attempt.begin(), attempt.end());
    EXPECT_THAT(RequestLines(), ElementsAreArray(expected));
    EXPECT_NE(MessageFile().find("The staging area is busy."), std::string::npos) << MessageFile();
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_seconds(), ElementsAre(10, 10, 10));
}

TEST_F(SoftwareUpdateTest, UploadTimeoutsRefreshTheChannelAndTheInstallUsesTheRefreshedAddress) {
    Routes({{"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {{{"status", 408}, {"repeat", 2}}, Located(201, kAvailable)}},
            {"POST", kInstall, {Located(202, kJob)}},
            {"GET", kJob, {Job("Completed", "OK", "Completed")}}});
    // The run starts on a name for the controller; the refreshed channel reports its address.
    connection.address = "localhost";
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Package()), 0u);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15, 0x00, 0x15));
    const std::string port = std::to_string(sim->port());
    const auto uploads = Sent("POST", kInventory);
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_THAT(zpkg_test::HeaderValues(uploads[0], "Host"), ElementsAre("localhost:" + port));
    EXPECT_THAT(zpkg_test::HeaderValues(uploads[2], "Host"), ElementsAre("127.0.0.1:" + port));
    EXPECT_THAT(zpkg_test::HeaderValues(Sent("POST", kInstall).at(0), "Host"), ElementsAre("127.0.0.1:" + port));
    EXPECT_EQ(update->connection().address, "127.0.0.1");
}

// ---- Job verdicts ----

struct VerdictCase {
    const char* name;
    std::vector<nlohmann::json> job;
    uint32_t result;
    size_t polls;
    std::string messageId;
    // The job service's answers, read after a controller's reset (the last repeats).
    std::vector<nlohmann::json> jobService = {{{"status", 400}}};
    // GETs of the job service, when counted.
    std::optional<size_t> jobServiceReads = std::nullopt;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class JobVerdictTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(JobVerdictTest, VerdictFromTheJobResource) {
    const VerdictCase& c = GetParam();
    Routes({{"GET", kJob, c.job}, {"GET", kJobService, c.jobService}, {"POST", kReadyPath, {kReady}}});
    // Without wait settings: the poll attaches its defaults and must take them off again however it ends.
    connection.readyConfig = nullptr;
    auto update = Update();
    EXPECT_EQ(update->getJobStatus(kJob), c.result);
    EXPECT_EQ(update->connection().readyConfig, nullptr);
    EXPECT_EQ(Sent("GET", kJob).size(), c.polls);
    if (c.jobServiceReads) {
        EXPECT_EQ(Sent("GET", kJobService).size(), *c.jobServiceReads);
    }
    if (!c.messageId.empty()) {
        EXPECT_EQ(LastJobMessage().GetJobMessageId(), c.messageId);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, JobVerdictTest,
    ::testing::Values(
        VerdictCase{"UserInterventionWithPR39MeansReboot",
                    {Job("Completed", "OK", "UserIntervention", "Firmware Update", "PR39", "Reboot the server.")}, 2,
                    1, "PR39"},
        VerdictCase{"UserInterventionOtherwiseMeansPowerCycle",
                    {Job("Completed", "OK", "UserIntervention", "Firmware Update", "SUP0516", "Power cycle.")}, 88, 1,
                    "SUP0516"},
        VerdictCase{"TaskStatusOtherThanOkFails", {Job("Completed", "Critical", "Failed")}, 57353, 1, ""},
        VerdictCase{"ExceptionFails", {Job("Exception", "OK", "Failed")}, 57353, 1, ""},
        VerdictCase{"StillRunningAfter180PollsIsNotComplete", {Job("Running", "OK", "Running")}, 57352, 180, ""},
        VerdictCase{"FailedJobGetEnds", {{{"status", 400}}}, 57351, 1, ""},
        VerdictCase{"UnreadableBodyEnds", {{{"status", 200}, {"body", "<html>busy</html>"}}}, 57344, 1, ""},
        VerdictCase{"FailedResetRecoveryEnds", {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57351, 4,
                    ""},
        // A failed end shown in an answer the GET would ask again (404, 500 to 504) is the job's end: the success
        // a later answer reports is not believed. One that is not an end yet is asked past.
        VerdictCase{"ExceptionOnNotFoundIsFinal", {On(404, Job("Exception", "OK", "Failed")), kJobDone}, 57353, 1,
                    ""},
        VerdictCase{"CompletedCriticalOnServerErrorIsFinal",
                    {On(500, Job("Completed", "Critical", "Failed", "Firmware Update", "SUP0518",
                                 "Unable to complete the update.")),
                     kJobDone},
                    57353, 1, "SUP0518"},
        VerdictCase{"ExceptionOnUnavailableIsFinal", {On(503, Job("Exception", "Critical", "Failed")), kJobDone},
                    57353, 1, ""},
        VerdictCase{"RunningOnUnavailableIsAskedAgain", {On(503, Job("Running", "OK", "Running")), kJobDone}, 0, 2,
                    ""},
        // A job killed or cancelled has ended, failed, as one that met an exception: it never runs again, so it is
        // reported at once, in whatever answer shows it, and no later answer turns it into a success.
        VerdictCase{"KilledIsFinal", {Job("Killed", "OK", "Failed"), kJobDone}, 57353, 1, ""},
        VerdictCase{"CancelledIsFinal", {Job("cancelled", "ok", "Failed"), kJobDone}, 57353, 1, ""},
        VerdictCase{"KilledForGoodEndsAtOnce", {Job("Killed", "OK", "Killed")}, 57353, 1, ""},
        VerdictCase{"KilledOnServerErrorIsFinal", {On(500, Job("Killed", "OK", "Failed")), kJobDone}, 57353, 1, ""},
        VerdictCase{"CancelledOnUnavailableIsFinal", {On(503, Job("Cancelled", "OK", "Failed")), kJobDone}, 57353,
                    1, ""},
        VerdictCase{"KilledOnGatewayTimeoutIsFinal", {On(504, Job("Killed", "Critical", "Failed")), kJobDone}, 57353,
                    1, ""},
        // The controller's own firmware job is asked without the GET's retries: a failed end in its error answer
        // ends it too, instead of the reset recovery, whose job service says otherwise.
        VerdictCase{"ControllerFirmwareExceptionOnServerErrorIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"),
                     On(500, Job("Exception", "Critical", "Failed", "Orlix firmware")), kJobDone},
                    57353, 2, "", {kJobServiceDone}},
        VerdictCase{"ControllerFirmwareKilledOnServerErrorIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"),
                     On(500, Job("Killed", "OK", "Failed", "Orlix firmware")), kJobDone},
                    57353, 2, "", {kJobServiceDone}, 0},
        VerdictCase{"ControllerFirmwareCancelledIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"), Job("Cancelled", "OK", "Failed", "Orlix firmware"),
                     kJobDone},
                    57353, 2, "", {kJobServiceDone}, 0},
        // After the reset: the job service's failed end on an answer the GET would ask again is final too.
        VerdictCase{"JobServiceExceptionOnUnavailableIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57353, 4, "",
                    {{{"status", 503}, {"json", {{"JobState", "Exception"}, {"JobStatus", "Critical"}}}},
                     kJobServiceDone}},
        VerdictCase{"JobServiceCompletedCriticalOnNotFoundIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57353, 4, "",
                    {{{"status", 404}, {"json", {{"JobState", "Completed"}, {"JobStatus", "Critical"}}}},
                     kJobServiceDone}},
        // The job service's killed or cancelled job has ended, failed, too: on a 200 and on an answer the GET would
        // ask again, it is the job's end at its first read.
        VerdictCase{"JobServiceKilledIsFinal", {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57353, 4, "",
                    {{{"status", 200}, {"json", {{"JobState", "Killed"}, {"JobStatus", "OK"}}}}, kJobServiceDone}, 1},
        VerdictCase{"JobServiceCancelledIsFinal", {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57353, 4,
                    "", {{{"status", 200}, {"json", {{"JobState", "cancelled"}, {"JobStatus", "ok"}}}}, kJobServiceDone},
                    1},
        VerdictCase{"JobServiceKilledOnServerErrorIsFinal", {Job("Running", "OK", "Running", "Orlix firmware"), kDrop},
                    57353, 4, "",
                    {{{"status", 500}, {"json", {{"JobState", "Killed"}, {"JobStatus", "OK"}}}}, kJobServiceDone}, 1},
        VerdictCase{"JobServiceCancelledOnUnavailableIsFinal",
                    {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}, 57353, 4, "",
                    {{{"status", 503}, {"json", {{"JobState", "Cancelled"}, {"JobStatus", "Critical"}}}},
                     kJobServiceDone},
                    1},
        VerdictCase{"JobServiceKilledForGoodEndsAtOnce", {Job("Running", "OK", "Running", "Orlix firmware"), kDrop},
                    57353, 4, "", {{{"status", 200}, {"json", {{"JobState", "Killed"}, {"JobStatus", "OK"}}}}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftwareUpdateTest, ScheduledJobsGetThreeGracesPerProcess) {
    ScheduledWaitCount() = 0;
    Routes({{"GET", kJob, {Job("Scheduled", "OK", "Scheduled")}}});
    auto update = Update();
    EXPECT_EQ(update->getJobStatus(kJob), 57357u);
    EXPECT_EQ(Sent("GET", kJob).size(), 4u);
    sim->ClearRequests();
    EXPECT_EQ(update->getJobStatus(kJob), 57357u) << "the graces are spent for the whole process";
    EXPECT_EQ(Sent("GET", kJob).size(), 1u);
}

TEST(JobServiceUri, IdIsTheLocationAfterItsLastSlash) {
    EXPECT_EQ(KlyvImplRedfishSoftwareUpdate::JobServiceUri(kJob), kJobService);
    EXPECT_EQ(KlyvImplRedfishSoftwareUpdate::JobServiceUri("JID_002"), "/redfish/v1/JobService/Jobs/JID_002");
    EXPECT_EQ(KlyvImplRedfishSoftwareUpdate::JobServiceUri(""), "/redfish/v1/JobService/Jobs/");
}

// ---- Controller reset ----

TEST_F(SoftwareUpdateTest, ControllerFirmwareJobSurvivesTheResetThroughTheJobService) {
    nlohmann::json done = Job("Completed", "OK", "Completed", "Orlix firmware");
    done["json"]["JobState"] = "Completed";
    done["json"]["JobStatus"] = "OK";
    Routes({{"GET", kJob, {Job("Running", "OK", "Running", "Orlix firmware"), kDrop}},
            {"POST", kReadyPath, {kReady}},
            {"GET", kJobService, {{{"status", 200}, {"json", {{"JobState", "Running"}, {"JobStatus", "OK"}}}}, done}}});
    auto update = Update();
    BusyForResetAsks(0xC0, 1);
    EXPECT_EQ(update->getJobStatus(kJob), 0u);
    EXPECT_THAT(RequestLines(),
                ElementsAre(std::string("GET ") + kJob, std::string("GET ") + kJob, std::string("GET ") + kJob,
                            std::string("GET ") + kJob, "GET /redfish/v1/", std::string("POST ") + kReadyPath,
                            std::string("GET ") + kJobService, std::string("GET ") + kJobService))
        << "the controller went away and came back: its key is learnt again from the service root";
    const auto waits = zpkg_test::SleepRecorder::waits_seconds();
    ASSERT_GE(waits.size(), 10u);
    // First poll, second poll at half the interval, the failed GET's three transfers, two reset asks, the 40 s
    // wait, the first responsiveness ask, the USB NIC switch-off and the 5 s pause; the last wait is the 5 s poll.
    EXPECT_EQ(std::vector<uint64_t>(waits.begin(), waits.begin() + 11),
              (std::vector<uint64_t>{10, 5, 10, 10, 10, 20, 20, 40, 20, 10, 5}));
    EXPECT_EQ(waits.back(), 5u);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15));
}

struct ResetCase {
    const char* name;
    uint8_t code;
    int busyAsks;
    uint32_t result;
    size_t waits;
};

class ResetWaitTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetWaitTest, WaitsForTheFirstReadyAnswer) {
    auto update = Update();
    BusyForResetAsks(GetParam().code, GetParam().busyAsks);
    EXPECT_EQ(update->WaitForBMCReset(true, 0), GetParam().result);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), std::vector<uint64_t>(GetParam().waits, 20));
}

INSTANTIATE_TEST_SUITE_P(
    BusyCodes, ResetWaitTest,
    ::testing::Values(ResetCase{"BusyC0", 0xC0, 18, 57358, 18}, ResetCase{"BusyCE", 0xCE, 18, 57358, 18},
                      ResetCase{"BusyD5", 0xD5, 18, 57358, 18}, ResetCase{"BusyFF", 0xFF, 18, 57358, 18},
                      ResetCase{"ReadyAtTheLastAsk", 0xCE, 17, 0, 18}, ResetCase{"ReadyAtOnce", 0xCE, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A follow-up bounded in time ----

// The job time limit of these cases: 60 polls 10 s apart.
constexpr uint32_t kTimeLimitSeconds = 600;
enum class Road { TaskMonitor, JobPoll };

struct GoneCase {
    const char* name;
    Road road;
    // Basic authentication: the reset is waited for by firmware inventory GETs instead of IPMI asks.
    bool basic;
    // The task or job answers "running" this many times; then the controller is gone for good.
    int answers;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class FollowUpTimeTest : public SoftwareUpdateTest {
protected:
    void SetUp() override {
        SoftwareUpdateTest::SetUp();
        config.jobTimeLimitSeconds = kTimeLimitSeconds;
        config.jobPollIntervalSeconds = 10;
    }

    // Follows the task (the Nimbo variant's task monitor) or the job (the maker's controller's job poll) at the
    // path its road polls.
    uint32_t FollowUp(KlyvImplRedfishSoftwareUpdate& update, Road road) {
        return road == Road::TaskMonitor ? update.getTaskMonitorStatusNimbo(kMonitor) : update.getJobStatus(kJob);
    }

    static nlohmann::json Running(Road road) {
        if (road == Road::JobPoll) return Job("Running", "OK", "Running", "Orlix firmware");
        return {{"status", 202}, {"json", {{"TaskState", "Running"}, {"TaskStatus", "OK"}}}};
    }
};

class ControllerGoneForGoodTest : public FollowUpTimeTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ControllerGoneForGoodTest, TheFollowUpEndsWithinTheTimeLimitAndOneResetWaitAsNotBack) {
    const GoneCase& c = GetParam();
    if (c.road == Road::TaskMonitor) Controller(kKindNimbo, kGenerationByteTavik);
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    if (c.basic) {
        sim->AcceptUser("admin", "pa:ss");
        connection.authKind = kRedfishAuthBasic;
        connection.authMethod = &basic;
    }
    auto update = Update();
    // Every request after the last "running" answer is dropped, readiness checks included, and IPMI answers
    // "busy" to every ask.
    sim->SetScenario({{"routes",
                       {{{"method", "GET"},
                         {"path", c.road == Road::TaskMonitor ? kMonitor : kJob},
                         {"responses", {Repeat(Running(c.road), c.answers), kDrop}}}}},
                      {"default", kDrop}});
    bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, bmc_usbnic::Answer{0xC0, {}});
    zpkg_test::SleepRecorder::reset();

    EXPECT_EQ(FollowUp(*update, c.road), kRedfishControllerNotBack);
    const uint64_t followUp = zpkg_test::SleepRecorder::total_ms();
    EXPECT_TRUE(LogHas("The controller did not come back from its reset (57358)"));
    EXPECT_THAT(ModeSwitches(), ElementsAre()) << "no channel rebuilt for a controller that never came back";

    // One reset wait of this road against the same absent controller.
    zpkg_test::SleepRecorder::reset();
    EXPECT_EQ(update->WaitForBMCReset(!c.basic, 0), kRedfishControllerNotBack);
    const uint64_t resetWait = zpkg_test::SleepRecorder::total_ms();
    EXPECT_GE(resetWait, 18u * 20000);

    EXPECT_GE(followUp, kTimeLimitSeconds * 1000u) << "the controller is given the whole time limit";
    EXPECT_LE(followUp, kTimeLimitSeconds * 1000u + resetWait) << "time limit plus one reset wait at most";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ControllerGoneForGoodTest,
    ::testing::Values(GoneCase{"TaskMonitorAfterItsFirstAnswer", Road::TaskMonitor, false, 1},
                      GoneCase{"TaskMonitorNearTheTimeLimit", Road::TaskMonitor, false, 55},
                      GoneCase{"JobPollAfterItsFirstAnswer", Road::JobPoll, false, 1},
                      GoneCase{"JobPollNearTheEndOfItsPolls", Road::JobPoll, false, 59},
                      GoneCase{"JobPollWithoutIpmiAfterItsFirstAnswer", Road::JobPoll, true, 1},
                      GoneCase{"JobPollWithoutIpmiNearTheEndOfItsPolls", Road::JobPoll, true, 59}),
    [](const auto& info) { return std::string(info.param.name); });

class ControllerBackInTimeTest : public FollowUpTimeTest, public ::testing::WithParamInterface<Road> {};

TEST_P(ControllerBackInTimeTest, AControllerBackAfterMoreThanOneResetWaitHasItsTaskFollowedToTheEnd) {
    const Road road = GetParam();
    nlohmann::json done = Job("Completed", "OK", "Completed", "Orlix firmware");
    done["json"]["JobState"] = "Completed";
    done["json"]["JobStatus"] = "OK";
    if (road == Road::TaskMonitor) Controller(kKindNimbo, kGenerationByteTavik);
    Routes({{"GET", road == Road::TaskMonitor ? kMonitor : kJob, {Running(road), kDrop}},
            {"GET", kNimboPath, {kNimboReady}},
            {"POST", kReadyPath, {kReady}},
            {"GET", kJobService, {done}}});
    auto update = Update();
    // The first reset wait (18 asks) ends without the controller; it answers at the third ask of the next one.
    BusyForResetAsks(0xC0, 20);
    EXPECT_EQ(FollowUp(*update, road), 0u);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15)) << "the channel was rebuilt after the reset";
    EXPECT_EQ(Sent("GET", road == Road::TaskMonitor ? kNimboPath : kJobService).size(), 1u)
        << "the task is read after the controller came back";
    EXPECT_FALSE(LogHas("The controller did not come back"));
}

INSTANTIATE_TEST_SUITE_P(Roads, ControllerBackInTimeTest, ::testing::Values(Road::TaskMonitor, Road::JobPoll),
                         [](const auto& info) {
                             return std::string(info.param == Road::TaskMonitor ? "TaskMonitor" : "JobPoll");
                         });

TEST_F(FollowUpTimeTest, AJobThatOutlivesEveryResetEndsAtTheTimeLimit) {
    // The controller comes back from every reset and reports the job running, and fails the next poll again.
    std::vector<nlohmann::json> jobService;
    for (int round = 0; round < 60; ++round) {
        jobService.push_back({{"status", 200}, {"json", {{"JobState", "Running"}, {"JobStatus", "OK"}}}});
        jobService.push_back(Repeat(kDrop, 3));
    }
    Routes({{"GET", kJob, {Running(Road::JobPoll), kDrop}}, {"GET", kJobService, jobService}});
    config.readyCheck = 0;
    auto update = Update();
    EXPECT_EQ(update->getJobStatus(kJob), kRedfishJobNotComplete);
    EXPECT_GE(Sent("GET", kJobService).size(), 8u) << "the job was followed through more than one reset";
    // An IPMI reset wait is 18 asks 20 s apart.
    EXPECT_LE(zpkg_test::SleepRecorder::total_ms(), (kTimeLimitSeconds + 18 * 20) * 1000u);
}

// ---- A follow-up bounded in time, whatever the controller answers ----

// How the simulated controller answers every Redfish request of a case after the task's or job's first answers.
enum class Answers {
    // 503 for ever: every GET is retried to its last attempt.
    Unavailable,
    // Each GET attempt's first two transfers dropped, its third answered 503: the costliest mix of both retries.
    DroppedDroppedUnavailable,
    Dropped,
};

// How the controller answers the IPMI asks of a reset wait.
enum class Ipmi {
    // Not asked: basic authentication waits by firmware inventory GETs.
    None,
    // Up at once.
    Up,
    // No answer: every send fails.
    Unanswered,
    // No answer: the controller takes the USB NIC status request and never answers it (its generation request it
    // answers).
    Silent,
    // Time-out while processing (C3h).
    TimedOut,
};

struct HostileCase {
    const char* name;
    Road road;
    Answers answers;
    Ipmi ipmi;
    bool readinessCheck;
    uint32_t result;
    // A text the log must hold.
    const char* logged;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<nlohmann::json> Responses(Answers answers) {
    const nlohmann::json unavailable = {{"status", 503}, {"json", {{"error", {{"code", "Base.1.8.ServiceUnavailable"}}}}}};
    switch (answers) {
    case Answers::Unavailable:
        return {unavailable};
    case Answers::DroppedDroppedUnavailable: {
        // More rounds than any bounded follow-up asks for.
        std::vector<nlohmann::json> cycle;
        for (int round = 0; round < 400; ++round) cycle.insert(cycle.end(), {kDrop, kDrop, unavailable});
        return cycle;
    }
    case Answers::Dropped:
        break;
    }
    return {kDrop};
}

class HostileControllerTest : public FollowUpTimeTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    void SetUp() override {
        FollowUpTimeTest::SetUp();
        // The package's readiness wait.
        config.maxReadyWaitSeconds = 600;
    }
    KlyvImplRedfishBasicAuthMethod basic{"admin", "pa:ss"};
};

TEST_P(HostileControllerTest, TheFollowUpEndsWithinTheTimeLimitAndOneResetWait) {
    const HostileCase& c = GetParam();
    if (c.road == Road::TaskMonitor) Controller(kKindNimbo, kGenerationByteTavik);
    if (c.ipmi == Ipmi::None) {
        sim->AcceptUser("admin", "pa:ss");
        connection.authKind = kRedfishAuthBasic;
        connection.authMethod = &basic;
    }
    config.readyCheck = c.readinessCheck ? 1 : 0;
    config.variantReadyCheck = c.readinessCheck ? 1 : 0;
    auto update = Update();

    // The job poll only waits for a reset once the job showed itself as one of the controller's own firmware.
    std::vector<nlohmann::json> polled = Responses(c.answers);
    if (c.road == Road::JobPoll) polled.insert(polled.begin(), Running(Road::JobPoll));
    nlohmann::json routes = nlohmann::json::array();
    routes.push_back({{"method", "GET"}, {"path", c.road == Road::TaskMonitor ? kMonitor : kJob}, {"responses", polled}});
    for (const char* path : {kJobService, kInventory, kNimboPath, kReadyPath})
        routes.push_back({{"method", "*"}, {"path", path}, {"responses", Responses(c.answers)}});
    sim->SetScenario({{"routes", routes}});
    if (c.ipmi == Ipmi::Unanswered) bmc_sim::controller().script({.send_errno = EIO}, 1000);
    if (c.ipmi == Ipmi::TimedOut) bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, bmc_usbnic::Answer{0xC3, {}});
    if (c.ipmi == Ipmi::Silent) {
        for (const auto query : {bmc_usbnic::Query::NicStatus, bmc_usbnic::Query::NicStatusTarsel})
            bmc_usbnic::answer_always(query, bmc_usbnic::Answer{0x00, {}, true});
    }
    zpkg_test::SleepRecorder::reset();

    EXPECT_EQ(FollowUp(*update, c.road), c.result);
    const uint64_t total = zpkg_test::SleepRecorder::total_ms();
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    // One reset wait lasts at most its 18 asks with a dropped read each: 18 x (20 + 3 x 10) s.
    EXPECT_LE(total, (kTimeLimitSeconds + 900) * 1000u) << "time limit plus one reset wait at most";
    if (c.result == kRedfishControllerNotBack) {
        EXPECT_GE(total, kTimeLimitSeconds * 1000u) << "the controller is given the whole time limit";
        EXPECT_THAT(ModeSwitches(), ElementsAre()) << "no channel rebuilt for a controller that never came back";
    }
}

constexpr const char* kNotBack = "The controller did not come back from its reset (57358)";

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileControllerTest,
    ::testing::Values(
        HostileCase{"TaskMonitorUnavailableForEver", Road::TaskMonitor, Answers::Unavailable, Ipmi::None, true,
                    kRedfishControllerNotBack, kNotBack},
        HostileCase{"TaskMonitorDroppedDroppedUnavailable", Road::TaskMonitor, Answers::DroppedDroppedUnavailable,
                    Ipmi::None, true, kRedfishControllerNotBack, kNotBack},
        HostileCase{"JobPollUnavailableForEver", Road::JobPoll, Answers::Unavailable, Ipmi::None, true,
                    kRedfishControllerNotBack, kNotBack},
        HostileCase{"JobPollDroppedDroppedUnavailable", Road::JobPoll, Answers::DroppedDroppedUnavailable,
                    Ipmi::None, true, kRedfishControllerNotBack, kNotBack},
        // Back over IPMI, and Redfish still refusing: the readiness wait ends at its own maximum, well within the
        // follow-up's time, however long each of its checks is retried.
        HostileCase{"TaskMonitorBackOverIpmiUnavailableForEver", Road::TaskMonitor, Answers::Unavailable, Ipmi::Up,
                    true, 0xE000 | 503, "waitTillNimboReady: the maximum wait of 600 s is reached"},
        // An IPMI ask without an answer, or answered with a time-out, is no controller back: with the readiness
        // wait switched off nothing else would tell.
        HostileCase{"TaskMonitorIpmiUnansweredWithoutReadiness", Road::TaskMonitor, Answers::Dropped,
                    Ipmi::Unanswered, false, kRedfishControllerNotBack, kNotBack},
        HostileCase{"TaskMonitorIpmiTimedOutWithoutReadiness", Road::TaskMonitor, Answers::Dropped, Ipmi::TimedOut,
                    false, kRedfishControllerNotBack, kNotBack},
        HostileCase{"TaskMonitorIpmiSilentWithoutReadiness", Road::TaskMonitor, Answers::Dropped, Ipmi::Silent, false,
                    kRedfishControllerNotBack, kNotBack},
        HostileCase{"JobPollIpmiSilentWithoutReadiness", Road::JobPoll, Answers::Dropped, Ipmi::Silent, false,
                    kRedfishControllerNotBack, kNotBack},
        HostileCase{"JobPollIpmiUnansweredWithoutReadiness", Road::JobPoll, Answers::Dropped, Ipmi::Unanswered,
                    false, kRedfishControllerNotBack, kNotBack},
        HostileCase{"JobPollIpmiUnansweredDroppedDroppedUnavailable", Road::JobPoll,
                    Answers::DroppedDroppedUnavailable, Ipmi::Unanswered, true, kRedfishControllerNotBack, kNotBack}),
    [](const auto& info) { return std::string(info.param.name); });

struct ArrivalCase {
    const char* name;
    Road road;
    // IPMI asks answered "busy" before the controller is up, so that the job poll's first reset recovery takes
    // one whole reset wait and its later polls reach the time limit.
    int busyAsks;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class TimeSpentOnArrivalTest : public FollowUpTimeTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(TimeSpentOnArrivalTest, NoResetWaitStartsAndTheLogSaysTheTimeLimitWasReached) {
    const ArrivalCase& c = GetParam();
    if (c.road == Road::TaskMonitor) Controller(kKindNimbo, kGenerationByteTavik);
    config.readyCheck = 0;
    // The monitor answers "running" until then; the job fails its second poll, so that its reset recovery runs
    // first, and the job service then answers "running" to the recovery's read and to every later poll.
    std::vector<nlohmann::json> polled = {Running(c.road)};
    if (c.road == Road::JobPoll) polled.push_back(kDrop);
    nlohmann::json running = Running(Road::JobPoll);
    running["json"]["JobState"] = "Running";
    running["json"]["JobStatus"] = "OK";
    Routes({{"GET", c.road == Road::TaskMonitor ? kMonitor : kJob, polled}, {"GET", kJobService, {running}}});
    auto update = Update();
    bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, bmc_usbnic::Answer{0xC0, {}});
    // The controller goes away for good just as the time limit is reached: the poll then due fails.
    const uint64_t start = sysio::now_ms();
    auto asks = std::make_shared<int>(0);
    auto gone = std::make_shared<bool>(false);
    zpkg_test::SleepRecorder::set_after_wait([this, start, asks, gone, busy = c.busyAsks](uint64_t ms) {
        if (ms == 20000 && ++*asks == busy + 1) bmc_usbnic::answer_always(bmc_usbnic::Query::NicStatus, std::nullopt);
        if (!*gone && sysio::now_ms() - start >= kTimeLimitSeconds * 1000u) {
            *gone = true;
            sim->SetScenario({{"default", kDrop}});
        }
    });

    EXPECT_EQ(FollowUp(*update, c.road), kRedfishControllerNotBack);
    EXPECT_TRUE(*gone);
    EXPECT_EQ(zpkg_test::SleepRecorder::total_ms(), kTimeLimitSeconds * 1000u) << "nothing waited past the limit";
    EXPECT_TRUE(LogHas("The follow-up's time limit (600 s) was reached while the controller was away for its reset"));
    EXPECT_FALSE(LogHas("did not come back")) << "no wait was made that it could have come back in";
}

INSTANTIATE_TEST_SUITE_P(Roads, TimeSpentOnArrivalTest,
                         ::testing::Values(ArrivalCase{"TaskMonitor", Road::TaskMonitor, 0},
                                           ArrivalCase{"JobPollAfterOneRecovery", Road::JobPoll, 18}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FollowUpTimeTest, AControllerBackTooLateForItsSettleTimeEndsTheJobPollAsNotComplete) {
    // A time limit of two polls: the second one fails, and the reset wait it starts runs to its last ask, where
    // the firmware inventory answers at last (without IPMI a reset wait is 18 asks of 20 s and a read, here three
    // dropped transfers 10 s apart). The settle time after it would end past the time limit and one reset wait.
    config.jobTimeLimitSeconds = 20;
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    sim->AcceptUser("admin", "pa:ss");
    connection.authKind = kRedfishAuthBasic;
    connection.authMethod = &basic;
    auto update = Update();
    Routes({{"GET", kJob, {Running(Road::JobPoll), kDrop}},
            {"GET", kInventory, {Repeat(kDrop, 17 * 3), {{"status", 200}, {"json", {{"Members", nlohmann::json::array()}}}}}}});
    zpkg_test::SleepRecorder::reset();
    EXPECT_EQ(update->getJobStatus(kJob), kRedfishJobNotComplete);
    EXPECT_EQ(Sent("GET", kInventory).size(), 17u * 3 + 1) << "the controller answered at the last ask";
    EXPECT_TRUE(LogHas("The follow-up's time limit (20 s) was reached as the controller came back from its reset"));
    EXPECT_TRUE(Sent("GET", kJobService).empty()) << "the job is not read without its settle time";
    // The two polls (10 s, then 5 s for a job of the controller's own firmware), the second poll's one dropped
    // transfer (a pause after it would end past its time), and the reset wait up to its last ask.
    EXPECT_EQ(zpkg_test::SleepRecorder::total_ms(), (10 + 5 + 17 * 50 + 20) * 1000u);
}

class ShortTimeLimitTest : public FollowUpTimeTest, public ::testing::WithParamInterface<Road> {};

TEST_P(ShortTimeLimitTest, ATimeLimitShorterThanOnePollStillPollsOnce) {
    const Road road = GetParam();
    if (road == Road::TaskMonitor) Controller(kKindNimbo, kGenerationByteTavik);
    config.jobTimeLimitSeconds = 5;
    const nlohmann::json task = {{"status", 200}, {"json", {{"TaskState", "Completed"}, {"TaskStatus", "OK"}}}};
    const nlohmann::json done = road == Road::JobPoll ? Job("Completed", "OK", "Completed") : task;
    Routes({{"GET", road == Road::TaskMonitor ? kMonitor : kJob, {done}}});
    auto update = Update();
    EXPECT_EQ(FollowUp(*update, road), 0u);
    EXPECT_EQ(Sent("GET", road == Road::TaskMonitor ? kMonitor : kJob).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roads, ShortTimeLimitTest, ::testing::Values(Road::TaskMonitor, Road::JobPoll),
                         [](const auto& info) {
                             return std::string(info.param == Road::TaskMonitor ? "TaskMonitor" : "JobPoll");
                         });

TEST_F(FollowUpTimeTest, NoRequestOfTheJobPollsRecoveryBeginsPastTheFollowUpsEnd) {
    // A controller that answers every request only at the end of the request time-out (299 s). The job of the
    // controller's own firmware is seen once, then its connection drops for the reset; the controller is back over
    // IPMI at the last ask of the reset wait, and its readiness check (after the key is learnt anew) begins before
    // the follow-up's end (the time limit and one reset wait) and ends past it. The job service would report
    // success: read after the end, it would be a second request past the follow-up's time.
    config.jobTimeLimitSeconds = 1300;
    nlohmann::json done = Job("Completed", "OK", "Completed", "Orlix firmware");
    done["json"]["JobState"] = "Completed";
    done["json"]["JobStatus"] = "OK";
    Routes({{"GET", kJob, {Running(Road::JobPoll), kDrop}},
            {"POST", kReadyPath, {kReady}},
            {"GET", kJobService, {done}}});
    auto update = Update();
    BusyForResetAsks(0xC0, 17);
    const uint64_t start = sysio::now_ms();
    const uint64_t endMs = start + (1300 + 18 * 50) * 1000u;
    // When the readiness check began (with the GET that learns the key) and when its POST did.
    std::optional<uint64_t> keyLearnt;
    std::optional<uint64_t> readinessAsked;
    uint32_t result = 0;
    {
        redfish_test::SlowTransfers slow(299, [&](const std::string& method, const std::string& url) {
            const std::string path = redfish_test::PathOf(url);
            if (method == "GET" && path == "/redfish/v1/") keyLearnt = sysio::now_ms();
            if (method == "POST" && path == kReadyPath) readinessAsked = sysio::now_ms();
        });
        result = update->getJobStatus(kJob);
    }
    const uint64_t took = sysio::now_ms() - start;

    ASSERT_TRUE(keyLearnt.has_value() && readinessAsked.has_value());
    EXPECT_LE(*keyLearnt, endMs) << "the readiness check began within the follow-up's time";
    EXPECT_GT(*readinessAsked + 299000, endMs) << "and ended past it";
    EXPECT_EQ(Sent("POST", kReadyPath).size(), 1u);
    EXPECT_TRUE(Sent("GET", kJobService).empty()) << "the job was read after the follow-up's end";
    EXPECT_EQ(result, kRedfishJobNotComplete);
    EXPECT_TRUE(LogHas("The follow-up's time limit (1300 s) was reached as the controller came back from its reset"));
    // The time limit, one reset wait and the request under way at the end (the readiness POST, after the GET that
    // learns the key, which comes on top).
    EXPECT_LE(took, (1300 + 900 + 2 * 299) * 1000u);
}

struct ResetWaitLengthCase {
    const char* name;
    Answers answers;
    // Pauses of the wait, in seconds: exactly so many when `exact`, at most so many otherwise.
    uint64_t seconds;
    bool exact;
};

void PrintTo(const ResetWaitLengthCase& c, std::ostream* os) { *os << c.name; }

class ResetWaitLengthTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<ResetWaitLengthCase> {};

TEST_P(ResetWaitLengthTest, AWaitByInventoryReadsLastsAtMostItsStatedLength) {
    const ResetWaitLengthCase& c = GetParam();
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    sim->AcceptUser("admin", "pa:ss");
    connection.authKind = kRedfishAuthBasic;
    connection.authMethod = &basic;
    auto update = Update();
    Routes({{"GET", kInventory, Responses(c.answers)}});
    zpkg_test::SleepRecorder::reset();
    EXPECT_EQ(update->WaitForBMCReset(false, 0), kRedfishControllerNotBack);
    if (c.exact) {
        EXPECT_EQ(zpkg_test::SleepRecorder::total_ms(), c.seconds * 1000);
    } else {
        EXPECT_LE(zpkg_test::SleepRecorder::total_ms(), c.seconds * 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResetWaitLengthTest,
    // Dropped reads: 18 asks, each 20 s and three transfers 10 s apart, as before any bound.
    ::testing::Values(ResetWaitLengthCase{"Dropped", Answers::Dropped, 900, true},
                      ResetWaitLengthCase{"UnavailableForEver", Answers::Unavailable, 900, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The push road ----

TEST_F(SoftwareUpdateTest, NimboPushSetsTheApplyTimePushesAndMonitorsTheTask) {
    Controller(kKindNimbo, kGenerationByteTavik);
    Routes({{"GET", kNimboPath, {kNimboReady}},
            {"PATCH", kUpdateServicePath, {{{"status", 200}, {"json", nlohmann::json::object()}}}},
            {"POST", kPush, {Located(202, "/redfish/v1/TaskService/TaskMonitors/7")}},
            {"GET", "/redfish/v1/TaskService/TaskMonitors/7",
             {{{"status", 202}, {"json", {{"TaskState", "Starting"}, {"TaskStatus", "OK"}}}}}}});
    auto update = Update(kPush, kPush);
    IKlyvRedfishUpdateJobMessage* message = nullptr;
    EXPECT_EQ(update->InstallPackage(Package(), &message), 0u);
    EXPECT_EQ(message, nullptr) << "the push road hands out no message";
    EXPECT_THAT(RequestLines(), ElementsAre(std::string("GET ") + kNimboPath, "PATCH /redfish/v1/UpdateService",
                                            std::string("POST ") + kPush,
                                            "GET /redfish/v1/TaskService/TaskMonitors/7"));
    const auto patch = Sent("PATCH", kUpdateServicePath).at(0);
    EXPECT_EQ(nlohmann::json::parse(patch["body"].get<std::string>()),
              nlohmann::json({{"HttpPushUriOptions", {{"HttpPushUriApplyTime", {{"ApplyTime", "OnReset"}}}}}}));
    EXPECT_THAT(zpkg_test::HeaderValues(patch, "Content-Type"), ElementsAre("application/json"));
    EXPECT_EQ(Sent("POST", kPush).at(0)["body"], "MZ package bytes") << "the raw file without the multipart flag";
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_seconds(), ElementsAre(10));
    EXPECT_TRUE(LogHas("uploadFileToServerNimbo header : Authorization = bearer ***"));
    EXPECT_TRUE(NoTokenAnywhere());
}

TEST_F(SoftwareUpdateTest, TarselOrlixFollowsTheTaskThroughTheJobPoll) {
    Controller(kKindOrlix, kGenerationByteTarsel);
    SetMultipartPushUpload(true);
    Routes({{"POST", kReadyPath, {kReady}},
            {"POST", kMultipartPush, {Located(202, "/redfish/v1/TaskService/TaskMonitors/9")}},
            {"GET", "/redfish/v1/TaskService/Tasks/9", {Job("Completed", "OK", "Completed")}}});
    auto update = Update(kMultipartPush, kMultipartPush);
    EXPECT_EQ(update->InstallPackage(Package(), nullptr), 0u);
    EXPECT_THAT(RequestLines(), ElementsAre(std::string("POST ") + kReadyPath, std::string("POST ") + kMultipartPush,
                                            "GET /redfish/v1/TaskService/Tasks/9"));
    std::vector<std::string> parts;
    const auto push = Sent("POST", kMultipartPush).at(0);
    for (const auto& part : push["parts"]) parts.push_back(part["name"]);
    EXPECT_THAT(parts, ElementsAre("UpdateParameters", "UpdateFile"));
    EXPECT_TRUE(LogHas("locationURI == /redfish/v1/TaskService/Tasks/9"));
}

TEST_F(SoftwareUpdateTest, PushTimeoutIsRetriedAfterFiveSeconds) {
    Controller(kKindNimbo, kGenerationByteTavik);
    Routes({{"GET", kNimboPath, {kNimboReady}},
            {"PATCH", kUpdateServicePath, {{{"status", 204}}}},
            {"POST", kPush, {{{"status", 408}}, {{"status", 200}, {"json", nlohmann::json::object()}}}}});
    auto update = Update(kPush, kPush);
    // The second push is accepted but names no task: nothing to follow.
    EXPECT_EQ(update->InstallPackageNimbo(Package()), 57344u);
    EXPECT_EQ(Sent("POST", kPush).size(), 2u);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds().at(0), 5u);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15));
    EXPECT_EQ(RequestLines().back(), std::string("POST ") + kPush) << "no task GET without a location";
}

struct TaskResetCase {
    const char* name;
    nlohmann::json bmcAfterReset;
    uint32_t result;
};

class TaskResetTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<TaskResetCase> {};

TEST_P(TaskResetTest, AFailedTaskMonitorGetWaitsForTheResetAndTheReadiness) {
    Controller(kKindNimbo, kGenerationByteTavik);
    Routes({{"GET", kNimboPath, {kNimboReady, GetParam().bmcAfterReset}},
            {"PATCH", kUpdateServicePath, {{{"status", 204}}}},
            {"POST", kPush, {Located(202, kMonitor)}},
            {"GET", kMonitor, {kDrop}}});
    auto update = Update(kPush, kPush);
    BusyForResetAsks(0xC0, 1);
    EXPECT_EQ(update->InstallPackage(Package(), nullptr), GetParam().result);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15)) << "the channel was rebuilt after the reset";
    EXPECT_GE(Sent("GET", kNimboPath).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Readiness, TaskResetTest,
    ::testing::Values(TaskResetCase{"ControllerBackGivesZero", kNimboReady, 0},
                      TaskResetCase{"ControllerNotReadyGivesTheCheck",
                                    {{"status", 200}, {"json", {{"Oem", {{"Zorv", {{"BMCReady", "NotReady"}}}}}}}},
                                    57344}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the push road takes as the task's end ----

// A task the push road follows, and what the controller shows of it.
struct TaskEvidenceCase {
    const char* name;
    // The push answer's Location; the task monitor when null.
    const char* location;
    // The task monitor's answers (the last repeats).
    std::vector<nlohmann::json> monitor;
    // The controller fails the first IPMI ask, as one that is resetting, and answers the later ones.
    bool ipmiSilentFirst;
    uint32_t result;
    // Whether the controller was taken to reset: waited for, its channel rebuilt and its readiness asked.
    bool reset;
    // GETs of the task monitor, when not 0.
    size_t monitorGets = 0;
};

void PrintTo(const TaskEvidenceCase& c, std::ostream* os) { *os << c.name; }

class TaskEvidenceTest : public FollowUpTimeTest, public ::testing::WithParamInterface<TaskEvidenceCase> {};

TEST_P(TaskEvidenceTest, NoSuccessWithoutATaskEndStateOrASignOfTheControllerResetting) {
    const TaskEvidenceCase& c = GetParam();
    Controller(kKindNimbo, kGenerationByteTavik);
    const std::string location = c.location != nullptr ? c.location : kMonitor;
    // A controller that is ready before and after, so that only the reading of the task decides.
    Routes({{"GET", kNimboPath, {kNimboReady}},
            {"PATCH", kUpdateServicePath, {{{"status", 204}}}},
            {"POST", kPush, {Located(202, location)}},
            {"GET", kMonitor, c.monitor}});
    auto update = Update(kPush, kPush);
    if (c.ipmiSilentFirst) BusyForResetAsks(0xC0, 0);

    EXPECT_EQ(update->InstallPackage(Package(), nullptr), c.result);
    const uint64_t total = zpkg_test::SleepRecorder::total_ms();
    if (c.reset) {
        EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15)) << "the channel was rebuilt after the reset";
        EXPECT_EQ(Sent("GET", kNimboPath).size(), 2u) << "the readiness was asked after the controller came back";
    } else {
        EXPECT_THAT(ModeSwitches(), ElementsAre()) << "the controller was never taken to reset";
        EXPECT_EQ(Sent("GET", kNimboPath).size(), 1u) << "only the readiness before the push";
    }
    if (c.location != nullptr) {
        // Nothing was asked of the task, and nothing was waited for.
        EXPECT_THAT(RequestLines(), ElementsAre(std::string("GET ") + kNimboPath, "PATCH /redfish/v1/UpdateService",
                                                std::string("POST ") + kPush));
        EXPECT_EQ(total, 0u);
        EXPECT_TRUE(LogHas("Refused the path \"" + location + "\""));
    } else if (c.monitorGets != 0) {
        EXPECT_EQ(Sent("GET", kMonitor).size(), c.monitorGets);
    } else if (c.result == kRedfishJobNotComplete) {
        EXPECT_GT(Sent("GET", kMonitor).size(), 1u) << "the task was asked again";
        EXPECT_GE(total, (kTimeLimitSeconds - 10) * 1000u) << "the task is given the whole time limit";
        EXPECT_LE(total, kTimeLimitSeconds * 1000u);
        EXPECT_TRUE(LogHas("the task did not end within the follow-up's time limit (600 s)"));
    }
}

const nlohmann::json kNotFound = {{"status", 404}};

// A task's state and status in an answer of any status.
nlohmann::json MonitorAnswer(int status, const std::string& state, const std::string& taskStatus) {
    return {{"status", status}, {"json", {{"TaskState", state}, {"TaskStatus", taskStatus}}}};
}
const nlohmann::json kTaskDone = MonitorAnswer(200, "Completed", "OK");

INSTANTIATE_TEST_SUITE_P(
    Answers, TaskEvidenceTest,
    ::testing::Values(
        // Addresses the client refuses: the update fails at once.
        TaskEvidenceCase{"TaskMonitorOnAnotherHost", "https://other.example/redfish/v1/TaskService/TaskMonitors/3",
                         {kNotFound}, false, kRedfishJobStatusFailed, false},
        TaskEvidenceCase{"SchemeRelativeTaskMonitor", "//other.example/redfish/v1/TaskService/TaskMonitors/3",
                         {kNotFound}, false, kRedfishJobStatusFailed, false},
        TaskEvidenceCase{"RelativeTaskMonitorPath", "redfish/v1/TaskService/TaskMonitors/3", {kNotFound}, false,
                         kRedfishJobStatusFailed, false},
        // A controller that keeps answering, and IPMI answering too: no evidence either way, to the time limit.
        TaskEvidenceCase{"NotFoundForEver", nullptr, {kNotFound}, false, kRedfishJobNotComplete, false},
        TaskEvidenceCase{"BodyThatIsNotJson", nullptr, {{{"status", 200}, {"body", "<html>busy</html>"}}}, false,
                         kRedfishJobNotComplete, false},
        TaskEvidenceCase{"NoTaskState", nullptr, {{{"status", 200}, {"json", {{"Messages", nlohmann::json::array()}}}}},
                         false, kRedfishJobNotComplete, false},
        // The controller went away (a dropped connection, then the GET's retries answered 404; or silent over
        // IPMI): the task it lost is the package taken, and the controller back and ready is the success.
        TaskEvidenceCase{"NotFoundAfterTheConnectionDropped", nullptr, {kDrop, kNotFound}, false, 0, true},
        TaskEvidenceCase{"NotFoundWhileSilentOverIpmi", nullptr, {kNotFound}, true, 0, true},
        // A task that ended as a failure, shown in an answer of any status, one the GET would ask again (404, 500
        // to 504) too: the task's end, whatever a later answer says and whatever the answer's status suggests of
        // the controller. One not ended yet is asked past.
        TaskEvidenceCase{"ExceptionOnNotFound", nullptr, {MonitorAnswer(404, "Exception", "Critical"), kTaskDone},
                         false, kRedfishJobFailed, false, 1},
        TaskEvidenceCase{"CompletedCriticalOnServerError", nullptr,
                         {MonitorAnswer(500, "Completed", "Critical"), kTaskDone}, false, kRedfishJobFailed, false, 1},
        TaskEvidenceCase{"KilledOnUnavailable", nullptr, {MonitorAnswer(503, "Killed", "OK"), kTaskDone}, false,
                         kRedfishJobFailed, false, 1},
        TaskEvidenceCase{"CancelledOnGatewayTimeout", nullptr,
                         {MonitorAnswer(504, "Cancelled", "Warning"), kTaskDone}, false, kRedfishJobFailed, false, 1},
        TaskEvidenceCase{"ExceptionOnBadRequest", nullptr, {MonitorAnswer(400, "Exception", "Critical"), kTaskDone},
                         false, kRedfishJobFailed, false, 1},
        TaskEvidenceCase{"RunningOnUnavailable", nullptr, {MonitorAnswer(503, "Running", "OK"), kTaskDone}, false, 0,
                         false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Every phase before a follow-up bounded in time ----

enum class Phase {
    // The update factory's query of the update service: its four getters in the factory's order.
    ServiceQuery,
    // The generation query over Redfish of a basic-authentication connection.
    GenerationQuery,
    // The Nimbo variant's readiness wait before its push.
    NimboReadiness,
    // The maker's controller's readiness wait before an upload (classic road) or a push (Tarsel or newer).
    OrlixReadinessBeforeTheUpload,
    OrlixReadinessBeforeThePush,
    // The classic road's read of the firmware inventory before an upload.
    InventoryRead,
    // The firmware inventory's read of the collection and of every member it lists (five here, none answered).
    InventoryCollectionRead,
    // The rollback task polls: the Nimbo variant's, and the maker's controller's on Tarsel or newer.
    NimboRollbackTaskPolls,
    TarselRollbackTaskPolls,
};

struct PhaseCase {
    const char* name;
    Phase phase;
    // Its stated limit in the package's settings: the maximum ready wait, or the job time limit.
    uint64_t limitSeconds;
    // "METHOD path" of the request after the phase, which a phase that failed must not reach; none when empty.
    std::string next;
    // Requests made before the phase begins (the rollback's upload).
    uint64_t requestsBefore;
    // Whether the phase's time, rather than its count of attempts, ends it when the transfers take no time.
    bool endsByTimeAlone;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

using PhaseRun = std::tuple<PhaseCase, uint64_t>;

class PhaseTimeTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<PhaseRun> {
protected:
    void SetUp() override {
        SoftwareUpdateTest::SetUp();
        // The package's settings: readiness 600 s, checked every 30 s; jobs 1,800 s, polled every 10 s.
        config = BMCReadyConfig();
    }

    // One GET at its longest: each of its eleven attempts two dropped transfers and a 503, but for the last
    // attempt's answer, which is `answer`.
    static std::vector<nlohmann::json> LongestGetThen(const nlohmann::json& answer) {
        std::vector<nlohmann::json> out;
        for (int attempt = 1; attempt <= 11; ++attempt)
            out.insert(out.end(), {kDrop, kDrop, attempt == 11 ? answer : nlohmann::json{{"status", 503}}});
        return out;
    }
    static std::vector<nlohmann::json> Unanswered() { return Responses(Answers::DroppedDroppedUnavailable); }
};

TEST_P(PhaseTimeTest, TheLongestRoadEndsWithinTheStatedLimit) {
    const auto& [c, transferSeconds] = GetParam();
    constexpr const char* kRollback = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Rollback";
    constexpr const char* kGeneration = "/redfish/v1/Systems/System.Embedded.1/Oem/Zorv/ZorvSystem/System.Embedded.1";
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    bool failed = false;
    std::function<void()> phase;
    switch (c.phase) {
    case Phase::ServiceQuery:
        Routes({{"GET", kUpdateServicePath, {kDrop}}});
        phase = [&] {
            KlyvImplRedfishServiceInfo info(kUpdateServicePath, connection);
            EXPECT_EQ(info.GetInventoryURL(), "");
            const size_t asked = Sent("GET", kUpdateServicePath).size();
            EXPECT_EQ(info.GetInstallURL() + info.GetUploadURL() + info.GetRollbackURL(), "");
            EXPECT_EQ(Sent("GET", kUpdateServicePath).size(), asked) << "a failed query is not asked again";
            failed = true;
        };
        break;
    case Phase::GenerationQuery:
        sim->AcceptUser("admin", "pa:ss");
        connection.authKind = kRedfishAuthBasic;
        connection.authMethod = &basic;
        Routes({{"GET", kGeneration, Unanswered()}});
        phase = [&] { failed = LearnRemoteSystemGeneration(connection) == 0; };
        break;
    case Phase::NimboReadiness:
        Controller(kKindNimbo, kGenerationByteTavik);
        Routes({{"GET", kNimboPath, Unanswered()}});
        phase = [&] {
            auto update = Update(kPush, kPush);
            failed = update->InstallPackage(Package(), nullptr) != 0;
        };
        break;
    case Phase::OrlixReadinessBeforeTheUpload:
    case Phase::OrlixReadinessBeforeThePush: {
        const bool push = c.phase == Phase::OrlixReadinessBeforeThePush;
        Controller(kKindOrlix, push ? kGenerationByteTarsel : kGenerationByteTavik);
        SetMultipartPushUpload(push);
        Routes({{"POST", kReadyPath, {kDrop}}});
        phase = [&, push] {
            auto update = push ? Update(kMultipartPush, kMultipartPush) : Update();
            failed = update->InstallPackage(Package(), nullptr) != 0;
        };
        break;
    }
    case Phase::InventoryRead:
        Routes({{"GET", kInventory, Unanswered()}});
        phase = [&] {
            HTTPResponse response;
            failed = Update()->uploadFileToServer(Package(), &response) != 0;
        };
        break;
    case Phase::InventoryCollectionRead: {
        Controller(kKindNimbo, kGenerationByteTavik);
        nlohmann::json members = nlohmann::json::array();
        std::vector<Route> routes;
        for (int member = 1; member <= 5; ++member) {
            const std::string path = std::string(kInventory) + "/Installed-" + std::to_string(member);
            members.push_back({{"@odata.id", path}});
            routes.push_back({"GET", path, Responses(Answers::Unavailable)});
        }
        routes.push_back({"GET", kInventory, {{{"status", 200}, {"json", {{"Members", members}}}}}});
        Routes(routes);
        phase = [&] {
            KlyvImplRedfishSoftwareInventory inventory(connection, kInventory);
            IKlyvRedfishInventoryResult* raw = nullptr;
            EXPECT_EQ(inventory.Inventory(&raw), 0u);
            const std::unique_ptr<IKlyvRedfishInventoryResult> result(raw);
            ASSERT_NE(result, nullptr);
            failed = result->GetDeviceList().empty();
        };
        break;
    }
    case Phase::NimboRollbackTaskPolls:
    case Phase::TarselRollbackTaskPolls: {
        const bool nimbo = c.phase == Phase::NimboRollbackTaskPolls;
        Controller(nimbo ? kKindNimbo : kKindOrlix, nimbo ? kGenerationByteTavik : kGenerationByteTarsel);
        // Every poll's GET is answered at its last attempt, "running", for more polls than are made.
        std::vector<nlohmann::json> task;
        const nlohmann::json running = {{"status", 200}, {"json", {{"TaskState", "Running"}, {"TaskStatus", "OK"}}}};
        for (int poll = 0; poll < 30; ++poll) {
            const std::vector<nlohmann::json> one = LongestGetThen(running);
            task.insert(task.end(), one.begin(), one.end());
        }
        const std::string upload = nimbo ? kMultipartPush : kRollback;
        Routes({{"POST", upload, {{{"status", 202},
                                   {"headers", {{"Location", "/redfish/v1/TaskService/TaskMonitors/7"}}},
                                   {"json", nlohmann::json::object()}}}},
                {"GET", nimbo ? "/redfish/v1/TaskService/TaskMonitors/7" : "/redfish/v1/TaskService/Tasks/7", task}});
        phase = [&, nimbo] {
            KlyvImplRedfishSoftwareUpdate update(connection, kInventory, kRollback, kRollback, kRollback);
            if (nimbo) {
                EXPECT_EQ(update.setBMCType(), 0u);
            }
            IKlyvRedfishUpdateJobMessage* raw = nullptr;
            failed = update.PopulateRollback(Package(), &raw) != 0;
            delete raw;
        };
        break;
    }
    }

    std::optional<redfish_test::SlowTransfers> slow;
    if (transferSeconds != 0) slow.emplace(transferSeconds);
    zpkg_test::SleepRecorder::reset();
    const uint64_t start = sysio::now_ms();
    phase();
    const uint64_t took = sysio::now_ms() - start;

    EXPECT_TRUE(failed);
    // The phase's limit and the one request under way at its end, besides the requests before it.
    EXPECT_LE(took, (c.limitSeconds + (1 + c.requestsBefore) * transferSeconds) * 1000)
        << "within the stated limit and the one request under way";
    if (transferSeconds != 0 || c.endsByTimeAlone) {
        // The last pause not taken (the readiness poll interval, or a GET's 10 s) and the last request.
        EXPECT_GE(took, (c.limitSeconds - 30 - transferSeconds) * 1000) << "the controller is given the phase's time";
    }
    if (!c.next.empty()) {
        EXPECT_THAT(RequestLines(), ::testing::Not(::testing::Contains(c.next)));
    }
}

const PhaseCase kPhases[] = {
    {"ServiceQuery", Phase::ServiceQuery, 1800, "", 0, false},
    {"GenerationQuery", Phase::GenerationQuery, 1800, "", 0, false},
    {"NimboReadiness", Phase::NimboReadiness, 600, std::string("POST ") + kPush, 0, true},
    {"OrlixReadinessBeforeTheUpload", Phase::OrlixReadinessBeforeTheUpload, 600, std::string("GET ") + kInventory, 0,
     true},
    {"OrlixReadinessBeforeThePush", Phase::OrlixReadinessBeforeThePush, 600, std::string("POST ") + kMultipartPush,
     0, true},
    {"InventoryRead", Phase::InventoryRead, 1800, std::string("POST ") + kInventory, 0, true},
    {"InventoryCollectionRead", Phase::InventoryCollectionRead, 1800, "", 0, false},
    {"NimboRollbackTaskPolls", Phase::NimboRollbackTaskPolls, 1800, "", 1, false},
    {"TarselRollbackTaskPolls", Phase::TarselRollbackTaskPolls, 1800, "", 1, true}};

INSTANTIATE_TEST_SUITE_P(
    Phases, PhaseTimeTest,
    // Transfers that take no time, and transfers of 299 s each: a controller that answers every request just
    // within the request time-out.
    ::testing::Combine(::testing::ValuesIn(kPhases), ::testing::Values(uint64_t{0}, uint64_t{299})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) != 0 ? "SlowTransfers" : "");
    });

TEST_F(SoftwareUpdateTest, AChannelRefreshAsksARemoteControllerNoGeneration) {
    // A remote controller (basic authentication) of the classic road whose upload connections drop: each failed
    // upload is followed by a channel refresh, and the generation was learnt once, before the road was chosen.
    constexpr const char* kGeneration = "/redfish/v1/Systems/System.Embedded.1/Oem/Zorv/ZorvSystem/System.Embedded.1";
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    sim->AcceptUser("admin", "pa:ss");
    connection.authKind = kRedfishAuthBasic;
    connection.authMethod = &basic;
    config.readyCheck = 0;
    Routes({{"GET", kGeneration, {{{"status", 200}, {"json", {{"SystemGeneration", "16G Tavik"}}}}}},
            {"GET", kInventory, {{{"status", 200}, {"json", {{"Members", nlohmann::json::array()}}}}}},
            {"POST", kInventory, {kDrop}}});
    KlyvImplRedfishSoftwareUpdate update(connection, kInventory, kInstall, kInventory, "");
    EXPECT_EQ(update.InstallPackage(Package(), nullptr), 0xC000u | 52u);
    EXPECT_EQ(Sent("POST", kInventory).size(), 3u);
    EXPECT_TRUE(LogHas("Refreshing the usbnic channel connection."));
    EXPECT_EQ(Sent("GET", kGeneration).size(), 1u) << "the generation was asked again by a refresh";
}

// ---- Redirects on the roads: followed only on the controller, and only the answer at their end is read ----

// Where a task or job is followed (the push road's task monitor on the Nimbo variant, the job poll, the two
// rollbacks), and the requests whose answer names the image, job or task the road goes on with (the classic
// upload and install request, the Nimbo push, the Tarsel multipart push).
enum class TaskRoad { TaskMonitor, JobPoll, NimboRollback, TarselRollback, Upload, Install, NimboPush, TarselPush };

struct RedirectedCase {
    const char* name;
    TaskRoad road;
    // The road's verdict when the redirected resource cannot be reached (the redirect leaves the controller).
    uint32_t refused;
};

void PrintTo(const RedirectedCase& c, std::ostream* os) { *os << c.name; }

// Where the redirect points: the same service under another host name, or another server on another port (both
// show the controller's key, so only the redirect's own check can refuse them), or a path on the controller, whose
// answer names its own image, job or task beside the redirect's Location.
enum class Target { AnotherHostName, AnotherPort, TheController };

const char* TargetName(Target target) {
    static const char* const kNames[] = {"ToAnotherHostName", "ToAnotherPort", "OnTheController"};
    return kNames[static_cast<int>(target)];
}

void PrintTo(Target target, std::ostream* os) { *os << TargetName(target); }

// Every status of 300 to 399 with a Location is one libcurl would follow, not only the usual five.
constexpr int kRedirectStatuses[] = {300, 301, 302, 303, 304, 305, 306, 307, 308, 399};

using RedirectedRun = std::tuple<RedirectedCase, int, Target>;

class RedirectedRoadTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<RedirectedRun> {};

TEST_P(RedirectedRoadTest, ARedirectIsFollowedOnlyOnTheControllerAndOnlyTheAnswerAtItsEndIsRead) {
    const auto& [c, status, target] = GetParam();
    constexpr const char* kRollback = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Rollback";
    constexpr const char* kElsewhere = "/redfish/v1/TaskService/Tasks/elsewhere";
    const bool task = c.road == TaskRoad::TaskMonitor || c.road == TaskRoad::JobPoll ||
                      c.road == TaskRoad::NimboRollback || c.road == TaskRoad::TarselRollback;
    nlohmann::json done = Job("Completed", "OK", "Completed");
    done["json"]["JobState"] = "Completed";
    done["json"]["JobStatus"] = "OK";
    // Whoever answers elsewhere reports the task done.
    zpkg_test::RedfishSim other(scratch_, "127.0.0.1", sim->identity());
    if (target == Target::AnotherPort) {
        ASSERT_TRUE(other.Start());
        other.SetScenario({{"default", done}});
    }
    std::string away = kElsewhere;
    if (target == Target::AnotherHostName) away = "https://localhost:" + std::to_string(sim->port()) + kElsewhere;
    if (target == Target::AnotherPort) away = other.Url(kElsewhere);
    const nlohmann::json redirect = {{"status", status}, {"headers", {{"Location", away}}}};
    config.jobTimeLimitSeconds = 60;
    const bool nimbo =
        c.road == TaskRoad::TaskMonitor || c.road == TaskRoad::NimboRollback || c.road == TaskRoad::NimboPush;
    const bool tarsel = c.road == TaskRoad::TarselRollback || c.road == TaskRoad::TarselPush;
    Controller(nimbo ? kKindNimbo : kKindOrlix, tarsel ? kGenerationByteTarsel : kGenerationByteTavik);
    const std::string monitor = "/redfish/v1/TaskService/TaskMonitors/7";
    const nlohmann::json inventory = {{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}};
    std::string install = kRollback;
    std::string upload = kRollback;
    std::string redirected;
    std::vector<Route> routes;
    switch (c.road) {
    case TaskRoad::TaskMonitor: redirected = kMonitor; break;
    case TaskRoad::JobPoll: redirected = kJob; break;
    case TaskRoad::NimboRollback: redirected = monitor; break;
    case TaskRoad::TarselRollback: redirected = "/redfish/v1/TaskService/Tasks/7"; break;
    // At the redirect's end the controller names the image it made, or the job or task that follows, at another
    // path than the redirect's Location; the redirect's Location answers no GET. (The redirect's route goes first,
    // and the first route that matches answers.)
    case TaskRoad::Upload:
    case TaskRoad::Install:
        install = kInstall;
        upload = kInventory;
        redirected = c.road == TaskRoad::Upload ? kInventory : kInstall;
        routes = {{"POST", kReadyPath, {kReady}},
                  {"GET", kInventory, {inventory}},
                  {"POST", kInventory, {Located(201, kAvailable)}},
                  {"POST", kInstall, {Located(202, kJob)}},
                  {"POST", kElsewhere, {c.road == TaskRoad::Upload ? Located(201, kAvailable) : Located(202, kJob)}},
                  {"GET", kJob, {done}}};
        break;
    case TaskRoad::NimboPush:
        install = upload = redirected = kPush;
        routes = {{"GET", kNimboPath, {kNimboReady}},
                  {"PATCH", kUpdateServicePath, {{{"status", 204}}}},
                  {"POST", kElsewhere, {Located(202, kMonitor)}},
                  {"GET", kMonitor, {{{"status", 200}, {"json", {{"TaskState", "Completed"}, {"TaskStatus", "OK"}}}}}}};
        break;
    case TaskRoad::TarselPush:
        SetMultipartPushUpload(true);
        install = upload = redirected = kMultipartPush;
        routes = {{"POST", kReadyPath, {kReady}},
                  {"POST", kElsewhere, {Located(202, "/redfish/v1/TaskService/TaskMonitors/9")}},
                  {"GET", "/redfish/v1/TaskService/Tasks/9", {done}}};
        break;
    }
    if (task) {
        routes = {{"GET", kElsewhere, {done}}, {"POST", nimbo ? kMultipartPush : kRollback, {Located(202, monitor)}}};
    }
    routes.insert(routes.begin(), Route{task ? "GET" : "POST", redirected, {redirect}});
    Routes(routes);
    auto update = std::make_unique<KlyvImplRedfishSoftwareUpdate>(connection, kInventory, install, upload, kRollback);
    ASSERT_EQ(update->setBMCType(), 0u);

    uint32_t result = 0;
    std::unique_ptr<IKlyvRedfishUpdateJobMessage> message;
    if (c.road == TaskRoad::TaskMonitor) result = update->getTaskMonitorStatusNimbo(kMonitor);
    if (c.road == TaskRoad::JobPoll) result = update->getJobStatus(kJob);
    if (c.road == TaskRoad::NimboRollback || c.road == TaskRoad::TarselRollback) {
        IKlyvRedfishUpdateJobMessage* raw = nullptr;
        result = update->PopulateRollback(Package(), &raw);
        message.reset(raw);
    }
    if (!task) result = update->InstallPackage(Package(), nullptr);

    EXPECT_FALSE(Sent(task ? "GET" : "POST", redirected).empty());
    EXPECT_TRUE(other.Requests().empty()) << "the road went where the redirect sent it";
    if (target != Target::TheController) {
        EXPECT_EQ(result, c.refused);
        EXPECT_TRUE(Sent("GET", kElsewhere).empty() && Sent("POST", kElsewhere).empty())
            << "the road went where the redirect sent it";
        EXPECT_TRUE(LogHas("Refused the redirect to \"" + away + "\""));
        if (c.road == TaskRoad::NimboRollback) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->GetJobMessageId(), "Rollback Update Failed");
        }
        return;
    }
    if (task) {
        // A GET goes on as a GET: the task is read at the redirect's end, and it completed.
        EXPECT_EQ(result, 0u);
        EXPECT_FALSE(Sent("GET", kElsewhere).empty());
        if (c.road == TaskRoad::NimboRollback) {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->GetJobMessageId(), "Rollback Update successful");
        }
        return;
    }
    EXPECT_TRUE(Sent("GET", kElsewhere).empty()) << "the redirect's Location was taken for what the request made";
    if (status == 301 || status == 302 || status == 303) {
        // Sent on as a GET, the package (or the install request) would not reach the controller.
        EXPECT_EQ(result, 0xE000u | static_cast<uint32_t>(status));
        EXPECT_TRUE(Sent("POST", kElsewhere).empty());
        EXPECT_TRUE(LogHas("as a GET without the request's body: the request fails"));
        EXPECT_TRUE(Sent("POST", kInstall).empty() || c.road == TaskRoad::Install) << "nothing followed a failure";
        return;
    }
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(Sent("POST", kElsewhere).size(), 1u);
    if (c.road == TaskRoad::Upload) {
        const auto installed = Sent("POST", kInstall);
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(installed[0]["body"].get<std::string>())["SoftwareIdentityURIs"],
                  nlohmann::json::array({kAvailable}))
            << "the image the upload made is the one installed";
    }
}

std::string RedirectedRunName(const ::testing::TestParamInfo<RedirectedRun>& info) {
    return std::string(std::get<0>(info.param).name) + std::to_string(std::get<1>(info.param)) +
           TargetName(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RedirectedRoadTest,
    ::testing::Combine(
        ::testing::Values(
            // Asked again, as a task that could not be read, until the follow-up's time ends.
            RedirectedCase{"TaskMonitor", TaskRoad::TaskMonitor, kRedfishJobNotComplete},
            RedirectedCase{"JobPoll", TaskRoad::JobPoll, kRedfishJobStatusFailed},
            RedirectedCase{"NimboRollback", TaskRoad::NimboRollback, kRedfishGeneralFailure},
            RedirectedCase{"TarselRollback", TaskRoad::TarselRollback, kRedfishGeneralFailure},
            RedirectedCase{"Upload", TaskRoad::Upload, kRedfishGeneralFailure},
            RedirectedCase{"Install", TaskRoad::Install, kRedfishGeneralFailure},
            RedirectedCase{"NimboPush", TaskRoad::NimboPush, kRedfishGeneralFailure},
            RedirectedCase{"TarselPush", TaskRoad::TarselPush, kRedfishGeneralFailure}),
        ::testing::ValuesIn(kRedirectStatuses),
        ::testing::Values(Target::AnotherHostName, Target::AnotherPort, Target::TheController)),
    RedirectedRunName);

// ---- Trust in the controller's key ----

// How the controller behaves at the job poll after the first answer, and what the package must make of it. The
// controller's key changes at the last answer it gives under the old one; a new key is taken only when the
// controller was seen to go away (its connection, or its IPMI answers) and to come back.
struct KeyChangeCase {
    const char* name;
    // Answers of the job resource after "Running"; the last one switches the controller to a new key.
    std::vector<nlohmann::json> afterFirstPoll;
    // IPMI answers "busy" to this many reset asks before it answers ready.
    int busyAsks;
    // Basic authentication: the controller is not asked over IPMI, its return is seen over the network only.
    bool basic;
    uint32_t result;
    bool renewed;
    std::vector<std::string> requests;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const KeyChangeCase& c, std::ostream* os) { *os << c.name; }

class KeyChangeAtTheJobPollTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<KeyChangeCase> {};

TEST_P(KeyChangeAtTheJobPollTest, ANewKeyIsTakenOnlyAfterTheControllerWentAwayAndCameBack) {
    const KeyChangeCase& c = GetParam();
    const zpkg_test::TlsIdentity renewed = zpkg_test::MakeSelfSignedIdentity(scratch_.path(), "renewed");
    std::vector<nlohmann::json> job = {Job("Running", "OK", "Running", "Orlix firmware")};
    job.insert(job.end(), c.afterFirstPoll.begin(), c.afterFirstPoll.end());
    job.back()["switch_identity"] = {{"cert", renewed.cert}, {"key", renewed.key}};
    // A later poll would be told the job completed: it must not be believed from a peer with another key.
    job.push_back(Job("Completed", "OK", "Completed", "Orlix firmware"));
    nlohmann::json done = Job("Completed", "OK", "Completed", "Orlix firmware");
    done["json"]["JobState"] = "Completed";
    done["json"]["JobStatus"] = "OK";
    Routes({{"GET", kJob, job}, {"GET", kJobService, {done}}});
    config.readyCheck = 0;
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    if (c.basic) {
        sim->AcceptUser("admin", "pa:ss");
        connection.authKind = kRedfishAuthBasic;
        connection.authMethod = &basic;
    }
    const std::string before = PinnedControllerKey();
    auto update = Update();
    // With basic authentication the generation was asked over the network.
    sim->ClearRequests();
    BusyForResetAsks(0xC0, c.busyAsks);

    EXPECT_EQ(update->getJobStatus(kJob), c.result);
    EXPECT_THAT(RequestLines(), ElementsAreArray(c.requests));
    EXPECT_EQ(PinnedControllerKey() != before, c.renewed);
    for (const auto& request : Sent("GET", "/redfish/v1/"))
        EXPECT_TRUE(zpkg_test::HeaderValues(request, "Authorization").empty()) << "the key is learnt without credentials";
    if (c.result == kRedfishControllerKeyMismatch) {
        EXPECT_TRUE(LogHas("the controller showed another key"));
    }
    EXPECT_TRUE(NoTokenAnywhere());
}

const std::string kJobLine = std::string("GET ") + kJob;
const std::string kJobServiceLine = std::string("GET ") + kJobService;

INSTANTIATE_TEST_SUITE_P(
    Trust, KeyChangeAtTheJobPollTest,
    ::testing::Values(
        // The peer changes its key between two polls without ever going away: the next poll is refused before
        // anything is sent, no reset recovery starts, and the run ends on the mismatch.
        KeyChangeCase{"NewKeyWithoutGoingAwayEndsTheRun", {}, 0, false, kRedfishControllerKeyMismatch, false,
                      {kJobLine}},
        // An HTTP error starts the recovery, but neither the connection nor IPMI ever failed: the key stays, and
        // the job service is refused under the new one.
        KeyChangeCase{"AnErrorAnswerIsNoGoingAway", {{{"status", 503}}}, 0, false, kRedfishControllerKeyMismatch,
                      false, {kJobLine, kJobLine}},
        // The connection fails (every transfer of the poll) and IPMI answers again: the controller came back.
        KeyChangeCase{"ConnectionLostAndBack", {Repeat(kDrop, 2), kDrop}, 0, false, 0, true,
                      {kJobLine, kJobLine, kJobLine, kJobLine, "GET /redfish/v1/", kJobServiceLine}},
        // IPMI answers busy, then ready: the controller came back.
        KeyChangeCase{"IpmiBusyAndBack", {{{"status", 503}}}, 1, false, 0, true,
                      {kJobLine, kJobLine, "GET /redfish/v1/", kJobServiceLine}},
        // Without IPMI: the connection failed, and a connection completes again under the new key.
        KeyChangeCase{"ConnectionLostAndBackWithoutIpmi", {Repeat(kDrop, 2), kDrop}, 0, true, 0, true,
                      {kJobLine, kJobLine, kJobLine, kJobLine, "GET /redfish/v1/", kJobServiceLine}},
        KeyChangeCase{"AnErrorAnswerIsNoGoingAwayWithoutIpmi", {{{"status", 503}}}, 0, true,
                      kRedfishControllerKeyMismatch, false, {kJobLine, kJobLine}}),
    [](const auto& info) { return std::string(info.param.name); });

class KeyChangeAtTheTaskMonitorTest : public SoftwareUpdateTest,
                                      public ::testing::WithParamInterface<KeyChangeCase> {};

TEST_P(KeyChangeAtTheTaskMonitorTest, ANewKeyIsTakenOnlyAfterTheControllerWentAwayAndCameBack) {
    const KeyChangeCase& c = GetParam();
    Controller(kKindNimbo, kGenerationByteTavik);
    const zpkg_test::TlsIdentity renewed = zpkg_test::MakeSelfSignedIdentity(scratch_.path(), "renewed");
    const std::string monitor = kMonitor;
    std::vector<nlohmann::json> task = {{{"status", 202}, {"json", {{"TaskState", "Running"}, {"TaskStatus", "OK"}}}}};
    task.insert(task.end(), c.afterFirstPoll.begin(), c.afterFirstPoll.end());
    task.back()["switch_identity"] = {{"cert", renewed.cert}, {"key", renewed.key}};
    task.push_back({{"status", 200}, {"json", {{"TaskState", "Completed"}, {"TaskStatus", "OK"}}}});
    Routes({{"GET", kNimboPath, {kNimboReady}},
            {"PATCH", kUpdateServicePath, {{{"status", 204}}}},
            {"POST", kPush, {Located(202, monitor)}},
            {"GET", monitor, task}});
    const std::string before = PinnedControllerKey();
    auto update = Update(kPush, kPush);
    BusyForResetAsks(0xC0, c.busyAsks);

    EXPECT_EQ(update->InstallPackage(Package(), nullptr), c.result);
    EXPECT_THAT(RequestLines(), ElementsAreArray(c.requests));
    EXPECT_EQ(PinnedControllerKey() != before, c.renewed);
    for (const auto& request : Sent("GET", "/redfish/v1/"))
        EXPECT_TRUE(zpkg_test::HeaderValues(request, "Authorization").empty()) << "the key is learnt without credentials";
    if (!c.renewed) {
        EXPECT_THAT(ModeSwitches(), ElementsAre()) << "no reset was waited for";
        EXPECT_TRUE(LogHas("the controller showed another key"));
    }
    EXPECT_TRUE(NoTokenAnywhere());
}

const std::string kMonitorLine = std::string("GET ") + kMonitor;
const std::vector<std::string> kPushLines = {std::string("GET ") + kNimboPath, "PATCH /redfish/v1/UpdateService",
                                             std::string("POST ") + kPush, kMonitorLine};

std::vector<std::string> PushLinesAnd(std::vector<std::string> more) {
    std::vector<std::string> lines = kPushLines;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Trust, KeyChangeAtTheTaskMonitorTest,
    ::testing::Values(KeyChangeCase{"NewKeyWithoutGoingAwayEndsTheRun", {}, 0, false, kRedfishControllerKeyMismatch,
                                    false, kPushLines},
                      KeyChangeCase{"ConnectionLostAndBack", {Repeat(kDrop, 2), kDrop}, 0, false, 0, true,
                                    PushLinesAnd({kMonitorLine, kMonitorLine, kMonitorLine, "GET /redfish/v1/",
                                                  std::string("GET ") + kNimboPath})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Paths the controller hands out ----

struct LocationCase {
    const char* name;
    // "{port}" is the controller's port, "{other}" that of another server with the controller's key.
    const char* location;
    uint32_t result;
    size_t polls;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class JobLocationTest : public SoftwareUpdateTest, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(JobLocationTest, TheJobIsFollowedOnlyOnTheController) {
    const LocationCase& c = GetParam();
    zpkg_test::RedfishSim elsewhere(scratch_, "127.0.0.1", sim->identity());
    ASSERT_TRUE(elsewhere.Start());
    // Whoever answers there would report success.
    elsewhere.SetScenario({{"default", Job("Completed", "OK", "Completed")}});
    std::string location = c.location;
    for (const auto& [mark, value] : {std::pair<std::string, int>{"{port}", sim->port()}, {"{other}", elsewhere.port()}})
        for (size_t at; (at = location.find(mark)) != std::string::npos;)
            location.replace(at, mark.size(), std::to_string(value));
    Routes({{"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {Located(201, kAvailable)}},
            {"POST", kInstall, {Located(202, location)}},
            {"GET", kJob, {Job("Completed", "OK", "Completed")}}});
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Package()), c.result);
    EXPECT_EQ(Sent("GET", kJob).size(), c.polls);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "nothing, and no token, left the controller";
    if (c.polls == 0) {
        EXPECT_TRUE(LogHas("Refused the path \"" + location + "\""));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locations, JobLocationTest,
    ::testing::Values(LocationCase{"PathOnTheController", kJob, 0, 1},
                      // A Location header may be an absolute URL (RFC 9110).
                      LocationCase{"AbsoluteUrlOfTheController",
                                   "https://127.0.0.1:{port}/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001", 0, 1},
                      // Appended to "https://127.0.0.1:<port>" this would name another host.
                      LocationCase{"UserInfoThatNamesAnotherHost",
                                   "@localhost:{other}/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001",
                                   kRedfishJobStatusFailed, 0},
                      LocationCase{"AbsoluteUrlOfAnotherPort",
                                   "https://127.0.0.1:{other}/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001",
                                   kRedfishJobStatusFailed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SoftwareUpdateTest, AKeyChangeBetweenUploadAndInstallIsRefused) {
    const zpkg_test::TlsIdentity other = zpkg_test::MakeSelfSignedIdentity(scratch_.path(), "other");
    nlohmann::json uploaded = Located(201, kAvailable);
    uploaded["switch_identity"] = {{"cert", other.cert}, {"key", other.key}};
    Routes({{"POST", kReadyPath, {kReady}},
            {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {uploaded}},
            {"POST", kInstall, {Located(202, kJob)}}});
    auto update = Update();
    const uint32_t result = update->InstallPackage(Package());
    EXPECT_EQ(result, 0xC000u + 90) << "transfer refused for the changed key";
    EXPECT_TRUE(Sent("POST", kInstall).empty()) << "nothing reached the controller with the changed key";
}

TEST_F(SoftwareUpdateTest, AKeyChangeAtAnUploadRetryEndsTheRunWithoutAnotherRefresh) {
    const zpkg_test::TlsIdentity other = zpkg_test::MakeSelfSignedIdentity(scratch_.path(), "other");
    nlohmann::json timedOut = {{"status", 408}};
    timedOut["switch_identity"] = {{"cert", other.cert}, {"key", other.key}};
    Routes({{"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "e1"}}}, {"json", nlohmann::json::object()}}}},
            {"POST", kInventory, {timedOut}}});
    config.readyCheck = 0;
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Package()), 0xC000u + 90);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15)) << "only the time-out refreshed the channel";
    EXPECT_THAT(RequestLines(), ElementsAre(std::string("GET ") + kInventory, std::string("POST ") + kInventory))
        << "every later transfer was refused before it was sent";
    EXPECT_EQ(Sent("GET", kInventory).size(), 1u);
}

}  // namespace
