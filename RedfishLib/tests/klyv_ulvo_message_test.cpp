/*
 * Checks the JSON record that KlyvUlvoMessage leaves on disk, both for a numeric failure kind and
 * for a raw Redfish response body. The writer puts its file in the current folder, so the fixture
 * moves the process into a scratch folder first and moves it back at the end. Tests call the
 * writer, read the file back through parse_ulvo_payload and compare whole entries; one test also
 * looks at the raw text for member order. The response conversions are table cases that share one
 * test body, and the timestamp format is tested apart, with fixed instants.
 */
#include "RedfishLib/klyv_ulvo_message.h"

#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_logger/ulvo_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace parcelon {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// UlvoMessageEntry. It makes a failed comparison show readable fields.
void PrintTo(const UlvoMessageEntry& e, std::ostream* out) {
    *out << "{" << e.message_id << " | " << e.message << " | " << e.severity << " | " << e.device_name << " | "
         << e.resolution << "}";
}
}  // namespace parcelon

namespace {

using ::testing::HasSubstr;
using parcelon::UlvoMessageEntry;

// Runs each test in a scratch working folder with the module log open there.
class UlvoMessageTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the scratch folder exists and the log is set
    // up when the process moves. A constructor cannot use the ASSERT macros, which need a function
    // returning void, so a failed chdir is recorded and the test goes on.
    UlvoMessageTest() {
        char* cwd = ::getcwd(nullptr, 0);
        // getcwd with a null buffer allocates its result, hence the free once the text is copied.
        // If it fails, "." turns the later change back into a move to the same place.
        previous_ = cwd != nullptr ? cwd : ".";
        ::free(cwd);
        if (::chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_.path();
    }
    // A destructor body runs before the members are destroyed, so the process has left the scratch
    // folder by the time dir_ goes away.
    ~UlvoMessageTest() override {
        if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_;
    }

    // A read error is recorded with EXPECT, since ASSERT cannot be used in a function that returns
    // a value; the caller still gets a string.
    std::string FileText() const {
        std::string text;
        EXPECT_EQ(sysio::read_file(dir_ / kRedfishUlvoMessageFile, text), 0);
        return text;
    }
    // The file as the runner's message reader sees it.
    parcelon::UlvoPayload ReadBack() const {
        parcelon::UlvoParseResult parsed = parcelon::parse_ulvo_payload(FileText());
        EXPECT_TRUE(parsed.ok) << parsed.error;
        return parsed.payload;
    }
    // Expects one payload and returns its entries. With no payload it returns an empty list
    // instead of reading element 0, so a bad file ends in a failed check and not in a crash.
    std::vector<UlvoMessageEntry> Entries() const {
        parcelon::UlvoPayload payload = ReadBack();
        EXPECT_EQ(payload.ulvo_message.size(), 1u);
        return payload.ulvo_message.empty() ? std::vector<UlvoMessageEntry>{} : payload.ulvo_message[0].message;
    }

    // Must stay declared above log_: members are built in declaration order, and log_ takes this
    // folder.
    zpkg_test::ScratchDir dir_;
    redfish_test::ModuleLog log_{dir_};
    std::string previous_;
};

// Offsets of the keys in the raw text, in the order given; npos for a missing one.
std::vector<size_t> KeyOffsets(const std::string& text, std::initializer_list<const char*> keys, size_t from = 0) {
    std::vector<size_t> offsets;
    // Quotes and colon are part of the search, so "message" does not match the start of
    // "messageId", nor a value with the same word. This relies on a writer that puts no space
    // before the colon.
    for (const char* key : keys) offsets.push_back(text.find(std::string("\"") + key + "\":", from));
    return offsets;
}

TEST_F(UlvoMessageTest, OrlixNotReadyIsWrittenInTheUlvoShape) {
    // The two clock readings bracket the write, so the stamp can be checked without a fixed clock.
    const std::time_t before = std::time(nullptr);
    KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
    const std::time_t after = std::time(nullptr);

    const std::string text = FileText();
    // Member order as written: payload members, then entry members.
    const auto payload_keys = KeyOffsets(text, {"ulvoMessage", "name", "timestamp", "message"});
    // A sorted list alone could still end in missing keys, because npos is the largest size_t.
    // With the last offset also known to be found, an earlier npos would break the order, so both
    // checks together prove that the four keys are present in sequence.
    EXPECT_TRUE(std::is_sorted(payload_keys.begin(), payload_keys.end()) &&
                payload_keys.back() != std::string::npos)
        << text;
    // Payload and entry both have a "message" key. The search starts one past the payload's own;
    // from 0 it would find that one again, ahead of "messageId", and the order check would fail.
    const auto entry_keys =
        KeyOffsets(text, {"messageId", "message", "severity", "deviceName", "resolution"}, payload_keys.back() + 1);
    EXPECT_TRUE(std::is_sorted(entry_keys.begin(), entry_keys.end()) && entry_keys.back() != std::string::npos)
        << text;

    const std::vector<UlvoMessageEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], (UlvoMessageEntry{"1", "Unable to perform requested operation because Orlix is not ready.",
                                            "Critical", "", "Wait for Orlix initialization to complete."}));

    const parcelon::UlvoPayload payload = ReadBack();
    ASSERT_EQ(payload.ulvo_message.size(), 1u);
    EXPECT_EQ(payload.ulvo_message[0].name, "");
    // A reference into the local payload, which therefore has to outlive the checks below.
    const std::string& stamp = payload.ulvo_message[0].timestamp;
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << stamp;
    std::tm utc{};
    // strptime stops after the seconds and leaves a tail such as ".123Z" unread; the pattern above
    // has already checked it. timegm then takes the fields as UTC, where mktime would apply the
    // local zone.
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
    const std::time_t written = ::timegm(&utc);
    // Both sides are whole seconds. If before is 100 and the write happens at 100.9, the stamp
    // gives 100, so dropping the milliseconds does not break the lower bound.
    EXPECT_GE(written, before);
    EXPECT_LE(written, after) << "the timestamp is UTC";

    // Python's json module reads it as well.
    sysio::SpawnResult python = sysio::spawn(
        {zpkg_test::python3(), "-c",
         "import json,sys; d=json.load(open(sys.argv[1])); print(d['ulvoMessage'][0]['message'][0]['messageId'])",
         dir_ / kRedfishUlvoMessageFile});
    // Stops here if Python did not start, so that the next checks judge the JSON and not a missing
    // interpreter.
    ASSERT_TRUE(python.started);
    EXPECT_EQ(python.exit_code(), 0) << python.err;
    EXPECT_EQ(python.out, "1\n");

    EXPECT_THAT(log_.text(), HasSubstr("Ulvo message to be written to redfish_ulvo_message.json: {"));
}

