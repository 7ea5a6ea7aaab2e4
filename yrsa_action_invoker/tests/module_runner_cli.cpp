// module_runner_cli COMMAND FOLDER TIMEOUT [--then-read]
// Runs exec_command as the package does and prints its result; with --then-read it then reads one line from its
// own standard input, which shows whether the terminal came back to it after the run.
#include "yrsa_action_invoker/module_runner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: module_runner_cli COMMAND FOLDER TIMEOUT [--then-read]\n");
        return 2;
    }
    parcelon::ModuleRunResult r = parcelon::exec_command(argv[1], argv[2], std::strtoull(argv[3], nullptr, 10));
    std::printf("status=%u wait=%d\nout=[%s]\n", static_cast<unsigned>(r.status), r.wait_status,
                r.stdout_bytes.c_str());
    std::fflush(stdout);
    if (argc > 4 && std::strcmp(argv[4], "--then-read") == 0) {
        std::string line;
        std::getline(std::cin, line);
        std::printf("read=[%s]\n", line.c_str());
    }
    return 0;
}
