#pragma once

#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"

#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kLogRoot = "/var/log/zorv/updatepackage/log";

// One isolated run of a copy of the probe (or of another built executable) named `exe_name`, placed in
// scratch/"pkg". Inside the namespace the package's logs start empty; after the run `result.root + kLogRoot`
// holds them.
struct PackageRun {
    std::string exe_name = "PKG.BIN";
    std::string built = "parcelon_probe";  // file name in the build's bin folder
    std::vector<std::string> args;
    IsolatedRun isolation;

    IsolatedResult run(const ScratchDir& scratch);
    // Where the copy lives (valid after run(); the same path inside and outside the namespace).
    std::string exe_path;
};

// Text of a file below the collected root, empty when missing.
std::string collected(const IsolatedResult& r, const std::string& path);

// The texts of the support log's timed lines (the debug log is merged into it at the end of a run), in order,
// without their time and source-location prefix.
std::vector<std::string> logged_texts(const IsolatedResult& r, const std::string& package = "PKG");

}  // namespace zpkg_test
