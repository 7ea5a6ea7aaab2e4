#include "Parcelon/payload_relocation.h"

#include "Parcelon/extraction_fixups.h"
#include "Parcelon/rollback.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace parcelon {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPayloadDir = "payload";
constexpr size_t kPayloadPrefixLength = 8;  // "payload/"

void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// Moves the tree of the folder `name` (open below `from`) to the same name below `to`, creating the folders missing
// there; `shown` is the target's path for the error text. A file already at its place is never replaced: the move
// stops with "Path "<target>" exists". Entries are judged without following links and moved by renaming, so a link
// moves as a link and nothing is taken from, or put into, a folder a link leads to. What was moved before a
// failure stays moved; at the end the emptied source tree is removed.
std::optional<std::string> move_tree(int from, int to, const std::string& name, const std::string& shown) {
    struct stat st;
    if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::mkdirat(to, name.c_str(), 0777) != 0) return std::generic_category().message(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        return "Path " + debug_quote(shown) + " exists";
    }
    int error = 0;
    DirListing source = open_real_dir_at(from, name, error);
    if (!source) return std::generic_category().message(error);
    DirListing target = open_real_dir_at(to, name, error);
    if (!target) return std::generic_category().message(error);
    std::vector<std::string> names;
    if (!read_dir_names(source.get(), names)) return std::generic_category().message(errno);
    const int source_fd = ::dirfd(source.get()), target_fd = ::dirfd(target.get());
    for (const auto& entry : names) {
        const std::string entry_shown = shown + "/" + entry;
        if (::fstatat(source_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::generic_category().message(errno);
        if (S_ISDIR(st.st_mode)) {
            if (auto failure = move_tree(source_fd, target_fd, entry, entry_shown)) return failure;
            continue;
        }
        if (::fstatat(target_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return "Path " + debug_quote(entry_shown) + " exists";
        if (::renameat(source_fd, entry.c_str(), target_fd, entry.c_str()) != 0)
            return std::generic_category().message(errno);
    }
    source.reset();
    if (auto ec = remove_tree_at(from, name)) return ec.message();
    return std::nullopt;
}

}  // namespace

bool move_payload_dir(const std::string& folder) {
    debug("move_payload_dir() - Begin");
    const std::string payload = folder + "/" + kPayloadDir;
    int error = 0;
    // A payload "folder" that is a link leads somewhere else: nothing there is the payload's to move or remove.
    DirListing listing = open_real_dir_at(AT_FDCWD, payload, error);
    sysio::UniqueFd top(listing ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!listing || !top) {
        debug("move_payload_dir() - Failed to read the subdir content");
        debug("move_payload_dir() - End");
        return true;
    }
    // Names first: the moves below change the folder being listed.
    std::vector<std::string> names;
    (void)read_dir_names(listing.get(), names);
    const int from = ::dirfd(listing.get());

    bool moved_all = true;
    for (const auto& name : names) {
        const std::string entry = payload + "/" + name;
        const std::string entry_text = is_valid_utf8(entry) ? entry : std::string();
        struct stat st;
        if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            debug("move_payload_dir() - The path " + entry_text + " is not a file type.");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const std::string shown = utf8_lossy(entry);
            debug("move_payload_dir() - Moving " + shown);
            if (auto failure = move_tree(from, top.get(), name, folder + "/" + name)) {
                debug("move_payload_dir() - Move subdir from " + shown + " to " + folder +
                      " failed. Error code is:" + *failure);
                moved_all = false;
                break;
            }
            continue;
        }
        const std::string target = folder + "/" + name;
        if (::renameat(from, name.c_str(), top.get(), name.c_str()) != 0) {
            debug("move_payload_dir() - Move file from " + entry_text + " to " + utf8_lossy(target) +
                  " failed. Error code is:" + std::strerror(errno));
            moved_all = false;
        }
    }

    listing.reset();
    if (auto ec = remove_tree_at(top.get(), kPayloadDir))
        debug("move_payload_dir() - Remove dir " + payload + " Failed. Error code is:" + ec.message());
    remove_links_leading_out(folder, "move_payload_dir()");
    debug("move_payload_dir() - End");
    return moved_all;
}

namespace {

// A payload entry that is a link (or a file) is no payload folder: its listing would name, and its copy bring in,
// whatever the link leads to. It is taken as an unreadable folder.
bool is_linked_or_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

bool relocate_payload_dir(RunController& controller, bool relocate) {
    std::vector<fs::path> files;
    const int32_t listed = is_linked_or_file(kPayloadDir) ? -1 : list_files_recursive(kPayloadDir, files);
    for (auto& file : files) controller.payload_files.push_back(file.string());
    // A payload folder that could not be read in full gives no list at all: a partial one would roll back part.
    if (listed == -1) controller.payload_files.clear();
    if (!relocate) return false;

    for (auto& entry : controller.payload_files) {
        entry.erase(0, std::min(entry.size(), kPayloadPrefixLength));
        debug("vector::" + entry);
    }
    const std::string& folder = controller.extraction_folder;
    if (get_is_system_tarsel_or_higher()) {
        debug("System is Tarsel Copying the contents of the payload directory.");
        const std::string payload = folder + "/" + kPayloadDir;
        if (!is_linked_or_file(payload) && copy_dir(payload, folder)) {
            debug("Copy the contents of the payload directory failed.");
            return true;
        }
        return false;
    }
    if (!move_payload_dir(folder)) {
        debug("Moving the contents of the payload directory failed.");
        return true;
    }
    return false;
}

}  // namespace parcelon
