#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <gtest/gtest.h>

using namespace parcelon;

// Without the Redfish library a staging run fails at its first step, and nothing reads as a controller that
// allowed or changed something.
TEST(RedfishUnavailable, StagingFailsAtItsFirstStep) {
    NativeRedfishBackend backend;
    EXPECT_EQ(backend.initialize("debug_status.log").error, "redfish_ffi_initialize failed rc=-1");
    // The clean-up steps of a run that got this far have nothing to undo.
    EXPECT_TRUE(backend.disable_usbnic().ok());
    EXPECT_TRUE(backend.finalize().ok());
}

TEST(RedfishUnavailable, UsbNicAndPermissionQueryReportNothingUsable) {
    EXPECT_EQ(usbnic_get_status(), 2);
    EXPECT_EQ(usbnic_enable(), 0xE000);
    EXPECT_EQ(usbnic_disable(), 0xE000);
    // The maker's controller (bit 4) that did not answer (bit 5 clear): not ready, so no update is allowed
    // unchecked.
    uint32_t flags = get_redfish_pm_update_flags();
    EXPECT_TRUE(flags & (1u << 4));
    EXPECT_FALSE(flags & (1u << 5));
}
