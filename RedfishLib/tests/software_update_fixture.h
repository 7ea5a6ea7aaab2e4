#pragma once

// Common ground of the update-service and software-update tests: the simulated management controller over IPMI
// (USB NIC, kind and generation), the scripted host network, the simulated Redfish service on the loopback
// address, a token connection to it and the recorded sleeps. The controller reports the simulated service's
// address and port as its USB NIC's, so a channel refresh leads back to it.

#include "RedfishLib/klyv_curl_common.h"
#include "RedfishLib/klyv_redfish_connection.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/tests/redfish_sim_fixture.h"
#include "RedfishLib/tests/usbnic_fixture.h"
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace redfish_test {

// A scripted answer given `times` times in a row.
inline nlohmann::json Repeat(nlohmann::json response, int times) {
    response["repeat"] = times;
    return response;
}

inline constexpr uint8_t kGenerationByteTavik = 0x50;
inline constexpr uint8_t kGenerationByteTarsel = 0x60;
inline constexpr uint8_t kKindOrlix = 0x00;  // completion code of the kind request
inline constexpr uint8_t kKindNimbo = 0xC1;

// The maker's update service before Tarsel: the firmware inventory (which also takes uploads) and an install
// action.
inline constexpr const char* kInventoryPath = zpkg_test::redfish_resources::kFirmwareInventoryPath;
inline constexpr const char* kMakersInstallPath = zpkg_test::redfish_resources::kMakersInstallPath;
inline constexpr const char* kMultipartPushPath = zpkg_test::redfish_resources::kMultipartUploadPath;
inline const nlohmann::json kMakersUpdateService = zpkg_test::redfish_resources::MakersUpdateService();
// A Tarsel-or-newer service naming one multipart push URI.
inline const nlohmann::json kMultipartUpdateService = zpkg_test::redfish_resources::MultipartUpdateService();

class UpdateFixture : public UsbnicFixture {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(LoadCurlLibrary(), 0u); }

    void SetUp() override {
        // Each test is a run of its own: the controller's key and a remote controller's generation are learnt anew.
        ForgetControllerKeyPin();
        ForgetRemoteSystemGenerations();
        // A controller that stops answering ends a transfer in seconds, not minutes.
        SetTransferLimits({1, 5});
        SetMultipartPushUpload(false);
        sim = std::make_unique<zpkg_test::RedfishSim>(scratch_);
        sim->AcceptToken(kToken);
        ASSERT_TRUE(sim->Start());
        connection.addressFamily = 2;
        connection.address = "127.0.0.1";
        connection.port = static_cast<uint64_t>(sim->port());
        connection.interfaceName = "lo";
        connection.authKind = kRedfishAuthToken;
        connection.authMethod = &token;
        Controller(kKindOrlix, kGenerationByteTavik);
        MeetController(*sim, connection);
    }

    void TearDown() override {
        // Whatever a test did, the bearer token reached neither the module log nor the message file.
        std::string messages;
        sysio::read_file(scratch_ / "redfish_ulvo_message.json", messages);
        EXPECT_EQ(log_.text().find(kToken), std::string::npos) << "token in the module log";
        EXPECT_EQ(messages.find(kToken), std::string::npos) << "token in the message file";
        zpkg_test::SleepRecorder::set_after_wait(nullptr);
        sim.reset();
        SetTransferLimits({});
        ForgetControllerKeyPin();
        ForgetRemoteSystemGenerations();
        SetMultipartPushUpload(false);
    }

    // The controller over IPMI: its kind, generation byte, lockdown flag, and a USB NIC that comes up on the loopback link with
    // the simulated service's address and port.
    void Controller(uint8_t kindCode, uint8_t generationByte, bool locked = false) {
        bmc_usbnic::State state;
        state.kind_completion_code = kindCode;
        state.address_text = "127.0.0.1";
        state.https_port = static_cast<uint16_t>(sim->port());
        bmc_identity::State identity;
        identity.generation = generationByte;
        identity.locked = locked;
        // The link is the loopback one, listed without addresses so the controller's address does not count as
        // taken on the host.
        const usbnic_host::Interface link{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {}};
        usbnic_host::install({.interfaces = {link}, .usb_link = link});
        bmc_usbnic::install(Accepting(state), identity);
        // The Redfish service takes the tokens the controller hands out over IPMI.
        for (const std::string& issued : state.tokens) sim->AcceptToken(issued);
        // The package's own address writes during a switch-on would replace the text; this controller keeps
        // reporting the simulated service's address.
        ReportAddress("127.0.0.1");
        ASSERT_TRUE(KlyvUsbnicIPMIHelper::CreateInstance());
    }

    static void ReportAddress(const std::string& text) { bmc_usbnic::report_address(text); }

    // Routes: method, path, answers in order (the last one repeats).
    struct Route {
        std::string method;
        std::string path;
        std::vector<nlohmann::json> responses;
    };
    void Routes(const std::vector<Route>& routes) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : routes) list.push_back({{"method", r.method}, {"path", r.path}, {"responses", r.responses}});
        sim->SetScenario({{"routes", list}});
    }

    // "METHOD path" of every request the simulated service answered.
    std::vector<std::string> RequestLines() const {
        std::vector<std::string> lines;
        for (const auto& r : sim->Requests())
            lines.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        return lines;
    }

    // Whether the module log holds the text (the log itself is too long for a failure message).
    bool LogHas(const std::string& text) const { return log_.text().find(text) != std::string::npos; }

    std::string MessageFile() const {
        std::string text;
        sysio::read_file(scratch_ / "redfish_ulvo_message.json", text);
        return text;
    }

    // Runs `step` with host commands run for real (the fixture's stubs first on PATH), as the library's
    // initialise runs them to find libcurl in the loader cache.
    template <typename Step>
    auto WithHostCommands(Step step) {
        CSystemCommandRunner host;
        zpkg_test::ScopedCommandRunner scoped(host);
        return step();
    }

    // An ldconfig first on PATH that prints the loader cache as Debian's does, without any libcurl.
    void LdconfigWithoutLibcurl() {
        const std::string stub = bin_ + "/ldconfig";
        ASSERT_EQ(sysio::write_file(stub, "#!/bin/sh\nprintf '1 libs found in cache `/etc/ld.so.cache'\"'\"'\\n'\n"
                                          "printf '\\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\\n'\n"),
                  0);
        ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    }

    std::string Package() {
        const std::string path = scratch_ / "temp.exe";
        EXPECT_EQ(sysio::write_file(path, "MZ package bytes"), 0);
        return path;
    }

    // Switch-off and switch-on writes of the USB NIC mode the controller received, in order (0x00 off, 0x15 on);
    // repeats of the same mode in a row (the host set-up's own re-runs) count once.
    static std::vector<uint8_t> ModeSwitches() {
        std::vector<uint8_t> modes;
        for (const auto& write : Writes())
            if (write.size() == 12 && write[6] == 0x00 && write[4] == 0x04 && (modes.empty() || modes.back() != write[11]))
                modes.push_back(write[11]);
        return modes;
    }

    std::unique_ptr<zpkg_test::RedfishSim> sim;
    FixedToken token{kToken};
    KlyvRedfishConnectionInfo connection;
};

}  // namespace redfish_test
