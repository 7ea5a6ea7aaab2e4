#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <atomic>
#include <cerrno>
#include <utility>

namespace {

int run_inheriting_streams(const std::vector<std::string>& argv, bool shell_for_scripts = false) {
    sysio::SpawnOptions options;
    options.stdin_mode = sysio::StreamMode::Inherit;
    options.stdout_mode = sysio::StreamMode::Inherit;
    options.stderr_mode = sysio::StreamMode::Inherit;
    // Stay in the caller's process group: the package runner kills the module's group on its time-out, and a
    // command started here must not outlive that.
    options.new_process_group = false;
    sysio::SpawnResult result = sysio::spawn(argv, options);
    if (!result.started && result.start_error == ENOEXEC && shell_for_scripts && !argv.empty() &&
        argv[0].find('/') != std::string::npos) {
        // A script without a "#!" line: the kernel will not run it, a shell will (as execvp does). The script's
        // path and arguments stay separate arguments; no command text is built.
        std::vector<std::string> with_shell{"/bin/sh"};
        with_shell.insert(with_shell.end(), argv.begin(), argv.end());
        result = sysio::spawn(with_shell, options);
    }
    if (!result.started) return kCommandNotStartedStatus;
    return result.wait_status;
}

CSystemCommandRunner& system_runner() {
    static CSystemCommandRunner runner;
    return runner;
}

std::atomic<ICommandRunner*> g_installed{nullptr};

}  // namespace

int CSystemCommandRunner::RunShell(const std::string& commandLine) {
    return run_inheriting_streams({"/bin/sh", "-c", commandLine});
}

int CSystemCommandRunner::RunProgram(const std::vector<std::string>& argv) {
    return run_inheriting_streams(argv, true);
}

namespace {

// The caller's standard error and process group stay the command's (a group kill of the caller reaches it).
int run_capturing(const std::vector<std::string>& argv, sysio::StreamMode stdin_mode, std::string& output) {
    sysio::SpawnOptions options;
    options.stdin_mode = stdin_mode;
    options.stdout_mode = sysio::StreamMode::Capture;
    options.stderr_mode = sysio::StreamMode::Inherit;
    options.new_process_group = false;
    sysio::SpawnResult result = sysio::spawn(argv, options);
    output = std::move(result.out);
    if (!result.started) return kCommandNotStartedStatus;
    return result.wait_status;
}

}  // namespace

int CSystemCommandRunner::RunShellOutput(const std::string& commandLine, std::string& output) {
    return run_capturing({"/bin/sh", "-c", commandLine}, sysio::StreamMode::Inherit, output);
}

int CSystemCommandRunner::RunProgramOutput(const std::vector<std::string>& argv, std::string& output) {
    return run_capturing(argv, sysio::StreamMode::Null, output);
}

int ICommandRunner::RunShellOutput(const std::string&, std::string& output) {
    output.clear();
    return kCommandNotStartedStatus;
}

int ICommandRunner::RunProgramOutput(const std::vector<std::string>&, std::string& output) {
    output.clear();
    return kCommandNotStartedStatus;
}

ICommandRunner& CurrentCommandRunner() {
    ICommandRunner* runner = g_installed.load();
    return runner ? *runner : system_runner();
}

ICommandRunner* InstallCommandRunner(ICommandRunner* runner) {
    return g_installed.exchange(runner);
}
