/*
 * Tests how the USB NIC channel is brought up on ESXi, and the virtual-switch commands beside it.
 * The first fixture starts a probe program in an isolated run, where a small shell script can play
 * the host daemon: the probe leaves a request file, the script answers with a status file, and the
 * tests search the printed result, the files left behind and the log. The second fixture calls
 * KlyvESXiVirtualSwitchManager in this process, with stub commands that note their arguments in a
 * file. Waits are compared as recorded lists, so both their number and their length are fixed
 * here.
 */
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/tests/usbnic_fixture.h"
#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- the daemon exchange: the probe in a private mount namespace with its own /scratch ----

// A stand-in for the host's USB NIC daemon: waits for the package's request, then answers with the status given as
// $1 (renamed into place, so the package never reads half an answer).
const char* kDaemon = R"SH(#!/bin/sh
dir=/scratch/opt/zorv/zorv_qulm
n=0
until [ -s "$dir/.USBNIC_EnableConfigFile.txt" ]; do
  n=$((n + 1)); [ "$n" -le 1500 ] || exit 1
  sleep 0.01
done
echo "$1" > "$dir/.answer" && mv "$dir/.answer" "$dir/.USBNIC_EnableConfigFileCompleted.txt"
)SH";

// Why this machine cannot give the probe a private mount namespace; nothing when it can.
std::optional<std::string> NoMountNamespace() {
    // The static local runs the check once per process, and later tests reuse the answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::geteuid() != 0) return "a private mount namespace needs root";
        // Being root is not enough in some containers, so a real unshare is tried with a command
        // that does nothing.
        const sysio::SpawnResult probe = sysio::spawn({"unshare", "--mount", "--propagation", "private", "true"});
        if (!probe.started || probe.exit_code() != 0) return "unshare --mount failed: " + probe.err;
        return std::nullopt;
    }();
    return reason;
}

// Tests fill this with designated initializers, which must follow the order of declaration; a
// field moved here breaks those calls. Fields left out keep the defaults: no daemon, but its
// folder present.
struct Exchange {
    bool daemon = false;         // a daemon runs
    std::string answer = "0";    // what it answers
    bool folder = true;          // the daemon's folder under /scratch exists
    bool esxiCurl = false;       // libcurl where ESXi keeps it, /lib64/libcurl.so.4
    std::vector<std::string> options;
};

class UsbnicEsxiTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so Run can count on the mount
    // namespace.
    void SetUp() override {
        if (const auto reason = NoMountNamespace()) GTEST_SKIP() << *reason;
    }

    // Runs the probe once; the request file and whether the completion file is left follow its output.
    zpkg_test::IsolatedResult Run(const Exchange& exchange) {
        // The script is written out and made executable because the setup text starts it by its
        // path.
        const std::string daemon = scratch_ / "usbnic_daemon.sh";
        EXPECT_EQ(sysio::write_file(daemon, kDaemon), 0);
        EXPECT_EQ(::chmod(daemon.c_str(), 0755), 0);
        zpkg_test::IsolatedRun run;
        run.command = {std::string(zpkg_test::kBinDir) + "/redfish_usbnic_esxi_probe"};
        run.command.insert(run.command.end(), exchange.options.begin(), exchange.options.end());
        if (exchange.daemon) run.command.push_back("--daemon");
        run.cwd = scratch_.path();
        run.tmpfs = {"/scratch"};
        // Assigned, while the steps below append, so this has to stay first: the folder must exist
        // before the daemon starts to look in it.
        if (exchange.folder) run.setup = "mkdir -p /scratch/opt/zorv/zorv_qulm\n";
        // readlink -f gives the real folder, since /lib64 is itself a link on many systems. The
        // copy has to be finished before the bind mount covers the original, because programs
        // started afterwards load through the copy.
        if (exchange.esxiCurl) {
            // A private copy of /lib64 (the namespace's own) that keeps the program loader and adds libcurl.
            run.setup += "mkdir /tmp/lib64 && cp -P /lib64/* /tmp/lib64/ && "
                         "ln -s \"$(readlink -f /usr/lib/x86_64-linux-gnu/libcurl.so.4)\" /tmp/lib64/libcurl.so.4 && "
                         "mount --bind /tmp/lib64 \"$(readlink -f /lib64)\"\n";
        }
        // Started in the background so that the setup can end and the probe can run. Its pid goes
        // to a file for the closing commands to stop it, and its output is dropped so that it
        // cannot mix with the text under test.
        if (exchange.daemon)
            run.setup += "'" + daemon + "' '" + exchange.answer + "' >/dev/null 2>&1 &\necho $! > /tmp/daemon.pid\n";
        // The two markers let a test match a file's content together with its place in the output.
        // A missing request file prints nothing under its marker, and the closing true keeps a
        // failed kill from becoming the exit status.
        run.after = std::string("echo '--- request'; cat ") + kEsxiRequestFile +
                    " 2>/dev/null; echo '--- completion'\n[ -e " + kEsxiCompletionFile +
                    " ] && echo present || echo absent\n"
                    "[ -f /tmp/daemon.pid ] && kill $(cat /tmp/daemon.pid) 2>/dev/null; true\n";
        // What Debian's lsmod prints on a host with the USB network driver.
        run.stubs["lsmod"] = "printf 'Module                  Size  Used by\\nusbnet                 61440  0\\n'";
        // Leaves room for the script, which gives up after 1500 sleeps of 0.01 s, about 15 s. The
        // 60 waits of 5 s in the bounded case would come to 300 s and overrun this limit if they
        // were really slept.
        run.timeout = std::chrono::seconds(60);
        zpkg_test::IsolatedResult result = run.run(scratch_);
        // The log can be read only after the run. The read status is not checked here; a log
        // without the expected text fails in the test that searches it.
        sysio::read_file(scratch_ / "debug_status.log", log_);
        return result;
    }

    zpkg_test::ScratchDir scratch_;
    std::string log_;
};

// The second address is the first with one added to its last part, 1 to 2. Since the marker is
// included, the match also shows that the request begins with these lines.
const std::string kRequest = "--- request\nOrlix_OS_PASSTHROUGH_IP=169.254.1.1\nOS_MAPPED_STATIC_IP=169.254.1.2\n";
const std::string kCompletionGone = "--- completion\nabsent\n";

// The plain success path: request written, status 0 read, completion file removed, interface
// marked as enabled by the package.
TEST_F(UsbnicEsxiTest, TheDaemonMapsTheAddressAndTheCompletionFileIsRemoved) {
    const auto r = Run({.daemon = true, .answer = "0", .options = {"--address", "169.254.1.1"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("esxi=1\n"));
    EXPECT_THAT(r.out, HasSubstr("result=0 address=169.254.1.1 port=443 name= enabled_by_us=1\n"))
        << "a fresh enable leaves the name empty";
    EXPECT_THAT(r.out, HasSubstr(kRequest));
    EXPECT_THAT(r.out, HasSubstr(kCompletionGone));
    EXPECT_THAT(r.out, HasSubstr("host-requests=0\n")) << "no Linux network request on ESXi";
    // One wait of 5000 ms comes before the first look. The newline closes the list, so "5000,5000"
    // would not match.
    EXPECT_THAT(r.out, HasSubstr("waits=5000\n")) << "the daemon answered before the first check";
    EXPECT_THAT(log_, HasSubstr("Found ESXi Kernel"));
    EXPECT_THAT(log_, HasSubstr("Satus of action performed by daemon 0"));
    EXPECT_THAT(log_, HasSubstr("Successfully enabled and configured vSwitch"));
}

// Only the status differs from the success case. The request was written and the answer is still
// cleaned up, so the failure comes from the status alone. The space after 57344 keeps a longer
// number from matching.
TEST_F(UsbnicEsxiTest, ADaemonStatusOtherThanZeroFails) {
    const auto r = Run({.daemon = true, .answer = "1", .options = {"--address", "169.254.1.1"}});
    EXPECT_THAT(r.out, HasSubstr("result=57344 ")) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr(kRequest));
    EXPECT_THAT(r.out, HasSubstr(kCompletionGone));
    EXPECT_THAT(log_, HasSubstr("Satus of action performed by daemon 1"));
    EXPECT_THAT(log_, HasSubstr("Error occurred for getting IP mapped to host OS from daemon."));
}

// The last part goes from 255 to 256 with no carry into the third part. The script does not look
// at the addresses, so its 0 still gives result 0.
TEST_F(UsbnicEsxiTest, TheHostAddressAlwaysAddsOneToTheLastPart) {
    const auto r = Run({.daemon = true, .answer = "0", .options = {"--address", "169.254.1.255"}});
    EXPECT_THAT(r.out, HasSubstr("result=0 ")) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("--- request\nOrlix_OS_PASSTHROUGH_IP=169.254.1.255\nOS_MAPPED_STATIC_IP=169.254.1.256\n"));
}

