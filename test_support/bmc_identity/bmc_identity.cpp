/*
 * Plays the identity module behind the simulated controller. Each request is sorted into a Query
 * by network function, command and first data byte, then answered from a queued answer, a fixed
 * answer or the module's state, in that order. One static Module holds all three under its mutex,
 * shared by the handler and the set-up calls. `install` has to come before any scripting, since it
 * empties the module as well as registering the handler. `apply_script` does the same set-up from
 * text, while `sent` and `requests_text` read the simulator's own record of requests.
 */
#include "test_support/bmc_identity/bmc_identity.h"

#include "test_support/bmc_staging/bmc_staging.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace bmc_identity {

namespace {

constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kCmdColdReset = 0x02;
constexpr uint8_t kCmdGetSystemInfo = 0x59;
constexpr uint8_t kCmdIdentityModule = 0xA9;
constexpr uint8_t kCmdStaging = 0xA2;
constexpr uint8_t kCmdGeneration = 0xBD;
constexpr uint8_t kCmdLockdown = 0xD0;

constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcDataLength = 0xC7;
constexpr uint8_t kCcInvalidField = 0xCC;
constexpr uint8_t kSystemIdParameter = 0xC9;

constexpr uint8_t kSubBeginSecureUpdate = 0x21;
constexpr uint8_t kSubEndSecureUpdate = 0x23;
constexpr uint8_t kSubEndSession = 0x01;
constexpr uint8_t kSubStatus = 0x0A;
constexpr uint8_t kStillRunning = 0x02;

// The mutex guards every other field. Answers in `queued` are used up one by one, those in
// `always` stay until erased, and `polls` only counts up until `install` clears it.
struct Module {
    std::mutex mutex;
    State state;
    std::map<Query, std::deque<Answer>> queued;
    std::map<Query, Answer> always;
    std::map<uint8_t, int> polls;  // 0Ah polls received, by polled sub-command
};

Module& module() {
    static Module m;
    return m;
}

// `query_named` searches this list, so a Query left out of it could not be named in a script.
const Query kAllQueries[] = {Query::ColdReset,  Query::SystemId,          Query::PmStatus,
                             Query::DefaultProductName, Query::ProductName, Query::Lockdown,
                             Query::Generation, Query::BeginSecureUpdate, Query::EndSecureUpdate,
                             Query::EndSession, Query::StagingStatus};

// Which query a request is, from its network function, command and first data byte.
std::optional<Query> kind_of(uint8_t netfn, uint8_t cmd, const Bytes& data) {
    // -1 equals no selector or sub-command, so an empty request to a command that needs one ends
    // at nullopt instead of reading data[0].
    const int first = data.empty() ? -1 : data[0];
    if (netfn == kNetFnApp && cmd == kCmdColdReset) return Query::ColdReset;
    if (netfn == kNetFnApp && cmd == kCmdGetSystemInfo) return Query::SystemId;
    if (netfn == kNetFnOem && cmd == kCmdLockdown) return Query::Lockdown;
    if (netfn == kNetFnOem && cmd == kCmdGeneration) return Query::Generation;
    if (netfn == kNetFnOem && cmd == kCmdIdentityModule) {
        if (first == 0x12) return Query::PmStatus;
        if (first == 0x13) return Query::DefaultProductName;
        if (first == 0x14) return Query::ProductName;
    }
    if (netfn == kNetFnOem && cmd == kCmdStaging) {
        if (first == kSubBeginSecureUpdate) return Query::BeginSecureUpdate;
        if (first == kSubEndSecureUpdate) return Query::EndSecureUpdate;
        if (first == kSubEndSession) return Query::EndSession;
        if (first == kSubStatus) return Query::StagingStatus;
    }
    return std::nullopt;
}

// Data bytes each request carries after its network function and command.
size_t data_length(Query q) {
    // `answer` compares the request with this before it answers from the state, which is what lets
    // `from_state` and `poll_answer` index the data without checks of their own.
    switch (q) {
    case Query::ColdReset: return 0;
    case Query::SystemId: return 4;
    case Query::PmStatus:
    case Query::DefaultProductName:
    case Query::ProductName: return 4;
    case Query::Lockdown: return 6;
    case Query::Generation: return 0;
    case Query::BeginSecureUpdate: return 10;
    case Query::EndSecureUpdate: return 7;
    case Query::EndSession: return 5;
    case Query::StagingStatus: return 6;
    }
    return 0;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

uint8_t low(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t high(uint16_t value) { return static_cast<uint8_t>(value >> 8); }

// A status poll: "still running" while the polled sub-command has polls left to run through.
bmc_sim::Response poll_answer(const bmc_sim::Request& r, const State& s, std::map<uint8_t, int>& polls) {
    // Byte 3 is there because a StagingStatus request has to carry six data bytes to get this far.
    const uint8_t polled = r.data[3];
    int running = 0;
    if (polled == kSubBeginSecureUpdate && s.begin_running) running = s.begin_polls_running;
    if (polled == kSubEndSecureUpdate && s.end_running) running = s.end_polls_running;
    // The count goes up on each poll, running or not. With begin_running set and
    // begin_polls_running = 2, the first two polls compare 0 and 1 with 2 and answer 02h; the
    // third compares 2 with 2 and answers 00h.
    const bool still = polls[polled]++ < running;
    const uint8_t status = still ? kStillRunning : 0x00;
    // The status goes out twice, as completion code and as last data byte. The handle is sent low
    // byte first: 0201h as 01 02.
    return {status, {low(s.poll_handle), high(s.poll_handle), status}};
}

// Takes no lock, as `answer` already holds the module's mutex.
bmc_sim::Response from_state(Query q, const bmc_sim::Request& r, const State& s) {
    switch (q) {
    case Query::ColdReset: return {0x00, {}};
    case Query::SystemId:
        if (r.data[1] != kSystemIdParameter) return {0x80, {}};  // parameter not supported
        // Low byte first: 0C7Ah goes out as 7A 0C after the revision byte.
        return {0x00, {0x11, static_cast<uint8_t>(s.system_id & 0xFF), static_cast<uint8_t>(s.system_id >> 8)}};
    case Query::PmStatus: {
        // The module answers a full 32-byte response (network function to the last reserved byte).
        Bytes data{0x12, 0x00, s.pm_status};
        // 29 data bytes plus the network function, command and completion code ahead of them make
        // the 32.
        data.resize(29, 0x00);
        return {0x00, data};
    }
    case Query::DefaultProductName: {
        Bytes data{0x13, 0x00};
        Bytes name = text_bytes(s.default_product_name);
        data.insert(data.end(), name.begin(), name.end());
        data.push_back(0x00);
        return {0x00, data};
    }
    case Query::ProductName: {
        Bytes data{0x14, 0x00};
        Bytes name = text_bytes(s.product_name);
        data.insert(data.end(), name.begin(), name.end());
        return {0x00, data};
    }
    case Query::Lockdown: {
        // Six echoed bytes, a zero and then the flag, which lands at data index 7, byte 10 of the
        // whole response.
        Bytes data(r.data.begin(), r.data.end());
        data.push_back(0x00);
        data.push_back(s.locked ? 0x01 : 0x00);
        return {0x00, data};
    }
    case Query::Generation: return {0x00, {0x00, 0x00, 0x00, 0x00, 0x00, s.generation}};
    case Query::BeginSecureUpdate:
        // This status does not run down: with begin_running set every 21h gets 2, and only the 0Ah
        // polls move on to done.
        return {0x00, {kSubBeginSecureUpdate, s.begin_running ? kStillRunning : uint8_t{0}, low(s.session_handle),
                       high(s.session_handle)}};
    case Query::EndSecureUpdate: return {0x00, {kSubEndSecureUpdate, s.end_running ? kStillRunning : uint8_t{0}}};
    case Query::EndSession: return {0x00, {kSubEndSession}};
    case Query::StagingStatus: return {kCcInvalidCommand, {}};  // answered by poll_answer
    }
    return {kCcInvalidCommand, {}};
}

bmc_sim::Response answer(const bmc_sim::Request& request) {
    std::optional<Query> q = kind_of(request.netfn, request.cmd, request.data);
    // A known command with an unknown selector or sub-command gets CCh, any other command C1h.
    if (!q) return {request.cmd == kCmdIdentityModule || request.cmd == kCmdStaging ? kCcInvalidField : kCcInvalidCommand, {}};
    Module& m = module();
    std::lock_guard guard(m.mutex);
    // Queued and fixed answers come before the length check, so they are given even to a request
    // of the wrong length.
    auto& queue = m.queued[*q];
    if (!queue.empty()) {
        Answer a = queue.front();
        queue.pop_front();
        return {a.completion_code, a.data, a.no_answer};
    }
    if (auto fixed = m.always.find(*q); fixed != m.always.end()) {
        return {fixed->second.completion_code, fixed->second.data, fixed->second.no_answer};
    }
    if (request.data.size() != data_length(*q)) return {kCcDataLength, {}};
    if (*q == Query::StagingStatus) return poll_answer(request, m.state, m.polls);
    return from_state(*q, request, m.state);
}

std::optional<Query> query_named(const std::string& name) {
    for (Query q : kAllQueries)
        if (name == query_name(q)) return q;
    return std::nullopt;
}

// Takes plain hex and needs the whole text used up: "C1" gives 193, while "", "0xC1" and "C1 " are
// refused, as is a number too big for unsigned long.
bool parse_hex(const std::string& text, unsigned long& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

const char* query_name(Query query) {
    switch (query) {
    case Query::ColdReset: return "cold_reset";
    case Query::SystemId: return "system_id";
    case Query::PmStatus: return "pm_status";
    case Query::DefaultProductName: return "default_product_name";
    case Query::ProductName: return "product_name";
    case Query::Lockdown: return "lockdown";
    case Query::Generation: return "generation";
    case Query::BeginSecureUpdate: return "begin_secure_update";
    case Query::EndSecureUpdate: return "end_secure_update";
    case Query::EndSession: return "end_session";
    case Query::StagingStatus: return "staging_status";
    }
    return "?";
}

void install(const State& state) {
    {
        // The lock ends with this block, so it is not held during the calls into the staging set
        // and the simulator below.
        Module& m = module();
        std::lock_guard guard(m.mutex);
        m.state = state;
        m.queued.clear();
        m.always.clear();
        m.polls.clear();
    }
    auto& staging = bmc_staging::staging();
    // The reset has to come before the registrations, which add the four sub-commands to the
    // emptied set and replace its answers to the commands both of them handle.
    staging.reset();
    auto& controller = bmc_sim::controller();
    for (auto [netfn, cmd] : {std::pair{kNetFnApp, kCmdColdReset}, std::pair{kNetFnApp, kCmdGetSystemInfo},
                              std::pair{kNetFnOem, kCmdIdentityModule}, std::pair{kNetFnOem, kCmdLockdown},
                              std::pair{kNetFnOem, kCmdGeneration}})
        controller.on(netfn, cmd, answer);
    for (uint8_t sub : {kSubBeginSecureUpdate, kSubEndSecureUpdate, kSubEndSession, kSubStatus})
        staging.on_kobal_whole(sub, answer);
}

void answer_next(Query query, const Answer& a) {
    Module& m = module();
    std::lock_guard guard(m.mutex);
    m.queued[query].push_back(a);
}

void answer_always(Query query, const std::optional<Answer>& a) {
    Module& m = module();
    std::lock_guard guard(m.mutex);
    if (a) m.always[query] = *a;
    else m.always.erase(query);
}

std::vector<Bytes> sent(Query query) {
    std::vector<Bytes> out;
    for (const auto& r : bmc_sim::controller().requests()) {
        // Sorted by the same `kind_of` as in the handler, so requests that got a scripted answer
        // are listed too.
        if (kind_of(r.netfn, r.cmd, r.data) != query) continue;
        Bytes bytes{r.netfn, r.cmd};
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        out.push_back(std::move(bytes));
    }
    return out;
}

bool apply_script(const std::string& text, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    // Starts from the defaults, not from the installed state: a single state line puts every key
    // the text does not mention back to its default.
    State state;
    bool state_changed = false;
    // Answers and state are gathered first and handed over after the last line, so a refused text
    // changes neither. `nodes`, `silence` and `fail` act on the controller as they are read.
    std::vector<std::pair<Query, Answer>> answers;
    std::vector<std::pair<Query, Answer>> fixed;
    auto& controller = bmc_sim::controller();
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "nodes") {
            std::string what;
            words >> what;
            // The comma operator sets `error` first and then gives false as the return value; the
            // refusals below use the same form.
            if (what != "none") return error = "unknown nodes line: " + line, false;
            controller.set_nodes({});
        } else if (verb == "state") {
            std::string rest;
            // std::ws drops the blanks after the verb and the rest is taken whole, so a product
            // name may contain blanks.
            std::getline(words >> std::ws, rest);
            auto eq = rest.find('=');
            if (eq == std::string::npos) return error = "no '=' in: " + line, false;
            std::string key = rest.substr(0, eq), value = rest.substr(eq + 1);
            unsigned long number = 0;
            // Tried for every key but required only after the two text keys, so a name need not be
            // hex.
            bool numeric = parse_hex(value, number);
            if (key == "product_name") state.product_name = value;
            else if (key == "default_product_name") state.default_product_name = value;
            else if (!numeric) return error = "not a hex number in: " + line, false;
            else if (key == "pm_status") state.pm_status = static_cast<uint8_t>(number);
            else if (key == "generation") state.generation = static_cast<uint8_t>(number);
            else if (key == "locked") state.locked = number != 0;
            else if (key == "system_id") state.system_id = static_cast<uint16_t>(number);
            else if (key == "session_handle") state.session_handle = static_cast<uint16_t>(number);
            else if (key == "begin_running") state.begin_running = number != 0;
            else if (key == "begin_polls_running") state.begin_polls_running = static_cast<uint16_t>(number);
            else if (key == "poll_handle") state.poll_handle = static_cast<uint16_t>(number);
            else if (key == "end_running") state.end_running = number != 0;
            else if (key == "end_polls_running") state.end_polls_running = static_cast<uint16_t>(number);
            else return error = "unknown state key: " + key, false;
            state_changed = true;
        } else if (verb == "answer" || verb == "always") {
            std::string name, byte;
            words >> name;
            auto q = query_named(name);
            if (!q) return error = "unknown query: " + name, false;
            Answer a;
            bool first = true;
            while (words >> byte) {
                // "none" is accepted only in the completion code's place; later in the line it is
                // refused as a bad byte.
                if (first && byte == "none") {
                    a.no_answer = true;
                    first = false;
                    continue;
                }
                unsigned long value = 0;
                if (!parse_hex(byte, value) || value > 0xFF) return error = "bad byte in: " + line, false;
                // In "answer lockdown C1 0A", C1 becomes the completion code and 0A the one data
                // byte.
                if (first) a.completion_code = static_cast<uint8_t>(value);
                else a.data.push_back(static_cast<uint8_t>(value));
                first = false;
            }
            if (first) return error = "no completion code in: " + line, false;
            (verb == "answer" ? answers : fixed).emplace_back(*q, a);
        } else if (verb == "silence" || verb == "fail") {
            int count = 0;
            if (!(words >> count) || count <= 0) return error = "bad count in: " + line, false;
            bmc_sim::Script step;
            if (verb == "silence") step.no_answer = true;
            else step.send_errno = EIO;
            controller.script(step, count);
        } else {
            return error = "unknown line: " + line, false;
        }
    }
    // Without a state line the installed state stays as it is. The poll counts are kept either
    // way.
    if (state_changed) {
        Module& m = module();
        std::lock_guard guard(m.mutex);
        m.state = state;
    }
    // Both calls lock the module's mutex themselves, so the guard above has to be gone by now.
    for (const auto& [q, a] : answers) answer_next(q, a);
    for (const auto& [q, a] : fixed) answer_always(q, a);
    return true;
}

std::string requests_text() {
    std::string text;
    for (const auto& r : bmc_sim::controller().requests()) {
        // Room for a blank, two hex digits and the terminator, the longest piece written.
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02X", r.netfn);
        text += byte;
        std::snprintf(byte, sizeof(byte), " %02X", r.cmd);
        text += byte;
        for (uint8_t b : r.data) {
            std::snprintf(byte, sizeof(byte), " %02X", b);
            text += byte;
        }
        text += "\n";
    }
    return text;
}

}  // namespace bmc_identity
