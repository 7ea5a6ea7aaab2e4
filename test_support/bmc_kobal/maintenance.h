// The simulated controller's embedded maintenance feature: its answers to maintenance requests handed over through
// a drop box, and the two probes of it, on top of the staging handlers of bmc_staging.
//
// `maintenance().reset()` (after `staging().reset()`) takes over
//   - network function 0x30, command 0xBF with selector 1 (data byte 0): the dependency check's capability bytes,
//     as set with `set_dependency_check` (completion code, response data bytes 0 and 1); until then, and for
//     every other selector, the answer of the handler registered before;
//   - network function 0x30, command 0xBD: a modular system answers it as before (the generation), a monolithic
//     one refuses it with completion code 0xC1 (invalid command), a silent controller does not answer at all
//     (`set_system`).
// A maintenance request reaches the controller as the manifest of the older hand-over (sub-command 9,
// test_support/kobal_disks/older_copy.h), which passes each request element on to `answer_request`: the request's
// Mode is recorded and the scripted answer (`script_output`) written as "output.xml" into the drop box, where the
// library reads it after attaching the drop box again. Without a scripted answer none is written.
#pragma once

#include "test_support/bmc_sim/bmc_sim.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bmc_kobal {

inline constexpr uint8_t kDependencyCheckSelector = 1;
// What a monolithic system answers to the generation query.
inline constexpr uint8_t kMonolithicCompletionCode = bmc_sim::kCompletionInvalidCommand;

enum class SystemKind { Modular, Monolithic, Silent };

class Maintenance {
public:
    void reset();

    void set_system(SystemKind kind);
    // Selector 1 of 0xBF answers this completion code and, with 0, capability bytes a and b.
    void set_dependency_check(uint8_t completion_code, uint8_t a, uint8_t b);
    // The bytes the next requests find as "output.xml"; nothing: no answer file is written.
    void script_output(std::optional<std::string> bytes);

    // A request element of a handed-over manifest: records its mode and writes the scripted answer into the drop
    // box's backing folder. False when the answer could not be written.
    bool answer_request(const std::string& mode, const std::string& drop_box_folder);
    // Modes of the requests answered since reset, in order.
    std::vector<std::string> requests() const;

    // The answers of the two probes.
    bmc_sim::Response capability(const bmc_sim::Request& request);
    bmc_sim::Response generation(const bmc_sim::Request& request);

private:

    mutable std::mutex mutex_;
    bmc_sim::Handler capability_before_;
    bmc_sim::Handler generation_before_;
    SystemKind system_ = SystemKind::Modular;
    std::optional<bmc_sim::Response> dependency_check_;
    std::optional<std::string> output_;
    std::vector<std::string> requests_;
};

Maintenance& maintenance();

}  // namespace bmc_kobal
