// Prints what the platform layer reports from inside a separate process, so tests can run it from a copied
// location or another working folder.
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string what = argv[1];
    std::string answer;
    if (what == "procdir") {
        answer = CPlatformLayer::getCurrentProcessDirectory();
    } else if (what == "cwd") {
        answer = CPlatformLayer::getCurrentDirectory();
    } else {
        return 2;
    }
    std::fputs(answer.c_str(), stdout);
    return 0;
}
