/*
 * Exercises switching a controller's USB network interface on and off through
 * KlyvImplUsbnicInterface, against a simulated controller and a scripted host. A test installs
 * controller and host state, calls the object, and compares the result code, the settings writes
 * the controller received and EnabledByUs(), the record that decides whether an ordinary disable
 * does anything. The simulated controller and the IPMI helper outlive a single object, so loops
 * over cases reset the one and destroy the other before building the next object. The log keeps
 * growing, so tests that need one case's lines cut off what was there before.
 */
#include "RedfishLib/klyv_usbnic_interface.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_ulvo_message.h"
#include "RedfishLib/tests/usbnic_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using bmc_usbnic::Query;
using redfish_test::AddressWrite;
using redfish_test::kSubnetWrite;
using redfish_test::kVlanWrite;
using redfish_test::ModeWrite;

// Interface(), Writes(), Lsmod(), log_ and bin_ used below are inherited from the base fixture;
// this class adds nothing but the link script.
class UsbnicInterfaceTest : public redfish_test::UsbnicFixture {
protected:
    // A controller whose USB link comes up on the scripted host as "orlix".
    void LinkComesUp() { usbnic_host::install({.usb_link = usbnic_host::Interface{7, "orlix", IFF_BROADCAST, {}}}); }
};

TEST_F(UsbnicInterfaceTest, AFreshObjectNeitherDisablesNorCountsTheInterfaceAsItsOwn) {
    KlyvImplUsbnicInterface& nic = Interface();
    EXPECT_EQ(nic.ControllerKind(), kControllerKindOrlix);
    // Counted after the object is built, so requests sent during construction are not held against
    // the disable.
    const size_t before = bmc_sim::controller().requests().size();
    EXPECT_EQ(nic.DisableUsbnicInterface(), 0u);
    EXPECT_EQ(bmc_sim::controller().requests().size(), before) << "no IPMI request";
    // A null output pointer gives a result code instead of a write through it. 57355 is 0xE00B, in
    // the same range as the 0xE000 that a null address gives in the enable calls.
    EXPECT_EQ(nic.GetUsbnicStatus(nullptr), 57355u);

    // Forced on from a fresh object: the interface is on, but not counted as this object's.
    LinkComesUp();
    std::string address, name;
    uint32_t port = 0;
    EXPECT_EQ(nic.ForceEnableUsbnicInterface(&address, &port, &name), 0u);
    EXPECT_EQ(bmc_usbnic::state().pass_through_mode, 0x15);
    EXPECT_FALSE(nic.EnabledByUs());
    // Success here does not mean the interface is off: without the record the disable returns 0
    // and leaves the mode at 0x15.
    EXPECT_EQ(nic.DisableUsbnicInterface(), 0u);
    EXPECT_EQ(bmc_usbnic::state().pass_through_mode, 0x15) << "left on";
}

TEST_F(UsbnicInterfaceTest, ARefusedSwitchOffKeepsTheRecordAndTheNextDisableTriesAgain) {
    KlyvImplUsbnicInterface& nic = Interface();
    ASSERT_EQ(nic.SetUsbnicState(true), 0u);
    ASSERT_TRUE(nic.EnabledByUs());

    // This answer stands for all settings writes until it is cleared below. The caller sees 57346
    // (0xE002), not the D5h completion code, and the record must survive or the retry would do
    // nothing.
    bmc_usbnic::answer_always(Query::SettingsWrite, bmc_usbnic::Answer{0xD5, {}});
    EXPECT_EQ(nic.DisableUsbnicInterface(), 57346u);
    EXPECT_TRUE(nic.EnabledByUs());

    bmc_usbnic::answer_always(Query::SettingsWrite, std::nullopt);
    // The count doubles as the index of the first write sent after this point, which has to be the
    // mode write.
    const size_t writes = Writes().size();
    // Cleared here so that the single 10-second wait compared below belongs to this disable and
    // not to the switch-on above.
    zpkg_test::SleepRecorder::reset();
    EXPECT_EQ(nic.DisableUsbnicInterface(), 0u);
    EXPECT_FALSE(nic.EnabledByUs());
    EXPECT_EQ(Writes().size(), writes + 5);
    EXPECT_EQ(Writes()[writes], ModeWrite(0x00));
    EXPECT_EQ(bmc_usbnic::state().pass_through_mode, 0x00);
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), std::vector<uint64_t>{10});
    EXPECT_THAT(log_.text(), HasSubstr("Disbled USBNIC successfully"));
}

