#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace drivesmith_test {

// The usage text as a user sees it, kept here independently of the program's own copy.
inline const std::string kUsage =
    "\nUsage: -h\n\tProvides detailed help information\n\nUsage: -i [-o <output filename>] [-debug]\n"
    "\tProvides inventory information of all identified devices.\n\t-o Specifies the output filename.\n"
    "\t-d Specifies to create a debug log file.\n\n"
    "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n" +
    std::string(75, '=') + "\n";

// Restores the process's working folder when a test that changed it ends.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& enter) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(enter);
    }
    ~CwdGuard() { std::filesystem::current_path(saved_); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path saved_;
};

// Names of the entries of a folder, sorted.
inline std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// An argv built from texts, with the program name first.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : texts_(std::move(args)) {
        texts_.insert(texts_.begin(), "./Drivesmith");
        for (auto& t : texts_) ptrs_.push_back(t.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

}  // namespace drivesmith_test
