/*
 * Checks what PopulateRollback does with a controller's answers, by scripting those answers in a
 * simulator and then reading back what the library left behind. A table row picks the controller
 * kind and generation, which decide where the upload goes, and the answers to the upload and to
 * the task polls. The call runs once, and its result code, the requests seen, the recorded waits,
 * the message object, the log and the message file are compared with the row. A second table keeps
 * the upload fixed and varies the task's first answer. The last test covers the lockdown and
 * generation queries, which need no scripted route.
 */
#include "RedfishLib/klyv_redfish_software_update.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/tests/software_update_fixture.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kGenerationByteTavik;
using redfish_test::kKindNimbo;
using redfish_test::kKindOrlix;
namespace res = zpkg_test::redfish_resources;
using Json = nlohmann::json;

// Passed for the last three URIs of the update objects in both rollback tests, so they do not tell
// which of the three the library posts to. The Tarsel rows expect the upload here, the Tavik and
// Nimbo rows at the multipart path.
constexpr const char* kRollbackUri = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Rollback";
// The Location an accepted upload names. Nimbo rows are polled at this very path and Tarsel rows
// at kTask, which no answer mentions: the library has to derive it from this path, so both must
// end in the same number.
constexpr const char* kTaskMonitor = "/redfish/v1/TaskService/TaskMonitors/7";
constexpr const char* kTask = "/redfish/v1/TaskService/Tasks/7";
// cJSON's formatted print of the rollback request, as the controller receives it in "UpdateParameters".
constexpr const char* kRollbackParameters =
    "{\n\t\"@Redfish.OperationApplyTime\":\t\"Immediate\",\n\t\"Oem\":\t{\n\t\t\"Zorv\":\t{\n"
    "\t\t\t\"OperationType\":\t\"Rollback\"\n\t\t}\n\t}\n}";
// Searched for in the message file as a plain substring, so it has to match the library's wording
// to the letter.
constexpr const char* kRollbackFailedText =
    "Unable to complete firmware rollback operation because the operation did not succeed.";

// One scripted answer of the simulator. The body defaults to an empty JSON object rather than to
// null, so a status given alone, as in Answer(503), still comes with a readable body that has no
// fields.
Json Answer(int status, Json body = Json::object()) { return {{"status", status}, {"json", std::move(body)}}; }
// The Location header is what gives the library something to follow. The status is left open
// because a 201 with a Location has to be followed just as a 202 is.
Json Accepted(const std::string& location, int status = 202) {
    return {{"status", status}, {"headers", {{"Location", location}}}, {"json", Json::object()}};
}
// Fixed at 200, the one status on which a completed task counts as a success. States are written
// capitalised, as the controller sends them, whereas the expected job messages are in lower case:
// "Cancelled" here comes out as "cancelled".
Json Task(const std::string& state, const std::string& status) {
    return Answer(200, {{"TaskState", state}, {"TaskStatus", status}});
}
using redfish_test::Repeat;

// One row of the answer table: the first fields set up the controller and the simulator, the rest
// state what must be seen after a single PopulateRollback call. Rows are filled by position, so a
// new field belongs at the end with a default, as logged has; anywhere else it shifts the values
// of the existing rows.
struct RollbackCase {
    // Becomes the test's name, so it must be unique in the table and hold nothing but letters,
    // digits and underscores.
    const char* name;
    uint8_t kind;
    uint8_t generation;
    // Scripted answers by method and path, used in order. The last one is repeated when more
    // requests come: a lone 503 answers both uploads of a busy controller, and a lone "Running"
    // answers all thirty polls.
    std::vector<Json> routes;
    // 0 on success. An upload that ends on an HTTP error adds the status to 0xE000, so two 503
    // answers give 0xE000 + 503 = 0xE1F7. A rollback that was answered but not shown to succeed
    // gives plain 0xE000, and a Tarsel task still running after the last poll gives 0xE008.
    uint32_t result;
    const char* uploadPath;
    // Counts the POSTs at uploadPath alone. A busy answer followed by a repeat makes it 2; a
    // redirect leaves it at 1, because the second POST goes to another path.
    size_t uploads;
    // Waits in seconds, compared as a whole list. There is one before each poll, the first
    // included, so a task found completed at its second poll gives {10, 10}. Repeating an upload
    // after a 503 adds a 10 of its own.
    std::vector<uint64_t> sleeps;
    // The job message handed out (message, id); none expected when empty, unchecked text when "*".
    std::optional<std::pair<std::string, std::string>> message;
    bool failureRecorded;
    // A line the module log must hold, when given.
    const char* logged = nullptr;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure output; without it the row would show up as raw bytes.
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.name; }

