// Probe operations that reach the result-document and SMBIOS readers from a black-box run, so that tests can read
// the debug lines they write. Each runs when its variable is set; lists are separated by ";":
//   ZPKG_PROBE_INVENTORY_XML=<file>;...  read_inventory_xml on each file
//   ZPKG_PROBE_SMBIOS_ENSURE=<count>     ensure_smbios_inventory that many times
//   ZPKG_PROBE_SMBIOS_XML=<file>;...     read_smbios_inventory on each file
// Before each reading the debug log gets "probe: " + the operation and the file, and "probe: readers done" after the
// last, so a test can tell whose lines are whose. Results go to standard output, one "name: value" line each.
#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_action_invoker/smbios_inventory.h"
#include "yrsa_logger/package_log.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace parcelon {

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> list(const char* text) {
    std::vector<std::string> items;
    std::string all = text;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) items.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string inventory_line(const InventoryModel& m) {
    std::string line = "result=" + std::string(m.sp_status.result ? "true" : "false") +
                       " messages=" + std::to_string(m.sp_status.messages.size()) +
                       " devices=" + std::to_string(m.devices.size());
    for (const auto& d : m.devices) {
        line += " [" + d.vendor_id + " " + d.device_id + " display=" + d.display;
        for (const auto& a : d.applications) line += " app=" + a.display;
        line += "]";
    }
    return line;
}

}  // namespace

void run_reader_probe_operations() {
    if (const char* files = std::getenv("ZPKG_PROBE_INVENTORY_XML")) {
        for (const auto& file : list(files)) {
            log_message("probe: inventory " + file, LogKind::DebugOnly);
            DocumentLoad<InventoryModel> load = read_inventory_xml(file);
            print("inventory: " + (load.ok() ? inventory_line(load.model) : "error=" + load.error));
        }
    }
    if (const char* count_text = std::getenv("ZPKG_PROBE_SMBIOS_ENSURE")) {
        int count = 0;
        std::from_chars(count_text, count_text + std::char_traits<char>::length(count_text), count);
        for (int i = 0; i < count; ++i) {
            log_message("probe: ensure " + std::to_string(i + 1), LogKind::DebugOnly);
            print(std::string("smbios_ensure: ") + (ensure_smbios_inventory() ? "true" : "false"));
        }
    }
    if (const char* files = std::getenv("ZPKG_PROBE_SMBIOS_XML")) {
        for (const auto& file : list(files)) {
            log_message("probe: smbios " + file, LogKind::DebugOnly);
            DocumentLoad<SMBIOSInformation> load = read_smbios_inventory(file);
            print("smbios: " + (load.ok() ? debug_text(load.model) : "error=" + load.error));
        }
    }
    log_message("probe: readers done", LogKind::DebugOnly);
}

}  // namespace parcelon
