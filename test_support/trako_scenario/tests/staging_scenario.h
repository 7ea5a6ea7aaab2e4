#pragma once

// One simulated server for the device module's update runs with the rollback copy: the scenario Drivesmith
// (bin/drivesmith_scenario) and the test variant of libhollin in an extraction folder laid out as the package
// extracts it, run as root in the private-namespace harness over a scenario folder that holds the simulated NVMe
// host (one drive of the package's model at 1.0.0) and the simulated controller's staging side
// (test_support/trako_scenario/trako_scenario.h).

#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

inline constexpr const char* kComponentId = "112017";

// What one run left.
struct ScenarioRun {
    IsolatedResult result;
    std::string extraction;   // the extraction folder
    std::string update_xml;   // extraction/update.xml
    std::string trako_log;    // extraction/TRAKO_DBG.log
    std::string module_log;   // extraction/debug_update.log
    std::string run_folder;   // <staging>/runs/<n>, empty when the run left none (no controller)
    nlohmann::json journal = nlohmann::json::array();
    nlohmann::json requests = nlohmann::json::array();  // every request the controller received
    nlohmann::json outcome = nlohmann::json::object();
    nlohmann::json waits = nlohmann::json::object();
    std::string findmnt;      // the namespace's mounts after the run (findmnt -rn -o TARGET,SOURCE,FSTYPE)
    std::string host_files;   // every path under the host root after the run, one a line
    std::string execs;        // strace -f -e trace=execve of the run

    bool rollback_attempt_exists = false;
    uintmax_t rollback_attempt_size = 0;
    // Kobal requests (network function 0x30, command 0xA2) of the journal as byte lists, in order.
    std::vector<std::vector<uint8_t>> kobal() const;
};

class StagingScenario {
public:
    // A fresh scenario folder under `scratch` named `name`.
    StagingScenario(const ScratchDir& scratch, std::string name);

    const std::string& folder() const { return folder_; }
    std::string staging() const { return folder_ + "/staging"; }
    std::string host() const { return staging() + "/host"; }

    // The drive answers its firmware commits with these statuses (0x110: activation needs a subsystem reset).
    void commit_statuses(const std::vector<int>& statuses) const;

    // Writes staging/controller.json: without it the server has no management controller.
    void controller(const nlohmann::json& setup) const;

    // An extraction folder `name` with one image of this version in payload/ (its name carries the version), a
    // UTF-16LE package.xml naming component kComponentId with that vendorVersion, the two rule files and the
    // debug marker. `image_size`: the image's length; from 1 MiB up the image is sparse after its first KiB.
    std::string extraction(const std::string& name, const std::string& version, uint64_t image_size = 300000) const;
    static std::string image_name(const std::string& version) { return "DEMO_NVME_FW_" + version + ".bin"; }

    // Drivesmith -u -o update.xml in the extraction folder, as root in the harness, under strace.
    ScenarioRun run(const std::string& extraction) const;

private:
    const ScratchDir& scratch_;
    std::string folder_;
};

// Why these runs cannot happen here (not root, no namespaces, no strace); nothing when they can.
std::optional<std::string> ScenarioUnavailable();

// The FAT-image view of KOV022 for this machine: "fuse" when fusefat lists the names mtools writes as written,
// else "extracted"; `why` receives what fusefat showed. Nothing when fusefat cannot mount at all.
std::optional<std::string> Kov022ImageView(const ScratchDir& scratch, std::string* why);

std::string sha256_of(const std::string& path);
std::string md5_of(const std::string& path);

}  // namespace zpkg_test
