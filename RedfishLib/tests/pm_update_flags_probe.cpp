// The update-permission query in a process of its own (its flags live for the process): the simulated controller
// over IPMI in process, the scripted host network, and the simulated Redfish service the test started.
//
//   redfish_pm_flags_probe --port N [--kind orlix|nimbo] [--generation HEX] [--address TEXT] [--calls K] [--nic-on]
//                          [--pass-through HEX32] [--serve ADDRESS --scenario FILE]
//
// The controller is of generation Tavik unless told other; on a Tarsel-or-newer one its USB NIC address is the
// pass-through IPv6 address (--pass-through, 32 hex digits). With --serve the probe runs the simulated Redfish
// service itself, on ADDRESS with the scenario of FILE (for a network namespace of its own, where the address
// exists), takes its port, and prints every request it answered as "request=<METHOD> <path>?<query>".
// Prints "flags=<n>" for each call, then "modes=<m,...>" (the USB NIC mode writes the controller received, 0 off,
// 21 on, repeats in a row once), "sleeps=<s,...>" (seconds of every recorded sleep) and "reinit=<code>" (a new
// initialise of the library after the calls: 0 when the calls left it finalised).

#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/redfish_ffi.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/usbnic_host/usbnic_host.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

template <typename T>
std::string Joined(const std::vector<T>& values) {
    std::string text;
    for (const T& value : values) text += (text.empty() ? "" : ",") + std::to_string(value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bmc_usbnic::State state;
    bmc_identity::State identity;
    identity.generation = 0x50;
    state.address_text = "127.0.0.1";
    int calls = 1;
    std::string serve;
    std::string scenarioFile;
    for (int k = 1; k < argc; ++k) {
        const std::string option = argv[k];
        const std::string value = k + 1 < argc ? argv[k + 1] : "";
        if (option == "--nic-on") {
            state.pass_through_mode = 0x15;
            state.tarsel_enabled = 0x01;
            continue;
        }
        ++k;
        if (option == "--port") {
            state.https_port = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (option == "--kind") {
            state.kind_completion_code = value == "nimbo" ? 0xC1 : 0x00;
        } else if (option == "--generation") {
            identity.generation = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 16));
        } else if (option == "--address") {
            state.address_text = value;
        } else if (option == "--pass-through") {
            if (value.size() != 32) return 2;
            for (size_t b = 0; b < 16; ++b)
                state.pass_through_address[b] =
                    static_cast<uint8_t>(std::strtoul(value.substr(2 * b, 2).c_str(), nullptr, 16));
        } else if (option == "--serve") {
            serve = value;
        } else if (option == "--scenario") {
            scenarioFile = value;
        } else if (option == "--calls") {
            calls = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    // The IPMI library's module check runs nothing on this machine; the library's loader-cache query is real.
    zpkg_test::RecordingCommandRunner runner;
    runner.respond_output([](const zpkg_test::CommandCall& call, std::string& output) {
        if (call.argv.empty() || call.argv[0] != "ldconfig") return 0;
        CSystemCommandRunner host;
        return host.RunProgramOutput(call.argv, output);
    });
    zpkg_test::ScopedCommandRunner runner_guard(runner);

    zpkg_test::ScratchDir simFolder;
    std::unique_ptr<zpkg_test::RedfishSim> sim;
    if (!serve.empty()) {
        std::string scenario;
        if (sysio::read_file(scenarioFile, scenario) != 0) return 2;
        sim = std::make_unique<zpkg_test::RedfishSim>(simFolder, serve);
        sim->SetScenario(nlohmann::json::parse(scenario));
        for (const std::string& issued : state.tokens) sim->AcceptToken(issued);
        if (!sim->Start()) return 3;
        state.https_port = static_cast<uint16_t>(sim->port());
    }

    bmc_sim::controller().reset();
    state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    bmc_usbnic::install(state, identity);
    bmc_usbnic::report_address(state.address_text);
    zpkg_test::SleepRecorder::reset();

    for (int call = 0; call < calls; ++call) {
        // The host's end of the USB link as it appears when the controller switches its side on; switching it off
        // takes the link away with the address the host set on it, so each call finds a fresh one.
        const usbnic_host::Interface link{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {}};
        usbnic_host::install({.interfaces = {link}, .usb_link = link});
        std::printf("flags=%u\n", get_redfish_pm_update_flags());
    }

    std::vector<int> modes;
    for (const auto& write : bmc_usbnic::sent(bmc_usbnic::Query::SettingsWrite))
        if (write.size() == 12 && write[6] == 0x00 && write[4] == 0x04 && (modes.empty() || modes.back() != write[11]))
            modes.push_back(write[11]);
    std::printf("modes=%s\n", Joined(modes).c_str());
    std::printf("sleeps=%s\n", Joined(zpkg_test::SleepRecorder::waits_seconds()).c_str());
    if (sim) {
        for (const auto& r : sim->Requests())
            std::printf("request=%s %s?%s\n", r["method"].get<std::string>().c_str(),
                        r["path"].get<std::string>().c_str(), r["query"].get<std::string>().c_str());
    }
    std::printf("reinit=%u\n", API_KLYV_REDFISH::Initialize("debug_status.log"));
    API_KLYV_REDFISH::Finalize();
    CLogger::GetInstance()->CloseHandle();
    std::fflush(stdout);
    return 0;
}
