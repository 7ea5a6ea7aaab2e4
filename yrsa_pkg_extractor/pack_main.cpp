// parcelon-pack: builds a package executable from an executable and a payload folder.
#include "yrsa_pkg_extractor/package_builder.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Printed to stdout when asked for and to stderr after a wrong command line. It describes what
// build_package does, so a change there may need one here.
const char* const kUsage =
    "Usage: parcelon-pack EXECUTABLE PAYLOAD_FOLDER OUTPUT\n"
    "\n"
    "Writes OUTPUT, a package executable: a copy of EXECUTABLE (a built Parcelon) followed by a ZIP archive of\n"
    "every file and folder below PAYLOAD_FOLDER. Members are Deflate-compressed and named by their path below\n"
    "PAYLOAD_FOLDER with \"/\" between folders; each folder's entries come in byte order of their names, a folder\n"
    "right before its contents. Offsets in the archive count from the first byte of OUTPUT, so the package reads\n"
    "its payload in place. The payload may hold only regular files and folders with printable ASCII names.\n"
    "OUTPUT gets mode 0755 and is replaced only once it is complete.\n"
    "\n"
    "  -h, --help   show this text\n"
    "\n"
    "Exit status: 0 when OUTPUT was written, 1 when building failed, 2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
    // Help counts only as the sole argument: "-h x" makes argc 3 and ends in the error below with
    // status 2.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The program name plus three arguments.
    if (argc != 4) {
        std::fputs("parcelon-pack: expected EXECUTABLE PAYLOAD_FOLDER OUTPUT\n\n", stderr);
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    // The builder prints nothing itself; its reason comes back in error, and a failed build gives
    // status 1, apart from the 2 for wrong usage.
    if (!parcelon::build_package(argv[1], argv[2], argv[3], error)) {
        std::fprintf(stderr, "parcelon-pack: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
