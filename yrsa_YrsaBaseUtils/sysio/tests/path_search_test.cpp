/*
 * Checks how a program name is resolved against PATH, using scratch folders that hold decoys as
 * well as real scripts. Each test puts its own PATH in force through a scope guard, since the
 * environment is shared by the whole process.
 */
#include "yrsa_YrsaBaseUtils/sysio/path_search.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using zpkg_test::ScratchDir;

namespace {

// Puts PATH (or its absence) in force for the scope.
class ScopedPath {
public:
    explicit ScopedPath(const char* value) {
        // Copied into a string, because the setenv or unsetenv below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("PATH")) previous_ = old;
        if (value != nullptr) {
            ::setenv("PATH", value, 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ~ScopedPath() { ::setenv("PATH", previous_.c_str(), 1); }

private:
    std::string previous_;
};

TEST(FindOnPath, FirstExecutableFileInAnAbsoluteFolder) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "plain/tool", "not a program", 0644);
    // A folder normally has execute permission, so a check of that permission alone would take it
    // for the program.
    std::filesystem::create_directories(dir / "folder/tool");
    zpkg_test::write_script(dir / "first/tool", "exit 0");
    zpkg_test::write_script(dir / "second/tool", "exit 0");
    zpkg_test::write_script(dir / "cwd/tool", "exit 0");

    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir((dir / "cwd").c_str()), 0);
    {
        // Relative and empty entries never count: the answer must not depend on the working folder.
        const std::string path = ".::cwd:" + dir / "plain" + ":" + dir / "folder" + ":" + dir / "first/" + ":" +
                                 dir / "second";
        // With cwd as the working folder, "." or the empty entry would find cwd/tool first if it
        // counted.
        ScopedPath in_force(path.c_str());
        // The entry ends in a slash, yet the result must hold just one.
        EXPECT_EQ(sysio::find_on_path("tool"), dir / "first/tool");
        EXPECT_EQ(sysio::find_on_path("missing"), "");
        EXPECT_EQ(sysio::find_on_path("first/tool"), "");
        EXPECT_EQ(sysio::find_on_path(""), "");
    }
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
}

TEST(FindOnPath, UnsetPathMeansTheSystemDefault) {
    ScopedPath in_force(nullptr);
    const std::string sh = sysio::find_on_path("sh");
    EXPECT_TRUE(sh == "/bin/sh" || sh == "/usr/bin/sh") << sh;
}

}  // namespace