TEST_F(UsbnicInterfaceTest, SwitchOnOfAnOlderControllerSendsTheFiveWritesInOrder) {
    KlyvImplUsbnicInterface& nic = Interface();
    EXPECT_EQ(nic.SetUsbnicState(true), 0u);
    // ElementsAre fixes both the number and the order of the writes: mode first, then the two
    // addresses at offsets 0x10 and 0x14, subnet and VLAN. Tests that queue answers one by one
    // rely on this order.
    EXPECT_THAT(Writes(), ElementsAre(ModeWrite(0x15), AddressWrite(0x10, ""), AddressWrite(0x14, ""), kSubnetWrite,
                                      kVlanWrite));
    EXPECT_TRUE(nic.EnabledByUs());
    EXPECT_THAT(log_.text(), HasSubstr("Enabled USBNIC successfully"));
}

TEST_F(UsbnicInterfaceTest, ARefusedVlanWriteLeavesTheDecisionToStatusAddressAndPort) {
    struct Case {
        const char* name;
        uint8_t mode_before;
        std::string address;
        bool enabled_logged;
    };
    // Success is logged when the mode reads as on and there is an address. The second case takes
    // away the address and the third the mode, so neither is enough alone; the call's result is 0
    // in all three.
    for (const Case& c : {Case{"on with an address", 0x15, "169.254.1.1#lan", true},
                          Case{"on without an address", 0x15, "", false}, Case{"off", 0x00, "169.254.1.1", false}}) {
        SCOPED_TRACE(c.name);
        bmc_sim::controller().reset();
        // The helper is one per process and CreateInstance keeps an existing one, so without this
        // the next object would work with the previous case's helper.
        KlyvUsbnicIPMIHelper::DestroyInstance();
        KlyvImplUsbnicInterface& nic = Interface({.pass_through_mode = c.mode_before, .address_text = c.address});
        // Mode, both addresses and the subnet are accepted without changing the state; the VLAN write is refused.
        for (int k = 0; k < 4; ++k) bmc_usbnic::answer_next(Query::SettingsWrite, {0x00, {}});
        // Fifth in the queue, so it meets the fifth write, the VLAN one. With three acceptances
        // queued before it, it would refuse the subnet write instead.
        bmc_usbnic::answer_next(Query::SettingsWrite, {0xCC, {}});
        // The first case logs the success line, so searching the whole log would also find it in
        // the later cases.
        const std::string before = log_.text();
        EXPECT_EQ(nic.SetUsbnicState(true), 0u);
        const std::string logged = log_.text().substr(before.size());
        EXPECT_EQ(logged.find("Enabled USBNIC successfully") != std::string::npos, c.enabled_logged) << logged;
        EXPECT_EQ(bmc_usbnic::sent(Query::NicPort).size(), 1u) << "the port is read as part of the check";
    }
}

// On a Tarsel controller the switch-on is followed by reads of status, address and port: success is logged only
// when they all answered and show the interface up; a failed read is the switch-on's result.
TEST_F(UsbnicInterfaceTest, TarselSwitchOnLogsSuccessOnlyWhenTheChecksAnswered) {
    struct Case {
        const char* name;
        std::optional<Query> refused;  // answered D5h from the switch-on on
        uint32_t result;
        bool enabled_logged;
    };
    // A refused check hands its completion code (0xD5) straight to the caller, unlike a refused
    // switch-off, which is turned into 57346.
    for (const Case& c : {Case{"every check answers", std::nullopt, 0u, true},
                          Case{"status refused", Query::NicStatusTarsel, 0xD5u, false},
                          Case{"port refused", Query::NicPort, 0xD5u, false}}) {
        SCOPED_TRACE(c.name);
        bmc_sim::controller().reset();
        KlyvUsbnicIPMIHelper::DestroyInstance();
        // Generation byte 0x60 selects the Tarsel path, and an enabled byte of 0x01 is the value
        // that its status read reports as on.
        KlyvImplUsbnicInterface& nic = Interface({.tarsel_enabled = 0x01}, {.generation = 0x60});
        if (c.refused) bmc_usbnic::answer_always(*c.refused, bmc_usbnic::Answer{0xD5, {}});
        const std::string before = log_.text();
        EXPECT_EQ(nic.SetUsbnicState(true), c.result);
        const std::string logged = log_.text().substr(before.size());
        EXPECT_EQ(logged.find("Enabled USBNIC successfully") != std::string::npos, c.enabled_logged) << logged;
        EXPECT_TRUE(nic.EnabledByUs()) << "the mode is on: a later disable must undo it";
    }
}

