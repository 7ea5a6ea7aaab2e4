// The kernel-module check through the command-runner seam: the exact commands, their order, and the unloading
// owed (each after a pause) when this object had to load modules.
#include "yrsa_wexoipmi/ipmi_driver_manager.h"

#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"
#include "yrsa_wexoipmi/tests/ipmi_fixture.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using zpkg_test::RecordingCommandRunner;

// The recording runner is given and asked for whole command texts, so these strings must match the
// manager's commands exactly, including the space at the end.
const std::string kLsmodMsgHandler = "lsmod 2>/dev/null | grep ipmi_msghandler > /dev/null 2>&1 ";
const std::string kLsmodDevIntf = "lsmod 2>/dev/null | grep ipmi_devintf > /dev/null 2>&1 ";
const std::string kLsmodSI = "lsmod 2>/dev/null | grep ipmi_si > /dev/null 2>&1 ";

// One starting state of the host and the full list of commands it must lead to. A module in
// missing but not in failingLoads is loaded successfully.
struct ModuleCase {
    const char* name;
    std::vector<std::string> missing;       // lsmod finds these not
    std::vector<std::string> failingLoads;  // modprobe fails for these
    int expected;
    std::vector<std::string> commands;  // everything run, including the unloading at the end
    // One pause belongs to each rmmod, so this number has to equal the count of rmmod entries in
    // commands.
    size_t pauses;                      // 3-second pauses before the rmmod commands
};

class DriverManagerModules : public IpmiFixture, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(DriverManagerModules, RunsTheChecksLoadsAndOwedUnloads) {
    const ModuleCase& c = GetParam();
    // 256 is the wait status of a process that exited with 1, since the exit code sits in the
    // second byte. For the grep pipeline it means not found, for modprobe a failed load.
    for (const auto& module : c.missing) runner_.respond_to("lsmod 2>/dev/null | grep " + module + " > /dev/null 2>&1 ", 256);
    for (const auto& module : c.failingLoads) runner_.respond_to("modprobe " + module + " > /dev/null 2>&1 ", 256);
    {
        // The unloading is done by the destructor, so the manager has to leave this scope before
        // the commands and pauses are compared.
        DriverManager manager;
        EXPECT_EQ(manager.IsIPMIDriverAvailable(), c.expected);
    }
    EXPECT_EQ(runner_.texts(), c.commands);
    for (const auto& call : runner_.calls()) EXPECT_TRUE(call.shell) << call.text;
    // The parentheses matter: they build a list of c.pauses entries of 3000, where braces would
    // build a list of the two numbers.
    EXPECT_EQ(bmc_sim::controller().sleeps_ms(), std::vector<uint64_t>(c.pauses, 3000));
}

