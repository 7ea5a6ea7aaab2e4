#pragma once

// Update-control flags of the identity module, collected from the management controller's staging storage on
// servers older than Tarsel.

#include <cstdint>

extern "C" {

// Bit 0 updates from the host allowed, 1 BIOS updates, 2 Orlix updates, 3 Qoro updates (each set unless the
// control data says NO); 255 when standard error cannot be sent to /dev/null first.
uint32_t get_pm_update_flags();

}  // extern "C"
