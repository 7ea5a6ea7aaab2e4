// One stand-in storelib library (see storelib_standin.h). Built once and linked into each variant, whose own
// storelib_standin_entry.cpp exports the entry point under that variant's name. The record and blocks are read at
// the byte offsets the libraries define, not through the module's own structures, so a layout fault on the
// module's side shows up here.
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using nlohmann::json;

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidParameter = 32771;
constexpr uint32_t kInvalidController = 32778;
constexpr uint32_t kUnknownDevice = 32780;
constexpr uint32_t kDriveInNoLogicalDrive = 32793;

}  // namespace

constexpr const char* kFolderVariable = "STORELIB_STANDIN_DIR";
constexpr const char* kJournalName = "storelib_calls.jsonl";

#include "test_support/storelib_standin/standin_library.h"

namespace {

// One call as the library sees it.
struct Call {
    uint8_t type = 0, cmd = 0, initOption = 0;
    uint32_t ctrl = 0;
    const uint8_t* reference = nullptr;
    uint32_t size = 0;
    uint8_t* data = nullptr;
};

json* controller_of(json& s, uint32_t id) {
    if (!s.contains("controllers")) return nullptr;
    for (json& c : s["controllers"]) {
        if (c.value("id", 0u) == id) return &c;
    }
    return nullptr;
}

json* drive_of(json& controller, uint16_t dev) {
    if (!controller.contains("drives")) return nullptr;
    for (json& d : controller["drives"]) {
        if (d.value("device_id", 0u) == dev) return &d;
    }
    return nullptr;
}

json* ld_of(json& controller, uint8_t target) {
    if (!controller.contains("logical_drives")) return nullptr;
    for (json& ld : controller["logical_drives"]) {
        if (ld.value("target", 0u) == target) return &ld;
    }
    return nullptr;
}

// The drive a call addresses: the reference for drive commands, the block's first field for pass-through.
std::optional<uint16_t> device_of(const Call& c) {
    if (c.type == 2) return get16(c.reference);
    if (c.type == 6 && c.data != nullptr && c.size >= 2) return get16(c.data);
    return std::nullopt;
}
std::optional<uint8_t> target_of(const Call& c) {
    if (c.type == 3) return c.reference[2];
    return std::nullopt;
}

// The first entry of the scenario's list `kind` ("faults" or "interrupts") that matches the call and is due. Every
// matching entry that applies only to its nth call counts the call, whether or not an earlier entry is due.
json* due_entry(json& s, const char* kind, const Call& c, bool& dirty) {
    if (!s.contains(kind)) return nullptr;
    json* due = nullptr;
    for (json& f : s[kind]) {
        if (f.value("type", -1) != c.type || f.value("cmd", -1) != c.cmd) continue;
        if (f.contains("ctrl") && f["ctrl"].get<uint32_t>() != c.ctrl) continue;
        const std::optional<uint16_t> dev = device_of(c);
        if (f.contains("dev") && (!dev || f["dev"].get<uint16_t>() != *dev)) continue;
        const std::optional<uint8_t> ld = target_of(c);
        if (f.contains("ld") && (!ld || f["ld"].get<uint8_t>() != *ld)) continue;
        if (f.contains("nth")) {
            const uint32_t hits = f.value("hits", 0u) + 1;
            f["hits"] = hits;
            dirty = true;
            if (hits != f["nth"].get<uint32_t>()) continue;
        }
        if (due == nullptr) due = &f;
    }
    return due;
}

void fill_controller_list(const json& s, uint8_t* list) {
    const json controllers = s.value("controllers", json::array());
    const size_t listed = std::min<size_t>(controllers.size(), 64);
    put16(list, s.contains("ctrl_count") ? s["ctrl_count"].get<uint32_t>() : static_cast<uint32_t>(listed));
    for (size_t i = 0; i < listed; ++i) put32(list + 4 + 4 * i, controllers[i].value("id", 0u));
}

void copy_padded(uint8_t* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

uint8_t props_pattern(size_t i) { return static_cast<uint8_t>(i * 3 + 1); }

const char* command_name(uint8_t type, uint8_t cmd) {
    switch (type * 256 + cmd) {
        case 0 * 256 + 0: return "SL_INIT_LIB";
        case 0 * 256 + 3: return "CONTROLLER_LIST";
        case 0 * 256 + 9: return "LIB_EXIT";
        case 1 * 256 + 1: return "SL_GET_CTRL_PROPERTIES";
        case 1 * 256 + 4: return "PD_LIST";
        case 1 * 256 + 13: return "SL_GET_LD_LIST";
        case 1 * 256 + 14: return "SL_GET_PATROL_READ_STATUS_INFO";
        case 1 * 256 + 15: return "SL_GET_PATROL_READ_PROPERTIES";
        case 1 * 256 + 16: return "SL_SET_PATROL_READ_PROPERTIES";
        case 1 * 256 + 17: return "SL_START_PATROL_READ_OPERATION";
        case 1 * 256 + 18: return "SL_STOP_PATROL_READ_OPERATION";
        case 2 * 256 + 0: return "SL_GET_PD_INFO";
        case 2 * 256 + 7: return "SL_GET_PD_PROGRESS";
        case 2 * 256 + 16: return "SL_GET_LD_OF_PD";
        case 3 * 256 + 0: return "SL_GET_LD_INFO";
        case 3 * 256 + 8: return "SL_GET_LD_PROGRESS";
        case 6 * 256 + 0: return "SCSI";
        case 6 * 256 + 4: return "SL_NVME_ENCAP_PASSTHRU";
        default: return nullptr;
    }
}

// The journal text of a call, read from the record and the header of its block only.
std::string describe(const Call& c) {
    const char* name = command_name(c.type, c.cmd);
    std::string text = name ? name : "UNKNOWN " + std::to_string(c.type) + "," + std::to_string(c.cmd);
    text += " ctrl=" + hex_id(c.ctrl);
    if (c.type == 0) {
        if (c.cmd == 0) text += " opt=" + std::to_string(c.initOption);
    } else if (c.type == 1) {
        if (c.cmd == 16 && c.data != nullptr && c.size >= 1) text += " mode=" + std::to_string(c.data[0]);
    } else if (c.type == 2) {
        text += " dev=" + std::to_string(get16(c.reference));
    } else if (c.type == 3) {
        text += " ld=" + std::to_string(c.reference[2]);
    } else if (c.type == 6 && c.data != nullptr && c.size >= 2) {
        text += " dev=" + std::to_string(get16(c.data));
        if (c.cmd == 0 && c.size >= 64) {
            const uint8_t* block = c.data;
            text += " cdb=" + hex(block + 12, std::min<uint8_t>(block[11], 16)) + " dir=" + std::to_string(block[4]) +
                    " len=" + std::to_string(get32(block + 60));
        }
    }
    return text;
}

// SCSI pass-through: WRITE BUFFER download (mode 0Eh) and activation (mode 0Fh), RECEIVE DIAGNOSTIC RESULTS and
// SEND DIAGNOSTIC. Other commands end with CHECK CONDITION, as a drive rejects an unsupported operation code.
uint32_t scsi(const Call& c, json& entry) {
    uint8_t* block = c.data;
    const uint32_t dataLength = get32(block + 60);
    const uint8_t* cdb = block + 12;
    uint8_t* area = block + 64;
    entry["fixed"] = get16(block + 2);
    entry["timeout"] = get16(block + 8);
    if (64ull + dataLength > c.size) return kInvalidParameter;

    if (cdb[0] == 0x3B && (cdb[1] & 0x1F) == 0x0E) {
        const uint32_t offset = (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
        const uint32_t length = (cdb[6] << 16) | (cdb[7] << 8) | cdb[8];
        if (length != dataLength || block[4] != 1) return kInvalidParameter;
        const std::string image = folder() + "/image_" + std::to_string(c.ctrl) + "_" +
                                  std::to_string(get16(block)) + ".bin";
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return kInvalidParameter;
        const bool whole = ::pwrite(fd, area, length, offset) == static_cast<ssize_t>(length);
        ::close(fd);
        return whole ? kSuccess : kInvalidParameter;
    }
    if (cdb[0] == 0x3B && (cdb[1] & 0x1F) == 0x0F) return block[4] == 0 && dataLength == 0 ? kSuccess : kInvalidParameter;
    if (cdb[0] == 0x1C) {
        for (uint32_t i = 0; i < dataLength; ++i) area[i] = static_cast<uint8_t>(cdb[2] + i);
        return kSuccess;
    }
    if (cdb[0] == 0x1D) {
        entry["data"] = hex(area, std::min<uint32_t>(dataLength, 256));
        return kSuccess;
    }
    block[10] = 0x02;       // CHECK CONDITION
    block[28] = 0x70;       // fixed-format sense
    block[28 + 2] = 0x05;   // ILLEGAL REQUEST
    block[28 + 12] = 0x20;  // INVALID COMMAND OPERATION CODE
    return kSuccess;
}

// The completion queue entry of the NVMe block as a drive posts it: the status field in bits 17-31 of dword 3,
// the phase tag (bit 16) set.
void put_completion(uint8_t* block, uint32_t status) {
    std::memset(block + 142, 0, 16);
    put32(block + 142 + 12, (status << 17) | (1u << 16));
}

uint32_t nvme_identify(const Call& c, const json& drive) {
    uint8_t* block = c.data;
    // An Identify Controller command (opcode 06h, CNS 1) with room for its 4096 bytes.
    if (block[10] != 0x06 || get32(block + 10 + 40) != 1 || get32(block + 224) != 4096 || get16(block + 140) != 16)
        return kInvalidParameter;
    uint8_t* identify = block + 228;
    copy_padded(identify + 4, 20, drive.value("serial", ""));
    copy_padded(identify + 24, 40, drive.value("model", ""));
    copy_padded(identify + 64, 8, drive.value("firmware", ""));
    put_completion(block, 0);
    return kSuccess;
}

// Carries the call out on the scenario's controllers: fills the caller's buffer, changes what commands change.
uint32_t carry_out(json& s, const Call& c, json& entry, bool& dirty) {
    auto need = [&](uint32_t bytes) { return c.data != nullptr && c.size >= bytes; };
    if (command_name(c.type, c.cmd) == nullptr) return kInvalidParameter;

    if (c.type == 0) {
        if (c.cmd == 9) return kSuccess;
        if (!need(260)) return kInvalidParameter;
        fill_controller_list(s, c.data);
        return kSuccess;
    }

    json* controller = controller_of(s, c.ctrl);
    if (controller == nullptr) return kInvalidController;
    if (c.type == 1) {
        json& patrol = (*controller)["patrol"];
        switch (c.cmd) {
            case 1: {
                if (!need(64)) return kInvalidParameter;
                for (size_t i = 0; i < 64; ++i) c.data[i] = props_pattern(i);
                const json props = controller->value("properties", json::array());
                for (size_t i = 0; i < 8 && i < props.size(); ++i) c.data[i] = props[i].get<uint8_t>();
                return kSuccess;
            }
            case 4: {
                if (!need(6152)) return kInvalidParameter;
                const json drives = controller->value("drives", json::array());
                const size_t listed = std::min<size_t>(drives.size(), (6152 - 8) / 24);
                put32(c.data + 4, controller->contains("pd_count") ? (*controller)["pd_count"].get<uint32_t>()
                                                                   : static_cast<uint32_t>(listed));
                for (size_t i = 0; i < listed; ++i) put16(c.data + 8 + 24 * i, drives[i].value("device_id", 0u));
                return kSuccess;
            }
            case 13: {
                if (!need(4104)) return kInvalidParameter;
                const json lds = controller->value("logical_drives", json::array());
                const size_t listed = std::min<size_t>(lds.size(), (4104 - 8) / 16);
                put32(c.data, controller->contains("ld_list_count") ? (*controller)["ld_list_count"].get<uint32_t>()
                                                                    : static_cast<uint32_t>(listed));
                for (size_t i = 0; i < listed; ++i) {
                    c.data[8 + 16 * i] = lds[i].value("target", 0u);
                    c.data[8 + 16 * i + 4] = lds[i].value("state", 3u);
                }
                return kSuccess;
            }
            case 14:
                if (!need(16)) return kInvalidParameter;
                c.data[4] = patrol.value("running", false) ? 2 : 0;
                return kSuccess;
            case 15:
                if (!need(208)) return kInvalidParameter;
                for (size_t i = 0; i < 208; ++i) c.data[i] = props_pattern(i);
                c.data[0] = patrol.value("mode", 0u);
                return kSuccess;
            case 16: {
                if (!need(208)) return kInvalidParameter;
                // The block goes back as it was read, only its mode changed; the reference names the controller
                // by the leading bytes of its properties.
                bool intact = true;
                for (size_t i = 1; i < 208; ++i) intact = intact && c.data[i] == props_pattern(i);
                entry["block_intact"] = intact;
                entry["reference"] = hex(c.reference, 8);
                patrol["mode"] = c.data[0];
                dirty = true;
                return kSuccess;
            }
            default:  // 17 start, 18 stop
                patrol["running"] = c.cmd == 17;
                dirty = true;
                return kSuccess;
        }
    }
    if (c.type == 2) {
        json* drive = drive_of(*controller, get16(c.reference));
        if (drive == nullptr) return kUnknownDevice;
        if (c.cmd == 0) {
            if (!need(512)) return kInvalidParameter;
            std::memset(c.data, 0, 512);
            c.data[189] = drive->value("media", 0x50u);
            if (drive->value("locked", false)) c.data[368] |= 0x08;
            put16(c.data + 432, drive->value("vendor_id", 0u));
            put16(c.data + 434, drive->value("pci_device_id", 0u));
            put16(c.data + 436, drive->value("sub_vendor_id", 0u));
            put16(c.data + 438, drive->value("sub_device_id", 0u));
            return kSuccess;
        }
        if (c.cmd == 7) {
            if (!need(32)) return kInvalidParameter;
            c.data[0] = drive->value("copyback", false) ? 0x08 : 0x00;
            return kSuccess;
        }
        if (!need(260)) return kInvalidParameter;
        if (!drive->contains("lds") || (*drive)["lds"].is_null()) return kDriveInNoLogicalDrive;
        const json lds = (*drive)["lds"];
        const size_t listed = std::min<size_t>(lds.size(), 256);
        put32(c.data, drive->contains("ld_count") ? (*drive)["ld_count"].get<uint32_t>()
                                                  : static_cast<uint32_t>(listed));
        for (size_t i = 0; i < listed; ++i) c.data[4 + i] = lds[i].get<uint8_t>();
        return kSuccess;
    }
    if (c.type == 3) {
        json* ld = ld_of(*controller, c.reference[2]);
        if (ld == nullptr) return kUnknownDevice;
        if (c.cmd == 0) {
            if (!need(384)) return kInvalidParameter;
            c.data[302] = ld->value("reconstruction", 0u);
            return kSuccess;
        }
        if (!need(36)) return kInvalidParameter;
        c.data[0] = ld->value("progress", 0u);
        return kSuccess;
    }
    // Pass-through.
    if (!need(c.cmd == 0 ? 64 : 4324)) return kInvalidParameter;
    json* drive = drive_of(*controller, get16(c.data));
    if (drive == nullptr) return kUnknownDevice;
    return c.cmd == 0 ? scsi(c, entry) : nvme_identify(c, *drive);
}

// A due fault: the call fails with its code. Pass-through blocks carry its SCSI status and sense data, and the
// NVMe block its error response and completion length.
uint32_t fail(const Call& c, const json& fault, json& entry) {
    entry["fault"] = true;
    if (c.type == 6 && c.data != nullptr) {
        if (c.cmd == 0 && c.size >= 64) {
            c.data[10] = fault.value("scsi_status", 0u);
            for (size_t i = 0; i < 32; ++i) c.data[28 + i] = static_cast<uint8_t>(0xA0 + i);
        }
        if (c.cmd == 4 && c.size >= 4324) {
            std::memset(c.data + 176, 0xEE, 48);
            if (fault.contains("nvme_status")) {
                put_completion(c.data, fault["nvme_status"].get<uint32_t>());
            } else {
                std::memset(c.data + 142, 0xCC, 16);
            }
            if (fault.contains("completion_length")) put16(c.data + 140, fault["completion_length"].get<uint32_t>());
        }
    }
    return fault.value("code", 0u);
}

}  // namespace

// Hidden: each variant's copy binds to its own, and only the entry point is exported.
uint32_t storelib_standin_call(void* param) {
    uint8_t* record = static_cast<uint8_t*>(param);
    Call c;
    c.type = record[0];
    c.cmd = record[1];
    c.initOption = record[2];
    c.ctrl = get32(record + 4);
    c.reference = record + 8;
    c.size = get32(record + 28);
    std::memcpy(&c.data, record + 32, sizeof c.data);

    json& s = load_scenario();
    json entry = {{"raw", hex(record, 32)}, {"text", describe(c)}};
    bool dirty = false;
    // Sent as the call starts, to the whole process group, as the terminal sends Ctrl-C; the call then goes on.
    if (const json* interrupt = due_entry(s, "interrupts", c, dirty)) ::kill(0, interrupt->value("signal", SIGINT));
    uint32_t rc = kSuccess;
    if (json* fault = due_entry(s, "faults", c, dirty)) {
        if (fault->contains("throws")) {
            // A vendor library's C++ code that lets its exception out through the C entry point.
            entry["text"] = entry["text"].get<std::string>() + " throws";
            journal(entry);
            if (dirty) save_scenario(s);
            const std::string what = (*fault)["throws"].get<std::string>();
            if (what.empty()) throw 42;
            throw std::runtime_error(what);
        }
        rc = fail(c, *fault, entry);
    } else {
        rc = carry_out(s, c, entry, dirty);
    }
    entry["rc"] = rc;
    journal(entry);
    if (dirty) save_scenario(s);
    return rc;
}
