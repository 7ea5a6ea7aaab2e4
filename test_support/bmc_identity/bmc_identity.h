#pragma once

// The identity module of the simulated management controller (test_support/bmc_sim): answers to the requests of
// the package executable's brand unit, each scriptable per test.
//
//   bmc_sim::controller().reset();
//   bmc_identity::install({.pm_status = 3});                 // handlers answer from this state
//   bmc_identity::answer_next(Query::Lockdown, {0xC1, {}});  // the next lockdown request gets C1h, no data
//
// Requests are recorded byte for byte by the simulator (bmc_sim::Controller::requests); `sent` gives the bytes of
// one kind as the unit put them in its request buffer. A request of a known kind whose data length is wrong is
// answered C7h (request data length invalid), as the controller does. "No answer" and raw short answers for the
// next request of any kind come from the simulator's own scripts (bmc_sim::Script).
//
// Response layouts (byte 0 network function, 1 command, 2 completion code, data from 3):
//   06/59 C9h   3 parameter revision, 4-5 system id (low first)
//   30/A9 12h   3 selector, 4 reserved, 5 identity-module status, zeros up to 32 bytes
//   30/A9 13h   3 selector, 4 reserved, 5... default product name, NUL-terminated
//   30/A9 14h   3 selector, 4 reserved, 5... product name (no terminator: its length is the response's)
//   30/D0       3-9 echo of the request's selectors and reserved bytes, 10 lockdown flag
//   30/BD       3-7 reserved, 8 generation code
//   30/A2 21h   3 sub-command, 4 status (2 still working), 5-6 session handle (low first); 23h: 3 sub-command,
//               4 status (2 still working); 01h: 3 sub-command
//   30/A2 0Ah   completion code 2 while the polled sub-command (request data byte 3) still runs; 3-4 session
//               handle (low first), 5 status (2 running, 0 done)
//
// The staging sub-commands 21h, 23h, 01h and 0Ah are a staging session of the update-control collector. They reach
// the module through the staging handler set (test_support/bmc_staging), which holds the controller's one 30h/A2h
// handler: `install` resets that set and registers these four sub-commands with it, so a test may use both, the
// staging library's sub-commands answered by bmc_staging and these by the identity module. (The identity module's
// answers to 30/A9, 30/BD, 06/02 and 06/59 replace the staging set's.)

#include "test_support/bmc_sim/bmc_sim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bmc_identity {

using bmc_sim::Bytes;

enum class Query {
    ColdReset,           // 06/02
    SystemId,            // 06/59 parameter C9h
    PmStatus,            // 30/A9 selector 12h
    DefaultProductName,  // 30/A9 selector 13h
    ProductName,         // 30/A9 selector 14h
    Lockdown,            // 30/D0
    Generation,          // 30/BD
    BeginSecureUpdate,   // 30/A2 sub-command 21h
    EndSecureUpdate,     // 30/A2 sub-command 23h
    EndSession,          // 30/A2 sub-command 01h
    StagingStatus,       // 30/A2 sub-command 0Ah
};

// What the identity module holds.
struct State {
    uint16_t system_id = 0x0C7A;
    uint8_t pm_status = 0x04;
    std::string default_product_name = "PowerServe R760";
    std::string product_name = "PowerServe R760";
    bool locked = false;
    uint8_t generation = 0x50;
    uint16_t session_handle = 0x0201;
    // The staging session: with begin_running, 21h answers "still working" and the collector polls with 0Ah; the
    // first begin_polls_running polls of 21h answer "still running" (completion code 2), later ones done. Every
    // poll answer carries poll_handle. end_running and end_polls_running do the same for 23h.
    bool begin_running = false;
    uint16_t begin_polls_running = 0;
    uint16_t poll_handle = 0x0201;
    bool end_running = false;
    uint16_t end_polls_running = 0;
};

// One scripted answer: completion code and the data after it.
struct Answer {
    uint8_t completion_code = 0;
    Bytes data;
    bool no_answer = false;  // the request is never answered (the IPMI library gives up on it)
};

// Registers the handlers on bmc_sim::controller() (after its reset) and empties the answer queues. The staging
// command 30h/A2h is among them (sub-commands 21h, 23h and 01h only); a test that needs the staging library's own
// answers registers those after this call.
void install(const State& state = {});
// The next request of this kind gets this answer instead of the state's (queued per kind, used in order).
void answer_next(Query query, const Answer& answer);
// Every request of this kind gets this answer when none is queued (the IPMI library repeats a request that got a
// code it counts as passing, so a one-off answer would not be the last one it sees); nothing: the state's again.
void answer_always(Query query, const std::optional<Answer>& answer);
// The requests of this kind the controller received, as network function, command and data.
std::vector<Bytes> sent(Query query);

// Probe runs (separate processes) read their set-up from a text, one line each:
//   nodes none                    no IPMI device node (initialisation fails)
//   state <key>=<hex>|<text>...   pm_status, generation, locked, system_id, session_handle, begin_running,
//                                 begin_polls_running, poll_handle, end_running, end_polls_running (hex
//                                 numbers); product_name, default_product_name (text up to the line's end)
//   answer <query> <cc> [data]    queue an answer (hex bytes); query names as in query_name(); "none" in place
//                                 of the completion code: no answer at all
//   always <query> <cc> [data]    the answer to every request of that kind (answer_always)
//   silence <count>               the next <count> requests get no answer
//   fail <count>                  the next <count> sends fail (EIO)
// False, with a message, for a line it does not understand.
bool apply_script(const std::string& text, std::string& error);
// Every request received so far, one line each: the request bytes in upper-case hex separated by blanks.
std::string requests_text();
const char* query_name(Query query);

}  // namespace bmc_identity
