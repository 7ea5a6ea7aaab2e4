/*
 * Puts scriptable answers for Kobal and other commands on top of the simulated controller. reset()
 * registers the two answer functions there; each then builds a response from queued codes, test
 * handlers, set data or zero-filled defaults, and journals it with its request. Because resetting
 * the controller clears its handlers, staging must be reset after it. One mutex guards the state,
 * and it is released while test hooks and handlers run, so they may call back in.
 */
#include "test_support/bmc_staging/bmc_staging.h"

#include "yrsa_Trako/kobal_commands.h"

namespace bmc_staging {

namespace {

// "Request data length invalid": a Kobal request without its sub-command byte.
constexpr uint8_t kCompletionBadLength = 0xC7;
// Handled apart from other non-zero codes: the request is still processed as usual, and only its
// answer is replaced.
constexpr uint8_t kCompletionPending = 2;
// Response bytes ahead of the data: network function, command, completion code.
constexpr size_t kResponseHeader = 3;
constexpr size_t kHandleBytes = 2;

// An exhausted queue yields the fallback, so a script of {2, 2} affects two requests and the third
// gets 0, the normal answer.
uint8_t pop_front(std::deque<uint8_t>& queue, uint8_t fallback) {
    if (queue.empty()) return fallback;
    uint8_t value = queue.front();
    queue.pop_front();
    return value;
}

// Parentheses pick the count-and-value constructor; braces would select the initialiser-list one.
Bytes zeros(size_t count) { return Bytes(count, 0); }

// The commands answered besides the Kobal requests.
constexpr std::pair<uint8_t, uint8_t> kOtherCommands[] = {
    {kOrlixOemNetFn, OEM_KOBAL_TYPE},
    {kOrlixOemNetFn, OEM_KOBAL_ACCESS_STATE},
    {kOrlixOemNetFn, kOemCmdSystemGeneration},
    {kOrlixOemNetFn, OEM_CAPABILITY_QUERY},
    {kOrlixOemNetFn, kOemCmdMaintenanceState},
    {kOrlixOemNetFn, kOemCmdPowerSupplyData},
    {kIpmiAppNetFn, kAppCmdColdReset},
    {kIpmiAppNetFn, kAppCmdGetSystemInfoParameters},
};

}  // namespace

// The registered lambdas capture this object's address, so it has to outlive their use; a static
// does.
Staging& staging() {
    static Staging instance;
    return instance;
}

// The lock is dropped before registering, so this mutex and the controller's are not held together
// here.
void Staging::reset() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        handle_ = 0;
        kobal_handlers_.clear();
        kobal_hooks_.clear();
        whole_answers_.clear();
        kobal_codes_.clear();
        codes_.clear();
        statuses_.clear();
        data_.clear();
        journal_.clear();
    }
    auto& controller = bmc_sim::controller();
    controller.on(kNetFnOem, kCmdKobal, [this](const bmc_sim::Request& request) { return answer_kobal(request); });
    for (const auto& [netfn, cmd] : kOtherCommands) {
        controller.on(netfn, cmd, [this](const bmc_sim::Request& request) { return answer_other(request); });
    }
}

void Staging::set_handle(uint16_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    handle_ = handle;
}

uint16_t Staging::handle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handle_;
}

// The handler returns data without the handle, which is put in front later. Erasing the mark
// undoes an earlier on_kobal_whole for the same sub-command.
void Staging::on_kobal(uint8_t sub, KobalHandler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    kobal_handlers_[sub] = std::move(handler);
    whole_answers_.erase(sub);
}

// The handler supplies all the data itself. The mark belongs to the sub-command, so scripted codes
// for it are also answered without the handle.
void Staging::on_kobal_whole(uint8_t sub, KobalHandler handler) {
    std::lock_guard<std::mutex> guard(mutex_);
    kobal_handlers_[sub] = std::move(handler);
    whole_answers_.insert(sub);
}

// Runs before the request's code is taken, so a hook can still script the answer to the very
// request it sees.
void Staging::before_kobal(uint8_t sub, std::function<void(const bmc_sim::Request&)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    kobal_hooks_[sub] = std::move(hook);
}

// Appends to codes still waiting. A 0 in the list lets one request through normally, so {0, 2}
// makes the second one pending.
void Staging::script_kobal(uint8_t sub, std::vector<uint8_t> codes) {
    std::lock_guard<std::mutex> guard(mutex_);
    kobal_codes_[sub].insert(kobal_codes_[sub].end(), codes.begin(), codes.end());
}

void Staging::script(uint8_t netfn, uint8_t cmd, std::vector<uint8_t> codes) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& queue = codes_[{netfn, cmd}];
    queue.insert(queue.end(), codes.begin(), codes.end());
}

// Replaces what was queued, unlike the scripts. The key is the sub-command being asked about, not
// the status request itself; each query uses up one entry, and 0 follows when none are left.
void Staging::set_pending_statuses(uint8_t sub, std::vector<uint8_t> statuses) {
    std::lock_guard<std::mutex> guard(mutex_);
    statuses_[sub].assign(statuses.begin(), statuses.end());
}

// Stays in force for each later request until replaced or reset, but is not sent with a non-zero
// scripted code.
void Staging::set_data(uint8_t netfn, uint8_t cmd, Bytes data) {
    std::lock_guard<std::mutex> guard(mutex_);
    data_[{netfn, cmd}] = std::move(data);
}

void Staging::set_generation_code(uint8_t code) {
    set_data(kOrlixOemNetFn, kOemCmdSystemGeneration, {0, 0, 0, 0, 0, code});
}

