/*
 * Picks the folder the run unpacks into, creates the temporary one and checks that its file system
 * has room for the payload. One helper decides between the two base folders for both the space
 * check and the folder creation, so both judge by the same rule. compuate_space_and_extract only
 * chooses, names and creates the folder; the space check is a separate call that takes the folder
 * from its caller. Sizes are compared in whole MiB, and a figure that could not be read is marked
 * as not obtained.
 */
#include "Parcelon/extract.h"

#include "yrsa_common_utility/file_utils.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace parcelon {

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMarginMiB = 6;
constexpr const char* kTmpBase = "/tmp";
constexpr const char* kOptBase = "/opt/zorv";

std::vector<std::string> split_whitespace(const std::string& line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        // Trailing whitespace leaves start at the end of the line; the test keeps that from adding
        // an empty field.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= keeps the empty part after a final comma: "rw," gives "rw" and "". The loop ends
    // because start then becomes size + 1.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + items[i] + "\"";
    }
    return text + "]";
}

// Carries the reasons along with the choice, so that the choosing itself logs nothing and each
// caller decides what to report.
struct TemporaryBase {
    std::string base;
    bool mounts_unreadable = false;
    std::optional<std::vector<std::string>> noexec_options;  // the options of the line mounting /tmp "noexec"
};

