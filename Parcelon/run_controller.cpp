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

const std::string kUnreadableDescription = "package.xml could not be read as a package description: ";

// The bytes of one payload member, read under the package-file lock; nothing (after the step's log line) when the
// archive or the member cannot be read. `prefix` is the calling step's "name() - ". `missing_cause`, when given,
// also goes to the package log for an archive that holds no readable member of that name.
std::optional<std::string> read_payload_member(const std::string& name, const std::string& prefix,
                                               const std::string& missing_text,
                                               const std::string& missing_cause = "") {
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
        if (!missing_cause.empty()) log_message(missing_cause, LogKind::PackageAndDebug);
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

// Why bytes that were read gave no package description. Every check of the run then fails on it and the console
// says only that the package is not compatible with the system, so the package log, which the user reads next,
// names the cause; the debug log's lines reach only the support log.
std::string unread_description_cause(std::string_view bytes, bool utf16_error) {
    const bool byte_order_mark = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                                       (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (!byte_order_mark) {
        // UTF-16 text of this markup has a zero byte in nearly every other place; UTF-8 or ASCII text has none.
        if (bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes))
            return "it is UTF-8 text, and the package reads it as UTF-16 with a byte-order mark (FF FE or FE FF)";
        return "it does not begin with a UTF-16 byte-order mark (FF FE or FE FF)";
    }
    if (utf16_error) return "it is not UTF-16 text (it holds an unpaired surrogate)";
    return "nothing of a package description (a SoftwareComponent element with its attributes and contents) could "
           "be read from it";
}

PackageModel package_from_bytes(const std::string& bytes) {
    // An odd last byte is dropped; an unpaired surrogate means the text is not UTF-16 at all, and such a file is
    // treated like one that does not parse.
    std::string_view paired(bytes);
    if (paired.size() > 2 && paired.size() % 2 != 0) paired.remove_suffix(1);
    Utf16Decoded decoded = decode_utf16_with_bom(paired, true);
    PackageModel model;
    if (decoded.error == Utf16Error::None) {
        append_package_xml_text(decoded.text);
        model = parse_package_xml_text(decoded.text);
    }
    // A document of which nothing at all could be read (a file left in UTF-8 decodes to other characters, which no
    // reader takes for markup) is no package description, however well its bytes decoded.
    if (!model.is_populated) {
        debug("parse_package_xml() - Failed to parse package xml");
        log_message(kUnreadableDescription + unread_description_cause(bytes, decoded.error != Utf16Error::None),
                    LogKind::PackageAndDebug);
        return PackageModel{};
    }
    debug("parse_package_xml() - Successully read package.xml");
    return model;
}

PackageModel read_package_model() {
    debug("parse_package_xml() - Begin");
    std::optional<std::string> bytes;
    if (is_release_build()) {
        bytes = read_payload_member("package.xml", "parse_package_xml() - ", "Filed to read package.xml from ziparchive",
                                    kUnreadableDescription +
                                        "the package's payload holds no package.xml that can be read");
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
