// The collector and USBDevice at their production paths, run by the collector probe inside the namespace harness:
// private /tmp and /run, the udev rule folders on tmpfs (/etc through an overlay), stub host commands first on
// PATH, the simulated controller and SCSI layer inside the probe. This kernel has no vfat: the mount stub copies a
// fixture folder into the mount point and the umount stub empties it again.
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using ::testing::ContainerEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using zpkg_test::IsolatedResult;
using zpkg_test::IsolatedRun;
using zpkg_test::ScratchDir;

namespace {

const char* const kSecupdRules =
    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV001\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV002\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV021\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV022\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV101\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV102\", OPTIONS+=\"last_rule\"\n";
const char* const kSecupdUsbRules =
    "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
    "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "\n";

const char* const kLsmod =
    "Module                  Size  Used by\n"
    "ipmi_si                86016  0\n"
    "ipmi_devintf           20480  0\n"
    "ipmi_msghandler       122880  2 ipmi_devintf,ipmi_si\n";

// The rule folders as the run left them, and what the reload stub was asked.
const char* const kCollectRules = R"(
for d in /etc/udev/rules.d /lib/udev/rules.d /run/udev/rules.d; do
  [ -d "$d" ] || continue
  mkdir -p "/tmp/out$d" && cp -a "$d/." "/tmp/out$d/"
done
)";

struct CollectorRun {
    std::vector<std::string> ops;
    std::string bmc;                 // simulated controller set-up (bmc_identity script)
    std::vector<std::string> options;  // further probe options (--sysname, --disk)
    bool run_rules_folder = true;      // /run/udev/rules.d exists
    bool sbin_udevadm = false;         // /sbin/udevadm exists (else udevadm is only on PATH)
    bool sg_loaded = false;            // lsmod lists sg
    std::map<std::string, std::string> stubs;
    // mount and umount stand-ins: bound over the real programs at the end of the set-up (which mounts with the
    // real ones); every call is logged to /tmp/out/<name>.calls first.
    std::string mount_stub = "exit 32";
    std::string umount_stub = "rm -rf \"${@: -1}\"/* ; exit 0";
    std::string setup;                 // further set-up, run last
    std::string after;                 // further inspection, run first

    std::string mountStubs() const {
        std::string text = "mkdir -p /tmp/.zpkg-ovl/stubs\n";
        for (const auto& [name, body] : {std::pair{"mount", mount_stub}, std::pair{"umount", umount_stub}}) {
            const std::string path = std::string("/tmp/.zpkg-ovl/stubs/") + name;
            text += "cat > " + path + " <<'ZPKG_STUB'\n#!/bin/bash\necho \"$*\" >> /tmp/out/" + name + ".calls\n" +
                    body + "\nZPKG_STUB\nchmod 755 " + path + "\n";
        }
        // Bound last: everything above mounts with the real programs.
        text += "real_umount=$(command -v umount)\n"
                "mount --bind /tmp/.zpkg-ovl/stubs/umount \"$real_umount\"\n"
                "mount --bind /tmp/.zpkg-ovl/stubs/mount \"$(command -v mount)\"\n";
        return text;
    }

