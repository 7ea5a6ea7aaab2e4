// The simulated controller's stage-and-update requests (Kobal sub-command 38, function byte in data byte 3) and its
// maintenance-service state (network function 0x30, command 0xA9), on top of the staging storage of kobal_store.h.
//
// `stage_update().reset()` (after `kobal_store().reset(...)`) registers the answers. Each sub-command 38 answer
// carries the session handle (bmc_staging), then response data bytes 2-4:
//   - 0x01 (single-command method offered?): byte 2 = the capability byte (`set_capability`, default 0: offered);
//   - 0x20 (verification methods): byte 3 = the method bits (`set_security_methods`, default 0x01: SHA-256);
//   - 0x02 (stage) and 0x04 (stage and update): byte 2 = the next scripted stage answer (`script_stage_answers`);
//   - 0x08 (status poll): byte 2 = the next scripted status (`script_statuses`);
//   - 0x40: byte 2 = the answer set with `set_vac_answer` (default 9);
//   - 0x10 (the manifest digest's hand-over): data byte 4 = 0 is the header (it starts a new digest text, data
//     byte 5 is the signature flag), 1 a part whose characters (data bytes 5-14, up to the first 0x00) are
//     appended. The first status poll after a hand-over asks the digest check (`set_hash_check`, installed by
//     test_support/kobal_disks); when it fails, every poll answers 38 (digest mismatch) until the next header;
//     `script_kobal(38, ...)` refuses single requests;
// a scripted list answers its values in order and then keeps answering its last one (default: 4 for the stage
// answers, 0 for the statuses). A request that does not name the open session is refused with completion code 1;
// other completion codes are scripted with `staging().script_kobal(38, ...)`.
// Command 0xA9 answers the scripted maintenance-service states in response data byte 1 the same way (default 0:
// ready); the controller's own journal (`bmc_sim::controller().requests_for`) holds its requests.
#pragma once

#include "test_support/bmc_kobal/kobal_store.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

namespace bmc_kobal {

inline constexpr uint8_t kStageFunctionSupported = 0x01;
inline constexpr uint8_t kStageFunctionStage = 0x02;
inline constexpr uint8_t kStageFunctionStageAndUpdate = 0x04;
inline constexpr uint8_t kStageFunctionStatus = 0x08;
inline constexpr uint8_t kStageFunctionMethods = 0x20;
inline constexpr uint8_t kStageFunctionVacReset = 0x40;
inline constexpr uint8_t kStageFunctionHash = 0x10;
// Status poll answer when the handed-over digest does not match.
inline constexpr uint8_t kStatusDigestMismatch = 38;

class StageUpdate {
public:
    void reset();

    void set_capability(uint8_t byte);
    void set_security_methods(uint8_t bits);
    void script_stage_answers(std::vector<uint8_t> answers);
    void script_statuses(std::vector<uint8_t> statuses);
    void set_vac_answer(uint8_t answer);
    void script_maintenance_states(std::vector<uint8_t> states);

    // Function bytes of the sub-command 38 requests answered, in order.
    std::vector<uint8_t> functions() const;

    // Decides whether a handed-over digest is right (true: the statuses stay as scripted). reset() keeps it, so
    // the disks of test_support/kobal_disks can install theirs whatever the order of the resets.
    void set_hash_check(std::function<bool(const std::string& digest)> check);
    // The digest text of the last hand-over, its parts joined; the signature flag of its header.
    std::string hash_text() const;
    bool hash_signature_flag() const;
    // Hand-over headers received since reset.
    int hash_headers() const;

private:
    bmc_sim::Response answer(const bmc_sim::Request& request);
    bmc_sim::Response maintenance_state(const bmc_sim::Request& request);

    mutable std::mutex mutex_;
    uint8_t capability_ = 0;
    uint8_t methods_ = 0x01;
    std::deque<uint8_t> stage_answers_{4};
    std::deque<uint8_t> statuses_{0};
    uint8_t vac_answer_ = 9;
    std::deque<uint8_t> maintenance_states_{0};
    std::vector<uint8_t> functions_;
    std::function<bool(const std::string&)> hash_check_;
    std::string hash_text_;
    bool hash_signature_ = false;
    int hash_headers_ = 0;
    bool hash_unchecked_ = false;
    bool hash_mismatch_ = false;
};

StageUpdate& stage_update();

}  // namespace bmc_kobal
