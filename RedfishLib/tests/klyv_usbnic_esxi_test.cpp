#include "RedfishLib/klyv_host_os.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/tests/usbnic_fixture.h"
#include "test_support/host_facts/fixture_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using ::testing::HasSubstr;
using bmc_usbnic::Query;

// The whole executable runs on a host whose kernel reports VMkernel; its files live below this tree.
class EsxiHostEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        tree_ = std::make_unique<zpkg_test::ScratchDir>();
        host_ = std::make_unique<zpkg_test::FixtureHost>(*tree_, std::nullopt, std::string("VMkernel"));
    }
    void TearDown() override {
        host_.reset();
        tree_.reset();
    }
    static std::string Root() { return CurrentHostFacts().Root(); }

private:
    std::unique_ptr<zpkg_test::ScratchDir> tree_;
    std::unique_ptr<zpkg_test::FixtureHost> host_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EsxiHostEnvironment);

class UsbnicEsxiTest : public redfish_test::UsbnicFixture {
protected:
    UsbnicEsxiTest() {
        folder_ = EsxiHostEnvironment::Root() + "/scratch/opt/zorv/zorv_qulm";
        const std::string command = "mkdir -p '" + folder_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        ::unlink(RequestFile().c_str());
        ::unlink(CompletionFile().c_str());
    }
    std::string RequestFile() const { return EsxiHostEnvironment::Root() + kEsxiRequestFile; }
    std::string CompletionFile() const { return EsxiHostEnvironment::Root() + kEsxiCompletionFile; }
    // The daemon has answered with this status.
    void DaemonAnswers(const std::string& text) { ASSERT_EQ(sysio::write_file(CompletionFile(), text), 0); }
    std::string Request() const {
        std::string text;
        EXPECT_EQ(sysio::read_file(RequestFile(), text), 0);
        return text;
    }

    std::string folder_;
};

TEST_F(UsbnicEsxiTest, TheDaemonMapsTheAddressAndTheCompletionFileIsRemoved) {
    ASSERT_TRUE(IsESXiHost());
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    DaemonAnswers("0\n");
    std::string address, name;
    uint32_t port = 0;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, &port, &name), 0u);
    EXPECT_EQ(Request(), "Orlix_OS_PASSTHROUGH_IP=169.254.1.1\nOS_MAPPED_STATIC_IP=169.254.1.2\n");
    EXPECT_NE(::access(CompletionFile().c_str(), F_OK), 0);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(port, 443u);
    EXPECT_EQ(name, "") << "a fresh enable leaves the name empty";
    EXPECT_TRUE(nic.EnabledByUs());
    EXPECT_THAT(log_.text(), HasSubstr("Found ESXi Kernel"));
    EXPECT_THAT(log_.text(), HasSubstr("Successfully enabled and configured vSwitch"));
    EXPECT_TRUE(usbnic_host::requests().empty()) << "no Linux network request on ESXi";
}

TEST_F(UsbnicEsxiTest, ADaemonStatusOtherThanZeroFails) {
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.255"});
    DaemonAnswers("1\n");
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57344u);
    EXPECT_EQ(Request(), "Orlix_OS_PASSTHROUGH_IP=169.254.1.255\nOS_MAPPED_STATIC_IP=169.254.1.256\n");
    EXPECT_NE(::access(CompletionFile().c_str(), F_OK), 0);
    EXPECT_THAT(log_.text(), HasSubstr("Satus of action performed by daemon 1"));
    EXPECT_THAT(log_.text(), HasSubstr("Error occurred for getting IP mapped to host OS from daemon."));
}

TEST_F(UsbnicEsxiTest, ThreeFailedIpmiAttemptsWithAMappedAddressGiveAHostFailure) {
    KlyvImplUsbnicInterface& nic = Interface();
    bmc_usbnic::answer_always(Query::SettingsWrite, bmc_usbnic::Answer{0xCC, {}});
    DaemonAnswers("0");
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57347u);
    EXPECT_EQ(bmc_usbnic::sent(Query::SettingsWrite).size(), 3u) << "three attempts, back to back";
    EXPECT_THAT(log_.text(), HasSubstr("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: 1"));
    EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms() == std::vector<uint64_t>{5000});
}

TEST_F(UsbnicEsxiTest, WithoutADaemonTheWaitIsBounded) {
    KlyvImplUsbnicInterface& nic = Interface();
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57344u);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(60, 5000));
}

TEST_F(UsbnicEsxiTest, AnInterfaceAlreadyOnIsNamedVmk1) {
    KlyvImplUsbnicInterface& nic = Interface({.pass_through_mode = 0x15});
    DaemonAnswers("0");
    std::string address, name;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, &name), 0u);
    EXPECT_EQ(name, "vmk1");
    EXPECT_FALSE(nic.EnabledByUs());
    EXPECT_TRUE(Writes().empty());
    EXPECT_THAT(log_.text(), HasSubstr("USB-NIC is already enabled. Checking for interface status - ESXi"));
}

