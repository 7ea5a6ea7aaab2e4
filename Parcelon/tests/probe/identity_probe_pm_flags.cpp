// The identity probe runs the real brand unit and SMBIOS reader; the update-control collector is not part of what
// it checks, so its flags answer "every update allowed" as the runner's own stand-in does by default.
#include "PMDataCollector/pm_update_flags.h"

uint32_t get_pm_update_flags() { return 15; }
