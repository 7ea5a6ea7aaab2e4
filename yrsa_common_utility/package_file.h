#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <mutex>
#include <string>

namespace parcelon {

// The running package executable: its path and the file opened read-only, filled once at start. Every reader of
// the payload archive holds the lock for the whole of its operation.
struct PackageFile {
    std::string path;   // empty when the path could not be found
    sysio::UniqueFd file;  // invalid when the executable could not be opened
};

class PackageFileGuard {
public:
    PackageFileGuard();
    PackageFile& operator*() { return *file_; }
    PackageFile* operator->() { return file_; }

private:
    std::unique_lock<std::mutex> lock_;
    PackageFile* file_;
};

// Finds the running executable through /proc/self/exe and opens it read-only, retrying for a while when the open
// fails with EPIPE. The path stays recorded whenever it was found, even when the file cannot be opened.
void open_package_file();

// The recorded path (empty when unknown), read under the lock.
std::string package_file_path();

}  // namespace parcelon
