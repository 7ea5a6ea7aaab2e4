// The hardware-access component and the usb_storage module, reached through CPlatformLayer as callers reach them:
// commands go to a recording runner, host facts come from a fixture tree.
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/zpkg_test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <csignal>
#include <optional>
#include <ostream>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zpkg_test::CommandCall;
using zpkg_test::FixtureHost;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::ScopedCommandRunner;
using zpkg_test::ScratchDir;

namespace {

// A real shared object, copied under whatever component library name a test needs. It has to be
// loadable: a text file under the right name does not count as the component (see
// ANonLibraryInTheFolderIsNotTheComponent).
const std::string kAnyLibrary = std::string(zpkg_test::kBinDir) + "/libyrsa_platform_probe_lib.so";
// The tests run from the build's bin folder, so that is where the install script is looked for.
const std::string kScript = std::string(zpkg_test::kBinDir) + "//qulmtulseninstall.sh";

// Program calls are recorded as an argument list without a shell and compared by text, so the path
// must match what the component builds, down to the doubled slash.
const CommandCall kInstall = RecordingCommandRunner::program({kScript, "install"});
const CommandCall kUninstall = RecordingCommandRunner::program({kScript, "uninstall"});
// The text must match to the blank, including the two before the redirection. It is also the key
// under which a test scripts the status: if the two drift apart, the lookup misses, the command
// answers 0 and the module counts as built into the kernel.
const CommandCall kBuiltin = RecordingCommandRunner::shell(
    "grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1");
// A pipeline ends with the status of its last command, so this is grep's answer: 0 when the module
// is listed as loaded, non-zero when it is not.
const CommandCall kLsmod = RecordingCommandRunner::shell("lsmod | grep usb_storage  > /dev/null 2>&1");
const CommandCall kModprobe = RecordingCommandRunner::shell("modprobe usb_storage  > /dev/null 2>&1");
// Expected only after a check whose own modprobe brought the module in; a module that was found
// loaded stays loaded.
const CommandCall kRmmod = RecordingCommandRunner::shell("rmmod usb_storage  > /dev/null 2>&1");

// Puts a copy of a loadable library where the component keeps its IPMI library on the fixture host.
void place_component_library(const ScratchDir& tree, const std::string& relativePath) {
    // copy_file creates no folders, so the path down to the library is made first.
    std::filesystem::create_directories(std::filesystem::path(tree / relativePath).parent_path());
    // Without an overwrite option copy_file throws when the target exists, so a path can be placed
    // once per tree.
    std::filesystem::copy_file(kAnyLibrary, tree / relativePath);
}

// The install count and the module check last as long as the process (one package run installs once for all its
// callers). The cases may share one process, so each starts with what a fresh process has and leaves that behind.
void reset_to_process_start() {
    // A count left at 1 by an earlier case would make the next first install skip the script.
    CLinuxImpl::nZarnInstallRefCount = 0;
    CLinuxImpl::bZarnAlreadyInstalled = false;
    // The three flags below are the module check's memory. Left set, they could hand a later case
    // an earlier answer, or have it unload a module it never loaded.
    CLinuxImpl::bUSBBlocklistCheckDone = false;
    CLinuxImpl::bUSBDriverLoadedByQulm = false;
    CLinuxImpl::bUSBDriverNotLoaded = false;
}

// A host without the component (unless a test places it), commands answered by script: each command text gets
// its list of statuses in turn, the last one repeating; unlisted commands succeed.
class HardwareAccess : public ::testing::Test {
protected:
    // Replaces the whole list for that command, so a second call in mid-test starts the sequence
    // afresh. The values are raw wait statuses, not exit codes: exited(1) is 256, while a bare 9
    // means killed by signal 9.
    void script(const CommandCall& call, std::vector<int> statuses) { answers_[call.text] = std::move(statuses); }
    void host(std::optional<std::string> release, std::optional<std::string> sysname) {
        // emplace destroys the previous fixture host before it builds the new one, so a test can
        // override the default from SetUp. No release stands for a host without that file, no
        // sysname for a uname that fails.
        host_.emplace(tree, std::move(release), std::move(sysname));
    }

