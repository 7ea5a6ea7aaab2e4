#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A command the caller starts is one of its end steps when the caller is a main process of a package's run (the
// device module: its install and uninstall scripts among them): added to the caller's record as it starts, before
// it is waited for, so that the package waits for it should the caller die meanwhile, rather than taking it for a
// leftover and cutting it. Named for good by its pid and start time. Outside a package nothing is written; a record
// that cannot be written is logged and changes nothing of the command.
void record_helper(int pid) {
    const char* folder = std::getenv(sysio::kMainProcessFolderName);
    if (folder == nullptr || *folder == '\0') return;
    // Where /proc is another PID namespace's, the command's number names another process there, whose start time would
    // name the wrong one for good; the package follows such a run through its module alone.
    if (!sysio::process_table_is_ours()) {
        CLogger::GetInstance()->log(__FILE__, __LINE__,
                                    "INFO: the command " + std::to_string(pid) +
                                        " is not added to the package's record of the run: /proc is not this "
                                        "process's own process table");
        return;
    }
    // Read while the command may still be the caller's unreaped child, so that the pid names it alone.
    const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(pid);
    const int error = stat ? sysio::record_main_fact(sysio::main_helper_line({pid, stat->start_time})) : ESRCH;
    if (error != 0) {
        CLogger::GetInstance()->log(__FILE__, __LINE__,
                                    "ERROR: the command " + std::to_string(pid) +
                                        " could not be added to the package's record of the run: " +
                                        std::strerror(error));
    }
}

// A command runs in a process group of its own. A stop sent to the caller's group, one the package passes on to the
// device module's run (it spares the groups a process that takes the stop made, as the module does), and a Ctrl-C
// typed at the terminal (it reaches the terminal's foreground group, the caller's), reach the caller only: the
// caller records the stop and acts on it once the command is done, so an install or uninstall script, a modprobe or
// a package query is never cut half-way by a stop. The package's kill of the module's run, at its time-out, reaches
// the command too.
//
// A command in a group other than the terminal's foreground group that reads the terminal is stopped by SIGTTIN
// and would hang the caller's wait, so when standard input is a terminal the command reads /dev/null instead; no
// command run here asks its user anything. Its output still reaches the caller's streams.
sysio::StreamMode own_group_input() {
    return ::isatty(STDIN_FILENO) == 1 ? sysio::StreamMode::Null : sysio::StreamMode::Inherit;
}

// The caller's output stream for a command, unless its reader has gone (the caller's runner killed outright, whose
// pipe it was): the command would die of SIGPIPE at its first line of output there and leave its work half done (an
// uninstall script among them), so it writes to /dev/null instead.
sysio::StreamMode output_unless_gone(int fd) {
    pollfd stream{fd, POLLOUT, 0};
    if (::poll(&stream, 1, 0) == 1 && (stream.revents & (POLLERR | POLLHUP)) != 0) return sysio::StreamMode::Null;
    return sysio::StreamMode::Inherit;
}

// The same for a reader that goes while the command runs: a stream whose reader can go (a pipe, a socket) reaches
// the command through the spawn helper, which passes its bytes on and, once the reader has gone, drops them, so the
// command runs whole. A file or a terminal is the command's own.
sysio::StreamMode own_output(int fd) {
    const sysio::StreamMode mode = output_unless_gone(fd);
    struct stat st {};
    if (mode == sysio::StreamMode::Inherit && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return sysio::StreamMode::Relay;
    return mode;
}

// A relayed stream is not waited for past the command's end: what it leaves running may hold it for good.
void relay_until_exit(sysio::SpawnOptions& options) {
    options.end_at_child_exit =
        options.stdout_mode == sysio::StreamMode::Relay || options.stderr_mode == sysio::StreamMode::Relay;
}

sysio::SpawnResult start_inheriting_streams(const std::vector<std::string>& argv, bool shell_for_scripts) {
    sysio::SpawnOptions options;
    options.stdin_mode = own_group_input();
    options.stdout_mode = own_output(STDOUT_FILENO);
    options.stderr_mode = own_output(STDERR_FILENO);
    options.new_process_group = true;
    options.on_start = record_helper;
    relay_until_exit(options);
    sysio::SpawnResult result = sysio::spawn(argv, options);
    if (!result.started && result.start_error == ENOEXEC && shell_for_scripts && !argv.empty() &&
        argv[0].find('/') != std::string::npos) {
        // A script without a "#!" line: the kernel will not run it, a shell will (as execvp does). The script's
        // path and arguments stay separate arguments; no command text is built.
        std::vector<std::string> with_shell{"/bin/sh"};
        with_shell.insert(with_shell.end(), argv.begin(), argv.end());
        result = sysio::spawn(with_shell, options);
    }
    return result;
}

int run_inheriting_streams(const std::vector<std::string>& argv, bool shell_for_scripts = false) {
    const sysio::SpawnResult result = start_inheriting_streams(argv, shell_for_scripts);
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

// The caller's standard error stays the command's; its process group is its own, as above.
int run_capturing(const std::vector<std::string>& argv, sysio::StreamMode stdin_mode, std::string& output) {
    sysio::SpawnOptions options;
    options.stdin_mode = stdin_mode;
    options.stdout_mode = sysio::StreamMode::Capture;
    options.stderr_mode = own_output(STDERR_FILENO);
    options.new_process_group = true;
    options.on_start = record_helper;
    relay_until_exit(options);
    sysio::SpawnResult result = sysio::spawn(argv, options);
    output = std::move(result.out);
    if (!result.started) return kCommandNotStartedStatus;
    return result.wait_status;
}

}  // namespace

int CSystemCommandRunner::RunShellOutput(const std::string& commandLine, std::string& output) {
    return run_capturing({"/bin/sh", "-c", commandLine}, own_group_input(), output);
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

int RunShellAsSystemDoes(const char* commandLine, const sigset_t* signalMask) {
    if (commandLine == nullptr) return ::access("/bin/sh", X_OK) == 0 ? 1 : 0;
    try {
        sysio::SpawnOptions options;
        options.stdin_mode = own_group_input();
        // The caller's streams themselves, not relayed: a `cmd &` goes on writing there after the call has returned,
        // as with the C library's system().
        options.stdout_mode = output_unless_gone(STDOUT_FILENO);
        options.stderr_mode = output_unless_gone(STDERR_FILENO);
        // A group of its own, in the caller's session: a stop sent to the caller's group leaves the command whole,
        // while whatever it starts stays among the run's processes.
        options.new_process_group = true;
        options.as_exec_leaves_it = true;
        options.signal_mask = signalMask;
        options.on_start = record_helper;
        const sysio::SpawnResult result = sysio::spawn({"/bin/sh", "-c", commandLine}, options);
        if (result.wait_error != 0) {
            errno = result.wait_error;
            return -1;
        }
        if (result.started) return result.wait_status;
        // No process could be made; a shell that could not be run is a command that could not be run.
        if (result.start_error == EAGAIN || result.start_error == ENOMEM) {
            errno = result.start_error;
            return -1;
        }
        return kCommandNotStartedStatus;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

ICommandRunner& CurrentCommandRunner() {
    ICommandRunner* runner = g_installed.load();
    return runner ? *runner : system_runner();
}

ICommandRunner* InstallCommandRunner(ICommandRunner* runner) {
    return g_installed.exchange(runner);
}
