/*
 * Answers staging-disk searches from a script instead of scanning devices. A test sets the script
 * and reads the recorded calls through DiskSearchStandin, while SearchStagingDisks consumes the
 * answers from the same process-wide state under one mutex. That state outlives a single test, so
 * reset() has to come between tests that must not see each other's answers or calls.
 */
#include "test_support/pm_disk_search/pm_disk_search.h"

#include "PMDataCollector/staging_disk_search.h"
#include "PMDataCollector/usb_device_log.h"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace zpkg_test {
namespace {

struct State {
    std::mutex mutex;
    std::vector<DiskSearchAnswer> answers;
    // Counts scripted searches and may run past the end of answers; the lookup clamps it.
    size_t next = 0;
    std::vector<DiskSearchCall> calls;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

void DiskSearchStandin::reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.answers.clear();
    s.next = 0;
    s.calls.clear();
}

void DiskSearchStandin::script(std::vector<DiskSearchAnswer> answers) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.answers = std::move(answers);
    s.next = 0;
}

bool DiskSearchStandin::script(const std::string& text, std::string& error) {
    std::vector<DiskSearchAnswer> answers;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        if (word.empty()) return error = "empty answer in disk search script: " + text, false;
        if (word == "fail") answers.push_back({false, {}});
        else if (word == "none") answers.push_back({true, {}});
        else answers.push_back({true, word});
    }
    // Reached only once every word has parsed, so a rejected text leaves the previous script in
    // force.
    script(std::move(answers));
    return true;
}

std::vector<DiskSearchCall> DiskSearchStandin::calls() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.calls;
}

}  // namespace zpkg_test

bool SearchStagingDisks(bool skipSg, std::vector<std::string>& /*sgList*/,
                        stagingdisk::DeviceMap& devices, const std::string& label,
                        std::string& device) {
    zpkg_test::DiskSearchAnswer answer;
    {
        zpkg_test::State& s = zpkg_test::state();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.calls.push_back({skipSg, label});
        if (!s.answers.empty()) {
            // With two answers, the third search has next = 2, and min(2, 1) picks index 1, the
            // last answer again.
            answer = s.answers[std::min(s.next, s.answers.size() - 1)];
            ++s.next;
        }
    }
    USB_LOG("USBDevice::GetDeviceWithLabel Start");
    if (!answer.ran) {
        USB_LOG("USBDevice::GetSDDevices failed");
        return false;
    }
    // Finding nothing is still a completed search: the result is true, with device and devices
    // left untouched.
    if (!answer.device.empty()) {
        devices[answer.device].block_device = answer.device;
        device = answer.device;
        USB_LOG("USBDevice::GetDeviceWithLabel -> found a device");
        USB_LOG(device);
    }
    USB_LOG("USBDevice::GetDeviceWithLabel :End");
    return true;
}
