// Points the process's package file at a file for one test and empties it again afterwards.
#pragma once

#include "yrsa_common_utility/package_file.h"

#include <fcntl.h>

#include <string>

namespace zpkg_test {

class ScopedPackageFile {
public:
    explicit ScopedPackageFile(const std::string& path) {
        parcelon::PackageFileGuard package;
        package->path = path;
        package->file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ~ScopedPackageFile() {
        parcelon::PackageFileGuard package;
        package->path.clear();
        package->file.reset();
    }
    ScopedPackageFile(const ScopedPackageFile&) = delete;
    ScopedPackageFile& operator=(const ScopedPackageFile&) = delete;
};

}  // namespace zpkg_test
