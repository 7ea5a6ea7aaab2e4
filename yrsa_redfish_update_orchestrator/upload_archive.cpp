#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <sys/stat.h>

#include <algorithm>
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

std::optional<RedfishOrchestratorError> zip_add_file(zip::ZipWriter& writer, const std::string& source_path,
                                                     const std::string& entry_name) {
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
    if (int error = sysio::read_file(source_path, data))
        return zip_failure(source_path + ": " + std::generic_category().message(error));
    std::string error;
    if (!writer.add_file(info, data, error)) return zip_failure(error);
    return std::nullopt;
}

std::optional<RedfishOrchestratorError> zip_add_dir(zip::ZipWriter& writer, const std::string& base_folder,
                                                    const std::string& folder) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(base_folder, ec), ec);
    fs::recursive_directory_iterator walk(folder, ec);
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        const fs::directory_entry& entry = *walk;
        fs::path source = entry.path();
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
        if (auto failure = zip_add_file(writer, source.string(), "payload/" + name)) return failure;
    }
    if (ec) return zip_failure(folder + ": " + ec.message());
    return std::nullopt;
}

}  // namespace parcelon
