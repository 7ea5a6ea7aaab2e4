/*
 * Checks the readiness waits and the system queries against a simulated controller, with pauses
 * and elapsed time read from a recorder. The fixture links a ready configuration to the
 * connection; a test adjusts it, sets the controller's answers, builds the info object and calls
 * it. Results are then compared together with the number of requests and the pauses, since these
 * show when a wait stopped asking. Success is 0, except for the generation query, which returns a
 * small label code; failures start at 0xE000, in some calls combined with the HTTP status.
 */
#include "RedfishLib/klyv_redfish_system_info.h"

#include "RedfishLib/tests/redfish_sim_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using redfish_test::SimulatedControllerTest;
using ::testing::HasSubstr;

constexpr const char* kStatusPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";
constexpr const char* kGenerationPath = "/redfish/v1/Systems/System.Embedded.1/Oem/Zorv/ZorvSystem/System.Embedded.1";
constexpr const char* kNimboPath = "/redfish/v1/Managers/bmc";

class SystemInfoTest : public SimulatedControllerTest {
protected:
    // The base set-up runs first, so nothing it prepares can overwrite the pointer to the
    // configuration set here. With a poll every 1 s for at most 20 s, a wait that fails throughout
    // makes 20 / 1 + 1 = 21 checks.
    void SetUp() override {
        SimulatedControllerTest::SetUp();
        config.readyPollIntervalSeconds = 1;
        config.maxReadyWaitSeconds = 20;
        connection.readyConfig = &config;
    }
    // The connection holds a plain pointer to this member, so a test changes the settings here and
    // not through a copy.
    BMCReadyConfig config;
};

TEST_F(SystemInfoTest, OrlixWaitGivesUpAfterTheMaximumWait) {
    // QoroStatus already reads Ready, yet the wait has to go on: Status alone decides.
    Answer("POST", kStatusPath, {{"status", 200}, {"json", {{"Status", "NotReady"}, {"QoroStatus", "Ready"}}}});
    KlyvImplRedfishSystemInfo info(connection);
    // 57344 is 0xE000, the plain failure code without an HTTP status in it.
    EXPECT_EQ(info.waitTillOrlixReady(), 57344);
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 21u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], kStatusPath);
        // The body is parsed before comparing, so any spelling of an empty JSON object passes, but
        // an empty body would not.
        EXPECT_EQ(nlohmann::json::parse(r["body"].get<std::string>()), nlohmann::json::object());
        EXPECT_THAT(zpkg_test::HeaderValues(r, "Content-Type"), ::testing::ElementsAre("application/json"));
    }
    // The last check is made as the maximum is reached; no pause follows it.
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(20, 1000));
    // The wording is matched exactly as the code logs it, spelling included; changing the message
    // means changing this line.
    EXPECT_THAT(log->text(), HasSubstr("waitTillOrlix is not ready. Waiting for 20 havingwith max wait time 20"));
    EXPECT_THAT(log->text(), HasSubstr("waitTillOrlixReady: the maximum wait of 20 s is reached, not asked again"));
}

TEST_F(SystemInfoTest, OrlixWaitEndsWhenTheStatusReadsReady) {
    // Three checks in a row: a 503, a 200 that reads NotReady, and a 200 that reads Ready. Neither
    // of the first two ends the wait. The last answer spells its key "status", so the name is
    // matched ignoring case.
    sim->SetScenario({{"routes",
                       {{{"method", "POST"}, {"path", kStatusPath},
                         {"responses",
                          {{{"status", 503}, {"repeat", 1}},
                           {{"status", 200}, {"json", {{"Status", "NotReady"}}}, {"repeat", 1}},
                           {{"status", 200}, {"json", {{"status", "Ready"}}}}}}}}}});
    KlyvImplRedfishSystemInfo info(connection);
    EXPECT_EQ(info.waitTillOrlixReady(), 0);
    EXPECT_EQ(sim->Requests().size(), 3u);
    EXPECT_THAT(log->text(), HasSubstr("waitTillOrlix is : Ready"));
}

TEST_F(SystemInfoTest, WaitsSwitchedOffAskNothing) {
    // The lambda clears the pointer in a copy of the connection, so the fixture's own still has
    // its configuration for the second half of the test.
    KlyvImplRedfishSystemInfo noConfig([&] {
        KlyvRedfishConnectionInfo c = connection;
        c.readyConfig = nullptr;
        return c;
    }());
    EXPECT_EQ(noConfig.waitTillOrlixReady(), 0);
    EXPECT_EQ(noConfig.waitTillNimboReady(), 0);
    // Here the configuration exists but both switches are 0. A wait that is switched off returns
    // 0, the same as a controller found ready, so callers cannot tell the two apart by the result.
    config.readyCheck = 0;
    config.variantReadyCheck = 0;
    KlyvImplRedfishSystemInfo off(connection);
    EXPECT_EQ(off.waitTillOrlixReady(), 0);
    EXPECT_EQ(off.waitTillQoroReady(), 0);
    EXPECT_EQ(off.waitTillNimboReady(), 0);
    EXPECT_TRUE(sim->Requests().empty());
    EXPECT_THAT(log->text(), HasSubstr("Qoro Ready object is NULL"));
    EXPECT_THAT(log->text(), HasSubstr("BMC Ready check is false."));
}

