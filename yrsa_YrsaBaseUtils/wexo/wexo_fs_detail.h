#pragma once

// Small helpers shared by the file object and the file utilities; not part of the library's interface.

#include <dirent.h>

#include <memory>
#include <string>

namespace wexo_detail {

constexpr char16_t kSeparator = u'/';

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a directory for listing with a close-on-exec descriptor; null when it cannot be opened.
DirHandle open_directory(const std::string& path);

// "." and "..".
inline bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the listing marks the entry as a directory; a file system that does not say is asked without following
// a final link, which is what the listing itself would report.
bool entry_is_directory(DIR* dir, const dirent& entry);

}  // namespace wexo_detail
