#pragma once

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace parcelon {

// Permission set of create_secure_directory.
enum class DirMode : uint8_t {
    OwnerOnlySticky = 0,  // 0o1700: the temporary extraction folder
    SharedSticky = 1,     // 0o1755: the --extract target folder
    Public = 2,           // 0o755: the log folders
};

mode_t dir_mode_bits(DirMode kind);

// True when the folder exists or was created with every missing parent in the kind's mode (less the umask).
// Prints its refusals of a regular file and of a symbolic link to a folder on standard output.
bool create_secure_directory(const std::string& path, DirMode kind);

// True when the folder can be listed and holds no entry.
bool is_dir_empty(const std::string& path);

// Appends every file below the folder, depth first in listing order, to the list. A symbolic link is listed as
// an entry of its own and never walked into, so a link cycle cannot make the walk endless.
// Returns 0, or -1 when the folder or one of its own entries could not be read.
int32_t list_files_recursive(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list);

struct DirCloser {
    void operator()(DIR* d) const {
        if (d) ::closedir(d);
    }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

// Opens a folder listing (close-on-exec); on failure returns null and sets `error` to the errno.
DirListing open_dir_listing(const std::string& path, int& error);

// Opens `name` (relative to the folder open on `dirfd`, or AT_FDCWD) for listing only when it is a real folder:
// a symbolic link there is never followed (O_NOFOLLOW | O_DIRECTORY). Null with the errno otherwise (ELOOP for a
// link, ENOTDIR, ENOENT).
DirListing open_real_dir_at(int dirfd, const std::string& name, int& error);

// The entry names of a listing, "." and ".." left out, in listing order; false when the listing could not be read
// to its end.
bool read_dir_names(DIR* dir, std::vector<std::string>& names);

// Removes the entry `name` of the folder open on `dirfd`, with everything below it when it is a folder. Links are
// removed themselves, never followed; the walk holds every folder open, so no path is looked up twice.
std::error_code remove_tree_at(int dirfd, const std::string& name);

struct ContainsResult {
    bool contains = false;
    int error = 0;  // errno of a failed open or read; `contains` is false then
};

// Whether a UTF-16 file (byte-order mark first) contains the text, ignoring ASCII letter case.
ContainsResult file_contains_text(const std::string& path, const std::string& text);

}  // namespace parcelon
