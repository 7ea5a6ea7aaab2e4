// The staging storage (Kobal) of the simulated management controller: sessions, the partition slots and the drop
// boxes, on top of the staging handler set of test_support/bmc_staging.
//
// `kobal_store().reset(root)` (after `bmc_sim::controller().reset()` and `bmc_staging::staging().reset()`)
// registers, through `staging().on_kobal`, the answers to
//   - BeginKOBALSession (0) and BeginKOBALSessionExtended (18): opens a session under the next handle
//     (`set_next_handle`), which every later Kobal answer echoes in response data bytes 0-1; refused while a
//     session is open;
//   - EndKOBALSession (1): closes the session named in data bytes 1-2; the answers carry handle 0 again;
//   - Getpartitionindexinfo (3): the static slot mask in response data bytes 2-3 and the dynamic one in 6-7, each
//     high byte first;
//   - GetPartitionInfo (4): the name of static (data byte 3 = 0x00) or dynamic (0x80) slot data byte 4 in response
//     data bytes 4-9, zero-padded; refused for an empty slot;
//   - CreateDynamicPartition (7): a partition named by data bytes 5-10 with the size in 32 KiB units of data bytes
//     3-4 (low byte first) in the lowest free dynamic slot 0-7, backed by a fresh folder; refused when all eight
//     are taken;
//   - DeleteDynamicPartition (8): deletes the dynamic partitions of the mask in data bytes 3-4 (high byte first)
//     and their folders; refused when the mask names none, or when the delete check (set_delete_check) refuses
//     their deletion;
//   - setStateFlagCmd (17): records the flag value of data byte 4.
// Every in-session request must carry the open session's handle in data bytes 1-2, or it is refused. A refusal
// is completion code 1, which neither the IPMI library nor the staging library's request layer repeats. Other
// completion codes, for instance a refused session begin, are scripted with `staging().script_kobal`; the
// request journal is `staging().journal()`.
//
// The generation code, the Kobal type byte and the access state are the answers of network function 0x30,
// commands 0xBD, 0xAD and 0xAE.
#pragma once

#include "test_support/bmc_staging/bmc_staging.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bmc_kobal {

inline constexpr uint8_t kRefused = 1;
// The handle the first session gets unless a test sets another; its two bytes differ, so a byte-order slip shows.
inline constexpr uint16_t kDefaultHandle = 0x5A17;
inline constexpr uint32_t kUnitBytes = 32768;

// One dynamic partition (a drop box).
struct DynamicPartition {
    std::string name;    // as the creation request named it: up to six characters
    uint16_t units = 0;  // size in 32 KiB units
    std::string folder;  // a folder made for this partition alone; removed when it is deleted
};

class KobalStore {
public:
    // Forgets sessions, slots, flags and settings and registers the handlers on the staging set. Partition folders
    // are made under `folder_root`, which must exist.
    void reset(std::string folder_root);

    // ---- sessions
    void set_next_handle(uint16_t handle);
    bool session_open() const;
    uint16_t session_handle() const;  // 0 while none is open

    // ---- controller facts
    void set_generation_code(uint8_t code);
    void set_kobal_type(uint8_t type_byte);
    void set_access_state(uint8_t state);

    // ---- partitions
    // Static slot 0-15 holds a partition of this name (bits 8-15 exist so that tests can show they are ignored).
    void set_static_slot(unsigned slot, std::string name);
    // Dynamic slot 0-15 holds a partition made before (a left-over drop box), with a fresh folder of its own.
    void set_dynamic_slot(unsigned slot, std::string name, uint16_t units = 1);
    // CreateDynamicPartition is answered with success but makes nothing: no new slot shows.
    void set_create_shows_no_slot(bool on);
    // Deletes a dynamic partition and its folder, as the controller does with a drop box it provided itself.
    void remove_dynamic_slot(unsigned slot);
    // Asked, with the slots that hold a partition, before DeleteDynamicPartition deletes anything: false refuses the
    // request and nothing is deleted. The simulated disks (test_support/kobal_disks) judge there whether the host
    // still holds a drop box the controller would have to take from it. None after reset: every deletion goes on.
    void set_delete_check(std::function<bool(const std::vector<unsigned>& slots)> check);

    uint16_t static_mask() const;
    uint16_t dynamic_mask() const;
    std::optional<DynamicPartition> dynamic_slot(unsigned slot) const;
    // The name of the partition in static slot `slot`; nothing for an empty slot.
    std::optional<std::string> static_slot(unsigned slot) const;
    std::map<unsigned, DynamicPartition> dynamic_slots() const;
    // Flag values setStateFlagCmd set, in order.
    std::vector<uint8_t> state_flags() const;

private:
    bmc_sim::Response begin(const bmc_sim::Request& request);
    bmc_sim::Response end(const bmc_sim::Request& request);
    bmc_sim::Response masks(const bmc_sim::Request& request);
    bmc_sim::Response partition_info(const bmc_sim::Request& request);
    bmc_sim::Response create(const bmc_sim::Request& request);
    bmc_sim::Response remove(const bmc_sim::Request& request);
    bmc_sim::Response state_flag(const bmc_sim::Request& request);

    // Whether the request names the open session (caller holds the lock).
    bool in_session(const bmc_sim::Request& request) const;
    std::string fresh_folder();  // caller holds the lock

    mutable std::mutex mutex_;
    std::string root_;
    uint16_t next_handle_ = kDefaultHandle;
    std::optional<uint16_t> session_;
    std::map<unsigned, std::string> static_slots_;
    std::map<unsigned, DynamicPartition> dynamic_slots_;
    bool create_shows_no_slot_ = false;
    std::vector<uint8_t> state_flags_;
    std::function<bool(const std::vector<unsigned>& slots)> delete_check_;
};

// The staging storage of the one simulated controller.
KobalStore& kobal_store();

// Whether the request names the open session by its handle (data bytes 1 and 2, low byte first).
bool in_session(const bmc_sim::Request& request);
// A request the controller refuses: completion code kRefused, no data.
inline bmc_sim::Response refused() { return {kRefused, {}}; }

}  // namespace bmc_kobal
