#include "yrsa_pkg_extractor/zip_extract.h"

#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/text_codec.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

namespace parcelon::zip {

namespace {

const std::string kInvalid = "invalid Zip archive: ";
constexpr int kMaxLinksFollowed = 40;

std::string os_error(int error) { return std::strerror(error); }

// The components of a member name below the target, or nothing when the name holds a NUL byte, is absolute or
// climbs above the target.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return parts;
}

std::string join(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (const auto& p : parts) {
        if (path.empty() || path.back() != '/') path += '/';
        path += p;
    }
    return path;
}

enum class Last {
    Folder,       // every component is a folder: created when missing
    File,         // the last may be missing; a link there is followed
    LinkMember,   // the last may be missing; a link there is the member's own and is replaced, not followed
    Probe,        // nothing is created: a component that is missing (or below a file) is taken as it is named
};

// Walks the components from the root as the file system finds them. Missing folders are created on the way;
// symbolic links are followed only while their targets stay inside the root. On success `resolved` holds the
// components of the real path below the root, free of links (the last one excepted for Last::LinkMember).
bool resolve(const std::string& root, const std::vector<std::string>& parts, Last last,
             std::vector<std::string>& resolved, std::string& error) {
    std::deque<std::string> pending(parts.begin(), parts.end());
    resolved.clear();
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        const bool is_last = pending.empty();
        if (part == "..") {
            if (resolved.empty()) {
                error = kInvalid + "Symlink is not inherently safe";
                return false;
            }
            resolved.pop_back();
            continue;
        }
        std::string path = join(root, resolved);
        if (path.back() != '/') path += '/';
        path += part;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (last == Last::Probe && (errno == ENOENT || errno == ENOTDIR)) {
                resolved.push_back(std::move(part));
                continue;
            }
            if (errno != ENOENT) {
                error = os_error(errno);
                return false;
            }
            if (!is_last || last == Last::Folder) {
                if (::mkdir(path.c_str(), 0777) != 0 || ::lstat(path.c_str(), &st) != 0) {
                    error = os_error(errno);
                    return false;
                }
                // The owner must be able to fill the folder whatever the creation mask took away.
                if (::chmod(path.c_str(), (st.st_mode & 07777) | 0700) != 0) {
                    error = os_error(errno);
                    return false;
                }
            }
            resolved.push_back(std::move(part));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (is_last && last == Last::LinkMember) {
                resolved.push_back(std::move(part));
                continue;
            }
            if (++links > kMaxLinksFollowed) {
                error = kInvalid + "Extraction followed a symlink too deep";
                return false;
            }
            char buffer[PATH_MAX];
            ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
                error = kInvalid + "Invalid symlink target path";
                return false;
            }
            std::string target(buffer, static_cast<size_t>(n));
            std::vector<std::string> link_parts;
            if (target.front() == '/') {
                // An absolute target is acceptable only when it names a place inside the root.
                const std::string prefix = root.back() == '/' ? root : root + "/";
                if (target != root && target.compare(0, prefix.size(), prefix) != 0) {
                    error = kInvalid + "Symlink is not inherently safe";
                    return false;
                }
                resolved.clear();
                target = target == root ? std::string() : target.substr(prefix.size());
            }
            size_t start = 0;
            while (start <= target.size()) {
                size_t end = target.find('/', start);
                if (end == std::string::npos) end = target.size();
                std::string piece = target.substr(start, end - start);
                // Empty and "." pieces would make the piece before them look like it was not the last.
                if (!piece.empty() && piece != ".") link_parts.push_back(std::move(piece));
                start = end + 1;
            }
            pending.insert(pending.begin(), link_parts.begin(), link_parts.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode) && last != Last::Probe && (!is_last || last == Last::Folder)) {
            error = os_error(ENOTDIR);
            return false;
        }
        resolved.push_back(std::move(part));
    }
    return true;
}

