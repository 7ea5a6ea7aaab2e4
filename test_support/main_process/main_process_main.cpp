#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The mode a device module records for the same arguments ("-u" update, "-i" inventory), unless ZPKG_MAIN_MODE names
// it (words separated by blanks; set and empty: no work at all, as a version check).
std::vector<std::string> mode_of(int argc, char* argv[]) {
    std::vector<std::string> mode;
    if (const char* given = std::getenv("ZPKG_MAIN_MODE")) {
        std::string_view words = given;
        while (!words.empty()) {
            const size_t blank = words.find(' ');
            if (blank != 0) mode.emplace_back(words.substr(0, blank));
            words.remove_prefix(blank == std::string_view::npos ? words.size() : blank + 1);
        }
        return mode;
    }
    bool inventory = false, update = false;
    for (int i = 1; i < argc; ++i) {
        inventory = inventory || std::strcmp(argv[i], "-i") == 0;
        update = update || std::strcmp(argv[i], "-u") == 0;
    }
    if (inventory) mode.emplace_back("inventory");
    if (update) mode.emplace_back("update");
    return mode;
}

// Where a device module would write its document for the same arguments: after the last "-o"; none: its standard
// output.
std::optional<std::string> output_of(int argc, char* argv[]) {
    std::optional<std::string> output;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-o") == 0) output = argv[++i];
    }
    if (output && output->empty()) output.reset();
    return output;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zpkg-main-process PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (const int error = sysio::announce_main_process(mode_of(argc, argv), output_of(argc, argv)); error != 0) {
        std::fprintf(stderr, "zpkg-main-process: could not make itself known: %s\n", std::strerror(error));
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zpkg-main-process: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
