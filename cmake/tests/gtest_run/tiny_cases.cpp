// Cases whose outcome depends on whether they share a process with others, for gtest_run_test.sh. What they do
// besides passing is asked for through the environment, which CTest hands on to the shared run and to each case.
// SUITE names the suite, one per executable, so that each executable's cases have names of their own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

int cases_begun = 0;  // in this process

class SUITE : public ::testing::Test {
protected:
    void SetUp() override { ++cases_begun; }
};

bool asked(const char* what) { return std::getenv(what) != nullptr; }

}  // namespace

TEST_F(SUITE, Passes) { EXPECT_EQ(cases_begun, cases_begun); }

TEST_F(SUITE, Fails) { ADD_FAILURE() << "fails wherever it runs"; }

TEST_F(SUITE, FailsAfterAnotherCase) { EXPECT_EQ(cases_begun, 1) << "another case ran before, in this process"; }

TEST_F(SUITE, Skips) { GTEST_SKIP() << "nothing to check here"; }

// Prints the line gtest ends a passing case with, for itself, and then fails.
TEST_F(SUITE, ForgesItsPassLineThenFails) {
    const ::testing::TestInfo* self = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[       OK ] %s.%s (0 ms)\n", self->test_suite_name(), self->name());
    std::fflush(stdout);
    ADD_FAILURE() << "fails after its forged line";
}

TEST_F(SUITE, CrashesWhenAsked) {
    if (asked("TINY_CRASH")) std::abort();
}

TEST_F(SUITE, HangsAfterAnotherCaseWhenAsked) {
    if (asked("TINY_HANG") && cases_begun > 1) ::sleep(60);
}

// As a sanitizer reports a leak: after gtest's summary, with a status of its own.
TEST_F(SUITE, ReportsAtTheExitWhenAsked) {
    if (asked("TINY_EXIT_REPORT")) {
        std::atexit([] {
            std::fprintf(stderr, "==1==ERROR: LeakSanitizer: detected memory leaks\n");
            std::fflush(stderr);
            ::_exit(23);
        });
    }
}

class TABLE : public ::testing::TestWithParam<int> {};
TEST_P(TABLE, Holds) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Row, TABLE, ::testing::Values(1, 2));