std::vector<JournalEntry> Staging::journal() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return journal_;
}

std::vector<JournalEntry> Staging::kobal_requests(uint8_t sub) const {
    std::vector<JournalEntry> entries = requests_for(kNetFnOem, kCmdKobal);
    // Requests without data are journalled too, so emptiness is tested before the sub-command is
    // read.
    std::erase_if(entries, [sub](const JournalEntry& entry) { return entry.data.empty() || entry.sub() != sub; });
    return entries;
}

std::vector<JournalEntry> Staging::requests_for(uint8_t netfn, uint8_t cmd) const {
    std::vector<JournalEntry> entries = journal();
    std::erase_if(entries, [&](const JournalEntry& entry) { return entry.netfn != netfn || entry.cmd != cmd; });
    return entries;
}

// Reads handle_ without locking, so the caller must hold mutex_. Handle 0x1234 goes out as 34 12.
Bytes Staging::with_handle(Bytes data) const {
    Bytes bytes{static_cast<uint8_t>(handle_ & 0xFF), static_cast<uint8_t>(handle_ >> 8)};
    // push_back rather than a range insert: GCC 12 misreads the latter's bounds here.
    for (uint8_t byte : data) bytes.push_back(byte);
    return bytes;
}

// Takes mutex_ itself, so it must be called after the caller has released it.
void Staging::record(const bmc_sim::Request& request, const bmc_sim::Response& response) {
    JournalEntry entry;
    entry.netfn = request.netfn;
    entry.cmd = request.cmd;
    entry.data = request.data;
    // The 2 stands for network function and command, so three data bytes give a length of 5.
    entry.request_length = 2 + request.data.size();
    entry.completion_code = response.completion_code;
    entry.response_data = response.data;
    std::lock_guard<std::mutex> guard(mutex_);
    journal_.push_back(std::move(entry));
}

// Goes through hook, scripted code, answer and handle in that order, then journals the response
// exactly as it is returned.
bmc_sim::Response Staging::answer_kobal(const bmc_sim::Request& request) {
    // Refused before any hook or script is touched, and answered without a handle.
    if (request.data.empty()) {
        bmc_sim::Response refused{kCompletionBadLength, {}};
        record(request, refused);
        return refused;
    }
    const uint8_t sub = request.data[0];
    std::function<void(const bmc_sim::Request&)> hook;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto found = kobal_hooks_.find(sub);
        if (found != kobal_hooks_.end()) hook = found->second;
    }
    if (hook) hook(request);
    uint8_t code = 0;
    KobalHandler handler;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        code = pop_front(kobal_codes_[sub], 0);
        auto found = kobal_handlers_.find(sub);
        if (found != kobal_handlers_.end()) handler = found->second;
    }

    bmc_sim::Response response;
    // Other non-zero codes skip the handler, whereas a pending one lets it run, so its side
    // effects happen.
    if (code != 0 && code != kCompletionPending) {
        response.completion_code = code;
    } else if (handler) {
        response = handler(request);
    } else if (sub == KOBAL_GET_STATUS) {
        // Response data byte 2: the status of the sub-command named in data byte 3.
        std::lock_guard<std::mutex> guard(mutex_);
        // A query too short to name a sub-command is treated as asking about 0.
        const uint8_t asked = request.data.size() > 3 ? request.data[3] : 0;
        response.data = {pop_front(statuses_[asked], 0), 0};
    } else {
        const KobalSubCommandInfo* info = FindKobalSubCommand(sub);
        const size_t length = info != nullptr ? info->responseLength : 0;
        // The table's length covers header and handle: 10 gives five zeros here, and the handle
        // added below brings the data to seven. Unknown sub-commands and lengths up to 5 give no
        // data.
        response.data = zeros(length > kResponseHeader + kHandleBytes ? length - kResponseHeader - kHandleBytes : 0);
    }
    // Drops whatever was built above, including a status already taken from its queue.
    if (code == kCompletionPending) response = {kCompletionPending, {}};

    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!whole_answers_.count(sub)) response.data = with_handle(std::move(response.data));
    }
    record(request, response);
    return response;
}

// Needs no lock, as it uses only the request and constants; answer_other calls it with mutex_
// held.
Bytes Staging::default_data(const bmc_sim::Request& request) const {
    if (request.netfn == kIpmiAppNetFn) {
        if (request.cmd == kAppCmdGetSystemInfoParameters) {
            Bytes data = zeros(27);
            data[8] = kDefaultPowerSupplyCount;
            return data;
        }
        return {};  // cold reset
    }
    switch (request.cmd) {
    case OEM_KOBAL_TYPE:
    case OEM_KOBAL_ACCESS_STATE:
        return zeros(3);
    case kOemCmdSystemGeneration:
        return {0, 0, 0, 0, 0, kDefaultGenerationCode};
    case OEM_CAPABILITY_QUERY:
        // Selector 4 (controller capability) is answered shorter than selector 1 (dependency check).
        return zeros(!request.data.empty() && request.data[0] == 4 ? 20 : 27);
    default:
        return zeros(27);
    }
}

// A non-zero scripted code is answered without data; otherwise data set by the test takes
// precedence over the default.
bmc_sim::Response Staging::answer_other(const bmc_sim::Request& request) {
    bmc_sim::Response response;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const Key key{request.netfn, request.cmd};
        response.completion_code = pop_front(codes_[key], 0);
        if (response.completion_code == 0) {
            auto found = data_.find(key);
            response.data = found != data_.end() ? found->second : default_data(request);
        }
    }
    record(request, response);
    return response;
}

}  // namespace bmc_staging
