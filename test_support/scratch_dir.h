#pragma once

#include <string>

namespace zpkg_test {

// A fresh folder under the build tree's test work folder, removed with everything in it at the end of the test.
// Set ZPKG_KEEP_SCRATCH=1 to keep it for a post-mortem.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Creates a sub-folder (and its parents) and returns its path.
    std::string mkdir(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace zpkg_test
