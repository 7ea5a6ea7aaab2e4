#pragma once

// The steps every drop-box copy shares: clearing what earlier rounds left, writing the manifest so that it surely
// reached the disk, and handing the drop box back to the controller flushed and unmounted. Used by the
// single-command copy, the older method's rounds, the drop-box population and the maintenance requests.

#include "yrsa_Trako/copy_list.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/secure_kobal.h"

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

namespace trako {

// Keeps the drop box attached only as long as the copy needs it: whatever way the copy ends, it is unmounted and
// detached.
class DropBoxAttachment {
public:
    explicit DropBoxAttachment(secureKobal& kobal) : kobal_(kobal) {}
    ~DropBoxAttachment();
    DropBoxAttachment(const DropBoxAttachment&) = delete;
    DropBoxAttachment& operator=(const DropBoxAttachment&) = delete;

    void attached(uint16_t mask) {
        mask_ = mask;
        attached_ = true;
    }
    bool isAttached() const { return attached_; }
    // The controller made the drop box for this operation, so a failure must hand it back.
    void created() { created_ = true; }
    bool dropBoxCreated() const { return created_; }
    // Detaches the drop box (also when the attach itself failed half-way); false when the detach failed or the
    // drop box stayed mounted on the host, which leaves it attached for a later try.
    bool detach();
    void setMask(uint16_t mask) { mask_ = mask; }

private:
    secureKobal& kobal_;
    uint16_t mask_ = 0;
    bool attached_ = false;
    bool created_ = false;
};

// Removes what earlier rounds left in the drop box before this round writes: the files of the entries already
// placed and every chunk file. Done here and now, so nothing removes files while the round writes them.
void removeEarlierRounds(const std::string& mountPoint, const std::vector<cfgEntry>& list, uint64_t position);
// Writes the manifest whole, replacing an older one, flushed to the disk; throws 27 when it did not get there (a
// manifest that did not reach the disk must not be handed over).
void writeManifestOrThrow(const char* path, const std::string& text);
// The manifest written whole, replacing an older one, and flushed to the disk; false when any of it failed.
bool writeManifest(const std::string& path, const std::string& text);
// Flushes the drop box and detaches it; throws 23 when the detach failed or the drop box stayed mounted.
void syncAndDetach(const std::string& mountPoint, DropBoxAttachment& attachment);
// Detaches the drop box without flushing; throws 23 when the detach failed or the drop box stayed mounted, after
// "DetachPartition failed".
void detachOrThrow(DropBoxAttachment& attachment);
// The SHA-256 of a text as 64 lower-case hexadecimal digits.
std::string sha256OfText(const std::string& text);

// The single-command layout in one pass: a copy list that needs more than m_maxPayloadSize would need several
// passes, of which only the last would stay in the drop box; it is refused with 59 before anything is created.
void refuseMoreThanOnePass(const secureKobal& kobal, uint64_t size);
// Creates a drop box of `size` bytes, attaches it, puts the whole copy list into it in one pass and, with
// `withManifest`, writes the manifest "input_secupd.xml"; then flushes and detaches it. Returns the manifest's
// SHA-256 digest (empty without a manifest). Throws 64 (no drop box), 27 (not attached or not filled), 23 (not
// detached), 65 (USB storage refused) or 31; `attachment` knows what is attached.
std::string fillDropBoxInOnePass(secureKobal& kobal, DropBoxAttachment& attachment, uint64_t size, bool withManifest);
// What a failed copy leaves behind goes: a drop box this copy created is detached, unmounted and deleted whatever
// the failure, unless the host still holds it mounted (then the library's next start-up removes it); 64 is only
// logged.
void cleanUpFailedOnePass(secureKobal& kobal, DropBoxAttachment& attachment, eTrakoErrorCode failure);


// The boundary of a copy operation: runs `body` and, when it throws a staging error number or anything else
// (stored as 31), logs "copyPayload failed" (and "TRAKO internal error"), lets `cleanUp(number, internal)` undo what
// the copy left, stores the number and returns false. The copy list is closed either way. The lines carry the
// operation's source location.
template <typename Body, typename CleanUp>
bool runCopyOperation(secureKobal& kobal, Body&& body, CleanUp&& cleanUp,
                      std::source_location where = std::source_location::current()) {
    eTrakoErrorCode failure = 0;
    bool internal = false;
    try {
        body();
        kobal.m_bCopyStarted = 0;
        return true;
    } catch (unsigned char number) {
        failure = number;
    } catch (...) {
        failure = TRAKO_INTERNALERROR;
        internal = true;
    }
    try {
        logKobalMsg(where.file_name(), where.line(), "copyPayload failed");
        if (internal) logKobalMsg(where.file_name(), where.line(), "TRAKO internal error");
        cleanUp(failure, internal);
    } catch (...) {
        // Out of memory while cleaning up: the guards' destructors still detach and unmount.
    }
    kobal.storeErrorInfo(failure);
    kobal.m_bCopyStarted = 0;
    return false;
}

}  // namespace trako
