// The staging copy for a Drivesmith built before the library's copy methods: the rollback wrapper is the staging
// library's own (it brings the library up and opens the session, or throws its staging error number), but the
// copy itself reports "not available" through the real interface, so the update driver logs the failed rollback
// copy and reports every drive as its adapter recorded it. Linked into the executable only; it goes once the
// staging entry and method drivers are built.
#include "yrsa_Trako/upd_rollback_wrapper.h"

int32_t secureKobal::regPowerCycle() { return -1; }

int32_t UpdRollbackWrapper::doRollbackAndUpdate(std::vector<std::string>, const char*, const char*, bool,
                                                std::string& errorText, bool, bool, std::string) {
    errorText = "The staging copy is not part of this Drivesmith";
    return -1;
}
