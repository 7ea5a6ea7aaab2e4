// The USB NIC channel's ESXi flow against the simulated controller, on a host whose kernel reports VMkernel: the
// probe that klyv_usbnic_esxi_test.cpp runs in a private mount namespace with its own /scratch, where a stand-in
// for the host's daemon may answer the request.
//
//   redfish_usbnic_esxi_probe [--address TEXT] [--already-on] [--refuse-writes] [--daemon]
//   redfish_usbnic_esxi_probe --token-factory [--no-token-service]
//
// --already-on     the controller's USB NIC is on before the enable
// --refuse-writes  the controller refuses every USB NIC settings write (completion code CCh)
// --daemon         a daemon runs beside the probe: each recorded wait gives it the time the wait stands for
//                  (until it has answered a pending request, at most 10 s of real time)
//
// --token-factory     instead of the enable: initialises the library through its entry point (libcurl from
//                     ESXi's own path) and makes the token object; prints "initialize=<rc> oauth=<rc>
//                     token-length-requests=<n>"
// --no-token-service  the controller answers every token request C1h
//
// The probe enables the interface once and prints "esxi=<0|1>", "result=<code> address=<text> port=<n>
// name=<text> enabled_by_us=<0|1>", "settings-writes=<n> host-requests=<n>" and "waits=<ms>,<ms>,...".

#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/redfish_ffi.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/usbnic_host/usbnic_host.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int VmkernelUname(struct utsname* names) {
    std::memset(names, 0, sizeof *names);
    std::strcpy(names->sysname, "VMkernel");
    std::strcpy(names->nodename, "esxi-host");
    std::strcpy(names->release, "8.0.2");
    std::strcpy(names->machine, "x86_64");
    return 0;
}

bool Exists(const char* path) { return ::access(path, F_OK) == 0; }

// While the request is written and not yet answered, give the daemon the time the code's wait stands for.
void LetTheDaemonAnswer(uint64_t) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Exists(kEsxiRequestFile) && !Exists(kEsxiCompletionFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    bmc_usbnic::State state;
    bool refuse_writes = false;
    bool token_factory = false;
    for (int k = 1; k < argc; ++k) {
        const std::string option = argv[k];
        if (option == "--address" && k + 1 < argc) {
            state.address_text = argv[++k];
        } else if (option == "--already-on") {
            state.pass_through_mode = 0x15;
        } else if (option == "--refuse-writes") {
            refuse_writes = true;
        } else if (option == "--token-factory") {
            token_factory = true;
        } else if (option == "--no-token-service") {
            state.token_service = false;
        } else if (option == "--daemon") {
            zpkg_test::SleepRecorder::set_after_wait(LetTheDaemonAnswer);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    // The host's own files, and a kernel that names itself VMkernel.
    const WexoHostFacts facts("", VmkernelUname);
    const WexoHostFacts* previous = InstallHostFacts(&facts);
    zpkg_test::RecordingCommandRunner runner;
    zpkg_test::ScopedCommandRunner runner_guard(runner);
    usbnic_host::install();
    CLogger::GetInstance()->Initialize("debug_status.log");

    bmc_sim::controller().reset();
    state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    bmc_usbnic::install(state);
    if (refuse_writes) bmc_usbnic::answer_always(bmc_usbnic::Query::SettingsWrite, bmc_usbnic::Answer{0xCC, {}});
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return 3;

    std::printf("esxi=%d\n", IsESXiHost() ? 1 : 0);
    int result = 0;
    if (token_factory) {
        const int32_t initialized = redfish_ffi_initialize("debug_status.log");
        const int32_t oauth = redfish_ffi_create_oauth();
        std::printf("initialize=%d oauth=%d token-length-requests=%zu\n", initialized, oauth,
                    bmc_usbnic::sent(bmc_usbnic::Query::TokenLength).size());
        redfish_ffi_finalize();
        result = initialized == 0 && oauth == 0 ? 0 : 1;
    } else {
        KlyvImplUsbnicInterface nic(KlyvUsbnicIPMIHelper::GetInstance());
        std::string address, name;
        uint32_t port = 0;
        const uint32_t code = nic.EnableUsbnicInterface(&address, &port, &name);
        std::printf("result=%u address=%s port=%u name=%s enabled_by_us=%d\n", code, address.c_str(), port,
                    name.c_str(), nic.EnabledByUs() ? 1 : 0);
        result = code == 0 ? 0 : 1;
    }
    std::printf("settings-writes=%zu host-requests=%zu\n", bmc_usbnic::sent(bmc_usbnic::Query::SettingsWrite).size(),
                usbnic_host::requests().size());
    std::string waits;
    for (uint64_t ms : zpkg_test::SleepRecorder::waits_ms()) waits += (waits.empty() ? "" : ",") + std::to_string(ms);
    std::printf("waits=%s\n", waits.c_str());

    KlyvUsbnicIPMIHelper::DestroyInstance();
    CLogger::GetInstance()->CloseHandle();
    InstallHostFacts(previous);
    std::fflush(stdout);
    return result;
}
