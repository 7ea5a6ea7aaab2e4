/*
 * Simulates the controller's partition store: static and dynamic slots, one session at a time, and
 * the handlers that answer requests about them. `reset` has to come first, as it sets the folder
 * root and registers the handlers with the staging set. After a begin, the other requests must
 * repeat the open session's handle or they are refused, while the set-up calls reach the same
 * slots without a session. mutex_ guards the shared fields, and each dynamic partition gets a
 * folder of its own on disk.
 */
#include "test_support/bmc_kobal/kobal_store.h"

#include "yrsa_Trako/kobal_commands.h"

#include <filesystem>
#include <stdexcept>

#include <stdlib.h>

namespace bmc_kobal {

namespace {

using bmc_sim::Bytes;
using bmc_sim::Request;
using bmc_sim::Response;

constexpr unsigned kSlots = 16;
// `create` fills slots 0 to 7; the upper eight can be filled through `set_dynamic_slot`.
constexpr unsigned kCreatableSlots = 8;
constexpr size_t kNameBytes = 6;
constexpr uint8_t kStaticKind = 0x00;
constexpr uint8_t kDynamicKind = 0x80;

using bmc_sim::data_byte;

// Low byte first: 01 02 in bytes 1 and 2 gives 0201h.
uint16_t handle_of(const Request& request) {
    return static_cast<uint16_t>(data_byte(request, 1) | data_byte(request, 2) << 8);
}

Response accepted(size_t zero_bytes) { return {0, Bytes(zero_bytes, 0)}; }

// One bit per slot key: slots 0 and 3 give 0009h. Keys have to stay below 16, which `check_slot`
// and `create` see to, or the cast would drop their bits.
template <typename Map>
uint16_t mask_of(const Map& slots) {
    uint16_t mask = 0;
    for (const auto& entry : slots) mask = static_cast<uint16_t>(mask | 1u << entry.first);
    return mask;
}

// Cuts to the six bytes a response has room for: "PARTITION" becomes "PARTIT". Shorter names are
// kept and get their zero padding in `partition_info`.
std::string wire_name(std::string name) {
    if (name.size() > kNameBytes) name.resize(kNameBytes);
    return name;
}

void check_slot(unsigned slot) {
    if (slot >= kSlots) throw std::out_of_range("a partition mask has 16 slots");
}

}  // namespace

KobalStore& kobal_store() {
    static KobalStore instance;
    return instance;
}

void KobalStore::reset(std::string folder_root) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        root_ = std::move(folder_root);
        next_handle_ = kDefaultHandle;
        session_.reset();
        static_slots_.clear();
        dynamic_slots_.clear();
        create_shows_no_slot_ = false;
        state_flags_.clear();
        delete_check_ = nullptr;
    }
    // The handlers below capture `this`, so the store has to outlive their use; the one from
    // `kobal_store` is static. The handle is 0 while no session is open.
    auto& staging = bmc_staging::staging();
    staging.set_handle(0);
    staging.on_kobal(KOBAL_BEGIN_SESSION, [this](const Request& r) { return begin(r); });
    staging.on_kobal(KOBAL_BEGIN_SESSION_EXTENDED, [this](const Request& r) { return begin(r); });
    staging.on_kobal(KOBAL_END_SESSION, [this](const Request& r) { return end(r); });
    staging.on_kobal(KOBAL_GET_PARTITION_INDEX_INFO, [this](const Request& r) { return masks(r); });
    staging.on_kobal(KOBAL_GET_PARTITION_INFO, [this](const Request& r) { return partition_info(r); });
    staging.on_kobal(KOBAL_CREATE_DYNAMIC_PARTITION, [this](const Request& r) { return create(r); });
    staging.on_kobal(KOBAL_DELETE_DYNAMIC_PARTITION, [this](const Request& r) { return remove(r); });
    staging.on_kobal(KOBAL_SET_STATE_FLAG, [this](const Request& r) { return state_flag(r); });
}

void KobalStore::set_next_handle(uint16_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    next_handle_ = handle;
}

bool KobalStore::session_open() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return session_.has_value();
}

