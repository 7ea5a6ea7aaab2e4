// The probe with the real platform identity bridge: the brand unit talks to the simulated management controller
// in this process, set up from the file named by ZPKG_BMC_SCRIPT (see test_support/bmc_identity), and the SMBIOS
// reader reads the production paths (which a test serves from fixtures inside the namespace harness). When
// ZPKG_BMC_REQUESTS names a file, every request the controller received is written to it at exit.
#include "Parcelon/run_main.h"
#include "test_support/bmc_identity/bmc_identity.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string& requests_path() {
    static std::string path;
    return path;
}

void write_requests() { sysio::write_file(requests_path(), bmc_identity::requests_text(), 0644); }

}  // namespace

int main(int argc, char** argv) {
    bmc_sim::controller().reset();
    bmc_identity::install();
    if (const char* script = std::getenv("ZPKG_BMC_SCRIPT")) {
        std::string text, error;
        if (sysio::read_file(script, text) != 0 || !bmc_identity::apply_script(text, error)) {
            std::fprintf(stderr, "identity probe: cannot use %s: %s\n", script, error.c_str());
            return 125;
        }
    }
    if (const char* path = std::getenv("ZPKG_BMC_REQUESTS")) {
        requests_path() = path;
        std::atexit(write_requests);
    }
    return parcelon::run_main(argc, argv);
}
