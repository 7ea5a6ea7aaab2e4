// USBDevice in this process: host type detection over fixture release files and a stand-in kernel name, and the
// host-command scans (arbitrator, SCSI generic driver) over scripted command output. The rule folders, the
// reload tools and the mounts are at fixed host paths: collector_session_test.cpp runs those in the namespace
// harness.
#include "PMDataCollector/usb_device.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zpkg_test::CommandCall;
using zpkg_test::FixtureHost;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::ScopedCommandRunner;
using zpkg_test::ScratchDir;

namespace {

// Each row is one host tree with the outcome expected of it. The types are written as plain
// numbers, so renumbering the host types fails these tests even where the names still compile.
struct HostCase {
    const char* name;
    std::map<std::string, std::string> files;  // host path (below the fixture root) -> content
    std::optional<std::string> sysname;
    int type;
    const char* logged;  // the detection's own line, or "" for the silent fallback
};

// The constructor runs the detection, which starts with setuid(0). Unless the process can become
// root the type stays -1 and the rows fail.
TEST(HostType, DetectedFromReleaseFilesAndTheKernelName) {
    // Some rows hold files of two hosts to pin the order of the tests: with both a Red Hat line
    // and etc/SuSE-release the answer is 0, not 1, because the Red Hat file is looked at first.
    // Type 0 is also the fallback, so only the logged line tells a detected Red Hat from a host
    // where nothing matched.
    const HostCase cases[] = {
        {"CentOS without gimbo-version", {{"etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, "Linux",
         12, "getLinuxOSVer CentOS found"},
        {"CentOS with a gimbo-version holding no version line falls through",
         {{"etc/redhat-release", "CentOS Linux release 7.9\n"}, {"gimbo-version", "BUILD=12\nOTHER=1\n"}}, "Linux", 0,
         ""},
        {"gimbo-version with its version line",
         {{"etc/redhat-release", "CentOS Linux release 7.9\n"}, {"gimbo-version", "X=1\nGIMBO_MAJOR_VERSION=3\n"}},
         "Linux", 9, "getLinuxOSVer: NEW VESK(Moskel) Found"},
        {"Red Hat before the rest", {{"etc/redhat-release", "Red Hat Enterprise Linux release 9.2\n"},
                                     {"etc/SuSE-release", "x\n"}},
         "Linux", 0, "getLinuxOSVer REDHAT found"},
        {"XenServer", {{"etc/redhat-release", "XenServer release 7.1.0\n"}}, "Linux", 4,
         "getLinuxOSVer Xenserver found"},
        {"ESX", {{"etc/vmware-release", "VMware ESX 4.0 (Kandinsky)\n"}}, "Linux", 6, "getLinuxOSVer: ESX Found"},
        {"other VMware release does not stop the detection",
         {{"etc/vmware-release", "VMware Workstation\n"}, {"etc/SuSE-release", "SUSE Linux Enterprise Server 11\n"}},
         "Linux", 1, "getLinuxOSVer: SLES Found"},
        {"VESK from /VERSION", {{"VERSION", "A=1\nGIMBO_MAJOR_VERSION=2\n"}}, "Linux", 5,
         "getLinuxOSVer: VESK(Gimbo) Found"},
        {"VESK from /VER_INFO", {{"VER_INFO", "MOSKEL_MAJOR_VERSION=6\n"}}, "Linux", 5,
         "getLinuxOSVer: VESK(Moskel) Found"},
        {"ESXi by kernel name, any letter case", {{"etc/redhat-release", "Red Hat\n"}}, "vmKERNEL", 14,
         "getLinuxOSVer: ESXi Found"},
        {"nothing matched", {}, "Linux", 0, ""},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tree;
        for (const auto& [path, content] : c.files) zpkg_test::write_file(tree / path, content);
        // The kernel name counts before the files: in the "vmKERNEL" row the Red Hat file is
        // present, yet type 14 is expected.
        FixtureHost host(tree, std::nullopt, c.sysname);
        RecordingCommandRunner runner;  // the arbitrator test of ESX/ESXi asks ps
        ScopedCommandRunner guard(runner);
        ::testing::internal::CaptureStderr();
        USBDevice device;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(device.GetOSType(), c.type);
        // Rows ending in the silent fallback have no line to look for. For the others the log must
        // carry the bare file name, which LogLine cuts out of the full source path.
        if (*c.logged != '\0') {
            EXPECT_THAT(log, HasSubstr(std::string("usb_device.cpp:")));
        }
        if (*c.logged != '\0') {
            EXPECT_THAT(log, HasSubstr(std::string(c.logged) + "\n"));
        }
        // No row scripts a running arbitrator, so the ESX and ESXi rows must come out usable too.
        EXPECT_TRUE(device.IsUsable());
    }
}

TEST(HostType, IsDetectedOncePerObject) {
    ScratchDir tree;
    zpkg_test::write_file(tree / "etc/redhat-release", "CentOS Linux release 8\n");
    FixtureHost host(tree, std::nullopt, "Linux");
    USBDevice device;
    ASSERT_EQ(device.GetOSType(), 12);
    // The host now says SLES; the object does not look again.
    std::remove((tree / "etc/redhat-release").c_str());
    zpkg_test::write_file(tree / "etc/SuSE-release", "SUSE\n");
    ::testing::internal::CaptureStderr();
    // The repeated call returns true at its first test, before it reads a file, and leaves only a
    // log line behind.
    EXPECT_TRUE(device.getLinuxOSVer());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(device.GetOSType(), 12);
    EXPECT_THAT(log, HasSubstr("getLinuxOSVer OS Version previously set\n"));
    // A fresh object starts at type -1 and reads the changed tree, where etc/SuSE-release is the
    // only release file left.
    EXPECT_EQ(USBDevice().GetOSType(), 1) << "a new object detects afresh";
}

// The arbitrator test scans ps output as "ps aux | grep -v grep | grep -q ..." (ESX) and "ps | grep -i -q ..."
// (ESXi) would.
TEST(UsbArbitrator, MakesTheDeviceUnusableOnlyOnEsxHostsWhereItRuns) {
    struct Case {
        const char* name;
        const char* release;  // etc/vmware-release, or null
        const char* sysname;
        const char* ps;
        bool usable;
        std::vector<std::string> command;  // ps as run, empty when none
    };
    // The ESX scan respects letter case and drops lines that hold "grep"; the ESXi scan ignores
    // case, so "VMware-USBArbitrator" counts. The Linux row has output that would match, which
    // shows that the host type is tested before ps is run.
    const Case cases[] = {
        {"ESXi, running in any letter case", nullptr, "VMkernel", "  1234  1234 VMware-USBArbitrator\n", false, {"ps"}},
        {"ESXi, not running", nullptr, "VMkernel", "  1 1 init\n  2 2 hostd\n", true, {"ps"}},
        {"ESX, running", "VMware ESX 4.0\n", "Linux", "root 77 0.0 /usr/lib/vmware/bin/vmware-usbarbitrator -t\n",
         false, {"ps", "aux"}},
        {"ESX, only a grep for it", "VMware ESX 4.0\n", "Linux",
         "root 90 0.0 grep vmware-usbarbitrator\nroot 1 0.0 init\n", true, {"ps", "aux"}},
        {"Linux never asks", nullptr, "Linux", "vmware-usbarbitrator\n", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tree;
        FixtureHost host(tree, c.release ? std::optional<std::string>(c.release) : std::nullopt, c.sysname);
        RecordingCommandRunner runner;
        // Whatever command is run gets this row's text and status 0, so the arguments have to be
        // checked separately below.
        runner.respond_output([&](const CommandCall&, std::string& out) {
            out = c.ps;
            return 0;
        });
        ScopedCommandRunner guard(runner);
        ::testing::internal::CaptureStderr();
        USBDevice device;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(device.IsUsable(), c.usable);
        // On ESX and ESXi this runs ps a second time, which is why only the first recorded call is
        // compared below. On Linux neither the constructor nor this call runs a command, so the
        // list must be empty.
        EXPECT_EQ(device.IsUsbArbitratorStopped(), c.usable ? 1 : 0);
        if (c.command.empty()) {
            EXPECT_THAT(runner.calls(), IsEmpty());
        } else {
            ASSERT_FALSE(runner.calls().empty());
            EXPECT_EQ(runner.calls()[0].argv, c.command);
        }
        // The log was collected before IsUsbArbitratorStopped ran, so this checks the
        // constructor's own message: present exactly when the device is unusable.
        EXPECT_EQ(log.find("usbarbitrator serice is running.. please stop it") != std::string::npos, !c.usable);
    }
}

// lsmod's table as the kernel lists it; "sg" must stand as a whole word, as grep -w sees it.
TEST(ScsiGenericDriver, IsLoadedWhenLsmodListsSgAsAWholeWord) {
    struct Case {
        const char* name;
        const char* lsmod;
        int status;
        bool loaded;
    };
    // "sd_mod,sg,libata" counts because a comma ends a word; "my_sg" and "sg2" do not, because the
    // underscore and digits belong to words. A program that could not be started leaves empty
    // output, which lists nothing.
    const Case cases[] = {
        {"own line", "Module                  Size  Used by\nsg                     40960  0\nsd_mod 1 2\n", 0, true},
        {"only as a user", "Module Size Used by\nscsi_mod 270336 3 sd_mod,sg,libata\n", 0, true},
        {"only as part of other names", "Module Size Used by\nsgx 1 0\nmy_sg 2 0\nsg2 1 0\n", 0, false},
        {"lsmod cannot be started", "", kCommandNotStartedStatus, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tree;
        FixtureHost host(tree, std::nullopt, "Linux");
        RecordingCommandRunner runner;
        runner.respond_output([&](const CommandCall&, std::string& out) {
            out = c.lsmod;
            return c.status;
        });
        ScopedCommandRunner guard(runner);
        USBDevice device;
        EXPECT_EQ(device.isSGDriverLoaded(), c.loaded);
        // The list must be exactly one call: on Linux the constructor runs no command, so lsmod
        // comes from isSGDriverLoaded alone.
        EXPECT_EQ(runner.calls(), (std::vector<CommandCall>{RecordingCommandRunner::program({"lsmod"})}));
    }

    // On ESXi the driver is never looked for.
    ScratchDir tree;
    FixtureHost host(tree, std::nullopt, "VMkernel");
    RecordingCommandRunner runner;
    ScopedCommandRunner guard(runner);
    USBDevice device;
    EXPECT_FALSE(device.isSGDriverLoaded());
    // The constructor has already asked ps on this host, so the calls are searched for lsmod
    // instead of being expected empty.
    for (const CommandCall& call : runner.calls()) EXPECT_NE(call.argv.at(0), "lsmod");
}

// The scripted host takes four looks. Looks 1 and 2 see no USB device and go on at once; look 3
// sees it and waits 2 s, but the volume is not listed yet; look 4 sees it, waits 2 s and finds
// SECUPD. That gives four lsusb calls and two waits.
TEST(ESXiStagingVolume, IsWaitedForAndNothingIsMounted) {
    ScratchDir tree;
    FixtureHost host(tree, std::nullopt, "VMkernel");
    RecordingCommandRunner runner;
    int lsusbCalls = 0;
    runner.respond_output([&](const CommandCall& call, std::string& out) {
        if (call.argv[0] == "lsusb") {
            // The controller's USB device shows up at the third look.
            out = ++lsusbCalls >= 3 ? "Bus 001 Device 003: ID 0624:0250 Avocent Corp.\n" : "";
            return lsusbCalls >= 3 ? 0 : 1;
        }
        // The volume stays hidden until the fourth look, which forces one more round after the USB
        // device has shown up.
        if (call.argv[0] == "ls") out = lsusbCalls >= 4 ? "datastore1\nSECUPD\n" : "datastore1\n";
        // The other commands, ps and esxcli, succeed without output, so the arbitrator counts as
        // not running.
        return 0;
    });
    ScopedCommandRunner guard(runner);
    USBDevice device;
    // The label has to be set before the search: an empty one matches no volume, and the search
    // would use up its attempts.
    device.SetLabel("SECUPD");
    zpkg_test::SleepRecorder::reset();
    EXPECT_TRUE(device.getDevicePath());
    EXPECT_EQ(lsusbCalls, 4);
    EXPECT_EQ(device.GetMountPoint(), "/vmfs/volumes/SECUPD/");
    // 0 is the normal answer on ESXi, where the hypervisor owns the mount and no umount is run.
    EXPECT_EQ(device.UnmountDevice(), 0);
    for (const CommandCall& call : runner.calls()) EXPECT_NE(call.argv.at(0), "mount") << call.text;
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{2000, 2000}))
        << "a wait after each look that saw the device";
}

}  // namespace
