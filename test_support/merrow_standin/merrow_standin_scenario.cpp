#include "test_support/merrow_standin/merrow_standin.h"

#include "test_support/fs_helpers.h"

#include <nlohmann/json.hpp>

namespace zpkg_test {

void write_standin_scenario(const std::string& dir, const std::string& libraryFileName, const StandinScenario& s) {
    nlohmann::json drives = nlohmann::json::array();
    for (const StandinDrive& d : s.drives) {
        nlohmann::json drive = {{"vendor_id", d.vendorId},
                                {"device_id", d.deviceId},
                                {"subsystem_vendor_id", d.subsystemVendorId},
                                {"subsystem_device_id", d.subsystemDeviceId},
                                {"domain", d.domain},
                                {"bus", d.bus},
                                {"device", d.device},
                                {"function", d.function},
                                {"serial", d.serial},
                                {"model", d.model},
                                {"drive_info_error", d.driveInfoError},
                                {"update_result", d.updateResult}};
        drive["revision"] = d.revision ? nlohmann::json(*d.revision) : nlohmann::json(nullptr);
        if (!d.updateCommand.empty()) drive["update_command"] = d.updateCommand;
        if (d.driveInfoThrows) drive["drive_info_throws"] = *d.driveInfoThrows;
        if (d.updateThrows) drive["update_throws"] = *d.updateThrows;
        drives.push_back(drive);
    }
    nlohmann::json doc = {{"discover_result", s.discoverResult}, {"drives", drives}};
    if (!s.discoverCommand.empty()) doc["discover_command"] = s.discoverCommand;
    if (s.discoverThrows) doc["discover_throws"] = *s.discoverThrows;
    if (s.deleteThrows) doc["delete_throws"] = *s.deleteThrows;
    write_file(dir + "/" + libraryFileName + ".json", doc.dump(2));
}

std::vector<std::string> standin_calls(const std::string& dir) {
    return lines_of(read_file_or_empty(dir + "/calls.log"));
}

}  // namespace zpkg_test
