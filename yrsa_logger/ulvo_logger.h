#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

inline constexpr const char* kRedfishUlvoFile = "redfish_ulvo_message.json";

struct UlvoMessageEntry {
    std::string message_id;
    std::string message;
    std::string severity;
    std::string device_name;  // optional in the file; written only when not empty
    std::string resolution;
    bool operator==(const UlvoMessageEntry&) const = default;
};

struct UlvoMessage {
    std::string name;
    std::string timestamp;
    std::vector<UlvoMessageEntry> message;
    bool operator==(const UlvoMessage&) const = default;
};

struct UlvoPayload {
    std::vector<UlvoMessage> ulvo_message;
    bool operator==(const UlvoPayload&) const = default;
};

struct UlvoParseResult {
    bool ok = false;
    UlvoPayload payload;
    std::string error;  // the JSON reader's error text when !ok
};

// Reads one JSON document: keys in any order, unknown keys passed over, a missing required key, a key given twice
// or a value of another type is an error; a record may also be an array of its values in field order.
UlvoParseResult parse_ulvo_payload(const std::string& text);

// The file form: two-blank indent, one key or element per line, no final line feed.
std::string serialize_ulvo_payload(const UlvoPayload& payload);

// The payload in the debug notation of the logs.
std::string ulvo_debug_text(const UlvoPayload& payload);

// The runner's own message entry for a selector (result code or main_error_code).
UlvoMessageEntry ulvo_entry_for(uint8_t selector);

// Appends this run's message(s) to the support folder's message file.
void create_ulvo_message(int32_t main_error, uint8_t result_code);

}  // namespace parcelon
