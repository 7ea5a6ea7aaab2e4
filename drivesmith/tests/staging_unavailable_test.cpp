// The update driver linked as the Drivesmith executable links it today: the staging library's own rollback wrapper
// (over the simulated management controller) and the copy that reports itself unavailable. A library that cannot
// come up fails the rollback copy with its own number, and nothing else changes.
#include "drivesmith/drivesmith_update.h"

#include "drivesmith/tests/fake_families.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/host_facts/fixture_host.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using drivesmith_test::CwdGuard;
using drivesmith_test::Ids;
using drivesmith_test::MakeFamilies;

namespace {

TEST(StagingUnavailable, TheRollbackCopyFailsWithTheLibraryNumberAndTheDrivesKeepTheirResults) {
    zpkg_test::RecordingCommandRunner runner;
    zpkg_test::ScopedCommandRunner runnerGuard(runner);
    bmc_sim::controller().reset();
    bmc_staging::staging().reset();
    // No IPMI device node: the library cannot come up.
    bmc_sim::controller().set_nodes({});
    // The library's shutdown removes its rule files: from a fixture tree, never from this machine.
    zpkg_test::ScratchDir hostTree;
    zpkg_test::FixtureHost host(hostTree, std::nullopt, std::string("Linux"));
    zpkg_test::ScratchDir module;
    CwdGuard cwd(module.path());
    CLogger::GetInstance()->CloseHandle();
    CLogger::GetInstance()->Initialize(module / "module.log");
    zpkg_test::PackageXml package;
    package.devices.push_back(zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
    zpkg_test::write_package_xml(module.path(), package);
    zpkg_test::write_file(module / "payload/fw.bin", "image");
    zpkg_test::write_file(module / "qulmdebuglog", "");

    std::vector<std::string> journal;
    {
        CDrivesmithUpdate driver(module / "update.xml",
                                 MakeFamilies(journal, {{.serial = "C1", .ids = Ids("a826", "221c", "144d", "1f0a"),
                                                         .coldPowerCycle = true}}),
                                 module.path() + "/");
        driver.Update();
    }
    CLogger::GetInstance()->CloseHandle();

    EXPECT_EQ(zpkg_test::read_file(module / "update.xml"),
              drivesmith_test::kUpdateHead +
                  drivesmith_test::UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "C1", true,
                                               "Firmware update is successful.") +
                  drivesmith_test::kUpdateTail);
    const std::string log = zpkg_test::read_file(module / "module.log");
    EXPECT_THAT(log, HasSubstr("ERROR: Populating the rollback partition is failed with error code 46"));
    EXPECT_FALSE(zpkg_test::exists(module / "rollback_attempt.txt"));
    const std::string trakoLog = zpkg_test::read_file(module / "TRAKO_DBG.log");
    EXPECT_THAT(trakoLog, HasSubstr(": Loading or Intialization of Wexo IPMI Library Failed\n"));
    EXPECT_THAT(trakoLog, HasSubstr(": Could not create Secure Kobal object\n"));
    EXPECT_EQ(pWexoIPMILibHandle, nullptr) << "the wrapper that could not be made released the IPMI library";
    EXPECT_TRUE(bmc_staging::staging().journal().empty());
}

}  // namespace
