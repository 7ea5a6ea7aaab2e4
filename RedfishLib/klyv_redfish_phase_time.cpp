/*
 * Holds a phase to a single deadline that is fixed at construction and that no check extends; a
 * check that finds too little time left logs the phase's name and its whole limit.
 */
#include "RedfishLib/klyv_redfish_phase_time.h"

#include "RedfishLib/klyv_redfish_utils.h"

KlyvPhaseTime::KlyvPhaseTime(const char* phase, uint64_t limitSeconds)
    : mPhase(phase), mLimitSeconds(limitSeconds), mDeadline(sysio::Deadline::after_seconds(limitSeconds)) {}

KlyvPhaseTime KlyvPhaseTime::JobTimeLimit(const char* phase, const BMCReadyConfig* config) {
    return KlyvPhaseTime(phase, config != nullptr ? config->jobTimeLimitSeconds : BMCReadyConfig().jobTimeLimitSeconds);
}

namespace {

void LogSpent(const char* phase, uint64_t limitSeconds) {
    KLYV_LOG("%s: its time of %u s is spent, the controller is not asked again", phase,
             static_cast<unsigned>(limitSeconds));
}

}  // namespace

bool KlyvPhaseTime::Fits(uint64_t seconds) const {
    // The deadline is asked in milliseconds: a pause of 10 s is checked as 10,000 ms against what
    // is left.
    if (mDeadline.fits_ms(seconds * 1000)) return true;
    LogSpent(mPhase, mLimitSeconds);
    return false;
}

bool KlyvPhaseTime::Pause(uint64_t seconds) const {
    if (!Fits(seconds)) return false;
    sysio::sleep_seconds(seconds);
    return true;
}

bool KlyvPhaseTime::MayAsk() const {
    if (!mDeadline.passed()) return true;
    LogSpent(mPhase, mLimitSeconds);
    return false;
}
