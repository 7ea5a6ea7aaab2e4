/*
 * Turns a test's scenario structs into the JSON document a loaded copy of the library works from,
 * and reads back what that copy leaves in the same folder. The two directions meet only through
 * files, so a test writes the scenario before the calls that depend on it and reads the journal or
 * an image afterwards. Nothing is cached here: each read goes back to the folder.
 */
#include "test_support/storelib8_standin/storelib8_standin.h"

#include "test_support/fs_helpers.h"

#include <nlohmann/json.hpp>

namespace zpkg_test {

namespace {

using nlohmann::json;

json drive_json(const Sl8Drive& d) {
    json drive = {{"device_id", d.deviceId},       {"interface", d.interfaceType},
                  {"dynamic_state", d.dynamicState}, {"vendor_id", d.vendorId},
                  {"pci_device_id", d.pciDeviceId}, {"sub_vendor_id", d.subVendorId},
                  {"sub_device_id", d.subDeviceId}, {"serial", d.serial},
                  {"model", d.model},               {"firmware", d.firmware},
                  {"frmw", d.frmw},                 {"mtfa", d.mtfa},
                  {"static_size", d.staticSize},    {"ddf_size", d.ddfSize},
                  {"dynamic_size", d.dynamicSize},  {"static_type", d.staticHeaderType}};
    // An unset optional leaves its key out altogether, so the reader can tell "use the default"
    // from an explicit 0.
    if (d.driveReference) drive["ref"] = *d.driveReference;
    if (d.firmwareAfterActivation) drive["firmware_after"] = *d.firmwareAfterActivation;
    return drive;
}

json fault_json(const Sl8Fault& f) {
    json fault = {{"cmd", f.cmd},
                  {"code", f.code},
                  {"sl_status", f.slStatus},
                  {"fw_status", f.fwStatus},
                  {"scsi_status", f.scsiStatus}};
    // The test is whether the optional is set, not its value: ctrl = 0 is written and limits the
    // fault to controller 0, while an unset ctrl writes no key.
    if (f.opcode) fault["opcode"] = *f.opcode;
    if (f.cdbOpcode) fault["cdb_opcode"] = *f.cdbOpcode;
    if (f.cdbMode) fault["cdb_mode"] = *f.cdbMode;
    if (f.ctrl) fault["ctrl"] = *f.ctrl;
    if (f.dev) fault["dev"] = *f.dev;
    if (f.nth) fault["nth"] = *f.nth;
    if (f.bufferCount) fault["buffer_count"] = *f.bufferCount;
    if (f.senseLength) fault["sense_length"] = *f.senseLength;
    if (f.errorCount) fault["error_count"] = *f.errorCount;
    if (f.nvmeStatus) fault["nvme_status"] = *f.nvmeStatus;
    // An empty text is written too, because it selects the exception that is no std::exception.
    if (f.throws) fault["throws"] = *f.throws;
    return fault;
}

json interrupt_json(const Sl8Interrupt& i) {
    // Unlike a fault's, this nth is always written, so an interrupt is tied to a single matching
    // call, by default the first.
    json interrupt = {{"cmd", i.cmd}, {"nth", i.nth}, {"signal", i.signal}};
    if (i.opcode) interrupt["opcode"] = *i.opcode;
    if (i.cdbOpcode) interrupt["cdb_opcode"] = *i.cdbOpcode;
    if (i.cdbMode) interrupt["cdb_mode"] = *i.cdbMode;
    if (i.ctrl) interrupt["ctrl"] = *i.ctrl;
    if (i.dev) interrupt["dev"] = *i.dev;
    return interrupt;
}

}  // namespace

void write_storelib8_scenario(const std::string& dir, const Storelib8Scenario& s, const std::string& libraryFileName) {
    json doc = {{"controllers", json::array()}, {"faults", json::array()}};
    for (const Sl8Controller& c : s.controllers) {
        json controller = {{"drives", json::array()}, {"enclosure_elements", c.enclosureElements}};
        for (const Sl8Drive& d : c.drives) controller["drives"].push_back(drive_json(d));
        if (c.bitmapCount) controller["bitmap_count"] = *c.bitmapCount;
        // No id is written, so a controller is identified by its position in the array; keep the
        // vector's order.
        doc["controllers"].push_back(controller);
    }
    for (const Sl8Fault& f : s.faults) doc["faults"].push_back(fault_json(f));
    doc["interrupts"] = json::array();
    for (const Sl8Interrupt& i : s.interrupts) doc["interrupts"].push_back(interrupt_json(i));
    // Written independently of the array's length, so a test can report 3 controllers while
    // listing 1.
    if (s.reportedCtrlCount) doc["ctrl_count"] = *s.reportedCtrlCount;
    write_file(dir + "/" + libraryFileName + ".json", doc.dump(1));
}

std::vector<Storelib8Call> storelib8_calls(const std::string& dir) {
    std::vector<Storelib8Call> calls;
    for (const std::string& line : lines_of(read_file_or_empty(dir + "/storelib8_calls.jsonl"))) {
        const json entry = json::parse(line, nullptr, /*allow_exceptions=*/false);
        // A line that fails to parse yields a discarded value, which is no object, so a blank or
        // cut-off line is skipped instead of throwing.
        if (!entry.is_object()) continue;
        // Missing keys fall back to these defaults, so an rc of 0 can also mean that the line had
        // none.
        calls.push_back({entry.value("lib", ""), entry.value("text", ""), entry.value("rc", 0u), entry.value("raw", "")});
    }
    return calls;
}

std::vector<std::string> storelib8_texts(const std::string& dir) {
    std::vector<std::string> texts;
    for (const Storelib8Call& call : storelib8_calls(dir)) texts.push_back(call.text);
    return texts;
}

std::optional<std::string> storelib8_image(const std::string& dir, uint32_t ctrlId, uint16_t deviceId) {
    bool found = false;
    std::string image = read_file_or_empty(
        dir + "/image8_" + std::to_string(ctrlId) + "_" + std::to_string(deviceId) + ".bin", &found);
    // The flag separates a missing file from an empty one, which the returned string alone cannot
    // do.
    if (!found) return std::nullopt;
    return image;
}

}  // namespace zpkg_test
