#pragma once

#include "Parcelon/run_controller.h"
#include "yrsa_action_invoker/module_runner.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace parcelon {

// The list file the rollback executable reads from its working folder.
inline constexpr const char* kRollbackListFile = "UpdRollBack.lst";
// The payload's rollback executable, started from the extraction folder without arguments.
inline constexpr const char* kRollbackExecutable = "UpdRollBack";
// Left in the extraction folder by the device module's own rollback step.
inline constexpr const char* kRollbackAttemptFile = "rollback_attempt.txt";

// After an update that changed at least one device: decides whether the package must hand its payload files to
// the rollback executable itself and, when so, writes the list and runs it, as the update's tail: without the
// terminal, so that no key typed there cuts it half-way. Every outcome is logged; a hand-off that was due and did not
// complete gives why, in words for the user ("the list UpdRollBack.lst could not be created", "UpdRollBack ended with
// exit status: 3"), so that the run never reads as a plain success. A failed run of the executable also keeps the
// temporary folder's logs for the debug log, as the rollback command's does.
std::optional<std::string> upd_rollback_through_framework(const RunController& controller);

// Writes folder/UpdRollBack.lst, one "./" + entry line per entry. 1 when the list is empty or the file cannot be
// created (nothing written then), else 0, also when a write failed (each failure is logged).
uint8_t update_rollback_list(std::string folder, std::vector<std::string> entries);

// Runs the rollback executable in the folder: 0 when it exited with 0; 12 when it could not be started, timed out,
// exited with another code or was ended by a signal, and then `failure` (when given) gets how, in words for the
// user ("UpdRollBack could not be started", "UpdRollBack did not end within its time-out", "UpdRollBack ended with
// signal: 9 (SIGKILL)").
uint8_t run_upd_rollback(const std::string& folder, TerminalUse terminal = TerminalUse::Shared,
                         std::string* failure = nullptr);

// Copies the source folder's tree into the target folder (created when missing, its parents not), replacing
// files of the same name. False when the source is not a folder (nothing copied) or the copy succeeded; true at
// the first failure, leaving what was copied.
bool copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace parcelon