TEST_F(UsbnicInterfaceTest, TheAddressStopsAtItsHash) {
    // Of the 15 characters the controller holds, the 11 before the hash are kept; the hash itself
    // is dropped too.
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1#lan"});
    std::string address;
    EXPECT_EQ(nic.GetUsbnicIPAddress(address), 0u);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_THAT(log_.text(), HasSubstr("USB-NIC IP Addr = 169.254.1.1\n"));
}

TEST_F(UsbnicInterfaceTest, APortOfZeroOrARefusedPortRequestGives443) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "zero");
        bmc_sim::controller().reset();
        KlyvUsbnicIPMIHelper::DestroyInstance();
        LinkComesUp();
        KlyvImplUsbnicInterface& nic = Interface({.https_port = 0});
        if (refused) bmc_usbnic::answer_always(Query::NicPort, bmc_usbnic::Answer{0xCC, {}});
        std::string address, name;
        // Starts at 7 so that 443 can only have been written by the call.
        uint32_t port = 7;
        EXPECT_EQ(nic.EnableUsbnicInterface(&address, &port, &name), 0u);
        EXPECT_EQ(port, 443u);
        EXPECT_EQ(address, "169.254.0.17");
        EXPECT_EQ(name, "orlix");
    }
    EXPECT_THAT(log_.text(), HasSubstr("Error encountered while getPort Num, switching to default HTTPS Port: 443"));
}

TEST_F(UsbnicInterfaceTest, WithoutUsbnetTheEnableFailsByGeneration) {
    struct Case {
        uint8_t generation_byte;
        uint32_t code;
    };
    // The same missing driver gives 57362 (0xE012) on the Tarsel generation byte 0x60 and 57363
    // (0xE013) on the older 0x50.
    for (const Case& c : {Case{0x50, 57363u}, Case{0x60, 57362u}}) {
        SCOPED_TRACE(int(c.generation_byte));
        bmc_sim::controller().reset();
        KlyvUsbnicIPMIHelper::DestroyInstance();
        ::unlink(kRedfishUlvoMessageFile);
        // The link is scripted as up, which leaves the missing usbnet module as the reason for the
        // failure.
        LinkComesUp();
        Lsmod(redfish_test::kLsmodWithoutUsbnet);
        KlyvImplUsbnicInterface& nic = Interface({}, {.generation = c.generation_byte});
        std::string address;
        // Port and name may be null; the address may not, as the 0xE000 results in the last test
        // show.
        EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), c.code);
        std::string file;
        // The message file was unlinked earlier in this round, so its text comes from this failure
        // and not from the previous case.
        ASSERT_EQ(sysio::read_file(kRedfishUlvoMessageFile, file), 0);
        EXPECT_THAT(file, HasSubstr("USBNet is not enabled. Unable to establish a USB network connection."));
        EXPECT_THAT(log_.text(), HasSubstr("USBNet is not enabled. Please enable USBNet"));
    }
}