// Refuses a link whose target, read from the link's own folder (`folder`, real components below the root), leads
// out of the root, through whatever links it meets on the way. A link that leaves is refused even though the
// extraction never writes through it: every later step (the module folder's fix-ups, the payload relocation, the
// device module itself) works in this tree and would follow it.
bool link_stays_inside(const std::string& root, const std::vector<std::string>& folder, const std::string& target,
                       std::string& error) {
    std::vector<std::string> parts;
    std::string_view rest = target;
    if (!rest.empty() && rest.front() == '/') {
        const std::string prefix = root.back() == '/' ? root : root + "/";
        if (target != root && target.compare(0, prefix.size(), prefix) != 0) {
            error = kInvalid + "Symlink is not inherently safe";
            return false;
        }
        rest = target == root ? std::string_view() : rest.substr(prefix.size());
    } else {
        parts = folder;
    }
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view piece = rest.substr(start, end - start);
        if (!piece.empty() && piece != ".") parts.emplace_back(piece);
        start = end + 1;
    }
    std::vector<std::string> resolved;
    return resolve(root, parts, Last::Probe, resolved, error);
}

bool write_member(ZipMemberReader& reader, const std::string& path, std::string& error) {
    sysio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        error = os_error(errno);
        return false;
    }
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        ptrdiff_t n = reader.read(buffer.data(), buffer.size());
        if (n < 0) {
            error = reader.error();
            return false;
        }
        if (n == 0) break;
        const char* p = buffer.data();
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            ssize_t w = ::write(fd.get(), p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                error = os_error(errno);
                return false;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    if (::close(fd.release()) != 0) {
        error = os_error(errno);
        return false;
    }
    return true;
}

struct MadeLink {
    std::vector<std::string> folder;  // real components of the link's folder below the root
    std::string path;
};

// Writes the members in central-directory order, up to the first failure. `links` gets every link made and `modes`
// the permission bits still to set, whether it ends well or not.
bool write_members(const ZipArchive& archive, const std::string& root, std::vector<MadeLink>& links,
                   std::vector<std::pair<std::string, uint32_t>>& modes, std::string& error,
                   const sysio::StopSignal* stop) {
    const auto& entries = archive.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        if (stop != nullptr && stop->signal() != 0) {
            error = std::string("Stopped by ") + sysio::signal_name(stop->signal()) + " before " + e.name;
            return false;
        }
        const bool folder = e.is_directory();
        std::string_view name = e.name;
        // Absolute whatever follows ("/", "//x/"): checked before a folder's trailing slashes go, which would
        // leave "/" as an empty name that reads as the target itself.
        if (!name.empty() && name.front() == '/') {
            error = kInvalid + "Invalid file path";
            return false;
        }
        if (folder) {
            while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
        }
        auto parts = safe_components(folder && name.empty() ? std::string_view(".") : name);
        if (!parts || (!folder && parts->empty())) {
            error = kInvalid + "Invalid file path";
            return false;
        }
        std::vector<std::string> resolved;
        if (folder) {
            if (!resolve(root, *parts, Last::Folder, resolved, error)) return false;
        } else if (e.is_symlink()) {
            if (!resolve(root, *parts, Last::LinkMember, resolved, error)) return false;
            auto reader = archive.open_member(i, error);
            if (!reader) return false;
            if (e.uncompressed_size >= PATH_MAX) {
                error = kInvalid + "Invalid symlink target path";
                return false;
            }
            std::string link_target;
            if (!reader->read_all(link_target)) {
                error = reader->error();
                return false;
            }
            if (!parcelon::is_valid_utf8(link_target)) {
                error = kInvalid + "Invalid UTF-8 as symlink target";
                return false;
            }
            const std::string path = join(root, resolved);
            MadeLink made{std::vector<std::string>(resolved.begin(), resolved.end() - 1), path};
            if (!link_stays_inside(root, made.folder, link_target, error)) return false;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    error = os_error(EISDIR);
                    return false;
                }
                if (::unlink(path.c_str()) != 0) {
                    error = os_error(errno);
                    return false;
                }
            }
            if (::symlink(link_target.c_str(), path.c_str()) != 0) {
                error = os_error(errno);
                return false;
            }
            links.push_back(std::move(made));
            continue;  // a link has no permission bits of its own to set
        } else {
            if (!resolve(root, *parts, Last::File, resolved, error)) return false;
            auto reader = archive.open_member(i, error);
            if (!reader) return false;
            if (!write_member(*reader, join(root, resolved), error)) return false;
        }
        // A folder member that names the target itself ("./", "x/../") leaves it alone: the target keeps the mode
        // its creator gave it.
        if (auto mode = e.unix_mode(); mode && !resolved.empty()) modes.emplace_back(join(root, resolved), *mode);
    }
    return true;
}

