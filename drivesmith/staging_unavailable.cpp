// The staging library's rollback wrapper for a Drivesmith built without that library: the wrapper cannot be
// created, exactly as when the library cannot be brought up, so the update driver logs the failed rollback copy
// and reports every drive as its adapter recorded it. Linked into the executable only; it is replaced by the
// library itself once that is built.
#include "drivesmith/module_log.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

namespace {

// The number the library raises when it cannot load or start what it runs on.
constexpr unsigned char kStagingLibraryUnavailable = 46;

}  // namespace

secureKobal::secureKobal() = default;
secureKobal::~secureKobal() = default;

int32_t secureKobal::regPowerCycle() { return -1; }

UpdRollbackWrapper::UpdRollbackWrapper() {
    ModuleLog("ERROR: Could not create Secure Kobal object: the staging library is not part of this Drivesmith");
    throw kStagingLibraryUnavailable;
}

UpdRollbackWrapper::~UpdRollbackWrapper() = default;

int32_t UpdRollbackWrapper::doRollbackAndUpdate(std::vector<std::string>, const char*, const char*, bool,
                                                std::string& errorText, bool, bool, std::string) {
    errorText = "The staging library is not part of this Drivesmith";
    return -1;
}