    void SetUp() override {
        reset_to_process_start();
        // The recorder is shared by the whole process, so waits of an earlier test would otherwise
        // turn up in this one's list.
        zpkg_test::SleepRecorder::reset();
        host(std::nullopt, "Linux");
        // The lookup happens when a command is run, not here, so statuses scripted later in the
        // test body still take effect.
        runner.respond([this](const CommandCall& call) {
            auto it = answers_.find(call.text);
            if (it == answers_.end() || it->second.empty()) return 0;
            int status = it->second.front();
            // A status is used up only while another follows it. With {256, 0} the first call gets
            // 256 and shrinks the list to {0}; the second and all later calls get 0.
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            return status;
        });
    }
    void TearDown() override { reset_to_process_start(); }

    ScratchDir tree;
    RecordingCommandRunner runner;
    // Declared after runner, so it is destroyed first, while the runner it was given still exists.
    ScopedCommandRunner scoped{runner};

private:
    // The host is built on tree, so it is declared after it and torn down before that folder goes.
    std::optional<FixtureHost> host_;
    std::map<std::string, std::vector<int>> answers_;
};

// ---- the component

TEST_F(HardwareAccess, OnlyTheFirstInstallAndTheLastUninstallRunTheScript) {
    EXPECT_FALSE(CPlatformLayer::isZarnInstalled());
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall));

    // Takes the count from 2 to 1. One caller still needs the component, so the script must not
    // run yet.
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall));
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kUninstall));

    // One uninstall too many runs nothing, and leaves the next install to install again.
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kUninstall));
    // Had the surplus uninstall taken the count to -1, this install would only bring it back to 0
    // and the script would not run.
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kUninstall, kInstall));
}

struct FailedInstallCase {
    const char* name;
    // A raw wait status. InstallZarn does not pass it on: whatever the failure was, it returns 1.
    int installStatus;
};

// Without this overload GoogleTest would show the parameter as raw bytes in its messages.
void PrintTo(const FailedInstallCase& c, std::ostream* os) { *os << c.name; }

// HardwareAccess already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class FailedInstall : public HardwareAccess, public ::testing::WithParamInterface<FailedInstallCase> {};

TEST_P(FailedInstall, IsNotCountedSoTheNextInstallRunsTheScriptAgain) {
    script(kInstall, {GetParam().installStatus, 0});
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 1);
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kInstall));
    // The one counted install is undone by one uninstall.
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kInstall, kUninstall));
}

TEST_P(FailedInstall, HasNothingForAnUninstallToUndo) {
    // Only installs draw from this list, so the uninstall between the two failures does not shift
    // it. The third install gets the 0.
    script(kInstall, {GetParam().installStatus, GetParam().installStatus, 0});
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 1);
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 1);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kInstall));
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kInstall, kInstall));
}

// exited(2) is 2 << 8 = 512, while a bare 9 holds the signal in the low bits and an exit code of
// 0. Code that looked at the exit code alone would take the killed script for a success.
INSTANTIATE_TEST_SUITE_P(Cases, FailedInstall,
                         ::testing::Values(FailedInstallCase{"ScriptExitsNonZero", RecordingCommandRunner::exited(2)},
                                           FailedInstallCase{"ScriptKilled", 9}),
                         [](const auto& info) { return info.param.name; });

// The uninstall's result, in its return value and in the module log: a script that failed (whatever way) never
// reads as "uninstalled", for the component may be left half removed.
struct UninstallCase {
    const char* name;
    int status;
    int result;
    const char* logged;  // the module log's line for it
};

void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.name; }

class Uninstall : public HardwareAccess, public ::testing::WithParamInterface<UninstallCase> {
protected:
    void SetUp() override {
        HardwareAccess::SetUp();
        // An open logger ignores a further Initialize and keeps its first file, so it is closed
        // before the log moves into this test's folder.
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(tree / "module.log");
    }
    void TearDown() override {
        // The logger outlives the test. Left open, it would hold on to a file in a folder that is
        // about to be removed.
        CLogger::GetInstance()->CloseHandle();
        HardwareAccess::TearDown();
    }
};

