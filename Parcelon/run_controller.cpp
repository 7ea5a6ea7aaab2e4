#include "Parcelon/run_controller.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/package_file.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_context_evaluator/package_loader.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <optional>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

// The bytes of one payload member, read under the package-file lock; nothing (after the step's log line) when the
// archive or the member cannot be read. `prefix` is the calling step's "name() - ".
std::optional<std::string> read_payload_member(const std::string& name, const std::string& prefix,
                                               const std::string& missing_text) {
    debug(prefix + "Build mode is release.");
    PackageFileGuard package;
    if (!package->file) return std::nullopt;
    debug(prefix + "File open success. File Path: " + package->path);
    std::string error;
    auto archive = zip::ZipArchive::open(package->file.get(), error);
    if (!archive) {
        debug(prefix + "ZipArchive error: " + (error.empty() ? std::string("Unknown error") : error));
        debug(prefix + "Buffered Reader failed to open file");
        return std::nullopt;
    }
    std::unique_ptr<zip::ZipMemberReader> member;
    if (auto index = archive->find(name)) member = archive->open_member(*index, error);
    std::string bytes;
    // A member that cannot be decoded to its end (damaged data, a wrong checksum) is as unreadable as a missing one.
    if (!member || !member->read_all(bytes)) {
        debug(prefix + missing_text);
        return std::nullopt;
    }
    return bytes;
}

// The same file from the working folder (debug builds run from an unpacked payload).
std::optional<std::string> read_local_file(const std::string& name, const std::string& prefix,
                                           const std::string& what_path, const std::string& failure_text) {
    debug(prefix + "Build mode is not release");
    const std::string path = join_path_text(current_dir_text(), name);
    debug(prefix + what_path + path);
    std::string bytes;
    if (path.empty() || sysio::read_file(path, bytes) != 0) {
        debug(prefix + failure_text);
        return std::nullopt;
    }
    return bytes;
}

PackageModel package_from_bytes(const std::string& bytes) {
    // An odd last byte is dropped; an unpaired surrogate means the text is not UTF-16 at all, and such a file is
    // treated like one that does not parse.
    std::string_view paired(bytes);
    if (paired.size() > 2 && paired.size() % 2 != 0) paired.remove_suffix(1);
    Utf16Decoded decoded = decode_utf16_with_bom(paired, true);
    if (decoded.error != Utf16Error::None) {
        debug("parse_package_xml() - Failed to parse package xml");
        return PackageModel{};
    }
    append_package_xml_text(decoded.text);
    PackageModel model = parse_package_xml_text(decoded.text);
    debug("parse_package_xml() - Successully read package.xml");
    return model;
}

PackageModel read_package_model() {
    debug("parse_package_xml() - Begin");
    std::optional<std::string> bytes;
    if (is_release_build()) {
        bytes = read_payload_member("package.xml", "parse_package_xml() - ", "Filed to read package.xml from ziparchive");
    } else {
        set_temp_dir_path(current_dir_text());
        bytes = read_local_file("package.xml", "parse_package_xml() - ", "Package.xml path is: ",
                                "Failed to open package.xml");
    }
    PackageModel model = bytes ? package_from_bytes(*bytes) : PackageModel{};
    debug("parse_package_xml() - End");
    return model;
}

std::string populate_pieinfo_struct() {
    const std::string prefix = "populate_pieinfo_struct() - ";
    debug(prefix + "Begin");
    std::optional<std::string> bytes =
        is_release_build()
            ? read_payload_member("PIEInfo.txt", prefix, "Failed to read PIEInfo.txt from ziparchive")
            : read_local_file("PIEInfo.txt", prefix, "PIEInfo.txt path is: ", "Failed to open PIEInfo.txt");
    std::string text;
    if (bytes) {
        if (is_valid_utf8(*bytes)) {
            text = std::move(*bytes);
            debug(prefix + "Successfully read PIEInfo.txt");
        } else {
            debug(prefix + "Failed to read PIEInfo.txt content");
        }
    }
    debug(prefix + "End");
    return text;
}

}  // namespace

void parse_package_xml(RunController& controller) {
    PackageModel package = read_package_model();
    std::string pieinfo = populate_pieinfo_struct();
    controller = RunController{};
    controller.package = std::move(package);
    controller.pieinfo_text = std::move(pieinfo);
}

}  // namespace parcelon
