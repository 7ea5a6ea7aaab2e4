// The simulated controller's side of the secure update by a signed archive: Kobal sub-commands 32
// (BeginSecureUpdate), 34 (ProcessSecureUpdate) and 35 (EndSecureUpdate).
//
// `secure_update().reset()` (after `kobal_disks().reset`) registers the answers:
//   - 32: data bytes 6-7 (low byte first) give the payload size in 32 KiB units. The controller makes a drop box
//     "SECUPD" of that size in the lowest free dynamic slot 0-7 and attaches it to the host itself. Refused while
//     an update is open, or when no slot is free;
//   - 34: the controller takes the drop box back from the host (a snapshot, as kobal_disks keeps them) and checks
//     that data bytes 5-20 are the MD5 of its "update.xml"; refused when they are not, or without an open update;
//   - 35: the drop box is taken back when still attached, then deleted, and the update is closed. Refused without
//     an open update.
// A request outside the session is refused (completion code 1). `staging().script_kobal(sub, ...)` refuses single
// requests; `set_silent` has the controller take a sub-command's requests without ever answering them. Every
// request is in the staging journal, answered or not.
#pragma once

#include "test_support/bmc_sim/bmc_sim.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kobal_disks {

// One secure update the controller began.
struct SecureUpdateRecord {
    uint16_t units = 0;                           // the size the begin announced
    unsigned slot = 0;                            // the drop box's dynamic slot
    bmc_sim::Bytes digest;                        // the 16 bytes of the last process request it checked
    std::map<std::string, std::string> drop_box;  // the drop box's files at that process request
    bool processed = false;                       // a process request was accepted
    bool ended = false;
};

class SecureUpdate {
public:
    void reset();

    // The controller takes the requests of this sub-command (32, 34 or 35) and never answers them.
    void set_silent(uint8_t sub, bool silent = true);

    std::vector<SecureUpdateRecord> updates() const;

private:
    bmc_sim::Response begin(const bmc_sim::Request& request);
    bmc_sim::Response process(const bmc_sim::Request& request);
    bmc_sim::Response end(const bmc_sim::Request& request);

    mutable std::mutex mutex_;
    std::set<uint8_t> silent_;
    std::vector<SecureUpdateRecord> updates_;
    std::optional<size_t> open_;  // the update begun and not yet ended
};

SecureUpdate& secure_update();

}  // namespace kobal_disks
