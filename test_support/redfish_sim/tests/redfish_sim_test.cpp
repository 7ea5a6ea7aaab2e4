// The simulated Redfish service as a standard client sees it: python3-sushy reads it whole, and the curl tool
// shows what it answers to whom (service root open, credentials everywhere else, error objects, the members of
// every resource, sessions and actions).
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace res = zpkg_test::redfish_resources;

// The password holds a colon and a space on purpose. Basic credentials are joined as user:password
// and split at the first colon, so "pa:ss w0rd" must come through whole, and one case below sends
// "pa:ss", the part before the space, as a wrong password.
constexpr const char* kUser = "operator";
constexpr const char* kPassword = "pa:ss w0rd";
// Accepted with the Bearer scheme; the same string sent as X-Auth-Token is refused, because that
// header is for tokens a log-in handed out.
constexpr const char* kToken = "issued-3c9e71";

// What the curl tool got: status, headers (names in lower case) and body.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    // Parsed with exceptions off: an empty or malformed body gives a discarded value, which is no
    // object, so ErrorIds can report it as a failure instead of the test ending in an exception.
    Json json() const { return Json::parse(body, nullptr, false); }
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : it->second;
    }
};

// Gives a test its own directory, CA and running service. Tests send requests through Ask, build
// credentials and bodies as lists of curl arguments with Bearer, Basic and JsonBody, and check
// refusals with ErrorIds.
class RedfishSimTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test talks to a service that
    // did not start.
    void SetUp() override {
        // Signed by a CA of the test's own, so a client that checks the certificate chain accepts it.
        ca_ = zpkg_test::MakeSelfSignedIdentity(dir_.path(), "ca", true);
        sim_ = std::make_unique<zpkg_test::RedfishSim>(dir_, "127.0.0.1",
                                                       zpkg_test::MakeSignedIdentity(dir_.path(), "orlix", ca_));
        sim_->AcceptUser(kUser, kPassword);
        sim_->AcceptToken(kToken);
        ASSERT_TRUE(sim_->Start());
    }

    // One request with the curl tool; `arguments` add credentials, a body or headers.
    Reply Ask(const std::string& method, const std::string& path, const std::vector<std::string>& arguments = {}) {
        // The two files have the same names for each request and are overwritten by the next one.
        // The Reply holds copies of their content, so a test can keep an earlier reply while it
        // asks again.
        const std::string headers = dir_ / "reply.headers";
        const std::string body = dir_ / "reply.body";
        std::vector<std::string> argv = {"curl", "-s", "--cacert", ca_.cert, "-X", method, "-D", headers, "-o", body};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(sim_->Url(path));
        sysio::SpawnOptions options;
        options.timeout = std::chrono::seconds(30);
        const sysio::SpawnResult run = sysio::spawn(argv, options);
        // Without its fail option curl exits with 0 on a 401 or a 503 too, so this catches
        // failures of the connection, the certificate check or the time bound, while the HTTP
        // status is left to the test. It is an EXPECT because an ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        Reply reply;
        std::istringstream lines(zpkg_test::read_file_or_empty(headers));
        // The header file may hold more than one block, such as an interim answer before the final
        // one; the status of the last block is the one that stays.
        for (std::string line; std::getline(lines, line);) {
            // Header lines end in CR LF and getline takes off the LF alone; a CR left behind would
            // become part of the value and break the exact comparisons in the tests.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("HTTP/", 0) == 0) {
                // The number after the first space: "HTTP/1.1 404 Not Found" leaves "404 Not
                // Found", from which atoi reads 404.
                reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
                continue;
            }
            // Split at the first colon, so a value with colons of its own stays whole. The empty
            // line that closes a block has no colon and is passed over.
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            // HTTP header names are the same in either case, so one spelling is stored. The cast
            // to unsigned char is needed because tolower is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        reply.body = zpkg_test::read_file_or_empty(body);
        return reply;
    }

    // The scheme is a parameter so that a case can send it in lower case, which the service has to
    // accept as well.
    static std::vector<std::string> Bearer(const std::string& token, const std::string& scheme = "Bearer") {
        return {"-H", "Authorization: " + scheme + " " + token};
    }
    // curl splits its -u argument at the first colon, so the user name may not contain one but the
    // password may.
    static std::vector<std::string> Basic(const std::string& user, const std::string& password) {
        return {"-u", user + ":" + password};
    }
    // The content type is set because curl would otherwise declare a form. The data option sends
    // the bytes as they are; it would read a file if the text began with an at sign, which JSON
    // text cannot do.
    static std::vector<std::string> JsonBody(const Json& body) {
        return {"-H", "Content-Type: application/json", "--data-binary", body.dump()};
    }

    // Logs in through the session service: the session's token and its resource.
    std::pair<std::string, std::string> LogIn() {
        const Reply reply = Ask("POST", "/redfish/v1/SessionService/Sessions",
                                JsonBody({{"UserName", kUser}, {"Password", kPassword}}));
        EXPECT_EQ(reply.status, 201) << reply.body;
        return {reply.header("x-auth-token"), reply.header("location")};
    }

    // The error object's message ids, after checking its form.
    static std::vector<std::string> ErrorIds(const Reply& reply) {
        const Json body = reply.json();
        std::vector<std::string> ids;
        // The test for an object comes first because a body that did not parse is a discarded
        // value. The empty list returned here then fails the caller's ElementsAre too, so the
        // failure shows with its context.
        if (!body.is_object() || !body.contains("error")) {
            ADD_FAILURE() << "no error object: " << reply.body;
            return ids;
        }
        const Json& error = body["error"];
        EXPECT_TRUE(error.contains("code") && error["code"].is_string()) << reply.body;
        EXPECT_TRUE(error.contains("message") && error["message"].is_string()) << reply.body;
        // The value() call returns a copy, which the loop keeps alive while it runs. An error
        // without extended info gives an empty list of ids rather than a failure here.
        for (const Json& info : error.value("@Message.ExtendedInfo", Json::array())) {
            EXPECT_TRUE(info.contains("Message") && info.contains("Resolution")) << info.dump();
            ids.push_back(info.value("MessageId", ""));
        }
        return ids;
    }

    zpkg_test::ScratchDir dir_;
    zpkg_test::TlsIdentity ca_;
    // Declared last and so destroyed first: the service is gone before the directory it was given
    // is.
    std::unique_ptr<zpkg_test::RedfishSim> sim_;
};

