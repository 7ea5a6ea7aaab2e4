/*
 * Narrows an internal result code to a process exit status through one table and finds the
 * sentence for a status in another. The second lookup expects the narrowed status, not the raw
 * code. Both tables are constant, so the functions share no changing state.
 */
#include "Parcelon/exit_status.h"

#include <array>
#include <utility>

namespace parcelon {

namespace {

// Pairs (result code, table value). 12 and 173 occur twice; the later pair counts.
constexpr std::array<std::pair<uint8_t, uint8_t>, 33> kExitTable = {{
    {0, 0},   {1, 1},   {2, 2},    {3, 3},    {4, 4},    {5, 5},    {6, 6},   {7, 0},   {8, 9},
    {9, 1},   {11, 1},  {12, 1},   {12, 12},  {13, 3},   {14, 14},  {15, 15}, {16, 16}, {88, 18},
    {89, 19}, {90, 20}, {106, 11}, {111, 11}, {114, 1},  {115, 1},  {116, 1}, {118, 1}, {119, 1},
    {142, 1}, {173, 1}, {173, 5},  {176, 1},  {185, 5},  {255, 1},
}};

// Indexed by the exit status itself, so position matters: the unknown texts at 7, 8, 10, 13 and 17
// keep the later ones in place.
const char* const kExitTexts[21] = {
    "Exit Code = 0 (Success)",
    "Exit Code = 1 (Failure)",
    "Exit Code = 2 (Reboot required)",
    "Exit Code = 3 (Soft dependency error)",
    "Exit Code = 4 (Hard dependency error)",
    "Exit Code = 5 (Qualification error)",
    "Exit Code = 6 (Rebooting System)",
    "Unknown return code",
    "Unknown return code",
    "Exit Code = 9 (Update not supported)",
    "Unknown return code",
    "Exit Code = 11 (You do not have administrator privileges. This package can only run by the administrator or "
    "equivalent users)",
    "Exit Code = 12",
    "Unknown return code",
    "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not met)",
    "Exit Code = 15 (Update is successful. Container power cycle is required for update to be applied.)",
    "Exit Code = 16 (Update is successful. Container power cycle is required for update to be applied.Soft "
    "Dependencies are not met)",
    "Unknown return code",
    "Exit Code = 18 (Update is successful. Virtual ac requested)",
    "Exit Code = 19 (Update is successful. Virtual ac required)",
    "Exit Code = 20 (Update is successful. PostInstall failed)",
};

}  // namespace

uint8_t map_exit_code(ResultCode code) {
    bool found = false;
    uint8_t value = 0;
    // There is no break, because the scan must reach the end for a later pair to win: 173 is set
    // to 1, then to 5.
    for (const auto& [key, table_value] : kExitTable) {
        if (key == code) {
            found = true;
            value = table_value;
        }
    }
    // The flag tells an unlisted code, which passes through, from one listed with 0, such as 7,
    // which ends as 1 below.
    if (!found) return code;
    if (value != 0) return value;
    // A failure code never exits with 0.
    return code == 0 ? 0 : 1;
}

std::string exit_text(uint8_t exit_status) {
    // The bound repeats the array's length, so the two have to change together.
    return exit_status < 21 ? kExitTexts[exit_status] : "Unknown return code";
}

}  // namespace parcelon
