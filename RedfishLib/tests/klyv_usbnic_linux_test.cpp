/*
 * Checks how a Linux host brings up its end of the controller's USB network link, using a scripted
 * host network and a simulated controller. Each scenario first installs the host's interfaces and
 * the link that is to appear, then builds the interface object, runs an enabling call, and
 * compares the result with the recorded host requests, controller writes, waits and log text. The
 * first two tests need none of this: they check the pure address rules, which the later scenarios
 * rely on when they expect a host address or a subnet conflict. The host script is shared state,
 * so it must be installed before the call that reads it.
 */
#include "RedfishLib/klyv_host_network.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/tests/usbnic_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using bmc_usbnic::Query;
using redfish_test::AddressWrite;
using redfish_test::ModeWrite;

class UsbnicLinuxTest : public redfish_test::UsbnicFixture {};

// Starts without IFF_UP and without an address, so a test that finds either afterwards knows the
// enabling code put it there. Index 7 reappears in the expected netlink requests.
const usbnic_host::Interface kUsbLink{7, "orlix", IFF_BROADCAST, {}};

// The host address is the controller's with only the last part changed. In IPv4, 254 and 255 step
// down by one because a step up would reach broadcast or overflow, 1 becomes 2, and 2 becomes 5.
// In IPv6 the last byte goes up by one.
TEST(UsbnicHostAddressTest, IPv4RuleAndIPv6Rule) {
    const std::pair<const char*, const char*> v4[] = {{"169.254.1.254", "169.254.1.253"},
                                                      {"169.254.1.255", "169.254.1.254"},
                                                      {"169.254.1.2", "169.254.1.5"},
                                                      {"169.254.1.1", "169.254.1.2"},
                                                      {"128.221.252.1", "128.221.252.2"}};
    for (const auto& [controller, host] : v4) {
        std::string out;
        computeHostIPv4Address(controller, out);
        EXPECT_EQ(out, host) << controller;
    }
    std::string out;
    computeHostIPv6Address("fde1:53ba:e9a0:de11::1", out);
    EXPECT_EQ(out, "fde1:53ba:e9a0:de11::2");
    // The last two bytes are 0x01 and 0xff. The last one wraps to 0x00 and the 0x01 stays, giving
    // ::100 rather than ::200. Reusing the string also shows that earlier text is replaced.
    computeHostIPv6Address("fde1:53ba:e9a0:de11::1ff", out);
    EXPECT_EQ(out, "fde1:53ba:e9a0:de11::100") << "no carry into the byte before";
}

// The second argument selects the family: 0 for IPv4, 1 for IPv6. An IPv4 key is the first three
// octets, and text without exactly four parts gives an empty key.
TEST(UsbnicHostAddressTest, SubnetKeys) {
    EXPECT_EQ(getSubnetKey("192.168.10.7", 0), "192.168.10");
    EXPECT_EQ(getSubnetKey("192.168.10", 0), "");
    EXPECT_EQ(getSubnetKey("1.2.3.4.5", 0), "");
    EXPECT_EQ(getSubnetKey("fde1:53ba:e9a0:de11::1", 1), "fde1:53ba:e9a0");
    // Short forms are not expanded. Cut at its colons, this text has the fields fe80, empty and 1,
    // so a key of three fields is the whole text.
    EXPECT_EQ(getSubnetKey("fe80::1", 1), "fe80::1");
}

TEST_F(UsbnicLinuxTest, BringUpFromOffGivesTheHostItsAddressInA24) {
    usbnic_host::install({.usb_link = kUsbLink});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    std::string address, name;
    uint32_t port = 0;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, &port, &name), 0u);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(port, 443u);
    EXPECT_EQ(name, "orlix");
    EXPECT_EQ(nic.InterfaceIndex(), 7);

    const std::vector<std::string> requests = usbnic_host::requests();
    // The kernel does not replay link notifications, so a watch opened after the switch-on could
    // miss the new interface and wait until the timeout.
    EXPECT_EQ(requests.front(), "BIND netlink groups 0x1") << "the link watch is open before the switch-on";
    EXPECT_THAT(requests, IsSupersetOf({"SIOCSIFADDR orlix 169.254.1.2", "SIOCSIFNETMASK orlix 255.255.255.0"}));
    const usbnic_host::Interface orlix = usbnic_host::state().interfaces.back();
    EXPECT_EQ(orlix.addresses, std::vector<std::string>{"169.254.1.2"});
    // The link began with IFF_BROADCAST alone, so the other three flags come from the bring-up.
    // The mask keeps unrelated flags out of the comparison.
    EXPECT_EQ(orlix.flags & (IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST),
              IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    EXPECT_THAT(usbnic_host::waits_ms(), Contains(45000));
    // 10 s after the switch-on (maker's controller), 5 s before the interface tests, 5 s after the address.
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), (std::vector<uint64_t>{10, 5, 5}));

    EXPECT_TRUE(usbnic_host::netlink_messages().empty()) << "raised by the flag request, no netlink request needed";
}

