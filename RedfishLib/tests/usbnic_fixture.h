#pragma once

// Common ground of the USB NIC channel's tests: a scratch working folder with the module log open there, a fresh
// simulated controller with the USB NIC handlers, the scripted host network, a recording command runner (the IPMI
// library's module check runs nothing), an `lsmod` stub first on PATH, and the sleep recorder emptied.

#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/usbnic_host/usbnic_host.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace redfish_test {

// What Debian's lsmod prints: a heading, then one module a line.
inline const char* kLsmodWithUsbnet =
    "Module                  Size  Used by\n"
    "cdc_ether              24576  0\n"
    "usbnet                 61440  1 cdc_ether\n"
    "mii                    20480  1 usbnet\n";
inline const char* kLsmodWithoutUsbnet =
    "Module                  Size  Used by\n"
    "usbnet_extra           16384  0\n"
    "mii                    20480  0\n";

class UsbnicFixture : public ::testing::Test {
protected:
    UsbnicFixture() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        usbnic_host::install();
        zpkg_test::SleepRecorder::reset();
        char* cwd = ::getcwd(nullptr, 0);
        previous_cwd_ = cwd != nullptr ? cwd : ".";
        ::free(cwd);
        if (::chdir(scratch_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << scratch_.path();
        const char* path = std::getenv("PATH");
        previous_path_ = path != nullptr ? path : "/usr/bin:/bin";
        bin_ = scratch_.mkdir("bin");
        ::setenv("PATH", (bin_ + ":" + previous_path_).c_str(), 1);
        Lsmod(kLsmodWithUsbnet);
    }
    ~UsbnicFixture() override {
        interface_.reset();
        KlyvUsbnicIPMIHelper::DestroyInstance();
        WexoIPMISessionHandler::DestroyInstance();
        WexoLogger::Terminate();
        WexoIPMISession::XMLConfig().Release();
        WexoIPMISession::XMLConfig().SetConfigurationFileName(WexoString(kWexoIPMIConfigFileName));
        ::setenv("PATH", previous_path_.c_str(), 1);
        if (::chdir(previous_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_cwd_;
    }

    // The lsmod stub prints this text.
    void Lsmod(const std::string& text) {
        const std::string stub = bin_ + "/lsmod";
        ASSERT_EQ(sysio::write_file(stub, "#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\n"), 0);
        ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
    }

    // The controller accepts this build's IANA number and client block unless a test says other.
    static bmc_usbnic::State Accepting(bmc_usbnic::State state = {}) {
        state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
        return state;
    }

    // A controller in this state, the helper, and a fresh interface object (its constructor asks kind and
    // generation).
    KlyvImplUsbnicInterface& Interface(const bmc_usbnic::State& state = {}, const bmc_identity::State& identity = {}) {
        bmc_usbnic::install(Accepting(state), identity);
        EXPECT_TRUE(KlyvUsbnicIPMIHelper::CreateInstance());
        helper_ = KlyvUsbnicIPMIHelper::GetInstance();
        if (helper_ == nullptr) throw std::runtime_error("no helper");
        interface_ = std::make_unique<KlyvImplUsbnicInterface>(helper_);
        return *interface_;
    }

    // The USB NIC settings writes so far, as network function, command and data.
    static std::vector<bmc_sim::Bytes> Writes() { return bmc_usbnic::sent(bmc_usbnic::Query::SettingsWrite); }

    zpkg_test::ScratchDir scratch_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    std::string previous_cwd_;
    std::string previous_path_;
    std::string bin_;
    ModuleLog log_{scratch_};
    KlyvUsbnicIPMIHelper* helper_ = nullptr;
    std::unique_ptr<KlyvImplUsbnicInterface> interface_;
};

// Legacy settings writes, as the gateway sends them.
inline bmc_sim::Bytes ModeWrite(uint8_t mode) { return {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, mode}; }
inline bmc_sim::Bytes AddressWrite(uint8_t position, const std::string& text) {
    bmc_sim::Bytes bytes{0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, position, 0x00};
    for (size_t k = 0; k < 16; ++k) bytes.push_back(k < text.size() ? static_cast<uint8_t>(text[k]) : 0x00);
    return bytes;
}
inline const bmc_sim::Bytes kSubnetWrite{0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00};
inline const bmc_sim::Bytes kVlanWrite{0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00};

}  // namespace redfish_test
