#include "RedfishLib/redfish_ffi.h"

#include <gtest/gtest.h>

// Until the library answers the update-permission query, the answer is a controller that is not ready, so no
// update is allowed unchecked.
TEST(RedfishPmFlagsUnavailable, ReportsTheMakersControllerNotReady) {
    const uint32_t flags = get_redfish_pm_update_flags();
    EXPECT_TRUE(flags & (1u << 4));
    EXPECT_FALSE(flags & (1u << 5));
}
