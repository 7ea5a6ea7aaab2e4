// The update-permission query end to end: each case runs the probe (pm_update_flags_probe.cpp) as a fresh process,
// since the flags live for the process, against the simulated Redfish service started here.

#include "RedfishLib/tests/usbnic_fixture.h"
#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using zpkg_test::redfish_resources::IdentityModuleRoutes;
using zpkg_test::redfish_resources::IdentityModuleAttributes;
constexpr const char* kAttributesPath = zpkg_test::redfish_resources::kIdentityModuleAttributesPath;
constexpr const char* kAttributesQuery = zpkg_test::redfish_resources::kIdentityModuleAttributesQuery;
using zpkg_test::redfish_resources::kRemoteServicesStatusPath;

// What one probe run printed.
struct ProbeRun {
    // One value for each call the probe made, in the order of the calls.
    std::vector<unsigned> flags;
    // The mode switches in decimal, joined by commas: "21,0" is 0x15 and then 0x00. Empty when
    // none was sent.
    std::string modes;
    std::vector<std::string> sleeps;
    // The tests take "0" as the sign that the library was down again when the probe's calls had
    // ended.
    std::string reinit;
    std::string log;
};

class PermissionQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.mkdir("bin");
        Lsmod(redfish_test::kLsmodWithUsbnet);
        sim_ = std::make_unique<zpkg_test::RedfishSim>(dir_, bind_);
        // The probe's controller hands out its usual tokens over IPMI.
        for (const std::string& issued : bmc_usbnic::State{}.tokens) sim_->AcceptToken(issued);
        ASSERT_TRUE(sim_->Start());
    }

    void Lsmod(const std::string& text) {
        const std::string stub = bin_ + "/lsmod";
        // The quoted EOF keeps the shell from expanding anything in the text. The text has to end
        // with a newline, or the closing EOF would not stand on a line of its own.
        ASSERT_EQ(sysio::write_file(stub, "#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\n"), 0);
        ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    }

    ProbeRun Probe(std::vector<std::string> options) {
        std::vector<std::string> command{std::string(zpkg_test::kBinDir) + "/redfish_pm_flags_probe", "--port",
                                         std::to_string(sim_->port()), "--address", bind_};
        command.insert(command.end(), options.begin(), options.end());
        sysio::SpawnOptions spawn;
        // The library's debug_status.log is opened by a relative name, so this puts it where the
        // end of this method reads it.
        spawn.working_dir = dir_.path();
        const char* path = std::getenv("PATH");
        spawn.env_set = {"PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
        // Shorter than the 720 seconds one of the tests waits for: the probe reports its pauses
        // instead of sitting through them.
        spawn.timeout = std::chrono::minutes(3);
        const sysio::SpawnResult result = sysio::spawn(command, spawn);
        // Does not stop the method; a probe that failed to print its flags leaves the list empty,
        // and the caller's own check fails as well.
        EXPECT_TRUE(result.started && result.exit_code() == 0) << result.out << result.err;
        ProbeRun run;
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // A line without "=" becomes both key and value, because npos + 1 is 0; ordinary
            // output of that kind matches none of the keys and is passed over.
            const std::string key = line.substr(0, line.find('='));
            const std::string value = line.substr(line.find('=') + 1);
            if (key == "flags") run.flags.push_back(static_cast<unsigned>(std::stoul(value)));
            if (key == "modes") run.modes = value;
            if (key == "reinit") run.reinit = value;
            if (key == "sleeps") {
                std::istringstream items(value);
                // An empty value gives no items, so a run without pauses leaves the list empty.
                for (std::string item; std::getline(items, item, ',');) run.sleeps.push_back(item);
            }
        }
        sysio::read_file(dir_ / "debug_status.log", run.log);
        return run;
    }

    // Picks out the permission query itself, leaving aside the readiness POSTs that go to the same
    // service.
    std::vector<Json> AttributeGets() const {
        std::vector<Json> gets;
        for (const auto& r : sim_->Requests())
            if (r["method"] == "GET" && r["path"] == kAttributesPath) gets.push_back(r);
        return gets;
    }

    std::string bind_ = "127.0.0.1";
    zpkg_test::ScratchDir dir_;
    std::string bin_;
    // Declared after dir_, so the service is destroyed before the directory it was given.
    std::unique_ptr<zpkg_test::RedfishSim> sim_;
};

struct PermissionCase {
    const char* name;
    std::vector<std::string> options;
    // Served to successive queries in this order, so a case with two calls can change the
    // controller's mind in between.
    std::vector<Json> answers;
    // One expected value for each call, which also fixes how many calls the probe reports.
    std::vector<unsigned> flags;
};

