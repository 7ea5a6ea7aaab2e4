// The record that names a run for good, as a later run reads it back and looks for the run's processes among those
// that live now.
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;

TEST(RunRecord, TextIsReadBackAndAnythingElseIsNoRecord) {
    const sysio::RunRecord record{.mark = "PARCELON_RUN=123.456", .session = 77, .not_before = 456};
    EXPECT_EQ(sysio::run_record_text(record), "77 456 PARCELON_RUN=123.456\n");
    EXPECT_EQ(sysio::parse_run_record(sysio::run_record_text(record)), record);
    // Session 0: a run in a PID namespace whose session leader lives outside it.
    const sysio::RunRecord outside{.mark = "PARCELON_RUN=3.456", .session = 0, .not_before = 456};
    EXPECT_EQ(sysio::parse_run_record("0 456 PARCELON_RUN=3.456\n"), outside);
    // With the folder its main processes make themselves known in: the rest of the line, blanks and all.
    const sysio::RunRecord with_folder{
        .mark = "PARCELON_RUN=3.456", .session = 5, .not_before = 456, .main_folder = "/tmp/a b/.modules"};
    EXPECT_EQ(sysio::run_record_text(with_folder), "5 456 PARCELON_RUN=3.456 /tmp/a b/.modules\n");
    EXPECT_EQ(sysio::parse_run_record(sysio::run_record_text(with_folder)), with_folder);
    for (const char* text : {"", "77 456", "77 456 PARCELON_RUN=", "77 456 PARCELON_RUN", "77 456 =x",
                             "-1 456 PARCELON_RUN=1", "77 x PARCELON_RUN=1", "77 456 PARCELON_RUN=1 more", "77 456 PARCELON_RUN=1 relative/folder",
                             "77 456 PARCELON_RUN=1  /two-blanks", "77 456 PARCELON_RUN=1 ",
                             // What a package that named a process group wrote.
                             "4242 1234 77\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sysio::parse_run_record(text));
    }
}

// A process of the run is one that carries the run's mark, lives in its session and started no earlier than the run,
// whatever group it is in; not one in a session of its own, one of another run, or one older than the run. A main
// process of the run (the module under `setsid`) is the run's in its own session, and so is what runs in the session a
// main process was in, once that has ended (its uninstall script).
TEST(RunRecord, ALiveProcessOfTheRunIsFoundByItsMarkInTheSession) {
    enum class Announced {
        Nothing,
        Itself,             // it made itself known, with its own start time
        ItselfAsAnother,    // with another start time (its number since taken by another process)
        AnEndedMainOfItsSession,  // a main process of the run, ended since, was in its session
    };
    struct Case {
        const char* name;
        const char* mark;    // in the process's environment, after "PARCELON_RUN=<this test's pid>"
        bool own_session;    // started through setsid
        bool later_record;   // the record's run began after the process started
        bool found;
        Announced announced = Announced::Nothing;
    };
    const Case cases[] = {
        {"in a process group of its own", ".2", false, false, true},
        {"in a session of its own", ".2", true, false, false},
        {"of another run", ".23", false, false, false},
        {"older than the run", ".2", false, true, false},
        {"a main process in a session of its own", ".2", true, false, true, Announced::Itself},
        {"a main process that has ended, its number another's", ".2", true, false, false, Announced::ItselfAsAnother},
        {"a main process older than the run", ".2", true, true, false, Announced::Itself},
        {"in the session of a main process that has ended", ".2", true, false, true, Announced::AnEndedMainOfItsSession},
        {"of another run, in the session of a main process that has ended", ".23", true, false, false,
         Announced::AnEndedMainOfItsSession},
    };
    // A number no process has: a process that ran and was reaped.
    const sysio::DetachedStart ended = sysio::spawn_no_wait({"true"});
    ASSERT_TRUE(ended.started);
    sysio::wait_for_detached(ended.pid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        const std::string ready = dir / "ready";
        std::vector<std::string> argv = {"sh", "-c", "echo $$ > " + ready + ".tmp; mv " + ready + ".tmp " + ready +
                                                         "; exec sleep 30"};
        if (c.own_session) argv.insert(argv.begin(), "setsid");
        // A mark of this process's own: another test process (this case run again in a PID namespace of its own, whose
        // processes this one sees) must not pass for this one's.
        const std::string run_mark = "PARCELON_RUN=" + std::to_string(::getpid());
        const sysio::DetachedStart started = sysio::spawn_no_wait(argv, {.env_set = {run_mark + c.mark}});
        ASSERT_TRUE(started.started);
        for (int i = 0; i < 6000 && !zpkg_test::exists(ready); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(zpkg_test::exists(ready));
        const pid_t pid = std::stoi(zpkg_test::read_file_or_empty(ready));
        const auto stat = sysio::read_process_stat(pid);
        ASSERT_TRUE(stat);
        const std::string folder = dir / "modules";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const auto announce = [&](pid_t main, uint64_t start, pid_t session) {
            zpkg_test::write_file(folder + "/" + std::to_string(main), sysio::main_process_text({main, start, session}));
        };
        switch (c.announced) {
        case Announced::Nothing:
            break;
        case Announced::Itself:
            announce(pid, stat->start_time, stat->session);
            break;
        case Announced::ItselfAsAnother:
            // The other process was in the run's own session.
            announce(pid, stat->start_time + 1, ::getsid(0));
            break;
        case Announced::AnEndedMainOfItsSession:
            announce(ended.pid, stat->start_time, stat->session);
            break;
        }
        const sysio::RunRecord record{.mark = run_mark + ".2",
                                      .session = ::getsid(0),
                                      .not_before = c.later_record ? stat->start_time + 1 : stat->start_time,
                                      .main_folder = folder};
        // As a later run has it: read back from the record's text.
        const std::optional<sysio::RunRecord> read_back = sysio::parse_run_record(sysio::run_record_text(record));
        ASSERT_TRUE(read_back) << sysio::run_record_text(record);
        const std::optional<pid_t> found = sysio::live_run_process(*read_back);
        if (c.found) {
            EXPECT_EQ(found, pid);
        } else {
            EXPECT_NE(found, pid);
        }
        ::kill(pid, SIGKILL);
        sysio::wait_for_detached(started.pid);
    }
}

// In a container started without a session of its own, the run's session leader lives outside the PID namespace and
// the run's session reads as 0 there: its processes are found all the same.
TEST(RunRecord, ALiveProcessIsFoundWhereTheSessionLeaderIsOutsideThePidNamespace) {
    const zpkg_test::CasesRun run =
        zpkg_test::RunCasesInANewPidNamespace("RunRecord.ALiveProcessOfTheRunIsFoundByItsMarkInTheSession");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}