// The two kinds have different texts: an appending writer would fail on the count or on parsing,
// and one that kept the first record would fail on the message.
TEST_F(UlvoMessageTest, EachWriteReplacesTheFile) {
    KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);
    KlyvUlvoMessage::AddUlvoMessage(kUlvoEmptyRedfishResponse);
    const std::vector<UlvoMessageEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message,
              "Unable to receive Redfish response because the service returned an empty response.");
}

// Kind 0 shares message and resolution with the unknown kinds 17 and -1 but not id and severity:
// it gives "0" and "Info", they give "1" and "Critical". 16 has its own text while 17, right after
// it, does not. Texts are compared exactly, doubled spaces included.
TEST_F(UlvoMessageTest, FailureRecordsByKind) {
    struct Case {
        int32_t kind;
        UlvoMessageEntry entry;
    };
    const Case cases[] = {
        {0, {"0", "Unknown error.", "Info", "", "Retry the operation or consult logs."}},
        {2, {"1", "Unable  to enable USB NIC interface.", "Critical", "",
             "Verify  USB NIC connection, re-enable the interface."}},
        {7, {"1", "Unable to upload the package to Orlix because the upload operation did not complete.", "Critical",
             "", "Please  ensure Orlix is reachable, then try again."}},
        {16, {"1", "Unable to initialize IPMI feature because the feature is not available.", "Critical", "",
              "Verify that the IPMI driver is installed and the BMC is accessible."}},
        {17, {"1", "Unknown error.", "Critical", "", "Retry the operation or consult logs."}},
        {-1, {"1", "Unknown error.", "Critical", "", "Retry the operation or consult logs."}},
    };
    for (const Case& c : cases) {
        KlyvUlvoMessage::AddUlvoMessage(c.kind);
        const std::vector<UlvoMessageEntry> entries = Entries();
        ASSERT_EQ(entries.size(), 1u) << "kind " << c.kind;
        EXPECT_EQ(entries[0], c.entry) << "kind " << c.kind;
    }
}