TEST_P(Uninstall, IsReportedAndLoggedAsItEnded) {
    const UninstallCase& c = GetParam();
    // The install is not scripted and so succeeds, which brings the count to 1; otherwise the
    // uninstall would never reach its script.
    script(kUninstall, {c.status});
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), c.result);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall, kUninstall));
    CLogger::GetInstance()->CloseHandle();
    const std::string log = zpkg_test::read_file_or_empty(tree / "module.log");
    // The newline belongs to the expected text, so "exited with 1" cannot be met by a longer
    // number such as 12.
    EXPECT_THAT(log, ::testing::HasSubstr("CLinuxImpl::UninstallZarn() " + std::string(c.logged) + "\n"));
    // The success text is not part of the failure text, as "uninstalled" and "uninstallation"
    // differ after "uninstall". The check therefore catches a success line written next to the
    // failure.
    if (c.result != 0) {
        EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Zarn uninstalled"))) << log;
    }
}

// 256 must be logged as exit code 1, and the bare SIGPIPE as signal 13. The last two statuses
// describe no ending of the script at all, so each needs its own message instead of an exit code
// or signal number.
INSTANTIATE_TEST_SUITE_P(
    Ends, Uninstall,
    ::testing::Values(
        UninstallCase{"Done", 0, 0, "Zarn uninstalled"},
        UninstallCase{"ScriptFails", RecordingCommandRunner::exited(1), 1,
                      "Zarn uninstallation failed: the install script exited with 1"},
        UninstallCase{"ScriptKilledBySigpipe", SIGPIPE, 1,
                      "Zarn uninstallation failed: the install script was ended by signal 13"},
        UninstallCase{"ScriptNotStarted", kCommandNotStartedStatus, 1,
                      "Zarn uninstallation failed: the install script could not be started"},
        UninstallCase{"StatusUnread", sysio::kUnreadWaitStatus, 1,
                      "Zarn uninstallation failed: the install script's end could not be read"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PresentCase {
    const char* name;
    const char* sysname;
    const char* libraryPath;  // below the fixture tree
};

void PrintTo(const PresentCase& c, std::ostream* os) { *os << c.name; }

class ComponentAlreadyInstalled : public HardwareAccess, public ::testing::WithParamInterface<PresentCase> {};

// This process installed nothing, so it may remove nothing: the uninstall returns 0 and leaves
// alone the copy the host already had.
TEST_P(ComponentAlreadyInstalled, IsNeitherInstalledNorRemoved) {
    host(std::nullopt, GetParam().sysname);
    place_component_library(tree, GetParam().libraryPath);
    EXPECT_TRUE(CPlatformLayer::isZarnInstalled());
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_EQ(CPlatformLayer::UninstallZarn(), 0);
    EXPECT_THAT(runner.calls(), IsEmpty());
}

// The sysname picks the folder, with letter case ignored ("vmKernel" works like "VMkernel"), and
// either of the two library names in it is enough.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ComponentAlreadyInstalled,
    ::testing::Values(PresentCase{"Linux", "Linux", "opt/zorv/qulm64/lib/libtilqipm.so"},
                      PresentCase{"LinuxWith64BitName", "Linux", "opt/zorv/qulm64/lib/libtilqipm64.so"},
                      PresentCase{"VMkernelFolder", "VMkernel", "scratch/opt/zorv/qulm/lib/libtilqipm.so"},
                      PresentCase{"VMkernelInAnyCase", "vmKernel", "scratch/opt/zorv/qulm/lib/libtilqipm64.so"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareAccess, OnVMkernelOnlyTheVMkernelFolderCounts) {
    host(std::nullopt, "VMkernel");
    // This folder would count on a Linux host. Here the lookup goes elsewhere and finds nothing,
    // so the script runs.
    place_component_library(tree, "opt/zorv/qulm64/lib/libtilqipm.so");
    EXPECT_FALSE(CPlatformLayer::isZarnInstalled());
    EXPECT_EQ(CPlatformLayer::InstallZarn(), 0);
    EXPECT_THAT(runner.calls(), ElementsAre(kInstall));
}

TEST_F(HardwareAccess, ANonLibraryInTheFolderIsNotTheComponent) {
    zpkg_test::write_file(tree / "opt/zorv/qulm64/lib/libtilqipm.so", "not an ELF file");
    EXPECT_FALSE(CPlatformLayer::isZarnInstalled());
}

TEST_F(HardwareAccess, ComponentLibrariesLoadFromTheFolderOrTheSearchPath) {
    place_component_library(tree, "opt/zorv/qulm64/lib/libother.so");
    // Other files in the component's folder can be loaded too, not just the two names that mark it
    // as installed.
    void* handle = CPlatformLayer::LoadZarnLibrary("libother.so");
    EXPECT_NE(handle, nullptr);
    CPlatformLayer::FreeLibrary(handle);
    // Not in the folder: the loader's search path is asked, which knows the C library but not this name.
    handle = CPlatformLayer::LoadZarnLibrary("libc.so.6");
    EXPECT_NE(handle, nullptr);
    CPlatformLayer::FreeLibrary(handle);
    EXPECT_EQ(CPlatformLayer::LoadZarnLibrary("libno-such-zarn-part.so"), nullptr);
}

// ---- the usb_storage module

struct HostCase {
    const char* name;
    // Without a value there is no release file, which is a different case from an empty one.
    std::optional<std::string> release;
    std::optional<std::string> sysname;
    bool skipsTheCheck;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class UsbCheckByHost : public HardwareAccess, public ::testing::WithParamInterface<HostCase> {};

// The three commands are scripted to fail, so a host that is not skipped goes through the full
// chain and ends up blocklisted. A skipped host answers false without a command, so the two
// outcomes cannot be confused.
TEST_P(UsbCheckByHost, RunsNoModuleCommandOnEsxOrEsxi) {
    host(GetParam().release, GetParam().sysname);
    script(kBuiltin, {RecordingCommandRunner::exited(1)});
    script(kLsmod, {RecordingCommandRunner::exited(1)});
    script(kModprobe, {RecordingCommandRunner::exited(1)});
    if (GetParam().skipsTheCheck) {
        EXPECT_FALSE(CPlatformLayer::isUSBblocklisted());
        EXPECT_THAT(runner.calls(), IsEmpty());
    } else {
        EXPECT_TRUE(CPlatformLayer::isUSBblocklisted());
        EXPECT_THAT(runner.calls(), ElementsAre(kBuiltin, kLsmod, kModprobe));
    }
}

// Only the first line of the release text counts, in any letter case. "VMware ESXi 5.0.0" begins
// with the very letters of "VMware ESX" and must still take the normal path, so a bare prefix test
// would not do. A VMkernel sysname is enough without a release file; a failing uname is treated
// like Linux.
INSTANTIATE_TEST_SUITE_P(
    Hosts, UsbCheckByHost,
    ::testing::Values(HostCase{"Linux", std::nullopt, "Linux", false},
                      HostCase{"UnameFails", std::nullopt, std::nullopt, false},
                      HostCase{"VMkernel", std::nullopt, "VMkernel", true},
                      HostCase{"VMkernelInAnyCase", std::nullopt, "VMKERNEL", true},
                      HostCase{"Esx41", "VMware ESX 4.1.0 (Kinkaid)\n", "Linux", true},
                      HostCase{"Esx41InAnyCase", "vMwArE eSx 4.1.0\n", "Linux", true},
                      HostCase{"Esx4", "VMware ESX 4.0.0\n", "Linux", true},
                      HostCase{"EsxServer3", "VMware ESX Server 3 (Dali)", "Linux", true},
                      HostCase{"EsxiFiveIsNotEsx", "VMware ESXi 5.0.0\n", "Linux", false},
                      HostCase{"EsxOnASecondLineOnly", "Other product\nVMware ESX 4.1.0\n", "Linux", false},
                      HostCase{"EmptyReleaseFile", "", "Linux", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareAccess, ModuleBuiltIntoTheKernelNeedsNoModuleTools) {
    // The grep is not scripted and returns 0, meaning that the module is in the built-in list.
    // This answer is not remembered, so the second call runs the grep again.
    EXPECT_FALSE(CPlatformLayer::isUSBblocklisted());
    EXPECT_FALSE(CPlatformLayer::isUSBblocklisted());
    EXPECT_THAT(runner.calls(), ElementsAre(kBuiltin, kBuiltin));
}

struct UsbCase {
    const char* name;
    // Answers of lsmod in turn: the first for the look before modprobe, the second for the look
    // after it.
    std::vector<int> lsmod;
    int modprobe;
    bool blocklisted;
    std::vector<CommandCall> commands;
    // What unloadUSB is expected to run; empty unless this process loaded the module.
    std::vector<CommandCall> unloadCommands;
};

void PrintTo(const UsbCase& c, std::ostream* os) { *os << c.name; }

class UsbCheck : public HardwareAccess, public ::testing::WithParamInterface<UsbCase> {};

// The module commands run once; later calls only repeat the built-in test and give the remembered answer, until
// unloadUSB unloads what this process loaded and forgets the check.
TEST_P(UsbCheck, RunsTheModuleCommandsOncePerCheck) {
    const UsbCase& c = GetParam();
    script(kBuiltin, {RecordingCommandRunner::exited(1)});
    script(kLsmod, c.lsmod);
    script(kModprobe, {c.modprobe});

    EXPECT_EQ(CPlatformLayer::isUSBblocklisted(), c.blocklisted);
    EXPECT_THAT(runner.calls(), ElementsAreArray(c.commands));
    EXPECT_EQ(CPlatformLayer::isUSBblocklisted(), c.blocklisted);
    std::vector<CommandCall> expected = c.commands;
    expected.push_back(kBuiltin);
    EXPECT_THAT(runner.calls(), ElementsAreArray(expected));

    CPlatformLayer::unloadUSB();
    expected.insert(expected.end(), c.unloadCommands.begin(), c.unloadCommands.end());
    EXPECT_THAT(runner.calls(), ElementsAreArray(expected));

    // The first check used the list up: {256, 0} is down to {0}, with which the next check would
    // find the module loaded and stop after one lsmod. Refilled, it must take the same path again,
    // which proves that unloadUSB cleared the memory.
    script(kLsmod, c.lsmod);
    CPlatformLayer::isUSBblocklisted();
    expected.insert(expected.end(), c.commands.begin(), c.commands.end());
    EXPECT_THAT(runner.calls(), ElementsAreArray(expected));
}

const int kFail = RecordingCommandRunner::exited(1);

// A modprobe that returns 0 is not trusted: in "StillMissingAfterModprobe" the second lsmod still
// fails, so the answer is blocklisted. A failed modprobe ends the check without that second look.
// Neither case counts as loaded by this process, so neither is followed by rmmod.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbCheck,
    ::testing::Values(UsbCase{"AlreadyLoaded", {0}, 0, false, {kBuiltin, kLsmod}, {}},
                      UsbCase{"LoadedByThisRun", {kFail, 0}, 0, false, {kBuiltin, kLsmod, kModprobe, kLsmod}, {kRmmod}},
                      UsbCase{"ModprobeFails", {kFail}, kFail, true, {kBuiltin, kLsmod, kModprobe}, {}},
                      UsbCase{"StillMissingAfterModprobe", {kFail}, 0, true, {kBuiltin, kLsmod, kModprobe, kLsmod}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareAccess, UnloadRetriesABusyModuleOnceASecond) {
    script(kBuiltin, {kFail});
    // Missing at first, present after modprobe: this makes the module count as loaded by this
    // process, without which unloadUSB would run no rmmod.
    script(kLsmod, {kFail, 0});
    script(kRmmod, {kFail, kFail, 0});
    EXPECT_FALSE(CPlatformLayer::isUSBblocklisted());
    CPlatformLayer::unloadUSB();
    EXPECT_THAT(runner.calls(), ElementsAre(kBuiltin, kLsmod, kModprobe, kLsmod, kRmmod, kRmmod, kRmmod));
    // Three tries with a wait between them make two waits, and none follows the success. They are
    // recorded rather than slept.
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_ms(), ElementsAre(1000, 1000));
    // Forgotten: a second unload has nothing to do.
    CPlatformLayer::unloadUSB();
    EXPECT_EQ(runner.calls().size(), 7u);
}

TEST_F(HardwareAccess, UnloadWithoutAnEarlierLoadRunsNothing) {
    CPlatformLayer::unloadUSB();
    EXPECT_THAT(runner.calls(), IsEmpty());
}

}  // namespace
