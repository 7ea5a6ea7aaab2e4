#pragma once

// Shared set-up of the staging library's tests: a scratch working folder (where TRAKO_DBG.log and the debug marker
// live), a fresh simulated controller with the staging handlers, a recording command runner in force (so the IPMI
// library's driver check never runs lsmod or modprobe here), an empty sleep record and the library's process-wide
// state back at its start: debug log closed, request records zero, no IPMI library instance.

#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_staging/bmc_staging.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/trako_debug_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

class TrakoFixture : public ::testing::Test {
protected:
    TrakoFixture() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        bmc_staging::staging().reset();
        zpkg_test::SleepRecorder::reset();
        IPMIReqBuf = _WexoIPMICommandData{};
        PollReqBuf = _WexoIPMICommandData{};
        char* cwd = ::getcwd(nullptr, 0);
        previous_cwd_ = cwd != nullptr ? cwd : ".";
        std::free(cwd);
        if (::chdir(work_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << work_.path();
    }
    ~TrakoFixture() override {
        ReleaseWexoIPMILibrary();
        closeKobalDebugLog();
        if (::chdir(previous_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_cwd_;
    }

    // Puts the debug marker into the working folder: the next secureKobal opens TRAKO_DBG.log.
    void enableDebugLog() const { zpkg_test::write_file(work_ / "qulmdebuglog", ""); }
    std::string debugLog() const { return zpkg_test::read_file_or_empty(work_ / "TRAKO_DBG.log"); }

    zpkg_test::ScratchDir work_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    std::string previous_cwd_;
};
