// The ESXi host side of the USB NIC channel: the controller side is switched on over IPMI as on Linux, then the
// host's daemon maps the link into the hypervisor's network. The two are linked only by a request file this side
// writes and a completion file the daemon writes.

#include "RedfishLib/klyv_build_settings.h"
#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <sstream>

namespace {

// Multiplied by kEsxiCompletionChecks, this bounds the time spent sleeping for the daemon's
// answer.
constexpr uint64_t kCompletionCheckSeconds = 5;
// Applies to each command separately, so a sequence of several esxcli steps can take a multiple of
// it.
constexpr std::chrono::milliseconds kHostCommandTimeout{60000};
// Creation, validation and removal find the switch, uplink and port group by these names alone. A
// changed name would leave a setup made under the old one unnoticed and in place. kVswitchOption
// is built from kVswitch and must stay below it, because these strings are initialised in order of
// definition.
const std::string kVswitch = "vSwitchOrlixvusb";
const std::string kVswitchOption = "--vswitch-name=" + kVswitch;
const std::string kUplink = "vusb0";
const std::string kPortGroup = "Orlix Network";

// One esxcli step: the command after "esxcli network vswitch standard".
std::vector<std::string> Vswitch(std::initializer_list<std::string> words) {
    // Vswitch({"list"}) gives esxcli network vswitch standard list. Each word remains an element
    // of its own, so the blank in the port group's name does not split it.
    std::vector<std::string> argv{"esxcli", "network", "vswitch", "standard"};
    argv.insert(argv.end(), words);
    return argv;
}

}  // namespace

// Writes the controller's address and the host address derived from it to the request file, then
// polls for the completion file and reads the daemon's status number. Returns true for status 0.
// The completion file is deleted after reading, as the next exchange would otherwise take it for
// its own answer.
bool KlyvESXiVirtualSwitchManager::MapUsbnicAddressThroughDaemon() {
    const size_t dot = mAddress.rfind('.');
    const std::string head = dot == std::string::npos ? std::string() : mAddress.substr(0, dot);
    const std::string tail = dot == std::string::npos ? mAddress : mAddress.substr(dot + 1);
    long last = 0;
    std::from_chars(tail.data(), tail.data() + tail.size(), last);

    const std::string request = "Orlix_OS_PASSTHROUGH_IP=" + mAddress + "\n" + "OS_MAPPED_STATIC_IP=" + head + "." +
                                std::to_string(last + 1) + "\n";
    if (sysio::write_file(kEsxiRequestFile, request) != 0) {
        KLYV_LOG("Error opening the config file");
        return false;
    }

    // The daemon answers within seconds when it runs; without it the exchange gives up after a bounded wait.
    const std::string completion = kEsxiCompletionFile;
    bool answered = false;
    for (int check = 0; check < kEsxiCompletionChecks && !answered; ++check) {
        // The pause comes before the look, so even an immediate answer costs one interval.
        sysio::sleep_seconds(kCompletionCheckSeconds);
        answered = ::access(completion.c_str(), F_OK) == 0;
    }
    if (!answered) {
        KLYV_LOG("No answer from the USB NIC daemon after %d checks", kEsxiCompletionChecks);
        return false;
    }

    std::string text;
    int status = 0;
    if (sysio::read_file(completion, text, true) == 0) {
        std::istringstream words(text);
        std::string first;
        if (words >> first) {
            // Only the first two characters of the first word are read as a number: "15" gives 15,
            // "123" gives 12, and "0" followed by other words gives 0.
            first = first.substr(0, 2);
            std::from_chars(first.data(), first.data() + first.size(), status);
        }
    }
    KLYV_LOG("Satus of action performed by daemon %d", status);
    ::unlink(completion.c_str());
    return status == 0;
}

// Asks the controller first and then takes one of two routes: an interface that is already on only
// has its host mapping renewed, one that is off goes through the switch-on with retries. If the
// state cannot be read, neither is tried.
uint32_t KlyvImplUsbnicInterface::EnableUsbnicOnESXi(uint8_t& status) {
    uint8_t current = 0;
    const uint32_t result = QueryNICStatus(current);
    if (result != 0) {
        status = 0;
        return result;
    }
    if (current != 0) {
        KLYV_LOG("USB-NIC is already enabled. Checking for interface status - ESXi");
        mInterfaceName = GetInterfaceName();
        // A controller that is already on says nothing about the host's side, so the daemon
        // exchange still runs. This route does not switch anything on and leaves mEnabledByUs as
        // it was.
        const uint32_t code = ConfigureEnabledUsbnicOnESXi();
        status = 1;
        return code;
    }
    KLYV_LOG("Preparing to enable USB-NIC - ESXi");
    return EnableUsbnicOnESXiWithRetry(status);
}