TEST_F(UsbnicEsxiTest, ARequestFileThatCannotBeWrittenFails) {
    KlyvImplUsbnicInterface& nic = Interface();
    ASSERT_EQ(::rmdir(folder_.c_str()), 0);
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57344u);
    EXPECT_THAT(log_.text(), HasSubstr("Error opening the config file"));
}

// ---- the virtual-switch operations (not called by the package) ----

class VirtualSwitchTest : public redfish_test::UsbnicFixture {
protected:
    // A stub first on PATH that records its arguments, one call a line ("name [arg] [arg]..."), then runs `body`.
    void Stub(const std::string& name, const std::string& body = "exit 0") {
        const std::string path = bin_ + "/" + name;
        ASSERT_EQ(sysio::write_file(path, "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> '" + Calls() +
                                              "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" + Calls() +
                                              "'; done\necho >> '" + Calls() + "'\n" + body + "\n"),
                  0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    std::string Calls() const { return scratch_ / "calls.log"; }
    std::vector<std::string> CallLines() const {
        std::string text;
        sysio::read_file(Calls(), text);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
};

const std::vector<std::string> kSetupCalls = {
    "esxcli [network] [vswitch] [standard] [add] [--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [uplink] [add] [--uplink-name=vusb0] [--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [portgroup] [add] [--portgroup-name=Orlix Network] "
    "[--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [portgroup] [policy] [security] [set] [-u] [-p] [Orlix Network]",
    "esxcli [network] [vswitch] [standard] [policy] [security] [set] [-v] [vSwitchOrlixvusb] [-f] [false] [-m] "
    "[false]",
    "esxcli [network] [vswitch] [standard] [policy] [failover] [set] [-a=vusb0] [-v] [vSwitchOrlixvusb]",
    "esxcfg-vmknic [-a] [-p] [Orlix Network] [-i] [169.254.1.2] [-n] [255.255.255.0]",
};
const std::vector<std::string> kRemoveCalls = {
    "esxcfg-vmknic [-d] [-p] [Orlix Network]",
    "esxcli [network] [vswitch] [standard] [portgroup] [remove] [--portgroup-name=Orlix Network] "
    "[--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [remove] [--vswitch-name=vSwitchOrlixvusb]",
};

TEST_F(VirtualSwitchTest, SetUpRunsEachCommandAsAnArgumentVector) {
    Stub("esxcli");
    Stub("esxcfg-vmknic");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_TRUE(manager.SetupUsbnicEnvironment());
    EXPECT_EQ(CallLines(), kSetupCalls);
    EXPECT_THAT(log_.text(), HasSubstr("Successfully created environment."));
}

TEST_F(VirtualSwitchTest, AFailedStepLogsItsOutputAndRemovesWhatWasBuilt) {
    Stub("esxcli", "case \"$*\" in *uplink*) echo 'Uplink vusb0 not found'; exit 1;; esac");
    Stub("esxcfg-vmknic");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_FALSE(manager.SetupUsbnicEnvironment());
    std::vector<std::string> expected(kSetupCalls.begin(), kSetupCalls.begin() + 2);
    expected.insert(expected.end(), kRemoveCalls.begin(), kRemoveCalls.end());
    EXPECT_EQ(CallLines(), expected);
    EXPECT_THAT(log_.text(), HasSubstr("Error to add uplink (Uplink vusb0 not found\n)"));
    EXPECT_THAT(log_.text(), HasSubstr("Error while setting up environment."));
}

TEST_F(VirtualSwitchTest, ValidationRebuildsASwitchWithoutItsUplink) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        ::unlink(Calls().c_str());
        zpkg_test::SleepRecorder::reset();
        const std::string uplinks = complete ? "vusb0" : "";
        Stub("esxcli", "printf 'vSwitchOrlixvusb\\n   Uplinks: " + uplinks + "\\n   Portgroups: Orlix Network\\n'");
        Stub("esxcfg-vmknic");
        KlyvESXiVirtualSwitchManager manager("169.254.1.1");
        EXPECT_TRUE(manager.ValidateVirtualSwitch());
        const auto calls = CallLines();
        if (complete) {
            EXPECT_EQ(calls.size(), 3u);
            EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
        } else {
            EXPECT_EQ(calls.size(), 2u + kRemoveCalls.size() + kSetupCalls.size());
            EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), std::vector<uint64_t>{2});
        }
    }
}

TEST_F(VirtualSwitchTest, TheUsbDeviceWaitIsBounded) {
    Stub("lsusb", "echo 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_FALSE(manager.WaitForUsbNicDevice());
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(6, 2000));
    EXPECT_THAT(log_.text(), HasSubstr("Time out for usbnic ip mapping to host os; Bus 001"));

    zpkg_test::SleepRecorder::reset();
    Stub("lsusb", "echo 'Bus 001 Device 004: ID " + KlyvESXiVirtualSwitchManager::UsbnicDeviceId() + " USB NIC'");
    EXPECT_TRUE(manager.WaitForUsbNicDevice());
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>{2000});
}

}  // namespace
