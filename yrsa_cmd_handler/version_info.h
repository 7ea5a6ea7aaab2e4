#pragma once

#include <string>

namespace parcelon {

// The package's version texts, made from the four build fields fixed when the package is built.

// "Update Package version : " + the four fields joined by "." (-fv, --list, the first log lines, "Release ID").
std::string get_framework_version();
// The first three fields joined by ".": the first line of the -v text.
std::string get_short_version();
// "(BLD_" + the fourth field + ")": the first line of the -v text.
std::string get_build_tag();
// "Qulm Installer version : Not Available" (-iv): no installer version exists on this system.
std::string get_installer_version();
// The product's legal notice line (-v text and release notes), one line without a line feed.
std::string get_legal_notice_line();

}  // namespace parcelon
