#pragma once

// Stand-in for the staging-disk search behind USBDevice::GetDeviceWithLabel (PMDataCollector/staging_disk_search.h):
// each search takes the next scripted answer (the last one repeats), records how it was asked, and, when it finds a
// disk, enters it into the caller's device map paired with itself as the real search does in skip-sg mode.
// Without a script every search runs and finds nothing.

#include <string>
#include <vector>

namespace zpkg_test {

struct DiskSearchAnswer {
    bool ran = true;     // false: a scan step failed
    std::string device;  // the disk found; empty: none carries the label
};

struct DiskSearchCall {
    bool skip_sg = false;
    std::string label;
};

class DiskSearchStandin {
public:
    // No script, no calls.
    static void reset();
    static void script(std::vector<DiskSearchAnswer> answers);
    // A script as text, answers separated by commas: "fail" (a scan step failed), "none" (nothing found) or the
    // device found ("/dev/sdb1"). False (with `error`) for an empty answer.
    static bool script(const std::string& text, std::string& error);
    static std::vector<DiskSearchCall> calls();
};

}  // namespace zpkg_test
