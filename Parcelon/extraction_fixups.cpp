#include "Parcelon/extraction_fixups.h"

#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/zip_extract.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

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

// Moves the entry `name` of the folder open on `from` to the same name in the folder open on `to`. Renaming keeps
// the move on the one file system the extraction folder lives on, needs no second copy of the data and moves a
// link as a link. A folder whose name is already taken by a folder is merged into it entry by entry, so that files
// of the same path are replaced and the rest kept. Every step works on open folders and judges entries without
// following links, so no entry is ever taken from, or put into, a folder that a link leads to.
std::error_code move_entry(int from, int to, const std::string& name) {
    struct stat src;
    if (::fstatat(from, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    struct stat dst;
    const bool exists = ::fstatat(to, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
    if (!S_ISDIR(src.st_mode) || !exists || !S_ISDIR(dst.st_mode)) {
        if (::renameat(from, name.c_str(), to, name.c_str()) != 0) return os_error();
        return {};
    }
    int error;
    DirListing source = open_real_dir_at(from, name, error);
    if (!source) return {error, std::generic_category()};
    DirListing target = open_real_dir_at(to, name, error);
    if (!target) return {error, std::generic_category()};
    std::vector<std::string> names;
    if (!read_dir_names(source.get(), names)) return os_error();
    for (const auto& entry : names) {
        if (auto ec = move_entry(::dirfd(source.get()), ::dirfd(target.get()), entry)) return ec;
    }
    source.reset();
    return remove_tree_at(from, name);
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
    // The subfolder comes out of the payload: when it is a link, whatever folder it leads to is no part of the
    // extraction, and its files must stay where they are.
    DirListing listing = open_real_dir_at(AT_FDCWD, source, error);
    sysio::UniqueFd top(listing ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    log_message("correct_dir_structure() - Inside the subdir: " + source, LogKind::DebugOnly);
    if (!listing || !top) {
        log_message("correct_dir_structure() - Failed to read the subdir content", LogKind::DebugOnly);
    } else {
        log_message("correct_dir_structure() - Extraction Path is: " + folder, LogKind::DebugOnly);
        // Names first, moves after: a listing is not read while its folder changes.
        std::vector<std::string> names;
        (void)read_dir_names(listing.get(), names);
        const int from = ::dirfd(listing.get());
        for (const auto& name : names) {
            const std::string path = path_to_text(std::filesystem::path(source) / name);
            struct stat st;
            if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                log_message("correct_dir_structure() - The path " + path + " is not a file type.", LogKind::DebugOnly);
                continue;
            }
            std::error_code ec = path.empty() ? std::make_error_code(std::errc::illegal_byte_sequence)
                                              : move_entry(from, top.get(), name);
            if (!ec) {
                log_message("correct_dir_structure() - Copying of file from " + path + " to " + folder + "/" + " success",
                            LogKind::DebugOnly);
            } else {
                log_message("correct_dir_structure() - copying of file from " + path + " to " + folder + "/" +
                                " failed. Error code is:" + ec.message(),
                            LogKind::DebugOnly);
            }
        }
        remove_links_leading_out(folder, "correct_dir_structure()");
    }
    log_message("correct_dir_structure() - End", LogKind::DebugOnly);
}

void remove_links_leading_out(const std::string& folder, const std::string& step) {
    // Removing a link changes where the paths through it lead: judge the tree again until it holds none to remove.
    for (bool removed = true; removed;) {
        removed = false;
        std::vector<std::string> leading_out;
        std::string error;
        if (!zip::find_links_leading_out(folder, leading_out, error))
            log_message(step + " - Failed to check the links of " + utf8_lossy(folder) + ". Error code is:" + error,
                        LogKind::DebugOnly);
        for (const std::string& link : leading_out) {
            const std::string path = folder + "/" + link;
            if (::unlink(path.c_str()) != 0) {
                log_message(step + " - Failed to remove the link " + utf8_lossy(path) + ", which leads out of " +
                                utf8_lossy(folder) + ". Error code is:" + std::strerror(errno),
                            LogKind::DebugOnly);
                continue;
            }
            removed = true;
            log_message(step + " - Removed the link " + utf8_lossy(path) + ": it leads out of " + utf8_lossy(folder),
                        LogKind::DebugOnly);
        }
    }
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
