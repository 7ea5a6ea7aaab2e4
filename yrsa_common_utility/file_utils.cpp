/*
 * Creates, lists, removes and searches files and folders through direct POSIX calls. The listing
 * functions share listing_at, which turns a path or a name below an open folder into an owned
 * directory stream. Removal works relative to open folders, and the recursive listing checks its
 * entries the same way. Failures come back as a bool, a status or an errno value, depending on the
 * function.
 */
#include "yrsa_common_utility/file_utils.h"

#include "yrsa_common_utility/text_codec.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace parcelon {

mode_t dir_mode_bits(DirMode kind) {
    switch (kind) {
    case DirMode::OwnerOnlySticky: return 01700;
    case DirMode::SharedSticky: return 01755;
    case DirMode::Public: return 0755;
    }
    return 0700;
}

namespace {

// For "/a/b" the loop skips the empty part before the first slash, then makes "/a" and "/a/b". A
// part that already exists is accepted only when it is a folder or a link to one, and its mode
// stays as it is.
bool make_dirs(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    // Walk down from the root so every missing parent gets the same mode.
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty() || partial == "." || partial == "..") continue;
        if (::mkdir(partial.c_str(), mode) != 0) {
            if (errno != EEXIST) return false;
            struct stat st;
            if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
    }
    // Settles paths such as ".", for which the loop skips every part and calls no mkdir.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool create_secure_directory(const std::string& path, DirMode kind) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            std::printf("File already exists: %s\n", path.c_str());
            std::fflush(stdout);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // stat follows links, so a link to a folder looks like a folder above; lstat looks at
            // the entry itself.
            struct stat own;
            if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
                std::printf("Security risk; directory is a symbolic link: %s\n", path.c_str());
                std::fflush(stdout);
                return false;
            }
            return true;
        }
    }
    // Reached when stat fails or finds something other than a regular file or folder; make_dirs
    // then refuses whatever exists and is no folder.
    return make_dirs(path, dir_mode_bits(kind));
}

namespace {

DirListing listing_at(int dirfd, const std::string& name, int extra_flags, int& error) {
    error = 0;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // errno is saved first because close may change it. The descriptor is closed by hand only
        // here: once fdopendir succeeds, the stream owns it.
        error = errno;
        ::close(fd);
        return nullptr;
    }
    return DirListing(dir);
}

}  // namespace

DirListing open_dir_listing(const std::string& path, int& error) { return listing_at(AT_FDCWD, path, 0, error); }

DirListing open_real_dir_at(int dirfd, const std::string& name, int& error) {
    return listing_at(dirfd, name, O_NOFOLLOW, error);
}

bool read_dir_names(DIR* dir, std::vector<std::string>& names) {
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it has to be cleared before the call.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) return errno == 0;
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
}

std::error_code remove_tree_at(int dirfd, const std::string& name) {
    auto os_error = [] { return std::error_code(errno, std::generic_category()); };
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0 ? std::error_code{} : os_error();
    int error;
    DirListing listing = open_real_dir_at(dirfd, name, error);
    if (!listing) return {error, std::generic_category()};
    // The names are collected before anything is deleted, so the listing is not read while its
    // folder changes.
    std::vector<std::string> names;
    if (!read_dir_names(listing.get(), names)) return os_error();
    for (const auto& entry : names) {
        // The first failure ends the removal, and whatever has not been removed by then stays.
        // Each level of the recursion holds one descriptor open.
        if (auto ec = remove_tree_at(::dirfd(listing.get()), entry)) return ec;
    }
    listing.reset();
    return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code{} : os_error();
}

bool is_dir_empty(const std::string& path) {
    int error;
    auto dir = open_dir_listing(path, error);
    // A folder that cannot be opened counts as not empty, as does one whose reading fails below,
    // so true means emptiness was seen.
    if (!dir) return false;
    errno = 0;
    while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") return false;
    }
    return errno == 0;
}

int32_t list_files_recursive(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list) {
    int error;
    auto dir = open_dir_listing(folder.string(), error);
    if (!dir) return -1;
    int32_t status = 0;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) status = -1;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::filesystem::path entry = folder / utf8_lossy(name);
        struct stat st;
        // An entry that cannot be examined makes the result -1, but the walk goes on with the
        // rest.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            status = -1;
            continue;
        }
        // The walk goes down by the raw name, since a name altered by the lossy conversion would
        // not open. A failure further down is not passed up into this status.
        if (S_ISDIR(st.st_mode)) {
            (void)list_files_recursive(folder / name, list);
        } else {
            list.push_back(entry);
        }
    }
    return status;
}

ContainsResult file_contains_text(const std::string& path, const std::string& text) {
    ContainsResult result;
    std::string bytes;
    if (int e = sysio::read_file(path, bytes)) {
        result.error = e;
        return result;
    }
    auto decoded = decode_utf16_with_bom(bytes, false);
    // Both sides are lowered after decoding, so "usb_nic" in the file matches "USB_NIC".
    result.contains = ascii_lower(decoded.text).find(ascii_lower(text)) != std::string::npos;
    return result;
}

}  // namespace parcelon