class RollbackTest : public redfish_test::UpdateFixture, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(RollbackTest, UploadsTheRollbackAndFollowsItsAnswer) {
    const RollbackCase& c = GetParam();
    Controller(c.kind, c.generation);
    sim->SetScenario({{"routes", c.routes}});
    KlyvImplRedfishSoftwareUpdate update(connection, res::kFirmwareInventoryPath, kRollbackUri, kRollbackUri,
                                         kRollbackUri);
    // The Nimbo rows have the object determine its controller type before the rollback. A failure
    // is fatal, since everything the row expects afterwards rests on the Nimbo behaviour.
    if (c.kind == kKindNimbo) {
        ASSERT_EQ(update.setBMCType(), 0u);
    }
    // Cleared after the set-up, so that a wait made while determining the controller type cannot
    // end up in the list compared with c.sleeps.
    zpkg_test::SleepRecorder::reset();
    const std::string package = Package();

    // Starts as null, so that a call that hands out no message can be told from one that does.
    IKlyvRedfishUpdateJobMessage* raw = nullptr;
    EXPECT_EQ(update.PopulateRollback(package, &raw), c.result);
    // The caller owns the message handed out. It is taken over right after the call, and the check
    // above is not fatal, so none of the early returns further down can leak it.
    const std::unique_ptr<IKlyvRedfishUpdateJobMessage> message(raw);

    // Every POST is the whole rollback upload, the one a redirect sent on too; the uploads counted are those the
    // library made itself, at the rollback URI.
    std::vector<Json> posts;
    size_t uploads = 0;
    for (const auto& r : sim->Requests()) {
        if (r["method"] != "POST") continue;
        posts.push_back(r);
        if (r["path"] == c.uploadPath) ++uploads;
    }
    // Fatal, and the rows all expect at least one upload, so the loop below cannot pass merely by
    // having nothing to look at.
    ASSERT_EQ(uploads, c.uploads);
    for (const auto& upload : posts) {
        // Fatal because parts 0 and 1 are indexed next. Their order is part of the check: the
        // package comes first, the parameters second.
        ASSERT_EQ(upload["parts"].size(), 2u);
        EXPECT_EQ(upload["parts"][0]["name"], "UpdateFile");
        EXPECT_EQ(upload["parts"][0]["data"], "MZ package bytes");
        EXPECT_EQ(upload["parts"][1]["name"], "UpdateParameters");
        // Compared byte for byte, tabs and line breaks included, so printing the same JSON in
        // another layout fails here.
        EXPECT_EQ(upload["parts"][1]["data"], kRollbackParameters);
        // Exactly one Authorization header is allowed, on the POST a 307 or 308 sent on as well: a
        // missing or a doubled token fails.
        EXPECT_THAT(zpkg_test::HeaderValues(upload, "Authorization"),
                    ElementsAre(std::string("bearer ") + redfish_test::kToken));
    }
    // The request carries the real token, while this log line must show asterisks in its place.
    EXPECT_TRUE(LogHas("uploadFileToServerNimbo header : Authorization = bearer ***"));
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_seconds(), ElementsAreArray(c.sleeps));
    if (!c.message) {
        EXPECT_EQ(message, nullptr);
    } else {
        ASSERT_NE(message, nullptr);
        // The row that runs out of polls uses "*": a message object must exist, but its text and
        // its id are left open, so the empty id given there is not compared.
        if (c.message->first != "*") {
            EXPECT_EQ(message->GetJobMessage(), c.message->first);
            EXPECT_EQ(message->GetJobMessageId(), c.message->second);
        }
    }
    // Comparing the two truth values catches both mistakes: a failure that left no text, and a
    // success that wrote one. The file's content is printed to show which it was.
    EXPECT_EQ(MessageFile().find(kRollbackFailedText) != std::string::npos, c.failureRecorded) << MessageFile();
    if (c.logged != nullptr) {
        EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    }
}

