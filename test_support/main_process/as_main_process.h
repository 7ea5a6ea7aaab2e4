#pragma once

#include "test_support/python3.h"
#include "test_support/zpkg_test_paths.h"

#include <string>

namespace zpkg_test {

// A script body that first makes the script known as the run's device module (as the module does at its start,
// through zpkg-main-process, which then runs the script again as the same process, with the mode its arguments
// imply), and records its normal end as the module does: an exit of the script's own (not an end by a signal, nor an
// exec) adds its status to its record.
inline std::string as_the_module(const std::string& body) {
    return "[ -n \"$ZPKG_ANNOUNCED\" ] || ZPKG_ANNOUNCED=1 exec '" + std::string(kBinDir) +
           "/zpkg-main-process' \"$0\" \"$@\"\ntrap '\"" + std::string(kBinDir) +
           "/zpkg-main-record\" end exit $?' EXIT\n" + body;
}

// A shell line that waits until the package watches the script's process through a process descriptor, as it does a
// module whose announcement it took (the package is named by the run's mark in the environment): from then on the
// script's end is the module's, never taken for that of an orphan of the run.
inline std::string once_the_package_watches() {
    return "i=0; until grep -qs \"^Pid:[[:space:]]*$$\\$\" /proc/${PARCELON_RUN%%.*}/fdinfo/*; do [ $i -lt 3000 ] || "
           "break; sleep 0.02; i=$((i + 1)); done\n";
}

// A shell line that ends the script's process on the signal (SEGV, TERM, ...) at its default action, whatever the
// test was started with ignored, and without a core file.
inline std::string ending_on(const std::string& signal) {
    return "exec " + python3() +
           " -c 'import os, resource, signal; resource.setrlimit(resource.RLIMIT_CORE, (0, 0)); "
           "signal.signal(signal.SIG" +
           signal + ", signal.SIG_DFL); os.kill(os.getpid(), signal.SIG" + signal + ")'\n";
}

}  // namespace zpkg_test
