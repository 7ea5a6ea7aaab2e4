/*
 * Builds the messages that describe how a run ended and appends them to the JSON message file. A
 * return code is mapped to an entry, or a failed run takes over the messages of a staging file;
 * the result is logged, put after the messages already in the file, and the whole file is written
 * anew. Reading goes through one parser for both files, which checks structure and repeated keys
 * and reports errors as text, not as exceptions. Paths, device names and failure details come from
 * the shared logger state, and without that state nothing is written to the message file.
 */
#include "yrsa_logger/ulvo_logger.h"

#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <set>

namespace parcelon {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Thrown by the reading helpers and turned into result.error by parse_ulvo_payload. It does not
// derive from std::exception, so a handler for that type would let it through.
struct ReadError {
    std::string text;
};

// The returned reference points into the object, so the parsed document has to outlive it.
const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw ReadError{std::string("missing field `") + key + "`"};
    return *it;
}

std::string as_string(const json& value, const char* what) {
    if (!value.is_string()) throw ReadError{std::string("invalid type for `") + what + "`, expected a string"};
    return value.get<std::string>();
}

// Returns the same value by reference, which lets callers keep a pointer to the array without
// copying it.
const json& as_array(const json& value, const char* what) {
    if (!value.is_array()) throw ReadError{std::string("invalid type for `") + what + "`, expected a sequence"};
    return value;
}

// A record given as an array must hold exactly its values in field order.
void check_length(const json& array, size_t expected, const char* record) {
    if (array.size() != expected)
        throw ReadError{"invalid length " + std::to_string(array.size()) + ", expected " + record + " with " +
                        std::to_string(expected) + " elements"};
}

// Accepts an entry as an object or as an array. In the array form the device is mandatory, since
// position alone tells the fields apart; in the object form it may be absent. Unknown keys of an
// object are passed over because nothing looks them up.
UlvoMessageEntry read_entry(const json& j) {
    UlvoMessageEntry e;
    if (j.is_array()) {
        // The length has to be checked before indexing: operator[] on a const array does not check
        // its bounds.
        check_length(j, 5, "struct UlvoMessageEntry");
        e.message_id = as_string(j[0], "messageId");
        e.message = as_string(j[1], "message");
        e.severity = as_string(j[2], "severity");
        e.device_name = as_string(j[3], "deviceName");
        e.resolution = as_string(j[4], "resolution");
        return e;
    }
    if (!j.is_object()) throw ReadError{"invalid type, expected struct UlvoMessageEntry"};
    e.message_id = as_string(required(j, "messageId"), "messageId");
    e.message = as_string(required(j, "message"), "message");
    e.severity = as_string(required(j, "severity"), "severity");
    // An absent key leaves the name empty, but a key that is present must hold a string, so null
    // is an error.
    if (auto it = j.find("deviceName"); it != j.end()) e.device_name = as_string(*it, "deviceName");
    e.resolution = as_string(required(j, "resolution"), "resolution");
    return e;
}

UlvoMessage read_message(const json& j) {
    UlvoMessage m;
    // Points into j and is set on both branches that do not throw, so the loop below serves the
    // object and the array form alike.
    const json* entries;
    if (j.is_array()) {
        check_length(j, 3, "struct UlvoMessage");
        m.name = as_string(j[0], "name");
        m.timestamp = as_string(j[1], "timestamp");
        entries = &as_array(j[2], "message");
    } else if (j.is_object()) {
        m.name = as_string(required(j, "name"), "name");
        m.timestamp = as_string(required(j, "timestamp"), "timestamp");
        entries = &as_array(required(j, "message"), "message");
    } else {
        throw ReadError{"invalid type, expected struct UlvoMessage"};
    }
    for (const auto& e : *entries) m.message.push_back(read_entry(e));
    return m;
}

// The array form has a single element, the list of messages: [[["n","t",[]]]] is a payload with
// one message that has no entries. An empty list of messages is valid too.
UlvoPayload read_payload(const json& j) {
    UlvoPayload p;
    const json* messages;
    if (j.is_array()) {
        check_length(j, 1, "struct UlvoPayload");
        messages = &as_array(j[0], "ulvoMessage");
    } else if (j.is_object()) {
        messages = &as_array(required(j, "ulvoMessage"), "ulvoMessage");
    } else {
        throw ReadError{"invalid type, expected struct UlvoPayload"};
    }
    for (const auto& m : *messages) p.ulvo_message.push_back(read_message(m));
    return p;
}

