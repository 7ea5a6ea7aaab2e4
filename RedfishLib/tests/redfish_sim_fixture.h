#pragma once

// What the tests of the HTTP client and of the objects over it share: libcurl loaded once for the executable, a
// simulated Redfish service on 127.0.0.1, a connection record to it through the loopback interface with a token
// method, the module log and the recorded sleeps.

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace redfish_test {

// A token method with a fixed token, as the controller would hand it out.
class FixedToken : public IKlyvRedfishOAuthMethod {
public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::string GetToken() override { return token_; }
    void set(std::string token) { token_ = std::move(token); }

private:
    std::string token_;
};

inline constexpr const char* kToken = "tok-5f1e9a77c2";

// Has the library meet the simulated controller as a run's first request does (its service root asked without
// credentials, its key pinned), then empties the simulator's record and the sleep seam, so that a test of the
// middle of a run sees only its own requests. Tests of a run's first request call ForgetControllerKeyPin() after
// it.
inline void MeetController(zpkg_test::RedfishSim& sim, const KlyvRedfishConnectionInfo& connection) {
    HTTPResponse root;
    GetURL(connection, "/redfish/v1/", connection.authKind, connection.authMethod, &root, false);
    ASSERT_FALSE(PinnedControllerKey().empty()) << "the simulated controller's key was not learnt";
    sim.ClearRequests();
    zpkg_test::SleepRecorder::reset();
}

class SimulatedControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadCurlLibrary(), 0u); }

    void SetUp() override {
        ForgetControllerKeyPin();
        SetMultipartPushUpload(false);
        sim = std::make_unique<zpkg_test::RedfishSim>(dir);
        sim->AcceptToken(kToken);
        ASSERT_TRUE(sim->Start());
        connection.addressFamily = 2;
        connection.address = "127.0.0.1";
        connection.port = static_cast<uint64_t>(sim->port());
        connection.interfaceName = "lo";
        connection.authKind = kRedfishAuthToken;
        connection.authMethod = &token;
        MeetController(*sim, connection);
        // Opened after the meeting, so the log holds the test's own lines only.
        log = std::make_unique<ModuleLog>(dir);
    }

    void TearDown() override {
        sim.reset();
        log.reset();
        ForgetControllerKeyPin();
    }

    // One route answering every request with the same response.
    void Answer(const std::string& method, const std::string& path, const nlohmann::json& response) {
        sim->SetScenario({{"routes", {{{"method", method}, {"path", path}, {"responses", {response}}}}}});
    }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = dir / name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }

    zpkg_test::ScratchDir dir;
    std::unique_ptr<ModuleLog> log;
    std::unique_ptr<zpkg_test::RedfishSim> sim;
    FixedToken token{kToken};
    KlyvRedfishConnectionInfo connection;
};

}  // namespace redfish_test
