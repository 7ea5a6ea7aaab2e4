/*
 * Splits the search path at its colons and tests one joined candidate after another with stat and
 * access, so the earliest matching folder wins.
 */
#include "yrsa_YrsaBaseUtils/sysio/path_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sysio {

namespace {

std::string search_path() {
    // A PATH set but empty is returned as is, not replaced by the default, and the lookup then
    // finds nothing.
    if (const char* path = std::getenv("PATH")) return path;
    const size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "/bin:/usr/bin";
    std::string fallback(size, '\0');
    ::confstr(_CS_PATH, fallback.data(), size);
    // confstr counts the terminating null in its size, so it is cut off here.
    fallback.resize(size - 1);
    return fallback;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    // Folders can pass X_OK too, hence the regular file test.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return {};
    const std::string folders = search_path();
    size_t begin = 0;
    while (begin <= folders.size()) {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(begin, end - begin);
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = folder;
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        // For "/bin:/usr/bin" begin goes 0, 5, 14, and 14 is past the size 13, which ends the
        // loop.
        begin = end + 1;
    }
    return {};
}

}  // namespace sysio
