// The Redfish staging road end to end, for the namespace bench (staging_bench_test.cpp): the runner's own staging
// code over the real Redfish library, with the simulated management controller in process behind the IPMI
// library, the real host-network calls, and the controller's Redfish service wherever the bench put it.
//
//   redfish_staging_bench_probe stage <link script> <extraction folder> <controller address> <https port>
//   redfish_staging_bench_probe permissions <link script> <controller address> <https port> [nic-on]
//
// After every settings write the controller's state goes to the link script as "<on|off> <address>", which makes
// the controller's end of the USB link real. The probe stages the extraction folder as the Execution action does
// (upload archive, initialize, interface, enable, token, install, result document, disable, finalize) with one
// device row for the package's drive, then prints
//   result=<RedfishUpdateStatus or RedfishOrchestratorError, debug text>
//   call=<entry point> ipmi=<controller requests received before it>     (one line per library call, in order)
//   ipmi=<network function> <command> <data>       (hex bytes; one line per controller request, in order)
//   modes=<USB NIC mode writes in order, repeats of one mode in a row counted once>
//   debug_log=<path of the package's debug log>
//
// "permissions" asks for the update permissions once, as the runner's pre-install checks do (with "nic-on" the
// controller's USB NIC is on before the call, its end of the link made by the bench), then prints
//   flags=<bits>
//   ipmi=... and modes=...                                (as above)
//   reinit=<code of a new initialise of the library: 0 when the call left it finalised>

#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/redfish_ffi.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/redfish_staging.h"
#include "yrsa_logger/package_log.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> list;
    return list;
}

void record(const char* name) {
    calls().push_back(std::string(name) + " ipmi=" + std::to_string(bmc_sim::controller().requests().size()));
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char byte[4];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", b);
        text += byte;
    }
    return text;
}

}  // namespace

// Every call the orchestrator makes into the library passes through here first (the link wraps the symbols), so
// the probe can tell the order of library calls and controller requests.
extern "C" {
int32_t __real_redfish_ffi_initialize(const char* log_path);
int32_t __real_redfish_ffi_finalize();
int32_t __real_redfish_ffi_create_usbnic_interface();
int32_t __real_redfish_ffi_usbnic_enable(char*, int32_t, int32_t*, char*, int32_t);
int32_t __real_redfish_ffi_usbnic_disable();
int32_t __real_redfish_ffi_create_oauth();
int32_t __real_redfish_ffi_install_package(const char*, const char*, int32_t, const char*, char*, int32_t, char*,
                                           int32_t);

int32_t __wrap_redfish_ffi_initialize(const char* log_path) {
    record("redfish_ffi_initialize");
    return __real_redfish_ffi_initialize(log_path);
}
int32_t __wrap_redfish_ffi_finalize() {
    record("redfish_ffi_finalize");
    return __real_redfish_ffi_finalize();
}
int32_t __wrap_redfish_ffi_create_usbnic_interface() {
    record("redfish_ffi_create_usbnic_interface");
    return __real_redfish_ffi_create_usbnic_interface();
}
int32_t __wrap_redfish_ffi_usbnic_enable(char* address, int32_t address_size, int32_t* port, char* name,
                                         int32_t name_size) {
    record("redfish_ffi_usbnic_enable");
    return __real_redfish_ffi_usbnic_enable(address, address_size, port, name, name_size);
}
int32_t __wrap_redfish_ffi_usbnic_disable() {
    record("redfish_ffi_usbnic_disable");
    return __real_redfish_ffi_usbnic_disable();
}
int32_t __wrap_redfish_ffi_create_oauth() {
    record("redfish_ffi_create_oauth");
    return __real_redfish_ffi_create_oauth();
}
int32_t __wrap_redfish_ffi_install_package(const char* zip, const char* address, int32_t port, const char* name,
                                           char* message, int32_t message_size, char* id, int32_t id_size) {
    record("redfish_ffi_install_package");
    return __real_redfish_ffi_install_package(zip, address, port, name, message, message_size, id, id_size);
}
}  // extern "C"

