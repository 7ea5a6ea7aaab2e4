/*
 * Simulates the USB NIC side of the management controller by answering IPMI requests from one
 * shared, mutex-guarded module. Installation resets that module and registers a common entry point
 * on the controller, which classifies a request by its bytes and then prefers a queued answer,
 * next a fixed one, and last an answer built from the state. Settings writes and client blocks
 * change the state, so later status, address and token reads reflect them. Installation must
 * follow the controller's reset, because a reset drops the handlers. Tests steer the answers and
 * inspect the outcome through the functions at the end.
 */
#include "test_support/bmc_usbnic/bmc_usbnic.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace bmc_usbnic {

namespace {

constexpr uint8_t kNetFnOem = 0x30;
constexpr uint8_t kNetFnOemGroup = 0x2E;
constexpr uint8_t kCmdSettings = 0xCF;
constexpr uint8_t kCmdDataSet = 0xD6;
constexpr uint8_t kCmdPort = 0x02;
constexpr uint8_t kCmdStaging = 0xA2;
constexpr uint8_t kSubControllerKind = 0x10;

constexpr uint8_t kOpRead = 0x01;
constexpr uint8_t kOpWrite = 0x00;
constexpr uint8_t kVariantLegacy = 0x00;
constexpr uint8_t kVariantTarsel = 0x02;
constexpr uint8_t kDataSetAddress = 0x00;
constexpr uint8_t kDataSetToken = 0x06;

constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcDataLength = 0xC7;
constexpr uint8_t kCcInvalidField = 0xCC;

// Data bytes an answer may carry: 255 response bytes less network function, command and completion code.
constexpr size_t kAnswerRoom = 255 - 3;
// Operation, data set or variant, then two 16-bit numbers, low byte first: the count at 2 and the
// position or offset at 4.
constexpr size_t kHeaderBytes = 6;

// What the handlers and the test functions share; apart from the mutex itself, the fields are
// touched only with the mutex held. token_ready stays false until a client block has fetched a
// token, which keeps "no token yet" apart from an empty token.
struct Module {
    std::mutex mutex;
    State state;
    Settings settings;
    size_t issued = 0;
    bool token_ready = false;
    std::string token;
    std::map<Query, std::deque<Answer>> queued;
    std::map<Query, Answer> always;
};

Module& module() {
    static Module m;
    return m;
}

// Reads the low byte first, so 08 00 gives 8. There is no bounds check: the caller must know that
// at + 1 lies inside the data.
uint16_t le16(const Bytes& data, size_t at) {
    return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

// Classifies by header bytes alone and leaves exact length checks to the answering functions. The
// port and controller-kind requests are recognised before the six-byte minimum, since a
// controller-kind request may be a single byte and a short port request should get its own length
// error. The minimum then makes the fixed indexes below valid.
std::optional<Query> kind_of(uint8_t netfn, uint8_t cmd, const Bytes& data) {
    if (netfn == kNetFnOemGroup && cmd == kCmdPort) return Query::NicPort;
    if (netfn == kNetFnOem && cmd == kCmdStaging && !data.empty() && data[0] == kSubControllerKind)
        return Query::ControllerKind;
    if (netfn != kNetFnOem || data.size() < kHeaderBytes) return std::nullopt;
    if (cmd == kCmdSettings) {
        if (data[0] == kOpWrite) return Query::SettingsWrite;
        if (data[0] == kOpRead) return data[1] == kVariantTarsel ? Query::NicStatusTarsel : Query::NicStatus;
    }
    if (cmd == kCmdDataSet) {
        if (data[0] == kOpWrite && data[1] == kDataSetToken) return Query::ClientBlock;
        // For the address the count decides between length and text; for the token the offset
        // does, 0 meaning the length query whatever the count.
        if (data[0] == kOpRead && data[1] == kDataSetAddress)
            return le16(data, 2) <= 1 ? Query::AddressLength : Query::AddressText;
        if (data[0] == kOpRead && data[1] == kDataSetToken)
            return le16(data, 4) == 0 ? Query::TokenLength : Query::TokenChunk;
    }
    return std::nullopt;
}

bmc_sim::Response cut(bmc_sim::Response response) {
    if (response.data.size() > kAnswerRoom) response.data.resize(kAnswerRoom);
    return response;
}

// Needs count to be at most data.size(); callers have the length checked first.
Bytes echo(const Bytes& data, size_t count) { return Bytes(data.begin(), data.begin() + count); }

// Data index 0 is response byte 3, so the six echoed bytes and the reserved one put the mode or
// enabled byte at index 7, response byte 10. The Tarsel answer goes on to 35 data bytes, with the
// subnet at indexes 31 to 34.
bmc_sim::Response read_status(const bmc_sim::Request& r, Module& m) {
    // The legacy read carries one byte more than the Tarsel one (six header bytes and a reserved 00h).
    Bytes data = echo(r.data, kHeaderBytes);
    data.push_back(0x00);
    if (r.data[1] == kVariantTarsel) {
        data.push_back(m.state.tarsel_enabled);
        data.push_back(0x00);
        data.insert(data.end(), m.state.pass_through_address.begin(), m.state.pass_through_address.end());
        data.resize(data.size() + 6, 0x00);
        data.insert(data.end(), m.state.pass_through_subnet.begin(), m.state.pass_through_subnet.end());
    } else {
        data.push_back(m.state.pass_through_mode);
        data.push_back(0x00);
    }
    return {0x00, data};
}

// Stores the bytes in the variant's table and carries the ones that matter into the state, so that
// later reads show them. Sixteen bytes at position 4 need 22 data bytes in the request and end at
// 20, inside the 42-byte table. A refused write changes nothing and does not reach the callback.
bmc_sim::Response write_setting(const bmc_sim::Request& r, Module& m) {
    const size_t count = le16(r.data, 2);
    const size_t position = le16(r.data, 4);
    if (r.data.size() != kHeaderBytes + count) return {kCcDataLength, {}};
    if (position + count > kSettingsBytes) return {kCcInvalidField, {}};
    const uint8_t* value = r.data.data() + kHeaderBytes;
    auto& table = r.data[1] == kVariantTarsel ? m.settings.tarsel : m.settings.legacy;
    std::copy(value, value + count, table.begin() + static_cast<long>(position));
    // value[3] needs four bytes. Address and subnet are taken only when all 24 are present: 4 to
    // 19 hold the address, 20 to 23 the subnet.
    if (position == 0 && count >= 4) {
        if (r.data[1] == kVariantTarsel) {
            m.state.tarsel_enabled = value[3];
            if (count >= 24) {
                std::copy(value + 4, value + 20, m.state.pass_through_address.begin());
                std::copy(value + 20, value + 24, m.state.pass_through_subnet.begin());
            }
        } else {
            m.state.pass_through_mode = value[3];
        }
    }
    // A legacy write of the controller address (position 04h, ASCII text zero-filled) moves the controller's end
    // of the link: its address text follows.
    if (r.data[1] == kVariantLegacy && position == 0x04 && count == 16) {
        const char* text = reinterpret_cast<const char*>(value);
        // The search for the terminating zero is bounded by count, so a text that fills all 16
        // bytes is taken whole.
        m.state.address_text.assign(text, ::strnlen(text, count));
    }
    if (m.state.on_settings_write) m.state.on_settings_write(m.state);
    return {0x00, echo(r.data, 5)};
}

// The number takes three bytes, low first: 32473 arrives as D9 7E 00. Padding to 20 data bytes
// puts the port at response bytes 23 and 24, where 443 reads BB 01.
bmc_sim::Response port(const bmc_sim::Request& r, const State& s) {
    if (r.data.size() != 9) return {kCcDataLength, {}};
    const uint32_t iana = static_cast<uint32_t>(r.data[0] | (r.data[1] << 8) | (r.data[2] << 16));
    if (iana != s.iana) return {kCcInvalidField, {}};
    Bytes data = echo(r.data, 3);
    data.resize(20, 0x00);  // up to response byte 22
    data.push_back(static_cast<uint8_t>(s.https_port & 0xFF));
    data.push_back(static_cast<uint8_t>(s.https_port >> 8));
    data.resize(29, 0x00);
    return {0x00, data};
}

// The length goes out high byte first, unlike the port: 12 characters give 00 0C. The announced
// length may differ from the real one, but the text sent is limited by the request's count and the
// actual text.
bmc_sim::Response address(const bmc_sim::Request& r, const State& s, bool with_text) {
    const size_t announced = s.announced_address_length.value_or(static_cast<uint16_t>(s.address_text.size()));
    Bytes data{kDataSetAddress, 0x00, 0x00, 0x00, static_cast<uint8_t>(announced >> 8),
               static_cast<uint8_t>(announced & 0xFF)};
    if (with_text) {
        data.push_back(0x00);
        const size_t count = std::min<size_t>(le16(r.data, 2), s.address_text.size());
        data.insert(data.end(), s.address_text.begin(), s.address_text.begin() + static_cast<long>(count));
    }
    return {0x00, data};
}

// Builds the whole data set, then returns the requested window of it. A 14-character token gives
// 10 00 and the token, 16 bytes in all, so the token itself starts at offset 2.
bmc_sim::Response token_read(const bmc_sim::Request& r, const Module& m) {
    if (!m.state.token_service) return {kCcInvalidCommand, {}};
    if (r.data.size() != kHeaderBytes) return {kCcDataLength, {}};
    // The data set: the length bytes (the token's length plus 2), then the token.
    Bytes set;
    if (m.token_ready) {
        const size_t length = m.token.size() + 2;
        set = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
        set.insert(set.end(), m.token.begin(), m.token.end());
    } else {
        set = {0x00, 0x00};
    }
    const size_t count = le16(r.data, 2);
    const size_t offset = le16(r.data, 4);
    Bytes data(r.data.begin() + 1, r.data.end());  // data set, count, offset
    // An offset at or past the end yields just the echoed header with code 0, and a count reaching
    // beyond the end is shortened.
    if (offset < set.size()) {
        const size_t end = std::min(set.size(), offset + count);
        data.insert(data.end(), set.begin() + static_cast<long>(offset), set.begin() + static_cast<long>(end));
    }
    return {0x00, data};
}

bmc_sim::Response client_block(const bmc_sim::Request& r, Module& m) {
    if (!m.state.token_service) return {kCcInvalidCommand, {}};
    if (r.data.size() != kHeaderBytes + 8 || le16(r.data, 2) != 8) return {kCcDataLength, {}};
    const Bytes block(r.data.begin() + kHeaderBytes, r.data.end());
    if (!m.state.accepted_client_block.empty() && block != m.state.accepted_client_block)
        return {kCcInvalidField, {}};
    if (!m.state.tokens.empty()) {
        // With two tokens, successive blocks take indexes 0, 1, 1, and so on. An empty list must
        // be skipped, as size() - 1 would wrap around.
        m.token = m.state.tokens[std::min(m.issued, m.state.tokens.size() - 1)];
        m.token_ready = true;
    }
    ++m.issued;
    return {0x00, echo(r.data, 5)};
}

bmc_sim::Response from_state(Query q, const bmc_sim::Request& r, Module& m) {
    switch (q) {
    case Query::NicStatus:
        // Status reads carry one byte after the six header bytes, hence 7.
        if (r.data.size() != 7) return {kCcDataLength, {}};
        return read_status(r, m);
    case Query::NicStatusTarsel:
        if (r.data.size() != 7) return {kCcDataLength, {}};
        return read_status(r, m);
    case Query::SettingsWrite: return write_setting(r, m);
    case Query::NicPort: return port(r, m.state);
    case Query::AddressLength:
    case Query::AddressText:
        if (r.data.size() != kHeaderBytes) return {kCcDataLength, {}};
        return address(r, m.state, q == Query::AddressText);
    case Query::TokenLength:
    case Query::TokenChunk: return token_read(r, m);
    case Query::ClientBlock: return client_block(r, m);
    case Query::ControllerKind: return {m.state.kind_completion_code, {}};
    }
    return {kCcInvalidCommand, {}};
}

// Common handler for the registered commands. The lock is held until the answer is built, so a
// request sees and changes the state as one step. A queued or fixed answer bypasses the state: a
// client block answered that way issues no token.
bmc_sim::Response answer(const bmc_sim::Request& request) {
    const std::optional<Query> q = kind_of(request.netfn, request.cmd, request.data);
    if (!q) return {kCcInvalidField, {}};
    Module& m = module();
    std::lock_guard guard(m.mutex);
    auto& queue = m.queued[*q];
    if (!queue.empty()) {
        Answer a = queue.front();
        queue.pop_front();
        return cut({a.completion_code, a.data, a.no_answer});
    }
    if (auto fixed = m.always.find(*q); fixed != m.always.end())
        return cut({fixed->second.completion_code, fixed->second.data, fixed->second.no_answer});
    return cut(from_state(*q, request, m));
}

}  // namespace

void install(const State& state, const bmc_identity::State& identity) {
    {
        Module& m = module();
        std::lock_guard guard(m.mutex);
        m.state = state;
        m.settings = {};
        m.issued = 0;
        m.token_ready = false;
        m.token.clear();
        m.queued.clear();
        m.always.clear();
    }
    // The identity module answers generation and lockdown, and 30h/A2h with its own sub-commands: sub-command 10h
    // is ours, every other one stays with whatever answered the command before.
    bmc_identity::install(identity);
    auto& controller = bmc_sim::controller();
    // Must be read after the identity module is installed and before the line below replaces the
    // handler. The lambda keeps its own copy, since it outlives this function.
    bmc_sim::Handler previous = controller.handler(kNetFnOem, kCmdStaging);
    controller.on(kNetFnOem, kCmdStaging, [previous](const bmc_sim::Request& request) -> bmc_sim::Response {
        if (!request.data.empty() && request.data[0] == kSubControllerKind) return answer(request);
        if (previous) return previous(request);
        return {kCcInvalidCommand, {}};
    });
    controller.on(kNetFnOem, kCmdSettings, answer);
    controller.on(kNetFnOem, kCmdDataSet, answer);
    controller.on(kNetFnOemGroup, kCmdPort, answer);
}

State state() {
    Module& m = module();
    std::lock_guard guard(m.mutex);
    // The copy is made before the guard releases the lock, so the caller gets a consistent
    // snapshot.
    return m.state;
}

Settings settings() {
    Module& m = module();
    std::lock_guard guard(m.mutex);
    return m.settings;
}

size_t tokens_issued() {
    Module& m = module();
    std::lock_guard guard(m.mutex);
    return m.issued;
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
        // Uses the same classification as the handler, so refused requests count too; one that
        // matches no kind compares unequal and is skipped.
        if (kind_of(r.netfn, r.cmd, r.data) != query) continue;
        Bytes bytes{r.netfn, r.cmd};
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        out.push_back(bytes);
    }
    return out;
}

// Fixes both address answers in the layout address() uses. The length has a single byte here, so
// text must not exceed 255 characters. Queued answers still come first, and the text goes out
// whole whatever count was asked for.
void report_address(const std::string& text) {
    const Bytes head{0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(text.size())};
    Bytes withText = head;
    withText.push_back(0x00);
    withText.insert(withText.end(), text.begin(), text.end());
    answer_always(Query::AddressLength, Answer{0x00, head});
    answer_always(Query::AddressText, Answer{0x00, withText});
}

}  // namespace bmc_usbnic