    IsolatedResult run(const ScratchDir& scratch) const {
        IsolatedRun r;
        const std::string bmcFile = scratch / "bmc.txt";
        zpkg_test::write_file(bmcFile, bmc);
        r.command = {std::string(zpkg_test::kBinDir) + "/pm_collector_probe", "--bmc", bmcFile, "--requests",
                     "/tmp/out/requests.txt"};
        r.command.insert(r.command.end(), options.begin(), options.end());
        r.command.insert(r.command.end(), ops.begin(), ops.end());
        r.stubs = {
            {"udevadm", "echo \"$0 $*\" >> /tmp/out/udevadm.calls\nexit 0"},
            {"lsmod", std::string("cat <<'EOF'\n") + kLsmod + (sg_loaded ? "sg                     40960  0\n" : "") +
                          "EOF"},
            {"lsusb", "exit 1"},
            {"esxcli", "exit 0"},
        };
        for (const auto& [name, body] : stubs) r.stubs[name] = body;
        r.setup = std::string(R"(set -e
mkdir -p /tmp/out /tmp/.zpkg-ovl
mount -t tmpfs zpkg-ovl /tmp/.zpkg-ovl
overlay() {  # a writable layer over a host folder, private to this namespace
  mkdir -p "/tmp/.zpkg-ovl/$2/up" "/tmp/.zpkg-ovl/$2/work"
  mount -t overlay "zpkg-$2" -o "lowerdir=$1,upperdir=/tmp/.zpkg-ovl/$2/up,workdir=/tmp/.zpkg-ovl/$2/work" "$1"
}
overlay /etc etc
rm -rf /etc/udev/rules.d && mkdir -p /etc/udev/rules.d
if [ -d /usr/lib/udev/rules.d ]; then mount -t tmpfs zpkg-lib /usr/lib/udev/rules.d
else overlay /usr/lib usrlib && mkdir -p /usr/lib/udev/rules.d; fi
mount -t tmpfs zpkg-run /run
)") + (run_rules_folder ? "mkdir -p /run/udev/rules.d\n" : "") +
                  (sbin_udevadm ? "overlay /usr/sbin usrsbin && cp \"$(command -v udevadm)\" /usr/sbin/udevadm\n" : "") +
                  setup + mountStubs();
        r.after = after + kCollectRules;
        return r.run(scratch);
    }
};

std::string outFile(const IsolatedResult& r, const std::string& name) {
    return zpkg_test::read_file_or_empty(r.root + "/tmp/out/" + name);
}

// The files a rule folder held after the run, by name.
std::map<std::string, std::string> ruleFolder(const IsolatedResult& r, const std::string& folder) {
    std::map<std::string, std::string> files;
    const std::string path = r.root + "/tmp/out" + folder;
    if (!std::filesystem::is_directory(path)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        files[entry.path().filename()] = zpkg_test::read_file(entry.path());
    }
    return files;
}

const std::map<std::string, std::string> kInstalled = {{"00-secupd-zorv.rules", kSecupdRules},
                                                       {"98-secupdusb.rules", kSecupdUsbRules}};

TEST(UdevRules, AreInstalledIntoEachExistingRuleFolderAndReloaded) {
    ScratchDir scratch;
    CollectorRun run;
    run.ops = {"install"};
    run.run_rules_folder = false;  // a missing folder is skipped
    // Links planted at the rule files' names are replaced, never written through.
    run.setup =
        "echo victim > /tmp/victim\n"
        "ln -s /tmp/victim /etc/udev/rules.d/00-secupd-zorv.rules\n"
        "ln -s /tmp/victim /lib/udev/rules.d/98-secupdusb.rules\n";
    run.after = "cp /tmp/victim /tmp/out/victim\n";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "install: 1\n");
    EXPECT_EQ(outFile(r, "victim"), "victim\n");
    EXPECT_THAT(ruleFolder(r, "/etc/udev/rules.d"), ContainerEq(kInstalled));
    EXPECT_THAT(ruleFolder(r, "/lib/udev/rules.d"), ContainerEq(kInstalled));
    EXPECT_FALSE(std::filesystem::exists(r.root + "/tmp/out/run/udev/rules.d"));
    EXPECT_THAT(r.err, HasSubstr("/run/udev/rules.d/ Path does not exists to copy udev file\n"));
    EXPECT_EQ(zpkg_test::mode_of(r.root + "/tmp/out/etc/udev/rules.d/00-secupd-zorv.rules") & 0777, 0755u);
    // Debian ships udevadm in /bin and /usr/bin only: the one on PATH reloads the rules.
    EXPECT_THAT(outFile(r, "udevadm.calls"), testing::MatchesRegex(".*/udevadm control --reload-rules\n"));
    // Nothing at a fixed path under /tmp.
    EXPECT_FALSE(std::filesystem::exists(r.root + "/tmp/00-secupd-zorv.rules"));
    EXPECT_FALSE(std::filesystem::exists(r.root + "/tmp/98-secupdusb.rules"));
}