// ---- a standard client reads it ----

struct ClientCase {
    const char* name;
    // Scenario routes in the form SetScenario takes; an empty array leaves the service with its
    // own resources.
    Json routes;
    const char* authentication;  // "session" or "basic"
    // What the reading script must print, line by line and in this order.
    std::vector<std::string> lines;
};

// Test lists show the case by its name, the same in every build.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's running service with a parameter, so each scenario runs as a test of its own
// against a fresh service.
class StandardClientTest : public RedfishSimTest, public ::testing::WithParamInterface<ClientCase> {};

// The scenario is given to the service already running, the script reads it as a client would, and
// its printed lines are compared. The service's own record of requests then shows whether the
// client really logged in and out.
TEST_P(StandardClientTest, ReadsRootSystemsManagersUpdateServiceAndFirmwareInventory) {
    const ClientCase& c = GetParam();
    sim_->SetScenario({{"routes", c.routes}});
    sysio::SpawnOptions options;
    options.timeout = std::chrono::seconds(60);
    // The script takes its arguments by position: service address, CA certificate, user, password,
    // kind of authentication.
    const sysio::SpawnResult run = sysio::spawn(
        {"/usr/bin/python3", std::string(zpkg_test::kSourceDir) + "/test_support/redfish_sim/tests/read_with_sushy.py",
         sim_->Url(""), ca_.cert, kUser, kPassword, c.authentication},
        options);
    ASSERT_EQ(run.exit_code(), 0) << run.out << run.err;
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Compares the whole output in order, so a resource too many fails as well as one missing.
    EXPECT_THAT(lines, ElementsAreArray(c.lines)) << run.err;

    std::vector<std::string> requests;
    for (const Json& r : sim_->Requests())
        requests.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // Converted to a string because comparing two char pointers would compare addresses, not text.
    if (std::string(c.authentication) == "session") {
        EXPECT_THAT(requests, ::testing::Contains("POST /redfish/v1/SessionService/Sessions"));
        // The session's id differs from run to run, so just the beginning is compared; rfind with
        // position 0 gives 0 exactly when the text starts with it. Being the last request shows
        // that nothing was read after the log-out.
        EXPECT_EQ(requests.back().rfind("DELETE /redfish/v1/SessionService/Sessions/", 0), 0u) << "logged out";
    }
}

