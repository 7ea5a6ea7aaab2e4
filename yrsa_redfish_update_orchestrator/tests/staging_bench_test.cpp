// The Redfish staging road end to end in network namespaces: the probe (staging_bench_probe.cpp) runs in a private
// namespace as the host, with the simulated controller in process; when the controller switches its USB NIC on, a
// veth pair appears whose host end is "orlix" and whose other end, in a second namespace, carries the controller's
// address, where the simulated Redfish service listens on the port the controller reports.

#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/python3.h"
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

constexpr const char* kAddress = "169.254.1.1";
constexpr const char* kPort = "8443";

constexpr const char* kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
constexpr const char* kInstall = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install";
constexpr const char* kAvailable = "/redfish/v1/UpdateService/FirmwareInventory/Available-1";
constexpr const char* kJob = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001";
constexpr const char* kReadyPath = zpkg_test::redfish_resources::kRemoteServicesStatusPath;

// A switch-off of the USB NIC as the controller receives it (network function, command, data): mode 00h at
// position 00h, then the link's settings cleared (the two addresses, the subnet mask, the VLAN).
const Lines kSwitchOff = {"30 cf 00 00 04 00 00 00 2a 00 00 00",
                          "30 cf 00 00 10 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                          "30 cf 00 00 10 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                          "30 cf 00 00 04 00 24 00 00 00 00 00", "30 cf 00 00 02 00 28 00 00 00"};

std::string sha256_of(const std::string& path) {
    auto r = sysio::spawn({"sha256sum", path});
    return r.out.substr(0, r.out.find(' '));
}

// Why this machine cannot hold the bench (root, to make network namespaces), if it cannot.
std::optional<std::string> BenchUnavailable() {
    if (::geteuid() != 0) return "the namespace bench needs root";
    const sysio::SpawnResult probe = sysio::spawn({"unshare", "--net", "true"});
    if (!probe.started || probe.exit_code() != 0) return "no private network namespace here: " + probe.err;
    return std::nullopt;
}

