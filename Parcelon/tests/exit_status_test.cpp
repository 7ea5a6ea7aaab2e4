/*
 * Runs a table of codes through map_exit_code and hands the status that comes back, not the
 * original code, to exit_text, so each row checks both steps of the path from internal code to
 * user message.
 */
#include "Parcelon/exit_status.h"

#include <gtest/gtest.h>

using parcelon::exit_text;
using parcelon::map_exit_code;

TEST(ExitStatus, MapTable) {
    struct Case {
        int code, status;
        const char* text;
    };
    // Codes 10, 17, 30 and 134 come back unchanged and get the unknown text. Code 12 also comes
    // back unchanged but has a text of its own, so an equal code and status does not by itself
    // mean an unlisted code.
    const Case cases[] = {
        {0, 0, "Exit Code = 0 (Success)"},
        {7, 1, "Exit Code = 1 (Failure)"},   // table value 0 never gives success for a failure
        {8, 9, "Exit Code = 9 (Update not supported)"},
        {12, 12, "Exit Code = 12"},          // the later of two pairs
        {13, 3, "Exit Code = 3 (Soft dependency error)"},
        {88, 18, "Exit Code = 18 (Update is successful. Virtual ac requested)"},
        {90, 20, "Exit Code = 20 (Update is successful. PostInstall failed)"},
        {111, 11,
         "Exit Code = 11 (You do not have administrator privileges. This package can only run by the administrator "
         "or equivalent users)"},
        {173, 5, "Exit Code = 5 (Qualification error)"},
        {176, 1, "Exit Code = 1 (Failure)"},
        {185, 5, "Exit Code = 5 (Qualification error)"},
        {255, 1, "Exit Code = 1 (Failure)"},
        {10, 10, "Unknown return code"},
        {17, 17, "Unknown return code"},
        {30, 30, "Unknown return code"},
        {134, 134, "Unknown return code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        uint8_t status = map_exit_code(static_cast<uint8_t>(c.code));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(exit_text(status), c.text);
    }
}
