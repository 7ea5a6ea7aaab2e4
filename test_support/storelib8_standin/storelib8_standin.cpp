// The stand-in storelib8 library (see storelib8_standin.h). The record, its descriptors and the frames are read at
// the byte offsets the library defines, never through the module's own structures, so a layout fault on the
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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidRecord = 0x8003;
constexpr uint32_t kInvalidController = 0x8005;
constexpr uint32_t kUnknownDevice = 0x800C;
// fwStatus of a DCMD that names no drive of the controller.
constexpr uint16_t kFwInvalidDrive = 0x000C;

// Record layout.
constexpr size_t kFixed = 1488, kDescriptorSize = 24, kStatus = 160, kStatusSize = 1328;
// Status block fields (offsets within the block).
constexpr size_t kSLStatus = 0, kFwStatus = 32, kScsiCdb = 24, kScsiStatus = 58, kSenseLength = 60, kSense = 64,
                 kNvmeCommand = 24, kNvmeErrorCount = 152, kNvmeErrorData = 154, kBufferCount = 1040,
                 kBufferEntries = 1044;

}  // namespace

constexpr const char* kFolderVariable = "STORELIB8_STANDIN_DIR";
constexpr const char* kJournalName = "storelib8_calls.jsonl";

#include "test_support/storelib_standin/standin_library.h"