// Tries the switch-on up to three times, then reads the address and has the daemon map it. The
// status is written only after the mapping succeeded; on the earlier returns the caller's value
// stays.
uint32_t KlyvImplUsbnicInterface::EnableUsbnicOnESXiWithRetry(uint8_t& status) {
    uint32_t result = 1;
    uint8_t current = 0;
    for (int left = 3; left > 0; --left) {
        KLYV_LOG("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: %d", left);
        // Asks for the current state before switching, so a repeat after a switch-on that did take
        // effect does not send it again.
        result = EnsureUsbnicEnabled(current);
        KLYV_LOG("IPMI ret value = %d", static_cast<int>(result));
        if (result == 0) break;
    }
    std::string address;
    // Reached even when all three attempts failed. The address read and the mapping then still run
    // and return their own codes if they fail; if both succeed, the failed switch-on comes out at
    // the end as kRedfishHostNetworkFailed.
    if (GetUsbnicIPAddress(address) != 0) return kRedfishUsbnicRequestFailed;
    KlyvESXiVirtualSwitchManager manager(address);
    if (!manager.MapUsbnicAddressThroughDaemon()) {
        KLYV_LOG("Error occurred for getting IP mapped to host OS from daemon.");
        return kRedfishGeneralFailure;
    }
    status = current;
    KLYV_LOG("Successfully enabled and configured vSwitch");
    return result == 0 ? 0 : kRedfishHostNetworkFailed;
}

// The address and daemon steps of the retry route without the switch-on. An unreadable address
// gives kRedfishUsbnicRequestFailed, a failed mapping kRedfishGeneralFailure.
uint32_t KlyvImplUsbnicInterface::ConfigureEnabledUsbnicOnESXi() {
    std::string address;
    if (GetUsbnicIPAddress(address) != 0) return kRedfishUsbnicRequestFailed;
    KlyvESXiVirtualSwitchManager manager(address);
    if (!manager.MapUsbnicAddressThroughDaemon()) {
        KLYV_LOG("Error occured during check vSwitch and other details.");
        return kRedfishGeneralFailure;
    }
    std::string host;
    computeHostIPv4Address(address, host);
    return 0;
}

bool RunHostCommand(const std::vector<std::string>& argv, std::string& output) {
    sysio::SpawnOptions options;
    options.timeout = kHostCommandTimeout;
    const sysio::SpawnResult run = sysio::spawn(argv, options);
    // Appends, so a caller that wants the text of one step alone clears the string between
    // commands. Standard output and error are both kept, also for a failed run.
    output += run.out;
    output += run.err;
    // A command that did not start, ran out of time or ended with a non-zero code counts as
    // failed.
    return run.started && !run.timed_out && run.exit_code() == 0;
}

// Takes the setup down from the inside out: the interface on the port group, the port group on the
// switch, then the switch. Results are ignored because it also runs after a partial setup, where
// some of the three do not exist.
int KlyvESXiVirtualSwitchManager::RemoveVirtualSwitchSetup() {
    std::string ignored;
    RunHostCommand({"esxcfg-vmknic", "-d", "-p", kPortGroup}, ignored);
    RunHostCommand(Vswitch({"portgroup", "remove", "--portgroup-name=" + kPortGroup, kVswitchOption}), ignored);
    RunHostCommand(Vswitch({"remove", kVswitchOption}), ignored);
    return 1;
}

// The switch has to come first, since the uplink and the port group are added to it by name. The
// first failure ends the sequence and leaves the earlier pieces in place; SetupUsbnicEnvironment
// removes them.
bool KlyvESXiVirtualSwitchManager::CreateVirtualSwitch() {
    std::string output;
    if (!RunHostCommand(Vswitch({"add", kVswitchOption}), output)) {
        KLYV_LOG("Error to create vSwitch (%s)", output.c_str());
        return false;
    }
    output.clear();
    if (!RunHostCommand(Vswitch({"uplink", "add", "--uplink-name=" + kUplink, kVswitchOption}), output)) {
        KLYV_LOG("Error to add uplink (%s)", output.c_str());
        return false;
    }
    output.clear();
    if (!RunHostCommand(Vswitch({"portgroup", "add", "--portgroup-name=" + kPortGroup, kVswitchOption}), output)) {
        KLYV_LOG("Error to create port group (%s)", output.c_str());
        return false;
    }
    KLYV_LOG("Successfully created vSwitch, uplink added and created port group.");
    return true;
}