const std::vector<std::string> kOwnSystemsAndManagers = {
    "root RootService 1.11.0", "system System.Embedded.1 System", "manager Orlix.Embedded.1 Manager"};

// The head is taken by value because it is extended and returned, which leaves the shared
// kOwnSystemsAndManagers untouched. Tests below also use it to join credentials with a body into
// one argument list.
std::vector<std::string> Lines(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The last argument names each test after its case, so a name must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, StandardClientTest,
    ::testing::Values(
        ClientCase{"OwnResourcesWithASession", Json::array(), "session",
                   Lines(kOwnSystemsAndManagers, {"update UpdateService Update Service",
                                                  "firmware Installed-25227-7.00.00.00 Integrated Orlix 7.00.00.00",
                                                  "firmware Installed-159-2.19.1 BIOS 2.19.1"})},
        ClientCase{"OwnResourcesWithBasicAuthentication", Json::array(), "basic",
                   Lines(kOwnSystemsAndManagers, {"update UpdateService Update Service",
                                                  "firmware Installed-25227-7.00.00.00 Integrated Orlix 7.00.00.00",
                                                  "firmware Installed-159-2.19.1 BIOS 2.19.1"})},
        // The maker's controllers before Tarsel: an Oem install action and one resource per component.
        ClientCase{"MakersOlderUpdateService",
                   [] {
                       // Built by a lambda called on the spot, since the inventory comes as a list
                       // of routes that must be appended one by one; pushing the list whole would
                       // nest an array among the routes.
                       Json routes = Json::array({res::Route("GET", res::kUpdateServicePath,
                                                             {res::Ok(res::MakersUpdateService())})});
                       // A scripted inventory takes the place of the service's own: the expected
                       // lines name these two components and neither of the two built-in ones.
                       for (const Json& r : res::PerComponentInventory(
                                res::kFirmwareInventoryPath,
                                {{std::string(res::kFirmwareInventoryPath) + "/Installed-101548-26.36.10.10",
                                  res::OlderOrlixComponent("NVMe drive", "26.36.10.10",
                                                           {{"ComponentID", "101548"}})},
                                 {std::string(res::kFirmwareInventoryPath) + "/Previous-101548-26.31.00.00",
                                  res::OlderOrlixComponent("NVMe drive", "26.31.00.00", nullptr)}}))
                           routes.push_back(r);
                       return routes;
                   }(),
                   "session",
                   Lines(kOwnSystemsAndManagers,
                         {"update UpdateService UpdateService",
                          "firmware Installed-101548-26.36.10.10 NVMe drive 26.36.10.10",
                          "firmware Previous-101548-26.31.00.00 NVMe drive 26.31.00.00"})},
        // Tarsel or newer: a multipart push URI, and the maker's own collection beside the standard one.
        ClientCase{"TarselMultipartUpdateService",
                   Json::array({res::Route("GET", res::kUpdateServicePath, {res::Ok(res::MultipartUpdateService())}),
                                res::ZorvInventoryRoute({{{"ElementName", "BIOS"}, {"Status", "Installed"}}})}),
                   "basic",
                   Lines(kOwnSystemsAndManagers, {"update UpdateService UpdateService",
                                                  "firmware Installed-25227-7.00.00.00 Integrated Orlix 7.00.00.00",
                                                  "firmware Installed-159-2.19.1 BIOS 2.19.1"})},
        // The Nimbo variant: its manager "bmc" with the readiness the library waits for, components by
        // description.
        ClientCase{"NimboVariant",
                   [] {
                       // The route gives no more than the Oem part. The expected line "manager bmc
                       // bmc" shows that id and name are filled in from the end of the path, and
                       // that the manager is listed after the service's own.
                       Json routes = Json::array({res::Route(
                           "GET", "/redfish/v1/Managers/bmc",
                           {res::Ok({{"Oem", {{"Zorv", {{"BMCReady", "Ready"}}}}}})})});
                       // The component is described as "Host BIOS", yet the client is expected to
                       // print "bios_active" as both id and name, because this variant leaves the
                       // readable text out of the name.
                       for (const Json& r : res::PerComponentInventory(
                                res::kFirmwareInventoryPath,
                                {{std::string(res::kFirmwareInventoryPath) + "/bios_active",
                                  res::NimboComponent("Host BIOS", "1.4.2", "159", "Installed")}}))
                           routes.push_back(r);
                       return routes;
                   }(),
                   "session",
                   Lines(kOwnSystemsAndManagers, {"manager bmc bmc", "update UpdateService Update Service",
                                                  "firmware bios_active bios_active 1.4.2"})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- who may read what ----

TEST_F(RedfishSimTest, TheServiceRootAnswersAnyoneEverythingElseAsksForCredentials) {
    // Logged in before the table is built, because one of its rows sends the session's token.
    auto [session, location] = LogIn();
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::vector<std::string> credentials;
        int status;
    };
    // The open documents are open to GET alone: a POST to the root gets 401. A path that does not
    // exist gets 401 as well, not 404, so the credentials are checked before the resource is
    // looked up and a stranger cannot tell which paths exist.
    const Case cases[] = {
        {"root", "GET", "/redfish/v1", {}, 200},
        {"root with its slash", "GET", "/redfish/v1/", {}, 200},
        {"version document", "GET", "/redfish", {}, 200},
        {"OData service document", "GET", "/redfish/v1/odata", {}, 200},
        {"metadata", "GET", "/redfish/v1/$metadata", {}, 200},
        {"a collection without credentials", "GET", "/redfish/v1/Systems", {}, 401},
        {"the update service without credentials", "GET", "/redfish/v1/UpdateService", {}, 401},
        {"a path the service has not, without credentials", "GET", "/redfish/v1/Nothing", {}, 401},
        {"a write to the root", "POST", "/redfish/v1", {}, 401},
        {"the issued token", "GET", "/redfish/v1/Systems", Bearer(kToken), 200},
        {"the issued token, scheme in lower case", "GET", "/redfish/v1/Systems", Bearer(kToken, "bearer"), 200},
        {"a token never issued", "GET", "/redfish/v1/Systems", Bearer("issued-000000"), 401},
        {"an empty bearer", "GET", "/redfish/v1/Systems", {"-H", "Authorization: Bearer"}, 401},
        {"the issued token as a session token", "GET", "/redfish/v1/Systems",
         {"-H", std::string("X-Auth-Token: ") + kToken}, 401},
        {"user and password", "GET", "/redfish/v1/Systems", Basic(kUser, kPassword), 200},
        {"a wrong password", "GET", "/redfish/v1/Systems", Basic(kUser, "pa:ss"), 401},
        {"an unknown user", "GET", "/redfish/v1/Systems", Basic("nobody", kPassword), 401},
        {"the session's token", "GET", "/redfish/v1/Systems", {"-H", "X-Auth-Token: " + session}, 200},
        {"a session token never handed out", "GET", "/redfish/v1/Systems", {"-H", "X-Auth-Token: 0badc0de"}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Ask(c.method, c.path, c.credentials);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A refusal must also name the scheme to use, as HTTP asks of a 401, and carry exactly one
        // message. A failed log-in has a different message id, checked in the next test.
        if (c.status == 401) {
            EXPECT_EQ(reply.header("www-authenticate"), "Basic realm=\"Redfish\"");
            EXPECT_THAT(ErrorIds(reply), ElementsAre("Base.1.13.NoValidSession"));
        }
    }
    EXPECT_THAT(Ask("GET", "/redfish/v1/$metadata").body, HasSubstr("<edmx:Edmx"));
    EXPECT_EQ(Ask("GET", "/redfish").json(), Json({{"v1", "/redfish/v1/"}}));

    // A scripted route is still behind the credentials.
    sim_->SetScenario({{"routes", {res::Route("GET", "/redfish/v1/Managers/bmc", {res::Ok({{"Oem", {}}})})}}});
    // Asked twice, without and with the token: the 200 shows that the route is in place, so the
    // 401 before it comes from the missing credentials.
    EXPECT_EQ(Ask("GET", "/redfish/v1/Managers/bmc").status, 401);
    EXPECT_EQ(Ask("GET", "/redfish/v1/Managers/bmc", Bearer(kToken)).status, 200);
}

TEST_F(RedfishSimTest, ASessionEndsWhenItIsDeletedAndALogInNeedsTheRightPassword) {
    // The steps build on each other: the session reads its own resource, deletes itself with its
    // own token, and the same token is then refused for a collection.
    auto [session, location] = LogIn();
    ASSERT_THAT(location, ::testing::StartsWith("/redfish/v1/SessionService/Sessions/"));
    const Reply own = Ask("GET", location, {"-H", "X-Auth-Token: " + session});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.json().value("UserName", ""), kUser);
    EXPECT_EQ(Ask("DELETE", location, {"-H", "X-Auth-Token: " + session}).status, 204);
    EXPECT_EQ(Ask("GET", "/redfish/v1/Systems", {"-H", "X-Auth-Token: " + session}).status, 401);

    struct Case {
        const char* name;
        // Kept as text rather than as Json so that a row can send a body that does not parse.
        std::string body;
        int status;
        std::string id;
    };
    // Wrong credentials are a 401, while a body that lacks a member or cannot be read is a 400. A
    // wrong password and an unknown user get the same answer, so it does not tell which user names
    // exist.
    const Case cases[] = {
        {"wrong password", Json{{"UserName", kUser}, {"Password", "nope"}}.dump(), 401,
         "Base.1.13.ResourceAtUriUnauthorized"},
        {"unknown user", Json{{"UserName", "nobody"}, {"Password", kPassword}}.dump(), 401,
         "Base.1.13.ResourceAtUriUnauthorized"},
        {"no password", Json{{"UserName", kUser}}.dump(), 400, "Base.1.13.PropertyMissing"},
        {"not JSON", "UserName=operator", 400, "Base.1.13.MalformedJSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Ask("POST", "/redfish/v1/SessionService/Sessions",
                                {"-H", "Content-Type: application/json", "--data-binary", c.body});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("x-auth-token"), "<none>");
        EXPECT_THAT(ErrorIds(reply), ElementsAre(c.id));
    }
}

// ---- errors ----

TEST_F(RedfishSimTest, ErrorsAreRedfishErrorObjects) {
    // Three forms of a scripted error: a status alone, a status with an explicitly empty body, and
    // a status with JSON of its own.
    sim_->SetScenario({{"routes",
                        {res::Route("GET", "/redfish/v1/Managers/bmc", {{{"status", 503}}}),
                         res::Route("GET", "/redfish/v1/Managers/quiet", {{{"status", 503}, {"body", ""}}}),
                         res::Route("GET", "/redfish/v1/Managers/own", {{{"status", 409}, {"json", {{"x", 1}}}}})}}});
    // Sent with a valid token, since without one the answer would be 401 and the missing path
    // would not show.
    const Reply missing = Ask("GET", "/redfish/v1/Nothing/Here", Bearer(kToken));
    EXPECT_EQ(missing.status, 404);
    EXPECT_THAT(ErrorIds(missing), ElementsAre("Base.1.13.ResourceMissingAtURI"));
    EXPECT_EQ(missing.json()["error"]["@Message.ExtendedInfo"][0]["MessageArgs"], Json({"/redfish/v1/Nothing/Here"}));

    // The system exists and the token is valid, so what is refused is the method; the Allow header
    // must then list the methods the resource does take.
    const Reply wrongMethod = Ask("PATCH", "/redfish/v1/Systems/System.Embedded.1",
                                  Lines(Bearer(kToken), JsonBody({{"AssetTag", "x"}})));
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.header("allow"), "GET, HEAD");
    EXPECT_THAT(ErrorIds(wrongMethod), ElementsAre("Base.1.13.OperationNotAllowed"));

    // A scripted error status alone is sent as a controller sends it; a scripted body stays as it is.
    const Reply unavailable = Ask("GET", "/redfish/v1/Managers/bmc", Bearer(kToken));
    EXPECT_EQ(unavailable.status, 503);
    EXPECT_THAT(ErrorIds(unavailable), ElementsAre("Base.1.13.ServiceTemporarilyUnavailable"));
    // An empty body that is given counts as scripted, so nothing is filled in; leaving the member
    // out, as the route for "bmc" does, brings the error object.
    EXPECT_EQ(Ask("GET", "/redfish/v1/Managers/quiet", Bearer(kToken)).body, "");
    EXPECT_EQ(Ask("GET", "/redfish/v1/Managers/own", Bearer(kToken)).body, "{\"x\":1}");
}