namespace {

// The simulated controller in process, its USB NIC reporting the bench's address and port; after every settings
// write its state goes to the link script.
void InstallController(const std::string& script, const std::string& address, uint16_t port, bool nicOn) {
    bmc_sim::controller().reset();
    bmc_usbnic::State state;
    state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    state.address_text = address;
    state.https_port = port;
    if (nicOn) state.pass_through_mode = 0x15;
    state.on_settings_write = [script](const bmc_usbnic::State& s) {
        const bool on = s.pass_through_mode != 0;
        const sysio::SpawnResult link = sysio::spawn({script, on ? "on" : "off", s.address_text});
        if (!link.started || link.exit_code() != 0)
            std::fprintf(stderr, "link script failed: %s%s\n", link.out.c_str(), link.err.c_str());
    };
    bmc_usbnic::install(state);
}

// Every controller request, then the USB NIC mode writes.
void PrintControllerLog() {
    for (const auto& request : bmc_sim::controller().requests()) {
        std::vector<uint8_t> bytes{request.netfn, request.cmd};
        bytes.insert(bytes.end(), request.data.begin(), request.data.end());
        std::printf("ipmi=%s\n", hex(bytes).c_str());
    }
    std::string modes;
    for (const auto& write : bmc_usbnic::sent(bmc_usbnic::Query::SettingsWrite)) {
        // Legacy mode writes: position 00h, four value bytes, the mode last.
        if (write.size() != 12 || write[4] != 0x04 || write[6] != 0x00) continue;
        const std::string mode = hex({write[11]});
        if (modes.size() < 2 || modes.substr(modes.size() - 2) != mode) modes += (modes.empty() ? "" : ",") + mode;
    }
    std::printf("modes=%s\n", modes.c_str());
}

bool ParsePort(const std::string& text, uint16_t& port) {
    return std::from_chars(text.data(), text.data() + text.size(), port).ec == std::errc();
}

int Stage(const std::string& script, const std::string& folder, const std::string& address, uint16_t port) {
    // Host commands run for real: the bench's namespace answers the module tools with stubs.
    parcelon::init_logger_once("", false, 0);
    InstallController(script, address, port, false);

    // The package's one drive, as the Execution action builds its row.
    parcelon::StagedDeviceResult row;
    row.component_id = "0";
    row.component_type = "FRMW";
    row.version = "2.0.1";
    row.device_display = "Ent NVMe E3.s 1.6TB";
    row.application_display = "MODEL 1600";
    row.device_enum = "Serial Number: S4ABC123";
    row.pci_ids = parcelon::StagedPciIds{"0x144d", "0xa826", "0x1f2e", "0x221c"};
    auto run = parcelon::run_redfish_staging(folder, {row}, folder + "/update.xml");

    if (const auto* status = std::get_if<parcelon::RedfishUpdateStatus>(&run))
        std::printf("result=%s\n", status->debug_text().c_str());
    else
        std::printf("result=%s\n", std::get<parcelon::RedfishOrchestratorError>(run).debug_text().c_str());
    for (const auto& call : calls()) std::printf("call=%s\n", call.c_str());
    PrintControllerLog();
    if (const parcelon::LoggerState* logger = parcelon::logger_state())
        std::printf("debug_log=%s\n", logger->debug_log_path.c_str());
    return 0;
}

int Permissions(const std::string& script, const std::string& address, uint16_t port, bool nicOn) {
    InstallController(script, address, port, nicOn);
    std::printf("flags=%u\n", get_redfish_pm_update_flags());
    PrintControllerLog();
    std::printf("reinit=%u\n", API_KLYV_REDFISH::Initialize("debug_status.log"));
    API_KLYV_REDFISH::Finalize();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    uint16_t port = 0;
    int rc = 2;
    if (mode == "stage" && argc == 6 && ParsePort(argv[5], port)) {
        rc = Stage(argv[2], argv[3], argv[4], port);
    } else if (mode == "permissions" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "nic-on")) &&
               ParsePort(argv[4], port)) {
        rc = Permissions(argv[2], argv[3], port, argc == 6);
    } else {
        std::fprintf(stderr,
                     "usage: %s stage <link script> <extraction folder> <controller address> <https port>\n"
                     "       %s permissions <link script> <controller address> <https port> [nic-on]\n",
                     argv[0], argv[0]);
    }
    std::fflush(stdout);
    return rc;
}
