#pragma once

// What every operation that fills a drop box shares: the guard that hands the drop box back to the controller
// however the operation ends, and the checked writing of the manifest the controller reads from it. Defined in
// complete_copy_file.cpp.

#include "yrsa_Trako/secure_kobal.h"

#include <cstdint>
#include <string>

// Keeps the drop box attached only as long as the operation needs it: whatever way the operation ends, it is
// unmounted and detached.
class DropBoxAttachment {
public:
    explicit DropBoxAttachment(secureKobal& kobal) : kobal_(kobal) {}
    ~DropBoxAttachment() {
        if (!attached_) return;
        try {
            detach();
        } catch (...) {
            // The detach stores its own error number; nothing may leave a destructor.
        }
    }
    DropBoxAttachment(const DropBoxAttachment&) = delete;
    DropBoxAttachment& operator=(const DropBoxAttachment&) = delete;

    void attached(uint16_t mask) {
        mask_ = mask;
        attached_ = true;
    }
    bool isAttached() const { return attached_; }
    // Detaches the drop box (also when the attach itself failed half-way); false when the detach failed or the
    // drop box stayed mounted on the host.
    bool detach();
    void setMask(uint16_t mask) { mask_ = mask; }

private:
    secureKobal& kobal_;
    uint16_t mask_ = 0;
    bool attached_ = false;
};

// The manifest written whole, replacing an older one, and flushed to the disk; false when any of it failed.
bool writeManifest(const std::string& path, const std::string& text);
// As writeManifest; throws 27 when it failed, after a log line naming the path and the reason.
void writeManifestOrThrow(const char* path, const std::string& text);
// Flushes the drop box's file systems and detaches it (detachOrThrow).
void syncAndDetach(const std::string& mountPoint, DropBoxAttachment& attachment);
// Detaches the drop box; throws 23 when the detach failed or the drop box stayed mounted, after "DetachPartition
// failed".
void detachOrThrow(DropBoxAttachment& attachment);
