// The logs and the message file as a run of the package executable leaves them (the run sequence over the test
// front end, in a private namespace).
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zpkg_test;

namespace {

const std::string kSupport = std::string(kLogRoot) + "/support";
// The banner line is as wide as the rule below: 30 + 17 characters of title + 26 = 73.
const std::string kBanner = std::string(30, '=') + "> Update Result <" + std::string(26, '=') + "\n\n";
const std::string kRule = "\n\n" + std::string(73, '=');

// env holds NAME=value strings that steer the probe; setup holds shell commands that put files in
// place, as the staging tests do with mkdir and cp.
IsolatedResult run_probe(const ScratchDir& scratch, std::vector<std::string> env, std::string setup = "") {
    PackageRun run;
    run.isolation.env = std::move(env);
    run.isolation.setup = std::move(setup);
    return run.run(scratch);
}

std::string package_log(const IsolatedResult& r) { return collected(r, std::string(kLogRoot) + "/PKG.txt"); }

// Text that is not JSON makes parse throw, which fails the test. A document without the key yields
// a null value of size 0, which the size assertions catch. The value is copied out before the
// parsed temporary goes away.
nlohmann::json messages(const IsolatedResult& r) {
    return nlohmann::json::parse(collected(r, kSupport + "/Ulvo_messages.json"))["ulvoMessage"];
}

}  // namespace

TEST(PackageLogFooter, ResultTextsAndSummaries) {
    struct Case {
        int code;
        std::string body;  // what follows the banner in the package log
    };
    // D1 is passed as D1=1.0 and so has a previous version; D2 is passed bare, and its block
    // leaves that line out instead of printing an empty one.
    const std::string summary_lines = "Device: D1\n\nApplication: App D1\n\nPrevious version: 1.0\n\nNew version: 2.0\n\n"
                                      "Device: D2\n\nApplication: App D2\n\nNew version: 2.0\n\n";
    // Codes 0 and 15 list the devices after their text, code 1 has a text but no list, and code 7
    // has neither, so just the closing rule follows its banner.
    const Case cases[] = {
        {0, "Update complete\n\n" + summary_lines},
        {1, "Update was not applied\n\n"},
        {15, "Update ready to be applied at container power cycle.\n\n" + summary_lines},
        {7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        ScratchDir scratch;
        auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=" + std::to_string(c.code), "ZPKG_PROBE_FOOTER=1",
                                     "ZPKG_PROBE_DEVICES=D1=1.0;D2"});
        // The banner ends in two line breaks, two more follow, and the rule starts with two of its
        // own. With the empty body of code 7 that makes six in a row.
        std::string expected = kBanner + "\n\n" + c.body + kRule + "\n\n";
        EXPECT_NE(package_log(r).find(expected), std::string::npos) << package_log(r);
        EXPECT_NE(support_log(r).find("<< PACKAGE LOG >>" + kBanner), std::string::npos);
    }
}

// The heading is expected even though there is no file to copy, so it must not depend on a
// successful read.
TEST(PackageLogCopy, MissingFileIsReportedInTheDebugLog) {
    ScratchDir scratch;
    auto r = run_probe(scratch, {"ZPKG_PROBE_COPY_TO_DEBUG=/tmp/none.log"});
    std::string log = support_log(r);
    EXPECT_NE(log.find("/tmp/none.log Starts here"), std::string::npos);
    EXPECT_NE(log.find("Error reading file /tmp/none.log : No such file or directory"), std::string::npos);
}

// The run ends with code 1, but a main error other than -1 takes precedence as the selector. Code
// 1 would give the text on an unexpected error as Critical; 176 gives its own text as Info, though
// its messageId is still 1.
TEST(UlvoRunnerMessage, MainErrorCodeSelectsTheMessage) {
    ScratchDir scratch;
    auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=1", "ZPKG_PROBE_MAIN_ERROR=176", "ZPKG_PROBE_DEVICES=Disk 7"});
    auto m = messages(r);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["name"], "PKG.BIN");
    EXPECT_EQ(m[0]["message"][0]["messageId"], "1");
    EXPECT_EQ(m[0]["message"][0]["message"], "Another instance of the application is already running.");
    EXPECT_EQ(m[0]["message"][0]["severity"], "Info");
    EXPECT_EQ(m[0]["message"][0]["deviceName"], "Disk 7");
    EXPECT_NE(package_log(r).find("File path: " + kSupport + "/Ulvo_messages.json\n\nDevice: Disk 7\n\n"),
              std::string::npos);
}

