#pragma once

// The module log of a test: opened on a file of the test's scratch folder and closed afterwards, so that the next
// test can open its own.

#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <string>

namespace redfish_test {

class ModuleLog {
public:
    explicit ModuleLog(const zpkg_test::ScratchDir& dir, const std::string& name = "debug_status.log")
        : path_(dir / name) {
        CLogger::GetInstance()->Initialize(path_);
    }
    ~ModuleLog() { CLogger::GetInstance()->CloseHandle(); }
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;

    std::string text() const {
        std::string out;
        sysio::read_file(path_, out);
        return out;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace redfish_test