// The daemon answers 0 here, so the refused settings writes are what fails, and the code is 57347
// instead of the 57344 of a daemon failure. The single 5000 in the waits belongs to the daemon
// exchange, which shows that no wait lies between attempts. The log counts down 3, 2, 1.
TEST_F(UsbnicEsxiTest, ThreeFailedIpmiAttemptsWithAMappedAddressGiveAHostFailure) {
    const auto r = Run({.daemon = true, .answer = "0", .options = {"--address", "169.254.1.1", "--refuse-writes"}});
    EXPECT_THAT(r.out, HasSubstr("result=57347 ")) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("settings-writes=3 ")) << "three attempts, back to back";
    EXPECT_THAT(r.out, HasSubstr("waits=5000\n"));
    EXPECT_THAT(r.out, HasSubstr(kRequest));
    EXPECT_THAT(r.out, HasSubstr(kCompletionGone));
    for (const char* left : {"3", "2", "1"})
        EXPECT_THAT(log_, HasSubstr(std::string("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: ") +
                                    left));
}

TEST_F(UsbnicEsxiTest, WithoutADaemonTheWaitIsBounded) {
    const auto r = Run({.daemon = false, .options = {"--address", "169.254.1.1"}});
    EXPECT_THAT(r.out, HasSubstr("result=57344 ")) << r.out << r.err << log_;
    // Builds "5000,5000,..." with no comma before the first item. Between "waits=" and the newline
    // it matches only a list of exactly 60, so 59 or 61 waits would fail.
    std::string sixty;
    for (int k = 0; k < 60; ++k) sixty += (k == 0 ? "" : ",") + std::string("5000");
    EXPECT_THAT(r.out, HasSubstr("waits=" + sixty + "\n")) << "60 checks 5 s apart, taken through the seam";
    EXPECT_THAT(r.out, HasSubstr(kRequest)) << "the request stays for a daemon that starts later";
    EXPECT_THAT(log_, HasSubstr("Error occurred for getting IP mapped to host OS from daemon."));
}