// A member written later may have turned a name that a link passes through into a link of its own ("a" -> "b/../x"
// checked while "b" was missing, then "b" -> "."): only the tree as it stands shows where each link leads. Every
// link made that now leads out, or can no longer be read, is removed, so that what stays of the extraction, whole
// or failed, leads nowhere outside; false with the first reason when there was one. All are judged before any is
// removed: a link that passes through a removed one led out through it, and is removed with it.
bool remove_links_leading_out(const std::string& root, const std::vector<MadeLink>& links, std::string& error) {
    std::vector<const MadeLink*> leading_out;
    for (const MadeLink& made : links) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(made.path.c_str(), buffer, sizeof buffer);
        if (n < 0 && (errno == EINVAL || errno == ENOENT)) continue;  // a later member took the name
        std::string reason;
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) {
            reason = kInvalid + "Invalid symlink target path";
        } else if (link_stays_inside(root, made.folder, std::string(buffer, static_cast<size_t>(n)), reason)) {
            continue;
        }
        if (error.empty()) error = reason;
        leading_out.push_back(&made);
    }
    for (const MadeLink* made : leading_out) {
        if (::unlink(made->path.c_str()) != 0 && errno != ENOENT && error.empty()) error = os_error(errno);
    }
    return leading_out.empty();
}

}  // namespace

bool extract_all(const ZipArchive& archive, const std::string& target, std::string& error,
                 const sysio::StopSignal* stop) {
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) {
        error = kInvalid + "Invalid base path";
        return false;
    }
    const std::string root = real;
    std::free(real);

    std::vector<std::pair<std::string, uint32_t>> modes;
    std::vector<MadeLink> links;
    const bool written = write_members(archive, root, links, modes, error, stop);
    // On every way out, the first failure's reason stays the one reported.
    std::string link_error;
    const bool inside = remove_links_leading_out(root, links, link_error);
    if (!written) return false;
    if (!inside) {
        error = link_error;
        return false;
    }

    // Deepest first, so that a folder closed to its owner is closed only after everything in it was set.
    std::sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [path, mode] : modes) {
        // Extracted files are run and read by root: permission bits only, so no member can leave a setuid or
        // setgid program behind (nor a sticky folder), and none writable by others.
        if (::fchmodat(AT_FDCWD, path.c_str(), mode & 0755, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == EOPNOTSUPP) continue;  // a link now stands there; it is not followed
            error = os_error(errno);
            return false;
        }
    }
    return true;
}

bool find_links_leading_out(const std::string& root, std::vector<std::string>& leading_out, std::string& error) {
    leading_out.clear();
    error.clear();
    // Absolute targets are judged against the real path, as the extraction does.
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) {
        error = os_error(errno);
        return false;
    }
    const std::string real_root = real;
    std::free(real);
    auto note = [&error](const std::string& reason) {
        if (error.empty()) error = reason;
    };
    // Folders still to list, as real components below the root: no folder is held open while another is listed,
    // however deep the tree.
    std::vector<std::vector<std::string>> pending{{}};
    while (!pending.empty()) {
        const std::vector<std::string> folder = std::move(pending.back());
        pending.pop_back();
        int open_error = 0;
        DirListing listing = open_real_dir_at(AT_FDCWD, join(real_root, folder), open_error);
        std::vector<std::string> names;
        if (!listing || !read_dir_names(listing.get(), names)) {
            note(os_error(listing ? errno : open_error));
            continue;
        }
        const int fd = ::dirfd(listing.get());
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) note(os_error(errno));
                continue;
            }
            std::vector<std::string> path = folder;
            path.push_back(name);
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(std::move(path));
                continue;
            }
            if (!S_ISLNK(st.st_mode)) continue;
            char buffer[PATH_MAX];
            const ssize_t n = ::readlinkat(fd, name.c_str(), buffer, sizeof buffer);
            std::string unused;
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer ||
                !link_stays_inside(real_root, folder, std::string(buffer, static_cast<size_t>(n)), unused)) {
                std::string relative;
                for (const std::string& part : path) relative += (relative.empty() ? "" : "/") + part;
                leading_out.push_back(std::move(relative));
            }
        }
    }
    return error.empty();
}

}  // namespace parcelon::zip
