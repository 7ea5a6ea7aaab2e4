#include "Parcelon/payload_relocation.h"

#include "Parcelon/rollback.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_lockdown_mgr/controller_requests.h"
#include "yrsa_logger/package_log.h"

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

// Moves the files of `source` below `target`, creating the folders missing there. A file already at its place is
// never replaced: the move stops with "Path "<target>" exists". What was moved before a failure stays moved.
std::optional<std::string> move_tree_contents(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 && ::mkdir(target.c_str(), 0777) != 0)
        return std::generic_category().message(errno);
    fs::directory_iterator it(source, ec);
    if (ec) return ec.message();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        if (fs::is_directory(from, ec)) {
            if (auto error = move_tree_contents(from, to)) return error;
            continue;
        }
        if (::lstat(to.c_str(), &st) == 0) return "Path " + debug_quote(to.string()) + " exists";
        if (!fs::copy_file(from, to, fs::copy_options::none, ec)) return ec.message();
        if (!fs::remove(from, ec)) return ec ? ec.message() : std::string("No such file or directory");
    }
    if (ec) return ec.message();
    return std::nullopt;
}

std::optional<std::string> move_tree(const fs::path& source, const fs::path& target) {
    if (auto error = move_tree_contents(source, target)) return error;
    std::error_code ec;
    fs::remove_all(source, ec);
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

bool move_payload_dir(const std::string& folder) {
    debug("move_payload_dir() - Begin");
    const std::string payload = folder + "/" + kPayloadDir;
    int error = 0;
    DirListing listing = open_dir_listing(payload, error);
    if (!listing) {
        debug("move_payload_dir() - Failed to read the subdir content");
        debug("move_payload_dir() - End");
        return true;
    }
    // Names first: the moves below change the folder being listed.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(listing.get());
        if (!e) break;
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    listing.reset();

    bool moved_all = true;
    for (const auto& name : names) {
        const std::string entry = payload + "/" + name;
        const std::string entry_text = is_valid_utf8(entry) ? entry : std::string();
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0) {
            debug("move_payload_dir() - The path " + entry_text + " is not a file type.");
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(entry, ec)) {
            const std::string shown = utf8_lossy(entry);
            debug("move_payload_dir() - Moving " + shown);
            if (auto failure = move_tree(entry, folder + "/" + name)) {
                debug("move_payload_dir() - Move subdir from " + shown + " to " + folder +
                      " failed. Error code is:" + *failure);
                moved_all = false;
                break;
            }
            continue;
        }
        const std::string target = folder + "/" + name;
        if (::rename(entry.c_str(), target.c_str()) != 0) {
            debug("move_payload_dir() - Move file from " + entry_text + " to " + utf8_lossy(target) +
                  " failed. Error code is:" + std::strerror(errno));
            moved_all = false;
        }
    }

    std::error_code ec;
    fs::remove_all(payload, ec);
    if (ec) debug("move_payload_dir() - Remove dir " + payload + " Failed. Error code is:" + ec.message());
    debug("move_payload_dir() - End");
    return moved_all;
}

bool relocate_payload_dir(RunController& controller, bool relocate) {
    std::vector<fs::path> files;
    const int32_t listed = list_files_recursive(kPayloadDir, files);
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
        if (copy_dir(folder + "/" + kPayloadDir, folder)) {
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
