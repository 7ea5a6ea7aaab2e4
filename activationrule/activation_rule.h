#pragma once

// The activation-rule engine's entry points, called by the runner after an update from the extraction folder
// (package.xml and validation.xml are read from the current working folder).

#include <cstdint>

extern "C" {

// Bit 0 reset the management controller, bit 1 power-cycle the container, bit 2 reboot the host; 0 when no rule
// holds or nothing could be evaluated. Stores the holding rule's message.
uint32_t get_activation_rule_details();

// The stored message, or null. The engine keeps ownership until free_activation_rule_message.
const char* get_activation_rule_message();

// Releases the stored message; a later get_activation_rule_message returns null.
void free_activation_rule_message();

}  // extern "C"
