#pragma once

#include <unistd.h>

#include <string>

namespace zpkg_test {

// The system's interpreter, the one scripts/install-deps.sh installs the tests' Python modules for. A version
// manager's "python3" first on PATH may be another interpreter, and its start-up scripts cost close to half a
// second per start.
inline std::string python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

}  // namespace zpkg_test
