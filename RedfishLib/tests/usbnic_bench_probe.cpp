// The USB NIC channel's Linux set-up with the real host-network calls, against the simulated controller: the probe
// that the namespace bench (klyv_usbnic_bench_test.cpp) runs inside a private network namespace.
//
//   redfish_usbnic_bench_probe <link script> [--address TEXT] [--generation HEX] [--pass-through HEX32]
//
// After every settings write the controller's state goes to the link script as "<on|off> <address>": the script
// makes the controller's end of the USB link real (a veth pair whose host end is "orlix" and whose other end, in a
// second namespace, carries the controller's address). The probe then enables the interface once and prints
// "result=<code> address=<text> port=<n> name=<text> enabled_by_us=<0|1>", the interface's flags
// ("flags=UP,BROADCAST,RUNNING,MULTICAST", those set) and every controller address written, as "moved-to=<text>".

#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

std::string Ipv6Text(const std::array<uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

bool ParseHex32(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    for (size_t k = 0; k < 16; ++k) {
        char* end = nullptr;
        const std::string pair = text.substr(2 * k, 2);
        out[k] = static_cast<uint8_t>(std::strtoul(pair.c_str(), &end, 16));
        if (end != pair.c_str() + 2) return false;
    }
    return true;
}

// The interface's flags as the kernel reports them to SIOCGIFFLAGS (RUNNING included, which ip does not print).
std::string FlagNames(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "?";
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
    ::close(fd);
    if (rc != 0) return "?";
    std::string names;
    for (const auto& [bit, text] : {std::pair{IFF_UP, "UP"}, std::pair{IFF_BROADCAST, "BROADCAST"},
                                    std::pair{IFF_RUNNING, "RUNNING"}, std::pair{IFF_MULTICAST, "MULTICAST"}})
        if (request.ifr_flags & bit) names += names.empty() ? text : std::string(",") + text;
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <link script> [--address TEXT] [--generation HEX] [--pass-through HEX32]\n",
                     argv[0]);
        return 2;
    }
    const std::string script = argv[1];
    bmc_usbnic::State state;
    bmc_identity::State identity;
    for (int k = 2; k + 1 < argc; k += 2) {
        const std::string option = argv[k];
        const std::string value = argv[k + 1];
        if (option == "--address") {
            state.address_text = value;
        } else if (option == "--generation") {
            identity.generation = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 16));
        } else if (option == "--pass-through") {
            if (!ParseHex32(value, state.pass_through_address)) return 2;
            state.pass_through_subnet = {255, 255, 255, 0};
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }

    zpkg_test::RecordingCommandRunner runner;
    zpkg_test::ScopedCommandRunner runner_guard(runner);
    CLogger::GetInstance()->Initialize("debug_status.log");

    bmc_sim::controller().reset();
    state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    state.on_settings_write = [script](const bmc_usbnic::State& s) {
        const bool tarsel = s.tarsel_enabled != 0;
        const bool on = tarsel || s.pass_through_mode != 0;
        const std::string address = tarsel ? Ipv6Text(s.pass_through_address) : s.address_text;
        const sysio::SpawnResult link = sysio::spawn({script, on ? "on" : "off", address});
        if (!link.started || link.exit_code() != 0)
            std::fprintf(stderr, "link script failed: %s%s\n", link.out.c_str(), link.err.c_str());
    };
    bmc_usbnic::install(state, identity);
    if (!KlyvUsbnicIPMIHelper::CreateInstance()) return 3;

    int result = 0;
    {
        KlyvImplUsbnicInterface nic(KlyvUsbnicIPMIHelper::GetInstance());
        std::string address, name;
        uint32_t port = 0;
        const uint32_t code = nic.EnableUsbnicInterface(&address, &port, &name);
        std::printf("result=%u address=%s port=%u name=%s enabled_by_us=%d\n", code, address.c_str(), port,
                    name.c_str(), nic.EnabledByUs() ? 1 : 0);
        if (!name.empty()) std::printf("flags=%s\n", FlagNames(name).c_str());
        result = code == 0 ? 0 : 1;
    }
    for (const auto& write : bmc_usbnic::sent(bmc_usbnic::Query::SettingsWrite)) {
        // Legacy writes of the controller address: position 04h, ASCII text from data byte 6.
        if (write.size() == 24 && write[3] == 0x00 && write[6] == 0x04) {
            std::string text(write.begin() + 8, write.end());
            std::printf("moved-to=%s\n", text.c_str());
        }
    }
    KlyvUsbnicIPMIHelper::DestroyInstance();
    CLogger::GetInstance()->CloseHandle();
    std::fflush(stdout);
    return result;
}