// ordered_json keeps the keys in the order they are assigned here, so moving a line changes the
// written file.
ordered_json to_json(const UlvoMessageEntry& e) {
    ordered_json j;
    j["messageId"] = e.message_id;
    j["message"] = e.message;
    j["severity"] = e.severity;
    // An empty name means that no device is known; the key is then left out, and read_entry turns
    // its absence back into an empty name.
    if (!e.device_name.empty()) j["deviceName"] = e.device_name;
    j["resolution"] = e.resolution;
    return j;
}

ordered_json to_json(const UlvoPayload& p) {
    // Starting from an explicit array makes an empty payload come out as [] and not as null, which
    // read_payload would reject.
    ordered_json messages = ordered_json::array();
    for (const auto& m : p.ulvo_message) {
        ordered_json jm;
        jm["name"] = m.name;
        jm["timestamp"] = m.timestamp;
        ordered_json entries = ordered_json::array();
        for (const auto& e : m.message) entries.push_back(to_json(e));
        jm["message"] = entries;
        messages.push_back(jm);
    }
    ordered_json j;
    j["ulvoMessage"] = messages;
    return j;
}

// Joins items as they are, so they must already be rendered: two items give [a, b], none give [].
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

// One row of the table in ulvo_entry_for. Here resolution comes before severity, while in
// UlvoMessageEntry severity comes first, so the two can't be filled in the same order.
struct Selection {
    const char* id;
    const char* message;
    const char* resolution;
    const char* severity;
};

}  // namespace

UlvoParseResult parse_ulvo_payload(const std::string& text) {
    UlvoParseResult result;
    // nlohmann keeps the last of two equal keys silently; the callback sees every key and tracks them per object.
    std::vector<std::set<std::string>> open_objects;
    // Keeps the first repeated key found; later ones don't replace it.
    std::string duplicate;
    auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        // Each object gets a set of its own, removed when it closes. So "name" in two sibling
        // messages is fine, while "name" twice in one message is caught.
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            // insert reports false in second when the key is already there. It stands before the
            // duplicate test so that keys are still recorded after a first repeat.
            if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                duplicate.empty())
                duplicate = parsed.get<std::string>();
            break;
        default: break;
        }
        // Returning false would drop the value from the parsed document.
        return true;
    };
    try {
        json j = json::parse(text, callback);
        // Checked after parsing, so a syntax error is reported first, and before the fields are
        // read, so a repeated key is reported ahead of a wrong type.
        if (!duplicate.empty()) {
            result.error = "duplicate field `" + duplicate + "`";
            return result;
        }
        // read_payload throws before the assignment if a field is bad, so a failed result has an
        // empty payload and ok stays false.
        result.payload = read_payload(j);
        result.ok = true;
    } catch (const json::exception& e) {
        result.error = e.what();
    } catch (const ReadError& e) {
        result.error = e.text;
    }
    return result;
}

