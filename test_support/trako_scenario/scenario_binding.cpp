// Binds the simulations to a program at link time: linked into the scenario Drivesmith only. Before main runs, the
// simulated controller takes its set-up from the scenario folder and the staging library's host root becomes the
// folder's host/; waits are recorded and return at once; when the program ends, what the run did goes back into
// the folder.
#include "test_support/trako_scenario/trako_scenario.h"

#include "test_support/bmc_sim/bmc_sim.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string& staging_folder() {
    static std::string folder;
    return folder;
}

void save_at_exit() { trako_scenario::save(staging_folder()); }

const bool bound = [] {
    bmc_sim::controller().reset();
    const char* scenario = std::getenv(trako_scenario::kScenarioVariable);
    if (scenario == nullptr || *scenario == '\0') {
        bmc_sim::controller().set_nodes({});
        return false;
    }
    staging_folder() = std::string(scenario) + "/staging";
    static std::unique_ptr<WexoHostFacts> host;
    host = std::make_unique<WexoHostFacts>(staging_folder() + "/host");
    InstallHostFacts(host.get());
    if (!std::filesystem::exists(std::filesystem::path(staging_folder()) / trako_scenario::kControllerFile)) {
        bmc_sim::controller().set_nodes({});
        return false;
    }
    if (const auto why = trako_scenario::load(staging_folder())) {
        std::fprintf(stderr, "scenario: %s\n", why->c_str());
        std::exit(125);
    }
    std::atexit(save_at_exit);
    return true;
}();

}  // namespace

namespace sysio {

namespace {
// The scenario's clock: the waits recorded so far.
uint64_t scenario_clock_ms = 0;
}  // namespace

const SleeperOps& sleeper_ops() {
    static const SleeperOps ops{[](uint64_t milliseconds) {
                                    trako_scenario::waits().push_back(milliseconds);
                                    scenario_clock_ms += milliseconds;
                                },
                                [] { return scenario_clock_ms; }};
    return ops;
}

}  // namespace sysio