// The controller's namespace with the simulated Redfish service beside the probe's, and what a probe run printed.
class NamespaceBench : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = BenchUnavailable()) GTEST_SKIP() << *why;
        identity_ = zpkg_test::MakeSelfSignedIdentity(scratch_.path(), "orlix");
    }

    // The scenario, and the bearer tokens the service takes: those the probe's controller hands out over IPMI.
    void WriteScenario(const nlohmann::json& routes) {
        zpkg_test::write_file(scratch_ / "scenario.json", nlohmann::json{{"routes", routes}}.dump());
        zpkg_test::write_file(scratch_ / "accounts.json",
                              nlohmann::json{{"tokens", bmc_usbnic::State{}.tokens}}.dump());
    }

    static std::string LinkScript() {
        return std::string(zpkg_test::kSourceDir) + "/test_support/usbnic_host/controller_link.sh";
    }

    // One run of the probe with `arguments` in a private namespace (the host), the controller's namespace beside
    // it with the simulated Redfish service on the controller's address, answering scenario.json; `extraSetup`
    // runs once both exist.
    zpkg_test::IsolatedResult Run(std::vector<std::string> arguments, const std::string& lsmod, const std::string& cwd,
                                  const std::string& extraSetup = "") {
        zpkg_test::IsolatedRun run;
        run.command = {std::string(zpkg_test::kBinDir) + "/redfish_staging_bench_probe"};
        run.command.insert(run.command.end(), arguments.begin(), arguments.end());
        run.cwd = cwd;
        // The source tree may lie under the /tmp the harness replaces: the link script and the simulator stay
        // reachable.
        run.keep = {std::string(zpkg_test::kSourceDir) + "/test_support/usbnic_host",
                    std::string(zpkg_test::kSourceDir) + "/test_support/redfish_sim"};
        // The controller's namespace, and its Redfish service on the controller's address before the link exists.
        run.setup = std::string("set -e\nmkdir -p /tmp/bench /var/log/zorv/updatepackage/log/support\n"
                                "unshare --net sleep 120 >/dev/null 2>&1 &\necho $! > /tmp/bench/peer.pid\nsleep 0.2\n"
                                "peer=$(cat /tmp/bench/peer.pid)\n"
                                "nsenter -t $peer -n sh -c 'ip link set lo up; sysctl -qw net.ipv4.ip_nonlocal_bind=1'\n"
                                "nsenter -t $peer -n ") + zpkg_test::python3() + " " +
                    zpkg_test::kSourceDir + "/test_support/redfish_sim/redfish_sim.py --bind " + kAddress +
                    " --port " + kPort + " --cert " + identity_.cert + " --key " + identity_.key + " --scenario " +
                    (scratch_ / "scenario.json") + " --accounts " + (scratch_ / "accounts.json") + " --record " +
                    (scratch_ / "record.jsonl") + " --ready " +
                    (scratch_ / "ready") + " >" + (scratch_ / "sim.log") + " 2>&1 &\n" +
                    "echo $! > /tmp/bench/sim.pid\n"
                    "for i in $(seq 1 100); do [ -s " + (scratch_ / "ready") + " ] && break; sleep 0.1; done\n"
                    "[ -s " + (scratch_ / "ready") + " ]\n" + extraSetup;
        run.after = "kill $(cat /tmp/bench/sim.pid) $(cat /tmp/bench/peer.pid) 2>/dev/null; true\n";
        run.stubs["lsmod"] = "cat <<'EOF'\n" + lsmod + "EOF\n";
        run.timeout = std::chrono::seconds(120);
        zpkg_test::IsolatedResult r = run.run(scratch_);
        for (const auto& line : zpkg_test::lines_of(r.out)) {
            if (line.starts_with("call=")) calls_.push_back(line.substr(5));
            if (line.starts_with("ipmi=")) ipmi_.push_back(line.substr(5));
            if (line.starts_with("debug_log="))
                debug_log_ = zpkg_test::read_file_or_empty(r.root + line.substr(std::string("debug_log=").size()));
        }
        return r;
    }

    // The recorded requests of the simulated Redfish service.
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> out;
        std::istringstream in(zpkg_test::read_file_or_empty(scratch_ / "record.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Whether the controller's request log ends with the switch-off.
    bool EndsWithSwitchOff() const {
        return ipmi_.size() >= kSwitchOff.size() &&
               Lines(ipmi_.end() - static_cast<long>(kSwitchOff.size()), ipmi_.end()) == kSwitchOff;
    }

    zpkg_test::ScratchDir scratch_;
    zpkg_test::TlsIdentity identity_;
    Lines calls_;
    Lines ipmi_;
    std::string debug_log_;
};

class StagingBench : public NamespaceBench {
protected:
    void SetUp() override {
        NamespaceBench::SetUp();
        if (IsSkipped()) return;
        zpkg_test::PackageXml p;
        p.devices.push_back(zpkg_test::DeviceXml("0").display("Ent NVMe E3.s 1.6TB").pci({"A826", "221C", "144D", "1F2E"}));
        zpkg_test::write_package_xml(folder_, p);
        zpkg_test::write_file(folder_ + "/package.xml.sign", "classic signature");
        zpkg_test::write_file(folder_ + "/package.xml.mldsa87.sign", "post-quantum signature");
        // Every byte value, so that a text-minded transfer would show.
        std::string image;
        for (int k = 0; k < 200000; ++k) image.push_back(static_cast<char>((k * 7) & 0xFF));
        zpkg_test::write_file(folder_ + "/payload/fw.bin", image);
        zpkg_test::write_file(folder_ + "/payload/sub/notes.txt", "notes");

        nlohmann::json service = {
            {"FirmwareInventory", {{"@odata.id", kInventory}}},
            {"Actions", {{"Oem", {{"#ZorvUpdateService.Install", {{"target", kInstall}}}}}}}};
        nlohmann::json job = {{"TaskState", "Completed"},
                              {"TaskStatus", "OK"},
                              {"Name", "Firmware Update: NVMe drive"},
                              {"Oem", {{"Zorv", {{"JobState", "UserIntervention"},
                                                 {"MessageId", "PR39"},
                                                 {"Message", "Reboot the server to complete the update."}}}}}};
        auto route = [](const char* method, const std::string& path, nlohmann::json response) {
            return nlohmann::json{{"method", method}, {"path", path}, {"responses", {response}}};
        };
        auto located = [](int status, const char* location) {
            return nlohmann::json{{"status", status}, {"headers", {{"Location", location}}}, {"json", nlohmann::json::object()}};
        };
        WriteScenario(
             {route("GET", "/redfish/v1/UpdateService", {{"status", 200}, {"json", service}}),
              route("POST", kReadyPath, {{"status", 200}, {"json", {{"Status", "Ready"}}}}),
              route("GET", kInventory,
                    {{"status", 200}, {"headers", {{"ETag", "\"inv-42\""}}}, {"json", {{"Members", nlohmann::json::array()}}}}),
              route("POST", kInventory, located(201, kAvailable)), route("POST", kInstall, located(202, kJob)),
              route("GET", kJob, {{"status", 200}, {"json", job}})});
    }

    zpkg_test::IsolatedResult Stage(const std::string& lsmod) {
        return Run({"stage", LinkScript(), folder_, kAddress, kPort}, lsmod, folder_);
    }

    // The texts of the debug log's lines that hold "NativeRedfishBackend::", without time and source location.
    Lines BackendLines() const {
        Lines lines;
        for (const auto& line : zpkg_test::lines_of(debug_log_)) {
            auto at = line.find("NativeRedfishBackend::");
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    // The library calls' names, in order, and the number of controller requests before each.
    Lines CallNames() const {
        Lines names;
        for (const auto& call : calls_) names.push_back(call.substr(0, call.find(' ')));
        return names;
    }

    std::string folder_ = scratch_.mkdir("extract");
    // The controller's request log ends with the switch-off, and the finalize, the last library call, comes after
    // it and sends nothing.
    void ExpectSwitchOffThenFinalize() const {
        EXPECT_TRUE(EndsWithSwitchOff()) << ::testing::PrintToString(ipmi_);
        ASSERT_FALSE(calls_.empty());
        EXPECT_EQ(calls_.back(), "redfish_ffi_finalize ipmi=" + std::to_string(ipmi_.size()));
    }
};

// What Debian's lsmod prints on a host with the USB network driver, and on one without it.
const char* kWithUsbnet = "Module                  Size  Used by\ncdc_ether              24576  0\n"
                          "usbnet                 61440  1 cdc_ether\nmii                    20480  1 usbnet\n";
const char* kWithoutUsbnet = "Module                  Size  Used by\nmii                    20480  0\n";

}  // namespace

TEST_F(StagingBench, APackageHandedToTheControllerEndToEnd) {
    const auto r = Stage(kWithUsbnet);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << zpkg_test::read_file_or_empty(scratch_ / "sim.log");
    EXPECT_THAT(r.out, HasSubstr("result=UpdateRebootPending\n")) << r.out << debug_log_;

    // The seven steps in the runner's order, each logged by name in the package's debug log.
    const std::string zip = folder_ + "/temp.exe";
    Lines steps;
    for (const auto& line : BackendLines())
        if (line.ends_with("()") || line.starts_with("NativeRedfishBackend::install_package() zip=")) steps.push_back(line);
    EXPECT_THAT(steps, ElementsAre("NativeRedfishBackend::initialize()",
                                   "NativeRedfishBackend::create_usbnic_interface()",
                                   "NativeRedfishBackend::enable_usbnic()", "NativeRedfishBackend::create_oauth()",
                                   "NativeRedfishBackend::install_package() zip='" + zip + "'",
                                   "NativeRedfishBackend::disable_usbnic()", "NativeRedfishBackend::finalize()"))
        << debug_log_;
    EXPECT_THAT(BackendLines(), testing::Contains(std::string("NativeRedfishBackend::enable_usbnic() nic_address='") +
                                                  kAddress + "', port=" + kPort + ", inf='orlix'"));
    EXPECT_THAT(BackendLines(),
                testing::Contains("NativeRedfishBackend::install_package() status=UpdateRebootPending, "
                                  "msg='Reboot the server to complete the update.', id='PR39'"));

    // The controller's service received the very archive that was built.
    bool uploaded = false;
    for (const auto& request : Requests()) {
        if (request["method"] != "POST" || request["path"] != kInventory || !request.contains("parts")) continue;
        for (const auto& part : request["parts"]) {
            if (part["name"] != "sendfile") continue;
            uploaded = true;
            EXPECT_EQ(part["sha256"], sha256_of(zip));
            struct stat st {};
            ASSERT_EQ(::stat(zip.c_str(), &st), 0);
            EXPECT_EQ(part["size"], static_cast<uint64_t>(st.st_size));
        }
    }
    EXPECT_TRUE(uploaded) << zpkg_test::read_file_or_empty(scratch_ / "record.jsonl");
    EXPECT_EQ(sysio::spawn({"unzip", "-tq", zip}).exit_code(), 0);

    // The staged document reads as a device module's result with a reboot pending.
    EXPECT_EQ(zpkg_test::read_file_or_empty(folder_ + "/update.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><Device vendorID="0x144d" )"
              R"(deviceID="0xa826" subVendorID="0x1f2e" subDeviceID="0x221c" display="Ent NVMe E3.s 1.6TB" )"
              R"(enum="Serial Number: S4ABC123"><Application componentType="FRMW" version="2.0.1" )"
              R"(display="MODEL 1600"><SPStatus result = "true" ><Message id="0" >The Operation was successful. )"
              R"(Server reboot pending</Message></SPStatus></Application></Device></SVMExecution>)");

    // The USB NIC went on and off again; the switch-off is the controller's last request, and no library call
    // follows the finalize.
    EXPECT_THAT(r.out, HasSubstr("modes=15,00\n"));
    EXPECT_THAT(CallNames(), ElementsAre("redfish_ffi_initialize", "redfish_ffi_create_usbnic_interface",
                                         "redfish_ffi_usbnic_enable", "redfish_ffi_create_oauth",
                                         "redfish_ffi_install_package", "redfish_ffi_usbnic_disable",
                                         "redfish_ffi_finalize"));
    ExpectSwitchOffThenFinalize();
}

TEST_F(StagingBench, AnEnableThatFailsAfterSwitchingTheControllerOnIsUndone) {
    const auto r = Stage(kWithoutUsbnet);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("result=RedfishBackendFailed(\"redfish_ffi_usbnic_enable failed rc="));
    EXPECT_THAT(CallNames(), ElementsAre("redfish_ffi_initialize", "redfish_ffi_create_usbnic_interface",
                                         "redfish_ffi_usbnic_enable", "redfish_ffi_usbnic_disable",
                                         "redfish_ffi_finalize"));
    // The controller side was switched on before the host side failed, and is switched off again.
    EXPECT_THAT(r.out, HasSubstr("modes=15,00\n"));
    ExpectSwitchOffThenFinalize();
    // Nothing reached the controller's Redfish service.
    EXPECT_TRUE(Requests().empty());
}

// The update-permission query over the real USB NIC bring-up, each case in a probe process of its own (the flags
// live for the process), as the runner's pre-install checks ask it.
struct PermissionCase {
    const char* name;
    nlohmann::json attributes;
    unsigned flags;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class PermissionBench : public NamespaceBench, public ::testing::WithParamInterface<PermissionCase> {
protected:
    zpkg_test::IsolatedResult Ask(const nlohmann::json& attributes, bool nicOn = false) {
        using namespace zpkg_test::redfish_resources;
        WriteScenario(IdentityModuleRoutes({IdentityModuleAttributes(attributes)}));
        std::vector<std::string> arguments{"permissions", LinkScript(), kAddress, kPort};
        if (nicOn) arguments.push_back("nic-on");
        // A USB NIC already on: its end of the link exists before the call.
        return Run(arguments, kWithUsbnet, scratch_.path(), nicOn ? LinkScript() + " on " + kAddress + "\n" : "");
    }

    // The identity-module GETs the controller's service answered, as "<path>?<query>".
    Lines AttributeGets() const {
        Lines gets;
        for (const auto& request : Requests())
            if (request["method"] == "GET" && request["path"] == zpkg_test::redfish_resources::kIdentityModuleAttributesPath)
                gets.push_back(request["path"].get<std::string>() + "?" + request["query"].get<std::string>());
        return gets;
    }

    std::string Log() const { return zpkg_test::read_file_or_empty(scratch_ / "debug_status.log"); }
};

TEST_P(PermissionBench, TheAnswerDecidesTheFlagsAndTheNicGoesOffAgain) {
    const auto r = Ask(GetParam().attributes);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << zpkg_test::read_file_or_empty(scratch_ / "sim.log");
    EXPECT_THAT(r.out, HasSubstr("flags=" + std::to_string(GetParam().flags) + "\n")) << r.out << Log();

    // One GET on the whole 231-character target, its "$select=" query as sent.
    const std::string target = std::string(zpkg_test::redfish_resources::kIdentityModuleAttributesPath) + "?" +
                               zpkg_test::redfish_resources::kIdentityModuleAttributesQuery;
    ASSERT_EQ(target.size(), 231u);
    EXPECT_THAT(AttributeGets(), ElementsAre(target)) << zpkg_test::read_file_or_empty(scratch_ / "record.jsonl");

    // The call switched the NIC on, so the controller's last requests are the switch-off; the library is left
    // finalised (a new initialise succeeds).
    EXPECT_THAT(r.out, HasSubstr("modes=15,00\n"));
    EXPECT_TRUE(EndsWithSwitchOff()) << r.out;
    EXPECT_THAT(r.out, HasSubstr("reinit=0\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PermissionBench,
    ::testing::Values(PermissionCase{"AnUnbrandedModuleLeavesEveryPermission",
                                     {{"IDModule.1.BrandStatus", 0},
                                      {"IDModule.1.AllowUpdate", "Disabled"},
                                      {"IDModule.1.AllowBIOSUpdate", "Disabled"},
                                      {"IDModule.1.AllowOrlixUpdate", "Disabled"}},
                                     63},
                      PermissionCase{"ABrandedModuleClearsWhatIsNotEnabled",
                                     {{"IDModule.1.BrandStatus", 1},
                                      {"IDModule.1.AllowUpdate", "Enabled"},
                                      {"IDModule.1.AllowBIOSUpdate", "Disabled"}},
                                     49}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PermissionBench, ANicThatWasOnBeforeTheCallStaysOn) {
    const auto r = Ask({{"IDModule.1.BrandStatus", 1},
                        {"IDModule.1.AllowUpdate", "Enabled"},
                        {"IDModule.1.AllowBIOSUpdate", "Enabled"},
                        {"IDModule.1.AllowOrlixUpdate", "Enabled"}},
                       true);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("flags=63\n")) << r.out << Log();
    EXPECT_THAT(AttributeGets(), testing::SizeIs(1));
    // No mode write at all: the call neither switched the NIC on nor off.
    EXPECT_THAT(r.out, HasSubstr("modes=\n"));
    EXPECT_FALSE(EndsWithSwitchOff()) << r.out;
    EXPECT_THAT(r.out, HasSubstr("reinit=0\n"));
}
