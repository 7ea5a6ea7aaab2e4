/*
 * Answers three Kobal sub-commands as a small state machine over one open update at a time. Begin
 * appends a record and opens it, process fills in what that record saw and whether it passed, and
 * end closes it, while the closed record stays in the list for tests to read. The handlers, the
 * silencing switch and the readers share this state under one mutex, and the drop box itself lives
 * in the Kobal store and the simulated disks, so those must be reset first.
 */
#include "test_support/kobal_disks/secure_update.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/bmc_staging/bmc_staging.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "yrsa_Trako/kobal_commands.h"

#include <openssl/evp.h>

namespace kobal_disks {

namespace {

using bmc_sim::Bytes;
using bmc_sim::Request;
using bmc_sim::Response;

constexpr unsigned kCreatableSlots = 8;
constexpr size_t kDigestByte = 5;
constexpr size_t kDigestBytes = 16;

using bmc_sim::data_byte;
using bmc_kobal::refused;
Response silence() {
    Response response;
    response.no_answer = true;
    return response;
}

using bmc_kobal::in_session;

Bytes md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    return Bytes(digest, digest + length);
}

}  // namespace

SecureUpdate& secure_update() {
    static SecureUpdate instance;
    return instance;
}

// The lock covers only the clearing and is released before the handlers are registered, so the
// staging simulation is not called with it held.
void SecureUpdate::reset() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        silent_.clear();
        updates_.clear();
        open_.reset();
    }
    auto& staging = bmc_staging::staging();
    staging.on_kobal(KOBAL_BEGIN_SECURE_UPDATE, [this](const Request& r) { return begin(r); });
    staging.on_kobal(KOBAL_PROCESS_SECURE_UPDATE, [this](const Request& r) { return process(r); });
    staging.on_kobal(KOBAL_END_SECURE_UPDATE, [this](const Request& r) { return end(r); });
}

void SecureUpdate::set_silent(uint8_t sub, bool silent) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (silent) {
        silent_.insert(sub);
    } else {
        silent_.erase(sub);
    }
}

std::vector<SecureUpdateRecord> SecureUpdate::updates() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return updates_;
}

Response SecureUpdate::begin(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Silence is decided before anything else, so an unanswered request leaves the slots, disks
    // and records untouched.
    if (silent_.count(KOBAL_BEGIN_SECURE_UPDATE) != 0) return silence();
    if (!in_session(request) || open_) return refused();
    const auto taken = bmc_kobal::kobal_store().dynamic_slots();
    // With slots 0, 1 and 3 taken the search stops at 2; with 0 to 7 all taken it ends at 8, which
    // means none is free.
    unsigned slot = 0;
    while (slot < kCreatableSlots && taken.count(slot) != 0) ++slot;
    if (slot == kCreatableSlots) return refused();
    // Bytes 0x10 and 0x01 give 0x0110, that is 272 units.
    const uint16_t units = static_cast<uint16_t>(data_byte(request, 6) | data_byte(request, 7) << 8);
    bmc_kobal::kobal_store().set_dynamic_slot(slot, "SECUPD", units);
    kobal_disks().attach_dynamic(slot);
    SecureUpdateRecord record;
    record.units = units;
    record.slot = slot;
    updates_.push_back(record);
    // An index, not a pointer, because a later push_back may move the records.
    open_ = updates_.size() - 1;
    return {0, Bytes(3, 0)};
}

Response SecureUpdate::process(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (silent_.count(KOBAL_PROCESS_SECURE_UPDATE) != 0) return silence();
    if (!in_session(request) || !open_) return refused();
    SecureUpdateRecord& record = updates_[*open_];
    // The detach comes before the digest check, so a refused request has also taken the disk from
    // the host and replaced the record's files and digest.
    kobal_disks().detach_dynamic(record.slot);
    const auto snapshots = kobal_disks().snapshots();
    record.drop_box = snapshots.empty() ? std::map<std::string, std::string>{} : snapshots.back().files;
    // Both ends are clamped to the data's length: 12 data bytes yield a 7-byte digest, which
    // cannot match an MD5.
    record.digest.assign(request.data.begin() + static_cast<std::ptrdiff_t>(std::min(kDigestByte, request.data.size())),
                         request.data.begin() +
                             static_cast<std::ptrdiff_t>(std::min(kDigestByte + kDigestBytes, request.data.size())));
    const auto manifest = record.drop_box.find("update.xml");
    if (manifest == record.drop_box.end() || md5(manifest->second) != record.digest) return refused();
    record.processed = true;
    return {0, Bytes(1, 0)};
}

Response SecureUpdate::end(const Request& request) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (silent_.count(KOBAL_END_SECURE_UPDATE) != 0) return silence();
    if (!in_session(request) || !open_) return refused();
    // An update may end without having been processed; its record then keeps processed false.
    SecureUpdateRecord& record = updates_[*open_];
    kobal_disks().detach_dynamic(record.slot);
    bmc_kobal::kobal_store().remove_dynamic_slot(record.slot);
    record.ended = true;
    open_.reset();
    return {0, Bytes(1, 0)};
}

}  // namespace kobal_disks
