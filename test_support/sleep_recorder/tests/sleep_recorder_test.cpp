/*
 * Checks the recording sleeper through the same sysio calls that production code makes: waits are
 * recorded in order, the clock moves only by waits and by advance_ms, and deadlines are measured
 * on that clock. The list of waits is shared by the whole executable, so tests that compare it
 * call reset() first. The clock is shared as well but survives reset(), so tests measure it as a
 * difference from a start value.
 */
#include "test_support/sleep_recorder/sleep_recorder.h"

#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(SleepRecorder, RecordsEveryWaitInOrderAndReturnsAtOnce) {
    zpkg_test::SleepRecorder::reset();
    auto start = std::chrono::steady_clock::now();
    sysio::sleep_seconds(600);
    sysio::sleep_ms(1500);
    sysio::sleep_seconds(2);
    // The waits add up to 603.5 s, so a bound of 5 s of real time proves that none was slept, with
    // ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{600000, 1500, 2000}));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), (std::vector<uint64_t>{600, 1, 2}));
    EXPECT_EQ(zpkg_test::SleepRecorder::total_ms(), 603500u);
    zpkg_test::SleepRecorder::reset();
    EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
}

TEST(SleepRecorder, ItsClockMovesByTheWaitsOnlyAndNeverBack) {
    const uint64_t start = sysio::now_ms();
    EXPECT_EQ(sysio::now_ms(), start) << "no time passes between waits";
    sysio::sleep_seconds(360);
    sysio::sleep_ms(5);
    EXPECT_EQ(sysio::now_ms() - start, 360005u);
    zpkg_test::SleepRecorder::reset();
    EXPECT_EQ(sysio::now_ms() - start, 360005u) << "forgetting the waits does not turn the clock back";
}

TEST(SleepRecorder, WorkTimeMovesTheClockWithoutBeingAWait) {
    zpkg_test::SleepRecorder::reset();
    const uint64_t start = sysio::now_ms();
    const sysio::Deadline deadline = sysio::Deadline::after_seconds(300);
    zpkg_test::SleepRecorder::advance_ms(299000);
    EXPECT_EQ(sysio::now_ms() - start, 299000u);
    EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
    // 299 s of work leave 1 s of the 300 s: a pause of 10 s would end at 309 s and is refused,
    // while one of 1 s ends exactly at 300 s and is taken.
    EXPECT_FALSE(sysio::sleep_seconds_within(10, deadline)) << "the work counts against a deadline";
    EXPECT_TRUE(sysio::sleep_seconds_within(1, deadline));
}

TEST(SleepRecorder, ADeadlineFallsOnItsClockAndRefusesPausesThatWouldEndPastIt) {
    zpkg_test::SleepRecorder::reset();
    const sysio::Deadline none;
    const sysio::Deadline deadline = sysio::Deadline::after_seconds(30);
    EXPECT_TRUE(deadline.fits_ms(30000));
    EXPECT_FALSE(deadline.fits_ms(30001));
    EXPECT_TRUE(sysio::sleep_seconds_within(20, deadline));
    EXPECT_FALSE(sysio::sleep_seconds_within(20, deadline)) << "would end at 40 s";
    EXPECT_FALSE(deadline.passed());
    EXPECT_TRUE(sysio::sleep_seconds_within(10, deadline)) << "ends exactly at the deadline";
    EXPECT_TRUE(deadline.passed());
    // A wait of no length still fits once the deadline has passed, because it ends on the deadline
    // and not after it.
    EXPECT_TRUE(deadline.fits_ms(0));
    EXPECT_FALSE(sysio::sleep_seconds_within(1, deadline));
    EXPECT_TRUE(sysio::sleep_seconds_within(3600, none)) << "no deadline refuses nothing";
    EXPECT_FALSE(none.passed());
    EXPECT_TRUE(sysio::Deadline::after_ms(0).passed());
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), (std::vector<uint64_t>{20, 10, 3600}))
        << "a refused pause is not taken";
    zpkg_test::SleepRecorder::reset();
}

TEST(SleepRecorder, TheEarlierOfTwoDeadlinesBindsAWaitRunUnderBoth) {
    zpkg_test::SleepRecorder::reset();
    const sysio::Deadline none;
    const sysio::Deadline soon = sysio::Deadline::after_seconds(30);
    const sysio::Deadline later = sysio::Deadline::after_seconds(600);
    // Both orders of each pair are tried, so the result cannot depend on which deadline is the
    // receiver, nor on which one is unset.
    for (const sysio::Deadline& both :
         {soon.earlier(later), later.earlier(soon), soon.earlier(none), none.earlier(soon)}) {
        EXPECT_TRUE(both.fits_ms(30000));
        EXPECT_FALSE(both.fits_ms(30001));
    }
    EXPECT_TRUE(none.earlier(none).fits_ms(UINT64_C(1) << 40)) << "neither set: none";
    EXPECT_FALSE(none.earlier(none).passed());
}

}  // namespace

namespace {

TEST(SleepRecorder, TheHookRunsAfterEachWaitIsRecorded) {
    zpkg_test::SleepRecorder::reset();
    std::vector<size_t> seen;
    // Packs two facts into one number: the count of waits recorded so far times 100000, plus the
    // length of this wait. The second wait, of 20 ms, gives 2 * 100000 + 20 = 200020.
    zpkg_test::SleepRecorder::set_after_wait(
        [&](uint64_t ms) { seen.push_back(zpkg_test::SleepRecorder::waits_ms().size() * 100000 + ms); });
    sysio::sleep_seconds(5);
    sysio::sleep_ms(20);
    // The hook holds a reference to the local `seen` and reset() leaves it in place, so it must be
    // removed before the test returns.
    zpkg_test::SleepRecorder::set_after_wait(nullptr);
    sysio::sleep_ms(7);
    EXPECT_EQ(seen, (std::vector<size_t>{105000, 200020})) << "each call sees its own wait already recorded";
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{5000, 20, 7}));
    zpkg_test::SleepRecorder::reset();
}

}  // namespace
