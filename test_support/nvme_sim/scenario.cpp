// Scenario files: the simulator's set-up as JSON, so that a process that loads the test variant of libhollin
// serves the controllers a test built with the C++ API.
#include "test_support/nvme_sim/nvme_sim.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace nvme_sim {

// Turns the simulator's set-up into one JSON document and back. save_scenario copies the state
// under the mutex, gives the drives' texts a form JSON can hold and writes the file. load_scenario
// parses the whole file into locals, then starts the simulator on the folder, adds the controllers
// and restores their state. The macros use the field names as JSON keys, so renaming a field
// changes the file format; a key absent from the file takes its value from a default-constructed
// struct.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Patch, offset, bytes)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LbaFormat, ms, lbads)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Namespace, nsid, nsze, flbas, dps, eui64, lba_formats, patches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Controller, name, address, fabrics, major, minor, appears_after,
                                                vendor_id, device_id, subsystem_vendor_id, subsystem_device_id,
                                                pcie_capability, max_link_speed, max_link_width, current_link_speed,
                                                negotiated_link_width, slot_label, physical_slot, slot_power_file, cap,
                                                max_segments,
                                                max_sectors_kb, serial, model, firmware, ver, mdts, frmw, lpa, elpe,
                                                tnvmcap, sanicap, nn, fna, vwc, identify_patches, namespaces, slots,
                                                active_slot, commit_statuses, logs, telemetry, revision_offset)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Fault, node, opcode, cdw10_low, status, os_error, after, times)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(NodeFault, node, open_error, close_error, reread_error, times)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ExtraNode, name, type, major, minor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ProgramScript, program, output, exit_status, missing, times)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(UnmountFault, target, error, times)

nlohmann::json drive_text_json(const std::string& text) {
    // Building a json string does not check its encoding, but dump does and throws type_error on
    // bytes that are not UTF-8. The dump is made for that check alone and its result is dropped.
    try {
        (void)nlohmann::json(text).dump();
        return text;
    } catch (const nlohmann::json::type_error&) {
        // The nested braces make an object with one key: the two bytes FF 41 become {"bytes":
        // [255, 65]}.
        return {{"bytes", std::vector<uint8_t>(text.begin(), text.end())}};
    }
}

// Undoes drive_text_json. A value that is neither a string nor an object with "bytes" throws,
// which load_scenario reports as a failed load.
std::string drive_text_from_json(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    const auto bytes = value.at("bytes").get<std::vector<uint8_t>>();
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// The fields of a Controller that hold what the drive reports as text.
constexpr const char* kDriveTexts[] = {"serial", "model", "firmware"};

// Each drive text of a controller's JSON as the scenario file keeps it (`to_file`) or as the Controller holds it.
void convert_drive_texts(nlohmann::json& controller, bool to_file) {
    auto convert = [to_file](nlohmann::json& text) {
        text = to_file ? drive_text_json(text.get<std::string>()) : nlohmann::json(drive_text_from_json(text));
    };
    // The file may leave fields out. Without the contains test, operator[] would insert a null,
    // and converting a null throws.
    for (const char* field : kDriveTexts)
        if (controller.contains(field)) convert(controller[field]);
    if (controller.contains("slots"))
        for (nlohmann::json& slot : controller["slots"]) convert(slot);
}

}  // namespace

// Locks the mutex itself, so the caller must not hold it: a std::mutex cannot be locked twice by
// one thread.
void Simulator::save_scenario() const {
    std::lock_guard<std::mutex> held(mutex_);
    // The texts are converted in this JSON copy; the controllers in memory keep their raw bytes.
    nlohmann::json controllers = controllers_;
    for (nlohmann::json& controller : controllers) convert_drive_texts(controller, true);
    nlohmann::json scenario = {{"controllers", controllers},
                               {"faults", faults_},
                               {"node_faults", node_faults_},
                               {"extra_nodes", extra_nodes_},
                               {"driver_version", driver_version_},
                               {"programs", program_scripts_},
                               {"unmount_faults", unmount_faults_},
                               {"mount_peers", mount_peers_},
                               {"mounts", mounts_},
                               {"os_release", os_release_},
                               {"gates", gates_}};
    std::ofstream out(std::filesystem::path(folder_) / kScenarioFile, std::ios::trunc);
    // The drive texts must be converted by now, or dump would throw on bytes that are not UTF-8.
    // Other strings, such as a program's output, have no byte form and must be UTF-8 already.
    out << scenario.dump(2) << '\n';
    // A file that could not be opened leaves the stream failed and the write without effect, so
    // this one test covers that case too.
    if (!out) throw std::runtime_error("nvme_sim: cannot write the scenario in " + folder_);
}

// Returns false with a message on failure instead of throwing; `error` may be null if the caller
// does not want the text.
bool Simulator::load_scenario(const std::string& folder, std::string* error) {
    std::ifstream in(std::filesystem::path(folder) / kScenarioFile);
    if (!in) {
        if (error != nullptr) *error = "cannot read " + folder + "/" + kScenarioFile;
        return false;
    }
    std::stringstream text;
    // An empty file gives an empty string here, which parse then rejects with an exception.
    text << in.rdbuf();
    try {
        nlohmann::json scenario = nlohmann::json::parse(text.str());
        if (scenario.contains("controllers"))
            for (nlohmann::json& controller : scenario["controllers"]) convert_drive_texts(controller, false);
        // A missing key gives the default, while a key of the wrong type throws. All conversions
        // come before the first change to the simulator, so a malformed file leaves it as it was.
        auto controllers = scenario.value("controllers", std::vector<Controller>{});
        auto faults = scenario.value("faults", std::vector<Fault>{});
        auto node_faults = scenario.value("node_faults", std::vector<NodeFault>{});
        auto extra_nodes = scenario.value("extra_nodes", std::vector<ExtraNode>{});
        auto driver_version = scenario.value("driver_version", std::string());
        auto programs = scenario.value("programs", std::vector<ProgramScript>{});
        auto unmount_faults = scenario.value("unmount_faults", std::vector<UnmountFault>{});
        auto mount_peers = scenario.value("mount_peers", std::vector<std::vector<std::string>>{});
        auto mounts = scenario.value("mounts", std::string());
        auto os_release = scenario.value("os_release", std::string());
        auto gates = scenario.value("gates", std::vector<int>{});
        {
            std::lock_guard<std::mutex> held(mutex_);
            // Several processes may run against one scenario (an inventory run, then an update run): what the
            // earlier ones received stays.
            start(folder, true);
            extra_nodes_ = extra_nodes;
            faults_ = faults;
            node_faults_ = node_faults;
            program_scripts_ = programs;
            unmount_faults_ = unmount_faults;
            mount_peers_ = mount_peers;
            gates_ = gates;
        }
        // Runs with the mutex released, between the two locked blocks.
        for (const Controller& c : controllers) add_controller(c);
        {
            std::lock_guard<std::mutex> held(mutex_);
            // Works by index into controllers_, so it must follow the adding of the controllers.
            for (size_t i = 0; i < controllers_.size(); ++i) restore_state(i);
        }
        // An empty version leaves the one in place; the mounts and os-release texts below are set
        // even when empty.
        if (!driver_version.empty()) set_driver_version(driver_version);
        set_mounts(mounts);
        set_os_release(os_release);
        set_persist(true);
        return true;
    } catch (const std::exception& e) {
        if (error != nullptr) *error = folder + "/" + kScenarioFile + ": " + e.what();
        return false;
    }
}

}  // namespace nvme_sim
