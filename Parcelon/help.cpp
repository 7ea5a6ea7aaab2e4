#include "Parcelon/help.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace parcelon {

namespace {

constexpr const char* kHelpText =
    "\n"
    "Command-line options for the Update Package\n"
    "\n"
    "Usage: <package name> [options...]\n"
    "\n"
    "Options:\n"
    "\n"
    "-h,--help     : Display command-line usage help\n"
    "-c            : Determine if the update can be applied to the system (1)\n"
    "-f            : Force a downgrade to an older version. (1)(2)\n"
    "-q            : Execute the update package silently without user intervention\n"
    "-r            : Reboot if necessary after the update (2)\n"
    "-x            : Uninstalls the software from the system.(8)\n"
    "-v,--version  : Display version information\n"
    "--list        : Display contents of package (3)\n"
    "--installpath=<path>    : Install the update package in the specified path only if options (2) and (8)  are "
    "supported.\n"
    "--extract <path> : Extract files to specified path (3)(4)\n"
    "-qi, --queryinventory   : Inventory if selective update is supported. (2) (5)\n"
    "-su=<device list> or --selectiveupdate=<device list>    :  give the list of devices to update.(2) (6) (7)\n"
    "--bmcpath=<value>       : Chooses Inventory/Update path (value specified will be : ipmi - use KCS path or "
    "usbnic - use OS-BMC passthrough)\n"
    "--invtimeout=<time in seconds>   : Resets the default value\u2014lower inventory timeout\u2014in the Qulm.\n"
    "--updtimeout=<time in seconds>   : Resets the default value\u2014lower update timeout\u2014in the Qulm.\n"
    "--stoponfailure : Qulm exits if either of PreInstall or PostInstall fails.\n"
    "\n"
    "(1) Can NOT use -f with the -c option\n"
    "(2) Only takes effect if used with -q\n"
    "(3) Can be used only before extracting the package\n"
    "(4) Can NOT use --extract with any other option\n"
    "(5) Can use only with -q option. Can NOT be used with -f, -c, -h, -r, -v, --list, --extract, -su\n"
    "(6) Can NOT be used with -c, -h, -v, --list, --extract, -qi\n"
    "(7) Device list should not contain any space.\n"
    "(8) Only Application/Driver Qulm supports.\n";

}  // namespace

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_help() { print_line(kHelpText); }

const char* help_text() { return kHelpText; }

const char* const kPagerPromptOption =
    "-PPage notes with 'less', press 'q' to continue Qulm exec; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t"
    "$-PwCtrl-c to interrupt"
    "$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) :?pB%pB\\%..%t";

void show_release_notes(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    sysio::UniqueFd read_end(fds[0]);
    sysio::UniqueFd write_end(fds[1]);

    // Both programs stay in the runner's process group: the pager reads its keys from the terminal, which only
    // the foreground group may do.
    sysio::SpawnOptions echo_options;
    echo_options.stdin_mode = sysio::StreamMode::Inherit;
    echo_options.stdout_mode = sysio::StreamMode::Fd;
    echo_options.stdout_fd = write_end.get();
    echo_options.stderr_mode = sysio::StreamMode::Inherit;
    echo_options.new_process_group = false;
    sysio::DetachedStart echo = sysio::spawn_no_wait({"echo", text}, echo_options);
    // Only echo may hold the write end, or the pager would never see the end of the text.
    write_end.reset();
    if (!echo.started) return;

    ::setenv("LESSSECURE", "1", 1);

    sysio::SpawnOptions pager_options;
    pager_options.env_set = {std::string("LESS=") + kPagerPromptOption};
    pager_options.stdin_mode = sysio::StreamMode::Fd;
    pager_options.stdin_fd = read_end.get();
    pager_options.stdout_mode = sysio::StreamMode::Inherit;
    pager_options.stderr_mode = sysio::StreamMode::Inherit;
    pager_options.new_process_group = false;
    // The run's notes are not worth waiting for once it has been asked to stop.
    pager_options.forward_stop = &sysio::process_stop_signal();
    // Whatever the stop was: the pager takes Ctrl-C as "stop searching", not as "quit".
    pager_options.forward_as = SIGTERM;
    sysio::spawn({"less"}, pager_options);
    // With the pager gone (or never started) the read end closes, so echo ends even if its text was not read;
    // reaping it leaves no zombie behind for the rest of the run.
    read_end.reset();
    (void)sysio::wait_for_detached(echo.pid);
}

}  // namespace parcelon