struct NimboCase {
    const char* name;
    nlohmann::json body;
    uint32_t result;
};

// Calls the single check directly, without the polling around it, so each body is judged by one
// answer.
class NimboReadyTest : public SystemInfoTest, public ::testing::WithParamInterface<NimboCase> {};

TEST_P(NimboReadyTest, ReadinessIsTheExactTextOrTrue) {
    Answer("GET", kNimboPath, {{"status", 200}, {"json", GetParam().body}});
    KlyvImplRedfishSystemInfo info(connection);
    EXPECT_EQ(info.queryNimboReadyState(), GetParam().result);
}

// Key names are matched ignoring case, the value is not: bmcready with "Ready" gives 0, while
// BMCReady with "ready" gives 0xE000. A JSON true is accepted beside the text. Failures here carry
// no status, because the request itself succeeded with 200.
INSTANTIATE_TEST_SUITE_P(
    Values, NimboReadyTest,
    ::testing::Values(NimboCase{"TextReady", {{"Oem", {{"Zorv", {{"BMCReady", "Ready"}}}}}}, 0},
                      NimboCase{"JsonTrue", {{"Oem", {{"Zorv", {{"BMCReady", true}}}}}}, 0},
                      NimboCase{"LowerCaseText", {{"Oem", {{"Zorv", {{"BMCReady", "ready"}}}}}}, 0xE000},
                      NimboCase{"LowerCaseKeys", {{"oem", {{"zorv", {{"bmcready", "Ready"}}}}}}, 0},
                      NimboCase{"JsonFalse", {{"Oem", {{"Zorv", {{"BMCReady", false}}}}}}, 0xE000},
                      NimboCase{"NoZorvObject", {{"Oem", nlohmann::json::object()}}, 0xE000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemInfoTest, NimboWaitEndsWithTheLastFailure) {
    Answer("GET", kNimboPath, {{"status", 404}});
    config.maxReadyWaitSeconds = 2;
    KlyvImplRedfishSystemInfo info(connection);
    // 404 is 0x194 and shares no bits with 0xE000, so the OR equals an addition and gives 0xE194.
    // The status of the final check thus survives into the result of the wait.
    EXPECT_EQ(info.waitTillNimboReady(), 0xE000 | 404);
    // Three checks, 1 s apart; the 10 s pause before a GET's second attempt would end past the maximum, so each
    // check is one request.
    EXPECT_EQ(sim->Requests().size(), 3u);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(2, 1000));
}

struct ReadinessDeadlineCase {
    const char* name;
    // Selects the wait to call as well as the method and path the simulator answers: GET for
    // Nimbo, POST for Orlix.
    bool nimbo;
    uint64_t deadlineSeconds;
    // The two waits report a 503 differently: Orlix gives plain 0xE000, Nimbo gives 0xE000 | 503.
    int result;
    size_t requests;
    // Sum of the poll pauses and of the pauses between attempts of one GET. For Nimbo that is 110
    // s for the first GET, 30 s for the poll and 10 s in the second GET, 150 s in all.
    uint64_t pausedSeconds;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ReadinessDeadlineCase& c, std::ostream* os) { *os << c.name; }

class ReadinessDeadlineTest : public SystemInfoTest, public ::testing::WithParamInterface<ReadinessDeadlineCase> {};

TEST_P(ReadinessDeadlineTest, AWaitUnderADeadlineGivesUpBeforeAPauseWouldEndPastIt) {
    const ReadinessDeadlineCase& c = GetParam();
    // The package's settings: one check every 30 s for up to 600 s, far longer than the deadline.
    config.readyPollIntervalSeconds = 30;
    config.maxReadyWaitSeconds = 600;
    Answer(c.nimbo ? "GET" : "POST", c.nimbo ? kNimboPath : kStatusPath, {{"status", 503}});
    KlyvImplRedfishSystemInfo info(connection);
    // The time starts to run when the deadline is made, so it is created right before the wait it
    // limits.
    const sysio::Deadline deadline = sysio::Deadline::after_seconds(c.deadlineSeconds);
    EXPECT_EQ(c.nimbo ? info.waitTillNimboReady(deadline) : info.waitTillOrlixReady(deadline), c.result);
    EXPECT_EQ(sim->Requests().size(), c.requests);
    EXPECT_EQ(zpkg_test::SleepRecorder::total_ms(), c.pausedSeconds * 1000);
    EXPECT_THAT(log->text(),
                HasSubstr(std::string(c.nimbo ? "waitTillNimboReady" : "waitTillOrlixReady") +
                          ": the time of the wait it serves is spent, not asked again"));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReadinessDeadlineTest,
    ::testing::Values(
        // Checks at 0, 30, 60 and 90 s; the pause after the last would end at 120 s.
        ReadinessDeadlineCase{"Orlix", false, 100, 0xE000, 4, 90},
        // The first check's GET takes its eleven attempts (110 s), the poll pause 30 s; the second check's GET is
        // cut after its second attempt, and the wait ends on its answer.
        ReadinessDeadlineCase{"Nimbo", true, 150, 0xE000 | 503, 13, 150}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemInfoTest, AWaitWhoseCallerHasNoTimeLeftAsksNothing) {
    // A controller that would answer "ready" at once: only the time decides.
    const nlohmann::json ready = {{"status", 200}, {"json", {{"Status", "Ready"}}}};
    const nlohmann::json nimboReady = {{"status", 200}, {"json", {{"Oem", {{"Zorv", {{"BMCReady", "Ready"}}}}}}}};
    sim->SetScenario({{"routes",
                       {{{"method", "POST"}, {"path", kStatusPath}, {"responses", {ready}}},
                        {{"method", "GET"}, {"path", kNimboPath}, {"responses", {nimboReady}}}}}});
    KlyvImplRedfishSystemInfo info(connection);
    // Both waits go through the same two steps. The recorded requests must be emptied in between,
    // or the check for no request would see the one made at the deadline's very instant.
    for (const bool nimbo : {false, true}) {
        SCOPED_TRACE(nimbo ? "Nimbo" : "Orlix");
        // Its very instant still lets the check begin: the last request of the caller's time.
        EXPECT_EQ(nimbo ? info.waitTillNimboReady(sysio::Deadline::after_ms(0))
                        : info.waitTillOrlixReady(sysio::Deadline::after_ms(0)),
                  0);
        EXPECT_EQ(sim->Requests().size(), 1u);
        sim->ClearRequests();
        // Past it, the check would be a request after the caller's end.
        const sysio::Deadline spent = sysio::Deadline::after_ms(0);
        // Moves the time 1 ms past the deadline made just above. This is not recorded as a pause,
        // so the list of waits can still be expected empty at the end.
        zpkg_test::SleepRecorder::advance_ms(1);
        EXPECT_EQ(nimbo ? info.waitTillNimboReady(spent) : info.waitTillOrlixReady(spent), 0xE000);
        EXPECT_TRUE(sim->Requests().empty());
        // The line feed is part of the match: it tells "not asked", for a wait that made no check,
        // from "not asked again", logged when a wait stops after at least one check.
        EXPECT_THAT(log->text(), HasSubstr(std::string(nimbo ? "waitTillNimboReady" : "waitTillOrlixReady") +
                                           ": the time of the wait it serves is spent, not asked\n"));
    }
    EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
}

TEST_F(SystemInfoTest, NimboCheckOnABodyThatIsNotJson) {
    Answer("GET", kNimboPath, {{"status", 200}, {"body", "<html>"}});
    KlyvImplRedfishSystemInfo info(connection);
    // A body that cannot be parsed has its own code, 0xE006, distinct from the 0xE000 of a
    // readable body that is not ready.
    EXPECT_EQ(info.queryNimboReadyState(), 0xE006u);
}

struct GenerationCase {
    const char* name;
    nlohmann::json body;
    unsigned code;
};

class GenerationTest : public SystemInfoTest, public ::testing::WithParamInterface<GenerationCase> {};

// One request is expected in all cases, so a 200 is final even if its label is unknown or empty.
TEST_P(GenerationTest, TheFirstKnownLabelDecides) {
    Answer("GET", kGenerationPath, {{"status", 200}, {"json", GetParam().body}});
    KlyvImplRedfishSystemInfo info(connection);
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), GetParam().code);
    EXPECT_EQ(sim->Requests().size(), 1u);
}

