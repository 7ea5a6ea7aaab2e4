/*
 * Checks that the platform layer hands out one Linux implementation object, and that the debug
 * marker is created empty, emptied when stale, and refused once the working folder is gone. The
 * marker tests change the working folder, so each declares its guard after the scratch folder;
 * locals are destroyed in reverse order, so the guard goes first.
 */
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/working_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

using zpkg_test::ScratchDir;

namespace {

using CwdGuard = zpkg_test::WorkingDirGuard;

TEST(PlatformLayer, OneLinuxImplementationForTheWholeProcessEvenWhenFirstUsedByManyThreads) {
    std::vector<IPlatformImpl*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so seen needs no lock; i is captured by value because the
    // loop moves on meanwhile.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = CPlatformLayer::GetPlatform(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_NE(dynamic_cast<CLinuxImpl*>(seen[0]), nullptr);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(DebugMarker, CreatedEmptyInTheWorkingFolderAndAnOldOneIsEmptied) {
    ScratchDir dir;
    CwdGuard guard;
    std::filesystem::current_path(dir.path());
    EXPECT_TRUE(CPlatformLayer::CreateEmptyQulmDebuLogFile());
    EXPECT_EQ(zpkg_test::read_file(dir / "qulmdebuglog"), "");

    zpkg_test::write_file(dir / "qulmdebuglog", "left over");
    EXPECT_TRUE(CPlatformLayer::CreateEmptyQulmDebuLogFile());
    EXPECT_EQ(zpkg_test::read_file(dir / "qulmdebuglog"), "");
    EXPECT_TRUE(CPlatformLayer::IsFileExits("qulmdebuglog"));
}

TEST(DebugMarker, FailsWhereTheWorkingFolderCannotTakeIt) {
    ScratchDir dir;
    CwdGuard guard;
    std::string gone = dir.mkdir("gone");
    std::filesystem::current_path(gone);
    // Linux creates nothing in a removed folder.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    EXPECT_FALSE(CPlatformLayer::CreateEmptyQulmDebuLogFile());
}

}  // namespace