uint16_t KobalStore::session_handle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // A session may be given handle 0 as well, so only `session_open` tells that from no session.
    return session_.value_or(0);
}

void KobalStore::set_generation_code(uint8_t code) { bmc_staging::staging().set_generation_code(code); }

void KobalStore::set_kobal_type(uint8_t type_byte) {
    bmc_staging::staging().set_data(kOrlixOemNetFn, OEM_KOBAL_TYPE, {type_byte, 0, 0});
}

void KobalStore::set_access_state(uint8_t state) {
    bmc_staging::staging().set_data(kOrlixOemNetFn, OEM_KOBAL_ACCESS_STATE, {state, 0, 0});
}

void KobalStore::set_static_slot(unsigned slot, std::string name) {
    check_slot(slot);
    std::lock_guard<std::mutex> guard(mutex_);
    static_slots_[slot] = wire_name(std::move(name));
}

void KobalStore::set_dynamic_slot(unsigned slot, std::string name, uint16_t units) {
    check_slot(slot);
    std::lock_guard<std::mutex> guard(mutex_);
    dynamic_slots_[slot] = DynamicPartition{wire_name(std::move(name)), units, fresh_folder()};
}

void KobalStore::set_create_shows_no_slot(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    create_shows_no_slot_ = on;
}

void KobalStore::remove_dynamic_slot(unsigned slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = dynamic_slots_.find(slot);
    if (found == dynamic_slots_.end()) return;
    std::error_code ignored;
    // With the error_code a folder that cannot be removed does not throw, and the slot is dropped
    // either way.
    std::filesystem::remove_all(found->second.folder, ignored);
    dynamic_slots_.erase(found);
}

void KobalStore::set_delete_check(std::function<bool(const std::vector<unsigned>& slots)> check) {
    // An empty function turns the check off; one that returns false makes `remove` refuse with
    // nothing deleted.
    std::lock_guard<std::mutex> guard(mutex_);
    delete_check_ = std::move(check);
}

uint16_t KobalStore::static_mask() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mask_of(static_slots_);
}

uint16_t KobalStore::dynamic_mask() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return mask_of(dynamic_slots_);
}

std::optional<DynamicPartition> KobalStore::dynamic_slot(unsigned slot) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = dynamic_slots_.find(slot);
    if (found == dynamic_slots_.end()) return std::nullopt;
    return found->second;
}

std::map<unsigned, DynamicPartition> KobalStore::dynamic_slots() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dynamic_slots_;
}

std::vector<uint8_t> KobalStore::state_flags() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_flags_;
}

bool KobalStore::in_session(const Request& request) const {
    // The caller must hold mutex_, as session_ is read here without locking.
    return session_.has_value() && handle_of(request) == *session_;
}

std::string KobalStore::fresh_folder() {
    std::string pattern = root_ + "/kobal-partition.XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` is the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a partition folder in " + root_);
    return pattern;
}

// Answers carry the handle bytes ahead of what a handler returns (bmc_staging); the zero counts below fill the
// sub-command table's response length.

Response KobalStore::begin(const Request&) {
    // Carries the handle out of the locked block for the staging set. next_handle_ is not
    // advanced, so later sessions get the same handle until another is set.
    uint16_t handle = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (session_) return refused();
        session_ = handle = next_handle_;
    }
    bmc_staging::staging().set_handle(handle);
    return accepted(4);
}

Response KobalStore::end(const Request& request) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!in_session(request)) return refused();
        session_.reset();
    }
    bmc_staging::staging().set_handle(0);
    return accepted(0);
}

Response KobalStore::masks(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!in_session(request)) return refused();
    const uint16_t fixed = mask_of(static_slots_);
    const uint16_t dynamic = mask_of(dynamic_slots_);
    // Masks go high byte first, unlike the handle: static slots 0 and 9 give 0201h, sent as 02 01
    // 00 00.
    return {0,
            {static_cast<uint8_t>(fixed >> 8), static_cast<uint8_t>(fixed & 0xFF), 0, 0,
             static_cast<uint8_t>(dynamic >> 8), static_cast<uint8_t>(dynamic & 0xFF), 0, 0}};
}

