#pragma once
// PLACEHOLDER (not committed): the probe's SCSI nodes, once the SCSI simulator is linked.
#include <string>
namespace collector_probe {
inline void ResetScsi() {}
inline bool AddScsiNode(bool, const std::string&, std::string& error) {
    error = "no SCSI simulator";
    return false;
}
}  // namespace collector_probe
