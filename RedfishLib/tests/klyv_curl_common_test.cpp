#include "RedfishLib/klyv_curl_common.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/tests/redfish_sim_fixture.h"
#include "RedfishLib/tests/slow_transfers.h"
#include "test_support/hostile_https/hostile_https.h"
#include "test_support/host_facts/fixture_host.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <thread>

namespace {

using redfish_test::kToken;
using redfish_test::SimulatedControllerTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPath = "/redfish/v1/UpdateService";

std::vector<std::string> RecordedPaths(const std::vector<nlohmann::json>& requests) {
    std::vector<std::string> paths;
    for (const auto& r : requests) paths.push_back(r["path"].get<std::string>());
    return paths;
}

bool HasHeaderLine(const nlohmann::json& request, const std::string& line) {
    for (const auto& l : request["header_lines"])
        if (l.get<std::string>() == line) return true;
    return false;
}

// ---- answers and status codes ----

struct AnswerCase {
    const char* name;
    int status;
    const char* body;
    uint32_t code;
    size_t sleeps;
};

class GetAnswerTest : public SimulatedControllerTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(GetAnswerTest, MapsTheStatusAndHandsOverTheBody) {
    const AnswerCase& c = GetParam();
    Answer("GET", kPath, {{"status", c.status}, {"body", c.body}});
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, false), c.code);
    EXPECT_EQ(response.httpStatus, c.status);
    EXPECT_EQ(response.BodyText(), c.body);
    EXPECT_THAT(response.HeaderText(), HasSubstr("HTTP/1.1 " + std::to_string(c.status)));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms().size(), c.sleeps);
    EXPECT_EQ(sim->Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, GetAnswerTest,
                         ::testing::Values(AnswerCase{"Ok", 200, "{\"a\":1}", 0, 0},
                                           AnswerCase{"NoContent", 204, "", 0, 0},
                                           // 404 is asked again; with the switch clear that costs one pause.
                                           AnswerCase{"NotFound", 404, "missing", 57748, 1},
                                           AnswerCase{"Conflict", 409, "busy", 0xE000 | 409, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedControllerTest, ARedirectToAnotherHttpsPathIsFollowed) {
    sim->SetScenario({{"routes",
                       {{{"method", "GET"}, {"path", kPath},
                         {"responses", {{{"status", 302}, {"headers", {{"Location", "/redfish/v1/Final"}}}}}}},
                        {{"method", "GET"}, {"path", "/redfish/v1/Final"},
                         {"responses", {{{"status", 200}, {"json", {{"done", true}}}}}}}}}});
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_EQ(response.httpStatus, 200);
    EXPECT_THAT(response.BodyText(), HasSubstr("\"done\":true"));
    // Only the header block of the answer that ended the request is handed over.
    EXPECT_EQ(response.HeaderText().rfind("HTTP/1.1 200", 0), 0u) << response.HeaderText();
    EXPECT_THAT(response.HeaderText(), Not(HasSubstr("/redfish/v1/Final")));
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(kPath, "/redfish/v1/Final"));
}

TEST_F(SimulatedControllerTest, ARedirectToPlainHttpFailsTheRequest) {
    Answer("GET", kPath,
           {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:" + std::to_string(sim->port()) + "/x"}}}});
    HTTPResponse response;
    // Refused as the same URL handed out as a path would be.
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xE000u);
    EXPECT_EQ(response.httpStatus, -1);
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(kPath, kPath, kPath));
}

TEST_F(SimulatedControllerTest, NothingListeningCostsThreeTransfersAndKeepsTheRecord) {
    sim->Stop();
    HTTPResponse response;
    response.bodyStream = std::make_unique<std::stringstream>("earlier body");
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 49159u);
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_ms(), ElementsAre(10000, 10000, 10000));
    EXPECT_EQ(response.httpStatus, -1);
    EXPECT_EQ(response.BodyText(), "earlier body");
    EXPECT_EQ(response.headerStream, nullptr);
    const std::string text = log->text();
    EXPECT_THAT(text, HasSubstr("localGetURL Ret Value = 7"));
    EXPECT_THAT(text, HasSubstr("curl error code for conversion = 7"));
}

TEST_F(SimulatedControllerTest, AControllerThatAnswersNothingIsATransferFailure) {
    Answer("GET", kPath, {{"drop", true}});
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xC000u | 52u);
    EXPECT_EQ(sim->Requests().size(), 3u);
    EXPECT_EQ(response.httpStatus, -1);
}

TEST_F(SimulatedControllerTest, RetrySwitchDecidesHowOftenAnUnavailableServiceIsAsked) {
    Answer("GET", kPath, {{"status", 503}, {"body", "later"}});
    for (const bool retry : {true, false}) {
        SCOPED_TRACE(retry);
        sim->ClearRequests();
        zpkg_test::SleepRecorder::reset();
        HTTPResponse response;
        EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, retry), 57847u);
        const size_t attempts = retry ? 11 : 1;
        EXPECT_EQ(sim->Requests().size(), attempts);
        EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(attempts, 10000));
    }
    EXPECT_THAT(log->text(), HasSubstr("Get: https://127.0.0.1:" + std::to_string(sim->port()) + kPath +
                                       ", HttpStatus : 503, sleepSec = 10, RetCount = 10"));
    EXPECT_THAT(log->text(), HasSubstr("Response:later"));
}

struct DeadlineCase {
    const char* name;
    std::vector<nlohmann::json> responses;
    // The deadline the GET runs under, from its start.
    uint64_t deadlineSeconds;
    uint32_t code;
    size_t requests;
    size_t pauses;
    // What each transfer met, as the caller who asks is told, those the result does not show too.
    std::vector<uint32_t> seen;
    // The GET is asked this long after its deadline.
    uint64_t lateMs = 0;
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class GetDeadlineTest : public SimulatedControllerTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(GetDeadlineTest, NoPauseEndsPastTheDeadlineOfTheWaitTheGetServes) {
    const DeadlineCase& c = GetParam();
    sim->SetScenario({{"routes", {{{"method", "GET"}, {"path", kPath}, {"responses", c.responses}}}}});
    HTTPResponse response;
    response.bodyStream = std::make_unique<std::stringstream>("earlier body");
    const sysio::Deadline deadline = sysio::Deadline::after_seconds(c.deadlineSeconds);
    zpkg_test::SleepRecorder::advance_ms(c.lateMs);
    std::vector<uint32_t> seen;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true, deadline,
                     [&](uint32_t status) { seen.push_back(status); }),
              c.code);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(sim->Requests().size(), c.requests);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(c.pauses, 10000));
    if (c.requests == 0) {
        EXPECT_THAT(log->text(), HasSubstr("not asked: the time of the wait it serves is spent"));
        EXPECT_EQ(response.BodyText(), "earlier body") << "the record is left as it was";
        EXPECT_EQ(response.httpStatus, -1);
    } else {
        EXPECT_THAT(log->text(), HasSubstr("not asked again: the time of the wait it serves is spent"));
    }
}

const nlohmann::json kUnavailable = {{"status", 503}};
const nlohmann::json kDropped = {{"drop", true}};
constexpr uint32_t kDroppedCode = 0xC000 | 52;
constexpr uint32_t kUnavailableCode = 0xE000 | 503;

