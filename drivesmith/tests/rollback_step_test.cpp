// The update driver's rollback step with the staging library the executable links, over the simulated management
// controller: whatever the library answers, the failure is logged with its number and the drives keep the results
// their adapters recorded.
#include "drivesmith/drivesmith_update.h"

#include "drivesmith/tests/fake_families.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/bmc_kobal/stage_update.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using drivesmith_test::CwdGuard;
using drivesmith_test::Ids;
using drivesmith_test::MakeFamilies;

namespace {

// One row of the table: controller prepares the simulated controller, result is the number the
// driver must log, and marker says whether an empty rollback_attempt.txt must remain. trakoLines
// are searched one by one, so their order in the log is not checked.
struct StepCase {
    const char* name;
    std::function<void()> controller;
    bool coldPowerCycle;
    int32_t result;
    bool marker;  // rollback_attempt.txt is left, empty
    std::vector<const char*> trakoLines;
    // Command bytes (0xA2: the sub-command) of what the controller received, in order; empty: not checked.
    std::vector<std::pair<uint8_t, uint8_t>> requests;
};

// GoogleTest calls this for the parameter in its messages; without it the row would be printed as
// raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class RollbackStep : public ::testing::TestWithParam<StepCase> {
protected:
    // The simulators, kobalPartInfo and GenerationType live for the whole process, so each is put
    // back to a start state before a case runs. The store is reset onto store_, which exists by
    // then because members are built before the constructor body.
    RollbackStep() : runnerGuard_(runner_), host_(hostTree_, std::nullopt, std::string("Linux")) {
        bmc_sim::controller().reset();
        bmc_staging::staging().reset();
        bmc_kobal::kobal_store().reset(store_.path());
        bmc_kobal::stage_update().reset();
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
    }
    // Puts the two globals back so that a later test in the same process does not inherit what
    // this case left in them.
    ~RollbackStep() override {
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
    }

    // Declaration order matters: the guard is built from runner_ and destroyed before it, and
    // host_ is built from hostTree_ in the same way.
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runnerGuard_;
    zpkg_test::ScratchDir store_;
    // The library's shutdown removes its rule files: from a fixture tree, never from this machine.
    zpkg_test::ScratchDir hostTree_;
    zpkg_test::FixtureHost host_;
    zpkg_test::ScratchDir module_;
};

TEST_P(RollbackStep, LogsTheLibrarysNumberAndKeepsTheDriveResults) {
    const StepCase& c = GetParam();
    // Runs after the fixture's constructor has reset the simulators; in the other order the reset
    // would wipe the case's settings.
    c.controller();
    // The module directory stays the working directory until the end of the test; TRAKO_DBG.log
    // and rollback_attempt.txt are looked for there afterwards.
    CwdGuard cwd(module_.path());
    // The logger is a single instance, so a file still open from an earlier test is closed before
    // it is pointed at this case's log.
    CLogger::GetInstance()->CloseHandle();
    CLogger::GetInstance()->Initialize(module_ / "module.log");
    // The package gives the four ids in upper case and the fake drive reports them in lower case.
    // They must still match, and update.xml is expected to carry the lower-case form.
    zpkg_test::PackageXml package;
    package.devices.push_back(zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
    zpkg_test::write_package_xml(module_.path(), package);
    zpkg_test::write_file(module_ / "payload/fw.bin", "image");
    zpkg_test::write_file(module_ / "qulmdebuglog", "");

    std::vector<std::string> journal;
    {
        // The inner block ends the driver's life before the log is closed and the results are
        // read.
        CDrivesmithUpdate driver(module_ / "update.xml",
                                 MakeFamilies(journal, {{.serial = "C1", .ids = Ids("a826", "221c", "144d", "1f0a"),
                                                         .coldPowerCycle = c.coldPowerCycle}}),
                                 module_.path() + "/");
        driver.Update();
    }
    CLogger::GetInstance()->CloseHandle();

    // The whole file is compared: the drive must stay successful in every case although the
    // rollback step fails in each of them.
    EXPECT_EQ(zpkg_test::read_file(module_ / "update.xml"),
              drivesmith_test::kUpdateHead +
                  drivesmith_test::UpdateEntry("144d", "a826", "1f0a", "221c", "Ent NVMe 1.6TB", "C1", true,
                                               "Firmware update is successful.") +
                  drivesmith_test::kUpdateTail);
    const std::string log = zpkg_test::read_file(module_ / "module.log");
    // The closing newline pins the whole number: with result 20, a logged 200 would not match.
    EXPECT_THAT(log, HasSubstr("ERROR: Populating the rollback partition is failed with error code " +
                               std::to_string(c.result) + "\n"));
    struct stat marker {};
    // st_size is read only once stat has succeeded, and a marker counts only if it is empty.
    const bool markerLeft = ::stat((module_ / "rollback_attempt.txt").c_str(), &marker) == 0 && marker.st_size == 0;
    EXPECT_EQ(markerLeft, c.marker);
    const std::string trakoLog = zpkg_test::read_file(module_ / "TRAKO_DBG.log");
    // The leading colon and the newline tie the text to the end of a log line, while whatever
    // stands before the colon may vary.
    for (const char* line : c.trakoLines) EXPECT_THAT(trakoLog, HasSubstr(std::string(": ") + line + "\n"));
    EXPECT_EQ(pWexoIPMILibHandle, nullptr) << "the wrapper released the IPMI library";
    EXPECT_FALSE(bmc_kobal::kobal_store().session_open());
    if (!c.requests.empty()) {
        std::vector<std::pair<uint8_t, uint8_t>> sent;
        // Number, order and sub-command must all agree, which is why the rows give 0x00 as the
        // second byte for 0xAD and 0xBD.
        for (const auto& entry : bmc_staging::staging().journal()) sent.emplace_back(entry.cmd, entry.sub());
        EXPECT_EQ(sent, c.requests);
    }
}

// The rows stop the step at different depths: 46 before a marker exists, 20 after two requests
// with the marker left, and -1 after the flag was set.
INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackStep,
    ::testing::Values(
        // No IPMI device node: the wrapper cannot be made, so no copy is tried and no marker is made.
        StepCase{"LibraryCannotComeUp", [] { bmc_sim::controller().set_nodes({}); }, true, 46, false,
                 {"Loading or Intialization of Wexo IPMI Library Failed", "Could not create Secure Kobal object"},
                 {}},
        StepCase{"TarselServer", [] { bmc_kobal::kobal_store().set_generation_code(0x60); }, false, 20, true,
                 {"Exiting doRollbackAndUpdate - this is Tarsel server [TRAKO_NOKOBALPRESENT]"},
                 {{0xAD, 0x00}, {0xBD, 0x00}}},
        // A Rastel server without the single-command method: the power cycle is registered, the copy refused.
        StepCase{"RastelWithoutTheSingleCommandMethod",
                 [] {
                     bmc_kobal::kobal_store().set_generation_code(0x30);
                     bmc_kobal::stage_update().set_capability(1);
                 },
                 true, -1, true,
                 {"Setting the SSM flag succeeded",
                  "Single IPMI command failed and system is Rastel. So Qulm can't proceed with rollback/staging"},
                 {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
