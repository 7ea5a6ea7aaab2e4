#include "Parcelon/extraction_fixups.h"

#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace parcelon {

namespace {

std::error_code os_error() { return {errno, std::generic_category()}; }

// Moves one entry to `destination`. Renaming keeps the move on the one file system the extraction folder lives
// on, needs no second copy of the data and moves a link as a link. A folder whose name is already taken by a
// folder is merged into it entry by entry, so that files of the same path are replaced and the rest kept.
std::error_code move_entry(const std::string& source, const std::string& destination) {
    struct stat src;
    if (::lstat(source.c_str(), &src) != 0) return os_error();
    struct stat dst;
    const bool exists = ::lstat(destination.c_str(), &dst) == 0;
    if (!S_ISDIR(src.st_mode) || !exists || !S_ISDIR(dst.st_mode)) {
        if (::rename(source.c_str(), destination.c_str()) != 0) return os_error();
        return {};
    }
    int error;
    auto listing = open_dir_listing(source, error);
    if (!listing) return {error, std::generic_category()};
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(listing.get());
        if (!e) {
            if (errno != 0) return os_error();
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (auto ec = move_entry(source + "/" + name, destination + "/" + name)) return ec;
    }
    listing.reset();
    std::error_code ec;
    std::filesystem::remove_all(source, ec);
    return ec;
}

// Gives the owner the execute bit on everything below the folder open on `fd` (taken over), depth first in listing
// order. Every step works relative to the open folder and refuses links, so the walk can neither leave the tree
// nor loop through a link cycle.
std::error_code add_owner_execute_below(int fd) {
    DIR* raw = ::fdopendir(fd);
    if (!raw) {
        std::error_code ec = os_error();
        ::close(fd);
        return ec;
    }
    DirListing listing(raw);
    const int dir_fd = ::dirfd(raw);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(raw);
        if (!e) return errno != 0 ? os_error() : std::error_code{};
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return os_error();
        }
        if (S_ISREG(st.st_mode)) {
            if (::fchmodat(dir_fd, e->d_name, (st.st_mode & 07777) | S_IXUSR, 0) != 0) return os_error();
        } else if (S_ISDIR(st.st_mode)) {
            int child = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return os_error();
            if (::fchmod(child, (st.st_mode & 07777) | S_IXUSR) != 0) {
                std::error_code ec = os_error();
                ::close(child);
                return ec;
            }
            if (auto ec = add_owner_execute_below(child)) return ec;
        }
        // Links, devices, sockets and the like are passed over.
    }
}

}  // namespace

void correct_dir_structure(const std::string& folder, const std::string& subfolder) {
    log_message("correct_dir_structure() - Begin", LogKind::DebugOnly);
    const std::string source = folder + "/" + subfolder;
    int error;
    auto listing = open_dir_listing(source, error);
    log_message("correct_dir_structure() - Inside the subdir: " + source, LogKind::DebugOnly);
    if (!listing) {
        log_message("correct_dir_structure() - Failed to read the subdir content", LogKind::DebugOnly);
    } else {
        log_message("correct_dir_structure() - Extraction Path is: " + folder, LogKind::DebugOnly);
        // Names first, moves after: a listing is not read while its folder changes.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(listing.get())) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        listing.reset();
        for (const auto& name : names) {
            const std::string path = path_to_text(std::filesystem::path(source) / name);
            struct stat st;
            if (::lstat((source + "/" + name).c_str(), &st) != 0) {
                log_message("correct_dir_structure() - The path " + path + " is not a file type.", LogKind::DebugOnly);
                continue;
            }
            std::error_code ec =
                path.empty() ? std::make_error_code(std::errc::illegal_byte_sequence) : move_entry(path, folder + "/" + name);
            if (!ec) {
                log_message("correct_dir_structure() - Copying of file from " + path + " to " + folder + "/" + " success",
                            LogKind::DebugOnly);
            } else {
                log_message("correct_dir_structure() - copying of file from " + path + " to " + folder + "/" +
                                " failed. Error code is:" + ec.message(),
                            LogKind::DebugOnly);
            }
        }
    }
    log_message("correct_dir_structure() - End", LogKind::DebugOnly);
}

bool add_execute_permission(const std::string& folder) {
    log_message("add_execute_permission() - Begin", LogKind::DebugOnly);
    std::error_code ec;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) ec = os_error();
    } else if (S_ISREG(st.st_mode)) {
        if (::chmod(folder.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) ec = os_error();
    } else if (S_ISDIR(st.st_mode)) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ec = os_error();
        } else if (::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0) {
            ec = os_error();
            ::close(fd);
        } else {
            ec = add_owner_execute_below(fd);
        }
    }
    const bool failed = static_cast<bool>(ec);
    if (failed) {
        log_message("add_execute_permission() - Failed to set permissions: " + ec.message(), LogKind::DebugOnly);
    } else {
        log_message("add_execute_permission() - Successfully changed the permission of the extraction folder",
                    LogKind::DebugOnly);
    }
    log_message("add_execute_permission() - End", LogKind::DebugOnly);
    return failed;
}

}  // namespace parcelon
