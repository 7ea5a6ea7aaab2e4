// The simulated controller's staging side kept in a scenario folder (see trako_scenario.h).
#include "test_support/trako_scenario/trako_scenario.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/bmc_kobal/stage_update.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_staging/bmc_staging.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/kobal_disks/older_copy.h"
#include "test_support/scsi_sim/scsi_sim.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace trako_scenario {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns bytes into lower-case pairs with single blanks between them: {0x30, 0xA2} becomes "30 a2",
// and no bytes become an empty text. Raw bytes could not go into the JSON files as they are,
// because dump throws on strings that are not valid UTF-8.
std::string hex(const bmc_sim::Bytes& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) {
        if (!text.empty()) text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 0x0F];
    }
    return text;
}

// A decimal member name up to `most` (a slot, a sub-command).
unsigned key_number(const std::string& key, unsigned most) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // The whole key has to be digits: "3x" stops early at x, an empty key reports an error, and a
    // value too large for unsigned does too. The exception is caught in load, which returns its
    // text to the caller.
    if (error != std::errc() || end != key.data() + key.size() || value > most) {
        throw std::runtime_error("not a number up to " + std::to_string(most) + ": " + key);
    }
    return value;
}
// Slots run from 0 to 15, so "15" is accepted and "16" throws.
unsigned slot_number(const std::string& key) { return key_number(key, 15); }

// Throws when the member is not a JSON array; load reports that like any other bad set-up.
std::vector<uint8_t> bytes_of(const json& list) { return list.get<std::vector<uint8_t>>(); }

// An object member of the set-up (empty when absent), held so that its items can be walked.
json members(const json& setup, const char* name) { return setup.value(name, json::object()); }

void write_json(const fs::path& file, const json& value) {
    std::ofstream out(file, std::ios::trunc);
    out << value.dump(2) << '\n';
}

}  // namespace

// Returns the one list of the process by reference, so that callers can append to it; save writes
// it out as sleeper_ms.
std::vector<uint64_t>& waits() {
    // Never destroyed: the run's state is saved at exit, after other files' objects may be gone.
    static auto* kept = new std::vector<uint64_t>();
    return *kept;
}

// Resets the simulated parts and then applies controller.json to them. Returns nothing on success
// and a message on failure. A failure part way through does not undo what was already applied, so
// the caller should not go on with the simulation after one.
std::optional<std::string> load(const std::string& staging) {
    const fs::path folder(staging);
    json setup;
    try {
        std::ifstream in(folder / kControllerFile);
        // A missing file ends here too: the stream yields no text, and parsing an empty input
        // throws.
        setup = json::parse(in);
    } catch (const std::exception& e) {
        return std::string(kControllerFile) + ": " + e.what();
    }
    try {
        // The folders are made before the resets below, which hand their paths to the store and
        // the disks. Both get the same storage folder.
        const fs::path storage = folder / "storage";
        fs::create_directories(storage);
        fs::create_directories(folder / "host");
        // All resets come before the first setting is applied. A reset moved below the settings
        // could wipe values that were just taken from the file.
        bmc_sim::controller().reset();
        bmc_staging::staging().reset();
        bmc_kobal::kobal_store().reset(storage.string());
        bmc_kobal::stage_update().reset();
        zpkg_test::ScsiSim::instance().reset();
        kobal_disks::kobal_disks().reset((folder / "host").string(), storage.string());
        kobal_disks::older_copy().reset();

        auto& store = bmc_kobal::kobal_store();
        auto& stage = bmc_kobal::stage_update();
        // A member that is absent leaves the state that reset gave; there are no second defaults
        // here for the single values and scripted lists.
        if (setup.contains("generation_code")) store.set_generation_code(setup["generation_code"].get<uint8_t>());
        if (setup.contains("capability")) stage.set_capability(setup["capability"].get<uint8_t>());
        if (setup.contains("security_methods")) stage.set_security_methods(setup["security_methods"].get<uint8_t>());
        if (setup.contains("maintenance_states")) stage.script_maintenance_states(bytes_of(setup["maintenance_states"]));
        if (setup.contains("stage_answers")) stage.script_stage_answers(bytes_of(setup["stage_answers"]));
        if (setup.contains("statuses")) stage.script_statuses(bytes_of(setup["statuses"]));
        // The object is kept in a named variable because items() only refers to it. Walking
        // members(...).items() directly would leave the loop with a destroyed temporary.
        const json static_slots = members(setup, "static_slots");
        for (const auto& [slot, name] : static_slots.items()) {
            store.set_static_slot(slot_number(slot), name.get<std::string>());
        }
        // Besides the test's own set-up, this member can come from save, which writes the slots
        // still held at the end of a run. That is how a second run finds them again.
        const json dynamic_slots = members(setup, "dynamic_slots");
        for (const auto& [slot, name] : dynamic_slots.items()) {
            store.set_dynamic_slot(slot_number(slot), name.get<std::string>());
        }
        const json images = members(setup, "static_images");
        for (const auto& [name, backing] : images.items()) {
            // The path is taken relative to the staging folder; an absolute one replaces the
            // folder, as the path operator does. The existence check reports a wrong name now
            // instead of at the first use of the image.
            const fs::path image = folder / backing.at("image").get<std::string>();
            if (!fs::exists(image)) return "no image " + image.string();
            const std::string view = backing.value("view", "fuse");
            // The choice below has just two outcomes and would take any misspelt view as
            // extracted, so other names are turned away first.
            if (view != "fuse" && view != "extracted") return "unknown image view " + view;
            kobal_disks::kobal_disks().set_static_image(
                name, image.string(), view == "fuse" ? kobal_disks::FatImageView::kFuse
                                                     : kobal_disks::FatImageView::kExtracted);
        }
        const json scripts = members(setup, "kobal_scripts");
        for (const auto& [sub, codes] : scripts.items()) {
            // The key is a decimal sub-command: "16" scripts 0x10. The limit of 255 makes the cast
            // to one byte lossless.
            bmc_staging::staging().script_kobal(static_cast<uint8_t>(key_number(sub, 255)), bytes_of(codes));
        }
    } catch (const std::exception& e) {
        return std::string(kControllerFile) + ": " + e.what();
    }
    return std::nullopt;
}

