/*
 * Hands the arguments, without the program name, to RunWexoIpmiRaw and returns its status.
 */
#include "yrsa_wexoipmi/tools/raw_request.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return RunWexoIpmiRaw(args, std::cout, std::cerr);
}
