/*
 * Passes requests on to the management controller and the activation-rule engine and logs how they
 * went. The controller requests reach the bridge only after the IPMI library has started, and
 * release it before they return. The rule message takes no part in that; it has to be handed back
 * to the engine instead.
 */
#include "yrsa_lockdown_mgr/controller_requests.h"

#include "activationrule/activation_rule.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_wexoipmi/ipmi_brand_details.h"

namespace parcelon {

namespace {

void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

}  // namespace

bool get_is_system_tarsel_or_higher() {
    debug("get_is_system_tarsel_or_higher() : Begin");
    if (!InitIPMILibrary()) {
        debug("Unable to load the WexoIPMI Library. Returning NULL");
        debug("get_is_system_tarsel_or_higher() : End");
        return false;
    }
    // Kept in a variable so that the library is released before returning.
    const bool result = check_is_system_Tarsel_or_higher();
    debug(result ? "System is Tarsel or higher" : "System is Pre Tarsel");
    ReleaseIPMILibrary();
    debug("get_is_system_tarsel_or_higher(): End");
    return result;
}

bool send_bmc_reset_cmd() {
    debug("send_bmc_reset_cmd : Begin");
    if (!InitIPMILibrary()) {
        debug("Unable to load the WexoIPMI Library. Returning NULL");
        debug("send_bmc_reset_cmd : End");
        return false;
    }
    // A refused command and a library that does not start both return false; the log tells them
    // apart.
    const bool result = send_orlix_reset_cmd();
    if (!result) debug("Failed to send BMC reset command");
    ReleaseIPMILibrary();
    debug("send_bmc_reset_cmd : End");
    return result;
}

void get_activation_rule_msg(std::string& text) {
    debug("get_activation_rule_msg : Begin");
    const char* message = get_activation_rule_message();
    if (message == nullptr) {
        debug("get_activation_rule_message returned NULL");
        debug("get_activation_rule_msg : End");
        return;
    }
    // The bytes are copied before the message is freed below, as the pointer must not be read
    // after that.
    std::string converted = utf8_lossy(message);
    if (converted.empty()) {
        debug("Failed to convert C string");
    } else {
        text = std::move(converted);
        debug("rule_msg : " + text);
    }
    // Also runs for an empty message, which leaves the caller's text unchanged.
    free_activation_rule_message();
    debug("get_activation_rule_msg : End");
}

}  // namespace parcelon
