/*
 * Runs NativeRedfishBackend against a scripted Redfish library that records the calls it receives.
 * A test that needs particular answers sets a RedfishScript first, then drives the backend's steps
 * and checks the returned values, the error texts or the recorded calls. Script and call list are
 * shared outside the fixture, so it resets them around each test. The full order of steps is
 * initialize, create interface, enable, token, install, disable, finalize.
 */
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include "test_support/redfish_standin/redfish_standin.h"

#include <gtest/gtest.h>

using namespace parcelon;
using zpkg_test::redfish_calls;
using zpkg_test::RedfishScript;

namespace {

class Backend : public ::testing::Test {
protected:
    void SetUp() override { zpkg_test::reset_redfish(); }
    // Resetting again at the end keeps a script with failing codes from reaching code that runs
    // later in the same process, even when an assertion ended the test early.
    void TearDown() override { zpkg_test::reset_redfish(); }
    NativeRedfishBackend backend;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(Backend, StagingInTheRunnersOrder) {
    RedfishScript script;
    // Status 2 maps to UpdateRebootPending, so the install step is ok() although its outcome is
    // more than a plain success.
    script.install_status = 2;
    script.install_message = "Job completed; reboot pending";
    script.install_message_id = "PR39";
    zpkg_test::set_redfish_script(script);

    ASSERT_TRUE(backend.initialize("/x/debug_status.log").ok());
    ASSERT_TRUE(backend.create_usbnic_interface().ok());
    auto endpoint = backend.enable_usbnic();
    // This has to be an ASSERT, because the value is dereferenced on the next line and a failed
    // step may hold none.
    ASSERT_TRUE(endpoint.ok()) << endpoint.error;
    EXPECT_EQ(*endpoint.value, (UsbNicEndpoint{"169.254.0.1", "usb0", 443}));
    ASSERT_TRUE(backend.create_oauth().ok());
    auto install = backend.install_package("/x/temp.exe", *endpoint.value);
    ASSERT_TRUE(install.ok());
    EXPECT_EQ(*install.value, (RedfishInstallResult{"Job completed; reboot pending", "PR39",
                                                    RedfishUpdateStatus::Kind::UpdateRebootPending}));
    EXPECT_TRUE(backend.disable_usbnic().ok());
    EXPECT_TRUE(backend.finalize().ok());
    // Comparing the exact list shows that each backend step makes one library call, and that the
    // endpoint's address, port and interface name reach the install call in their proper places.
    EXPECT_EQ(redfish_calls(), (Calls{"redfish_ffi_initialize log=/x/debug_status.log",
                                      "redfish_ffi_create_usbnic_interface", "redfish_ffi_usbnic_enable",
                                      "redfish_ffi_create_oauth",
                                      "redfish_ffi_install_package zip=/x/temp.exe nic=169.254.0.1 port=443 inf=usb0",
                                      "redfish_ffi_usbnic_disable", "redfish_ffi_finalize"}));
}

TEST_F(Backend, FailedStepsGiveTheEntryPointAndItsStatus) {
    RedfishScript script;
    script.initialize_rc = 0xE001;
    zpkg_test::set_redfish_script(script);
    // The error text prints the status in decimal, so 0xE001 appears as 57345.
    EXPECT_EQ(backend.initialize("debug_status.log").error, "redfish_ffi_initialize failed rc=57345");
    // Not initialised: the library refuses every further step.
    EXPECT_EQ(backend.create_usbnic_interface().error, "redfish_ffi_create_usbnic_interface failed rc=-3");
    EXPECT_EQ(backend.enable_usbnic().error, "redfish_ffi_usbnic_enable failed rc=-3");
    EXPECT_EQ(backend.create_oauth().error, "redfish_ffi_create_oauth failed rc=-3");

    // A fresh script drops the failing initialize_rc, so the same backend object can be
    // initialised now and later steps can fail on their own.
    script = RedfishScript{};
    // The scripted code is not the one reported: 57360 surfaces below as rc=-5, whereas 0xE002
    // from the disable step comes through unchanged as 57346.
    script.create_oauth_rc = 57360;
    script.ffi_usbnic_disable_rc = 0xE002;
    script.finalize_rc = -1;
    zpkg_test::set_redfish_script(script);
    ASSERT_TRUE(backend.initialize("debug_status.log").ok());
    ASSERT_TRUE(backend.create_usbnic_interface().ok());
    EXPECT_EQ(backend.create_oauth().error, "redfish_ffi_create_oauth failed rc=-5");
    // An install without the token object is not an error of the step: it is the library's status.
    auto install = backend.install_package("temp.exe", {"169.254.0.1", "usb0", 443});
    ASSERT_TRUE(install.ok());
    // No case of from_library_status covers -3, so it is kept as Other with the raw number.
    EXPECT_EQ(install.value->status, RedfishUpdateStatus::other(-3));
    EXPECT_EQ(backend.disable_usbnic().error, "redfish_ffi_usbnic_disable failed rc=57346");
    EXPECT_EQ(backend.finalize().error, "redfish_ffi_finalize failed rc=-1");
}

TEST_F(Backend, TextsWithANulByteAreRefusedBeforeTheLibraryIsCalled) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of the literal; without it the string would end at the
    // NUL and arrive as plain "debug". Positions count from zero, so the five letters put the NUL
    // at position 5.
    EXPECT_EQ(backend.initialize("debug\0.log"s).error, "Invalid log path: a NUL byte at position 5");
    const UsbNicEndpoint good{"169.254.0.1", "usb0", 443};
    EXPECT_EQ(backend.install_package("temp\0.exe"s, good).error, "Invalid zip path: a NUL byte at position 4");
    EXPECT_EQ(backend.install_package("temp.exe", {"169.254.0.1\0"s, "usb0", 443}).error,
              "Invalid nic address: a NUL byte at position 11");
    EXPECT_EQ(backend.install_package("temp.exe", {"169.254.0.1", "\0usb0"s, 443}).error,
              "Invalid interface name: a NUL byte at position 0");
    // The empty list proves that the refusal came before the library was reached. It also explains
    // why install_package could be tried here without initialize: the text check answers first.
    EXPECT_TRUE(redfish_calls().empty());
}

// The address is 256 characters long, the shortest length that loses something: 255 come back, as
// a 256-byte buffer with its terminating NUL would hold. The 300-character message is cut to the
// same 255, and neither cut makes its step fail.
TEST_F(Backend, LongTextsAreCutToTheLibrarysBuffers) {
    RedfishScript script;
    script.install_message = std::string(300, 'm');
    script.nic_address = std::string(256, 'a');
    zpkg_test::set_redfish_script(script);
    ASSERT_TRUE(backend.initialize("debug_status.log").ok());
    ASSERT_TRUE(backend.create_usbnic_interface().ok());
    auto endpoint = backend.enable_usbnic();
    ASSERT_TRUE(endpoint.ok());
    EXPECT_EQ(endpoint.value->nic_address, std::string(255, 'a'));
    ASSERT_TRUE(backend.create_oauth().ok());
    auto install = backend.install_package("temp.exe", *endpoint.value);
    ASSERT_TRUE(install.ok());
    EXPECT_EQ(install.value->message, std::string(255, 'm'));
    EXPECT_EQ(install.value->message_id, "");
}
