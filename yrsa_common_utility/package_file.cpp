/*
 * Keeps one process-wide record of the running executable behind a mutex. PackageFileGuard locks
 * it for as long as the guard lives, and both functions reach the record through one.
 */
#include "yrsa_common_utility/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace parcelon {

namespace {
std::mutex g_package_mutex;
PackageFile g_package_file;

void pause_half_second() {
    timespec left{0, 500'000'000};
    // nanosleep writes the time left back into the same variable, so an interrupted pause resumes
    // and does not start over.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
}  // namespace

PackageFileGuard::PackageFileGuard() : lock_(g_package_mutex), file_(&g_package_file) {}

void open_package_file() {
    PackageFileGuard guard;
    guard->path.clear();
    guard->file.reset();
    char buffer[PATH_MAX];
    // readlink adds no terminating zero, hence the explicit length below.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return;
    // The path is kept even when the file cannot be opened: the log header names the package by it.
    guard->path.assign(buffer, static_cast<size_t>(n));
    // Twenty attempts with 19 pauses wait about 9.5 seconds at most, with the lock held
    // throughout.
    for (int attempt = 1; attempt <= 20; ++attempt) {
        int fd = ::open(guard->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            guard->file.reset(fd);
            return;
        }
        if (errno != EPIPE || attempt == 20) return;
        pause_half_second();
    }
}

std::string package_file_path() {
    PackageFileGuard guard;
    return guard->path;
}

}  // namespace parcelon