// A failed run whose cause a step named gets it as a second entry of its message, after the entry of its code, with
// a resolution that fits the cause. Once the update module ran and its result was lost, drives may have been
// updated: the footer names the cause instead of saying the update was not applied; a cause that left the drives
// alone does not. A run that succeeded after all keeps its one entry.
TEST(UlvoRunnerMessage, NamedCauseOfAFailureFollowsTheEntryOfItsCodeAndEndsTheFooter) {
    const std::string cause = "Update execution failed: the device module's result could not be kept: why";
    const std::string review = "Review logs for details, retry the operation, or contact support if persistent.";
    const std::string unexpected = "An unexpected error occurred during the operation.";
    struct Case {
        const char* name;
        int result;
        std::string flags;
        std::string footer;                 // what follows the footer's banner
        std::vector<std::string> messages;  // of the run's entries, in order
        std::string resolution;             // of the last entry
        const char* device;                 // named by every entry; none where which took their firmware is unknown
    };
    // The flags matter only for a failure: the last case sets both with result 0 and still gets a
    // plain success. Its footer is matched up to the device name, so what follows is left open.
    const Case cases[] = {
        {"update result lost for want of space", 1, "lost,space", cause + "\n\n" + kRule, {unexpected, cause},
         "Free up disk space and retry the operation.", nullptr},
        {"another cause, before the update", 1, "", "Update was not applied\n\n" + kRule, {unexpected, cause},
         review, "Disk 7"},
        {"a run that succeeded after all", 0, "lost,space", "Update complete\n\nDevice: Disk 7",
         {"Operation completed successfully."}, "No Action required", "Disk 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=" + std::to_string(c.result), "ZPKG_PROBE_FOOTER=1",
                                     "ZPKG_PROBE_DEVICES=Disk 7", "ZPKG_PROBE_FAILURE_CAUSE=" + cause,
                                     "ZPKG_PROBE_FAILURE_FLAGS=" + c.flags});
        EXPECT_NE(package_log(r).find(kBanner + "\n\n" + c.footer), std::string::npos) << package_log(r);
        auto m = messages(r);
        ASSERT_EQ(m.size(), 1u);
        const auto& entries = m[0]["message"];
        ASSERT_EQ(entries.size(), c.messages.size()) << entries.dump();
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i]["message"], c.messages[i]);
            // Added entries are copies of the first and share its messageId. Comparing with the
            // result works because codes 0 and 1 each map to an id equal to themselves.
            EXPECT_EQ(entries[i]["messageId"], std::to_string(c.result));
            if (c.device)
                EXPECT_EQ(entries[i].value("deviceName", ""), c.device);
            else
                EXPECT_FALSE(entries[i].contains("deviceName")) << entries[i].dump();
        }
        EXPECT_EQ(entries.back()["resolution"], c.resolution);
        EXPECT_EQ(entries.back()["severity"], c.result == 0 ? "Info" : "Critical");
    }
}

// 9 has no row in the selection table, so the default branch puts the code itself in messageId.
TEST(UlvoRunnerMessage, UnknownCodeWithoutRedfishFile) {
    ScratchDir scratch;
    auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=9"});
    auto m = messages(r);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["message"][0]["messageId"], "9");
    EXPECT_EQ(m[0]["message"][0]["message"], "Unknown return code");
    EXPECT_EQ(m[0]["message"][0]["severity"], "Critical");
}

TEST(UlvoRunnerMessage, FailedStagedRunCopiesTheStagingMessages) {
    ScratchDir scratch;
    // Both messages have an empty name, and one entry names device x while the other names none.
    // That shows that a device is overwritten as well as filled in.
    const std::string redfish =
        R"({"ulvoMessage":[{"name":"","timestamp":"2026-01-01T00:00:00","message":[{"messageId":"7","message":"upload failed","severity":"Critical","deviceName":"x","resolution":"retry"}]},)"
        R"({"name":"","timestamp":"2026-01-01T00:00:01","message":[{"messageId":"8","message":"job failed","severity":"Critical","resolution":"r"}]}]})";
    write_file(scratch / "redfish.json", redfish);
    // Of the devices A and B, the last one is put into the copied entries.
    auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=1", "ZPKG_PROBE_CHDIR=/tmp/x", "ZPKG_PROBE_DEVICES=A;B"},
                       "mkdir -p /tmp/x && cp " + scratch / "redfish.json" + " /tmp/x/redfish_ulvo_message.json");
    auto m = messages(r);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0]["name"], "PKG.BIN");
    // The name becomes that of the executable, but the timestamp stays the one from the staging
    // file.
    EXPECT_EQ(m[0]["timestamp"], "2026-01-01T00:00:00");
    EXPECT_EQ(m[0]["message"][0]["messageId"], "7");
    EXPECT_EQ(m[0]["message"][0]["deviceName"], "B");
    EXPECT_EQ(m[1]["message"][0]["message"], "job failed");
    EXPECT_EQ(m[1]["message"][0]["deviceName"], "B");
    EXPECT_NE(support_log(r).find("redfish_ulvo_message.json exists"), std::string::npos);
}

TEST(UlvoRunnerMessage, UnreadableOrCorruptStagingFileStillRecordsTheRun) {
    // The first form can be read but not parsed; the second is a directory, which passes the
    // existence check but holds no JSON text. Both have to fall back to the run's own message for
    // code 1.
    for (const std::string make : {"printf '{' > /tmp/x/redfish_ulvo_message.json",
                                   "mkdir /tmp/x/redfish_ulvo_message.json"}) {
        SCOPED_TRACE(make);
        ScratchDir scratch;
        auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=1", "ZPKG_PROBE_CHDIR=/tmp/x"}, "mkdir -p /tmp/x && " + make);
        auto m = messages(r);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0]["message"][0]["message"], "An unexpected error occurred during the operation.");
    }
}

// For a successful run the staging file is not even looked for, and the log line expected here is
// the one written whenever the run records its own message without consulting that file.
TEST(UlvoRunnerMessage, SuccessIgnoresAStagingFile) {
    ScratchDir scratch;
    auto r = run_probe(scratch, {"ZPKG_PROBE_RESULT=0", "ZPKG_PROBE_CHDIR=/tmp/x"},
                       "mkdir -p /tmp/x && printf '{\"ulvoMessage\":[]}' > /tmp/x/redfish_ulvo_message.json");
    auto m = messages(r);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["message"][0]["messageId"], "0");
    EXPECT_NE(support_log(r).find("redfish_ulvo_message.json does not exist"), std::string::npos);
}
