// The stand-in libmerrow itself (see merrow_standin.h). Plain C entry points over a scenario file.
#include "libhollin/nvmeapi.h"

#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#ifndef MERROW_STANDIN_WITHOUT_UPDATE
extern "C" HOLLIN_API uint32_t NVMEUpdateFirmware(const NVME_ZORV_BDF* bdf, const char* imagePath);
#endif

namespace {

constexpr uint32_t kGeneralFailure = 0x20000001;
constexpr uint32_t kInvalidParameter = 0x200000F2;
constexpr uint32_t kUnknownAddress = 244;

std::string own_file_name() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&own_file_name), &info) == 0 || info.dli_fname == nullptr) return "?";
    std::string path = info.dli_fname;
    return path.substr(path.rfind('/') + 1);
}

std::string folder() {
    const char* dir = std::getenv("MERROW_STANDIN_DIR");
    return dir ? dir : "";
}

void record(const std::string& event) {
    if (folder().empty()) return;
    std::ofstream log(folder() + "/calls.log", std::ios::app);
    log << own_file_name() << ' ' << event << '\n';
}

nlohmann::json scenario() {
    std::ifstream in(folder() + "/" + own_file_name() + ".json");
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json drives() {
    nlohmann::json s = scenario();
    return s.is_object() && s.contains("drives") ? s["drives"] : nlohmann::json::array();
}

std::string address(const NVME_ZORV_BDF& bdf) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", bdf.domain, bdf.bus, bdf.device, bdf.function);
    return text;
}

bool same_address(const nlohmann::json& drive, const NVME_ZORV_BDF& bdf) {
    return drive.value("domain", 0) == bdf.domain && drive.value("bus", 0) == bdf.bus &&
           drive.value("device", 0) == bdf.device && drive.value("function", 0) == bdf.function;
}

void copy_field(char* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Runs the command the scenario names under `key`, if any, as a vendor library does it: with the C library's
// system() as the loader resolves it, the status only reaching the call log.
void run_command(const nlohmann::json& where, const char* key) {
    if (!where.is_object() || !where.contains(key) || !where[key].is_string()) return;
    const std::string command = where[key].get<std::string>();
    record("system " + std::to_string(std::system(command.c_str())));
}

// A vendor library's C++ code that lets its exception out through the C entry point, when the scenario asks it to
// under `key`: noted in the call log first.
void throw_if_asked(const nlohmann::json& where, const char* key, const std::string& call) {
    if (!where.is_object() || !where.contains(key) || !where[key].is_string()) return;
    const std::string what = where[key].get<std::string>();
    record(call + " throws");
    if (what.empty()) throw 42;
    throw std::runtime_error(what);
}

__attribute__((constructor)) void on_load() { record("load"); }
__attribute__((destructor)) void on_unload() { record("unload"); }

}  // namespace

extern "C" {

HOLLIN_API uint32_t NVMEDiscoverDrives(int* count, NVME_DISCOVERED_DRIVE*** list) {
    nlohmann::json s = scenario();
    run_command(s, "discover_command");
    throw_if_asked(s, "discover_throws", "NVMEDiscoverDrives");
    record("NVMEDiscoverDrives");
    if (count == nullptr || list == nullptr) return kGeneralFailure;
    const uint32_t result = s.is_object() ? s.value("discover_result", 0u) : 0u;
    if (result != 0) return result;
    nlohmann::json all = drives();
    *count = static_cast<int>(all.size());
    *list = static_cast<NVME_DISCOVERED_DRIVE**>(std::calloc(all.size() + 1, sizeof(NVME_DISCOVERED_DRIVE*)));
    for (size_t i = 0; i < all.size(); ++i) {
        const nlohmann::json& d = all[i];
        auto* drive = static_cast<NVME_DISCOVERED_DRIVE*>(std::calloc(1, sizeof(NVME_DISCOVERED_DRIVE)));
        drive->vendorId = d.value("vendor_id", 0);
        drive->deviceId = d.value("device_id", 0);
        drive->subsystemVendorId = d.value("subsystem_vendor_id", 0);
        drive->subsystemDeviceId = d.value("subsystem_device_id", 0);
        drive->bdf.domain = d.value("domain", 0);
        drive->bdf.bus = d.value("bus", 0);
        drive->bdf.device = d.value("device", 0);
        drive->bdf.function = d.value("function", 0);
        drive->field16 = 1;
        drive->field24 = 1;
        copy_field(drive->serialNumber, sizeof drive->serialNumber, d.value("serial", ""));
        copy_field(drive->modelNumber, sizeof drive->modelNumber, d.value("model", ""));
        (*list)[i] = drive;
    }
    return 0;
}

HOLLIN_API void NVMEDeleteDrives(uint32_t count, NVME_DISCOVERED_DRIVE*** list) {
    throw_if_asked(scenario(), "delete_throws", "NVMEDeleteDrives " + std::to_string(count));
    record("NVMEDeleteDrives " + std::to_string(count));
    if (list == nullptr || *list == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) {
        std::free((*list)[i]);
        (*list)[i] = nullptr;
    }
    std::free(*list);
}

HOLLIN_API uint32_t NVMEGetDriveInfo(const NVME_ZORV_BDF* bdf, NVME_DRIVE_INFO* info) {
    if (bdf == nullptr || info == nullptr) return kInvalidParameter;
    record("NVMEGetDriveInfo " + address(*bdf));
    for (const nlohmann::json& d : drives()) {
        if (!same_address(d, *bdf)) continue;
        throw_if_asked(d, "drive_info_throws", "NVMEGetDriveInfo " + address(*bdf));
        if (!d.contains("revision") || d["revision"].is_null()) return d.value("drive_info_error", kInvalidParameter);
        copy_field(info->firmwareRevision, sizeof info->firmwareRevision, d["revision"].get<std::string>());
        return 0;
    }
    return kUnknownAddress;
}

#ifndef MERROW_STANDIN_WITHOUT_UPDATE
HOLLIN_API uint32_t NVMEUpdateFirmware(const NVME_ZORV_BDF* bdf, const char* imagePath) {
    if (bdf == nullptr || imagePath == nullptr) return kInvalidParameter;
    for (const nlohmann::json& d : drives()) {
        if (!same_address(d, *bdf)) continue;
        run_command(d, "update_command");
        throw_if_asked(d, "update_throws", "NVMEUpdateFirmware " + address(*bdf) + " " + imagePath);
        record("NVMEUpdateFirmware " + address(*bdf) + " " + imagePath);
        return d.value("update_result", 0u);
    }
    record("NVMEUpdateFirmware " + address(*bdf) + " " + imagePath);
    return kUnknownAddress;
}
#endif

}  // extern "C"
