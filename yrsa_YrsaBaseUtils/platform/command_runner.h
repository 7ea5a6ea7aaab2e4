#pragma once

#include <signal.h>

#include <string>
#include <vector>

// The one place where the platform layer starts host commands. Tests install a runner of their own to record the
// exact commands and script their results; the system runner is in force otherwise.
class ICommandRunner {
public:
    virtual ~ICommandRunner() = default;

    // Runs a fixed command text through /bin/sh and waits for it. Only for texts that carry no outside value
    // (no path, no name read from a device or a file). Returns the raw wait status (exit code in the second
    // byte), or a non-zero failure status when the shell could not be started.
    virtual int RunShell(const std::string& commandLine) = 0;

    // Runs argv[0] with the arguments argv[1..] without a shell and waits for it; for commands that carry
    // outside text. A file named by a path that the kernel refuses to execute as it stands (ENOEXEC: a script
    // without a "#!" line) is run by /bin/sh with the same arguments, as execvp does. Returns the raw wait
    // status, or 127 in the second byte when the program could not be started.
    virtual int RunProgram(const std::vector<std::string>& argv) = 0;

    // As RunShell, with the command's standard output read into `output` (replaced, not appended to) instead of
    // reaching the caller's stream; for fixed status queries whose answer is text. A runner that cannot capture
    // reports the command as not started, with no output.
    virtual int RunShellOutput(const std::string& commandLine, std::string& output);

    // As RunProgram, with the program's standard output read into `output` (replaced, not appended to) instead of
    // reaching the caller's stream, and no standard input; its standard error stays the caller's. For programs
    // whose answer is text, or whose chatter must not reach the terminal. A runner that cannot capture reports
    // the program as not started, with no output.
    virtual int RunProgramOutput(const std::vector<std::string>& argv, std::string& output);
};

// Starts commands on this host and waits for them. The child's output reaches the caller's standard output and
// error, so output of install scripts reaches the module's own streams; where such a stream is a pipe or a socket,
// through the caller, which drops it once the reader has gone (before the command starts or while it runs: the
// package runner killed outright), so that the command is never ended half-way by SIGPIPE; and the child's own end
// ends the wait. The child runs in a process group of its own: a stop sent to the caller's group, or a Ctrl-C typed
// at the caller's terminal, does not cut it short (the caller takes the stop once the command is done). When the
// caller's standard input is a terminal the command reads /dev/null, since it cannot read the terminal from outside
// its foreground group. In a main process of a package's run (the device module, sysio/main_process.h) each command
// is added to the caller's record as a helper as it starts, before it is waited for (its pid and start time): the
// package waits for it, as for an end step, should the caller end meanwhile. Outside a package nothing is written, nor
// where /proc is not the caller's own process table (a number there names another process), and a record that cannot
// be written is logged, never the command's failure.
class CSystemCommandRunner : public ICommandRunner {
public:
    int RunShell(const std::string& commandLine) override;
    int RunProgram(const std::vector<std::string>& argv) override;
    int RunShellOutput(const std::string& commandLine, std::string& output) override;

    int RunProgramOutput(const std::vector<std::string>& argv, std::string& output) override;
};

// system(3) for the libraries a program loads: "/bin/sh -c <command>", waited for, with the C library's contract for
// the command: the caller's descriptors without close-on-exec (3 and up too) stay open in it, it starts with the
// calling thread's signal mask (or *signalMask) and with what the caller ignores ignored (handled signals at their
// default), in the caller's session, with the caller's output streams themselves (/dev/null for one whose reader
// has gone). Two things differ, for the caller's stops: the caller's handling of SIGINT and SIGQUIT stays as it is
// while the command runs (the C library's ignores both in the whole caller), so a stop that comes meanwhile is the
// caller's to record; and the command runs in a process group of its own, so a stop sent to the caller's group does
// not cut it half-way. A terminal as standard input is replaced by /dev/null, as for every command here. The same
// results: for a null command nonzero when a shell is there; the raw wait status; 127 as exit code when the shell
// could not be run; -1 (errno set) when no process could be made or its status could not be read (ECHILD, as with
// SIGCHLD ignored). The command is added to the caller's record as the system runner's are.
int RunShellAsSystemDoes(const char* commandLine, const sigset_t* signalMask = nullptr);

// The runner in force.
ICommandRunner& CurrentCommandRunner();

// Puts a runner in force (null puts the system runner back) and returns the one that was in force before. The
// caller keeps ownership and must restore the previous runner before destroying its own.
ICommandRunner* InstallCommandRunner(ICommandRunner* runner);

// Raw wait status reported when a program could not be started (exit code 127, as a shell reports a command it
// cannot run).
inline constexpr int kCommandNotStartedStatus = 127 << 8;
