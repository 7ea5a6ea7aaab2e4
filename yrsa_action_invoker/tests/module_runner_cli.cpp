// module_runner_cli COMMAND FOLDER TIMEOUT [--then-read] [--role plugin|module|rollback] [--kept] [--tostop]
//                   [--take-interrupt] [--ignore-interrupt] [--take-quit] [--stop-first SIGNAL]
//                   [--stop-when FILE SIGNAL]
// Runs exec_command as the package does and prints its result; with --then-read it then reads one line from its
// own standard input, which shows whether the terminal came back to it after the run. --kept runs the program as a
// step of the update's tail (TerminalUse::KeptByPackage); --tostop first sets `stty tostop` on the terminal that is
// its standard input. The rest sets up the
// package's stop as a run has it: --take-interrupt takes SIGINT as a stop (as a silent run does), --ignore-interrupt
// takes it as nothing (as an interactive run's interrupt watcher does), --take-quit takes SIGQUIT as a stop (as every
// run does), --stop-first
// records a stop before the program starts, --stop-when records one once FILE exists. The stop recorded by the end
// is printed as "stop=<number>".
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_action_invoker/module_runner.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

extern "C" void record(int signal) { sysio::process_stop_signal().record(signal); }
extern "C" void take_as_nothing(int) {}

void handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: module_runner_cli COMMAND FOLDER TIMEOUT [OPTION]...\n");
        return 2;
    }
    bool then_read = false;
    parcelon::ChildRole role = parcelon::ChildRole::PlugIn;
    parcelon::TerminalUse terminal = parcelon::TerminalUse::Shared;
    sysio::StopSignal& stop = sysio::process_stop_signal();
    std::string stop_file;
    int stop_file_signal = 0;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--then-read") {
            then_read = true;
        } else if (option == "--role" && i + 1 < argc) {
            const std::string name = argv[++i];
            role = name == "module"     ? parcelon::ChildRole::DeviceModule
                   : name == "rollback" ? parcelon::ChildRole::RollbackExecutable
                                        : parcelon::ChildRole::PlugIn;
        } else if (option == "--kept") {
            terminal = parcelon::TerminalUse::KeptByPackage;
        } else if (option == "--tostop") {
            termios settings {};
            if (::tcgetattr(STDIN_FILENO, &settings) == 0) {
                settings.c_lflag |= TOSTOP;
                ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
            }
        } else if (option == "--take-interrupt") {
            handle(SIGINT, record);
            stop.set_taken(SIGINT, true);
        } else if (option == "--ignore-interrupt") {
            handle(SIGINT, take_as_nothing);
        } else if (option == "--take-quit") {
            handle(SIGQUIT, record);
            stop.set_taken(SIGQUIT, true);
        } else if (option == "--stop-first" && i + 1 < argc) {
            stop.record(std::atoi(argv[++i]));
        } else if (option == "--stop-when" && i + 2 < argc) {
            stop_file = argv[++i];
            stop_file_signal = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "module_runner_cli: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    std::thread recorder;
    if (!stop_file.empty()) {
        recorder = std::thread([&] {
            for (int i = 0; i < 3000 && ::access(stop_file.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop.record(stop_file_signal);
        });
    }
    parcelon::ModuleRunResult r = parcelon::exec_command(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10),
                                                         parcelon::StdoutUse::Log, role, {}, terminal);
    if (recorder.joinable()) recorder.join();
    std::printf("status=%u wait=%d\nout=[%s]\nstop=%d\n", static_cast<unsigned>(r.status), r.wait_status,
                r.stdout_bytes.c_str(), stop.signal());
    std::fflush(stdout);
    if (then_read) {
        std::string line;
        std::getline(std::cin, line);
        std::printf("read=[%s]\n", line.c_str());
    }
    return 0;
}
