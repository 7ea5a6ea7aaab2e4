/*
 * Builds the version texts from string literals joined at compile time, so each build field macro
 * must expand to a quoted literal and not to a number.
 */
#include "yrsa_cmd_handler/version_info.h"

#include "yrsa_cmd_handler/build_settings.h"

namespace parcelon {

std::string get_framework_version() {
    // With the fields "26", "07", "00" and "70" the text ends in 26.07.00.70.
    return std::string("Update Package version : ") + ZPKG_BUILD_FIELD_1 "." ZPKG_BUILD_FIELD_2 "." ZPKG_BUILD_FIELD_3
                                                      "." ZPKG_BUILD_FIELD_4;
}

std::string get_short_version() { return ZPKG_BUILD_FIELD_1 "." ZPKG_BUILD_FIELD_2 "." ZPKG_BUILD_FIELD_3; }

std::string get_build_tag() { return "(BLD_" ZPKG_BUILD_FIELD_4 ")"; }

std::string get_installer_version() { return "Qulm Installer version : Not Available"; }

std::string get_legal_notice_line() { return ZPKG_LEGAL_NOTICE; }

}  // namespace parcelon
