#pragma once

#include <string>

namespace parcelon {

inline constexpr const char* kLockFilePath = "/var/log/zorv/updatepackage/.lock";
inline constexpr const char* kInstanceSocketName = "Global\\YRSA_QULM_43654888-901F-4DA1-BAF0-5F3CA4EAB806";
inline constexpr const char* kAlreadyRunningText =
    "Exit code = 1 (An update package is already running. Wait until it is completed before proceeding with another "
    "update.)";

enum class InstanceOutcome { Passed, Refused };

// Takes the lock file, then binds the instance name in the abstract socket namespace. The socket is kept open
// (close-on-exec) for the life of the process; the programs of the run hold it too (instance_socket_fd).
InstanceOutcome acquire_single_instance(const std::string& lock_path = kLockFilePath,
                                        const std::string& socket_name = kInstanceSocketName);

// The bound instance socket, -1 before acquire_single_instance passed. The name stays taken while any process
// holds it: the run hands it to the programs it starts (its device module above all), so that a run killed while
// its module flashes keeps every other run out until that module has ended too.
int instance_socket_fd();

// True when the effective user is root; otherwise records 111 and prints the refusal.
bool check_root();

// Removes the lock file at the end of a run that holds it.
void release_resource(const std::string& lock_path = kLockFilePath);

}  // namespace parcelon
