// The silent flow's context runs: the runtime built for each run, the action's own copy of the context, and the
// failures that must end the run in order rather than the process.
#include "Parcelon/silent_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace parcelon;

TEST(SilentContextRun, TheActionRunsOnAWorkerWithItsOwnCopyAndItsResultComesBackUnchanged) {
    ActionContext context("en");
    context.inventory.inventory_timeout = 42;
    const ActionContext before = context;
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id worker;
    ::testing::internal::CaptureStdout();
    const ActionResult result = run_silent_with(
        RuntimeBuilder{},
        [&](const std::string& folder, ActionContext copy, const std::string& kind, bool force) {
            worker = std::this_thread::get_id();
            EXPECT_EQ(folder, "/extract");
            EXPECT_EQ(kind, "PreInstall");
            EXPECT_TRUE(force);
            EXPECT_EQ(copy.inventory.inventory_timeout, 42u);
            copy.inventory.inventory_timeout = 7;  // must not reach the flow's record
            return ActionResult{173, "message"};
        },
        "PreInstall", "/extract", true, context);
    // Nobody watches a silent run: no progress dots.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, (ActionResult{173, "message"}));
    EXPECT_NE(worker, caller);
    EXPECT_EQ(context, before);
}

TEST(SilentContextRun, FailuresOfTheRunGiveCodeOne) {
    std::atomic<bool> ran{false};
    RuntimeBuilder impossible;
    // A worker stack larger than the whole user address space, whatever the overcommit policy.
    impossible.stack_size = size_t{1} << 48;
    EXPECT_EQ(run_silent_with(impossible,
                              [&](const std::string&, ActionContext, const std::string&, bool) {
                                  ran = true;
                                  return ActionResult{0, ""};
                              },
                              "Execution", "/f", false, ActionContext("en")),
              (ActionResult{1, ""}));
    EXPECT_FALSE(ran);

    EXPECT_EQ(run_silent_with(RuntimeBuilder{},
                              [](const std::string&, ActionContext, const std::string&, bool) -> ActionResult {
                                  throw std::runtime_error("module runner broke");
                              },
                              "Execution", "/f", false, ActionContext("en")),
              (ActionResult{1, ""}));
}