INSTANTIATE_TEST_SUITE_P(
    Answers, GetDeadlineTest,
    ::testing::Values(
        // A pause that ends exactly at the deadline is still taken, and the attempt after it made.
        DeadlineCase{"UnavailableForEver", {kUnavailable}, 30, kUnavailableCode, 4, 3,
                     std::vector<uint32_t>(4, kUnavailableCode)},
        DeadlineCase{"DroppedForEver", {kDropped}, 15, kDroppedCode, 2, 1, {kDroppedCode, kDroppedCode}},
        // Two attempts of two dropped transfers and a 503 each; the pause before a third would end too late.
        DeadlineCase{"DroppedDroppedUnavailable", {kDropped, kDropped, kUnavailable, kDropped, kDropped, kUnavailable},
                     55, kUnavailableCode, 6, 5,
                     {kDroppedCode, kDroppedCode, kUnavailableCode, kDroppedCode, kDroppedCode, kUnavailableCode}},
        // Cut between the transfers of the third attempt: the 503 an earlier attempt left in the record does not
        // make it ask again.
        DeadlineCase{"DroppedAfterAnEarlierUnavailable",
                     {kDropped, kDropped, kUnavailable, kDropped, kDropped, kUnavailable, kDropped}, 65, kDroppedCode,
                     7, 6,
                     {kDroppedCode, kDroppedCode, kUnavailableCode, kDroppedCode, kDroppedCode, kUnavailableCode,
                      kDroppedCode}},
        // The 404s answer for the whole GET; the connection lost before them shows only to the caller who asks.
        DeadlineCase{"DroppedThenNotFound", {kDropped, {{"status", 404}}}, 20, 0xE000 | 404, 3, 2,
                     {kDroppedCode, 0xE000 | 404, 0xE000 | 404}},
        // A GET begun at its deadline's very instant is the last the wait makes: it asks once.
        DeadlineCase{"BegunAtTheDeadline", {kUnavailable}, 0, kUnavailableCode, 1, 0, {kUnavailableCode}},
        // One begun after it asks nothing: its time would come on top of the request under way at the deadline.
        DeadlineCase{"BegunPastTheDeadline", {{{"status", 200}}}, 0, 0xE000, 0, 0, {}, 1},
        DeadlineCase{"BegunLongPastTheDeadline", {{{"status", 200}}}, 10, 0xE000, 0, 0, {}, 299 * 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedControllerTest, EveryAttemptReadsTheTokenAfresh) {
    Answer("GET", kPath, {{"status", 401}});
    class CountingToken : public IKlyvRedfishOAuthMethod {
    public:
        std::string GetToken() override { return "t" + std::to_string(++calls); }
        int calls = 0;
    } counting;
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &counting, &response, true), 0xE000u | 401u);
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_TRUE(HasHeaderLine(requests[0], "Authorization:bearer t1"));
    EXPECT_TRUE(HasHeaderLine(requests[10], "Authorization:bearer t11"));
}

TEST_F(SimulatedControllerTest, NullResponseRecordIsRefused) {
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    EXPECT_EQ(endpoint.PostURL({}, "{}", nullptr), 0xE000u);
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, nullptr, true), 0xE000u);
    EXPECT_THAT(log->text(), HasSubstr("HTTPResponse handle is NULL"));
    EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(SimulatedControllerTest, PatchAndDeleteUseTheirMethods) {
    sim->SetScenario({{"default", {{"status", 200}}}});
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    HTTPResponse patched, deleted;
    const KlyvHeaderMap auth = BuildAuthHeaders(kRedfishAuthToken, &token);
    KlyvHeaderMap json = auth;
    json["Content-Type"] = "application/json";
    EXPECT_EQ(endpoint.PatchURL(json, "{\"a\":2}", &patched), 0u);
    EXPECT_EQ(endpoint.DeleteURL(auth, &deleted), 0u);
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "PATCH");
    EXPECT_EQ(requests[0]["body"], "{\"a\":2}");
    EXPECT_EQ(requests[1]["method"], "DELETE");
    EXPECT_EQ(requests[1]["body_length"], 0);
}

// ---- headers, authentication and the interface ----

TEST_F(SimulatedControllerTest, TokenAuthenticationSendsTheBearerLineThroughTheInterface) {
    Answer("GET", kPath, {{"status", 200}});
    HTTPResponse response;
    ASSERT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(HasHeaderLine(requests[0], std::string("Authorization:bearer ") + kToken));
    EXPECT_THAT(log->text(), HasSubstr("Using Usbnic Interface lo"));
    EXPECT_THAT(log->text(), HasSubstr("Using OAuth Authentication"));

    // Bound to an interface this host does not have, the same transfer cannot leave.
    connection.interfaceName = "nosuch0";
    HTTPResponse unbound;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &unbound, true), 0xC000u | 45u);
    EXPECT_EQ(sim->Requests().size(), 1u);
}

TEST_F(SimulatedControllerTest, AnEmptyTokenSendsNoAuthorizationHeader) {
    Answer("GET", kPath, {{"status", 200}});
    token.set("");
    HTTPResponse response;
    // The controller refuses a request without credentials, as it refuses a token it did not issue.
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xE000u | 401u);
    EXPECT_TRUE(zpkg_test::HeaderValues(sim->Requests().at(0), "Authorization").empty());
    EXPECT_THAT(log->text(), Not(HasSubstr("Using OAuth Authentication")));
}

TEST_F(SimulatedControllerTest, BasicAuthenticationUsesLibcurlsHeaderAndNoInterface) {
    Answer("GET", kPath, {{"status", 200}});
    sim->AcceptUser("admin", "pa:ss");
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    connection.authKind = kRedfishAuthBasic;
    connection.authMethod = &basic;
    // The interface would fail a bound transfer; basic authentication does not bind.
    connection.interfaceName = "nosuch0";
    HTTPResponse response;
    ASSERT_EQ(GetURL(connection, kPath, kRedfishAuthBasic, &basic, &response, true), 0u);
    EXPECT_THAT(zpkg_test::HeaderValues(sim->Requests().at(0), "Authorization"),
                ElementsAre("Basic YWRtaW46cGE6c3M="));
    EXPECT_THAT(log->text(), HasSubstr("Using Basic Authentication"));
    EXPECT_THAT(log->text(), Not(HasSubstr("Using Usbnic Interface")));
}

TEST_F(SimulatedControllerTest, ARawPeerSeesTheExactAuthorizationLine) {
    // A free port for openssl s_server.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const std::string outPath = dir / "s_server.out";
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    sysio::SpawnOptions options;
    options.stdin_mode = sysio::StreamMode::Fd;
    options.stdin_fd = input[0];
    options.stdout_mode = sysio::StreamMode::Fd;
    options.stdout_fd = out;
    const sysio::DetachedStart server = sysio::spawn_no_wait(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", sim->identity().cert,
         "-key", sim->identity().key, "-naccept", "1"},
        options);
    ::close(input[0]);
    ::close(out);
    ASSERT_TRUE(server.started);

    auto output = [&] {
        std::ifstream in(outPath);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    bool answered = false;
    if (waitFor("ACCEPT")) {
        connection.port = static_cast<uint64_t>(port);
        uint32_t code = 1;
        HTTPResponse response;
        std::thread client([&] { code = GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true); });
        if (waitFor("\r\n\r\n")) {
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            answered = ::write(input[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        }
        ::close(input[1]);
        input[1] = -1;
        client.join();
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(response.BodyText(), "ok");
    }
    if (input[1] >= 0) ::close(input[1]);
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    ASSERT_TRUE(answered) << output();
    EXPECT_THAT(output(), HasSubstr(std::string("\r\nAuthorization:bearer ") + kToken + "\r\n"));
}

TEST_F(SimulatedControllerTest, TheTokenReachesNoLogLine) {
    sim->SetScenario({{"default", {{"status", 500}, {"body", "boom"}}}});
    HTTPResponse response;
    GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true);
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    endpoint.PostURL(BuildAuthHeaders(kRedfishAuthToken, &token), "{}", &response);
    EXPECT_THAT(log->text(), Not(HasSubstr(kToken)));
    EXPECT_EQ(MaskedHeaderValue("Authorization", std::string("bearer ") + kToken), "bearer ***");
    EXPECT_EQ(MaskedHeaderValue("authorization", "opaque"), "***");
    EXPECT_EQ(MaskedHeaderValue("Content-Type", "application/json"), "application/json");
}

// ---- uploads, against the requests of the curl tool ----

// The parts of a recorded multipart request: name, file name, content type, data.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> Parts(const nlohmann::json& request) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
    for (const auto& p : request.value("parts", nlohmann::json::array())) {
        auto text = [&](const char* key) { return p[key].is_null() ? std::string("-") : p[key].get<std::string>(); };
        parts.emplace_back(text("name"), text("filename"), text("content_type"), text("data"));
    }
    return parts;
}

class UploadTest : public SimulatedControllerTest {
protected:
    void SetUp() override {
        SimulatedControllerTest::SetUp();
        sim->SetScenario({{"default", {{"status", 202}, {"json", {{"Id", "JID_1"}}}}}});
        image = WriteFile("firmware.bin", std::string("FWIMG\0\x01\x02 payload", 17));
    }

    // The request the curl tool makes with these arguments.
    nlohmann::json Reference(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"curl", "-sk", "-o", "/dev/null", "-H",
                                         std::string("Authorization: Bearer ") + kToken};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(sim->Url("/reference"));
        EXPECT_EQ(sysio::spawn(argv).exit_code(), 0);
        const auto requests = sim->Requests();
        return requests.back();
    }

    std::string image;
    KlyvHeaderMap headers() { return BuildAuthHeaders(kRedfishAuthToken, &token); }
};