const std::string kMultipart = res::kMultipartUploadPath;
// Where the redirect rows send the upload. It arrives in a Location header too, so code that took
// any Location for a task would start polling it; those rows expect no wait and no message.
constexpr const char* kElsewhere = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.RollbackElsewhere";
// Accepted, with no task named.
const Json kAcceptedUntracked = {{"status", 202}, {"json", Json::object()}};
// The Location here says where to repeat the upload, not what to follow. With 307 and 308 the
// method and body stay the same, so the second request must again be the full POST.
Json SentOn(int status) { return {{"status", status}, {"headers", {{"Location", kElsewhere}}}}; }
// The number in the line is the status of the last answer, so it reads 202 in the rows that begin
// with a 307 or 308 as well.
constexpr const char* kNoTaskLine = "the rollback was accepted (202) without a Location header";
// A job of the maker's controller, which reports its state as a task does.
constexpr const char* kRollbackJob = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_042";

// Two poll limits show here. A Tarsel task gets thirty polls, so one that never ends costs 30
// waits of 10 s, 300 s in all, and gives 0xE008. A Nimbo task gets three and gives plain 0xE000,
// with the last state as its message. TheNimboTaskMonitorIsPolledWhereItIs sits on that edge:
// running, running, completed is done at the third and last poll. In
// ATarselRollbackCreatedWithAJobThatFailsFails a "Completed" is scripted behind "Cancelled", and
// the single wait shows that it is not fetched.
INSTANTIATE_TEST_SUITE_P(
    Answers, RollbackTest,
    ::testing::Values(
        RollbackCase{"SuccessOnAnOlderControllerGoesToTheMultipartUpload",
                     kKindOrlix, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Answer(200, {{"response", "Success"}})})},
                     0, res::kMultipartUploadPath, 1, {}, std::make_pair("Success", ""), false},
        RollbackCase{"AnyOtherAnswerTextFails",
                     kKindOrlix, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Answer(200, {{"response", "Failure"}})})},
                     0xE000, res::kMultipartUploadPath, 1, {}, std::make_pair("Failure", ""), true},
        RollbackCase{"ABusyControllerIsAskedOnceMore",
                     kKindOrlix, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Answer(503), Answer(200, {{"response", "Success"}})})},
                     0, res::kMultipartUploadPath, 2, {10}, std::make_pair("Success", ""), false},
        RollbackCase{"TwoBusyAnswersFailWithTheSecond",
                     kKindOrlix, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Answer(503)})},
                     0xE000 + 503, res::kMultipartUploadPath, 2, {10}, std::nullopt, true},
        RollbackCase{"ATarselTaskThatKeepsRunningEndsAfterThirtyPolls",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {Accepted(kTaskMonitor)}),
                      res::Route("GET", kTask, {Task("Running", "OK")})},
                     0xE008, kRollbackUri, 1, std::vector<uint64_t>(30, 10), std::make_pair("*", ""), true},
        RollbackCase{"ATarselTaskThatCompletesIsASuccess",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {Accepted(kTaskMonitor)}),
                      res::Route("GET", kTask, {Task("Running", "OK"), Task("Completed", "OK")})},
                     0, kRollbackUri, 1, {10, 10}, std::make_pair("completed", "Rollback Update successful"), false},
        RollbackCase{"ATarselTaskThatFailsRecordsTheFailure",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {Accepted(kTaskMonitor)}),
                      res::Route("GET", kTask, {Task("Completed", "Critical")})},
                     0xE000, kRollbackUri, 1, {10}, std::make_pair("completed", "Rollback Update Failed"), true},
        RollbackCase{"TheNimboTaskMonitorIsPolledWhereItIs",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Accepted(kTaskMonitor)}),
                      res::Route("GET", kTaskMonitor, {Repeat(Task("Running", "OK"), 2), Task("Completed", "OK")})},
                     0, res::kMultipartUploadPath, 1, {10, 10, 10},
                     std::make_pair("completed", "Rollback Update successful"), false},
        RollbackCase{"ANimboTaskNotDoneInThreePollsFails",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Accepted(kTaskMonitor)}),
                      res::Route("GET", kTaskMonitor, {Task("Running", "OK")})},
                     0xE000, res::kMultipartUploadPath, 1, {10, 10, 10},
                     std::make_pair("running", "Rollback Update Failed"), true},
        // Accepted with no task to follow, directly or at the end of a redirect: how the rollback ends is never
        // learnt, and the redirect's own Location names no task.
        RollbackCase{"ANimboRollbackAcceptedWithoutATaskFails",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {kAcceptedUntracked})},
                     0xE000, res::kMultipartUploadPath, 1, {}, std::nullopt, true, kNoTaskLine},
        RollbackCase{"ATarselRollbackAcceptedWithoutATaskFails",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {kAcceptedUntracked})},
                     0xE000, kRollbackUri, 1, {}, std::nullopt, true, kNoTaskLine},
        RollbackCase{"ARollbackAcceptedWithoutATaskAfterA307Fails",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {SentOn(307)}),
                      res::RollbackUploadRoute(kElsewhere, {kAcceptedUntracked})},
                     0xE000, res::kMultipartUploadPath, 1, {}, std::nullopt, true, kNoTaskLine},
        RollbackCase{"ARollbackAcceptedWithoutATaskAfterA308Fails",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {SentOn(308)}),
                      res::RollbackUploadRoute(kElsewhere, {kAcceptedUntracked})},
                     0xE000, kRollbackUri, 1, {}, std::nullopt, true, kNoTaskLine},
        // Created (201): the task or job the Location names is followed as an accepted rollback's task; without
        // one, and with no content (204), nothing says the rollback was done.
        RollbackCase{"ANimboRollbackCreatedWithATaskFollowsIt",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {Accepted(kTaskMonitor, 201)}),
                      res::Route("GET", kTaskMonitor, {Task("Running", "OK"), Task("Completed", "OK")})},
                     0, res::kMultipartUploadPath, 1, {10, 10},
                     std::make_pair("completed", "Rollback Update successful"), false},
        RollbackCase{"ATarselRollbackCreatedWithAJobFollowsIt",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {Accepted(kRollbackJob, 201)}),
                      res::Route("GET", kRollbackJob, {Task("Running", "OK"), Task("Completed", "OK")})},
                     0, kRollbackUri, 1, {10, 10}, std::make_pair("completed", "Rollback Update successful"), false},
        RollbackCase{"ATarselRollbackCreatedWithAJobThatFailsFails",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {Accepted(kRollbackJob, 201)}),
                      res::Route("GET", kRollbackJob, {Task("Cancelled", "OK"), Task("Completed", "OK")})},
                     0xE000, kRollbackUri, 1, {10}, std::make_pair("cancelled", "Rollback Update Failed"), true},
        RollbackCase{"ARollbackCreatedWithoutALocationFails",
                     kKindNimbo, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {{{"status", 201}, {"json", Json::object()}}})},
                     0xE000, res::kMultipartUploadPath, 1, {}, std::nullopt, true,
                     "the rollback was accepted (201) without a Location header"},
        RollbackCase{"ARollbackAnsweredWithNoContentFails",
                     kKindOrlix, kGenerationByteTarsel,
                     {res::RollbackUploadRoute(kRollbackUri, {{{"status", 204}}})},
                     0xE000, kRollbackUri, 1, {}, std::nullopt, true,
                     "the rollback was answered 204, with neither a \"response\" text nor a Location header"},
        RollbackCase{"AnOlderControllersRollbackAnsweredWithNoContentFails",
                     kKindOrlix, kGenerationByteTavik,
                     {res::RollbackUploadRoute(kMultipart, {{{"status", 204}}})},
                     0xE000, res::kMultipartUploadPath, 1, {}, std::nullopt, true,
                     "the rollback was answered 204, with neither a \"response\" text nor a Location header"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rollback task judged as the push road's task monitor judges a task: only "completed" with "ok" (on a 200)
// is a success; a task that completed with another status, or with none, and one that ended any other way failed,
// for good, whatever the status of the answer that showed it, one the GET would ask again (404, 500 to 504) too: a
// success the controller reports in a later answer, at the next poll or at the GET's own retry, is not believed. A
// task not ended yet is asked again. The Nimbo variant polls its task monitor, the maker's controller (Tarsel) the
// task the monitor's path names.
struct RollbackVerdictCase {
    const char* name;
    // A whole answer with its HTTP status, not just a task body, because the verdict depends on
    // both.
    Json task;
    // 0 or 0xE000. No HTTP status is added as it is for a failed upload: a failed task shown on a
    // 503 gives 0xE000, not 0xE1F7.
    uint32_t result;
    // GETs of the task; each after the first is answered "completed" with "ok".
    size_t polls;
    // Last and with a default, so that the Nimbo rows can leave it out.
    uint8_t kind = kKindNimbo;
};

void PrintTo(const RollbackVerdictCase& c, std::ostream* os) { *os << c.name; }

class RollbackVerdictTest : public redfish_test::UpdateFixture,
                            public ::testing::WithParamInterface<RollbackVerdictCase> {};

TEST_P(RollbackVerdictTest, TheTaskIsJudgedAsTheTaskMonitorJudgesOne) {
    const RollbackVerdictCase& c = GetParam();
    const bool nimbo = c.kind == kKindNimbo;
    // The upload and poll paths follow the controller kind as in the first table. The Location
    // sent is the task monitor for both kinds, so only the path polled afterwards differs.
    const std::string upload = nimbo ? kMultipart : std::string(kRollbackUri);
    const std::string task = nimbo ? kTaskMonitor : kTask;
    Controller(c.kind, nimbo ? kGenerationByteTavik : kGenerationByteTarsel);
    // The second answer is the trap for the failed ends. Should the library ask once more after
    // "Exception", it would meet "Completed" with "OK", return 0 instead of 0xE000 and be counted
    // with two GETs instead of one.
    sim->SetScenario({{"routes",
                       {res::RollbackUploadRoute(upload, {Accepted(kTaskMonitor)}),
                        res::Route("GET", task, {c.task, Task("Completed", "OK")})}}});
    KlyvImplRedfishSoftwareUpdate update(connection, res::kFirmwareInventoryPath, kRollbackUri, kRollbackUri,
                                         kRollbackUri);
    if (nimbo) {
        ASSERT_EQ(update.setBMCType(), 0u);
    }
    IKlyvRedfishUpdateJobMessage* raw = nullptr;
    EXPECT_EQ(update.PopulateRollback(Package(), &raw), c.result);
    const std::unique_ptr<IKlyvRedfishUpdateJobMessage> message(raw);
    // Each row brings the task to a verdict, so a message is due after a failure as well. Fatal
    // because it is dereferenced next.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetJobMessageId(), c.result == 0 ? "Rollback Update successful" : "Rollback Update Failed");
    EXPECT_EQ(MessageFile().find(kRollbackFailedText) != std::string::npos, c.result != 0) << MessageFile();
    // Counts the GETs the simulator received, not the turns of the library's polling, so a retry
    // made inside one GET counts too. RunningOn503ThenCompletedOk therefore expects 2, whichever
    // of the two asked again.
    size_t polls = 0;
    for (const auto& r : sim->Requests())
        if (r["method"] == "GET" && r["path"] == task) ++polls;
    EXPECT_EQ(polls, c.polls);
}

// A task's state and status in an answer of any status.
Json TaskOn(int status, const std::string& state, const std::string& taskStatus) {
    return Answer(status, {{"TaskState", state}, {"TaskStatus", taskStatus}});
}

// Failed ends give 0xE000 after one GET, whatever status carries them. Answers that show no end,
// such as "Running", a body without a TaskState or a bare 409, give 0 after two.
// CompletedOkOn202ThenCompletedOk separates the two halves of the rule: the same body that settles
// the matter on a 200 leaves it open on a 202, while "Critical" on a 202 is final.
INSTANTIATE_TEST_SUITE_P(
    Tasks, RollbackVerdictTest,
    ::testing::Values(RollbackVerdictCase{"CompletedOk", Task("Completed", "OK"), 0, 1},
                      RollbackVerdictCase{"CompletedCritical", Task("Completed", "Critical"), 0xE000, 1},
                      RollbackVerdictCase{"CompletedWarning", Task("Completed", "Warning"), 0xE000, 1},
                      RollbackVerdictCase{"CompletedWithoutStatus", Answer(200, {{"TaskState", "Completed"}}), 0xE000, 1},
                      RollbackVerdictCase{"Exception", Task("Exception", "Critical"), 0xE000, 1},
                      RollbackVerdictCase{"Killed", Task("Killed", "OK"), 0xE000, 1},
                      RollbackVerdictCase{"Cancelled", Task("Cancelled", "OK"), 0xE000, 1},
                      RollbackVerdictCase{"CompletedCriticalOn202",
                                          Answer(202, {{"TaskState", "Completed"}, {"TaskStatus", "Critical"}}), 0xE000, 1},
                      RollbackVerdictCase{"ExceptionOn202",
                                          Answer(202, {{"TaskState", "Exception"}, {"TaskStatus", "Critical"}}), 0xE000, 1},
                      RollbackVerdictCase{"ExceptionOn400",
                                          Answer(400, {{"TaskState", "Exception"}, {"TaskStatus", "Critical"}}), 0xE000, 1},
                      // Answers the GET asks again by itself: the failed end they show is not asked past.
                      RollbackVerdictCase{"ExceptionOn404", TaskOn(404, "Exception", "Critical"), 0xE000, 1},
                      RollbackVerdictCase{"CompletedCriticalOn500", TaskOn(500, "Completed", "Critical"), 0xE000, 1},
                      RollbackVerdictCase{"ExceptionOn503", TaskOn(503, "Exception", "Critical"), 0xE000, 1},
                      // Not ended yet: the success that follows is the verdict.
                      RollbackVerdictCase{"RunningThenCompletedOk", Task("Running", "OK"), 0, 2},
                      RollbackVerdictCase{"StartingThenCompletedOk", Task("Starting", "OK"), 0, 2},
                      RollbackVerdictCase{"UnreadableThenCompletedOk", Answer(200, {{"Messages", Json::array()}}), 0, 2},
                      RollbackVerdictCase{"UnavailableThenCompletedOk", Answer(409), 0, 2},
                      RollbackVerdictCase{"RunningOn202ThenCompletedOk",
                                          Answer(202, {{"TaskState", "Running"}, {"TaskStatus", "OK"}}), 0, 2},
                      // Asked again by the GET itself, as an answer that ends nothing.
                      RollbackVerdictCase{"RunningOn503ThenCompletedOk", TaskOn(503, "Running", "OK"), 0, 2},
                      // Only a 200 reports the task's end as a success: asked again.
                      RollbackVerdictCase{"CompletedOkOn202ThenCompletedOk",
                                          Answer(202, {{"TaskState", "Completed"}, {"TaskStatus", "OK"}}), 0, 2},
                      // The maker's controller: the same failed ends are final, on a 200 and on every answer the
                      // GET would ask again; a task not ended yet is asked again.
                      RollbackVerdictCase{"TarselCompletedOk", Task("Completed", "OK"), 0, 1, kKindOrlix},
                      RollbackVerdictCase{"TarselException", Task("Exception", "Critical"), 0xE000, 1, kKindOrlix},
                      RollbackVerdictCase{"TarselExceptionOn404", TaskOn(404, "Exception", "Critical"), 0xE000,
                                          1, kKindOrlix},
                      RollbackVerdictCase{"TarselCompletedCriticalOn500", TaskOn(500, "Completed", "Critical"),
                                          0xE000, 1, kKindOrlix},
                      RollbackVerdictCase{"TarselExceptionOn503", TaskOn(503, "Exception", "Critical"), 0xE000, 1,
                                          kKindOrlix},
                      RollbackVerdictCase{"TarselRunningThenCompletedOk", Task("Running", "OK"), 0, 2, kKindOrlix},
                      RollbackVerdictCase{"TarselRunningOn503ThenCompletedOk", TaskOn(503, "Running", "OK"), 0, 2,
                                          kKindOrlix}),
    [](const auto& info) { return std::string(info.param.name); });

class GatewayQueryTest : public redfish_test::UpdateFixture {};

// The first argument of both queries is the permission to ask the controller. The refusals are
// tried first, then the same object is asked in earnest, which shows that a refusal leaves nothing
// behind.
TEST_F(GatewayQueryTest, LockdownAndGenerationComeOverIpmiOnlyWhenAsked) {
    Controller(kKindOrlix, kGenerationByteTarsel, /*locked=*/true);
    // Neither query needs a Redfish path, so all four are left empty.
    KlyvImplRedfishSoftwareUpdate update(connection, "", "", "", "");
    // Neither 0 nor 1, the values the query writes further down, so a byte left untouched can be
    // told from one that was written.
    uint8_t locked = 0x5A;
    EXPECT_EQ(update.GetSystemLockdownStatus(false, locked), 0xE000u);
    EXPECT_EQ(locked, 0x5A) << "the output byte is left as it was";
    // The error code comes back through the same return value as a generation, so a caller has to
    // rule out 0xE000 before using the number.
    EXPECT_EQ(update.GetGenerationType(false), 0xE000u);
    EXPECT_EQ(update.GetSystemLockdownStatus(true, locked), 0u);
    EXPECT_EQ(locked, 1);
    // The Tarsel generation byte reads as 6 and the Tavik one, below, as 5. The log line shows the
    // number in hexadecimal.
    EXPECT_EQ(update.GetGenerationType(true), 6u);
    EXPECT_TRUE(LogHas("System Generation: 0x6"));

    // The controller changes under the same update object. The lockdown byte has to go from 1 to 0
    // and the generation from 6 to 5, so an answer remembered from the earlier calls would fail
    // here.
    Controller(kKindOrlix, kGenerationByteTavik, /*locked=*/false);
    EXPECT_EQ(update.GetSystemLockdownStatus(true, locked), 0u);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(update.GetGenerationType(true), 5u);
}

}  // namespace