// Labels are searched for inside the text, and their fixed order decides, not their position:
// "Tarsel Quorvin mix" gives 2 for Quorvin although Tarsel, code 6, stands first. Code 0 means
// that no known label was found, which is not a failure code.
INSTANTIATE_TEST_SUITE_P(
    Labels, GenerationTest,
    ::testing::Values(GenerationCase{"QuorvinBeforeTarsel", {{"SystemGeneration", "Tarsel Quorvin mix"}}, 2},
                      GenerationCase{"Tarsel", {{"SystemGeneration", "17G Tarsel"}}, 6},
                      GenerationCase{"Uldane", {{"systemgeneration", "Uldane"}}, 7},
                      GenerationCase{"Unknown", {{"SystemGeneration", "Pellow"}}, 0},
                      GenerationCase{"Empty", {{"SystemGeneration", ""}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemInfoTest, AnUnavailableGenerationResourceIsAskedFourTimesAndItsLastBodyParsed) {
    Answer("GET", kGenerationPath, {{"status", 503}, {"json", {{"SystemGeneration", "Tavik"}}}});
    KlyvImplRedfishSystemInfo info(connection);
    // The body is parsed despite the 503, so the label's code is returned and the failure shows
    // only in the log, where 57847 is 0xE000 + 503.
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), 5u);
    // Four GETs with retries, eleven attempts each, and a pause after each GET.
    EXPECT_EQ(sim->Requests().size(), 44u);
    // 4 x 11 = 44 pauses, one after each attempt, plus 4 after the GETs make 48.
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms().size(), 48u);
    EXPECT_THAT(log->text(), HasSubstr(" QuerytoRedfishServiceSystemGeneration HTTP Status: 503, RetryCount = 0, "
                                       "sleepSec = 10, retCode=57847"));
}