TEST_F(UploadTest, FormUploadSendsFileNameAndSubmitLikeCurl) {
    KlyvCurlCommon endpoint(connection, "/upload", "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    ASSERT_EQ(endpoint.FileUpload(headers(), image, &response), 0u);
    const nlohmann::json ours = sim->Requests().back();
    const nlohmann::json reference = Reference({"-F", "sendfile=@" + image, "-F", "filename=" + image, "-F",
                                                "submit=send"});
    EXPECT_EQ(ours["method"], "POST");
    EXPECT_EQ(Parts(ours), Parts(reference));
    ASSERT_EQ(Parts(ours).size(), 3u);
    EXPECT_EQ(std::get<0>(Parts(ours)[0]), "sendfile");
    EXPECT_EQ(ours["parts"][0]["size"], 17);
    EXPECT_EQ(std::get<3>(Parts(ours)[1]), image);
    EXPECT_THAT(log->text(), HasSubstr("localFileUpload Path = " + image));
}

TEST_F(UploadTest, RawPushSendsTheFileAsTheBody) {
    KlyvCurlCommon endpoint(connection, "/push", "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    ASSERT_EQ(endpoint.PushFileUpload(headers(), image, 1, &response), 0u);
    const nlohmann::json ours = sim->Requests().back();
    const nlohmann::json reference = Reference({"--data-binary", "@" + image});
    EXPECT_EQ(ours["method"], "POST");
    EXPECT_EQ(ours["body_length"], 17);
    EXPECT_EQ(ours["body"], reference["body"]);
    EXPECT_THAT(zpkg_test::HeaderValues(ours, "Content-Length"), ElementsAre("17"));
    // A pushed image is raw bytes, not a form (libcurl's default type for a POST body).
    EXPECT_THAT(zpkg_test::HeaderValues(ours, "Content-Type"), ElementsAre("application/octet-stream"));
    EXPECT_FALSE(ours.contains("parts"));
}

TEST_F(UploadTest, MultipartPushSendsTheParametersFirst) {
    SetMultipartPushUpload(true);
    KlyvCurlCommon endpoint(connection, "/multipart", "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    ASSERT_EQ(endpoint.PushFileUpload(headers(), image, 1, &response), 0u);
    const std::string parameters = BuildMultipartUpdateParameters(1);
    EXPECT_EQ(parameters, "{\n\t\"Targets\":\t[],\n\t\"@Redfish.OperationApplyTime\":\t\"OnReset\"\n}");
    const std::string parametersFile = WriteFile("parameters.json", parameters);
    const nlohmann::json reference = Reference({"-F", "UpdateParameters=<" + parametersFile + ";type=application/json",
                                                "-F", "UpdateFile=@" + image + ";type=application/octet-stream"});
    const nlohmann::json ours = sim->Requests().at(0);
    EXPECT_EQ(Parts(ours), Parts(reference));
    ASSERT_EQ(Parts(ours).size(), 2u);
    EXPECT_EQ(std::get<0>(Parts(ours)[0]), "UpdateParameters");
    EXPECT_EQ(std::get<2>(Parts(ours)[0]), "application/json");
    EXPECT_EQ(std::get<3>(Parts(ours)[0]), parameters);
    EXPECT_EQ(std::get<0>(Parts(ours)[1]), "UpdateFile");
    EXPECT_EQ(std::get<2>(Parts(ours)[1]), "application/octet-stream");
    EXPECT_THAT(log->text(), HasSubstr("Update Parms For Multipart Update: {"));
}

TEST_F(UploadTest, MultipartParametersByType) {
    EXPECT_EQ(BuildMultipartUpdateParameters(2),
              "{\n\t\"Targets\":\t[\"/redfish/v1/Managers/bmc\"],\n\t\"Oem\":\t{\n\t\t\"Zorv\":\t{\n"
              "\t\t\t\"OperationType\":\t\"update\"\n\t\t}\n\t},\n\t\"@Redfish.OperationApplyTime\":\t\"OnReset\"\n}");
    EXPECT_EQ(BuildMultipartUpdateParameters(3), "");

    SetMultipartPushUpload(true);
    KlyvCurlCommon endpoint(connection, "/multipart", "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    ASSERT_EQ(endpoint.PushFileUpload(headers(), image, 3, &response), 0u);
    const auto parts = Parts(sim->Requests().at(0));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(std::get<0>(parts[0]), "UpdateParameters");
    EXPECT_EQ(std::get<3>(parts[0]), "");
}

TEST_F(UploadTest, UploadsWithPostDataSendTheFileFirst) {
    KlyvCurlCommon endpoint(connection, "/rollback", "lo", kRedfishAuthToken, &token);
    const std::string json = "{\"Targets\":[]}";
    HTTPResponse first, second;
    ASSERT_EQ(endpoint.FileUploadWithPostData(headers(), image, json, &first), 0u);
    ASSERT_EQ(endpoint.FileUploadForRollback(headers(), image, json, &second), 0u);
    const nlohmann::json reference = Reference(
        {"-F", "UpdateFile=@" + image + ";type=application/octet-stream", "-F",
         "UpdateParameters=" + json + ";type=application/json"});
    const auto requests = sim->Requests();
    EXPECT_EQ(Parts(requests[0]), Parts(reference));
    EXPECT_EQ(Parts(requests[1]), Parts(reference));
    EXPECT_EQ(std::get<0>(Parts(requests[0]).at(0)), "UpdateFile");
    EXPECT_EQ(std::get<3>(Parts(requests[0]).at(1)), json);
}

size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++count;
        ::closedir(d);
    }
    return count;
}

TEST_F(UploadTest, RawPushOfAMissingFileFailsBeforeTheTransfer) {
    KlyvCurlCommon endpoint(connection, "/push", "lo", kRedfishAuthToken, &token);
    const size_t before = OpenDescriptors();
    HTTPResponse response;
    EXPECT_EQ(endpoint.PushFileUpload(headers(), dir / "absent.bin", 1, &response), 0xE000u);
    EXPECT_EQ(response.httpStatus, -1);
    EXPECT_TRUE(sim->Requests().empty());
    // After a real push too, the file is closed again.
    ASSERT_EQ(endpoint.PushFileUpload(headers(), image, 1, &response), 0u);
    EXPECT_EQ(OpenDescriptors(), before);
}

// ---- loading libcurl ----

class LoadingTest : public SimulatedControllerTest {
protected:
    void TearDown() override {
        if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
        SimulatedControllerTest::TearDown();
    }
    void PutStubFirst(const std::string& folder) {
        savedPath = std::getenv("PATH");
        ::setenv("PATH", (folder + ":" + savedPath).c_str(), 1);
    }
    std::string savedPath;
};

TEST_F(LoadingTest, WithoutLibcurlInTheLoaderCacheNothingIsOpened) {
    const std::string bin = dir.mkdir("bin");
    // As the real ldconfig prints its cache, without any libcurl.
    WriteFile("bin/ldconfig",
              "#!/bin/sh\nprintf '2 libs found in cache `/etc/ld.so.cache'\"'\"'\\n'\n"
              "printf '\\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\\n'\n"
              "printf '\\tlibc.so.6 (libc6,x86-64, OS ABI: Linux 3.2.0) => /lib/x86_64-linux-gnu/libc.so.6\\n'\n");
    ::chmod((bin + "/ldconfig").c_str(), 0755);
    PutStubFirst(bin);
    EXPECT_EQ(FindCurlLibraryName(), "");
    EXPECT_EQ(LoadCurlLibrary(), 57345u);
    const std::string text = log->text();
    EXPECT_THAT(text, HasSubstr("Unable to load library = \n"));
    // Opening the empty name would have handed back the program, which has no libcurl functions.
    EXPECT_THAT(text, Not(HasSubstr("Unable to Get Address of function")));

    WriteFile("bin/ldconfig", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(FindCurlLibraryName(), "");
    EXPECT_THAT(log->text(), HasSubstr("ldconfig -p :Failed(256)"));
}

TEST_F(LoadingTest, TheLoaderCacheNamesTheLibrary) {
    EXPECT_EQ(FindCurlLibraryName(), "libcurl.so.4");
    EXPECT_EQ(LoadCurlLibrary(), 0u);
    EXPECT_THAT(log->text(), HasSubstr("CURL_LIB_NAME = libcurl.so.4"));
    SetCurlFunction(9, nullptr);
    EXPECT_THAT(log->text(), HasSubstr("Cannnot find function ID = 9"));
}

// ---- endpoints ----

TEST_F(SimulatedControllerTest, AnIpv6ControllerIsAddressedInBrackets) {
    zpkg_test::RedfishSim v6(dir, "::1", sim->identity());
    v6.AcceptToken(kToken);
    ASSERT_TRUE(v6.Start());
    v6.SetScenario({{"default", {{"status", 200}, {"body", "six"}}}});
    connection.addressFamily = 10;
    connection.address = "::1";
    connection.port = static_cast<uint64_t>(v6.port());
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    EXPECT_EQ(endpoint.url(), "https://[::1]:" + std::to_string(v6.port()) + kPath);
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_EQ(response.BodyText(), "six");
    EXPECT_EQ(v6.Requests().size(), 1u);

    // Any other family takes the address as it stands.
    connection.addressFamily = 2;
    connection.address = "[::1]";
    EXPECT_EQ(KlyvCurlCommon(connection, kPath, "lo", 0, &token).url(),
              "https://[::1]:" + std::to_string(v6.port()) + kPath);
    connection.port = 0;
    KlyvCurlCommon noPort(connection, kPath, "lo", 0, &token);
    EXPECT_EQ(noPort.url(), std::string("https://[::1]:0") + kPath);
    EXPECT_EQ(noPort.port(), 0);
}

TEST(KlyvCurlCommonTest, DestructionWipesTheCredentials) {
    const std::string user = "u-7c1d";
    const std::string password = "p-93ab";
    KlyvImplRedfishBasicAuthMethod basic(user, password);
    KlyvRedfishConnectionInfo connection;
    connection.address = "127.0.0.1";
    alignas(KlyvCurlCommon) unsigned char storage[sizeof(KlyvCurlCommon)];
    auto* endpoint = new (storage) KlyvCurlCommon(connection, "/", "lo", kRedfishAuthBasic, &basic);
    ASSERT_EQ(std::string(endpoint->url()), "https://127.0.0.1:0/");
    auto holds = [&](const std::string& text) {
        return std::search(storage, storage + sizeof storage, text.begin(), text.end()) != storage + sizeof storage;
    };
    ASSERT_TRUE(holds(password));
    endpoint->~KlyvCurlCommon();
    EXPECT_FALSE(holds(user));
    EXPECT_FALSE(holds(password));
}

// ---- trust in the controller ----

TEST_F(SimulatedControllerTest, TheFirstKeyIsPinnedAndAnotherIsRefused) {
    ForgetControllerKeyPin();
    Answer("GET", kPath, {{"status", 200}});
    HTTPResponse response;
    ASSERT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_THAT(PinnedControllerKey(), ::testing::StartsWith("sha256//"));
    ASSERT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre("/redfish/v1/", kPath, kPath));

    // The same address, another key.
    ASSERT_TRUE(sim->Restart(zpkg_test::MakeSelfSignedIdentity(dir.path(), "impostor")));
    sim->ClearRequests();
    HTTPResponse refused;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &refused, true), 0xC000u | 90u);
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    EXPECT_EQ(endpoint.PostURL({}, "{}", &refused), 0xC000u | 90u);
    EXPECT_EQ(refused.httpStatus, -1);
    EXPECT_TRUE(sim->Requests().empty());

    // Only a reset the package waited for lets a new key in.
    ForgetControllerKeyPin();
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &refused, true), 0u);
}