TEST(UdevRules, AreUninstalledFromEveryFolderEvenWhenNoneIsThere) {
    ScratchDir scratch;
    CollectorRun run;
    run.ops = {"install", "uninstall", "uninstall"};
    // A rule file of someone else stays.
    run.setup = "echo other > /etc/udev/rules.d/99-other.rules\n";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "install: 1\nuninstall: 1\nuninstall: 1\n");
    EXPECT_THAT(ruleFolder(r, "/etc/udev/rules.d"), ContainerEq(std::map<std::string, std::string>{{"99-other.rules",
                                                                                                     "other\n"}}));
    EXPECT_THAT(ruleFolder(r, "/lib/udev/rules.d"), IsEmpty());
    EXPECT_THAT(ruleFolder(r, "/run/udev/rules.d"), IsEmpty());
    EXPECT_EQ(zpkg_test::count_of(outFile(r, "udevadm.calls"), "control --reload-rules\n"), 3u);
    EXPECT_THAT(r.err, HasSubstr("Udev  successfully Uninstalled\n"));
}

TEST(UdevRules, ReloadPrefersTheNamedToolsAndReportsTheirFailure) {
    ScratchDir scratch;
    CollectorRun run;
    run.ops = {"install"};
    run.sbin_udevadm = true;
    run.stubs["udevadm"] = "echo \"$0 $*\" >> /tmp/out/udevadm.calls\nexit 1";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(outFile(r, "udevadm.calls"), "/sbin/udevadm control --reload-rules\n");
    EXPECT_EQ(r.out, "install: 0\n") << "a reload that failed leaves the rules unseen";
    EXPECT_THAT(r.err, HasSubstr("failed RestartUdevRules\n"));
    EXPECT_THAT(ruleFolder(r, "/run/udev/rules.d"), ContainerEq(kInstalled));
}

// The staging disk's content as the mount stub serves it: the consumer's folder with its control file.
const char* const kNoControlFile =
    "<QulmCtrl>\n<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n<ALLOW_ORLIX_UPDATE>no</ALLOW_ORLIX_UPDATE>\n</QulmCtrl>\n";

// A run whose mount stub copies /tmp/disk (the staging disk's files) into the mount point it is given.
CollectorRun StagingRun(const std::string& disk) {
    CollectorRun run;
    run.bmc = "state pm_status=4\n";
    run.options = {"--disk", disk};
    run.mount_stub = "cp -r /tmp/disk/. \"${@: -1}\"/";
    run.setup = "mkdir -p /tmp/disk/qulm\ncat > /tmp/disk/qulm/QulmCtrl.xml <<'EOF'\n" + std::string(kNoControlFile) +
                "EOF\n";
    return run;
}

