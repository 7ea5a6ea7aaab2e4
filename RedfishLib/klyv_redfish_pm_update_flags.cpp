// The update-permission query over Redfish (redfish_ffi.h): one GET of the controller's identity-module attributes
// through the one-shot call wrapper, on servers of generation Tarsel and later.

#include "RedfishLib/klyv_redfish_crud_wrapper.h"
#include "RedfishLib/klyv_redfish_utils.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/redfish_ffi.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr const char* kIdentityModuleAttributesPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvAttributes/Orlix.Embedded.1?$select=Attributes/"
    "IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/IDModule.1.AllowBIOSUpdate,Attributes/"
    "IDModule.1.AllowOrlixUpdate";

enum Flag : size_t {
    kUpdatesAllowed = 0,
    kBiosUpdatesAllowed = 1,
    kControllerUpdatesAllowed = 2,
    kControllerUpdatesAllowedToo = 3,
    kMakersController = 4,
    kControllerAnswered = 5,
};

// Process-wide: a flag one call cleared stays clear for every later call of the process.
std::array<uint8_t, 6>& Flags() {
    static std::array<uint8_t, 6> flags{1, 1, 1, 1, 1, 1};
    return flags;
}

uint32_t FlagBits() {
    uint32_t bits = 0;
    for (size_t k = 0; k < Flags().size(); ++k) bits |= static_cast<uint32_t>(Flags()[k] & 1u) << k;
    return bits;
}

void ReadPermissions(const std::string& body) {
    const JsonPtr root(cJSON_Parse(body.c_str()));
    const cJSON* attributes = JsonMember(root.get(), "Attributes");
    if (!cJSON_IsObject(attributes)) return;
    const cJSON* brand = JsonMember(attributes, "IDModule.1.BrandStatus");
    // An unbranded identity module does not decide the permissions.
    if (!cJSON_IsNumber(brand) || cJSON_GetNumberValue(brand) <= 0) return;
    auto& flags = Flags();
    if (GetJsonValueText(attributes, "IDModule.1.AllowBIOSUpdate") != "Enabled") flags[kBiosUpdatesAllowed] = 0;
    if (GetJsonValueText(attributes, "IDModule.1.AllowUpdate") != "Enabled") flags[kUpdatesAllowed] = 0;
    if (GetJsonValueText(attributes, "IDModule.1.AllowOrlixUpdate") != "Enabled") {
        flags[kControllerUpdatesAllowed] = 0;
        flags[kControllerUpdatesAllowedToo] = 0;
    }
}

}  // namespace

extern "C" uint32_t get_redfish_pm_update_flags() {
    auto& flags = Flags();
    try {
        KlyvRedfishCRUDOperation call;
        if (call.GetBMCType() != static_cast<int>(kControllerKindOrlix)) {
            flags[kMakersController] = 0;
            flags[kControllerAnswered] = 0;
            return FlagBits();
        }
        std::string body;
        const int status = call.ExecuteRedfishCall(kRedfishCallGet, kIdentityModuleAttributesPath, body, "", "");
        if (status < 200 || status > 299) {
            flags[kMakersController] = 1;
            flags[kControllerAnswered] = 0;
            return FlagBits();
        }
        ReadPermissions(body);
    } catch (...) {
        // Nothing leaves this entry point: the flags are reported as they stand.
    }
    return FlagBits();
}
