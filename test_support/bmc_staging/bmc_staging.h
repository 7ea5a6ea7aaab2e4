// The management controller's staging commands, answered by the simulated controller of test_support/bmc_sim.
//
// `staging().reset()` registers handlers on `bmc_sim::controller()` for
//   - network function 0x30, command 0xA2: the Kobal sub-commands (data byte 0). Every answer carries the current
//     session handle in response data bytes 0-1 (the staging library takes over any non-zero value there), then
//     zeros up to the response length of the sub-command table (yrsa_Trako/kobal_commands.h), or the data of a
//     handler registered with `on_kobal`. GetKOBALStatus (10) reports in response data byte 2 the next status
//     scripted for the sub-command named in its data byte 3 (`set_pending_statuses`), 0 (done) once none is left;
//   - network function 0x30, commands 0xAD (Kobal type), 0xAE (access state), 0xBD (generation), 0xBF (capability),
//     0xA9 (maintenance feature state), 0xB0 (power-supply data), and network function 0x06 commands 0x02 (cold
//     reset) and 0x59 (system info parameters): completion code 0 with the data set by `set_data`, or defaults
//     (Kobal type byte 0, access state 0 = enabled, generation code 0x20, two power supplies, zeros elsewhere);
//   - completion codes scripted per command and answered in order before the normal answers resume (`script`,
//     `script_kobal`);
//   - a journal of every request these handlers answered, with its bytes, lengths and answer.
// Later staging issues add sessions, partition tables and drop boxes through `on_kobal` and `set_handle`.
//
// Call `bmc_sim::controller().reset()` first: it drops every handler. Handlers run outside the staging lock, so a
// handler may call set_handle and read the journal.
#pragma once

#include "test_support/bmc_sim/bmc_sim.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace bmc_staging {

using bmc_sim::Bytes;

inline constexpr uint8_t kNetFnOem = 0x30;
inline constexpr uint8_t kCmdKobal = 0xA2;

// Generation code the controller reports by default (response data byte 5 of 0x30/0xBD): a Quorvin server.
inline constexpr uint8_t kDefaultGenerationCode = 0x20;
inline constexpr uint8_t kDefaultPowerSupplyCount = 2;

// One request the staging handlers answered.
struct JournalEntry {
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    Bytes data;                  // request data after network function and command
    size_t request_length = 0;   // request bytes, network function and command included
    uint8_t completion_code = 0;
    Bytes response_data;         // after the completion code

    // Data byte 0: the Kobal sub-command of a 0xA2 request.
    uint8_t sub() const { return data.empty() ? 0 : data[0]; }
};

// Carries out a Kobal sub-command the controller accepted: its completion code and the response data that follows
// the two handle bytes.
using KobalHandler = std::function<bmc_sim::Response(const bmc_sim::Request&)>;

class Staging {
public:
    // Forgets handle, scripts, data, handlers and journal, and registers the staging handlers on the controller.
    void reset();

    // The session handle echoed in every Kobal answer (0: none).
    void set_handle(uint16_t handle);
    uint16_t handle() const;

    // Registers (or replaces) the answer of a Kobal sub-command.
    void on_kobal(uint8_t sub, KobalHandler handler);
    // As on_kobal, for a sub-command whose answer does not begin with the session handle (the identity module's
    // begin and end of a secure update, see test_support/bmc_identity): the handler's data is the whole response
    // data, and a scripted pending code answers no data at all.
    void on_kobal_whole(uint8_t sub, KobalHandler handler);
    // Runs `hook` on every request of a Kobal sub-command before the controller answers it (null: none): what the
    // host or the controller does on its own at that moment.
    void before_kobal(uint8_t sub, std::function<void(const bmc_sim::Request&)> hook);
    // Completion codes for the next requests of a Kobal sub-command, in order. A scripted 0 gives the normal
    // answer; a scripted 2 (pending) still carries the command out (its handler runs, its data is dropped); any
    // other code leaves it undone.
    void script_kobal(uint8_t sub, std::vector<uint8_t> codes);
    // Completion codes for the next requests of another command, in order (0: the normal answer).
    void script(uint8_t netfn, uint8_t cmd, std::vector<uint8_t> codes);
    // Statuses GetKOBALStatus reports for a sub-command, one per poll; 0 (done) once they are used up.
    void set_pending_statuses(uint8_t sub, std::vector<uint8_t> statuses);
    // Response data (after the completion code) of a command other than 0xA2.
    void set_data(uint8_t netfn, uint8_t cmd, Bytes data);
    void set_generation_code(uint8_t code);

    std::vector<JournalEntry> journal() const;
    // Kobal requests of one sub-command only.
    std::vector<JournalEntry> kobal_requests(uint8_t sub) const;
    // Requests of one network function and command only.
    std::vector<JournalEntry> requests_for(uint8_t netfn, uint8_t cmd) const;

private:
    using Key = std::pair<uint8_t, uint8_t>;

    bmc_sim::Response answer_kobal(const bmc_sim::Request& request);
    bmc_sim::Response answer_other(const bmc_sim::Request& request);
    Bytes default_data(const bmc_sim::Request& request) const;
    void record(const bmc_sim::Request& request, const bmc_sim::Response& response);
    Bytes with_handle(Bytes data) const;  // caller holds the lock

    mutable std::mutex mutex_;
    uint16_t handle_ = 0;
    std::map<uint8_t, KobalHandler> kobal_handlers_;
    std::map<uint8_t, std::function<void(const bmc_sim::Request&)>> kobal_hooks_;
    std::set<uint8_t> whole_answers_;  // sub-commands registered with on_kobal_whole
    std::map<uint8_t, std::deque<uint8_t>> kobal_codes_;
    std::map<Key, std::deque<uint8_t>> codes_;
    std::map<uint8_t, std::deque<uint8_t>> statuses_;
    std::map<Key, Bytes> data_;
    std::vector<JournalEntry> journal_;
};

// The staging side of the one simulated controller.
Staging& staging();

}  // namespace bmc_staging