// The requests of network function 30h, command A2h the controller received, one line each.
std::vector<std::string> stagingRequests(const IsolatedResult& r) {
    std::vector<std::string> lines;
    std::istringstream in(outFile(r, "requests.txt"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("30 A2 ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

TEST(StagingSession, CopiesTheControlFileFromTheLabelledDiskIntoAPrivateTarget) {
    ScratchDir scratch;
    CollectorRun run = StagingRun("/dev/sdb1");
    // The begin answers "still working": three polls answer "still running", the fourth is done, and the handle of
    // the last poll ends the session.
    run.bmc += "state begin_running=1\nstate begin_polls_running=3\nstate poll_handle=0605\n";
    run.ops = {"flags", "searches", "waits"};
    // Links planted at the fixed names an earlier version used, and inside a rule folder.
    run.setup +=
        "echo victim > /tmp/victim\nmkdir /tmp/victim.d\n"
        "ln -s /tmp/victim /tmp/00-secupd-zorv.rules\nln -s /tmp/victim /tmp/98-secupdusb.rules\n"
        "ln -s /tmp/victim.d /tmp/SECUPD\nln -s /tmp/victim.d /tmp/zorv\n"
        "ln -s /tmp/victim /run/udev/rules.d/00-secupd-zorv.rules\n";
    // What the copy target held when the disk was unmounted, and who owned it.
    run.umount_stub = "(cd /tmp && find zorv.* | sed 's/^zorv\\.[A-Za-z0-9]\\{6\\}/zorv.X/'; stat -c '%U %a' zorv.*) "
                      "> /tmp/out/copied.txt\nrm -rf \"${@: -1}\"/*\nexit 0";
    run.after = "cp /tmp/victim /tmp/out/victim\nls -A /tmp/victim.d > /tmp/out/victim.d\n"
                "find /tmp -maxdepth 1 -name 'zorv.*' -o -maxdepth 1 -name 'SECUPD.*' > /tmp/out/left.txt\n";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // Both NOs of the copied control file took effect: updates and Orlix updates are refused.
    EXPECT_EQ(r.out, "flags: 10\nsearches: 1:SECUPD\nwaits: 2000,2000,2000,2000\n");
    EXPECT_THAT(stagingRequests(r), ElementsAre("30 A2 21 FA 00 07 FF FF 00 00 00 00",  //
                                                "30 A2 0A 01 02 21 00 00",              // the begin's handle
                                                "30 A2 0A 05 06 21 00 00",              // then each poll's
                                                "30 A2 0A 05 06 21 00 00",              //
                                                "30 A2 0A 05 06 21 00 00",              //
                                                "30 A2 23 05 06 00 00 00 00",           //
                                                "30 A2 01 05 06 00 00"));
    // The labelled disk, read-only at a mount point made for this run; the copy in a private target of root's.
    // Nothing on the controller's disk may run, act as a device node or raise rights.
    EXPECT_THAT(outFile(r, "mount.calls"), MatchesRegex("-t vfat -oshortname=mixed,ro,nosuid,nodev,noexec /dev/sdb1 "
                                                        "/tmp/SECUPD\\.[A-Za-z0-9]{6}\n"));
    EXPECT_EQ(outFile(r, "umount.calls").substr(0, 12), "/tmp/SECUPD.");
    EXPECT_EQ(outFile(r, "copied.txt"), "zorv.X\nzorv.X/qulm\nzorv.X/qulm/qulm\nzorv.X/qulm/qulm/QulmCtrl.xml\nroot 700\n");
    // Both private folders are gone afterwards; the planted links were never written through.
    EXPECT_EQ(outFile(r, "left.txt"), "");
    EXPECT_TRUE(std::filesystem::exists(r.root + "/tmp/out/left.txt"));
    EXPECT_EQ(outFile(r, "victim"), "victim\n");
    EXPECT_EQ(outFile(r, "victim.d"), "");
    // The rules were installed and taken out again.
    EXPECT_THAT(ruleFolder(r, "/etc/udev/rules.d"), IsEmpty());
    EXPECT_THAT(ruleFolder(r, "/run/udev/rules.d"), IsEmpty());
    EXPECT_EQ(zpkg_test::count_of(outFile(r, "udevadm.calls"), "control --reload-rules\n"), 2u);
    // Nothing the collector printed reached the terminal; what the probe wrote after the call did.
    EXPECT_THAT(r.err, HasSubstr("probe: after the call\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("GET_PM_STATUS")));
    EXPECT_THAT(r.err, Not(HasSubstr("usb_device.cpp:")));
}

TEST(StagingSession, UnansweredBeginOpensNoMountAndKeepsEveryUpdateAllowed) {
    ScratchDir scratch;
    CollectorRun run = StagingRun("/dev/sdb1");
    run.bmc += "answer begin_secure_update none\n";
    run.ops = {"flags", "searches"};
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "flags: 15\nsearches: \n");
    EXPECT_EQ(outFile(r, "mount.calls"), "");
    // No session was opened, so none is ended; the rules are taken out again.
    EXPECT_THAT(stagingRequests(r), ElementsAre("30 A2 21 FA 00 07 FF FF 00 00 00 00"));
    EXPECT_THAT(ruleFolder(r, "/etc/udev/rules.d"), IsEmpty());
}

TEST(StagingSession, AControlFileLeftByAnEarlierRunIsNeverRead) {
    ScratchDir scratch;
    CollectorRun run = StagingRun("/dev/sdb1");
    run.mount_stub = "exit 32";  // this run's copy fails
    run.ops = {"flags"};
    run.setup += "mkdir -p /tmp/zorv/qulm/qulm\n"
                 "cp /tmp/disk/qulm/QulmCtrl.xml /tmp/zorv/qulm/QulmCtrl.xml\n"
                 "cp /tmp/disk/qulm/QulmCtrl.xml /tmp/zorv/qulm/qulm/QulmCtrl.xml\n";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "flags: 15\n");
    EXPECT_EQ(zpkg_test::count_of(outFile(r, "mount.calls"), "\n"), 60u);
    // The session is still ended.
    EXPECT_THAT(stagingRequests(r), ElementsAre("30 A2 21 FA 00 07 FF FF 00 00 00 00", "30 A2 23 01 02 00 00 00 00",
                                                "30 A2 01 01 02 00 00"));
}

// The disk mounts but holds no folder of the consumer: every copy fails, so no folder is handed on as the identity
// module's files, and a rebranded module is reported as one whose files could not be had.
TEST(StagingSession, ADiskWhoseEveryCopyFailsRecordsNoFolder) {
    ScratchDir scratch;
    CollectorRun run = StagingRun("/dev/sdb1");
    run.bmc = "state pm_status=3\n";
    run.mount_stub = "exit 0";
    run.ops = {"collect"};
    run.after = "find /tmp -maxdepth 1 -name 'zorv.*' > /tmp/out/left.txt\n";
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "collect: 0 status=0 type=2 path=none\n");
    EXPECT_EQ(zpkg_test::count_of(r.err, "Waiting for PM mount "), 60u) << "every copy attempt was made";
    EXPECT_THAT(r.err, HasSubstr("Error during copy PM files\n"));
    EXPECT_THAT(r.err, HasSubstr("unable to retrieve pm data\n"));
    EXPECT_EQ(zpkg_test::count_of(outFile(r, "umount.calls"), "\n"), 1u) << "the disk is still unmounted";
    EXPECT_THAT(stagingRequests(r), ElementsAre("30 A2 21 FA 00 07 FF FF 00 00 00 00", "30 A2 23 01 02 00 00 00 00",
                                                "30 A2 01 01 02 00 00"));
    EXPECT_EQ(outFile(r, "left.txt"), "");
}

TEST(StagingDisk, MountIsRetriedOnItsRealExitStatus) {
    ScratchDir scratch;
    CollectorRun run;
    run.options = {"--disk", "fail,none,/dev/sdc"};
    // Exit 32 ("mount failure") twice, then success.
    run.mount_stub = "n=$(cat /tmp/out/mount.n 2>/dev/null || echo 0); echo $((n + 1)) > /tmp/out/mount.n\n"
                     "[ \"$n\" -ge 2 ] && exit 0\nexit 32";
    run.ops = {"devicepath", "unmount", "searches", "waits"};
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("devicepath: 1 /tmp/SECUPD\\.[A-Za-z0-9]{6}\nunmount: 1\n"
                                    "searches: 1:SECUPD,1:SECUPD,1:SECUPD,1:SECUPD,1:SECUPD\n"
                                    "waits: 1000,1000,1000,1000\n"));
    EXPECT_EQ(zpkg_test::count_of(r.err, "GetDevice Failed. Re-trying\n"), 2u);
    EXPECT_EQ(zpkg_test::count_of(r.err, "Mount Failed. Re-trying\n"), 2u);
    EXPECT_EQ(zpkg_test::count_of(outFile(r, "mount.calls"), "/dev/sdc /tmp/SECUPD."), 3u);
}

}  // namespace
