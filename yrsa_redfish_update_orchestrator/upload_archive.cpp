#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/utility.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace parcelon {

namespace {

namespace fs = std::filesystem;

RedfishOrchestratorError zip_failure(std::string text) {
    return {RedfishOrchestratorError::Kind::ZipCreationFailed, std::move(text)};
}

// Whether `path` lies inside `folder` (both absolute and free of links).
bool lies_within(const fs::path& path, const fs::path& folder) {
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end();
}

}  // namespace

namespace {

// Reads the file into one member. With `no_follow` a link at the path is refused, so that a payload file swapped
// for a link after the walk listed it is not read through.
std::optional<RedfishOrchestratorError> add_member(zip::ZipWriter& writer, const std::string& source_path,
                                                   const std::string& entry_name, bool no_follow) {
    zip::ZipMemberInfo info;
    info.name = entry_name;
    std::replace(info.name.begin(), info.name.end(), '\\', '/');
    info.mtime = std::time(nullptr);
    info.unix_mode = S_IFREG | 0644;
    // Members of 4 GiB and more need ZIP64 records, which the controller's reader is not given.
    struct stat st;
    if (::stat(source_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull)
        return zip_failure("Large file option has not been set");
    std::string data;
    if (int error = sysio::read_file(source_path, data, no_follow))
        return zip_failure(source_path + ": " + std::generic_category().message(error));
    std::string error;
    if (!writer.add_file(info, data, error)) return zip_failure(error);
    return std::nullopt;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<RedfishOrchestratorError> zip_add_file(zip::ZipWriter& writer, const std::string& source_path,
                                                     const std::string& entry_name) {
    return add_member(writer, source_path, entry_name, false);
}

std::optional<RedfishOrchestratorError> zip_add_dir(zip::ZipWriter& writer, const std::string& base_folder,
                                                    const std::string& folder) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(base_folder, ec), ec);
    fs::recursive_directory_iterator walk(folder, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        const fs::directory_entry& entry = *walk;
        fs::path source = entry.path();
        // What is read: the file itself, or for a link the payload file it leads to.
        std::string read_from = source.string();
        if (entry.is_symlink(ec)) {
            // A link is followed only to a file of the payload itself: the archive goes to the controller, and a
            // link must not carry a file of this host into it.
            fs::path target = fs::canonical(source, ec);
            if (ec || !lies_within(target, base) || !fs::is_regular_file(target, ec)) {
                log_message("zip_add_dir() - skipped link " + source.string() + ": not a file of the payload",
                            LogKind::DebugOnly);
                ec.clear();
                continue;
            }
            read_from = target.string();
        } else if (!entry.is_regular_file(ec)) {
            // Folders are descended into; devices, pipes and sockets are not files of a package.
            ec.clear();
            continue;
        }
        // Relative by the names as listed: a link keeps its own name, not its target's.
        fs::path relative = fs::absolute(source, ec).lexically_normal().lexically_relative(
            fs::absolute(base_folder, ec).lexically_normal());
        ec.clear();
        bool outside = relative.empty() || *relative.begin() == "..";
        std::string name = utf8_lossy((outside ? source : relative).string());
        std::replace(name.begin(), name.end(), '\\', '/');
        if (auto failure = add_member(writer, read_from, "payload/" + name, true)) return failure;
    }
    if (ec) return zip_failure(folder + ": " + ec.message());
    return std::nullopt;
}

std::optional<RedfishOrchestratorError> build_upload_archive(const std::string& extraction_folder,
                                                             const std::string& archive_path) {
    using Kind = RedfishOrchestratorError::Kind;
    const std::string payload = join_path_text(extraction_folder, "payload");
    const std::string package_xml = join_path_text(extraction_folder, "package.xml");
    const std::string signature = join_path_text(extraction_folder, "package.xml.sign");
    const std::string pqc_signature = join_path_text(extraction_folder, "package.xml.mldsa87.sign");
    if (!is_directory(payload)) return RedfishOrchestratorError{Kind::MissingPayload, {}};
    if (path_is_missing(package_xml) || path_is_missing(signature))
        return RedfishOrchestratorError{Kind::MissingPackageXmlArtifacts, {}};

    sysio::UniqueFd fd(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return zip_failure(archive_path + ": " + std::generic_category().message(errno));

    auto build = [&]() -> std::optional<RedfishOrchestratorError> {
        zip::ZipWriter writer(fd.get(), 0);
        if (auto e = zip_add_file(writer, package_xml, "package.xml")) return e;
        if (auto e = zip_add_file(writer, signature, "package.xml.sign")) return e;
        if (!path_is_missing(pqc_signature)) {
            if (auto e = zip_add_file(writer, pqc_signature, "package.xml.mldsa87.sign")) return e;
        }
        if (auto e = zip_add_dir(writer, payload, payload)) return e;
        std::string error;
        if (!writer.finish(error)) return zip_failure(error);
        return std::nullopt;
    };
    auto failure = build();
    if (!failure && ::close(fd.release()) != 0) failure = zip_failure(archive_path + ": " + std::strerror(errno));
    fd = sysio::UniqueFd();
    // The controller must never be handed part of a package.
    if (failure) ::unlink(archive_path.c_str());
    return failure;
}

}  // namespace parcelon