// The scripted host keeps the link down after the ordinary flag request, which forces the netlink
// fallback.
TEST_F(UsbnicLinuxTest, ALinkTheFlagRequestCannotRaiseIsRaisedOverNetlink) {
    usbnic_host::install({.usb_link = kUsbLink, .up_needs_netlink = true});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 0u);
    EXPECT_THAT(usbnic_host::requests(), Contains("RTM_NEWLINK 7 flags 0x1 change 0x1"));
    EXPECT_THAT(log_.text(), HasSubstr("Interface is not 'UP' yet, let try to bring it up with netlink"));

    const auto messages = usbnic_host::netlink_messages();
    ASSERT_EQ(messages.size(), 1u);
    // 16 bytes of netlink header plus 16 of link information, with no attributes. The size is
    // asserted before the copy so that memcpy cannot read past the message.
    ASSERT_EQ(messages[0].size(), 32u);
    KlyvLinkUpRequest up;
    std::memcpy(&up, messages[0].data(), sizeof up);
    EXPECT_EQ(up.header.nlmsg_len, 32u);
    // Type 16 is RTM_NEWLINK. Flags 5 are NLM_F_REQUEST (1) plus NLM_F_ACK (4), so the kernel
    // answers even on success.
    EXPECT_EQ(up.header.nlmsg_type, 16);
    EXPECT_EQ(up.header.nlmsg_flags, 5);
    EXPECT_EQ(up.header.nlmsg_seq, 0u);
    EXPECT_EQ(up.header.nlmsg_pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(up.info.ifi_family, 0);
    EXPECT_EQ(up.info.ifi_index, 7);
    EXPECT_EQ(up.info.ifi_flags, 1u);
    // The change mask names IFF_UP alone, so the request leaves the link's other flags as they
    // are.
    EXPECT_EQ(up.info.ifi_change, 1u);
}

TEST_F(UsbnicLinuxTest, AConflictingSubnetMovesTheControllerToAFallback) {
    usbnic_host::install(
        {.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}}, {2, "eth1", IFF_UP, {"169.254.1.77"}}},
         .usb_link = kUsbLink});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 0u);
    EXPECT_THAT(log_.text(),
                HasSubstr("Conflict detected: 169.254.1.1 conflicts with 169.254.1.77 in subnet 169.254.1 .0/24"));
    EXPECT_THAT(Writes(), Contains(AddressWrite(0x04, "169.254.0.1")));
    EXPECT_EQ(address, "169.254.0.1");
    EXPECT_EQ(usbnic_host::state().interfaces.back().addresses, std::vector<std::string>{"169.254.0.2"});
    // The conflict has to be settled before the host sets an address, otherwise the link would
    // briefly hold one in the colliding subnet.
    EXPECT_THAT(usbnic_host::requests(), Not(Contains("SIOCSIFADDR orlix 169.254.1.2")));
}

TEST_F(UsbnicLinuxTest, WhenEveryFallbackCollidesTheControllerKeepsTheAddressFirstRead) {
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}},
                                         {2, "eth1", IFF_UP, {"169.254.1.77", "169.254.0.9"}},
                                         {3, "eth2", IFF_UP, {"128.221.252.40", "128.221.253.40"}}},
                          .usb_link = kUsbLink});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 0u);
    EXPECT_THAT(log_.text(),
                HasSubstr("Conflict detected: 169.254.1.1 conflicts with 169.254.1.77 in subnet 169.254.1 .0/24"));
    for (const char* entry : {"169.254.0.1", "169.254.1.1", "128.221.252.1", "128.221.253.1"})
        EXPECT_THAT(Writes(), Not(Contains(AddressWrite(0x04, entry)))) << "no free fallback, no move: " << entry;
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(usbnic_host::state().interfaces.back().addresses, std::vector<std::string>{"169.254.1.2"});
}

TEST_F(UsbnicLinuxTest, TheUsbInterfacesOwnAddressIsNoConflict) {
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}},
                                         {7, "orlix", IFF_UP, {"169.254.1.2"}},
                                         {8, "orlix0", IFF_UP, {"169.254.1.9"}}}});
    Interface({.address_text = "169.254.1.1"});
    EXPECT_FALSE(checkIPConflict("169.254.1.1", 0));
    EXPECT_TRUE(checkIPConflict("127.0.0.9", 0));
}