std::string serialize_ulvo_payload(const UlvoPayload& payload) {
    // Indents by two spaces and leaves non-ASCII text unescaped. With the replace handler, invalid
    // UTF-8 becomes the replacement character; the default handler would throw and the message
    // would be lost.
    return to_json(payload).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string ulvo_debug_text(const UlvoPayload& payload) {
    std::vector<std::string> messages;
    for (const auto& m : payload.ulvo_message) {
        std::vector<std::string> entries;
        for (const auto& e : m.message) {
            entries.push_back("UlvoMessageEntry { message_id: " + debug_quote(e.message_id) +
                              ", message: " + debug_quote(e.message) + ", severity: " + debug_quote(e.severity) +
                              ", device_name: " + debug_quote(e.device_name) +
                              ", resolution: " + debug_quote(e.resolution) + " }");
        }
        messages.push_back("UlvoMessage { name: " + debug_quote(m.name) + ", timestamp: " + debug_quote(m.timestamp) +
                           ", message: " + list_text(entries) + " }");
    }
    return "UlvoPayload { ulvo_message: " + list_text(messages) + " }";
}

// Maps a return code or main error to the entry to be reported. The id can differ from the
// selector: 177 gives id 1 with the disk space text. create_ulvo_message also borrows the
// resolutions of 1 and 177, so changing those rows changes its added entries.
UlvoMessageEntry ulvo_entry_for(uint8_t selector) {
    static const char* const kReview =
        "Review logs for details, retry the operation, or contact support if persistent.";
    static const char* const kInstallDep = "Install the missing dependency and retry the operation.";
    Selection s{};
    switch (selector) {
    // The same nine codes make up the successful condition in create_ulvo_message; the two lists
    // have to be changed together.
    case 0: case 2: case 6: case 14: case 15: case 16: case 18: case 19: case 20:
        s = {"0", "Operation completed successfully.", "No Action required", "Info"};
        break;
    case 1: s = {"1", "An unexpected error occurred during the operation.", kReview, "Critical"}; break;
    case 3: s = {"3", "Required soft dependency is missing or not installed.", kInstallDep, "Info"}; break;
    case 4: s = {"4", "Required Hard dependency is missing or not installed.", kInstallDep, "Critical"}; break;
    case 5:
        s = {"5", "System does not meet the required qualification criteria.",
             "Verify hardware/software prerequisites and update the environment accordingly.", "Critical"};
        break;
    case 111:
        s = {"1", "Admin privileges are required to perform this action.",
             "Verify that you have administrator rights and retry the operation.", "Critical"};
        break;
    case 142:
        s = {"1", "Invalid input provided to the application.",
             "Review the input parameters and correct any errors before retrying.", "Critical"};
        break;
    case 173: s = {"173", "Update is not allowed in the system.", "Contact your service provider.", "Critical"}; break;
    case 176:
        s = {"1", "Another instance of the application is already running.",
             "Close the existing instance and try again.", "Info"};
        break;
    case 177:
        s = {"1", "Insufficient disk space available.", "Free up disk space and retry the operation.", "Critical"};
        break;
    case 185:
        s = {"185", "System is in lockdown mode. Operation not permitted.",
             "Disable lockdown mode or adjust system security settings before retrying.", "Critical"};
        break;
    default: {
        // to_string promotes the uint8_t to int, so 9 becomes the text 9 and not a control
        // character.
        UlvoMessageEntry e{std::to_string(selector), "Unknown return code", "Critical", "", kReview};
        return e;
    }
    }
    // The device is left empty here; the caller fills it in.
    return UlvoMessageEntry{s.id, s.message, s.severity, "", s.resolution};
}

// A main_error of -1 means there is none, and result_code then selects the entry. The order of
// steps matters: the device is settled before own_message runs, and the new messages are logged
// before the early return for a null state.
void create_ulvo_message(int32_t main_error, uint8_t result_code) {
    const LoggerState* state = logger_state();
    const std::string name = state ? state->exe_file_name : std::string();
    std::string file_path;
    std::string device;
    if (state) {
        file_path = state->ulvo_message_file_path;
        log_message("File path: " + file_path, LogKind::PackageOnly);
        std::vector<UpdateSummary> summaries = state->update_summaries;
        for (const auto& s : summaries) log_message("Device: " + s.device_name, LogKind::PackageOnly);
        // With several devices the last one stands for the run: A and B give B.
        if (!summaries.empty()) device = summaries.back().device_name;
    }
    log_message("create_ulvo_message", LogKind::DebugOnly);

    const bool successful = result_code == 0 || result_code == 2 || result_code == 6 || result_code == 14 ||
                            result_code == 15 || result_code == 16 || result_code == 18 || result_code == 19 ||
                            result_code == 20;
    // A failed run that was stopped, or whose update did not complete, names the devices that took their new
    // firmware, each in an entry of its own, and no other: the last device the validation matched may be one the
    // run never touched. One whose update result was lost names those the module's record names (its updated devices
    // then), and no other.
    const bool interrupted = state && !successful && !state->interrupted_by.empty();
    // Stays empty for a successful run, so neither the clearing of the device nor the entries per
    // device apply to it.
    const std::vector<UpdateSummary> updated =
        state && !successful ? state->updated_devices : std::vector<UpdateSummary>{};
    if (interrupted || !updated.empty() || (state && !successful && state->update_result_lost)) device.clear();
    // Captures by reference, so it sees device as it stands after the clearing above. It is called
    // at most once per run, on the paths where the staging file is not used or can't be.
    auto own_message = [&] {
        uint8_t selector = main_error != -1 ? static_cast<uint8_t>(main_error & 0xFF) : result_code;
        UlvoMessageEntry entry = ulvo_entry_for(selector);
        entry.device_name = device;
        UlvoMessage message{name, current_time_millis() + "Z", {entry}};
        // Further entries after the one of its code that readers know, each as Critical as the run: why it failed
        // as a step named it, that it was stopped, and what took its new firmware all the same.
        auto add = [&](std::string text, std::string resolution, std::string device_name) {
            // Copying the first entry carries its messageId over: a run with code 1 that has a
            // cause and two updated devices gives four entries, all with id 1.
            UlvoMessageEntry more = entry;
            more.message = std::move(text);
            more.severity = "Critical";
            more.resolution = std::move(resolution);
            more.device_name = std::move(device_name);
            message.message.push_back(std::move(more));
        };
        // The cause brings its own text but takes the resolution of 177 when space ran out and of
        // 1 otherwise.
        if (state && !successful && !state->failure_cause.empty())
            add(state->failure_cause, ulvo_entry_for(state->failure_for_want_of_space ? 177 : 1).resolution, device);
        if (interrupted)
            add("The run was interrupted by " + state->interrupted_by + " and did not complete.",
                ulvo_entry_for(1).resolution, device);
        for (const UpdateSummary& u : updated) {
            const bool reset = state->updated_devices_need_reset;
            // Uses the name of the updated device itself, as device has been cleared whenever this
            // loop has anything to do.
            add("The device took its new firmware (" + updated_device_text(u) + ")" +
                    (reset ? ", active after the next reset." : "."),
                reset ? "Reset the system to activate the new firmware." : "No Action required", u.device_name);
        }
        return message;
    };

    std::vector<UlvoMessage> new_messages;
    struct stat st;
    // The conditions are tested from left to right, so the staging file is looked for only when
    // the run failed without a main error.
    if (main_error != -1 || successful || ::stat(kRedfishUlvoFile, &st) != 0) {
        log_message(std::string(kRedfishUlvoFile) + " does not exist", LogKind::DebugOnly);
        new_messages.push_back(own_message());
    } else {
        log_message(std::string(kRedfishUlvoFile) + " exists", LogKind::DebugOnly);
        std::string text;
        if (int e = sysio::read_file(kRedfishUlvoFile, text)) {
            // Without the staging component's account of the failure, the run must still leave its own.
            log_message(std::string("Failed to read ") + kRedfishUlvoFile + ": " + std::strerror(e),
                        LogKind::DebugOnly);
            new_messages.push_back(own_message());
        } else if (auto parsed = parse_ulvo_payload(text); !parsed.ok) {
            log_message("Failed to parse existing JSON payload: " + parsed.error, LogKind::DebugOnly);
            new_messages.push_back(own_message());
        } else {
            // Works on copies of the staged messages. The name is replaced in each, the timestamp
            // is kept, and the device is overwritten only when one is known, so otherwise the
            // names from the staging file remain.
            for (auto m : parsed.payload.ulvo_message) {
                m.name = name;
                if (!device.empty()) {
                    for (auto& e : m.message) e.device_name = device;
                }
                new_messages.push_back(std::move(m));
            }
        }
    }

    UlvoPayload fresh{new_messages};
    log_message(ulvo_debug_text(fresh), LogKind::PackageAndDebug);
    if (!state) return;

    // Stays empty if the file does not exist, can't be read or does not parse; the file then holds
    // just the messages of this run.
    UlvoPayload all;
    std::string existing;
    if (::stat(file_path.c_str(), &st) == 0) {
        if (int e = sysio::read_file(file_path, existing, true)) {
            log_message(std::string("Failed to read existing JSON payload: ") + std::strerror(e), LogKind::DebugOnly);
        } else if (auto parsed = parse_ulvo_payload(existing); !parsed.ok) {
            log_message(file_path + " is not present and new file created .", LogKind::DebugOnly);
        } else {
            all = std::move(parsed.payload);
        }
    }
    // New messages go after the existing ones, so the file reads from the oldest run to the
    // latest. They can be moved because fresh holds its own copy and has already been logged.
    for (auto& m : new_messages) all.ulvo_message.push_back(std::move(m));
    (void)sysio::write_file_atomic(file_path, serialize_ulvo_payload(all), 0666);
}

}  // namespace parcelon
