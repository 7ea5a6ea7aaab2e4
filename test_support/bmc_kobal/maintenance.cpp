/*
 * Answers two probes of the simulated controller and plays its part in handed-over maintenance
 * requests. reset() looks up the handlers registered so far, keeps them and puts its own in their
 * place; a probe then gets a set answer or goes on to the kept handler. Requests do not pass
 * through a handler here: answer_request is called directly, records the mode and writes the
 * scripted file. Settings, kept handlers and recorded modes share one mutex, which is released
 * before a kept handler runs.
 */
#include "test_support/bmc_kobal/maintenance.h"

#include "yrsa_Trako/kobal_commands.h"

#include <fstream>

namespace bmc_kobal {

namespace {

// The handlers this simulation registers, told apart from the ones they wrap by their type: a second reset must
// not wrap them again.
struct MaintenanceHandler {
    Maintenance* maintenance;
    bmc_sim::Response (Maintenance::*answer)(const bmc_sim::Request&);
    bmc_sim::Response operator()(const bmc_sim::Request& request) const { return (maintenance->*answer)(request); }
};

// The handler registered before this simulation's, kept over repeated resets.
bmc_sim::Handler wrapped(const bmc_sim::Handler& current, const bmc_sim::Handler& kept) {
    // Finding our own type means the controller still holds the handlers of an earlier reset.
    // Keeping one of those would make a probe call itself without end, so the handler kept before
    // stays. An empty current handler is taken as it is.
    return current && current.target<MaintenanceHandler>() != nullptr ? kept : current;
}

}  // namespace

Maintenance& maintenance() {
    static Maintenance instance;
    return instance;
}

void Maintenance::reset() {
    auto& controller = bmc_sim::controller();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        system_ = SystemKind::Modular;
        dependency_check_.reset();
        output_.reset();
        requests_.clear();
        // Looked up before the registrations below replace these entries; afterwards the lookup
        // would find this object's own handlers.
        capability_before_ = wrapped(controller.handler(kOrlixOemNetFn, OEM_CAPABILITY_QUERY), capability_before_);
        generation_before_ = wrapped(controller.handler(kOrlixOemNetFn, kOemCmdSystemGeneration), generation_before_);
    }
    controller.on(kOrlixOemNetFn, OEM_CAPABILITY_QUERY, MaintenanceHandler{this, &Maintenance::capability});
    controller.on(kOrlixOemNetFn, kOemCmdSystemGeneration, MaintenanceHandler{this, &Maintenance::generation});
}

void Maintenance::set_system(SystemKind kind) {
    std::lock_guard<std::mutex> guard(mutex_);
    system_ = kind;
}

void Maintenance::set_dependency_check(uint8_t completion_code, uint8_t a, uint8_t b) {
    std::lock_guard<std::mutex> guard(mutex_);
    bmc_sim::Response response{completion_code, {}};
    // Selector 1 answers as long as the other selectors' longest answer.
    if (completion_code == 0) {
        response.data.assign(27, 0);
        // With (0, 3, 1) the data is 3, 1 and 25 zeros; with a non-zero code a and b are dropped.
        response.data[0] = a;
        response.data[1] = b;
    }
    dependency_check_ = response;
}

void Maintenance::script_output(std::optional<std::string> bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    output_ = std::move(bytes);
}

bool Maintenance::answer_request(const std::string& mode, const std::string& drop_box_folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.push_back(mode);
    // No script counts as success without a file, while an empty scripted string still makes an
    // empty file.
    if (!output_) return true;
    std::ofstream out(drop_box_folder + "/output.xml", std::ios::binary | std::ios::trunc);
    out.write(output_->data(), static_cast<std::streamsize>(output_->size()));
    // Flushing first brings out errors of buffered bytes; a failed open shows here too.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> Maintenance::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bmc_sim::Response Maintenance::capability(const bmc_sim::Request& request) {
    bmc_sim::Handler before;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!request.data.empty() && request.data[0] == kDependencyCheckSelector && dependency_check_) {
            return *dependency_check_;
        }
        // Copied here and called without the lock, since the mutex is not recursive and the
        // handler may come back to this object.
        before = capability_before_;
    }
    return before ? before(request) : bmc_sim::Response{bmc_sim::kCompletionInvalidCommand, {}};
}

bmc_sim::Response Maintenance::generation(const bmc_sim::Request& request) {
    bmc_sim::Handler before;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (system_ == SystemKind::Monolithic) return {kMonolithicCompletionCode, {}};
        if (system_ == SystemKind::Silent) return {0, {}, true};
        before = generation_before_;
    }
    return before ? before(request) : bmc_sim::Response{bmc_sim::kCompletionInvalidCommand, {}};
}

}  // namespace bmc_kobal
