#pragma once

#include "test_support/scratch_dir.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zpkg_test {

struct IsolatedResult {
    int exit_code = -1;        // the command's exit status; 125 when the harness itself failed
    bool timed_out = false;
    std::string out;           // the command's standard output
    std::string err;           // its standard error (and the harness's complaints)
    std::string stub_calls;    // one line per stub call: the program name and its arguments
    std::string root;          // copy of the namespace's /var/log, /opt and /tmp after the run: root + "/var/log/..."
};

// One black-box run as root in a private mount and network namespace (see test_support/zpkg-isolate): fresh
// tmpfs over /var/log, /opt and /tmp; stubs for systemctl, less, reboot and the like first on PATH and bound over
// the real programs; the scratch folder and the build's bin folder kept reachable at their own paths.
struct IsolatedRun {
    std::vector<std::string> command;
    std::string cwd;
    std::string setup;          // bash run inside before the command
    std::string after;          // bash run inside after the command (before /var/log etc. are copied out)
    bool noexec_tmp = false;
    // Extra or replacement stubs: name -> bash body. Every stub appends its call to the call log first.
    std::map<std::string, std::string> stubs;
    std::vector<std::string> keep;  // further folders to keep reachable
    std::vector<std::string> env;   // NAME=VALUE for the command
    // Further folders given a fresh tmpfs (e.g. "/scratch"); one missing at the top of the tree is made in a
    // private copy of the root folder, never in the host's.
    std::vector<std::string> tmpfs;
    std::chrono::seconds timeout{120};

    IsolatedResult run(const ScratchDir& scratch) const;
};

// Programs that a test run must never reach for real.
const std::vector<std::string>& default_stub_names();

// For programs a test starts outside the harness (they may still reach the kernel's module tools or udev): writes
// the default stubs into `dir`, each appending its call to `dir`/stub_calls.log and succeeding, and returns the
// "PATH=..." setting that puts them first.
std::string stubbed_path_setting(const std::string& dir);

}  // namespace zpkg_test
