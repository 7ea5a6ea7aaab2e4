/*
 * Puts the language and command-line texts into the parts of the run record that use them; each
 * setter overwrites the earlier value.
 */
#include "yrsa_action_invoker/action_context.h"

namespace parcelon {

ActionContext::ActionContext(std::string language) { validation.language = std::move(language); }

void ActionContext::set_install_path(const std::string& command) { execution.install_path_command = command; }

void ActionContext::set_passthrough_command(const std::string& text, bool first_slot) {
    (first_slot ? inventory.check_passthrough : execution.passthrough_command) = text;
}

}  // namespace parcelon