TEST_F(SimulatedControllerTest, AnInstalledTrustAnchorDecidesFromTheFirstRequest) {
    zpkg_test::ScratchDir root;
    const std::string anchorFolder = root.mkdir("etc/zorv/updatepackage");
    const zpkg_test::TlsIdentity ca = zpkg_test::MakeSelfSignedIdentity(dir.path(), "controller-ca", true);
    const std::string anchor = anchorFolder + "/controller-ca.pem";
    std::filesystem::copy_file(ca.cert, anchor);
    ::chmod(anchor.c_str(), 0644);
    zpkg_test::FixtureHost host(root, std::nullopt, std::string("Linux"));
    ForgetControllerKeyPin();

    Answer("GET", kPath, {{"status", 200}});
    HTTPResponse response;
    // The simulator's own self-signed certificate: not signed by the anchor.
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xC000u | 60u);
    EXPECT_TRUE(sim->Requests().empty());

    ASSERT_TRUE(sim->Restart(zpkg_test::MakeSignedIdentity(dir.path(), "signed", ca)));
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_EQ(sim->Requests().size(), 1u);
    EXPECT_EQ(PinnedControllerKey(), "");

    // An anchor others could have written is not trusted, and nothing is sent.
    ::chmod(anchor.c_str(), 0646);
    sim->ClearRequests();
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xE000u);
    EXPECT_TRUE(sim->Requests().empty());
    EXPECT_THAT(log->text(), HasSubstr("Controller trust anchor " + anchor + " refused"));
}

// ---- a stalled controller ----

