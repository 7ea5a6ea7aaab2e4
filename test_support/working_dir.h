#pragma once

#include <filesystem>
#include <string>

namespace zpkg_test {

// Gives the process its working folder back when a test that moved it ends (moving it to `enter` first when one
// is named).
class WorkingDirGuard {
public:
    WorkingDirGuard() : saved_(std::filesystem::current_path()) {}
    explicit WorkingDirGuard(const std::string& enter) : WorkingDirGuard() { std::filesystem::current_path(enter); }
    ~WorkingDirGuard() { std::filesystem::current_path(saved_); }
    WorkingDirGuard(const WorkingDirGuard&) = delete;
    WorkingDirGuard& operator=(const WorkingDirGuard&) = delete;

private:
    std::filesystem::path saved_;
};

}  // namespace zpkg_test
