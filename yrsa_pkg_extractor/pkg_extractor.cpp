/*
 * Opens the file held by PACKAGE_FILE as a ZIP archive, then probes it, unpacks it into a folder
 * or reads one member as text. Each operation takes a PackageFileGuard first and keeps it until it
 * returns, so the archive is read from one open file throughout. Results travel as an
 * ExtractStatus. The details behind a failure go to the debug log or, when a member is read,
 * partly to standard output and partly into the returned value.
 */
#include "yrsa_pkg_extractor/pkg_extractor.h"

#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/zip_extract.h"

#include <sys/stat.h>

#include <cstdio>

namespace parcelon {

// There is no default label, so a compiler that checks enum switches can point at a value added
// without a name. "Unknown" is left for a number cast to the type from outside the list.
const char* extract_status_name(ExtractStatus status) {
    switch (status) {
    case ExtractStatus::Success: return "Success";
    case ExtractStatus::EexcPathFailed: return "EexcPathFailed";
    case ExtractStatus::FailToOpenFile: return "FailToOpenFile";
    case ExtractStatus::FailToOpenArchive: return "FailToOpenArchive";
    case ExtractStatus::NotADirectory: return "NotADirectory";
    case ExtractStatus::FailToExtract: return "FailToExtract";
    case ExtractStatus::FileNotFOund: return "FileNotFOund";
    }
    return "Unknown";
}

const char* extract_status_text(ExtractStatus status) {
    switch (status) {
    case ExtractStatus::Success: return "Success";
    case ExtractStatus::EexcPathFailed: return "Failed to get the Executable Path";
    case ExtractStatus::FailToOpenFile: return "Failed to Open the Qulm File";
    case ExtractStatus::FailToOpenArchive: return "Failed to Open the Archived File";
    case ExtractStatus::NotADirectory: return "Destination is not a Directory";
    case ExtractStatus::FailToExtract: return "Failed to Extract the Qulm";
    case ExtractStatus::FileNotFOund: return "File not found inside the Qulm";
    }
    return "Failed to Extract the Qulm";
}

// Opening is the whole test: the reader is dropped at the end of the condition and no member is
// read, so Success says nothing about the members' data.
ExtractStatus payload_archive_status() {
    PackageFileGuard package;
    if (!package->file) return ExtractStatus::EexcPathFailed;
    std::string error;
    if (!zip::ZipArchive::open(package->file.get(), error)) {
        log_message("Failed to open " + package->path + " : err " + error, LogKind::DebugOnly);
        return ExtractStatus::FailToOpenArchive;
    }
    return ExtractStatus::Success;
}

namespace {

// Group and others lose every bit, the owner none: root runs what is extracted, and nobody else may change it.
constexpr mode_t kExtractionMask = 077;

// The file-creation mask belongs to the whole process, so files that other threads create during
// this object's life get it too. A copy would restore the mask a second time, hence no copying.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Writes by length, so a NUL byte in a member name does not cut the line short.
void print_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

ExtractStatus extract_to_directory(const std::string& target) {
    PackageFileGuard package;
    if (!package->file) {
        log_message("Failed to get current exe path", LogKind::DebugOnly);
        return ExtractStatus::EexcPathFailed;
    }
    ExtractStatus status;
    std::string error;
    auto archive = zip::ZipArchive::open(package->file.get(), error);
    // stat() follows symbolic links, so a link to a folder is accepted. A missing path is refused
    // here, although extract_all itself would create it.
    struct stat st;
    if (!archive) {
        log_message("Failed to open " + package->path + " : err " + error, LogKind::DebugOnly);
        status = ExtractStatus::FailToOpenArchive;
    } else if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_message(" error : It is not a directory : " + target + "\n", LogKind::DebugOnly);
        status = ExtractStatus::NotADirectory;
    } else {
        bool extracted;
        {
            // A file requested with 0666 comes out as 0600 and a folder requested with 0777 as
            // 0700. Modes that the members carry are set explicitly afterwards and are not limited
            // by this mask.
            ScopedUmask mask(kExtractionMask);
            extracted = zip::extract_all(*archive, target, error, &sysio::process_stop_signal());
        }
        if (!extracted) {
            log_message("Failed " + error, LogKind::DebugOnly);
            // Members written before the failure stay in the target.
            status = ExtractStatus::FailToExtract;
        } else {
            log_message("file extracted successfully at " + target, LogKind::DebugOnly);
            status = ExtractStatus::Success;
        }
    }
    // Written for failures too, as in "extracted! NotADirectory".
    log_message(std::string("extracted! ") + extract_status_name(status), LogKind::DebugOnly);
    return status;
}

std::unique_ptr<zip::ZipMemberReader> open_version_entry(const zip::ZipArchive& archive, std::string& error) {
    auto index = archive.find("Version.txt");
    if (!index) {
        error = "specified file not found in archive";
        return nullptr;
    }
    return archive.open_member(*index, error);
}

MemberText read_member_text(const std::string& name) {
    MemberText result;
    PackageFileGuard package;
    if (!package->file) {
        log_message("Failed to get current exe path", LogKind::DebugOnly);
        result.status = ExtractStatus::EexcPathFailed;
        return result;
    }
    std::string error;
    auto archive = zip::ZipArchive::open(package->file.get(), error);
    if (!archive) {
        print_out("failed to open " + package->path + " : err " + error + "\n");
        result.status = ExtractStatus::FailToOpenArchive;
        return result;
    }
    std::unique_ptr<zip::ZipMemberReader> member;
    if (name == "Version.txt") {
        member = open_version_entry(*archive, error);
    } else if (auto index = archive->find(name)) {
        member = archive->open_member(*index, error);
    }
    // Null stands for an absent name as well as for a member that could not be opened; both are
    // reported as not found.
    if (!member) {
        print_out(name + " File not found in archive " + package->path + "\n");
        result.status = ExtractStatus::FileNotFOund;
        return result;
    }
    // The status stays Success on this path and the next, so callers must look at io_error first.
    // The text is cleared because a failed read may have filled part of it.
    if (!member->read_all(result.text)) {
        result.io_error = member->error();
        result.text.clear();
        return result;
    }
    if (!is_valid_utf8(result.text)) {
        result.io_error = "stream did not contain valid UTF-8";
        result.text.clear();
        return result;
    }
    return result;
}

}  // namespace parcelon