namespace {

// Joins the low half at `p` with the high half at `p + 4`: halves of 1 and 2 give 0x200000001. The
// cast must come before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t get64(const uint8_t* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

std::string opcode_text(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A buffer as its descriptor in the record gives it. The memory belongs to the caller. Direction 1
// marks data the caller sends and 2 data the library fills in; an empty descriptor still carries a
// direction.
struct Descriptor {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t direction = 0;
    bool empty() const { return data == nullptr && length == 0; }
};

// One call as the library sees it.
struct Call {
    uint8_t* record = nullptr;
    uint32_t ctrl = 0;
    uint32_t count = 0;
    uint16_t cmd = 0;
    std::vector<Descriptor> descriptors;
    // The block runs from byte 160 to 160 + 1328 = 1488, which is where the descriptors begin.
    uint8_t* status() const { return record + kStatus; }
    // Does no range check: `i` must be below `count`, which expect() and expect_empty() test
    // before they call it.
    const Descriptor& d(size_t i) const { return descriptors[i]; }
};

// A record the library cannot take, with the reason.
struct Invalid {
    std::string reason;
};

// Checks what holds for every command, whatever its frame says, and returns the first breach
// found, or nothing when the record is well formed. Bytes 10 (flags) and 24 (marker) are left out
// of the zero checks because their right values depend on the command.
std::optional<Invalid> check_header(const Call& c) {
    const uint8_t* r = c.record;
    const uint8_t flags = r[10];
    const uint8_t marker = r[24];
    for (size_t i = 11; i < 24; ++i) {
        if (r[i] != 0) return Invalid{"header byte " + std::to_string(i) + " is not zero"};
    }
    for (size_t i = 25; i < kStatus; ++i) {
        if (r[i] != 0) return Invalid{"header byte " + std::to_string(i) + " is not zero"};
    }
    // Initialisation addresses no controller, so its index must be all ones; the other commands
    // need flags 2 and marker 0.
    if (c.cmd == 0x0000) {
        if (c.ctrl != 0xFFFFFFFF || flags != 0 || marker != 1) return Invalid{"initialisation header"};
    } else if (flags != 2 || marker != 0) {
        return Invalid{"pass-through header flags " + std::to_string(flags) + " marker " + std::to_string(marker)};
    }
    for (size_t i = 0; i < c.count; ++i) {
        const uint8_t* desc = r + kFixed + kDescriptorSize * i;
        if (get64(desc + 16) != 0) return Invalid{"descriptor " + std::to_string(i) + " reserved field"};
        const Descriptor& d = c.d(i);
        if (d.direction != 1 && d.direction != 2) return Invalid{"descriptor " + std::to_string(i) + " direction"};
        // A buffer needs both an address and a length, and an empty descriptor has neither. One
        // without the other is refused before a handler can touch the memory.
        if ((d.data == nullptr) != (d.length == 0)) {
            return Invalid{"descriptor " + std::to_string(i) + " address and length disagree"};
        }
    }
    return std::nullopt;
}

// Descriptor `i` must carry a buffer of `length` bytes (any length when 0) in `direction`.
std::optional<Invalid> expect(const Call& c, size_t i, uint32_t direction, uint32_t length = 0) {
    const std::string name = "descriptor " + std::to_string(i);
    if (i >= c.count) return Invalid{name + " missing"};
    const Descriptor& d = c.d(i);
    if (d.direction != direction) return Invalid{name + " direction " + std::to_string(d.direction)};
    if (d.data == nullptr) return Invalid{name + " empty"};
    if (length != 0 && d.length != length) return Invalid{name + " length " + std::to_string(d.length)};
    return std::nullopt;
}
// An optional buffer that is left out keeps its place in the list, so the slot must exist, hold no
// address and no length, and still state its direction.
std::optional<Invalid> expect_empty(const Call& c, size_t i, uint32_t direction) {
    const std::string name = "descriptor " + std::to_string(i);
    if (i >= c.count) return Invalid{name + " missing"};
    if (!c.d(i).empty() || c.d(i).direction != direction) return Invalid{name + " is not an empty descriptor"};
    return std::nullopt;
}
// A request frame: header type 0x39 and its own length in the header.
std::optional<Invalid> expect_frame(const Call& c, uint32_t length) {
    // This comes first because it proves that the frame is present and has exactly `length` bytes,
    // so the header fields below lie inside it.
    if (auto bad = expect(c, 0, 1, length)) return bad;
    const uint8_t* f = c.d(0).data;
    // The two tests on the first byte together demand exactly 0x39: the low six bits hold the type
    // and the top two must be clear.
    if ((f[0] & 0x3F) != 0x39 || (f[0] & 0xC0) != 0 || get32(f + 4) != length) return Invalid{"frame header"};
    return std::nullopt;
}

// Notes the reason in the journal entry and gives the code to return, so a handler can refuse a
// call in one statement. ProcessLibCommand8 later makes the reason the entry's text.
uint32_t invalid(json& entry, std::string reason) {
    entry["invalid"] = std::move(reason);
    return kInvalidRecord;
}

// Returns a pointer into the scenario itself, so what a handler changes through it is kept when
// the scenario is saved. An index past the list gives null, which also covers the all-ones index
// of initialisation.
json* controller_of(json& s, uint32_t index) {
    if (!s.contains("controllers") || index >= s["controllers"].size()) return nullptr;
    return &s["controllers"][index];
}
// A drive without a "ref" of its own gets one derived from its device id: id 5 becomes 0x00A00005.
// This keeps references distinct from ids, so passing one where the other belongs finds no drive.
uint32_t reference_of(const json& drive) {
    return drive.contains("ref") ? drive["ref"].get<uint32_t>() : 0x00A00000u + drive.value("device_id", 0u);
}
// Accepts a null controller, so the result of controller_of can be passed straight in. The first
// drive with the id wins, and a drive without "device_id" counts as 0.
json* drive_by_id(json* controller, uint32_t dev) {
    if (controller == nullptr || !controller->contains("drives")) return nullptr;
    for (json& d : (*controller)["drives"]) {
        if (d.value("device_id", 0u) == dev) return &d;
    }
    return nullptr;
}
json* drive_by_reference(json* controller, uint32_t ref) {
    if (controller == nullptr || !controller->contains("drives")) return nullptr;
    for (json& d : (*controller)["drives"]) {
        if (reference_of(d) == ref) return &d;
    }
    return nullptr;
}

// Fills a fixed-width text field the way identify data holds it, with spaces behind the text and
// no terminating zero. "ABC" in a field of 8 becomes ABC and five spaces; text longer than the
// field is cut.
void copy_padded(uint8_t* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// What a call is about, for the journal and for matching faults.
struct Subject {
    std::string text;
    // Left unset when the call has no opcode, or no known drive. An entry that asks for a
    // particular one then does not match, rather than matching a zero.
    std::optional<uint32_t> opcode;
    std::optional<uint32_t> dev;
    uint8_t cdbOpcode = 0, cdbMode = 0;
};

// Runs before check_header and the handlers, so that refused calls are journalled too. It can
// therefore rely on nothing in the frame and tests presence and length itself; a frame too short
// for its fields falls through to the plain COMMAND text.
Subject describe(json& s, const Call& c) {
    Subject subject;
    const std::string ctrl = " ctrl=" + std::to_string(c.ctrl);
    if (c.cmd == 0x0000) {
        subject.text = "SL8_INIT_LIB";
    } else if (c.cmd == 0x0202 && c.count > 0 && c.d(0).data != nullptr && c.d(0).length >= 24) {
        const uint8_t* f = c.d(0).data;
        const uint32_t opcode = get32(f + 8);
        subject.opcode = opcode;
        // Gives "-" for a descriptor the call does not have, so the journal tells a missing buffer
        // from one of length 0.
        auto size = [&](size_t i) { return i < c.count ? std::to_string(c.d(i).length) : std::string("-"); };
        switch (opcode) {
            case 0x00010000:
                subject.text = "DCMD PD_BITMAP" + ctrl + " size=" + size(2);
                break;
            case 0x02010000:
                subject.dev = get16(f + 16);
                subject.text = "DCMD PD_INFO" + ctrl + " dev=" + std::to_string(*subject.dev) + " sizes=" + size(2) +
                               "," + size(3) + "," + size(4);
                break;
            case 0x020F0100:
            case 0x020F0200: {
                const uint32_t ref = get32(f + 16);
                // These commands name the drive by reference, so it is translated back to a device
                // id here; entries with a "dev" condition can then match them. For an unknown
                // reference `dev` stays unset.
                if (json* d = drive_by_reference(controller_of(s, c.ctrl), ref)) subject.dev = d->value("device_id", 0u);
                subject.text = std::string(opcode == 0x020F0100 ? "DCMD FW_DOWNLOAD_PREPARE" : "DCMD FW_DOWNLOAD_COMPLETE") +
                               ctrl + " ref=" + hex_id(ref);
                if (opcode == 0x020F0100) subject.text += " timeout=" + std::to_string(f[20]);
                break;
            }
            case 0x05010000:
                subject.text = "DCMD ENCLOSURE_INFO" + ctrl + " encl=" + std::to_string(get16(f + 16));
                break;
            default:
                subject.text = "DCMD " + opcode_text(opcode) + ctrl;
        }
    } else if (c.cmd == 0x0200 && c.count > 0 && c.d(0).data != nullptr && c.d(0).length >= 56) {
        const uint8_t* f = c.d(0).data;
        subject.dev = get16(f + 20);
        subject.cdbOpcode = f[24];
        // The low five bits of the second CDB byte hold the mode, which separates the WRITE BUFFER
        // download (0x0E) from the activation (0x0F), both under operation code 0x3B.
        subject.cdbMode = f[25] & 0x1F;
        const uint32_t length = c.count > 1 ? c.d(1).length : 0;
        subject.text = "SCSI" + ctrl + " dev=" + std::to_string(*subject.dev) +
                       " cdb=" + hex(f + 24, std::min<uint8_t>(f[23], 32)) + " dir=" + std::to_string(f[22]) +
                       " len=" + std::to_string(length);
    } else if (c.cmd == 0x0203 && c.count > 0 && c.d(0).data != nullptr && c.d(0).length >= 24) {
        subject.dev = get16(c.d(0).data + 10);
        subject.text = "NVME_IDENTIFY" + ctrl + " dev=" + std::to_string(*subject.dev);
    } else {
        subject.text = "COMMAND " + hex_id(c.cmd) + ctrl;
    }
    return subject;
}

// The first entry of the scenario's list `kind` ("faults" or "interrupts") that matches the call and is due.
json* due_entry(json& s, const char* kind, const Call& c, const Subject& subject, bool& dirty) {
    // Each condition an entry names must hold, and conditions it leaves out match anything. The
    // entry is returned as a pointer into the scenario, and `dirty` is set once a hit counter has
    // changed, so that the caller saves it.
    if (!s.contains(kind)) return nullptr;
    json* due = nullptr;
    for (json& f : s[kind]) {
        // A missing "cmd" reads as -1, which no 16-bit command equals, so such an entry never
        // matches.
        if (f.value("cmd", -1) != c.cmd) continue;
        if (f.contains("opcode") && (!subject.opcode || f["opcode"].get<uint32_t>() != *subject.opcode)) continue;
        if (f.contains("cdb_opcode") && f["cdb_opcode"].get<uint32_t>() != subject.cdbOpcode) continue;
        if (f.contains("cdb_mode") && f["cdb_mode"].get<uint32_t>() != subject.cdbMode) continue;
        if (f.contains("ctrl") && f["ctrl"].get<uint32_t>() != c.ctrl) continue;
        if (f.contains("dev") && (!subject.dev || f["dev"].get<uint32_t>() != *subject.dev)) continue;
        // With "nth" an entry is due on one matching call only. For nth = 2, the first call counts
        // 1 and passes, the second counts 2 and is due, and the third counts 3 and passes again.
        // Without "nth" each matching call is due.
        if (f.contains("nth")) {
            const uint32_t hits = f.value("hits", 0u) + 1;
            f["hits"] = hits;
            dirty = true;
            if (hits != f["nth"].get<uint32_t>()) continue;
        }
        // The loop goes on after the first due entry, because later entries still have to count
        // this call as a hit.
        if (due == nullptr) due = &f;
    }
    return due;
}

// Every descriptor's status entry: its length, and the status in the low bits of its info byte.
void buffer_status(const Call& c, uint8_t info) {
    uint8_t* st = c.status();
    put32(st + kBufferCount, c.count);
    // Entries are 8 bytes each from offset 1044 of the block, so 35 would fit. The bound keeps the
    // loop inside the block whatever count it is given.
    for (size_t i = 0; i < c.count && kBufferEntries + 8 * i + 8 <= kStatusSize; ++i) {
        put32(st + kBufferEntries + 8 * i, c.d(i).length);
        st[kBufferEntries + 8 * i + 4] = info;
    }
}

// A response header: type and the size the whole answer needs; the body only when the buffer holds it.
bool answer_header(const Descriptor& d, uint8_t type, uint32_t required) {
    // The needed size is reported even when the body does not fit, so the caller can ask again
    // with a larger buffer. A 40-byte buffer for a 56-byte answer gets a header saying 56, and the
    // function returns false. An empty descriptor has length 0 and is not touched.
    if (d.length >= 8) {
        d.data[0] = type;
        put32(d.data + 4, required);
    }
    return d.length >= required;
}

uint32_t init_lib(json& s, const Call& c) {
    if (c.count != 2) return kInvalidRecord;
    if (expect(c, 0, 2, 8) || expect(c, 1, 2, 40)) return kInvalidRecord;
    std::memset(c.d(0).data, 0x5A, 8);
    const size_t controllers = s.value("controllers", json::array()).size();
    // "ctrl_count" overrides the real number, so a scenario can report more or fewer controllers
    // than it lists.
    put16(c.d(1).data + 2, s.contains("ctrl_count") ? s["ctrl_count"].get<uint32_t>() : static_cast<uint32_t>(controllers));
    return kSuccess;
}

// Serves the commands that are told apart by an opcode at byte 8 of a 112-byte frame, with
// descriptor 1 empty in each. The request's form is checked before the controller is looked up, so
// a malformed frame is refused as invalid even when the controller does not exist either.
uint32_t dcmd(json& s, const Call& c, json& entry, bool& dirty) {
    if (auto bad = expect_frame(c, 112)) return invalid(entry, bad->reason);
    if (auto bad = expect_empty(c, 1, 1)) return invalid(entry, bad->reason);
    const uint8_t* f = c.d(0).data;
    const uint32_t opcode = get32(f + 8);
    json* controller = controller_of(s, c.ctrl);
    if (controller == nullptr) return kInvalidController;
    uint8_t* st = c.status();
    switch (opcode) {
        case 0x00010000: {
            if (c.count != 3 || f[16] != 0x10) return invalid(entry, "bitmap request");
            if (auto bad = expect(c, 2, 2)) return invalid(entry, bad->reason);
            uint32_t highest = 0;
            std::vector<uint32_t> ids;
            for (const json& d : controller->value("drives", json::array())) {
                ids.push_back(d.value("device_id", 0u));
                // One past the largest id, because the count covers positions and not drives: ids
                // 0 and 5 give 6. "bitmap_count" can replace it to report a count that disagrees
                // with the bits.
                highest = std::max(highest, ids.back() + 1);
            }
            const uint32_t count = controller->contains("bitmap_count") ? (*controller)["bitmap_count"].get<uint32_t>()
                                                                         : highest;
            const Descriptor& bitmap = c.d(2);
            if (bitmap.length >= 2) put16(bitmap.data, count);
            for (uint32_t id : ids) {
                // The bits start after a 4-byte header, in 32-bit words. Id 37 falls in word 1, at
                // byte 4 + 4 * 1 = 8, as bit 5. Ids whose word lies beyond the buffer are left
                // out. Bits are added to what the buffer holds, so the caller has to pass it
                // zeroed.
                const size_t word = 4 + 4 * (id / 32);
                if (word + 4 <= bitmap.length) put32(bitmap.data + word, get32(bitmap.data + word) | (1u << (id % 32)));
            }
            return kSuccess;
        }
        case 0x02010000: {
            if (c.count != 9 || f[18] != 0) return invalid(entry, "drive information request");
            // The static information always; the DDF type and dynamic information may be left out (empty).
            if (auto bad = expect(c, 2, 2)) return invalid(entry, bad->reason);
            for (size_t i = 3; i <= 4; ++i) {
                // An omitted buffer is accepted only in the library's own direction; anything else
                // in the slot must be a real buffer.
                if (c.d(i).empty() && c.d(i).direction == 2) continue;
                if (auto bad = expect(c, i, 2)) return invalid(entry, bad->reason);
            }
            for (size_t i = 5; i <= 8; ++i) {
                if (auto bad = expect_empty(c, i, 2)) return invalid(entry, bad->reason);
            }
            json* drive = drive_by_id(controller, get16(f + 16));
            if (drive == nullptr) return kUnknownDevice;
            const Descriptor& stat = c.d(2);
            // The default size of 56 covers the fields below, the last of which ends at byte 39. A
            // scenario can raise "static_size" above the caller's buffer to make the first request
            // come back with the header only.
            if (answer_header(stat, drive->value("static_type", 0x39u), drive->value("static_size", 56u))) {
                put32(stat.data + 8, reference_of(*drive));
                stat.data[24] = drive->value("interface", 3u);
                put16(stat.data + 32, drive->value("vendor_id", 0u));
                put16(stat.data + 34, drive->value("pci_device_id", 0u));
                put16(stat.data + 36, drive->value("sub_vendor_id", 0u));
                put16(stat.data + 38, drive->value("sub_device_id", 0u));
            }
            answer_header(c.d(3), 0x39, drive->value("ddf_size", 16u));
            // Descriptor 3 gets no more than its header, while here one state byte is set as well.
            // Both may be empty, in which case answer_header writes nothing.
            if (answer_header(c.d(4), 0x39, drive->value("dynamic_size", 64u))) {
                c.d(4).data[34] = drive->value("dynamic_state", 0u);
            }
            return kSuccess;
        }
        case 0x020F0100:
        case 0x020F0200: {
            if (c.count != 2) return invalid(entry, "firmware download request");
            json* drive = drive_by_reference(controller, get32(f + 16));
            // An unknown drive is reported by the firmware and not by the library: the call
            // returns kSuccess and the error stands in fwStatus alone, so the caller must read
            // both.
            if (drive == nullptr) {
                put16(st + kFwStatus, kFwInvalidDrive);
                return kSuccess;
            }
            (*drive)[opcode == 0x020F0100 ? "prepares" : "completes"] =
                drive->value(opcode == 0x020F0100 ? "prepares" : "completes", 0u) + 1;
            // The counters live in the scenario, so it has to be saved for a test to see how often
            // the drive was prepared and completed.
            dirty = true;
            return kSuccess;
        }
        case 0x05010000: {
            if (c.count != 7) return invalid(entry, "enclosure request");
            const uint32_t available = controller->value("enclosure_elements", 0u);
            for (size_t i : {size_t{2}, size_t{4}}) {
                if (auto bad = expect(c, i, 2)) return invalid(entry, bad->reason);
                const Descriptor& d = c.d(i);
                if (d.length < 8) continue;
                // Elements take 8 bytes each behind an 8-byte header. With 12 available and a
                // 72-byte buffer, (72 - 8) / 8 = 8 fit, so the header reports 12 available and 8
                // returned. Only the header is written, not the elements.
                const uint32_t fits = (d.length - 8) / 8;
                d.data[0] = 0x3A;
                put16(d.data + 2, available);
                put16(d.data + 4, std::min(available, fits));
                put16(d.data + 6, 8);
            }
            return kSuccess;
        }
        default:
            return invalid(entry, "unknown DCMD");
    }
}

// Checks the whole frame first, then finds the drive, then acts on the CDB. WRITE BUFFER downloads
// and activates firmware, and the two diagnostic commands move pages; any other operation, or a
// known one with an unexpected CDB length, ends in the sense data at the bottom.
uint32_t scsi(json& s, const Call& c, json& entry, bool& dirty) {
    if (auto bad = expect_frame(c, 56)) return invalid(entry, bad->reason);
    if (c.count != 2) return invalid(entry, "SCSI descriptor count");
    const uint8_t* f = c.d(0).data;
    const uint8_t direction = f[22], cdbLength = f[23];
    const uint8_t* cdb = f + 24;
    if (cdbLength == 0 || cdbLength > 32) return invalid(entry, "CDB length");
    // The rest of the CDB field must be clear: with a 10-byte CDB these are frame bytes 34 to 55.
    for (size_t i = 24 + cdbLength; i < 56; ++i) {
        if (f[i] != 0) return invalid(entry, "frame byte " + std::to_string(i) + " behind the CDB");
    }
    // The bytes missing from this list are used: 0 and 4 to 7 were checked by expect_frame, 20 and
    // 21 hold the device id, 22 the direction and 23 the CDB length.
    for (size_t i : {1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}) {
        if (f[i] != 0) return invalid(entry, "frame byte " + std::to_string(i));
    }
    const Descriptor& data = c.d(1);
    if (data.direction != direction) return invalid(entry, "data direction disagrees with the frame");
    json* controller = controller_of(s, c.ctrl);
    if (controller == nullptr) return kInvalidController;
    const uint32_t dev = get16(f + 20);
    json* drive = drive_by_id(controller, dev);
    if (drive == nullptr) return kUnknownDevice;
    uint8_t* st = c.status();
    // The CDB is echoed at offset 24 of the status block. At 32 bytes at most it ends at 55, ahead
    // of the SCSI status at 58.
    std::memcpy(st + kScsiCdb, cdb, cdbLength);

    if (cdb[0] == 0x3B && (cdb[1] & 0x1F) == 0x0E && cdbLength == 10) {
        // CDB fields are big-endian, unlike the frame: bytes 01 20 00 give offset 0x012000 =
        // 73728. Offset and length are 24 bits each.
        const uint32_t offset = (cdb[3] << 16) | (cdb[4] << 8) | cdb[5];
        const uint32_t length = (cdb[6] << 16) | (cdb[7] << 8) | cdb[8];
        if (direction != 1 || length != data.length || length == 0 || length > 4096) {
            return invalid(entry, "WRITE BUFFER chunk");
        }
        const std::string image =
            folder() + "/image8_" + std::to_string(c.ctrl) + "_" + std::to_string(dev) + ".bin";
        // The file is opened without O_TRUNC because each call brings one chunk. pwrite puts it at
        // its own offset, so the image builds up over many calls, and bytes that no chunk covers
        // keep what was there.
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return kInvalidRecord;
        const bool whole = ::pwrite(fd, data.data, length, offset) == static_cast<ssize_t>(length);
        ::close(fd);
        return whole ? kSuccess : kInvalidRecord;
    }
    if (cdb[0] == 0x3B && (cdb[1] & 0x1F) == 0x0F && cdbLength == 10) {
        if (direction != 1 || !data.empty()) return invalid(entry, "activation carries data");
        // From here on nvme_identify reports the new version for this drive, since it reads the
        // same "firmware" field. A drive without "firmware_after" accepts the activation and keeps
        // its version.
        if (drive->contains("firmware_after")) {
            (*drive)["firmware"] = (*drive)["firmware_after"];
            dirty = true;
        }
        return kSuccess;
    }
    if (cdb[0] == 0x1C && cdbLength == 6) {
        const uint32_t length = (cdb[3] << 8) | cdb[4];
        if (direction != 2 || data.length != length) return invalid(entry, "RECEIVE DIAGNOSTIC");
        // The page is a pattern that starts at the page code and counts up, wrapping after FFh:
        // page 10h reads 10 11 12 and so on. A test can thus tell which page was read and whether
        // bytes were shifted.
        for (uint32_t i = 0; i < length; ++i) data.data[i] = static_cast<uint8_t>(cdb[2] + i);
        return kSuccess;
    }
    if (cdb[0] == 0x1D && cdbLength == 6) {
        const uint32_t length = (cdb[3] << 8) | cdb[4];
        if (direction != 1 || data.length != length) return invalid(entry, "SEND DIAGNOSTIC");
        // The journal keeps the first 256 bytes, which bounds the entry for long pages.
        entry["data"] = hex(data.data, std::min<uint32_t>(length, 256));
        return kSuccess;
    }
    // An operation the drive does not support ends with CHECK CONDITION, ILLEGAL REQUEST.
    put16(st + kScsiStatus, 0x02);
    // The call still returns kSuccess, so the failure shows only in the SCSI status and in this
    // 18-byte fixed-format sense: response code 70h, sense key 5 and additional code 20h, an
    // invalid operation code.
    put32(st + kSenseLength, 18);
    st[kSense] = 0x70;
    st[kSense + 2] = 0x05;
    st[kSense + 12] = 0x20;
    return kSuccess;
}

uint32_t nvme_identify(json& s, const Call& c, json& entry) {
    if (auto bad = expect_frame(c, 160)) return invalid(entry, bad->reason);
    if (c.count != 2) return invalid(entry, "NVMe descriptor count");
    if (auto bad = expect(c, 1, 2, 4096)) return invalid(entry, bad->reason);
    const uint8_t* f = c.d(0).data;
    // The fixed fields of the frame, then an Identify Controller submission entry.
    if (f[14] != 2 || get32(f + 16) != 0x00100003 || get16(f + 20) != 64 || f[24] != 0x06 || get32(f + 64) != 1) {
        return invalid(entry, "NVMe frame");
    }
    // Echoes the 64-byte submission entry, which lies at frame bytes 24 to 87, into the status
    // block.
    std::memcpy(c.status() + kNvmeCommand, f + 24, 64);
    json* drive = drive_by_id(controller_of(s, c.ctrl), get16(f + 10));
    // The lookup gives null both for an unknown controller and for an unknown drive, so the
    // controller is looked up once more to return the right code.
    if (drive == nullptr) return controller_of(s, c.ctrl) == nullptr ? kInvalidController : kUnknownDevice;
    uint8_t* identify = c.d(1).data;
    // The offsets are those of the NVMe Identify Controller data: serial number at 4, model at 24,
    // firmware revision at 64, FRMW at 260 and MTFA at 270. The rest of the 4096 bytes is left as
    // the caller passed it.
    copy_padded(identify + 4, 20, drive->value("serial", ""));
    copy_padded(identify + 24, 40, drive->value("model", ""));
    copy_padded(identify + 64, 8, drive->value("firmware", ""));
    identify[260] = drive->value("frmw", 0u);
    put16(identify + 270, drive->value("mtfa", 0u));
    return kSuccess;
}

// A due fault: the command is not carried out; the buffers the library fills are left with garbage, and the
// status block says what the fault says.
uint32_t fail(const Call& c, const json& fault) {
    // A drive that failed the NVMe command sends no data; the library's own failures leave garbage.
    const bool nvmeFailure = c.cmd == 0x0203 && fault.contains("nvme_status");
    for (const Descriptor& d : c.descriptors) {
        if (d.direction == 2 && d.data != nullptr && !nvmeFailure) std::memset(d.data, 0xEE, d.length);
    }
    uint8_t* st = c.status();
    buffer_status(c, 1);
    // "code" is 0 when the fault does not give one, so a fault can also return success and show
    // its error in the status block alone.
    const uint32_t code = fault.value("code", 0u);
    put32(st + kSLStatus, fault.value("sl_status", 0u));
    put16(st + kFwStatus, fault.value("fw_status", 0u));
    if (c.cmd == 0x0200) {
        put16(st + kScsiStatus, fault.value("scsi_status", 0u));
        if (fault.value("scsi_status", 0u) != 0) {
            put32(st + kSenseLength, 18);
            // The 18 bytes run from A0h to B1h, each different, so a copy that starts at the wrong
            // offset or stops early can be seen.
            for (size_t i = 0; i < 18; ++i) st[kSense + i] = static_cast<uint8_t>(0xA0 + i);
        }
    }
    if (nvmeFailure) {
        // The completion entry as the drive posted it: status field in bits 17-31 of dword 3, phase tag set.
        put16(st + kNvmeErrorCount, 16);
        // Offset 12 is dword 3 of the 16-byte entry. An nvme_status of 2 gives (2 << 17) | (1 <<
        // 16) = 0x50000.
        put32(st + kNvmeErrorData + 12, (fault["nvme_status"].get<uint32_t>() << 17) | (1u << 16));
    } else if (c.cmd == 0x0203) {
        put16(st + kNvmeErrorCount, 4);
        std::memset(st + kNvmeErrorData, 0xCC, 4);
    }
    // These overrides come last so that they replace the counts set above. A scenario can thus
    // claim more entries or bytes than were written, to see how the caller treats a count it
    // should not follow.
    if (fault.contains("buffer_count")) put32(st + kBufferCount, fault["buffer_count"].get<uint32_t>());
    if (fault.contains("sense_length")) put32(st + kSenseLength, fault["sense_length"].get<uint32_t>());
    if (fault.contains("error_count")) put16(st + kNvmeErrorCount, fault["error_count"].get<uint32_t>());
    return code;
}

}  // namespace

// Takes one record, whose first bytes hold the controller, the descriptor count and the command,
// and answers in the record's status block and the caller's buffers. The descriptors are unpacked,
// the scenario loaded and the status block cleared; then come a due interrupt, the header check, a
// due fault and, failing those, the command's handler. A call leaves one journal entry whichever
// way it ends, and the scenario is written back only when `dirty` was set.
extern "C" __attribute__((visibility("default"))) uint32_t ProcessLibCommand8(void* param) {
    Call c;
    c.record = static_cast<uint8_t*>(param);
    c.ctrl = get32(c.record);
    c.count = get32(c.record + 4);
    c.cmd = get16(c.record + 8);
    // A record cannot carry more descriptors than a command uses; a count beyond that is a layout fault.
    if (c.count > 16) {
        journal({{"text", "INVALID: descriptor count " + std::to_string(c.count)}, {"rc", kInvalidRecord},
                 {"raw", hex(c.record, 32)}});
        return kInvalidRecord;
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        const uint8_t* desc = c.record + kFixed + kDescriptorSize * i;
        Descriptor d;
        // Only the descriptor is copied; the pointer still leads to the caller's memory, which the
        // handlers read and fill directly.
        d.data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(get64(desc)));
        d.length = get32(desc + 8);
        d.direction = get32(desc + 12);
        c.descriptors.push_back(d);
    }

    json& s = load_scenario();
    const Subject subject = describe(s, c);
    json entry = {{"raw", hex(c.record, 32)}, {"text", subject.text}};
    // The library writes the whole status block of every command.
    std::memset(c.status(), 0, kStatusSize);
    bool dirty = false;
    // Sent as the call starts, to the whole process group, as the terminal sends Ctrl-C; the call then goes on.
    if (const json* interrupt = due_entry(s, "interrupts", c, subject, dirty))
        ::kill(0, interrupt->value("signal", SIGINT));
    uint32_t rc = kSuccess;
    // The header is checked before the faults are looked up, so a malformed record is always
    // reported as such and does not use up a fault's "nth" count. Interrupts have already been
    // counted by then.
    if (const std::optional<Invalid> bad = check_header(c)) {
        entry["invalid"] = bad->reason;
        rc = kInvalidRecord;
    } else if (json* fault = due_entry(s, "faults", c, subject, dirty)) {
        entry["fault"] = true;
        if (fault->contains("throws")) {
            // A vendor library's C++ code that lets its exception out through the C entry point.
            entry["text"] = subject.text + " throws";
            // The end of the function is not reached after a throw, so the entry and the changed
            // hit counts must be written here first.
            journal(entry);
            if (dirty) save_scenario(s);
            const std::string what = (*fault)["throws"].get<std::string>();
            // Without a text an int is thrown, which a handler for std::exception does not catch,
            // so the caller's catch-all is exercised too.
            if (what.empty()) throw 42;
            throw std::runtime_error(what);
        }
        rc = fail(c, *fault);
    } else {
        // Marks each buffer as good before the handler runs; a refusal by the handler then shows
        // in the return code, not in these entries.
        buffer_status(c, 0);
        switch (c.cmd) {
            case 0x0000: rc = init_lib(s, c); break;
            case 0x0202: rc = dcmd(s, c, entry, dirty); break;
            case 0x0200: rc = scsi(s, c, entry, dirty); break;
            case 0x0203: rc = nvme_identify(s, c, entry); break;
            default: entry["invalid"] = "unknown command"; rc = kInvalidRecord;
        }
    }
    // A refusal by check_header, a handler or the default case ends up here, and its reason takes
    // the place of the call's description in the journal.
    if (entry.contains("invalid")) entry["text"] = "INVALID: " + entry["invalid"].get<std::string>();
    entry["rc"] = rc;
    journal(entry);
    if (dirty) save_scenario(s);
    return rc;
}