TEST_F(UsbnicInterfaceTest, UsbnetIsFoundOnlyAsAWholeFirstWord) {
    KlyvImplUsbnicInterface& nic = Interface();
    EXPECT_TRUE(nic.isUsbnetLoaded());
    Lsmod(redfish_test::kLsmodWithoutUsbnet);
    EXPECT_FALSE(nic.isUsbnetLoaded()) << "usbnet_extra, and usbnet as a user of mii, do not count";
    // With the scripted lsmod deleted and PATH reduced to its folder, the machine's own lsmod
    // cannot be found in its place.
    ASSERT_EQ(::unlink((bin_ + "/lsmod").c_str()), 0);
    ::setenv("PATH", bin_.c_str(), 1);
    EXPECT_FALSE(nic.isUsbnetLoaded()) << "no lsmod";
}

// The controller side stays this object's to undo as soon as the switch-on was accepted, whatever fails after.
TEST_F(UsbnicInterfaceTest, AnAcceptedSwitchOnIsUndoneEvenWhenTheEnableFailedLater) {
    // Three later points at which enabling can stop once the mode write was accepted: the next
    // settings write, the module check and the wait for the host's link.
    enum class Failure { ControllerAddressRefused, NoUsbnet, LinkNeverCame };
    for (const Failure failure : {Failure::ControllerAddressRefused, Failure::NoUsbnet, Failure::LinkNeverCame}) {
        SCOPED_TRACE(static_cast<int>(failure));
        bmc_sim::controller().reset();
        KlyvUsbnicIPMIHelper::DestroyInstance();
        // Puts back the module list and an empty host script, since an earlier round may have
        // replaced either.
        Lsmod(redfish_test::kLsmodWithUsbnet);
        usbnic_host::install({});
        KlyvImplUsbnicInterface& nic = Interface();
        std::string address;
        switch (failure) {
        case Failure::ControllerAddressRefused:
            // A queued acceptance leaves the simulated mode as it was, so the record checked below
            // follows from the accepted answer and not from the controller's state.
            bmc_usbnic::answer_next(Query::SettingsWrite, {0x00, {}});
            bmc_usbnic::answer_next(Query::SettingsWrite, {0xCC, {}});
            EXPECT_EQ(nic.SetUsbnicState(true), 1u);
            EXPECT_EQ(Writes().size(), 2u) << "stopped at the refused write";
            break;
        case Failure::NoUsbnet:
            LinkComesUp();
            Lsmod(redfish_test::kLsmodWithoutUsbnet);
            EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57363u);
            break;
        // usbnet is listed but the host script holds no link, so the enable gets as far as looking
        // for it and gives 57347 (0xE003).
        case Failure::LinkNeverCame:
            EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57347u);
            break;
        }
        EXPECT_TRUE(nic.EnabledByUs());
        const size_t writes = Writes().size();
        EXPECT_EQ(nic.DisableUsbnicInterface(), 0u);
        // Fatal on purpose: the next line indexes the first new write, which must exist.
        ASSERT_GT(Writes().size(), writes);
        EXPECT_EQ(Writes()[writes], ModeWrite(0x00)) << "the switch-off is sent";
        EXPECT_FALSE(nic.EnabledByUs());
    }
}

TEST_F(UsbnicInterfaceTest, ForcedOperationsLeaveTheRecordAsItWas) {
    LinkComesUp();
    KlyvImplUsbnicInterface& nic = Interface();
    std::string address, name;
    uint32_t port = 0;
    ASSERT_EQ(nic.EnableUsbnicInterface(&address, &port, &name), 0u);
    ASSERT_TRUE(nic.EnabledByUs());
    // The forced switch-off changes the controller but not the record, so afterwards the record
    // says enabled while the mode is 0x00.
    EXPECT_EQ(nic.ForceDisableUsbnicInterface(), 0u);
    EXPECT_TRUE(nic.EnabledByUs());
    EXPECT_EQ(bmc_usbnic::state().pass_through_mode, 0x00);
    EXPECT_EQ(nic.ForceEnableUsbnicInterface(&address, &port, &name), 0u);
    EXPECT_TRUE(nic.EnabledByUs());
    EXPECT_EQ(nic.ForceEnableUsbnicInterface(nullptr, &port, &name), 0xE000u);
    EXPECT_EQ(nic.EnableUsbnicInterface(nullptr, &port, &name), 0xE000u);
    EXPECT_THAT(log_.text(), HasSubstr("NULL ! Invalid Input"));
}

}  // namespace
