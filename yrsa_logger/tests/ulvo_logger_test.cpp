/*
 * Pins down the message file format in both directions, the table that turns a return code into an
 * entry, and the debug rendering. Payloads are built in memory, serialized and compared as exact
 * text, or parsed back and compared as values. Hand-written JSON then covers input that the
 * serializer would not produce, such as records given as arrays or repeated keys. The tests share
 * no state and touch no files.
 */
#include "yrsa_logger/ulvo_logger.h"

#include <gtest/gtest.h>

using namespace parcelon;

namespace {

// The first entry has no device and the second has one, so both forms of the optional key are
// covered. The first text holds quotes, a line break, a backslash and a two-byte UTF-8 character,
// the cases where escaping could go wrong.
UlvoPayload sample() {
    return UlvoPayload{{
        UlvoMessage{"PKG.BIN", "2026-03-04T05:06:07.089Z",
                    {UlvoMessageEntry{"0", "Operation \"done\"\n\\ ok \xC3\xA9", "Info", "", "No Action required"}}},
        UlvoMessage{"PKG.BIN", "t2", {UlvoMessageEntry{"5", "m", "Critical", "Disk 1", "r"}}},
    }};
}

}  // namespace

// Key order, the two-space indent, the absent deviceName and the lack of a final line break are
// all part of the expected text. A JSON type that sorts its keys would put message before
// messageId and fail here.
TEST(UlvoFile, WrittenFormIsExact) {
    UlvoPayload p{{UlvoMessage{"P", "T", {UlvoMessageEntry{"1", "M", "Critical", "", "R"}}}}};
    EXPECT_EQ(serialize_ulvo_payload(p),
              "{\n"
              "  \"ulvoMessage\": [\n"
              "    {\n"
              "      \"name\": \"P\",\n"
              "      \"timestamp\": \"T\",\n"
              "      \"message\": [\n"
              "        {\n"
              "          \"messageId\": \"1\",\n"
              "          \"message\": \"M\",\n"
              "          \"severity\": \"Critical\",\n"
              "          \"resolution\": \"R\"\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(serialize_ulvo_payload(UlvoPayload{}), "{\n  \"ulvoMessage\": []\n}");
}

TEST(UlvoFile, RoundTripsWithEscapesAndOptionalDevice) {
    auto p = sample();
    auto text = serialize_ulvo_payload(p);
    EXPECT_NE(text.find("\"deviceName\": \"Disk 1\""), std::string::npos);
    EXPECT_NE(text.find("\\\"done\\\"\\n\\\\ ok \xC3\xA9"), std::string::npos);
    auto back = parse_ulvo_payload(text);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.payload, p);
}

TEST(UlvoFile, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // In the array form each record is a list of its values: the outermost list is the payload
    // with its one field, then comes the list of messages, then a message as name, timestamp and
    // entries. A message of two values is therefore rejected, as three are needed.
    const Case cases[] = {
        {"keys in any order, unknown key passed over",
         R"({"extra":1,"ulvoMessage":[{"message":[{"resolution":"r","severity":"s","message":"m","messageId":"1"}],"timestamp":"t","name":"n"}]})",
         true},
        {"array form of records", R"([[["n","t",[["1","m","s","d","r"]]]]])", true},
        {"missing required key", R"({"ulvoMessage":[{"name":"n","timestamp":"t"}]})", false},
        {"key given twice", R"({"ulvoMessage":[],"ulvoMessage":[]})", false},
        {"key given twice deeper",
         R"({"ulvoMessage":[{"name":"n","name":"m","timestamp":"t","message":[]}]})", false},
        {"same key in two sibling objects is fine",
         R"({"ulvoMessage":[{"name":"a","timestamp":"t","message":[]},{"name":"b","timestamp":"t","message":[]}]})",
         true},
        {"wrong type", R"({"ulvoMessage":[{"name":1,"timestamp":"t","message":[]}]})", false},
        {"too few array values", R"([[["n","t"]]])", false},
        {"trailing text", R"({"ulvoMessage":[]} x)", false},
        {"lone brace", "{", false},
        {"empty", "", false},
        {"trailing white space", "{\"ulvoMessage\":[]} \n\t", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_ulvo_payload(c.text);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (!c.ok) {
            EXPECT_FALSE(r.error.empty());
        }
    }
    auto arrays = parse_ulvo_payload(R"([[["n","t",[["1","m","s","d","r"]]]]])");
    ASSERT_TRUE(arrays.ok);
    EXPECT_EQ(arrays.payload.ulvo_message[0].message[0].device_name, "d");
}

// The id is not always the selector: 20 is reported as 0, and 111, 142, 176 and 177 as 1, while 3
// and 185 keep their number. 255 is the largest value the parameter type holds.
TEST(UlvoFile, SelectionTable) {
    struct Case {
        int selector;
        const char* id;
        const char* message;
        const char* severity;
    };
    const Case cases[] = {
        {0, "0", "Operation completed successfully.", "Info"},
        {20, "0", "Operation completed successfully.", "Info"},
        {1, "1", "An unexpected error occurred during the operation.", "Critical"},
        {3, "3", "Required soft dependency is missing or not installed.", "Info"},
        {111, "1", "Admin privileges are required to perform this action.", "Critical"},
        {142, "1", "Invalid input provided to the application.", "Critical"},
        {176, "1", "Another instance of the application is already running.", "Info"},
        {177, "1", "Insufficient disk space available.", "Critical"},
        {185, "185", "System is in lockdown mode. Operation not permitted.", "Critical"},
        {9, "9", "Unknown return code", "Critical"},
        {255, "255", "Unknown return code", "Critical"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        auto e = ulvo_entry_for(static_cast<uint8_t>(c.selector));
        EXPECT_EQ(e.message_id, c.id);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.severity, c.severity);
        EXPECT_TRUE(e.device_name.empty());
    }
}

// Unlike the file, this form uses the struct's field names and shows an empty device_name.
TEST(UlvoFile, DebugNotation) {
    UlvoPayload p{{UlvoMessage{"P", "T", {UlvoMessageEntry{"1", "say \"hi\"", "Info", "", "R"}}}}};
    EXPECT_EQ(ulvo_debug_text(p),
              "UlvoPayload { ulvo_message: [UlvoMessage { name: \"P\", timestamp: \"T\", message: [UlvoMessageEntry { "
              "message_id: \"1\", message: \"say \\\"hi\\\"\", severity: \"Info\", device_name: \"\", resolution: "
              "\"R\" }] }] }");
}
