#pragma once

#include <string>

namespace parcelon {

void print_line(const std::string& text);
void print_help();
// "Update Package version : " + the build fields joined by ".".
std::string get_framework_version();

}  // namespace parcelon