// All three checks come before the first load, and unloading runs in the reverse order of loading.
// A load that failed is still followed by its rmmod. The result is 1 only when all three are
// missing and no load works; with two missing and one loaded it is still 0. That last case runs 3
// checks, 3 loads and 3 unloads.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverManagerModules,
    ::testing::Values(
        ModuleCase{"AllPresent", {}, {}, 0, {kLsmodMsgHandler, kLsmodDevIntf, kLsmodSI}, 0},
        ModuleCase{"SiMissingAndItsLoadFails",
                   {"ipmi_si"},
                   {"ipmi_si"},
                   0,
                   {kLsmodMsgHandler, kLsmodDevIntf, kLsmodSI, "modprobe ipmi_si > /dev/null 2>&1 ",
                    "rmmod ipmi_si > /dev/null 2>&1 "},
                   1},
        ModuleCase{"TwoMissingOneLoads",
                   {"ipmi_devintf", "ipmi_si"},
                   {"ipmi_devintf"},
                   0,
                   {kLsmodMsgHandler, kLsmodDevIntf, kLsmodSI, "modprobe ipmi_devintf > /dev/null 2>&1 ",
                    "modprobe ipmi_si > /dev/null 2>&1 ", "rmmod ipmi_si > /dev/null 2>&1 ",
                    "rmmod ipmi_devintf > /dev/null 2>&1 "},
                   2},
        ModuleCase{"AllMissingAndEveryLoadFails",
                   {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"},
                   {"ipmi_msghandler", "ipmi_devintf", "ipmi_si"},
                   1,
                   {kLsmodMsgHandler, kLsmodDevIntf, kLsmodSI, "modprobe ipmi_msghandler > /dev/null 2>&1 ",
                    "modprobe ipmi_devintf > /dev/null 2>&1 ", "modprobe ipmi_si > /dev/null 2>&1 ",
                    "rmmod ipmi_si > /dev/null 2>&1 ", "rmmod ipmi_devintf > /dev/null 2>&1 ",
                    "rmmod ipmi_msghandler > /dev/null 2>&1 "},
                   3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpmiFixture, DriverManagerOnEsxAndEsxiHostsRunsNoCommand) {
    struct Host {
        std::optional<std::string> release;
        const char* kernel;
    };
    // Each host shows only one of the two signs, a release file with a Linux kernel name or a
    // VMkernel name without the file, so either alone has to be enough.
    for (const Host& host : {Host{"VMware ESX 4.1.0 (Kinkaid)\n", "Linux"}, Host{std::nullopt, "VMkernel"}}) {
        zpkg_test::ScratchDir root;
        if (host.release) zpkg_test::write_file(root / "etc/vmware-release", *host.release);
        std::string kernel = host.kernel;
        // Stands in for uname. The record is cleared first and the copy leaves out the last byte,
        // so the name is terminated at any length.
        WexoHostFacts facts(root.path(), [kernel](struct utsname* name) {
            std::memset(name, 0, sizeof(*name));
            std::strncpy(name->sysname, kernel.c_str(), sizeof(name->sysname) - 1);
            return 0;
        });
        const WexoHostFacts* previous = InstallHostFacts(&facts);
        // With every command failing, a manager that did check the modules would return 1, so the
        // expected 0 can't come from a lucky answer.
        runner_.respond([](const zpkg_test::CommandCall&) { return 256; });  // nothing loaded, nothing loadable
        {
            DriverManager manager;
            EXPECT_EQ(manager.IsIPMIDriverAvailable(), 0) << kernel;
        }
        // The previous facts are put back before the local object goes away at the end of the
        // round, but after the manager's destructor, which must also see the ESX host and unload
        // nothing.
        InstallHostFacts(previous);
        EXPECT_TRUE(runner_.calls().empty()) << kernel;
    }
}

// Every command fails, so Initialize has to stop at the module check, before any attempt to open
// the device.
TEST_F(IpmiFixture, InitializeReturns1WithoutOpeningTheDeviceWhenNoModuleCanBeLoaded) {
    runner_.respond([](const zpkg_test::CommandCall&) { return RecordingCommandRunner::exited(1); });
    WexoIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.Initialize(nullptr), 1u);
    EXPECT_EQ(bmc_sim::controller().open_attempts(), 0u);
    EXPECT_EQ(runner_.texts().back(), "rmmod ipmi_msghandler > /dev/null 2>&1 ") << "the owed unloading still runs";
}

// Only ipmi_si is reported as not loaded, so one rmmod is owed. It has run by the time Initialize
// returns, while the descriptor is still open.
TEST_F(IpmiFixture, InitializeUnloadsWhatItLoadedOnlyAfterTheDeviceIsOpen) {
    runner_.respond_to(kLsmodSI, 256);
    WexoIPMIInterfaceImpl ipmi;
    EXPECT_EQ(ipmi.Initialize(nullptr), 0u);
    EXPECT_EQ(runner_.texts().back(), "rmmod ipmi_si > /dev/null 2>&1 ");
    EXPECT_EQ(bmc_sim::controller().opened_nodes().size(), 1u);
    EXPECT_EQ(bmc_sim::controller().open_descriptors(), 1u) << "the session keeps its device open";
}

TEST_F(IpmiFixture, NoMessageOfTheModuleToolsReachesStandardError) {
    // Through the real shell, with module tools that complain as today's kmod does on a host without
    // /proc/modules and without the modules; stubs first on PATH, so this machine's modules are never touched.
    zpkg_test::ScratchDir bin;
    zpkg_test::write_script(bin / "lsmod",
                            "echo \"lsmod: ERROR: could not open '/proc/modules': No such file or directory\" >&2\n"
                            "exit 1");
    for (const char* tool : {"modprobe", "rmmod"})
        zpkg_test::write_script(bin / tool, std::string("echo \"") + tool + ": FATAL: Module $1 not found.\" >&2\n"
                                                                          "exit 1");
    const char* path = std::getenv("PATH");
    const std::string savedPath = path != nullptr ? path : "";
    // The stubs go in front and the old path stays behind them, because the shell still has to
    // find grep.
    setenv("PATH", (bin.path() + ":" + savedPath).c_str(), 1);
    // Null takes the recording runner out so that the commands really run; the returned pointer is
    // kept to put it back afterwards.
    ICommandRunner* recording = InstallCommandRunner(nullptr);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Neither of the manager's results, so a value that was never assigned could not pass for one.
    int result = -1;
    {
        DriverManager manager;
        result = manager.IsIPMIDriverAvailable();
    }
    // Read only after the manager is gone, so that messages of the rmmod commands in its
    // destructor are captured too. The capture works on the descriptors and therefore includes
    // what child processes write.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    InstallCommandRunner(recording);
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(result, 1) << "nothing loaded and nothing loadable";
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

}  // namespace
