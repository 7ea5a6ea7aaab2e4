// The collector's staging-disk search: the shared search, speaking in USBDevice's names on its log.
#include "PMDataCollector/staging_disk_search.h"

#include "PMDataCollector/staging_disk_label.h"

#include "yrsa_YrsaBaseUtils/stagingdisk/fat_label.h"

namespace {

// Built once, on the first call, and reused by later searches; being static, it outlives the call
// that returns the reference.
const stagingdisk::SearchLog& searchLog() {
    static const stagingdisk::SearchLog log = [] {
        stagingdisk::SearchLog made;
        // Passes on the location the search hands in, so a log line carries that file and line
        // rather than this lambda's.
        made.write = [](const std::source_location& where, const std::string& text) {
            USBDevice::LogLine(where.file_name(), static_cast<int>(where.line()), text);
        };
        made.owner = "USBDevice";
        made.repeatListStart = true;
        made.labelText = CollectorLabelText;
        return made;
    }();
    return log;
}

}  // namespace

std::string CollectorLabelText(const unsigned char* entry) { return stagingdisk::FatLabelName(entry); }

// Takes the same label function that searchLog gives the search, so both cut an entry's text
// alike.
std::string ReadVolumeLabel(const std::string& path) { return stagingdisk::ReadFatLabel(path, CollectorLabelText); }

bool SearchStagingDisks(bool skipSg, std::vector<std::string>& sgList, stagingdisk::DeviceMap& devices,
                        const std::string& label, std::string& device) {
    return stagingdisk::SearchDisks(skipSg, sgList, devices, label, device, searchLog());
}