// ---- resources ----

TEST_F(RedfishSimTest, ScriptedResourcesGetTheMembersTheyLack) {
    const std::string component = std::string(res::kFirmwareInventoryPath) + "/Installed-159-2.19.1";
    const std::string manager = "/redfish/v1/Managers/Orlix.Embedded.1";
    // The routes script as little as they can, so that whatever else a reply holds was added by
    // the service. The two POST routes are not called in this test: they are there because the
    // service derives the actions it lists from them.
    sim_->SetScenario(
        {{"routes",
          {res::Route("GET", component, {res::Ok({{"Version", "2.19.1"}})}),
           res::Route("GET", "/redfish/v1/Managers/lower", {res::Ok({{"id", "own"}, {"name", "mine"}})}),
           res::Route("GET", "/redfish/v1/Managers/raw",
                      {{{"status", 200}, {"json", {{"Version", "1"}}}, {"raw", true}}}),
           res::Route("GET", manager, {res::Ok({{"FirmwareVersion", "7.10.00.00"}})}),
           res::Route("POST", manager + "/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus",
                      {res::Ok({{"Status", "Ready"}})}),
           res::Route("GET", manager + "/Oem/Zorv/ZorvQoroService", {res::Ok(Json::object())}),
           res::Route("GET", res::kUpdateServicePath, {res::Ok({{"ServiceEnabled", true}})}),
           res::Route("POST", res::kMakersInstallPath, {res::Ok(Json::object())}),
           res::Route("GET", res::kZorvInventoryPath, {res::Ok({{"Members", {{{"ElementName", "BIOS"}}}}})})}}});

    struct Case {
        const char* name;
        std::string path;
        Json expected;  // the members looked at, by JSON pointer
    };
    // A null marks a member that must be absent. Id and Name come from the end of the path, as
    // with "Installed-159-2.19.1"; the collection gets a count of 1 from its single member and no
    // Id.
    const Case cases[] = {
        {"a firmware component", component,
         {{"/@odata.id", component},
          {"/@odata.type", "#SoftwareInventory.v1_2_3.SoftwareInventory"},
          {"/Id", "Installed-159-2.19.1"},
          {"/Name", "Installed-159-2.19.1"},
          {"/Version", "2.19.1"}}},
        {"members spelt in lower case are not added again", "/redfish/v1/Managers/lower",
         {{"/id", "own"}, {"/name", "mine"}, {"/Id", nullptr}, {"/Name", nullptr}}},
        {"a raw answer", "/redfish/v1/Managers/raw", {{"/Version", "1"}, {"/@odata.id", nullptr}, {"/Id", nullptr}}},
        {"a manager gets its standard action", manager,
         {{"/@odata.type", "#Manager.v1_10_0.Manager"},
          {"/Actions/#Manager.Reset/target", manager + "/Actions/Manager.Reset"},
          {"/FirmwareVersion", "7.10.00.00"}}},
        {"an Oem service gets the actions its routes show", manager + "/Oem/Zorv/ZorvQoroService",
         {{"/@odata.type", "#ZorvQoroService.v1_0_0.ZorvQoroService"},
          {"/Id", "ZorvQoroService"},
          {"/Actions/#ZorvQoroService.GetRemoteServicesAPIStatus/target",
           manager + "/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus"}}},
        {"the update service gets the standard and the Oem action", res::kUpdateServicePath,
         {{"/Actions/#UpdateService.SimpleUpdate/target",
           "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"},
          {"/Actions/Oem/#ZorvUpdateService.Install/target", res::kMakersInstallPath}}},
        {"an Oem collection", res::kZorvInventoryPath,
         {{"/@odata.type", "#ZorvSoftwareInventoryCollection.ZorvSoftwareInventoryCollection"},
          {"/Name", "ZorvSoftwareInventory Collection"},
          {"/Members@odata.count", 1},
          {"/Id", nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = Ask("GET", c.path, Bearer(kToken));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const Json body = reply.json();
        // Each key is a JSON pointer whose slashes separate the levels:
        // "/Actions/#Manager.Reset/target" goes through "Actions" and "#Manager.Reset" to
        // "target". The number signs and at signs are ordinary characters of the names.
        for (const auto& [pointer, value] : c.expected.items()) {
            const Json::json_pointer at(pointer);
            if (value.is_null()) {
                EXPECT_FALSE(body.contains(at)) << pointer << " in " << reply.body;
            } else {
                // Asks for the member before reading it, since reading an absent one from a const
                // document is an error; an absent member compares as null and fails with the whole
                // body shown.
                EXPECT_EQ(body.contains(at) ? body[at] : Json(), value) << pointer << " in " << reply.body;
            }
        }
    }
}

TEST_F(RedfishSimTest, StandardActionsCheckTheirParameters) {
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        int status;
        std::string id;  // empty: no error object
    };
    const std::string reset = "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
    const std::string update = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate";
    // Faults in the body are 400, while a reset aimed at a manager that does not exist is 404
    // although its reset type is a usual one. The FTP address is refused for its scheme, before
    // any transfer is tried.
    const Case cases[] = {
        {"a reset type the system offers", reset, R"({"ResetType":"GracefulRestart"})", 204, ""},
        {"a reset type it does not offer", reset, R"({"ResetType":"Explode"})", 400,
         "Base.1.13.ActionParameterValueNotInList"},
        {"no reset type", reset, "{}", 400, "Base.1.13.PropertyMissing"},
        {"a body that is not JSON", reset, "reset", 400, "Base.1.13.MalformedJSON"},
        {"a reset of a manager the service has not", "/redfish/v1/Managers/none/Actions/Manager.Reset",
         R"({"ResetType":"GracefulRestart"})", 404, "Base.1.13.ResourceMissingAtURI"},
        {"an update without an image", update, "{}", 400, "Base.1.13.PropertyMissing"},
        {"an update over plain FTP", update, R"({"ImageURI":"ftp://10.0.0.1/fw.exe"})", 400,
         "Base.1.13.ActionParameterValueNotInList"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are written out because the body is plain text here: JsonBody takes a
        // parsed value and could not send "reset" without quotes.
        const Reply reply = Ask("POST", c.path, {"-H", "Authorization: Bearer " + std::string(kToken), "-H",
                                                 "Content-Type: application/json", "--data-binary", c.body});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // The successful reset is a 204, which has no content, so the body must be empty rather
        // than an empty JSON object.
        if (c.id.empty()) {
            EXPECT_EQ(reply.body, "");
        } else {
            EXPECT_THAT(ErrorIds(reply), ElementsAre(c.id));
        }
    }

    // The controller has no way to an image server: the update's task ends in an exception, as a real one would.
    const Reply accepted =
        Ask("POST", update, Lines(Bearer(kToken), JsonBody({{"ImageURI", "https://10.0.0.1/fw.exe"}})));
    // An ASSERT, because the next request needs the Location header, which a refused update would
    // not be expected to have.
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    // The task is read once, without waiting: it must already have ended in its exception when the
    // client first looks.
    const Reply task = Ask("GET", accepted.header("location"), Bearer(kToken));
    EXPECT_EQ(task.status, 200);
    EXPECT_EQ(task.json().value("TaskState", ""), "Exception");
    EXPECT_EQ(task.json()["Messages"][0].value("MessageId", ""), "Update.1.0.TransferFailed");
}

}  // namespace