// Writes the state of the finished run into the next free runs folder and carries the dynamic
// slots over to the next run. It only reads the simulated parts, so it has to run before anything
// resets them.
void save(const std::string& staging) {
    const fs::path folder(staging);
    unsigned number = 1;
    while (fs::exists(folder / "runs" / std::to_string(number))) ++number;
    // With runs 1 and 2 present this is runs/3. The test side works out the same number before it
    // starts the module, so the numbering has to stay without gaps.
    const fs::path run = folder / "runs" / std::to_string(number);
    fs::create_directories(run);

    json journal = json::array();
    // The journal comes from the staging side and includes the answers; requests.json below is
    // taken from the controller and holds the requests alone.
    for (const bmc_staging::JournalEntry& e : bmc_staging::staging().journal()) {
        journal.push_back({{"netfn", e.netfn},
                           {"cmd", e.cmd},
                           {"data", hex(e.data)},
                           {"completion_code", e.completion_code},
                           {"response", hex(e.response_data)}});
    }
    write_json(run / "journal.json", journal);
    json requests = json::array();
    for (const bmc_sim::Request& r : bmc_sim::controller().requests()) {
        requests.push_back({{"netfn", r.netfn}, {"cmd", r.cmd}, {"data", hex(r.data)}});
    }
    write_json(run / "requests.json", requests);
    write_json(run / "waits.json", {{"sleeper_ms", waits()},
                                    {"ipmi_pauses_ms", bmc_sim::controller().sleeps_ms()}});

    unsigned box = 0;
    for (const kobal_disks::Snapshot& snapshot : kobal_disks::kobal_disks().snapshots()) {
        // Numbered from 1 in the order of the snapshots, so the first one is dropbox-1.
        const fs::path at = run / ("dropbox-" + std::to_string(++box));
        fs::create_directories(at);
        for (const auto& [path, bytes] : snapshot.files) {
            // A snapshot path may contain folders: for a/b.bin the folder a has to exist first,
            // since opening an ofstream does not create it.
            fs::create_directories((at / path).parent_path());
            std::ofstream(at / path, std::ios::binary) << bytes;
        }
    }

    const auto& store = bmc_kobal::kobal_store();
    json dynamic = json::object();
    // JSON object keys are strings, so slot 2 is stored under "2", the form slot_number reads back
    // in load. The object is used twice, in outcome.json and in the set-up for the next run.
    for (const auto& [slot, partition] : store.dynamic_slots()) dynamic[std::to_string(slot)] = partition.name;
    json attached = json::array();
    for (const kobal_disks::Disk& disk : kobal_disks::kobal_disks().attached()) attached.push_back(disk.name);
    json hand_overs = json::array();
    for (const kobal_disks::HandOver& h : kobal_disks::older_copy().hand_overs()) {
        hand_overs.push_back({{"digest", h.digest}, {"manifest", h.manifest}, {"carried_out", h.carried_out}});
    }
    json mounts = json::array();
    for (const kobal_disks::MountCall& m : kobal_disks::kobal_disks().mounts()) {
        mounts.push_back({{"source", m.source}, {"target", m.target}, {"fstype", m.fstype}, {"flags", m.flags}});
    }
    write_json(run / "outcome.json", {{"session_open", store.session_open()},
                                      {"dynamic_slots", dynamic},
                                      {"attached", attached},
                                      {"state_flags", store.state_flags()},
                                      {"stage_functions", bmc_kobal::stage_update().functions()},
                                      {"hash_text", bmc_kobal::stage_update().hash_text()},
                                      {"hash_headers", bmc_kobal::stage_update().hash_headers()},
                                      {"hand_overs", hand_overs},
                                      {"mounts", mounts},
                                      {"unmounts", kobal_disks::kobal_disks().unmounts()}});

    // The drop boxes the controller still holds are there for the next run too.
    try {
        std::ifstream in(folder / kControllerFile);
        json setup = json::parse(in);
        // Only this member is replaced, so the rest of the set-up stays as it was. When no slot is
        // held, an empty object is written, which keeps a slot released in this run from coming
        // back in the next.
        setup["dynamic_slots"] = dynamic;
        write_json(folder / kControllerFile, setup);
    } catch (const std::exception&) {
        // The set-up was read at the start; a file gone since leaves nothing to carry over.
    }
}

}  // namespace trako_scenario
