// The runtime of a context run, its progress dots and its interrupt watcher, with the action and the pause
// between two looks at it chosen by the test.
#include "Parcelon/context_runs.h"
#include "Parcelon/task_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <stdexcept>
#include <thread>

using namespace parcelon;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::ThrowsMessage;

namespace {

struct Seen {
    std::string folder;
    std::string kind;
    bool force = false;
    ActionContext context{"en"};
};

// An action that records what it was handed and returns a fixed result.
ActionBody recording_action(Seen& seen, ActionResult result) {
    return [&seen, result](const std::string& folder, ActionContext context, const std::string& kind, bool force) {
        seen = {folder, kind, force, context};
        context.inventory.inventory_status = 99;  // must not reach the caller
        return result;
    };
}

ContextRunParts parts_with(ActionBody action) {
    ContextRunParts parts;
    parts.action = std::move(action);
    parts.pause = [] { std::this_thread::yield(); };
    return parts;
}

}  // namespace

TEST(ProgressDots, OneDotPerPauseThenALastDotAndALineFeed) {
    for (int pauses : {0, 1, 3, 10}) {
        SCOPED_TRACE(pauses);
        int taken = 0;
        ::testing::internal::CaptureStdout();
        print_progress_until([&] { return taken == pauses; }, [&] { ++taken; });
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(pauses, '.') + ".\n");
    }
}

TEST(ProgressDots, EndOfTheActionIsNoticedOnlyAfterThePause) {
    // The action ends during the first pause: the loop still printed one dot before it and one after.
    std::atomic<bool> ended{false};
    ::testing::internal::CaptureStdout();
    print_progress_until([&] { return ended.load(); }, [&] { ended = true; });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "..\n");
}

TEST(ContextRun, TheKindTextSelectsTheActionKind) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Inventory", "Inventory"},   {"UnInstall", "UnInstall"},    {"PreInstall", "PreInstall"},
        {"PostInstall", "PostInstall"}, {"Execution", "Execution"},  {"execution", "Execution"},
        {"", "Execution"},            {"inventory", "Execution"},    {"Uninstall", "Execution"},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        Seen seen;
        ::testing::internal::CaptureStdout();
        ActionResult result =
            run_context_with(parts_with(recording_action(seen, {5, "inventory message"})), text, "/x/extract",
                             ActionContext("en"), true);
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), EndsWith(".\n"));
        EXPECT_EQ(result, (ActionResult{5, "inventory message"}));
        EXPECT_EQ(seen.kind, kind);
        EXPECT_EQ(seen.folder, "/x/extract");
        EXPECT_TRUE(seen.force);
    }
}

TEST(ContextRun, TheActionGetsACopyAndTheCallersContextStaysAsItWas) {
    ActionContext context("en");
    context.set_passthrough_command("--x", false);
    context.inventory.inventory_status = 30;
    const ActionContext before = context;
    Seen seen;
    ::testing::internal::CaptureStdout();
    run_context_with(parts_with(recording_action(seen, {0, ""})), "Inventory", "/f", context, false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen.context, before);
    EXPECT_EQ(context, before);
}

TEST(ContextRun, AnActionThatEndsAbnormallyGivesCodeOne) {
    ::testing::internal::CaptureStdout();
    ActionResult result = run_context_with(
        parts_with([](const std::string&, ActionContext, const std::string&, bool) -> ActionResult {
            throw std::runtime_error("fault inside the action");
        }),
        "Execution", "/f", ActionContext("en"), false);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), EndsWith(".\n"));
    EXPECT_EQ(result, (ActionResult{1, ""}));
}

TEST(ContextRun, ARuntimeThatCannotBeBuiltGivesCodeOneWithoutRunningTheAction) {
    bool ran = false;
    ContextRunParts parts = parts_with([&](const std::string&, ActionContext, const std::string&, bool) {
        ran = true;
        return ActionResult{0, ""};
    });
    // A worker stack larger than the whole user address space, whatever the overcommit policy.
    parts.builder.stack_size = size_t{1} << 48;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_context_with(parts, "Execution", "/f", ActionContext("en"), false), (ActionResult{1, ""}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(ran);
}

TEST(ContextRun, InterruptsDuringTheRunDoNotEndTheProcessAndChildrenGetTheDefaultDisposition) {
    const uint64_t before = interrupts_seen();
    ::testing::internal::CaptureStdout();
    ActionResult result = run_context_with(
        parts_with([](const std::string&, ActionContext, const std::string&, bool) {
            // The first is the watcher's, the second is ignored. Each is delivered to this thread before the
            // call returns, so the two are never merged into one.
            ::pthread_kill(::pthread_self(), SIGINT);
            ::pthread_kill(::pthread_self(), SIGINT);
            return ActionResult{3, "after the interrupts"};
        }),
        "PostInstall", "/f", ActionContext("en"), false);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, (ActionResult{3, "after the interrupts"}));
    EXPECT_EQ(interrupts_seen(), before + 2);

    // The handler stays for the rest of the process: one between runs is ignored as well.
    ::pthread_kill(::pthread_self(), SIGINT);
    EXPECT_EQ(interrupts_seen(), before + 3);
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    EXPECT_NE(current.sa_handler, SIG_DFL);

    // A program started without resetting dispositions neither ignores nor catches SIGINT.
    FILE* child = ::popen("grep -E '^Sig(Ign|Cgt):' /proc/self/status", "r");
    ASSERT_NE(child, nullptr);
    char line[256];
    std::string status;
    while (std::fgets(line, sizeof line, child)) status += line;
    ::pclose(child);
    ASSERT_THAT(status, MatchesRegex("SigIgn:\t[0-9a-f]+\nSigCgt:\t[0-9a-f]+\n"));
    const unsigned long ignored = std::stoul(status.substr(8, 16), nullptr, 16);
    const unsigned long caught = std::stoul(status.substr(status.find("SigCgt:") + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ul << (SIGINT - 1)), 0u) << status;
    EXPECT_EQ(caught & (1ul << (SIGINT - 1)), 0u) << status;
}

TEST(TaskRuntime, TasksRunTogetherAndAWaitingWatcherEndsWhenTheRuntimeIsDropped) {
    auto built = RuntimeBuilder{}.build();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TaskRuntime>>(built));
    auto runtime = std::move(std::get<std::unique_ptr<TaskRuntime>>(built));
    EXPECT_GE(runtime->worker_count(), 2u);

    // Two tasks that each wait for the other: they finish only when both run at once.
    std::latch both(2);
    auto first = runtime->spawn([&] { both.arrive_and_wait(); return 1; });
    auto second = runtime->spawn([&] { both.arrive_and_wait(); return 2; });
    EXPECT_EQ(first.join() + second.join(), 3);

    // A task ended by an exception hands its text to the joining thread, whatever it threw.
    auto failed = runtime->spawn([]() -> int { throw std::logic_error("no drive answered"); });
    EXPECT_THAT([&] { (void)failed.join(); }, ThrowsMessage<std::runtime_error>("no drive answered"));
    auto odd = runtime->spawn([] { throw 7; });
    EXPECT_THAT([&] { odd.join(); }, ThrowsMessage<std::runtime_error>("unknown exception"));

    std::atomic<int> received{-1};
    {
        auto listener = runtime->listen_for_interrupt();
        std::latch started(1);
        (void)runtime->spawn([&, listener]() mutable {
            started.count_down();
            received = listener.recv() ? 1 : 0;
        });
        started.wait();
    }
    runtime.reset();
    EXPECT_EQ(received, 0);
}
