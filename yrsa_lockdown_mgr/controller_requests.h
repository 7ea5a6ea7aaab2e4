#pragma once

#include <string>

namespace parcelon {

// The front ends' further requests to the management controller and the activation-rule engine, each bracketed
// by the IPMI library's start and release.

// True when the server generation is Tarsel or later; false when the IPMI library does not start.
bool get_is_system_tarsel_or_higher();

// Sends the management controller a cold reset; true when the request succeeded.
bool send_bmc_reset_cmd();

// Replaces the text with the activation-rule message (its two trailing line feeds kept) when there is a non-empty
// one, and hands the message back to the engine.
void get_activation_rule_msg(std::string& text);

}  // namespace parcelon