// The name becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
struct BodyCase {
    const char* name;
    std::string body;
    std::vector<UlvoMessageEntry> entries;
};

class UlvoResponseConversionTest : public UlvoMessageTest, public ::testing::WithParamInterface<BodyCase> {};

// Entries() also expects one payload, so the "[]" case stands for a file with a payload whose
// entry list is empty, not for a missing file.
TEST_P(UlvoResponseConversionTest, GivesTheEntries) {
    KlyvUlvoMessage::AddUlvoMessagesFromResponse(GetParam().body);
    EXPECT_EQ(Entries(), GetParam().entries);
}

// Shared by the three bodies that are not one whole JSON text; they are recorded under id "10".
const char kNotJsonMessage[] = "Unable to parse the JSON response from the Redfish service.";
const char kNotJsonResolution[] = "Verify the Redfish service is functioning correctly and retry.";

// The cases pin where a missing field comes from. Without a severity, an ExtendedInfo entry gets
// "Info", a task message takes TaskStatus ("Warning" for Task 12) and other forms get "Critical",
// as does an empty severity. The device name comes from "Name" or "devicename". An error object
// without ExtendedInfo does not stop the search, so its sibling "Messages" is still used.
INSTANTIATE_TEST_SUITE_P(
    Cases, UlvoResponseConversionTest,
    ::testing::Values(
        BodyCase{"ExtendedInfo",
                 R"({"error": {"code": "Base.1.8.GeneralError", "message": "A general error has occurred.",
                     "@Message.ExtendedInfo": [{"MessageId": "Base.1.8.ResourceMissingAtURI",
                       "Message": "The resource at the URI was not found.", "Severity": "Warning",
                       "Resolution": "Place a valid resource at the URI."}, {"MessageId": "ignored"}]}})",
                 {{"Base.1.8.ResourceMissingAtURI", "The resource at the URI was not found.", "Warning", "",
                   "Place a valid resource at the URI."}}},
        BodyCase{"ExtendedInfoFallsBackToTheErrorsMessage",
                 R"({"error": {"message": "Upload refused.",
                     "@Message.ExtendedInfo": [{"MessageId": "Update.1.0.Refused", "Message": ""}]}})",
                 {{"Update.1.0.Refused", "Upload refused.", "Info", "", ""}}},
        BodyCase{"ErrorWithoutExtendedInfoAndTaskMessages",
                 R"({"error": {"code": "x"}, "Name": "Task 12", "TaskStatus": "Warning",
                     "Messages": [{"MessageId": "TaskEvent.1.0.TaskAborted", "Message": "The task was aborted."}]})",
                 {{"TaskEvent.1.0.TaskAborted", "The task was aborted.", "Warning", "Task 12", ""}}},
        BodyCase{"TaskWithoutStatusIsCritical",
                 R"({"Messages": [{"MessageId": "TaskEvent.1.0.TaskStarted", "Message": "Started."}]})",
                 {{"TaskEvent.1.0.TaskStarted", "Started.", "Critical", "", ""}}},
        BodyCase{"MakersOwnForm",
                 R"({"Name": "Firmware update", "Oem": {"Zorv": {"MessageId": "ZRV0042", "Message": "Package refused."}}})",
                 {{"ZRV0042", "Package refused.", "Critical", "Firmware update", ""}}},
        BodyCase{"ArrayOfTwoObjects",
                 R"([{"messageId": "A1", "message": "first", "severity": "Warning", "devicename": "Disk 1",
                      "Resolution": "Retry."}, {"MessageId": "A2", "Message": "second"}])",
                 {{"A1", "first", "Warning", "Disk 1", "Retry."}, {"A2", "second", "Critical", "", ""}}},
        BodyCase{"EmptyArrayGivesNoEntry", "[]", {}},
        BodyCase{"PlainObject", R"({"message": "Service unavailable.", "severity": ""})",
                 {{"", "Service unavailable.", "Critical", "", ""}}},
        BodyCase{"NotJson", "<html><body>502 Bad Gateway</body></html>",
                 {{"10", kNotJsonMessage, "Critical", "", kNotJsonResolution}}},
        BodyCase{"TrailingBytesAreNotJson", R"({"message": "x"} trailing)",
                 {{"10", kNotJsonMessage, "Critical", "", kNotJsonResolution}}},
        BodyCase{"EmptyBody", "", {{"10", kNotJsonMessage, "Critical", "", kNotJsonResolution}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Text from a body must travel as data. Passed to a printf-style call as the format itself, "%s"
// and "%n" would read or write through arguments that do not exist.
TEST_F(UlvoMessageTest, FormatCharactersInABodyReachFileAndLogAsTheyAre) {
    KlyvUlvoMessage::AddUlvoMessagesFromResponse(
        R"({"error": {"@Message.ExtendedInfo": [{"MessageId": "%n%n", "Message": "%s%n"}]}})");
    const std::vector<UlvoMessageEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message_id, "%n%n");
    EXPECT_EQ(entries[0].message, "%s%n");
    EXPECT_THAT(log_.text(), HasSubstr("\"%s%n\""));
}

TEST_F(UlvoMessageTest, APlantedLinkIsReplacedNotFollowed) {
    const std::string victim = dir_ / "victim.txt";
    ASSERT_EQ(sysio::write_file(victim, "keep me"), 0);
    // The link name is relative, so it lands where the writer will put its file only because the
    // fixture has changed folder.
    ASSERT_EQ(::symlink(victim.c_str(), kRedfishUlvoMessageFile), 0);

    KlyvUlvoMessage::AddUlvoMessage(kUlvoOrlixNotReady);

    std::string kept;
    ASSERT_EQ(sysio::read_file(victim, kept), 0);
    EXPECT_EQ(kept, "keep me");
    struct stat st{};
    // lstat looks at the name itself. stat would follow a link that was still there and report the
    // regular file behind it, hiding the failure.
    ASSERT_EQ(::lstat(kRedfishUlvoMessageFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Entries().size(), 1u);
}

// 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The 5 ms case needs padding to ".005"; a
// plain number would give ".5".
TEST(UlvoTimestampTest, UtcWithThreeDigitMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point when = system_clock::time_point(seconds(1700000000)) + milliseconds(5);
    EXPECT_EQ(KlyvUlvoMessage::FormatTimestamp(when), "2023-11-14T22:13:20.005Z");
    // 999 ms plus 999 µs is cut to ".999". Rounding would give 1000 ms, which does not fit three
    // digits and would have to carry into the seconds.
    EXPECT_EQ(KlyvUlvoMessage::FormatTimestamp(system_clock::time_point(seconds(1700000000)) + milliseconds(999) +
                                               microseconds(999)),
              "2023-11-14T22:13:20.999Z");
}

}  // namespace