bool KlyvESXiVirtualSwitchManager::AddVirtualSwitchPolicies() {
    std::string output;
    // With -u the port group takes over the switch's security settings, so the values set on the
    // switch in the next step hold for it too.
    if (!RunHostCommand(Vswitch({"portgroup", "policy", "security", "set", "-u", "-p", kPortGroup}), output)) {
        KLYV_LOG("Error to add portgroup policy (%s)", output.c_str());
        return false;
    }
    output.clear();
    if (!RunHostCommand(Vswitch({"policy", "security", "set", "-v", kVswitch, "-f", "false", "-m", "false"}),
                        output)) {
        KLYV_LOG("Error to add policy (%s)", output.c_str());
        return false;
    }
    output.clear();
    // Names the USB uplink as the active one, so it must already have been added by
    // CreateVirtualSwitch.
    if (!RunHostCommand(Vswitch({"policy", "failover", "set", "-a=" + kUplink, "-v", kVswitch}), output)) {
        KLYV_LOG("Error to add failover policy (%s)", output.c_str());
        return false;
    }
    KLYV_LOG("Successfully added standard policy to vSwitch.");
    return true;
}

bool KlyvESXiVirtualSwitchManager::AddStaticIPToVmknic() {
    const size_t dot = mAddress.rfind('.');
    const std::string head = dot == std::string::npos ? std::string() : mAddress.substr(0, dot);
    const std::string tail = dot == std::string::npos ? mAddress : mAddress.substr(dot + 1);
    long last = 0;
    std::from_chars(tail.data(), tail.data() + tail.size(), last);
    const std::string host = head + "." + std::to_string(last + 1);
    std::string output;
    if (!RunHostCommand({"esxcfg-vmknic", "-a", "-p", kPortGroup, "-i", host, "-n", "255.255.255.0"}, output)) {
        KLYV_LOG("Error to add IP vSwitch (%s)", output.c_str());
        return false;
    }
    KLYV_LOG("Successfully added static IP to vSwitch");
    return true;
}

bool KlyvESXiVirtualSwitchManager::SetupUsbnicEnvironment() {
    KLYV_LOG("Setting up the environment for usbnic channel.");
    // The order matters: policies and address refer to the switch and port group made by the first
    // call. Evaluation stops at the first failure, and the removal then clears whatever was
    // created.
    if (!CreateVirtualSwitch() || !AddVirtualSwitchPolicies() || !AddStaticIPToVmknic()) {
        KLYV_LOG("Error while setting up environment.");
        RemoveVirtualSwitchSetup();
        return false;
    }
    KLYV_LOG("Successfully created environment.");
    return true;
}

// Returns true at once when the switch and both names are found. Otherwise the setup is rebuilt,
// so a call can change the host's network, and the result is that of the rebuild.
bool KlyvESXiVirtualSwitchManager::ValidateVirtualSwitch() {
    std::string output;
    bool valid = RunHostCommand(Vswitch({"list", kVswitchOption}), output);
    // The switch list must name the uplink and the port group.
    for (const std::string& name : {kUplink, kPortGroup}) {
        if (!valid) break;
        std::string list;
        valid = RunHostCommand(Vswitch({"list"}), list) && list.find(name) != std::string::npos;
    }
    if (valid) {
        KLYV_LOG("Successfully vSwitch validated.");
        return true;
    }
    KLYV_LOG("Re-configure vSwitch configuration to create communication env.");
    // Leftovers go first, because the creation steps add objects under the same fixed names.
    RemoveVirtualSwitchSetup();
    const bool created = SetupUsbnicEnvironment();
    sysio::sleep_seconds(2);
    return created;
}

// The vendor and product pair in the form lsusb prints it. The search for it is sensitive to
// letter case.
std::string KlyvESXiVirtualSwitchManager::UsbnicDeviceId() { return std::string(kKlyvUsbnicVendorId) + ":a102"; }

bool KlyvESXiVirtualSwitchManager::WaitForUsbNicDevice() {
    const std::string device = UsbnicDeviceId();
    std::string collected;
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Six rounds of two seconds give the device at least 12 seconds to appear, plus the run
        // time of lsusb. A failed lsusb counts as a round without the device.
        sysio::sleep_seconds(2);
        std::string output;
        if (RunHostCommand({"lsusb"}, output) && output.find(device) != std::string::npos) {
            KLYV_LOG("USB-NIC IP Address mapped to host OS");
            return true;
        }
        // Keeps the output of each unsuccessful round for the timeout message below.
        collected += output;
    }
    KLYV_LOG("Time out for usbnic ip mapping to host os; %s", collected.c_str());
    return false;
}
