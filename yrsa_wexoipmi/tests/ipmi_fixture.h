#pragma once

// Shared set-up of the IPMI library's tests: a fresh simulated controller, a recording command runner in force
// (so that no test ever runs lsmod or modprobe on this machine; by default every module is "loaded"), a scratch
// working folder, and after each test every session ended and the configuration reader emptied.

#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

class IpmiFixture : public ::testing::Test {
protected:
    IpmiFixture() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        char* cwd = ::getcwd(nullptr, 0);
        previous_cwd_ = cwd != nullptr ? cwd : ".";
        ::free(cwd);
        if (::chdir(scratch_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << scratch_.path();
    }
    ~IpmiFixture() override {
        WexoIPMISessionHandler::DestroyInstance();
        WexoLogger::Terminate();
        WexoIPMISession::XMLConfig().Release();
        WexoIPMISession::XMLConfig().SetConfigurationFileName(WexoString(kWexoIPMIConfigFileName));
        if (::chdir(previous_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_cwd_;
    }

    static _WexoIPMICommandData GetDeviceIdRecord(_WexoIPMIConfiguration* configuration = nullptr) {
        _WexoIPMICommandData record{};
        record.Configuration = configuration;
        record.RequestLength = 2;
        record.ResponseLength = 255;
        record.RequestBuffer[0] = 0x06;
        record.RequestBuffer[1] = 0x01;
        return record;
    }

    zpkg_test::ScratchDir scratch_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    std::string previous_cwd_;
};
