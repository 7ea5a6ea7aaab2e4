#include "yrsa_YrsaBaseUtils/wexo/wexo_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

// Run this in the thread-sanitizer build as well: a lost update or a data race there fails it.
TEST(WexoLock, SharedByEightThreadsKeepsTheExactCount) {
    WexoLock lock;
    long counter = 0;
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                EXPECT_TRUE(lock.Lock());
                // Read and write apart, so that an unguarded section would lose updates.
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                EXPECT_TRUE(lock.Unlock());
                WexoAutoLock hold(lock);
                ++guarded;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(guarded, long{kThreads} * kRounds);
}

}  // namespace
