#pragma once

// The USB NIC side of the simulated management controller (test_support/bmc_sim): the requests of the Redfish
// library's IPMI gateway (RedfishLib/klyv_usbnic_ipmi_helper.h), answered from a state that tests switch.
//
//   bmc_sim::controller().reset();
//   bmc_usbnic::install({.pass_through_mode = 0x15, .tokens = {"first", "second"}});
//   bmc_usbnic::answer_next(Query::TokenChunk, {0x00, {0x06, 0x40, 0x00, 0x02, 0x00}});  // one empty chunk
//
// `install` also installs the identity module (test_support/bmc_identity), which answers the generation (30h/BDh)
// and the lockdown (30h/D0h) requests the gateway shares with the brand unit, and answers the controller-kind
// sub-command 10h of the staging command (30h/A2h), leaving its other sub-commands to the handler that answered
// them before (the identity module's).
//
// Response layouts (byte 0 network function, 1 command, 2 completion code, data from 3):
//   30/CF read, variant 00     3-8 echo of the request's six header bytes, 9 reserved, 10 pass-through mode,
//                              11 reserved
//   30/CF read, variant 02     3-8 echo, 9 reserved, 10 enabled (01h on), 11 reserved, 12-27 pass-through
//                              address, 28-33 reserved, 34-37 pass-through subnet
//   30/CF write                3-7 echo of the first five header bytes
//   2E/02                      3-5 IANA number (least significant first), 6-22 reserved, 23-24 HTTPS port (low
//                              first), 25-31 reserved
//   30/D6 read, data set 00    count 0 or 1 (length query): 3 data set, 4-6 reserved, 7-8 text length (high
//                              first); a longer read adds 9 reserved and the text from 10 (at most the count)
//   30/D6 read, data set 06    3 data set, 4-5 count, 6-7 offset, then from 8 the data set's bytes from the offset:
//                              the token's length plus 2 (low first), then the token; nothing past its end
//   30/D6 write, data set 06   the client identification block: 3-7 echo of the first five header bytes
//   30/A2 sub-command 10h      the completion code only
// Every answer is cut to the 255 bytes an IPMI response can hold. A request whose header does not match its data
// length is answered C7h; a write to a position outside the settings table, a port request with another IANA
// number, and a client block other than the accepted one are answered CCh (invalid data field).

#include "test_support/bmc_identity/bmc_identity.h"
#include "test_support/bmc_sim/bmc_sim.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bmc_usbnic {

using bmc_sim::Bytes;

enum class Query {
    NicStatus,        // 30/CF read, variant 00
    NicStatusTarsel,  // 30/CF read, variant 02
    SettingsWrite,    // 30/CF write (either variant)
    NicPort,          // 2E/02
    AddressLength,    // 30/D6 read of data set 00 with a count of 0 or 1
    AddressText,      // 30/D6 read of data set 00 with a longer count
    TokenLength,      // 30/D6 read of data set 06 at offset 0
    TokenChunk,       // 30/D6 read of data set 06 at another offset
    ClientBlock,      // 30/D6 write of data set 06
    ControllerKind,   // 30/A2 sub-command 10h
};

// Bytes of the settings table of each variant (positions 00h to 29h).
inline constexpr size_t kSettingsBytes = 0x2A;

struct State {
    // Legacy status: reported at response byte 10; a write of position 0 stores its fourth value byte here.
    uint8_t pass_through_mode = 0x00;
    // Tarsel status: byte 10 (01h on), the address (all zero: the controller reports none) and the subnet; a
    // variant-02 write of position 0 stores its fourth value byte, then address and subnet.
    uint8_t tarsel_enabled = 0x00;
    std::array<uint8_t, 16> pass_through_address{};
    std::array<uint8_t, 4> pass_through_subnet{};

    // The HTTPS port request: the IANA number it must carry (the library's stand-in by default) and the port.
    uint32_t iana = 32473;
    uint16_t https_port = 443;

    // The controller's address text, and the length announced for it (default: the text's own). A legacy write of
    // the controller address (position 04h) replaces the text.
    std::string address_text = "169.254.0.17";
    std::optional<uint16_t> announced_address_length;

    // Token service: without it every data set 06 request is answered C1h. Each accepted client block issues the
    // next token of the list (the last one repeats); before the first, the data set's length reads 0.
    bool token_service = true;
    std::vector<std::string> tokens = {"stand-in-token"};
    // Empty: any eight bytes are accepted.
    Bytes accepted_client_block;

    // Completion code of the controller-kind sub-command: 00h the maker's controller, C1h the Nimbo variant.
    uint8_t kind_completion_code = 0x00;

    // Called after every settings write, with the state it left, so that a bench can make the controller's end of
    // the USB link follow (a real link on switch-on, the controller's address). Runs under the module's lock: it
    // must not call back into this module.
    std::function<void(const State&)> on_settings_write;
};

// What the settings writes left behind, per variant.
struct Settings {
    std::array<uint8_t, kSettingsBytes> legacy{};
    std::array<uint8_t, kSettingsBytes> tarsel{};
};

using Answer = bmc_identity::Answer;

// Registers the handlers on bmc_sim::controller() (after its reset) with this state, installs the identity module
// with `identity` and empties the answer queues.
void install(const State& state = {}, const bmc_identity::State& identity = {});
// The state as the requests so far left it.
State state();
Settings settings();
// Number of client blocks accepted so far (tokens issued).
size_t tokens_issued();
// The next request of this kind gets this answer (queued per kind, used in order); one with `no_answer` set is
// taken and never answered, as the controller that drops it.
void answer_next(Query query, const Answer& answer);
// Every request of this kind gets this answer when none is queued; nothing: the state's again. For codes the IPMI
// library resends on (busy, C0h; out of space, D5h; FFh), which it would otherwise consume several of.
void answer_always(Query query, const std::optional<Answer>& answer);
// The controller keeps reporting this address text (length and text requests) whatever the package writes, as a
// controller whose USB NIC address is fixed.
void report_address(const std::string& text);
// The requests of this kind received, as network function, command and data.
std::vector<Bytes> sent(Query query);

}  // namespace bmc_usbnic