TEST_F(UsbnicLinuxTest, AControllerThatKeepsACollidingAddressEndsAfterBoundedReruns) {
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}},
                                         {2, "eth1", IFF_UP, {"169.254.1.77"}},
                                         {7, "orlix", 0, {}}}});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"});
    // Every settings write after the switch-on is acknowledged but changes nothing.
    ASSERT_EQ(nic.SetUsbnicState(true), 0u);
    // Must follow the switch-on, which needs a settings write that really takes effect.
    bmc_usbnic::answer_always(Query::SettingsWrite, bmc_usbnic::Answer{0x00, {}});
    uint8_t status = 0;
    // Entering below EnableUsbnicInterface leaves out the switch-on, so the writes counted next
    // come from the conflict handling.
    EXPECT_EQ(nic.EnableUsbnicOnLinux(status), 57347u);
    size_t moves = 0;
    for (const auto& w : Writes()) moves += w == AddressWrite(0x04, "169.254.0.1");
    EXPECT_EQ(moves, 4u) << "one re-run per fallback entry";
}

TEST_F(UsbnicLinuxTest, ALinkThatNeverAppearsFailsAfterTheLinkWait) {
    usbnic_host::install({});
    KlyvImplUsbnicInterface& nic = Interface();
    std::string address;
    // 57347 is 0xe003, the code the log line below shows in hex.
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57347u);
    // An exact match: one wait of 45 seconds, with no second attempt.
    EXPECT_THAT(usbnic_host::waits_ms(), ElementsAre(45000));
    EXPECT_THAT(log_.text(), HasSubstr("Error encountered with value = [0] ["));
    EXPECT_THAT(log_.text(), HasSubstr("Error encountered while enabling interface!! Error Code = 0xe003"));
}

// Generation 0x60 leads to IPv6 here. The controller's address comes from the 16 pass-through
// bytes and is returned with every group written out, while the host's, ending in 6 instead of 5,
// is in short form.
TEST_F(UsbnicLinuxTest, ATarselMakersControllerTakesTheIPv6Branch) {
    usbnic_host::install({.usb_link = kUsbLink});
    bmc_usbnic::State state;
    state.pass_through_address = {0xfd, 0xe1, 0x53, 0xba, 0xe9, 0xa0, 0xde, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x05};
    state.pass_through_subnet = {255, 255, 255, 0};
    KlyvImplUsbnicInterface& nic = Interface(state, {.generation = 0x60});
    std::string address, name;
    uint32_t port = 0;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, &port, &name), 0u);
    EXPECT_EQ(address, "fde1:53ba:e9a0:de11:0000:0000:0000:0005");
    EXPECT_THAT(usbnic_host::requests(), Contains("RTM_NEWADDR 7 fde1:53ba:e9a0:de11::6/64"));
    EXPECT_THAT(usbnic_host::state().interfaces.back().addresses, Contains("fde1:53ba:e9a0:de11::6/64"));
    EXPECT_THAT(usbnic_host::requests(), Not(Contains(HasSubstr("SIOCSIFADDR"))));

    const auto messages = usbnic_host::netlink_messages();
    ASSERT_EQ(messages.size(), 1u);
    // 16 bytes of netlink header, 8 of address information, 4 of attribute header and 16 of IPv6
    // address.
    ASSERT_EQ(messages[0].size(), 44u);
    KlyvAddressRequest request;
    std::memcpy(&request, messages[0].data(), sizeof request);
    EXPECT_EQ(request.header.nlmsg_type, 20);
    // NLM_F_REQUEST (0x001), NLM_F_ACK (0x004), NLM_F_REPLACE (0x100) and NLM_F_CREATE (0x400): an
    // address already present is replaced instead of refused.
    EXPECT_EQ(request.header.nlmsg_flags, 0x0505);
    EXPECT_EQ(request.header.nlmsg_pid, 0u);
    EXPECT_EQ(request.address.ifa_family, AF_INET6);
    EXPECT_EQ(request.address.ifa_prefixlen, 64);
    // IFA_F_PERMANENT, so the address has no lifetime that could run out.
    EXPECT_EQ(request.address.ifa_flags, 0x80);
    EXPECT_EQ(request.address.ifa_scope, 0);
    EXPECT_EQ(request.address.ifa_index, 7u);
    // The length includes the attribute's own header: 4 + 16. Type 2 is IFA_LOCAL.
    EXPECT_EQ(request.attribute.rta_len, 20);
    EXPECT_EQ(request.attribute.rta_type, 2);
    EXPECT_EQ(request.local[15], 0x06);
}

// The two refusals weigh differently. EPERM on raising the link is logged and the sequence goes
// on, while EEXIST on the address ends the call with 57347.
TEST_F(UsbnicLinuxTest, ANetlinkErrorFailsTheAddressButNotTheInterfaceUp) {
    usbnic_host::install({.usb_link = kUsbLink, .link_up_error = EPERM, .address_error = EEXIST, .up_needs_netlink = true});
    KlyvImplUsbnicInterface& nic = Interface({}, {.generation = 0x60});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 57347u);
    EXPECT_THAT(log_.text(), HasSubstr("error : Operation not permitted"));
    EXPECT_THAT(log_.text(), HasSubstr("set_interface_up is successful"));
    EXPECT_THAT(log_.text(), HasSubstr("netlink error: "));
}

