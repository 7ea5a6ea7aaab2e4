/*
 * Plays the controller's side of staging an update: a request's function byte picks a set value,
 * the next scripted value or a step of the digest hand-over. reset() restores the defaults and
 * registers both handlers, after which tests set scripts and read back what arrived. A digest
 * comes as a header and parts that are joined into one text, and the status poll that follows has
 * it judged by the installed check. One mutex guards the state; the check runs without it, so
 * answer() takes the lock in stages.
 */
#include "test_support/bmc_kobal/stage_update.h"

#include "yrsa_Trako/kobal_commands.h"

namespace bmc_kobal {

namespace {

// The next scripted value; the last one stays.
uint8_t next(std::deque<uint8_t>& values) {
    // The list must not be empty, as front() would then be undefined; reset() and assign() see to
    // that. With {4, 7} the answers are 4, 7, 7 and so on.
    const uint8_t value = values.front();
    if (values.size() > 1) values.pop_front();
    return value;
}

void assign(std::deque<uint8_t>& values, const std::vector<uint8_t>& scripted) {
    // An empty script is ignored and the earlier one stays, so next() finds a value.
    if (!scripted.empty()) values.assign(scripted.begin(), scripted.end());
}

using bmc_sim::data_byte;

}  // namespace

StageUpdate& stage_update() {
    static StageUpdate instance;
    return instance;
}

void StageUpdate::reset() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        capability_ = 0;
        methods_ = 0x01;
        stage_answers_ = {4};
        statuses_ = {0};
        vac_answer_ = 9;
        maintenance_states_ = {0};
        functions_.clear();
        hash_text_.clear();
        hash_signature_ = false;
        hash_headers_ = 0;
        hash_unchecked_ = false;
        hash_mismatch_ = false;
    }
    bmc_staging::staging().on_kobal(KOBAL_STAGE_AND_UPDATE, [this](const bmc_sim::Request& r) { return answer(r); });
    bmc_sim::controller().on(kOrlixOemNetFn, kOemCmdMaintenanceState,
                             [this](const bmc_sim::Request& r) { return maintenance_state(r); });
}

void StageUpdate::set_capability(uint8_t byte) {
    std::lock_guard<std::mutex> guard(mutex_);
    capability_ = byte;
}

void StageUpdate::set_security_methods(uint8_t bits) {
    std::lock_guard<std::mutex> guard(mutex_);
    methods_ = bits;
}

void StageUpdate::script_stage_answers(std::vector<uint8_t> answers) {
    std::lock_guard<std::mutex> guard(mutex_);
    assign(stage_answers_, answers);
}

void StageUpdate::script_statuses(std::vector<uint8_t> statuses) {
    std::lock_guard<std::mutex> guard(mutex_);
    assign(statuses_, statuses);
}

void StageUpdate::set_vac_answer(uint8_t answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    vac_answer_ = answer;
}

void StageUpdate::script_maintenance_states(std::vector<uint8_t> states) {
    std::lock_guard<std::mutex> guard(mutex_);
    assign(maintenance_states_, states);
}

std::vector<uint8_t> StageUpdate::functions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return functions_;
}

void StageUpdate::set_hash_check(std::function<bool(const std::string& digest)> check) {
    std::lock_guard<std::mutex> guard(mutex_);
    hash_check_ = std::move(check);
}

std::string StageUpdate::hash_text() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hash_text_;
}

bool StageUpdate::hash_signature_flag() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hash_signature_;
}

int StageUpdate::hash_headers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return hash_headers_;
}

bmc_sim::Response StageUpdate::answer(const bmc_sim::Request& request) {
    const uint16_t handle = static_cast<uint16_t>(data_byte(request, 1) | data_byte(request, 2) << 8);
    // The open test matters because session_handle() is 0 while no session is open, and a request
    // with handle 0 would match it.
    const bool in_session = kobal_store().session_open() && kobal_store().session_handle() == handle;
    // The check reads the disks' snapshots: asked outside this lock, once per hand-over.
    std::function<bool(const std::string&)> check;
    std::string digest;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A refused poll must not use up the check, hence the session test; clearing the flag
        // below keeps later polls from asking again.
        if (in_session && data_byte(request, 3) == kStageFunctionStatus && hash_unchecked_ && hash_check_) {
            check = hash_check_;
            digest = hash_text_;
            hash_unchecked_ = false;
        }
    }
    if (check) {
        const bool right = check(digest);
        std::lock_guard<std::mutex> guard(mutex_);
        // Stored before the answer is built, so the poll that asked already reports a mismatch.
        hash_mismatch_ = !right;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    const uint8_t function = data_byte(request, 3);
    // Recorded before the session test, so refused requests are listed too.
    functions_.push_back(function);
    if (!in_session) return {kRefused, {}};
    // Response data bytes 2, 3 and 4 (the handle bytes come first).
    bmc_sim::Bytes data(3, 0);
    switch (function) {
    case kStageFunctionSupported: data[0] = capability_; break;
    case kStageFunctionMethods: data[1] = methods_; break;
    case kStageFunctionStage:
    case kStageFunctionStageAndUpdate: data[0] = next(stage_answers_); break;
    // A mismatch leaves the scripted statuses untouched; they go on after the next header.
    case kStageFunctionStatus: data[0] = hash_mismatch_ ? kStatusDigestMismatch : next(statuses_); break;
    case kStageFunctionHash:
        if (data_byte(request, 4) == 0) {
            hash_text_.clear();
            hash_signature_ = data_byte(request, 5) != 0;
            ++hash_headers_;
            hash_mismatch_ = false;
        } else {
            // One part carries at most ten characters, so a text of 64 takes seven parts, the last
            // with four.
            for (size_t i = 5; i < 15 && i < request.data.size() && request.data[i] != 0; ++i) {
                hash_text_ += static_cast<char>(request.data[i]);
            }
        }
        // Set after the header as well as after a part, so a poll judges the text as received so
        // far.
        hash_unchecked_ = true;
        break;
    case kStageFunctionVacReset: data[0] = vac_answer_; break;
    default: return {kRefused, {}};
    }
    return {0, data};
}

bmc_sim::Response StageUpdate::maintenance_state(const bmc_sim::Request& request) {
    // A request refused here does not use up a scripted state.
    if (data_byte(request, 0) != 0x1E) return {bmc_sim::kCompletionInvalidCommand, {}};
    std::lock_guard<std::mutex> guard(mutex_);
    bmc_sim::Bytes data(27, 0);
    data[1] = next(maintenance_states_);
    return {0, data};
}

}  // namespace bmc_kobal
