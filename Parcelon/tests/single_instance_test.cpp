// The single-instance guard and the root check, seen from outside: what a second package run prints, logs and
// leaves behind.
#include "Parcelon/single_instance.h"
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

using namespace zpkg_test;

namespace {

const std::string kLock = "/var/log/zorv/updatepackage/.lock";
const std::string kRefusal =
    "Exit code = 1 (An update package is already running. Wait until it is completed before proceeding with another "
    "update.)";

std::string lock_setup(const std::string& content_command) {
    return "mkdir -p /var/log/zorv/updatepackage && " + content_command;
}

// Holds the package's abstract socket name inside the namespace until the run is over.
const std::string kHoldSocket =
    zpkg_test::python3() + " -c 'import socket,time,sys; s=socket.socket(socket.AF_UNIX); "
    "s.bind(\"\\0\" + sys.argv[1]); open(\"/tmp/held\",\"w\").close(); time.sleep(60)' '" +
    std::string(parcelon::kInstanceSocketName) +
    "' > /dev/null 2>&1 & echo $! > /tmp/holder; "
    "for i in $(seq 200); do [ -e /tmp/held ] && break; sleep 0.05; done; [ -e /tmp/held ]";

}  // namespace

TEST(SingleInstance, LiveProcessInLockFileRefusesAndKeepsTheFile) {
    ScratchDir scratch;
    PackageRun run;
    // PID 1 of the namespace's parent is always alive.
    run.isolation.setup = lock_setup("printf 1 > " + kLock);
    run.isolation.after = "cat " + kLock + " > /tmp/lock_after";
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(kRefusal + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(collected(r, "/tmp/lock_after"), "1");
    std::string log = support_log(r);
    EXPECT_NE(log.find("QULM already running with PID: 1\n"), std::string::npos);
    EXPECT_NE(log.find("Exit Code = 1 (Failure)"), std::string::npos);
}

TEST(SingleInstance, StaleLockFilesAreReplacedAndTheRunProceeds) {
    for (const std::string content : {"abc", "99999999", "\xff\xfe", "  4194305 \n"}) {
        SCOPED_TRACE(content);
        ScratchDir scratch;
        PackageRun run;
        write_file(scratch / "lock_content", content);
        run.isolation.setup = lock_setup("cp " + scratch / "lock_content" + " " + kLock);
        run.isolation.after = "ls " + kLock + " > /tmp/lock_listing 2>&1";
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::string log = support_log(r);
        EXPECT_NE(log.find("Stale lock file detected, removing and retrying"), std::string::npos);
        EXPECT_NE(log.find(".lock is updated with PID: "), std::string::npos);
        EXPECT_NE(log.find("release_resource completed"), std::string::npos);
        EXPECT_NE(collected(r, "/tmp/lock_listing").find("No such file"), std::string::npos);
    }
}

TEST(SingleInstance, SymbolicLinkAtLockPathIsRefusedAndLeftAlone) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = lock_setup("printf keep > /tmp/victim && ln -s /tmp/victim " + kLock);
    run.isolation.after = "readlink " + kLock + " > /tmp/link_after";
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(support_log(r).find("Symlink attack detected on lock file, failing safe"), std::string::npos);
    EXPECT_EQ(collected(r, "/tmp/victim"), "keep");
    EXPECT_EQ(collected(r, "/tmp/link_after"), "/tmp/victim\n");
}

TEST(SingleInstance, AnotherHolderOfTheSocketNameRefusesAndTheRunRemovesTheLockFileItMade) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = kHoldSocket;
    run.isolation.after = "ls -A /var/log/zorv/updatepackage > /tmp/left; kill $(cat /tmp/holder)";
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.out.find(kRefusal), std::string::npos);
    // This run created the lock file before the bind failed: refused, it takes it back.
    EXPECT_EQ(collected(r, "/tmp/left").find(".lock\n"), std::string::npos) << collected(r, "/tmp/left");
}

