// Probe operation that calls the platform identity bridge's plain functions as the runner does, in the order
// given: ZPKG_PROBE_IDENTITY=<name>[,<name>...] with the names of ipmi_brand_details.h and smbios_identity.h.
// Each call prints one line "<name>: <result>" on standard output: booleans as true/false, numbers in decimal,
// texts in brackets or "null", the lockdown record as "locked=<0|1> code=<hex>". An unknown name prints
// "<name>: unknown".
#include "yrsa_YrsaBaseUtils/smbios/smbios_identity.h"
#include "yrsa_wexoipmi/ipmi_brand_details.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

namespace parcelon {

namespace {

std::string text_result(char* text) {
    if (text == nullptr) return "null";
    std::string shown = "[" + std::string(text) + "]";
    std::free(text);
    return shown;
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

void run_identity_probe_operations() {
    const char* list = std::getenv("ZPKG_PROBE_IDENTITY");
    if (list == nullptr) return;
    static const std::map<std::string, std::function<std::string()>> calls = {
        {"InitIPMILibrary", [] { return flag(InitIPMILibrary()); }},
        {"ReleaseIPMILibrary", [] { return std::to_string(ReleaseIPMILibrary()); }},
        {"GetPMStatus", [] { return std::to_string(GetPMStatus()); }},
        {"getlockdownstatus",
         [] {
             LockdownStatusResult r = getlockdownstatus();
             char text[64];
             std::snprintf(text, sizeof(text), "locked=%llu code=%02llX", static_cast<unsigned long long>(r.locked),
                           static_cast<unsigned long long>(r.completion_code));
             return std::string(text);
         }},
        {"GetDefaultProductName", [] { return text_result(GetDefaultProductName()); }},
        {"GetProductName", [] { return text_result(GetProductName()); }},
        {"GetDefaultSystemID", [] { return text_result(GetDefaultSystemID()); }},
        {"check_is_system_Tarsel_or_higher", [] { return flag(check_is_system_Tarsel_or_higher()); }},
        {"send_orlix_reset_cmd", [] { return flag(send_orlix_reset_cmd()); }},
        {"getsmbiosinventory", [] { return std::to_string(getsmbiosinventory()); }},
        {"get_system_manufacturer", [] { return text_result(get_system_manufacturer()); }},
    };
    std::string names = list;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        auto call = calls.find(name);
        std::string line = name + ": " + (call == calls.end() ? "unknown" : call->second()) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace parcelon
