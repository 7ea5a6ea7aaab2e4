#pragma once

// The time one phase of the library's work may take when it asks the controller until the controller answers
// well: the update-service query, the generation query, the inventory reads, the rollback task polls. It runs on
// the sleeper's clock (sysio::Deadline), which in a run is the monotonic clock: the phase's requests count with its
// pauses, so a controller that answers each request only at the end of the request time-out cannot stretch the
// phase by retries, nor by a number of resources it chose itself.
//
// Under it a phase pauses only when the pause ends in time (Pause), runs every GET under its deadline (GetURL takes
// no pause past it and begins no transfer once it is past) and begins no request once the time is spent (MayAsk).
// A phase thus ends within its limit and the one request under way then: at most the request time limit of the
// transfer limits (klyv_curl_common.h), and the service-root GET that learns the controller's key before a run's
// first request.

#include "RedfishLib/klyv_redfish_connection.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <cstdint>

class KlyvPhaseTime {
public:
    // `limitSeconds` from now; `phase` names the phase in the log lines.
    KlyvPhaseTime(const char* phase, uint64_t limitSeconds);
    // The job time limit of `config`, or of the default wait settings (1,800 s) without any: the time the phases
    // that read the controller until it answers well are given.
    static KlyvPhaseTime JobTimeLimit(const char* phase, const BMCReadyConfig* config);

    // What the phase's GETs run under.
    const sysio::Deadline& deadline() const { return mDeadline; }
    // Whether a pause of `seconds` from now ends by the deadline; false, logged as the phase's time spent, when not.
    bool Fits(uint64_t seconds) const;
    // Takes the pause and returns true when it fits; otherwise false, logged, without pausing.
    bool Pause(uint64_t seconds) const;
    // Whether one more request may be begun: false, logged, once the deadline has passed.
    bool MayAsk() const;
    uint64_t limitSeconds() const { return mLimitSeconds; }

private:
    const char* mPhase;
    uint64_t mLimitSeconds;
    sysio::Deadline mDeadline;
};
