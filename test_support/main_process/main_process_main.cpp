#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zpkg-main-process PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (const int error = sysio::announce_main_process(); error != 0) {
        std::fprintf(stderr, "zpkg-main-process: could not make itself known: %s\n", std::strerror(error));
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zpkg-main-process: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
