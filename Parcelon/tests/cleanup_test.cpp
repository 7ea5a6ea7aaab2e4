// End-of-run clean-up seen from outside: the reboot request, the temporary folder and its log copies.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

using namespace zpkg_test;

namespace {

// Each file has its part in the log-copy test: module.log and readme.txt are the two whose copies
// are looked for, the three named lists and inv.xml must be left out, and sub/deep.log shows that
// the copy does not descend into subfolders.
const std::string kMakeTemp =
    "mkdir -p /tmp/extract/sub && cd /tmp/extract && printf 'module said hello' > module.log && "
    "printf 'notes' > readme.txt && printf 'hash' > HashOfHashFileList.txt && printf 'pie' > PIEInfo.txt && "
    "printf 'ver' > Version.txt && printf 'xml' > inv.xml && printf 'deep' > sub/deep.log";

}  // namespace

TEST(Cleanup, RebootResultRunsSystemctlRebootAndDeletesTheFolder) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = kMakeTemp;
    run.isolation.env = {"ZPKG_PROBE_RESULT=6", "ZPKG_PROBE_CLEANUP=1", "ZPKG_PROBE_TEMP_DIR=/tmp/extract"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.stub_calls, "systemctl reboot\n");
    EXPECT_FALSE(exists(r.root + "/tmp/extract"));
    std::string log = support_log(r);
    EXPECT_NE(log.find("shutdown() - Reboot command issued"), std::string::npos);
    // The setup made the folder, so this message can only come from a check after the deletion:
    // the end of the run has to cope with a folder that is already gone.
    EXPECT_NE(log.find("Temp dir does not exist"), std::string::npos);
}

TEST(Cleanup, RebootWithoutSystemctlTurnsIntoFailure) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = kMakeTemp;
    // With this PATH no systemctl can be found, so the reboot request itself fails: result 6 must
    // then end as exit code 1, not as a reboot that never came.
    run.isolation.env = {"PATH=/nonexistent", "ZPKG_PROBE_RESULT=6", "ZPKG_PROBE_CLEANUP=1",
                         "ZPKG_PROBE_TEMP_DIR=/tmp/extract"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stub_calls, "");
    EXPECT_NE(support_log(r).find("Restart Failed, error : "), std::string::npos);
}

TEST(Cleanup, OtherCodesOnlyLogTheElseCase) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.setup = kMakeTemp;
    run.isolation.env = {"ZPKG_PROBE_RESULT=3", "ZPKG_PROBE_CLEANUP=1", "ZPKG_PROBE_TEMP_DIR=/tmp/extract"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stub_calls, "");
    EXPECT_NE(support_log(r).find("cleanup_n_exit() - Else case. Exit code = 3"), std::string::npos);
    // The end of the run still deletes the folder.
    EXPECT_FALSE(exists(r.root + "/tmp/extract"));
}

// ZPKG_PROBE_CLEANUP is not set here, so copy and deletion are seen without the clean-up step of
// the tests above. Results 1, 5 and 12 copy the logs, 0 and 2 do not, and 0 copies them once the
// skip flag is cleared.
TEST(Cleanup, FailedResultsCopyTheFoldersLogsBeforeDeletingIt) {
    struct Case {
        int result;
        bool copied;
        bool skip_flag_cleared;
    };
    for (auto c : {Case{1, true, false}, Case{5, true, false}, Case{12, true, false}, Case{0, false, false},
                   Case{0, true, true}, Case{2, false, false}}) {
        SCOPED_TRACE(c.result);
        ScratchDir scratch;
        PackageRun run;
        run.isolation.setup = kMakeTemp;
        run.isolation.env = {"ZPKG_PROBE_RESULT=" + std::to_string(c.result), "ZPKG_PROBE_TEMP_DIR=/tmp/extract"};
        if (c.skip_flag_cleared) run.isolation.env.push_back("ZPKG_PROBE_SKIP_TEMP_LOG_COPY_OFF=1");
        auto r = run.run(scratch);
        std::string log = support_log(r);
        EXPECT_NE(log.find("Temp dir exist"), std::string::npos);
        EXPECT_FALSE(exists(r.root + "/tmp/extract"));
        // Comparing with c.copied checks both ways: for result 1 the text must be in the support
        // log, for result 2 it must be absent.
        EXPECT_EQ(log.find("module said hello") != std::string::npos, c.copied);
        EXPECT_EQ(log.find("/tmp/extract/readme.txt Starts here") != std::string::npos, c.copied);
        // These names are checked in every case, so they stay out even when the folder's other
        // files are copied.
        for (const char* never : {"HashOfHashFileList.txt Starts", "PIEInfo.txt Starts", "Version.txt Starts",
                                  "inv.xml Starts", "deep.log Starts"})
            EXPECT_EQ(log.find(never), std::string::npos) << never;
    }
}
