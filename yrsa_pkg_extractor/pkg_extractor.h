#pragma once

#include "yrsa_pkg_extractor/zip_reader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace parcelon {

// Outcome of an extraction or of reading one member of the payload archive. The values are fixed: log lines and
// callers rely on them.
enum class ExtractStatus : uint8_t {
    Success = 0,
    EexcPathFailed = 1,     // PACKAGE_FILE holds no open file
    FailToOpenFile = 2,     // produced by nothing; keeps the later values in place
    FailToOpenArchive = 3,
    NotADirectory = 4,
    FailToExtract = 5,
    FileNotFOund = 6,
};

// The value's name, as the log lines write it.
const char* extract_status_name(ExtractStatus status);

// What a failure with this status tells the user ("Failed to Open the Archived File", ...).
const char* extract_status_text(ExtractStatus status);

// Whether the running package's payload archive can be opened: Success, EexcPathFailed (no open package file) or
// FailToOpenArchive (a damaged or missing archive; the reader's reason is logged).
ExtractStatus payload_archive_status();

// Extracts the whole payload archive of the running package into an existing folder. Holds the PACKAGE_FILE lock
// throughout; while the members are written the file-creation mask is 0o077, so nothing extracted is writable by
// group or others; the previous mask is put back. A stop the package records meanwhile ends it before the next
// member (FailToExtract); the caller, seeing the stop, takes back what was written.
ExtractStatus extract_to_directory(const std::string& target);

// "Version.txt" of the archive opened for reading (exact, case-sensitive name), or null with
// "specified file not found in archive" or the reader's reason.
std::unique_ptr<zip::ZipMemberReader> open_version_entry(const zip::ZipArchive& archive, std::string& error);

struct MemberText {
    ExtractStatus status = ExtractStatus::Success;
    std::string text;  // the whole member when status is Success
    // Set when the member could not be read to its end or was not UTF-8 text; the status means nothing then.
    std::optional<std::string> io_error;
};

// Reads one member of the payload archive, by exact name, as UTF-8 text. Prints the archive and look-up failures
// on standard output.
MemberText read_member_text(const std::string& name);

}  // namespace parcelon
