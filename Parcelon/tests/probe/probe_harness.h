#pragma once

#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"

#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kLogRoot = "/var/log/zorv/updatepackage/log";

// One isolated run of a package named `exe_name`, placed in scratch/"pkg": by default the probe (or another built
// executable) with a payload appended by parcelon-pack, since a package without a payload fails its space check.
// Inside the namespace the package's logs start empty; after the run `result.root + kLogRoot` holds them.
struct PackageRun {
    std::string exe_name = "PKG.BIN";
    std::string built = "parcelon_probe";  // file name in the build's bin folder
    std::string payload_dir;               // folder packed behind it; empty: a payload of one small "Version.txt"
    bool raw = false;                      // copy the built executable as it is, without a payload
    std::string source;                    // a ready package to copy instead of building one
    std::vector<std::string> args;
    // Programs the package is started through, before its own path (a terminal driver, a capability filter).
    std::vector<std::string> launcher;
    IsolatedRun isolation;

    IsolatedResult run(const ScratchDir& scratch);
    // Where the copy lives (valid after run(); the same path inside and outside the namespace).
    std::string exe_path;
};

// The payload packed when a run names none.
inline constexpr const char* kDefaultVersionText = "Version 0.0 (test package)\n";

// Text of a file below the collected root, empty when missing.
std::string collected(const IsolatedResult& r, const std::string& path);
// The run's support log of the package named `package` (PKG.BIN logs as "PKG"), empty when missing.
std::string support_log(const IsolatedResult& r, const std::string& package = "PKG");

// The texts of the support log's timed lines (the debug log is merged into it at the end of a run), in order,
// without their time and source-location prefix.
std::vector<std::string> logged_texts(const IsolatedResult& r, const std::string& package = "PKG");

}  // namespace zpkg_test