TemporaryBase choose_temporary_base(const std::string& mounts_file, const std::string& tmp_folder) {
    TemporaryBase choice;
    bool noexec = false;
    std::ifstream mounts(mounts_file);
    if (!mounts) {
        choice.mounts_unreadable = true;
        // An unreadable table counts as noexec, which leads to kOptBase. The loop below is then
        // skipped, so noexec_options stays unset.
        noexec = true;
    }
    std::string line;
    while (mounts && std::getline(mounts, line)) {
        // A cheap filter before splitting. It also lets "/var/tmp" through, so the mount point is
        // compared exactly below.
        if (!is_valid_utf8(line) || line.find("/tmp") == std::string::npos) continue;
        auto fields = split_whitespace(line);
        // In "tmpfs /tmp tmpfs rw,noexec 0 0" field 1 is the mount point and field 3 the option
        // list.
        if (fields.size() < 4 || fields[1] != "/tmp") continue;
        auto options = split_commas(fields[3]);
        for (const auto& option : options)
            if (option == "noexec") noexec = true;
        if (noexec) choice.noexec_options = std::move(options);
        // The first line that mounts /tmp decides.
        break;
    }
    struct stat st;
    // Any one of the three execute bits is enough; a folder that cannot be examined is turned down
    // like one without them.
    const bool use_tmp = !noexec && ::stat(tmp_folder.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    choice.base = use_tmp ? kTmpBase : kOptBase;
    return choice;
}

std::string new_uuid_text() {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text has 36 characters, plus the terminating null.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace

SpaceFigure get_qulm_size() {
    log_message("get_qulm_size() - Begin", LogKind::DebugOnly);
    SpaceFigure size;
    {
        // The archive below reads through the raw pointer of this guard's file. It sits in an
        // inner scope, so it is destroyed before the guard.
        PackageFileGuard package;
        if (!package->file) {
            log_message("get_qulm_size() - failed to get the executable name", LogKind::DebugOnly);
        } else {
            std::string error;
            auto archive = zip::ZipArchive::open(package->file.get(), error);
            if (!archive) {
                log_message("get_qulm_size() - failed to create new instance of ZipArhcive", LogKind::DebugOnly);
            } else {
                uint64_t bytes = 0;
                for (size_t i = 0; i < archive->entries().size(); ++i) {
                    // A member whose data cannot be opened is not extracted either, so it needs no room.
                    if (archive->open_member(i, error)) bytes += archive->entries()[i].uncompressed_size;
                }
                // Rounds down: 10485759 bytes count as 9 MiB. An archive without members that open
                // still counts as obtained, with size 0.
                size = {true, bytes / kMiB};
            }
        }
        log_message("get_qulm_size() - Qulm size is: " + std::to_string(size.mib), LogKind::DebugOnly);
        log_message("get_qulm_size() - End", LogKind::DebugOnly);
    }
    return size;
}

// Climbs until statfs accepts a path: with /opt/zorv/x missing it tries /opt/zorv, then /opt, then
// /. Any error other than a missing or non-folder part ends the search without a figure.
SpaceFigure free_space_of(const std::string& folder) {
    std::filesystem::path path = folder.empty() ? "." : folder;
    struct statfs fs;
    while (::statfs(path.c_str(), &fs) != 0) {
        // The run creates what is missing of the folder, on the file system of the part that exists.
        if (errno != ENOENT && errno != ENOTDIR) return {};
        // The root has no relative part and stays itself, and "." becomes "." again through the
        // next line. Either way the parent equals the path, which ends the loop.
        std::filesystem::path parent = path.has_relative_path() ? path.parent_path() : path;
        if (parent.empty()) parent = ".";
        if (parent == path) return {};
        path = parent;
    }
    // Multiplied in 128 bits, since block size times block count could overflow 64 bits on a file
    // system reporting huge numbers.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(static_cast<uint64_t>(fs.f_bsize)) * static_cast<uint64_t>(fs.f_bfree);
    return {true, static_cast<uint64_t>(bytes / kMiB)};
}

std::string run_extraction_folder(bool extract, const std::string& extract_folder) {
    // An extract request without a folder falls through to the temporary base.
    if (extract && !extract_folder.empty()) return extract_folder;
    return choose_temporary_base("/proc/mounts", kTmpBase).base;
}

bool check_space_compatibility(const std::string& extraction_folder) {
    // Passing a function delays the free-space query until the other overload has measured the
    // payload.
    return check_space_compatibility([&] { return free_space_of(extraction_folder); });
}

bool check_space_compatibility(const std::function<SpaceFigure()>& free_space) {
    log_message("check_space_compatibility() - Begin", LogKind::DebugOnly);
    const SpaceFigure size = get_qulm_size();
    const SpaceFigure free = free_space();
    bool passed = false;
    // A release build needs both figures, and a missing one leaves the check failed. Other builds
    // pass as soon as free space could be read, however little it is.
    if (is_release_build()) {
        if (size.obtained && free.obtained) {
            // A payload of 10.9 MiB counts as 10, so at least 17 MiB must be free. The strict
            // comparison makes up for the rounding: more than 6 MiB remain after unpacking.
            passed = free.mib > size.mib + kMarginMiB;
            if (!passed) {
                log_message("check_space_compatibility() - Free space is less than the Qulm size", LogKind::DebugOnly);
            }
        }
    } else if (free.obtained) {
        log_message("check_space_compatibility() - In debug mode. Free disk space is calculated successfully.",
                    LogKind::DebugOnly);
        passed = true;
    } else {
        log_message("check_space_compatibility() - Failed to get qulm size or free disk space", LogKind::DebugOnly);
    }
    // Logged whatever the outcome. The figure leaves out the margin, and one that was not obtained
    // shows as 0.
    log_message("For update need atleast " + std::to_string(size.mib) + " MB", LogKind::SupportMarked);
    log_message("The present free space on disk is " + std::to_string(free.mib) + " MB", LogKind::SupportMarked);
    log_message("check_space_compatibility() - End", LogKind::DebugOnly);
    return passed;
}

std::string get_temporary_folder_path() { return get_temporary_folder_path("/proc/mounts", kTmpBase); }

std::string get_temporary_folder_path(const std::string& mounts_file, const std::string& tmp_folder) {
    log_message("get_temporary_folder_path() - Begin", LogKind::DebugOnly);
    const TemporaryBase choice = choose_temporary_base(mounts_file, tmp_folder);
    if (choice.mounts_unreadable) {
        // Without the mount table nothing shows that /tmp may run programs; the package's own folder can.
        log_message("get_temporary_folder_path() - Failed to read " + mounts_file, LogKind::DebugOnly);
    }
    // Set only when the mount table shows noexec. When /tmp is turned down for its mode bits, only
    // the chosen folder is logged.
    if (choice.noexec_options) {
        log_message("get_temporary_folder_path() - /tmp folder is a mount point: " + quoted_list(*choice.noexec_options),
                    LogKind::DebugOnly);
    }
    log_message("get_temporary_folder_path() - Tempory folder for extraction is: " + choice.base, LogKind::DebugOnly);
    log_message("get_temporary_folder_path() - End", LogKind::DebugOnly);
    return choice.base;
}

ResultCode create_temporary_folder(const std::string& path) {
    log_message("create_temporary_folder() - Begin", LogKind::DebugOnly);
    if (create_secure_directory(path, DirMode::OwnerOnlySticky)) {
        log_message("create_temporary_folder() - Directory successfully created", LogKind::DebugOnly);
        log_message("create_temporary_folder() - End", LogKind::DebugOnly);
        log_message("Unique Temporary Folder Path << " + path + " >> is Created", LogKind::SupportMarked);
        return 0;
    }
    log_message("create_temporary_folder() - Directory creation failed", LogKind::DebugOnly);
    log_message("create_temporary_folder() - End", LogKind::DebugOnly);
    // map_exit_code turns 114 into exit status 1.
    return 114;
}

ResultCode compuate_space_and_extract(std::string& path) {
    log_message("compuate_space_and_extract() - Begin", LogKind::DebugOnly);
    // Stored before the creation is tried, so the caller knows the path even on failure. Each call
    // draws a new name, so a second call makes another folder and path then names only that one.
    path = join_path_text(get_temporary_folder_path(), new_uuid_text());
    ResultCode code = create_temporary_folder(path);
    log_message("compuate_space_and_extract() - End", LogKind::DebugOnly);
    return code;
}

}  // namespace parcelon