Response KobalStore::partition_info(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!in_session(request)) return refused();
    const uint8_t kind = data_byte(request, 3);
    const unsigned slot = data_byte(request, 4);
    std::string name;
    if (kind == kStaticKind) {
        auto found = static_slots_.find(slot);
        if (found == static_slots_.end()) return refused();
        name = found->second;
    } else if (kind == kDynamicKind) {
        auto found = dynamic_slots_.find(slot);
        if (found == dynamic_slots_.end()) return refused();
        name = found->second.name;
    } else {
        return refused();
    }
    // Response data bytes 2-3, then the name in 4-9, then one byte.
    Bytes data(9, 0);
    // Stored names have at most six bytes, so the last index written is 7, and unused name bytes
    // stay zero.
    for (size_t i = 0; i < name.size(); ++i) data[2 + i] = static_cast<uint8_t>(name[i]);
    return {0, data};
}

Response KobalStore::create(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!in_session(request)) return refused();
    // Reports success but adds no slot, so the masks show no new bit.
    if (create_shows_no_slot_) return accepted(4);
    for (unsigned slot = 0; slot < kCreatableSlots; ++slot) {
        // The lowest free slot wins: with 0 and 2 in use, the new partition goes into 1.
        if (dynamic_slots_.count(slot) != 0) continue;
        DynamicPartition partition;
        // The name sits in bytes 5 to 10 and ends at the first zero; a full six-byte name has no
        // terminator.
        for (size_t i = 0; i < kNameBytes && data_byte(request, 5 + i) != 0; ++i) {
            partition.name.push_back(static_cast<char>(data_byte(request, 5 + i)));
        }
        // Low byte first: 00 01 in bytes 3 and 4 means 256 units.
        partition.units = static_cast<uint16_t>(data_byte(request, 3) | data_byte(request, 4) << 8);
        // Made before the slot is filled, so a throw here leaves no entry behind.
        partition.folder = fresh_folder();
        dynamic_slots_[slot] = std::move(partition);
        return accepted(4);
    }
    return refused();  // full
}

Response KobalStore::remove(const Request& request) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!in_session(request)) return refused();
    // High byte first, the reverse of the units in `create`: 00 05 names slots 0 and 2.
    const uint16_t mask = static_cast<uint16_t>(data_byte(request, 3) << 8 | data_byte(request, 4));
    // One existing slot is enough to go on; named slots that do not exist are skipped below.
    if ((mask & mask_of(dynamic_slots_)) == 0) return refused();
    if (delete_check_) {
        std::vector<unsigned> named;
        for (const auto& [slot, partition] : dynamic_slots_) {
            if ((mask & 1u << slot) != 0) named.push_back(slot);
        }
        // Asked without the lock: the check may ask the store in turn.
        const auto check = delete_check_;
        // `check` is a copy because `set_delete_check` may replace the member while the lock is
        // released.
        guard.unlock();
        if (!check(named)) return refused();
        guard.lock();
    }
    // Looks each slot up afresh, since the check may have changed the map while the lock was
    // released.
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        auto found = dynamic_slots_.find(slot);
        if ((mask & 1u << slot) == 0 || found == dynamic_slots_.end()) continue;
        std::error_code ignored;
        std::filesystem::remove_all(found->second.folder, ignored);
        dynamic_slots_.erase(found);
    }
    return accepted(6);
}

std::optional<std::string> KobalStore::static_slot(unsigned slot) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = static_slots_.find(slot);
    if (found == static_slots_.end()) return std::nullopt;
    return found->second;
}

Response KobalStore::state_flag(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!in_session(request)) return refused();
    // Kept in order of arrival, repeats included.
    state_flags_.push_back(data_byte(request, 4));
    return accepted(2);
}

bool in_session(const bmc_sim::Request& request) {
    // Asks for an open session first, because a closed one reads as handle 0 and would match a
    // request with zero handle bytes. Both calls lock mutex_, so this must not be called while it
    // is held.
    return kobal_store().session_open() && kobal_store().session_handle() == handle_of(request);
}

}  // namespace bmc_kobal