TEST_F(SimulatedControllerTest, AStalledTransferEnds) {
    const KlyvTransferLimits saved = GetTransferLimits();
    EXPECT_EQ(saved.lowSpeedBytesPerSecond, 1);
    EXPECT_EQ(saved.lowSpeedSeconds, 300);
    struct Restore {
        KlyvTransferLimits limits;
        ~Restore() { SetTransferLimits(limits); }
    } restore{saved};
    SetTransferLimits({1, 2});
    Answer("POST", kPath, {{"status", 200}, {"body", "partial answer"}, {"stall_seconds", 8}});
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(endpoint.PostURL(BuildAuthHeaders(kRedfishAuthToken, &token), "{}", &response), 0xC000u | 28u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

// ---- the first request of a run ----

// The key pin of a certificate as the openssl tool computes it: the base64 of the SHA-256 of the DER public key.
std::string ReferenceKeyPin(const zpkg_test::ScratchDir& dir, const std::string& cert) {
    const std::string pub = dir / "reference.pub.pem";
    const std::string der = dir / "reference.pub.der";
    const std::string digest = dir / "reference.sha256";
    auto run = [](const std::vector<std::string>& argv) {
        const sysio::SpawnResult result = sysio::spawn(argv);
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        return result.out;
    };
    run({"openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", pub});
    run({"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der});
    run({"openssl", "dgst", "-sha256", "-binary", "-out", digest, der});
    std::string encoded = run({"openssl", "base64", "-A", "-in", digest});
    while (!encoded.empty() && std::isspace(static_cast<unsigned char>(encoded.back()))) encoded.pop_back();
    return "sha256//" + encoded;
}

struct FirstRequestCase {
    const char* name;
    int32_t authKind;
    bool post;
    const char* credentialsSeen;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const FirstRequestCase& c, std::ostream* os) { *os << c.name; }

class FirstRequestTest : public SimulatedControllerTest, public ::testing::WithParamInterface<FirstRequestCase> {};

TEST_P(FirstRequestTest, AsksTheServiceRootWithoutCredentialsAndPinsItsKey) {
    const FirstRequestCase& c = GetParam();
    ForgetControllerKeyPin();
    sim->SetScenario({{"default", {{"status", 200}, {"json", nlohmann::json::object()}}}});
    KlyvImplRedfishBasicAuthMethod basic("admin", "pa:ss");
    sim->AcceptUser("admin", "pa:ss");
    connection.authKind = c.authKind;
    if (c.authKind == kRedfishAuthBasic) connection.authMethod = &basic;
    HTTPResponse response;
    if (c.post) {
        KlyvCurlCommon endpoint(connection, kPath, "lo", connection.authKind, connection.authMethod);
        ASSERT_EQ(endpoint.PostURL(BuildAuthHeaders(connection.authKind, connection.authMethod), "{}", &response), 0u);
    } else {
        ASSERT_EQ(GetURL(connection, kPath, connection.authKind, connection.authMethod, &response, true), 0u);
    }
    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/redfish/v1/");
    EXPECT_TRUE(zpkg_test::HeaderValues(requests[0], "Authorization").empty()) << requests[0].dump();
    EXPECT_EQ(requests[1]["path"], kPath);
    EXPECT_THAT(zpkg_test::HeaderValues(requests[1], "Authorization"), ElementsAre(c.credentialsSeen));
    EXPECT_EQ(PinnedControllerKey(), ReferenceKeyPin(dir, sim->identity().cert));
    EXPECT_THAT(log->text(), HasSubstr("Controller key not known yet: GET " + sim->Url("/redfish/v1/") +
                                       " without credentials"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FirstRequestTest,
    ::testing::Values(FirstRequestCase{"TokenGet", kRedfishAuthToken, false, "bearer tok-5f1e9a77c2"},
                      FirstRequestCase{"TokenPost", kRedfishAuthToken, true, "bearer tok-5f1e9a77c2"},
                      FirstRequestCase{"BasicGet", kRedfishAuthBasic, false, "Basic YWRtaW46cGE6c3M="}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedControllerTest, ARedirectElsewhereIsNotFollowedBeforeTheKeyIsPinned) {
    // Another server on another port with its own key; the controller sends both its service root and a
    // resource there.
    zpkg_test::RedfishSim elsewhere(dir, "127.0.0.1", zpkg_test::MakeSelfSignedIdentity(dir.path(), "elsewhere"));
    ASSERT_TRUE(elsewhere.Start());
    elsewhere.SetScenario({{"default", {{"status", 200}, {"json", nlohmann::json::object()}}}});
    const nlohmann::json away = {{"status", 302}, {"headers", {{"Location", elsewhere.Url("/landing")}}}};
    sim->SetScenario({{"routes",
                       {{{"method", "GET"}, {"path", "/redfish/v1/"}, {"responses", {away}}},
                        {{"method", "GET"}, {"path", kPath}, {"responses", {away}}},
                        {{"method", "GET"}, {"path", "/redfish/v1/Systems"},
                         {"responses", {{{"status", 200}, {"json", nlohmann::json::object()}}}}}}}});
    ForgetControllerKeyPin();

    HTTPResponse response;
    // The resource's redirect leaves the controller: not followed, whatever key the other server shows.
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xE000u);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "nothing, and no token, reached the other server";
    EXPECT_EQ(PinnedControllerKey(), ReferenceKeyPin(dir, sim->identity().cert)) << "the controller's own key";
    const auto requests = sim->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["path"], "/redfish/v1/");
    EXPECT_TRUE(zpkg_test::HeaderValues(requests[0], "Authorization").empty());

    // The controller itself is not refused for the rest of the run.
    EXPECT_EQ(GetURL(connection, "/redfish/v1/Systems", kRedfishAuthToken, &token, &response, true), 0u);
}

// ---- paths handed out by the controller ----

struct PathCase {
    const char* name;
    // "{port}" is the controller's port, "{other}" that of another server with the same key.
    const char* path;
    // The path the controller receives, or null when the path is refused.
    const char* received;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// A case's path with "{port}" as the controller's port and "{other}" as the other server's.
std::string WithPorts(std::string path, int port, int other) {
    for (const auto& [mark, value] : {std::pair<std::string, int>{"{port}", port}, {"{other}", other}})
        for (size_t at; (at = path.find(mark)) != std::string::npos;) path.replace(at, mark.size(), std::to_string(value));
    return path;
}

class ControllerPathTest : public SimulatedControllerTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(ControllerPathTest, OnlyPathsOnTheControllerAreAsked) {
    const PathCase& c = GetParam();
    // Same key as the controller: only the path check can keep a request, and its token, from going there.
    zpkg_test::RedfishSim elsewhere(dir, "127.0.0.1", sim->identity());
    ASSERT_TRUE(elsewhere.Start());
    elsewhere.SetScenario({{"default", {{"status", 200}, {"json", nlohmann::json::object()}}}});
    sim->SetScenario({{"default", {{"status", 200}, {"json", nlohmann::json::object()}}}});
    const std::string path = WithPorts(c.path, sim->port(), elsewhere.port());

    EXPECT_EQ(PathStaysOnController(connection, path), c.received != nullptr);
    HTTPResponse got;
    HTTPResponse posted;
    KlyvCurlCommon endpoint(connection, path, "lo", kRedfishAuthToken, &token);
    const uint32_t getResult = GetURL(connection, path, kRedfishAuthToken, &token, &got, true);
    const uint32_t postResult = endpoint.PostURL(BuildAuthHeaders(kRedfishAuthToken, &token), "{}", &posted);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "nothing reached another server";
    if (c.received == nullptr) {
        EXPECT_EQ(getResult, 0xE000u);
        EXPECT_EQ(postResult, 0xE000u);
        EXPECT_FALSE(endpoint.pathAccepted());
        EXPECT_TRUE(sim->Requests().empty());
        EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty()) << "a refused path is not retried";
        EXPECT_THAT(log->text(), HasSubstr("Refused the path \"" + path + "\": not a path on the controller https://127.0.0.1:" +
                                           std::to_string(sim->port())));
    } else {
        EXPECT_EQ(getResult, 0u);
        EXPECT_EQ(postResult, 0u);
        EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(c.received, c.received));
    }
}

const PathCase kPathCases[] = {
    {"PathFromTheRoot", "/redfish/v1/Systems", "/redfish/v1/Systems"},
    {"AbsoluteUrlOfTheController", "https://127.0.0.1:{port}/redfish/v1/Systems", "/redfish/v1/Systems"},
    {"AbsoluteUrlInCapitals", "HTTPS://127.0.0.1:{port}/redfish/v1/Systems", "/redfish/v1/Systems"},
    {"UserInfoThatNamesAnotherHost", "@localhost:{other}/landing", nullptr},
    {"NetworkPath", "//localhost:{other}/landing", nullptr},
    {"AbsoluteUrlOfAnotherPort", "https://127.0.0.1:{other}/landing", nullptr},
    {"AbsoluteUrlOfAnotherHostName", "https://localhost:{port}/landing", nullptr},
    {"AbsoluteUrlWithUserInfo", "https://127.0.0.1:{port}@localhost:{other}/landing", nullptr},
    {"AbsoluteUrlWithADoubleSlashPath", "https://127.0.0.1:{port}//localhost/landing", nullptr},
    {"PlainHttp", "http://127.0.0.1:{port}/redfish/v1/Systems", nullptr},
    {"AbsoluteUrlWithoutPath", "https://127.0.0.1:{port}", nullptr},
    {"RelativePath", "redfish/v1/Systems", nullptr},
    {"Empty", "", nullptr}};

INSTANTIATE_TEST_SUITE_P(Paths, ControllerPathTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A redirect is judged by the rule a path is: the controller's redirect to each of the paths above.
class RedirectTargetTest : public SimulatedControllerTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RedirectTargetTest, ARedirectIsFollowedOnlyToAPathOnTheController) {
    const PathCase& c = GetParam();
    // Same key as the controller (and, by host name, the same server): only the redirect's check keeps the
    // request, its token and the verdict it reads, from another host name, port or scheme.
    zpkg_test::RedfishSim elsewhere(dir, "127.0.0.1", sim->identity());
    ASSERT_TRUE(elsewhere.Start());
    elsewhere.SetScenario({{"default", {{"status", 200}, {"json", {{"TaskState", "Completed"}}}}}});
    const std::string location = WithPorts(c.path, sim->port(), elsewhere.port());
    // A 307, which sends every request on as it is (a POST sent on as a GET fails for that alone).
    const nlohmann::json away = {{"status", 307}, {"headers", {{"Location", location}}}};
    sim->SetScenario({{"routes", {{{"method", "*"}, {"path", kPath}, {"responses", {away}}}}},
                      {"default", {{"status", 200}, {"json", {{"TaskState", "Completed"}}}}}});

    HTTPResponse got;
    HTTPResponse posted;
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    const uint32_t getResult = GetURL(connection, kPath, kRedfishAuthToken, &token, &got, true);
    const uint32_t postResult = endpoint.PostURL(BuildAuthHeaders(kRedfishAuthToken, &token), "{}", &posted);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "nothing reached another server";
    std::vector<std::string> asked;
    for (const auto& r : sim->Requests()) asked.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    if (c.received == nullptr) {
        EXPECT_EQ(getResult, 0xE000u);
        EXPECT_EQ(postResult, 0xE000u);
        EXPECT_EQ(got.httpStatus, -1) << "nothing of the answer is handed over";
        EXPECT_EQ(got.BodyText(), "");
        EXPECT_EQ(posted.httpStatus, -1);
        // The GET's three transfers and the POST: each the controller's resource only.
        EXPECT_THAT(asked, ElementsAre(std::string("GET ") + kPath, std::string("GET ") + kPath,
                                       std::string("GET ") + kPath, std::string("POST ") + kPath));
        EXPECT_THAT(log->text(), HasSubstr("Refused the redirect to \"" + location +
                                           "\": not a path on the controller https://127.0.0.1:" +
                                           std::to_string(sim->port())));
    } else {
        EXPECT_EQ(getResult, 0u);
        EXPECT_EQ(postResult, 0u);
        EXPECT_THAT(got.BodyText(), HasSubstr("Completed"));
        EXPECT_THAT(asked, ElementsAre(std::string("GET ") + kPath, std::string("GET ") + c.received,
                                       std::string("POST ") + kPath, std::string("POST ") + c.received));
    }
}

INSTANTIATE_TEST_SUITE_P(Locations, RedirectTargetTest, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every status of 300 to 399 that names a Location is a redirect (libcurl would follow any of them): judged by the
// one rule wherever it points, and followed on the controller with the method the status asks for, unless that
// would drop the body the request carries. What the caller reads is the answer that ended the request, its headers
// included: the redirect's Location named where to ask, not what the request made.
struct RedirectStatusCase {
    const char* name;
    // "POST", "PATCH" or "DELETE" with a JSON body (none for DELETE), or an upload: "FORM" (the form upload),
    // "PUSH" (the raw push), "MULTIPART" (the file with update parameters).
    const char* request;
    int status;
    // How the request goes on at the controller's path: its method, and whether it carries the body again; null
    // when the redirect would send it on as a GET without its body, which fails it with the redirect's status.
    const char* methodAfter;
    bool bodyAfter;
};

void PrintTo(const RedirectStatusCase& c, std::ostream* os) { *os << c.name; }

class RedirectStatusTest : public SimulatedControllerTest, public ::testing::WithParamInterface<RedirectStatusCase> {
protected:
    uint32_t Send(const std::string& request, HTTPResponse& response) {
        KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
        const KlyvHeaderMap headers = BuildAuthHeaders(kRedfishAuthToken, &token);
        const std::string image = WriteFile("image.bin", kImage);
        if (request == "PATCH") return endpoint.PatchURL(headers, kBody, &response);
        if (request == "DELETE") return endpoint.DeleteURL(headers, &response);
        if (request == "FORM") return endpoint.FileUpload(headers, image, &response);
        if (request == "PUSH") return endpoint.PushFileUpload(headers, image, 1, &response);
        if (request == "MULTIPART") return endpoint.FileUploadWithPostData(headers, image, kBody, &response);
        return endpoint.PostURL(headers, kBody, &response);
    }
    // Whether the controller received the request's body (for an upload, the file; for a DELETE, none) in this
    // request.
    static bool CarriesTheBody(const std::string& request, const nlohmann::json& received) {
        if (request == "DELETE") return received["body_length"] == 0;
        if (request == "PUSH") return received["body"] == kImage;
        if (request == "FORM" || request == "MULTIPART") {
            for (const auto& part : received["parts"])
                if (part["data"] == kImage) return true;
            return false;
        }
        return received["body"] == kBody;
    }
    static constexpr const char* kBody = "{\"Target\":1}";
    static constexpr const char* kImage = "image bytes";
};

TEST_P(RedirectStatusTest, EveryRedirectIsJudgedAndFollowedOnlyOnTheController) {
    const RedirectStatusCase& c = GetParam();
    // Another port with the controller's key, whose answer would pass for the task's end.
    zpkg_test::RedfishSim elsewhere(dir, "127.0.0.1", sim->identity());
    ASSERT_TRUE(elsewhere.Start());
    elsewhere.SetScenario({{"default", {{"status", 200}, {"json", {{"TaskState", "Completed"}}}}}});
    // The redirect and the answer at its end each name a resource of their own, as an upload's answer names the
    // image it made or a task.
    const auto redirectTo = [&](const std::string& location) {
        sim->SetScenario(
            {{"routes",
              {{{"method", "*"}, {"path", kPath},
                {"responses", {{{"status", c.status}, {"headers", {{"Location", location}, {"ETag", "\"moved\""}}}}}}},
               {{"method", "*"}, {"path", "/redfish/v1/Final"},
                {"responses",
                 {{{"status", 201}, {"headers", {{"Location", "/redfish/v1/Created"}}}, {"json", {{"done", true}}}}}}}}}});
        sim->ClearRequests();
    };
    const auto headers = [](const HTTPResponse& response) {
        std::map<std::string, std::string> parsed;
        ParseHeaderText(response.HeaderText(), parsed);
        return parsed;
    };

    redirectTo(elsewhere.Url("/landing"));
    HTTPResponse refused;
    EXPECT_EQ(Send(c.request, refused), 0xE000u);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "nothing, and no token, left the controller";
    EXPECT_EQ(refused.httpStatus, -1) << "nothing of the answer is handed over";
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(kPath));
    EXPECT_THAT(log->text(), HasSubstr("Refused the redirect to \"" + elsewhere.Url("/landing") + "\""));

    redirectTo("/redfish/v1/Final");
    HTTPResponse followed;
    const uint32_t result = Send(c.request, followed);
    const auto requests = sim->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(CarriesTheBody(c.request, requests[0])) << requests[0].dump();
    if (c.methodAfter == nullptr) {
        EXPECT_EQ(result, 0xE000u | static_cast<uint32_t>(c.status)) << "the redirect is named in the result";
        EXPECT_EQ(followed.httpStatus, c.status);
        EXPECT_EQ(requests.size(), 1u) << "nothing was asked without the request's body";
        EXPECT_EQ(headers(followed)["Location"], "/redfish/v1/Final") << "the redirect ended the request";
        EXPECT_THAT(log->text(), HasSubstr("Redirected (" + std::to_string(c.status) + ") to " +
                                           sim->Url("/redfish/v1/Final") +
                                           " as a GET without the request's body: the request fails"));
        return;
    }
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(followed.httpStatus, 201);
    EXPECT_THAT(followed.BodyText(), HasSubstr("\"done\":true"));
    // Only the final answer's headers: its Location, and no ETag, which only the redirect carried.
    const auto final = headers(followed);
    EXPECT_EQ(final.count("ETag"), 0u) << followed.HeaderText();
    EXPECT_EQ(final.count("Location") ? final.at("Location") : "", "/redfish/v1/Created") << followed.HeaderText();
    EXPECT_EQ(followed.HeaderText().rfind("HTTP/1.1 201", 0), 0u) << followed.HeaderText();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], c.methodAfter);
    EXPECT_EQ(requests[1]["path"], "/redfish/v1/Final");
    if (c.bodyAfter) {
        EXPECT_TRUE(CarriesTheBody(c.request, requests[1])) << requests[1].dump();
    } else {
        EXPECT_EQ(requests[1]["body_length"], 0);
    }
    EXPECT_THAT(zpkg_test::HeaderValues(requests[1], "Authorization"), ElementsAre(std::string("bearer ") + kToken));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RedirectStatusTest,
    ::testing::Values(RedirectStatusCase{"Post300", "POST", 300, "POST", true},
                      RedirectStatusCase{"Post301", "POST", 301, nullptr, false},
                      RedirectStatusCase{"Post302", "POST", 302, nullptr, false},
                      RedirectStatusCase{"Post303", "POST", 303, nullptr, false},
                      RedirectStatusCase{"Post304", "POST", 304, "POST", true},
                      RedirectStatusCase{"Post305", "POST", 305, "POST", true},
                      RedirectStatusCase{"Post306", "POST", 306, "POST", true},
                      RedirectStatusCase{"Post307", "POST", 307, "POST", true},
                      RedirectStatusCase{"Post308", "POST", 308, "POST", true},
                      RedirectStatusCase{"Post399", "POST", 399, "POST", true},
                      RedirectStatusCase{"Patch302", "PATCH", 302, "PATCH", true},
                      RedirectStatusCase{"Patch303", "PATCH", 303, nullptr, false},
                      RedirectStatusCase{"Delete301", "DELETE", 301, "DELETE", false},
                      RedirectStatusCase{"Delete303", "DELETE", 303, "GET", false},
                      RedirectStatusCase{"FormUpload301", "FORM", 301, nullptr, false},
                      RedirectStatusCase{"FormUpload302", "FORM", 302, nullptr, false},
                      RedirectStatusCase{"FormUpload303", "FORM", 303, nullptr, false},
                      RedirectStatusCase{"FormUpload308", "FORM", 308, "POST", true},
                      RedirectStatusCase{"RawPush301", "PUSH", 301, nullptr, false},
                      RedirectStatusCase{"RawPush302", "PUSH", 302, nullptr, false},
                      RedirectStatusCase{"RawPush303", "PUSH", 303, nullptr, false},
                      RedirectStatusCase{"RawPush307", "PUSH", 307, "POST", true},
                      RedirectStatusCase{"MultipartUpload301", "MULTIPART", 301, nullptr, false},
                      RedirectStatusCase{"MultipartUpload302", "MULTIPART", 302, nullptr, false},
                      RedirectStatusCase{"MultipartUpload303", "MULTIPART", 303, nullptr, false},
                      RedirectStatusCase{"MultipartUpload307", "MULTIPART", 307, "POST", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimulatedControllerTest, AnUploadSentOnBy307Or308IsSentAgainWhole) {
    const std::string file = WriteFile("image.bin", "image bytes");
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        sim->SetScenario({{"routes",
                           {{{"method", "POST"}, {"path", kPath},
                             {"responses", {{{"status", status}, {"headers", {{"Location", "/redfish/v1/Final"}}}}}}},
                            {{"method", "POST"}, {"path", "/redfish/v1/Final"},
                             {"responses", {{{"status", 202}, {"json", nlohmann::json::object()}}}}}}}});
        for (const bool multipart : {false, true}) {
            sim->ClearRequests();
            KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
            HTTPResponse response;
            const KlyvHeaderMap headers = BuildAuthHeaders(kRedfishAuthToken, &token);
            EXPECT_EQ(multipart ? endpoint.FileUploadWithPostData(headers, file, "{}", &response)
                                : endpoint.PushFileUpload(headers, file, 1, &response),
                      0u);
            EXPECT_EQ(response.httpStatus, 202);
            const auto requests = sim->Requests();
            ASSERT_EQ(requests.size(), 2u);
            for (const auto& request : requests) {
                if (multipart) {
                    ASSERT_FALSE(request["parts"].empty()) << request.dump();
                    EXPECT_EQ(request["parts"][0]["data"], "image bytes");
                } else {
                    EXPECT_EQ(request["body"], "image bytes");
                }
            }
        }
    }
}

TEST_F(SimulatedControllerTest, AnUploadWhoseFileIsGoneWhenItIsSentOnFailsTheRequest) {
    const std::string file = WriteFile("image.bin", "image bytes");
    sim->SetScenario({{"routes",
                       {{{"method", "POST"}, {"path", kPath},
                         {"responses", {{{"status", 307}, {"headers", {{"Location", "/redfish/v1/Final"}}}}}}},
                        {{"method", "POST"}, {"path", "/redfish/v1/Final"},
                         {"responses", {{{"status", 202}, {"json", nlohmann::json::object()}}}}}}}});
    HTTPResponse response;
    {
        // The file is taken away while the first transfer runs.
        redfish_test::SlowTransfers slow(0, [&](const std::string&, const std::string&) { std::remove(file.c_str()); });
        KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
        EXPECT_EQ(endpoint.PushFileUpload(BuildAuthHeaders(kRedfishAuthToken, &token), file, 1, &response), 0xE000u);
    }
    EXPECT_EQ(response.httpStatus, -1) << "the redirect's answer is no answer to the request";
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(kPath));
    EXPECT_THAT(log->text(), HasSubstr("localFileUploadPostData Unable to open or read the size of = " + file));
    EXPECT_THAT(log->text(), HasSubstr("localFileUploadPostData Ret Value = 57344\n"))
        << "the request failed as one not sent, not as a transfer that completed";
}

TEST_F(SimulatedControllerTest, TheRedirectsOfARequestShareItsTimeLimit) {
    const KlyvTransferLimits saved = GetTransferLimits();
    KlyvTransferLimits limits;
    limits.requestTimeoutSeconds = 300;
    SetTransferLimits(limits);
    // Each answer a redirect to the next path on the controller, each taking 120 s.
    nlohmann::json routes = nlohmann::json::array();
    for (int hop = 0; hop < 5; ++hop) {
        const std::string location = "/redfish/v1/Hop" + std::to_string(hop + 1);
        const nlohmann::json next = {{"status", 307}, {"headers", {{"Location", location}}}};
        routes.push_back({{"method", "GET"}, {"path", "/redfish/v1/Hop" + std::to_string(hop)}, {"responses", {next}}});
    }
    sim->SetScenario({{"routes", routes}});
    {
        redfish_test::SlowTransfers slow(120);
        HTTPResponse response;
        EXPECT_EQ(GetURL(connection, "/redfish/v1/Hop0", kRedfishAuthToken, &token, &response, false), 0xC000u | 28u);
        EXPECT_EQ(slow.transfers(), 9u) << "three transfers of three hops each";
    }
    SetTransferLimits(saved);
    EXPECT_THAT(RecordedPaths(sim->Requests()),
                ElementsAre("/redfish/v1/Hop0", "/redfish/v1/Hop1", "/redfish/v1/Hop2", "/redfish/v1/Hop0",
                            "/redfish/v1/Hop1", "/redfish/v1/Hop2", "/redfish/v1/Hop0", "/redfish/v1/Hop1",
                            "/redfish/v1/Hop2"));
    EXPECT_THAT(log->text(), HasSubstr("localGetURL: the request's time is spent after 3 redirects"));
}

// ---- answers and waits with a bound ----

class BoundsTest : public SimulatedControllerTest {
protected:
    void SetUp() override {
        SimulatedControllerTest::SetUp();
        saved = GetTransferLimits();
    }
    void TearDown() override {
        SetTransferLimits(saved);
        SimulatedControllerTest::TearDown();
    }
    // The connection now leads to the hostile server (which shows the simulated controller's key, already pinned).
    void Toward(const zpkg_test::HostileHttps& server) {
        ASSERT_TRUE(server.started());
        connection.port = static_cast<uint64_t>(server.port());
    }
    KlyvTransferLimits saved;
};

constexpr size_t kAnswerCap = size_t{32} << 20;

struct FloodCase {
    const char* name;
    size_t bytes;
    // Where the flood comes: the service root (the run's first request) or the resource asked.
    bool atTheServiceRoot;
    uint32_t result;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class AnswerCapTest : public BoundsTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(AnswerCapTest, AnAnswerLargerThan32MiBFailsTheTransfer) {
    const FloodCase& c = GetParam();
    EXPECT_EQ(GetTransferLimits().maxResponseBytes, kAnswerCap);
    zpkg_test::HostileHttps server(dir, sim->identity(), zpkg_test::HostileHttps::Behaviour::Flood,
                                   static_cast<long>(c.bytes), c.atTheServiceRoot ? "/redfish/v1/" : kPath);
    Toward(server);
    if (c.atTheServiceRoot) ForgetControllerKeyPin();
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    EXPECT_EQ(endpoint.PostURL(BuildAuthHeaders(kRedfishAuthToken, &token), "{}", &response), c.result);
    if (c.result == 0) {
        EXPECT_EQ(response.BodyText().size(), c.bytes);
    } else {
        EXPECT_EQ(response.httpStatus, -1);
        EXPECT_EQ(response.bodyStream, nullptr);
        EXPECT_THAT(log->text(), HasSubstr("The answer exceeds 33554432 bytes: transfer stopped"));
    }
    if (c.atTheServiceRoot) {
        EXPECT_THAT(RecordedPaths(server.Requests()), ElementsAre("/redfish/v1/"));
        EXPECT_EQ(PinnedControllerKey(), "") << "no key is taken from an answer that did not complete";
    }
    for (const auto& request : server.Requests()) {
        if (request["path"] == "/redfish/v1/") {
            EXPECT_TRUE(zpkg_test::HeaderValues(request, "Authorization").empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, AnswerCapTest,
                         ::testing::Values(FloodCase{"AnAnswerOfExactly32MiBIsTaken", kAnswerCap, false, 0},
                                           FloodCase{"OneByteMoreFails", kAnswerCap + 1, false, 0xC000u | 23u},
                                           FloodCase{"AFloodedServiceRootSendsNothingFurther", kAnswerCap + 1, true,
                                                     0xC000u | 23u}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RedirectCase {
    const char* name;
    // Redirects before the answer; 0: a circle without end.
    long redirects;
    uint32_t result;
    size_t requests;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectCountTest : public BoundsTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectCountTest, ATransferFollowsAtMostFiveRedirects) {
    const RedirectCase& c = GetParam();
    zpkg_test::HostileHttps server(dir, sim->identity(), zpkg_test::HostileHttps::Behaviour::Redirect, c.redirects,
                                   kPath);
    Toward(server);
    // Were the circle not counted, only the transfer's time limit would end it.
    KlyvTransferLimits limits;
    limits.requestTimeoutSeconds = 3;
    SetTransferLimits(limits);
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    // A PATCH, which a 302 sends on as it is.
    EXPECT_EQ(endpoint.PatchURL({}, "{}", &response), c.result);
    EXPECT_EQ(server.Requests().size(), c.requests);
    if (c.result != 0) {
        EXPECT_EQ(response.httpStatus, -1);
        EXPECT_THAT(log->text(), HasSubstr("More than 5 redirects: transfer stopped"));
    }
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectCountTest,
                         ::testing::Values(RedirectCase{"FiveRedirectsAreFollowed", 5, 0, 6},
                                           // libcurl: too many redirects (47).
                                           RedirectCase{"ACircleEndsAfterTheFifth", 0, 0xC000u | 47u, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Sent { Json, RawPush, Form };

struct WaitCase {
    const char* name;
    zpkg_test::HostileHttps::Behaviour behaviour;
    long amount;
    Sent sent;
    KlyvTransferLimits limits;
    uint32_t result;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class TransferTimeTest : public BoundsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(TransferTimeTest, EveryTransferHasATimeLimit) {
    const WaitCase& c = GetParam();
    zpkg_test::HostileHttps server(dir, sim->identity(), c.behaviour, c.amount);
    Toward(server);
    SetTransferLimits(c.limits);
    const std::string image = WriteFile("image.bin", std::string(4000, 'i'));
    KlyvCurlCommon endpoint(connection, kPath, "lo", kRedfishAuthToken, &token);
    HTTPResponse response;
    const auto start = std::chrono::steady_clock::now();
    uint32_t result = 0;
    switch (c.sent) {
    case Sent::Json: result = endpoint.PostURL({}, "{}", &response); break;
    case Sent::RawPush: result = endpoint.PushFileUpload({}, image, 1, &response); break;
    case Sent::Form: result = endpoint.FileUpload({}, image, &response); break;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, c.result) << std::hex << result;
    // Every limit in these cases is a few seconds; libcurl's own defaults would wait minutes or for ever.
    EXPECT_LT(took, std::chrono::seconds(20));
}

KlyvTransferLimits Limits(long connect, long request, long uploadRate) {
    KlyvTransferLimits limits;
    limits.connectTimeoutSeconds = connect;
    limits.requestTimeoutSeconds = request;
    limits.uploadBytesPerSecond = uploadRate;
    return limits;
}

using Behaviour = zpkg_test::HostileHttps::Behaviour;

INSTANTIATE_TEST_SUITE_P(
    Waits, TransferTimeTest,
    ::testing::Values(
        // The TLS handshake never completes: the connect time-out ends it.
        WaitCase{"AHandshakeThatNeverEnds", Behaviour::Silent, 0, Sent::Json, Limits(1, 60, 512 * 1024),
                 0xC000u | 28u},
        // Two bytes a second never trip the low-speed limit (1 byte a second for 300 s): the time limit does.
        WaitCase{"ATrickle", Behaviour::Trickle, 2, Sent::Json, Limits(30, 2, 512 * 1024), 0xC000u | 28u},
        WaitCase{"ALateAnswerToAJsonRequest", Behaviour::Late, 3, Sent::Json, Limits(30, 1, 512 * 1024),
                 0xC000u | 28u},
        // 4000 bytes at 1000 bytes a second earn an upload four seconds beyond the request's one.
        WaitCase{"ALateAnswerWithinARawPushsAllowance", Behaviour::Late, 3, Sent::RawPush, Limits(30, 1, 1000), 0},
        WaitCase{"ALateAnswerWithinAFormUploadsAllowance", Behaviour::Late, 3, Sent::Form, Limits(30, 1, 1000), 0},
        WaitCase{"ALateAnswerBeyondAnUploadsAllowance", Behaviour::Late, 3, Sent::RawPush, Limits(30, 1, 4000),
                 0xC000u | 28u}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the trust anchor file ----

class TrustAnchorTest : public SimulatedControllerTest {
protected:
    void SetUp() override {
        SimulatedControllerTest::SetUp();
        ca = zpkg_test::MakeSelfSignedIdentity(dir.path(), "controller-ca", true);
        ASSERT_TRUE(sim->Restart(zpkg_test::MakeSignedIdentity(dir.path(), "signed", ca)));
        ForgetControllerKeyPin();
        folder = root.mkdir("etc/zorv/updatepackage");
        for (const std::string& f : {root.path(), root / "etc", root / "etc/zorv", folder}) ::chmod(f.c_str(), 0755);
        anchor = folder + "/controller-ca.pem";
        std::filesystem::copy_file(ca.cert, anchor);
        ::chmod(anchor.c_str(), 0644);
        host = std::make_unique<zpkg_test::FixtureHost>(root, std::nullopt, std::string("Linux"));
        Answer("GET", kPath, {{"status", 200}});
    }
    void TearDown() override {
        host.reset();
        SimulatedControllerTest::TearDown();
    }

    zpkg_test::ScratchDir root;
    zpkg_test::TlsIdentity ca;
    std::string folder;
    std::string anchor;
    std::unique_ptr<zpkg_test::FixtureHost> host;
};

struct AnchorCase {
    const char* name;
    // Spoils the sound layout: the host's root and the anchor's path.
    std::function<void(const std::string& root, const std::string& anchor)> spoil;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class AnchorLayoutTest : public TrustAnchorTest, public ::testing::WithParamInterface<AnchorCase> {};

TEST_F(TrustAnchorTest, ASoundAnchorIsReadOnceForATransfer) {
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Closes are watched too: the kernel folds an event into an identical one still unread.
    ASSERT_GE(::inotify_add_watch(watch, anchor.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0u);
    EXPECT_THAT(RecordedPaths(sim->Requests()), ElementsAre(kPath)) << "the chain is checked, no key is learnt";
    size_t opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                           reinterpret_cast<inotify_event*>(events + at)->len)
            if (reinterpret_cast<inotify_event*>(events + at)->mask & IN_OPEN) ++opens;
    ::close(watch);
    // Checked and read through one descriptor; libcurl is handed the bytes, never the path.
    EXPECT_EQ(opens, 1u);
}

TEST_P(AnchorLayoutTest, AnAnchorOthersCouldHaveWrittenStopsEveryTransfer) {
    GetParam().spoil(root.path(), anchor);
    HTTPResponse response;
    EXPECT_EQ(GetURL(connection, kPath, kRedfishAuthToken, &token, &response, true), 0xE000u);
    EXPECT_TRUE(sim->Requests().empty()) << "nothing sent";
    EXPECT_EQ(PinnedControllerKey(), "") << "not passed over for a pinned key either";
    EXPECT_THAT(log->text(), HasSubstr("Controller trust anchor " + anchor + " refused"));
}

// A sound copy of the folder or file elsewhere, and the original replaced by a link to it.
void ReplaceByLink(const std::string& original, const std::string& copy) {
    std::filesystem::rename(original, copy);
    std::filesystem::create_symlink(copy, original);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AnchorLayoutTest,
    ::testing::Values(
        AnchorCase{"GroupWritableFile", [](const std::string&, const std::string& a) { ::chmod(a.c_str(), 0664); }},
        AnchorCase{"WorldWritableFile", [](const std::string&, const std::string& a) { ::chmod(a.c_str(), 0646); }},
        AnchorCase{"FileOfAnotherUser",
                   [](const std::string&, const std::string& a) { ASSERT_EQ(::chown(a.c_str(), 1000, 0), 0); }},
        AnchorCase{"FolderOfAnotherUser",
                   [](const std::string& r, const std::string&) {
                       ASSERT_EQ(::chown((r + "/etc/zorv").c_str(), 1000, 0), 0);
                   }},
        AnchorCase{"GroupWritableFolder",
                   [](const std::string& r, const std::string&) {
                       ::chmod((r + "/etc/zorv/updatepackage").c_str(), 0775);
                   }},
        AnchorCase{"WorldWritableFolderAtTheTop",
                   [](const std::string& r, const std::string&) { ::chmod((r + "/etc").c_str(), 01777); }},
        AnchorCase{"WorldWritableRoot", [](const std::string& r, const std::string&) { ::chmod(r.c_str(), 0777); }},
        AnchorCase{"LinkedFile",
                   [](const std::string& r, const std::string& a) { ReplaceByLink(a, r + "/etc/sound-ca.pem"); }},
        AnchorCase{"LinkedFolder",
                   [](const std::string& r, const std::string&) {
                       ReplaceByLink(r + "/etc/zorv", r + "/etc/sound-zorv");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