// With the interface already on, the daemon is still asked to map the address; what changes is the
// name, vmk1 instead of empty, and enabled_by_us, 0 instead of 1.
TEST_F(UsbnicEsxiTest, AnInterfaceAlreadyOnIsNamedVmk1) {
    const auto r = Run({.daemon = true, .answer = "0", .options = {"--address", "169.254.1.1", "--already-on"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("result=0 address=169.254.1.1 port=443 name=vmk1 enabled_by_us=0\n"));
    EXPECT_THAT(r.out, HasSubstr("settings-writes=0 ")) << "nothing switched on, nothing to undo";
    EXPECT_THAT(r.out, HasSubstr(kRequest));
    EXPECT_THAT(r.out, HasSubstr(kCompletionGone));
    EXPECT_THAT(log_, HasSubstr("USB-NIC is already enabled. Checking for interface status - ESXi"));
}

// /scratch exists but the folder below it does not, so opening the request file fails. The result
// is the same 57344 as for a daemon failure; the empty wait list and the log line tell the two
// apart.
TEST_F(UsbnicEsxiTest, ARequestFileThatCannotBeWrittenFails) {
    const auto r = Run({.daemon = false, .folder = false, .options = {"--address", "169.254.1.1"}});
    EXPECT_THAT(r.out, HasSubstr("result=57344 ")) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("waits=\n")) << "no wait for an answer to a request never made";
    EXPECT_THAT(log_, HasSubstr("Error opening the config file"));
}

// ---- the token factory on ESXi ----

TEST_F(UsbnicEsxiTest, OnEsxiTheTokenObjectIsMadeWithoutAskingTheTokenLength) {
    // Even a controller that would refuse the length request: on ESXi it is not asked.
    const auto r = Run({.folder = false, .esxiCurl = true, .options = {"--token-factory", "--no-token-service"}});
    // Both options matter: the controller offers no token service, yet initialize is 0 because the
    // length was not requested. The private /lib64 is there so that the library is found under the
    // path the log names.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("esxi=1\n"));
    EXPECT_THAT(r.out, HasSubstr("initialize=0 oauth=0 token-length-requests=0\n"));
    EXPECT_THAT(log_, HasSubstr("CURL_LIB_NAME = /lib64/libcurl.so.4"));
    EXPECT_THAT(log_, HasSubstr("CreateRedfishOAuthAuthIF Ret Code = 0"));
}

// ---- the virtual-switch operations (not called by the package) ----

class VirtualSwitchTest : public redfish_test::UsbnicFixture {
protected:
    // A stub first on PATH that records its arguments, one call a line ("name [arg] [arg]..."), then runs `body`.
    void Stub(const std::string& name, const std::string& body = "exit 0") {
        const std::string path = bin_ + "/" + name;
        // Each argument gets its own brackets, so "Orlix Network" passed as one argument gives
        // [Orlix Network], while a split one would give [Orlix] [Network]. The closing echo ends
        // the line, which makes one line equal one call.
        ASSERT_EQ(sysio::write_file(path, "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> '" + Calls() +
                                              "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" + Calls() +
                                              "'; done\necho >> '" + Calls() + "'\n" + body + "\n"),
                  0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    std::string Calls() const { return scratch_ / "calls.log"; }
    // If no stub has run there is no file, the text stays empty and so does the list.
    std::vector<std::string> CallLines() const {
        std::string text;
        sysio::read_file(Calls(), text);
        std::vector<std::string> lines;
        size_t start = 0;
        // Only text closed by a newline counts as a line, and the search restarts one past it.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
};

const std::vector<std::string> kSetupCalls = {
    "esxcli [network] [vswitch] [standard] [add] [--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [uplink] [add] [--uplink-name=vusb0] [--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [portgroup] [add] [--portgroup-name=Orlix Network] "
    "[--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [portgroup] [policy] [security] [set] [-u] [-p] [Orlix Network]",
    "esxcli [network] [vswitch] [standard] [policy] [security] [set] [-v] [vSwitchOrlixvusb] [-f] [false] [-m] "
    "[false]",
    "esxcli [network] [vswitch] [standard] [policy] [failover] [set] [-a=vusb0] [-v] [vSwitchOrlixvusb]",
    "esxcfg-vmknic [-a] [-p] [Orlix Network] [-i] [169.254.1.2] [-n] [255.255.255.0]",
};
// Takes things down in the reverse direction: the interface on the port group, the port group,
// then the switch that held them.
const std::vector<std::string> kRemoveCalls = {
    "esxcfg-vmknic [-d] [-p] [Orlix Network]",
    "esxcli [network] [vswitch] [standard] [portgroup] [remove] [--portgroup-name=Orlix Network] "
    "[--vswitch-name=vSwitchOrlixvusb]",
    "esxcli [network] [vswitch] [standard] [remove] [--vswitch-name=vSwitchOrlixvusb]",
};

TEST_F(VirtualSwitchTest, SetUpRunsEachCommandAsAnArgumentVector) {
    Stub("esxcli");
    Stub("esxcfg-vmknic");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_TRUE(manager.SetupUsbnicEnvironment());
    EXPECT_EQ(CallLines(), kSetupCalls);
    EXPECT_THAT(log_.text(), HasSubstr("Successfully created environment."));
}

// The stub fails only when its arguments contain "uplink", which is the second set-up call; the
// removal calls do not contain it and succeed. That gives 2 + 3 = 5 calls. The whole removal list
// runs, even for the port group and interface that were not yet added.
TEST_F(VirtualSwitchTest, AFailedStepLogsItsOutputAndRemovesWhatWasBuilt) {
    Stub("esxcli", "case \"$*\" in *uplink*) echo 'Uplink vusb0 not found'; exit 1;; esac");
    Stub("esxcfg-vmknic");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_FALSE(manager.SetupUsbnicEnvironment());
    std::vector<std::string> expected(kSetupCalls.begin(), kSetupCalls.begin() + 2);
    expected.insert(expected.end(), kRemoveCalls.begin(), kRemoveCalls.end());
    EXPECT_EQ(CallLines(), expected);
    EXPECT_THAT(log_.text(), HasSubstr("Error to add uplink (Uplink vusb0 not found\n)"));
    EXPECT_THAT(log_.text(), HasSubstr("Error while setting up environment."));
}

TEST_F(VirtualSwitchTest, ValidationRebuildsASwitchWithoutItsUplink) {
    // Both rounds share one fixture, so the call file and the recorded waits are cleared at the
    // start of each; otherwise the second round would also count the first one's calls.
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        ::unlink(Calls().c_str());
        zpkg_test::SleepRecorder::reset();
        const std::string uplinks = complete ? "vusb0" : "";
        // The stub prints this listing for whatever esxcli call it gets and ends with status 0, so
        // the rebuild succeeds too and both rounds expect true.
        Stub("esxcli", "printf 'vSwitchOrlixvusb\\n   Uplinks: " + uplinks + "\\n   Portgroups: Orlix Network\\n'");
        Stub("esxcfg-vmknic");
        KlyvESXiVirtualSwitchManager manager("169.254.1.1");
        EXPECT_TRUE(manager.ValidateVirtualSwitch());
        const auto calls = CallLines();
        if (complete) {
            EXPECT_EQ(calls.size(), 3u);
            EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
        } else {
            // Two calls before the missing uplink is noticed, then 3 removals and 7 set-up calls,
            // 12 in all, with a single pause of 2 s.
            EXPECT_EQ(calls.size(), 2u + kRemoveCalls.size() + kSetupCalls.size());
            EXPECT_EQ(zpkg_test::SleepRecorder::waits_seconds(), std::vector<uint64_t>{2});
        }
    }
}

// Without the device the wait ends after 6 pauses of 2000 ms, 12 s in total, and the last lsusb
// output goes into the log.
TEST_F(VirtualSwitchTest, TheUsbDeviceWaitIsBounded) {
    Stub("lsusb", "echo 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'");
    KlyvESXiVirtualSwitchManager manager("169.254.1.1");
    EXPECT_FALSE(manager.WaitForUsbNicDevice());
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>(6, 2000));
    EXPECT_THAT(log_.text(), HasSubstr("Time out for usbnic ip mapping to host os; Bus 001"));

    // Clears the six waits so that the second half counts its own. The device is listed from the
    // start this time, yet one wait is recorded, so the pause comes before the first look.
    zpkg_test::SleepRecorder::reset();
    Stub("lsusb", "echo 'Bus 001 Device 004: ID " + KlyvESXiVirtualSwitchManager::UsbnicDeviceId() + " USB NIC'");
    EXPECT_TRUE(manager.WaitForUsbNicDevice());
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), std::vector<uint64_t>{2000});
}

}  // namespace
