#include "test_support/storelib_standin/storelib_standin.h"

#include "test_support/fs_helpers.h"

#include <nlohmann/json.hpp>

namespace zpkg_test {

namespace {

using nlohmann::json;

json drive_json(const SlDrive& d) {
    json drive = {{"device_id", d.deviceId},      {"media", d.media},           {"vendor_id", d.vendorId},
                  {"pci_device_id", d.deviceIdPci}, {"sub_vendor_id", d.subVendorId}, {"sub_device_id", d.subDeviceId},
                  {"locked", d.securityLocked},   {"copyback", d.copyback},     {"serial", d.serial},
                  {"model", d.model},             {"firmware", d.firmware}};
    // Always written, since null and [] differ: null stands for a drive in no logical drive, []
    // for a list that is present but empty.
    drive["lds"] = d.logicalDrives ? json(*d.logicalDrives) : json(nullptr);
    if (d.reportedLdCount) drive["ld_count"] = *d.reportedLdCount;
    return drive;
}

json controller_json(const SlController& c) {
    json controller = {{"id", c.id},
                       {"patrol", {{"running", c.patrol.running}, {"mode", c.patrol.mode}}},
                       {"properties", c.properties},
                       {"drives", json::array()},
                       {"logical_drives", json::array()}};
    // Both lists start as json::array(), so a controller without drives is written with [] and not
    // null.
    for (const SlDrive& d : c.drives) controller["drives"].push_back(drive_json(d));
    for (const SlLogicalDrive& ld : c.logicalDrives) {
        controller["logical_drives"].push_back({{"target", ld.target},
                                                {"state", ld.state},
                                                {"reconstruction", ld.reconstruction},
                                                {"progress", ld.progress}});
    }
    // Stands beside the real list without altering it: two drives with a reported count of 5 give
    // two entries and pd_count 5.
    if (c.reportedDriveCount) controller["pd_count"] = *c.reportedDriveCount;
    if (c.reportedLdListCount) controller["ld_list_count"] = *c.reportedLdListCount;
    return controller;
}

json fault_json(const SlFault& f) {
    json fault = {{"type", f.type}, {"cmd", f.cmd}, {"code", f.code}, {"scsi_status", f.scsiStatus}};
    // Presence is tested, not value: controller 0 is written as a condition, while an unset one
    // adds no key.
    if (f.ctrl) fault["ctrl"] = *f.ctrl;
    if (f.dev) fault["dev"] = *f.dev;
    if (f.ld) fault["ld"] = *f.ld;
    if (f.nth) fault["nth"] = *f.nth;
    if (f.completionLength) fault["completion_length"] = *f.completionLength;
    if (f.nvmeStatus) fault["nvme_status"] = *f.nvmeStatus;
    // An empty text still writes the key, which keeps the exception that is no std::exception
    // apart from no exception.
    if (f.throws) fault["throws"] = *f.throws;
    return fault;
}

json interrupt_json(const SlInterrupt& i) {
    json interrupt = {{"type", i.type}, {"cmd", i.cmd}, {"nth", i.nth}, {"signal", i.signal}};
    if (i.ctrl) interrupt["ctrl"] = *i.ctrl;
    if (i.dev) interrupt["dev"] = *i.dev;
    return interrupt;
}

}  // namespace

void write_storelib_scenario(const std::string& dir, const std::string& libraryFileName, const StorelibScenario& s) {
    json doc = {{"controllers", json::array()}, {"faults", json::array()}};
    for (const SlController& c : s.controllers) doc["controllers"].push_back(controller_json(c));
    for (const SlFault& f : s.faults) doc["faults"].push_back(fault_json(f));
    doc["interrupts"] = json::array();
    for (const SlInterrupt& i : s.interrupts) doc["interrupts"].push_back(interrupt_json(i));
    if (s.reportedCtrlCount) doc["ctrl_count"] = *s.reportedCtrlCount;
    // The library's full file name stays in the path, as in libstorelib.so.json. dump() throws if
    // a string, such as a serial, is not valid UTF-8; NUL characters are escaped.
    write_file(dir + "/" + libraryFileName + ".json", doc.dump(1));
}

std::vector<StorelibCall> storelib_calls(const std::string& dir) {
    std::vector<StorelibCall> calls;
    for (const std::string& line : lines_of(read_file_or_empty(dir + "/storelib_calls.jsonl"))) {
        const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
        // With exceptions off, a line that does not parse yields a discarded value, which is no
        // object, so a truncated line is skipped and the others kept.
        if (!entry.is_object()) continue;
        calls.push_back({entry.value("lib", ""), entry.value("text", ""), entry.value("rc", 0u),
                         entry.value("raw", "")});
    }
    return calls;
}

std::vector<std::string> storelib_texts(const std::string& dir, const std::string& libraryFileName) {
    std::vector<std::string> texts;
    for (const StorelibCall& call : storelib_calls(dir)) {
        if (call.lib == libraryFileName) texts.push_back(call.text);
    }
    return texts;
}

std::optional<std::string> storelib_image(const std::string& dir, uint32_t ctrlId, uint16_t deviceId) {
    bool found = false;
    std::string image = read_file_or_empty(
        dir + "/image_" + std::to_string(ctrlId) + "_" + std::to_string(deviceId) + ".bin", &found);
    // The flag, not the content, decides: an existing but empty image comes back as an empty
    // string.
    if (!found) return std::nullopt;
    return image;
}

SlPatrolRead storelib_patrol_read(const std::string& dir, const std::string& libraryFileName, uint32_t ctrlId) {
    const json doc = json::parse(read_file(dir + "/" + libraryFileName + ".json"), nullptr, false);
    SlPatrolRead patrol;
    // Text that does not parse gives the defaults, not running and mode 0, as does a controller id
    // that is not listed.
    if (!doc.is_object()) return patrol;
    for (const json& c : doc.value("controllers", json::array())) {
        // The loop runs on after a match, so with a duplicate id the last entry's values are
        // returned.
        if (c.value("id", 0u) != ctrlId) continue;
        const json p = c.value("patrol", json::object());
        patrol.running = p.value("running", false);
        patrol.mode = p.value("mode", 0u);
    }
    return patrol;
}

}  // namespace zpkg_test
