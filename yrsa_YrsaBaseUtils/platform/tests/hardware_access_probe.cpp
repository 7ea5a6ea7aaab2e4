// Runs hardware-access operations in order, one per argument, and prints each result on its own line, so tests
// can run the real install script from a package-like folder inside the namespace harness.
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "installed") {
            std::puts(CPlatformLayer::isZarnInstalled() ? "true" : "false");
        } else if (op == "install") {
            std::printf("%d\n", CPlatformLayer::InstallZarn());
        } else if (op == "uninstall") {
            std::printf("%d\n", CPlatformLayer::UninstallZarn());
        } else if (op == "blocklisted") {
            std::puts(CPlatformLayer::isUSBblocklisted() ? "true" : "false");
        } else if (op == "unload") {
            CPlatformLayer::unloadUSB();
            std::puts("unloaded");
        } else {
            return 2;
        }
    }
    return 0;
}
