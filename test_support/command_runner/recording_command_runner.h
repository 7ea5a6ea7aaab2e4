#pragma once

#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zpkg_test {

// One command that the platform layer asked to run.
struct CommandCall {
    bool shell = false;              // true: RunShell with `text`; false: RunProgram with `argv`
    std::string text;                // the shell command text, or argv joined with single blanks
    std::vector<std::string> argv;   // the argument vector (empty for a shell command)

    bool operator==(const CommandCall&) const = default;
};

// Stands in for the host: records every command in order and answers with a scripted raw wait status, without
// running anything. Put it in force with ScopedCommandRunner.
class RecordingCommandRunner : public ICommandRunner {
public:
    // Decides the raw wait status of a call; the default answers 0 (success) to everything.
    using Responder = std::function<int(const CommandCall&)>;

    void respond(Responder responder);
    // Decides the raw wait status and the standard output of a call that captures output. Without one, such a
    // call is answered like any other (scripted status or Responder) with no output.
    using OutputResponder = std::function<int(const CommandCall&, std::string& output)>;
    void respond_output(OutputResponder responder);
    // Answers `status` to a shell command equal to `text`, or to a program call whose joined argv equals it.
    void respond_to(const std::string& text, int status);

    std::vector<CommandCall> calls() const;
    // Only the `text` of each call.
    std::vector<std::string> texts() const;

    int RunShell(const std::string& commandLine) override;
    int RunProgram(const std::vector<std::string>& argv) override;
    // Recorded as a shell call.
    int RunShellOutput(const std::string& commandLine, std::string& output) override;
    // Recorded as a program call.
    int RunProgramOutput(const std::vector<std::string>& argv, std::string& output) override;

    static CommandCall shell(const std::string& text) { return {true, text, {}}; }
    static CommandCall program(const std::vector<std::string>& argv);
    // Raw wait status of a normal exit with this code.
    static constexpr int exited(int code) { return (code & 0xff) << 8; }

private:
    int answer(const CommandCall& call);
    int answer_output(const CommandCall& call, std::string& output);

    mutable std::mutex mutex_;
    std::vector<CommandCall> calls_;
    std::vector<std::pair<std::string, int>> fixed_;
    Responder responder_;
    OutputResponder output_responder_;
};

// Puts a runner in force for the lifetime of this object and restores the previous one after it.
class ScopedCommandRunner {
public:
    explicit ScopedCommandRunner(ICommandRunner& runner) : previous_(InstallCommandRunner(&runner)) {}
    ~ScopedCommandRunner() { InstallCommandRunner(previous_); }
    ScopedCommandRunner(const ScopedCommandRunner&) = delete;
    ScopedCommandRunner& operator=(const ScopedCommandRunner&) = delete;

private:
    ICommandRunner* previous_;
};

}  // namespace zpkg_test
