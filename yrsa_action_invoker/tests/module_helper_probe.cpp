// module_helper_probe PROGRAM [ARGUMENT...]
// Stands for the device module in a test of its run: it makes itself known to the package as an update, as the module
// does first thing, runs PROGRAM through the command runner as the module runs a payload's install or uninstall
// script (in a process group of its own, its output passed on), records its own normal end and exits with PROGRAM's
// exit code (1 when it did not exit).
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: module_helper_probe PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (const int error = sysio::announce_main_process({"update"}, std::nullopt); error != 0) {
        std::fprintf(stderr, "module_helper_probe: could not make itself known: %s\n", std::strerror(error));
        return 1;
    }
    const int status = CurrentCommandRunner().RunProgram(std::vector<std::string>(argv + 1, argv + argc));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    (void)sysio::record_main_fact(sysio::main_end_line(code << 8));
    return code;
}