TEST_F(SystemInfoTest, WithoutAnAddressNothingIsAsked) {
    connection.address.clear();
    KlyvImplRedfishSystemInfo info(connection);
    EXPECT_EQ(info.QuerytoRedfishServiceSystemGeneration(), 0xE000u);
    // A marker address that is not dereferenced; it shows that the output pointer stays untouched
    // when the call ends before asking.
    IKlyvRedfishQoroAttributeInfo* attribute = reinterpret_cast<IKlyvRedfishQoroAttributeInfo*>(0x1);
    EXPECT_EQ(info.GetQoroAttribute(&attribute), 0xE000u);
    EXPECT_EQ(attribute, reinterpret_cast<IKlyvRedfishQoroAttributeInfo*>(0x1));
    EXPECT_THAT(log->text(), HasSubstr("IP Address Invalid"));
}

TEST_F(SystemInfoTest, SystemIdentifierInHex) {
    // The identifier may come as a number or as decimal text; both become at least four lowercase
    // hex digits: 17 is 0x11, hence "0011", and 2300 is 0x8fc, hence "08fc". A missing identifier
    // reads as "0000" and the call still succeeds.
    struct {
        nlohmann::json system;
        const char* id;
    } cases[] = {{{{"SystemID", 17}}, "0011"}, {{{"SystemID", "2300"}}, "08fc"}, {nlohmann::json::object(), "0000"}};
    for (const auto& c : cases) {
        Answer("GET", "/redfish/v1/Systems/System.Embedded.1",
               {{"status", 200}, {"json", {{"Oem", {{"Zorv", {{"ZorvSystem", c.system}}}}}}}});
        KlyvImplRedfishSystemInfo info(connection);
        IKlyvRedfishQoroAttributeInfo* attribute = nullptr;
        ASSERT_EQ(info.GetQoroAttribute(&attribute), 0u);
        // The caller owns the returned object and has to delete it.
        std::unique_ptr<IKlyvRedfishQoroAttributeInfo> owned(attribute);
        ASSERT_NE(owned, nullptr);
        EXPECT_EQ(owned->GetSystemId(), c.id);
    }
}

TEST_F(SystemInfoTest, FirmwareVersionAndBodiesThatAreNotJson) {
    Answer("GET", "/redfish/v1/Managers/Orlix.Embedded.1", {{"status", 200}, {"json", {{"FirmwareVersion", "7.10.30"}}}});
    KlyvImplRedfishSystemInfo info(connection);
    IKlyvRedfishOrlixInfo* version = nullptr;
    ASSERT_EQ(info.GetOrlixInfo(&version), 0u);
    std::unique_ptr<IKlyvRedfishOrlixInfo> owned(version);
    EXPECT_EQ(owned->GetFirmwareVersion(), "7.10.30");

    Answer("GET", "/redfish/v1/Managers/Orlix.Embedded.1", {{"status", 200}, {"body", "not json"}});
    // Starts from a non-null marker to prove that a failed parse resets the output to null, unlike
    // the call without an address, which leaves it as it was.
    version = reinterpret_cast<IKlyvRedfishOrlixInfo*>(0x1);
    EXPECT_EQ(info.GetOrlixInfo(&version), 0xE006u);
    EXPECT_EQ(version, nullptr);
}

}  // namespace
