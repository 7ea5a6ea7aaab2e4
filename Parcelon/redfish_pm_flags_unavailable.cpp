// The update-permission query over Redfish for a Parcelon whose Redfish library does not answer it yet: it reports
// a controller of the maker's kind that is not ready, which refuses the update rather than allowing it unchecked.
// The library replaces this definition once it answers the query itself.
#include "RedfishLib/redfish_ffi.h"
#include "yrsa_logger/package_log.h"

namespace {

// The maker's controller (bit 4) that did not answer (bit 5 clear); the permission bits keep their start value.
constexpr uint32_t kControllerNotReady = 0x1F;

}  // namespace

extern "C" uint32_t get_redfish_pm_update_flags() {
    parcelon::log_message("get_redfish_pm_update_flags: the Redfish library does not answer this query yet",
                          parcelon::LogKind::DebugOnly);
    return kControllerNotReady;
}