// The controller has the same generation as in the IPv6 test, so the missing IPv6 loopback alone
// turns the choice to IPv4.
TEST_F(UsbnicLinuxTest, WithoutIPv6OnTheLoopbackATarselControllerTakesTheIPv4Branch) {
    usbnic_host::install({.ipv6_loopback = false, .usb_link = kUsbLink});
    KlyvImplUsbnicInterface& nic = Interface({.address_text = "169.254.1.1"}, {.generation = 0x60});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 0u);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_THAT(usbnic_host::requests(), Contains("SIOCSIFADDR orlix 169.254.1.2"));
}

TEST_F(UsbnicLinuxTest, ANimboControllerAlreadyOnIsSwitchedOffAndOnBeforeTheHostSetUp) {
    usbnic_host::install({.usb_link = kUsbLink});
    // Mode 0x15 means the USB NIC is already on, and completion code 0xC1 is what makes the
    // controller count as Nimbo.
    KlyvImplUsbnicInterface& nic = Interface({.pass_through_mode = 0x15, .kind_completion_code = 0xC1});
    std::string address;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, nullptr), 0u);
    EXPECT_EQ(nic.ControllerKind(), kControllerKindNimbo);
    std::vector<bmc_sim::Bytes> modes;
    // Keeps the mode writes only, so that the exact order, off and then on, can be compared.
    for (const auto& w : Writes())
        if (w.size() == 12 && w[6] == 0x00) modes.push_back(w);
    EXPECT_THAT(modes, ElementsAre(ModeWrite(0x00), ModeWrite(0x15)));
    EXPECT_THAT(log_.text(), HasSubstr("USB-NIC is already enabled. Disabling usbnic for OpenBMC."));
    // 10 s after the switch-off, 20 s after the switch-on (Nimbo), then the host set-up's.
    const auto waits = zpkg_test::SleepRecorder::waits_seconds();
    ASSERT_GE(waits.size(), 2u);
    EXPECT_EQ(waits[0], 10u);
    EXPECT_EQ(waits[1], 20u);
    // True although the NIC was on beforehand, because this object made the last switch-on.
    EXPECT_TRUE(nic.EnabledByUs());
}

// The counterpart to the Nimbo case: no off and on cycle, so the controller receives no write. The
// interface is already listed, but down and without an address, and the host set-up still has to
// supply both.
TEST_F(UsbnicLinuxTest, AMakersControllerAlreadyOnOnlySetsUpTheHost) {
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}}, {7, "orlix", 0, {}}}});
    KlyvImplUsbnicInterface& nic = Interface({.pass_through_mode = 0x15, .address_text = "169.254.1.1"});
    std::string address, name;
    EXPECT_EQ(nic.EnableUsbnicInterface(&address, nullptr, &name), 0u);
    EXPECT_TRUE(Writes().empty());
    EXPECT_FALSE(nic.EnabledByUs()) << "not switched on by this object";
    EXPECT_EQ(name, "orlix");
    EXPECT_THAT(usbnic_host::requests(), Contains("SIOCSIFADDR orlix 169.254.1.2"));
    EXPECT_THAT(log_.text(), HasSubstr("USB-NIC is already enabled. Checking for interface status."));
}

// The notification announces veth9 with index 9, yet index 5 is chosen: a listed interface with a
// matching name wins over the announced one.
TEST_F(UsbnicLinuxTest, ALinkNotificationPicksTheOrlixInterfaceListedFirst) {
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}}, {5, "orlix", 0, {}}},
                          .usb_link = usbnic_host::Interface{9, "veth9", 0, {}}});
    KlyvImplUsbnicInterface& nic = Interface();
    uint8_t status = 0;
    EXPECT_EQ(nic.EnableAndAwaitHostInterface(status), 0u);
    EXPECT_EQ(nic.InterfaceIndex(), 5);
    EXPECT_EQ(nic.InterfaceName(), "orlix");
}

TEST_F(UsbnicLinuxTest, ABrokenLinkDatagramIsAHostFailure) {
    usbnic_host::install({.usb_link = kUsbLink, .announced_index = 42});
    // The announced index matches nothing and no interface name begins with "orlix".
    usbnic_host::Host host = usbnic_host::state();
    host.usb_link->name = "usb0";
    usbnic_host::install(host);
    KlyvImplUsbnicInterface& nic = Interface();
    uint8_t status = 0;
    EXPECT_EQ(nic.EnableAndAwaitHostInterface(status), 57347u);
    EXPECT_THAT(log_.text(), HasSubstr("Interface Index: 42"));
}

}  // namespace