TEST(SingleInstance, NonRootRunIsRefusedEvenWhenAnotherInstanceHoldsTheLock) {
    for (bool other_instance : {false, true}) {
        SCOPED_TRACE(other_instance);
        ScratchDir scratch;
        // The scratch folder is private to root, so the unprivileged run uses a copy in the namespace's /tmp.
        IsolatedRun iso;
        iso.setup = "cp " + std::string(kBinDir) + "/parcelon_probe /tmp/PKG.BIN && chmod 755 /tmp/PKG.BIN" +
                    (other_instance ? " && " + lock_setup("printf 1 > " + kLock) : std::string());
        iso.command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/tmp/PKG.BIN"};
        iso.cwd = "/tmp";
        iso.after = "cat " + kLock + " > /tmp/lock_after 2>/dev/null; true";
        auto r = iso.run(scratch);
        EXPECT_EQ(r.exit_code, 11) << r.out << r.err;
        EXPECT_NE(r.out.find("PKG.BIN Error: Package execution requires 'root' user privileges.\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("already running"), std::string::npos);
        if (other_instance) {
            EXPECT_EQ(collected(r, "/tmp/lock_after"), "1");
        }
    }
}

// A run killed outright leaves beside its lock file the record of its device module's run (the module itself goes
// on flashing): a later run is refused while a process of that run still runs, and goes ahead once the record names
// nothing that runs (a run whose processes are gone, a process of the run that left its session, one of another
// run, a text that is no record, a link the package never wrote). Refused, it leaves the record and takes back the
// lock file it made in place of the killed run's.
TEST(SingleInstance, RecordOfAKilledRunsProgramsKeepsLaterRunsOutWhileTheirRunRuns) {
    struct Case {
        const char* name;
        std::string record;  // shell that writes the record; $p is a process carrying the mark PARCELON_RUN=1.2
        bool refused;
    };
    const std::string record = kLock + ".programs";
    const Case cases[] = {
        {"a process of the run still runs",
         "echo \"$(awk '{print $6, $22}' /proc/$p/stat) PARCELON_RUN=1.2\" > " + record, true},
        {"the run is gone", "echo \"$(awk '{print $6, $22}' /proc/$p/stat) PARCELON_RUN=1.3\" > " + record, false},
        {"the process left the run's session",
         "echo \"$(awk '{print $6 + 1, $22}' /proc/$p/stat) PARCELON_RUN=1.2\" > " + record, false},
        {"the process is older than the run",
         "echo \"$(awk '{print $6, $22 + 1000000}' /proc/$p/stat) PARCELON_RUN=1.2\" > " + record, false},
        {"no record", "echo 'not a record' > " + record, false},
        {"a link", "ln -s /tmp/victim " + record, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        PackageRun run;
        // The killed run's lock file, stale, beside the record.
        run.isolation.setup = lock_setup(
            "printf keep > /tmp/victim; printf 4194304 > " + kLock + "; "
            "PARCELON_RUN=1.2 setsid sleep 60 < /dev/null > /dev/null 2>&1 & p=$!; echo $p > /tmp/holder; "
            "for i in $(seq 100); do [ \"$(awk '{print $6}' /proc/$p/stat)\" = \"$p\" ] && break; sleep 0.05; done; " +
            c.record);
        run.isolation.after = "ls -A /var/log/zorv/updatepackage > /tmp/left; kill $(cat /tmp/holder)";
        auto r = run.run(scratch);
        const std::string log = support_log(r);
        std::string holder = collected(r, "/tmp/holder");
        holder = holder.substr(0, holder.find('\n'));
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.out.find(kRefusal), std::string::npos) << r.out;
            EXPECT_NE(log.find("The device module of a run that was ended is still running with PID: " + holder),
                      std::string::npos)
                << log;
            EXPECT_NE(collected(r, "/tmp/left").find(".lock.programs\n"), std::string::npos);
            EXPECT_EQ(collected(r, "/tmp/left").find(".lock\n"), std::string::npos) << collected(r, "/tmp/left");
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_NE(log.find("Stale record of a run's programs detected, removing"), std::string::npos) << log;
            EXPECT_EQ(collected(r, "/tmp/left").find(".lock.programs"), std::string::npos);
            EXPECT_EQ(collected(r, "/tmp/victim"), "keep");
        }
    }
}

// A killed run's folder of announcements is closed once a later run finds nothing of that run running, so that a
// module of it that has yet to start (behind a slow start script in a session of its own) learns that its run is over
// and touches no drive. While a process of that run runs, the folder stays open for its module.
TEST(SingleInstance, AKilledRunsFolderOfAnnouncementsIsClosedOnceItsRecordIsFoundStale) {
    const std::pair<const char*, bool> cases[] = {{"1.2", true}, {"1.3", false}};
    const std::string record = kLock + ".programs";
    const std::string announce = std::string(kBinDir) + "/zpkg-main-process";
    for (const auto& [mark, refused] : cases) {
        SCOPED_TRACE(refused ? "a process of the run still runs" : "the run is gone");
        ScratchDir scratch;
        PackageRun run;
        // The folder as the killed run made it, open for announcements; a process of a run (PARCELON_RUN=1.2) in a
        // session of its own, which the record names as the run's.
        run.isolation.setup = lock_setup(
            "printf 4194304 > " + kLock + "; mkdir -m 700 /tmp/modules && : > /tmp/modules/open; "
            "PARCELON_RUN=1.2 setsid sleep 60 < /dev/null > /dev/null 2>&1 & p=$!; echo $p > /tmp/holder; "
            "for i in $(seq 100); do [ \"$(awk '{print $6}' /proc/$p/stat)\" = \"$p\" ] && break; sleep 0.05; done; "
            "echo \"$(awk '{print $6, $22}' /proc/$p/stat) PARCELON_RUN=" + mark + " /tmp/modules\" > " + record);
        // A module of the killed run that starts now.
        run.isolation.after = "PARCELON_RUN_MODULES=/tmp/modules " + announce + " true 2> /tmp/late.err; "
                              "echo $? > /tmp/late.status; kill $(cat /tmp/holder)";
        auto r = run.run(scratch);
        EXPECT_EQ(r.exit_code, refused ? 1 : 0) << r.out;
        EXPECT_EQ(collected(r, "/tmp/late.status"), refused ? "0\n" : "1\n") << collected(r, "/tmp/late.err");
    }
}