class PermissionTableTest : public PermissionQueryTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(PermissionTableTest, FlagsOfAFreshProcess) {
    const PermissionCase& c = GetParam();
    sim_->SetScenario({{"routes", IdentityModuleRoutes(c.answers)}});
    const ProbeRun run = Probe(c.options);
    EXPECT_THAT(run.flags, ElementsAreArray(c.flags)) << run.log;
    EXPECT_EQ(run.reinit, "0") << "the library was finalised";
}

// The three permissions are switched off, yet the brand status 0 keeps them from counting.
const Json kAllDisabled = {{"IDModule.1.BrandStatus", 0},
                           {"IDModule.1.AllowUpdate", "Disabled"},
                           {"IDModule.1.AllowBIOSUpdate", "Disabled"},
                           {"IDModule.1.AllowOrlixUpdate", "Disabled"}};
const Json kAllEnabled = {{"IDModule.1.BrandStatus", 1},
                          {"IDModule.1.AllowUpdate", "Enabled"},
                          {"IDModule.1.AllowBIOSUpdate", "Enabled"},
                          {"IDModule.1.AllowOrlixUpdate", "Enabled"}};

// The full value is 63. On a branded module a disabled BIOS update alone takes away 2, giving 61;
// with the AllowOrlixUpdate entry missing as well, another 12 goes and 49 is left, so a missing
// entry counts like a disabled one. A controller that is not ready gives 31, which is 63 without
// 32. In the last case the second answer enables everything, and the value still stays at 61.
INSTANTIATE_TEST_SUITE_P(
    Answers, PermissionTableTest,
    ::testing::Values(
        PermissionCase{"AnUnbrandedModuleLeavesThePermissions", {}, {IdentityModuleAttributes(kAllDisabled)}, {63}},
        PermissionCase{"ABrandedModuleClearsWhatIsNotEnabled", {},
                       {IdentityModuleAttributes({{"IDModule.1.BrandStatus", 1},
                                    {"IDModule.1.AllowUpdate", "Enabled"},
                                    {"IDModule.1.AllowBIOSUpdate", "Disabled"}})},
                       {49}},
        PermissionCase{"TheNimboVariantIsNotAsked", {"--kind", "nimbo"}, {IdentityModuleAttributes(kAllDisabled)}, {15}},
        PermissionCase{"AControllerThatDoesNotAnswerIsNotReady", {}, {{{"status", 503}}}, {31}},
        PermissionCase{"AClearedFlagStaysClearForTheProcess", {"--calls", "2"},
                       {IdentityModuleAttributes({{"IDModule.1.BrandStatus", 1},
                                    {"IDModule.1.AllowUpdate", "Enabled"},
                                    {"IDModule.1.AllowBIOSUpdate", "Disabled"},
                                    {"IDModule.1.AllowOrlixUpdate", "Enabled"}}),
                        IdentityModuleAttributes(kAllEnabled)},
                       {61, 61}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PermissionQueryTest, TheQueryGoesOutWholeAndTheNicIsRestoredOnlyWhenTheCallSwitchedItOn) {
    sim_->SetScenario({{"routes", IdentityModuleRoutes({IdentityModuleAttributes(kAllEnabled)})}});
    ProbeRun run = Probe({});
    EXPECT_THAT(run.flags, ElementsAre(63u));
    const auto gets = AttributeGets();
    // One request must fetch all the attributes, and the lines below rely on there being a first
    // element.
    ASSERT_EQ(gets.size(), 1u);
    const std::string target = gets[0]["path"].get<std::string>() + "?" + gets[0]["query"].get<std::string>();
    EXPECT_EQ(target, std::string(kAttributesPath) + "?" + kAttributesQuery);
    // The fixed length catches a query that was cut short, even if the constant it is compared
    // with were shortened too.
    EXPECT_EQ(target.size(), 231u);
    EXPECT_EQ(run.modes, "21,0") << "switched on by the call, so switched off at its end";
    EXPECT_EQ(run.reinit, "0");

    // A controller whose USB NIC was on before the call: the host side is then looked up by the interface's own
    // name, which this scripted host lacks, so the enable fails; the tear-down still runs the disable, which sends
    // nothing, since the call did not switch the controller side on.
    sim_->ClearRequests();
    run = Probe({"--nic-on"});
    // The same value as for a controller that does not answer: a failed NIC set-up also ends as
    // not ready.
    EXPECT_THAT(run.flags, ElementsAre(31u));
    // Holds because the first probe's requests were cleared; its query would otherwise still be in
    // the record.
    EXPECT_TRUE(AttributeGets().empty());
    EXPECT_EQ(run.modes, "") << "a NIC that was on already is left on";
    EXPECT_NE(run.log.find("USB NIC disable:return:0\n"), std::string::npos) << run.log;
    EXPECT_EQ(run.reinit, "0");
}

TEST_F(PermissionQueryTest, AControllerNeverReadyIsWaitedForSevenHundredTwentySeconds) {
    // The service answers with HTTP 200 and says NotReady in the body, so it is the text and not
    // the status code that keeps the wait going.
    sim_->SetScenario({{"routes", {{{"method", "POST"}, {"path", kRemoteServicesStatusPath},
                                    {"responses", {{{"status", 200}, {"json", {{"Status", "NotReady"}}}}}}}}}});
    const ProbeRun run = Probe({});
    EXPECT_THAT(run.flags, ElementsAre(31u));
    // Beside the USB NIC set-up's own pauses: the readiness polls, 30 s apart, the last check made at 720 s.
    std::vector<std::string> polls;
    // The list also holds the pauses of the NIC set-up, so entries other than "30" are left out of
    // the count.
    for (const std::string& sleep : run.sleeps)
        if (sleep == "30") polls.push_back(sleep);
    EXPECT_EQ(polls.size(), 24u) << ::testing::PrintToString(run.sleeps);
    size_t checks = 0;
    for (const auto& r : sim_->Requests())
        if (r["method"] == "POST" && r["path"] == kRemoteServicesStatusPath) ++checks;
    // One more than the pauses: 720 / 30 gives 24 intervals, and the first check comes before the
    // first of them.
    EXPECT_EQ(checks, 25u) << "a check every 30 s from 0 to 720 s";
    EXPECT_TRUE(AttributeGets().empty());
    EXPECT_EQ(run.modes, "21,0");
    EXPECT_NE(run.log.find("InitializeRedfishInterface failed, device not ready"), std::string::npos);
}

// A Tarsel-or-newer controller answers on its pass-through IPv6 address. The probe runs in a network namespace of
// its own, where that address sits on the loopback link, with the simulated service inside.
TEST_F(PermissionQueryTest, AnIpv6ControllerAddressIsBracketedOnce) {
    // The service started by the fixture cannot be reached from inside the new namespace, so the
    // scenario is handed over as a file and the probe serves it itself.
    const std::string scenarioFile = dir_ / "scenario.json";
    const Json scenario = {{"routes", IdentityModuleRoutes({IdentityModuleAttributes(kAllEnabled)})}};
    ASSERT_EQ(sysio::write_file(scenarioFile, scenario.dump()), 0);
    const std::string probe = std::string(zpkg_test::kBinDir) + "/redfish_pm_flags_probe";
    sysio::SpawnOptions spawn;
    spawn.working_dir = dir_.path();
    const char* path = std::getenv("PATH");
    spawn.env_set = {"PATH=" + bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
    spawn.timeout = std::chrono::minutes(3);
    // The argument after the script becomes $0 and the rest "$@", so exec replaces the shell with
    // the probe and its exit code comes back directly. A new namespace starts with its loopback
    // link down, hence the first command. With nodad the address can be used at once, without
    // waiting for duplicate address detection.
    const sysio::SpawnResult result = sysio::spawn(
        {"unshare", "--net", "sh", "-c",
         "ip link set lo up && ip -6 addr add fd5a::1/64 dev lo nodad && exec \"$0\" \"$@\"", probe, "--generation",
         "60", "--pass-through", "fd5a0000000000000000000000000001", "--serve", "fd5a::1", "--scenario", scenarioFile},
        spawn);
    // Skips only when the error output names unshare; another failure goes on to the assertion
    // below and fails the test.
    if (result.started && result.exit_code() != 0 && result.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private network namespace here: " << result.err;
    ASSERT_TRUE(result.started && result.exit_code() == 0) << result.out << result.err;
    std::string log;
    sysio::read_file(dir_ / "debug_status.log", log);
    EXPECT_THAT(result.out, ::testing::HasSubstr("flags=63\n")) << log;
    // The probe prints the requests it served, since the fixture's own service saw none of them.
    EXPECT_THAT(result.out, ::testing::HasSubstr(std::string("request=GET ") + kAttributesPath + "?" + kAttributesQuery));
    // The 32 hex digits of the pass-through address are written as eight full groups, without the
    // short form fd5a::1, and stand in one pair of brackets ahead of the port.
    EXPECT_THAT(log, ::testing::HasSubstr("GET: https://[fd5a:0000:0000:0000:0000:0000:0000:0001]:"));
    EXPECT_EQ(log.find("[["), std::string::npos);
    EXPECT_EQ(log.find("]]"), std::string::npos);
}

}  // namespace
