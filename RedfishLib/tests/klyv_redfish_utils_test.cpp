/*
 * Pins down the text helpers of the Redfish code: header parsing, number and quote handling, JSON
 * members as text, logging and wiping. The string helpers are called directly with literal input,
 * so their tests need no simulator. The logging tests open a module log in a scratch directory,
 * write through LogPrintf or its macro and read the file's text back. That log is shared state: it
 * has to be open while a message is written, or the message is dropped.
 */
#include "RedfishLib/klyv_redfish_utils.h"

#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Headers = std::map<std::string, std::string>;

struct HeaderCase {
    const char* name;
    std::string text;
    Headers expected;
};

class ParseHeaderTextTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ParseHeaderTextTest, GivesTheExpectedMap) {
    // Starts with an old entry, so every case also proves that the map is replaced and not added
    // to, even when the text holds no headers.
    Headers headers{{"Stale", "from an earlier response"}};
    ParseHeaderText(GetParam().text, headers);
    EXPECT_EQ(headers, GetParam().expected);
}

// Blanks are removed throughout a value, not just at its start: "application/json; charset=utf-8"
// loses the one after the semicolon, while tabs stay. A new status line discards what was
// collected before it, so the last answer's block remains. Within a block the first of two equal
// names wins, and names differing in case are separate keys. A last line without a line feed still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHeaderTextTest,
    ::testing::Values(
        HeaderCase{"FirstOfTwoETagLinesWins",
                   "HTTP/1.1 200 OK\r\nETag: \"first\"\r\nETag: \"second\"\r\n\r\n",
                   {{"ETag", "\"first\""}}},
        HeaderCase{"ContentTypeLosesItsBlankAndCarriageReturn",
                   "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n",
                   {{"Content-Type", "application/json;charset=utf-8"}}},
        HeaderCase{"StatusLineOnlyEmptiesTheMap", "HTTP/1.1 204 No Content\r\n", {}},
        HeaderCase{"EmptyTextEmptiesTheMap", "", {}},
        HeaderCase{"OnlyTheFirstColonSplits",
                   "Location: https://[fe80::1]:443/redfish/v1/TaskService/Tasks/7\r\n",
                   {{"Location", "https://[fe80::1]:443/redfish/v1/TaskService/Tasks/7"}}},
        HeaderCase{"TabsStay", "X-Note:\tkept\r\n", {{"X-Note", "\tkept"}}},
        // A redirect's headers are not the answer's: its Location named where to ask, not what was made.
        HeaderCase{"TheFinalAnswersHeadersAfterARedirect",
                   "HTTP/1.1 307 Temporary Redirect\r\nLocation: /a\r\nETag: r\r\n\r\n"
                   "HTTP/1.1 201 Created\r\nLocation: /b\r\nServer: x\r\n",
                   {{"Location", "/b"}, {"Server", "x"}}},
        HeaderCase{"AnInterimAnswersBlockIsDropped",
                   "HTTP/1.1 100 Continue\r\nX-Note: interim\r\n\r\nHTTP/1.1 202 Accepted\r\nLocation: /t\r\n\r\n",
                   {{"Location", "/t"}}},
        HeaderCase{"NamesKeepTheirCase", "etag: 1\r\nETag: 2\r\n", {{"etag", "1"}, {"ETag", "2"}}},
        HeaderCase{"LastLineWithoutLineFeed", "A: 1\nB: 2", {{"A", "1"}, {"B", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecimalTextToHexTest, ConvertsTheLeadingDecimalNumber) {
    // Leading blanks are skipped and reading stops at the first non-digit, so "12ab" is 12 and
    // gives "000c". Four digits are a minimum, not a limit: 70000 gives "11170". The largest value
    // converted here is 4294967295; a negative number, a larger one such as 99999999999 and text
    // without a number all give "0000".
    const std::pair<std::string, std::string> cases[] = {
        {"2300", "08fc"},      {"70000", "11170"}, {"12ab", "000c"},       {"", "0000"},
        {"  42", "002a"},      {"abc", "0000"},    {"4294967295", "ffffffff"}, {"-5", "0000"},
        {"99999999999", "0000"},
    };
    for (const auto& [text, hex] : cases) EXPECT_EQ(DecimalTextToHex(text), hex) << "text: " << text;
}

TEST(StripQuotesTest, RemovesOnlyAnEnclosingPair) {
    EXPECT_EQ(StripQuotes("\"abc\""), "abc");
    EXPECT_EQ(StripQuotes("\"\""), "");
    // A single quote character is both first and last, but it is no pair and must stay.
    EXPECT_EQ(StripQuotes("\""), "\"");
    EXPECT_EQ(StripQuotes("abc\""), "abc\"");
    // The first quote has a partner, but not at the end, so nothing is removed.
    EXPECT_EQ(StripQuotes("\"a\"b"), "\"a\"b");
}

TEST(StripNewlinesAndSpacesTest, KeepsTabsAndEverythingElse) {
    EXPECT_EQ(StripNewlinesAndSpaces(" a b\r\n\tc \n"), "ab\tc");
}

TEST(GetJsonValueTextTest, MemberValuesAsText) {
    std::unique_ptr<cJSON, CJsonDeleter> object(cJSON_Parse(
        R"({"Null": null, "Empty": "", "Count": 5, "JobState": "Completed", "Quote": "a\"b\nc",
            "Flag": true, "Inner": {"a": 1}})"));
    ASSERT_TRUE(object);
    // Null, an empty string, a missing name and a null object all read as "", so a caller cannot
    // tell them apart by the text.
    EXPECT_EQ(GetJsonValueText(object.get(), "Null"), "");
    EXPECT_EQ(GetJsonValueText(object.get(), "Empty"), "");
    EXPECT_EQ(GetJsonValueText(object.get(), "Count"), "5");
    EXPECT_EQ(GetJsonValueText(object.get(), "jobstate"), "Completed") << "names are matched ignoring case";
    EXPECT_EQ(GetJsonValueText(object.get(), "Quote"), "a\\\"b\\nc") << "cJSON's escapes stay";
    EXPECT_EQ(GetJsonValueText(object.get(), "Flag"), "true");
    // An object is returned as cJSON's formatted print, with its tabs and line feeds, not in
    // compact form.
    EXPECT_EQ(GetJsonValueText(object.get(), "Inner"), "{\n\t\"a\":\t1\n}");
    EXPECT_EQ(GetJsonValueText(object.get(), "Missing"), "");
    EXPECT_EQ(GetJsonValueText(nullptr, "Count"), "");
}

TEST(LogPrintfTest, CutsALongMessageTo4095Characters) {
    zpkg_test::ScratchDir dir;
    // Declared outside the inner block, so the text can still be examined after the log object is
    // gone.
    std::string logged;
    {
        redfish_test::ModuleLog log(dir);
        const std::string message(5000, 'x');
        LogPrintf("/src/RedfishLib/klyv_something.cpp", 77, "%s", message.c_str());
        logged = log.text();
    }
    // The line number is padded with blanks on the left, which keeps short numbers aligned.
    EXPECT_THAT(logged, HasSubstr("klyv_something.cpp:   77: "));
    // Searching for ": x" finds where the message begins; adding 2 skips the colon and the blank.
    const auto start = logged.find(": x");
    ASSERT_NE(start, std::string::npos);
    // Of the 5000 characters 905 are dropped, but the line feed still follows, so the next entry
    // would begin on its own line.
    EXPECT_EQ(logged.substr(start + 2), std::string(4095, 'x') + "\n");
}

TEST(LogPrintfTest, WithoutAnOpenLogNothingIsWrittenAndNothingFails) {
    zpkg_test::ScratchDir dir;
    { redfish_test::ModuleLog log(dir, "closed.log"); }
    // The log object's scope has ended here, so the call must return without an open file to write
    // to.
    LogPrintf(__FILE__, __LINE__, "%s %d", "after close", 1);
    redfish_test::ModuleLog reopened(dir, "closed.log");
    EXPECT_EQ(reopened.text(), "");
}

TEST(LogPrintfTest, OutsideTextPassedAsAnArgumentIsLoggedAsItIs) {
    zpkg_test::ScratchDir dir;
    redfish_test::ModuleLog log(dir);
    // Contains conversion sequences on purpose: used as the format itself, %s and %n would make
    // printf read arguments that do not exist.
    const std::string body = R"({"error": "%s%n%x"})";
    KLYV_LOG("response = %s", body.c_str());
    EXPECT_THAT(log.text(), HasSubstr(R"(response = {"error": "%s%n%x"})"));
}

TEST(WipeTextTest, OverwritesTheBytesBeforeEmptying) {
    std::string secret(64, 's');  // on the heap, beyond the short-string buffer
    // Address and length are taken before the wipe, since afterwards the string reports a size of
    // 0.
    const char* bytes = secret.data();
    const size_t length = secret.size();
    WipeText(secret);
    EXPECT_TRUE(secret.empty());
    // clear() keeps the allocation, so the old bytes are still ours to look at.
    EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));
}

}  // namespace
