#pragma once

#include <string>

namespace parcelon {

inline constexpr const char* kLockFilePath = "/var/log/zorv/updatepackage/.lock";
inline constexpr const char* kInstanceSocketName = "Global\\YRSA_QULM_43654888-901F-4DA1-BAF0-5F3CA4EAB806";
inline constexpr const char* kAlreadyRunningText =
    "Exit code = 1 (An update package is already running. Wait until it is completed before proceeding with another "
    "update.)";

enum class InstanceOutcome { Passed, Refused };

// Takes the lock file, then binds the instance name in the abstract socket namespace, kept open (close-on-exec) for
// the life of the process and by nothing else. Then, as a killed run's own lock file may have been judged stale (or
// removed), the record of a killed run's programs beside it (programs_record_path): while a process of the run it
// names still runs (the killed run's device module finishing its drives), the run is refused as already running; a
// record that names nothing running is removed. A refused run removes the lock file it made, and nothing else.
InstanceOutcome acquire_single_instance(const std::string& lock_path = kLockFilePath,
                                        const std::string& socket_name = kInstanceSocketName);

// Where a run names the run of its device module or rollback executable while it runs (see set_run_marker_path),
// beside the lock file.
std::string programs_record_path(const std::string& lock_path = kLockFilePath);

// True when the effective user is root; otherwise records 111 and prints the refusal.
bool check_root();

// Removes the lock file at the end of a run that holds it.
void release_resource(const std::string& lock_path = kLockFilePath);

}  // namespace parcelon
