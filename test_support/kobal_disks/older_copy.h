// The simulated controller's side of the older staging method: Kobal sub-command 9, the hand-over of a drop box's
// manifest "update.xml".
//
// `older_copy().reset()` (after `kobal_disks().reset`) registers the answer to sub-command 9:
//   - data byte 3 = 0, the start request: a new digest text begins; data bytes 4-5 (the drop box's mask, slot bits
//     in data byte 5) and 9-10 are recorded;
//   - data byte 3 = 1, a part: its characters (data bytes 4-13, up to the first 0x00) are appended. The fourth
//     part ends the hand-over: the text must be the MD5 of "update.xml" in the last drop-box snapshot (taken at the
//     detach); then the manifest is carried out into the backing folders of the static partitions its paths name (first
//     component, any case): dirmake, filecopy, fileappend, filemove, filedelete, dirdelete, dirmove (ssib elements
//     are accepted and left alone; maintenance requests, Mode "qvx_...", go to the maintenance feature of
//     test_support/bmc_kobal/maintenance.h, which answers into the drop box). A file copy needs its folder to
//     exist, as the controller's does. The
//     elements' Hash values are not checked here: the staging library's own verification is what tests watch.
// Any of these going wrong, a part without a start or a request outside the session is refused (completion code
// 1). `staging().script_kobal(9, ...)` refuses single requests.
#pragma once

#include "test_support/bmc_sim/bmc_sim.h"

#include <libxml/tree.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kobal_disks {

// One hand-over the controller finished.
struct HandOver {
    std::string digest;    // the parts' characters joined
    std::string manifest;  // the update.xml it checked against, as the drop box held it
    bool carried_out = false;
};

class OlderCopy {
public:
    void reset();

    // The first copy written to this destination (as the manifest names it) gets its first byte flipped.
    void corrupt_one_byte(std::string destination);
    // Copies and appends to this destination are left out.
    void leave_out(std::string destination);

    std::vector<HandOver> hand_overs() const;

private:
    bmc_sim::Response answer(const bmc_sim::Request& request);
    // Carries out a checked manifest; an empty text when done, else what went wrong.
    std::string carry_out(const std::string& manifest, const std::map<std::string, std::string>& drop_box);
    // Passes a maintenance request element on to the maintenance feature (bmc_kobal/maintenance.h), after checking
    // the digest of the drop-box file it names; an empty text when done, else what went wrong.
    std::string maintenance_request(xmlNodePtr file, const std::string& mode,
                                    const std::map<std::string, std::string>& drop_box);

    mutable std::mutex mutex_;
    bool started_ = false;
    int parts_ = 0;
    std::string text_;
    uint8_t drop_box_slots_ = 0;  // slot bits of the drop box the start request named
    std::set<std::string> corrupt_;
    std::set<std::string> left_out_;
    std::vector<HandOver> hand_overs_;
};

OlderCopy& older_copy();

}  // namespace kobal_disks
