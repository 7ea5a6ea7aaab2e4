#pragma once

#include "yrsa_cmd_handler/version_info.h"

#include <string>

namespace parcelon {

void print_line(const std::string& text);
void print_help();
// The help text print_help writes (without the line feed print_help adds).
const char* help_text();

// Shows the text through the host's pager ("echo" piped into "less", both found on PATH) and returns when the
// user leaves it. Sets LESSSECURE=1 in the process's own environment first, so the pager and every child started
// later run in its secure mode. Nothing is shown and nothing is reported when either program cannot be started.
void show_release_notes(const std::string& text);

// The LESS value that sets the pager's prompts.
extern const char* const kPagerPromptOption;

}  // namespace parcelon
