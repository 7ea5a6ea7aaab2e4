#pragma once

#include "Parcelon/run_controller.h"
#include "yrsa_common_utility/result_code.h"

#include <cstdint>
#include <string>

namespace parcelon {

// Creates the run's temporary folder, extracts the payload into it, makes it the working folder and brings the
// module files into place, once per controller; then writes the run's identification to the logs. Returns 0 (also
// when already done), 114 when the temporary folder could not be prepared, 1 when the extraction failed or the
// folder could not be entered.
ResultCode pre_install_check(RunController& controller);

// Extracts the payload into the folder; true when the extraction failed.
bool extract(std::string target);

// Checks that every payload image flagged for post-quantum signature validation names its signature and key
// store files and that both lie in the extraction folder (presence only; nothing is verified here). True when the
// check failed.
bool validate_pqc_required_metadata(const RunController& controller);

// What the management controller's identity module allows for this package: 0 or 1 may proceed, 173 updates not
// allowed; on Tarsel and later a value whose bits 4 and 5 read 1 and 0 means the controller is the maker's kind
// but not ready. Reads ./package.xml for the per-type checks.
uint8_t validate_pm_data();

inline constexpr uint8_t kPmUpdateNotAllowed = 173;

// The controller is the maker's kind (bit 4) but did not answer (bit 5 clear).
inline bool pm_data_not_ready(uint32_t value) { return (value & 0x30u) == 0x10u; }

}  // namespace parcelon
