/*
 * Makes a uniquely named folder for the running test and deletes it with its contents on
 * destruction. The constructor builds the name from the test's own name and lets mkdtemp fill in
 * the unique part; the destructor first restores owner permissions, then removes the tree.
 */
#include "test_support/scratch_dir.h"

#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace zpkg_test {

namespace {

std::string test_name_for_folder() {
    std::string name = "scratch";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name = std::string(info->test_suite_name()) + "." + info->name();
    }
    // Parameterised test names contain slashes, which would split the path into folders:
    // "Sizes/Fat.Reads/0" becomes "Sizes_Fat.Reads_0".
    for (char& c : name) {
        if (c == '/' || c == ' ') c = '_';
    }
    return name;
}

}  // namespace

ScratchDir::ScratchDir() {
    std::filesystem::create_directories(kWorkDir);
    std::string tmpl = std::string(kWorkDir) + "/" + test_name_for_folder() + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    const char* keep = std::getenv("ZPKG_KEEP_SCRATCH");
    // Unset, empty and "0" all mean remove.
    if (keep && *keep && std::string(keep) != "0") return;
    std::error_code ec;
    // Tests may leave read-only or sticky folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because changing permissions through one would alter its target,
        // possibly outside the scratch folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::mkdir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
}

}  // namespace zpkg_test
