/*
 * Makes a private folder under a random name, and checks with lstat that a path is one.
 */
#include "PMDataCollector/private_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

std::string MakePrivateFolder(const std::string& prefix) {
    // mkdtemp overwrites the six X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(prefix.begin(), prefix.end());
    for (char c : std::string("XXXXXX")) name.push_back(c);
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name.data();
}

bool IsPrivateFolder(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
