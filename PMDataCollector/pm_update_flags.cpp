#include "PMDataCollector/pm_update_flags.h"

#include "PMDataCollector/pm_data_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Sends the standard error stream to /dev/null for its own lifetime and puts the caller's stream back afterwards:
// the collector's chatter must not reach the terminal, but what the process writes after the call (the device
// module the runner starts later, its own messages) must.
class QuietStandardError {
public:
    QuietStandardError() {
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 && errno != EBADF) return;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        const bool redirected = ::dup2(null, STDERR_FILENO) == STDERR_FILENO;
        ::close(null);
        active_ = redirected;
    }
    ~QuietStandardError() {
        if (!active_) {
            if (saved_ >= 0) ::close(saved_);
            return;
        }
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        } else {
            ::close(STDERR_FILENO);  // it was closed before
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

    bool active() const { return active_; }

private:
    int saved_ = -1;
    bool active_ = false;
};

constexpr uint32_t kRedirectFailed = 255;

}  // namespace

extern "C" uint32_t get_pm_update_flags() {
    QuietStandardError quiet;
    if (!quiet.active()) return kRedirectFailed;

    PMCollectorResult* result = nullptr;
    CollectPMData(kQulmConsumerMode, &result);
    if (result != nullptr && result->branding_information_path != nullptr) {
        ReadUpdateControlFile(result->branding_information_path);
    }
    const UpdateControlFlags& flags = CollectorUpdateControlFlags();
    const uint32_t bits = static_cast<uint32_t>(flags.allow_updates) |
                          static_cast<uint32_t>(flags.allow_bios_update) << 1 |
                          static_cast<uint32_t>(flags.allow_orlix_update) << 2 |
                          static_cast<uint32_t>(flags.allow_qoro_update) << 3;
    FreePMCollectorResult(result);
    RemoveCollectorCopyTarget();
    return bits;
}
