/*
 * Builds an application package's install command by putting the user's folder in place of the
 * placeholder in the configured command line, and tests whether a folder holds a given entry.
 * Every failed step writes a debug line and gives an empty optional, so callers must check the
 * result before using it.
 */
#include "yrsa_cmd_handler/install_path.h"

#include "yrsa_logger/package_log.h"
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include <sys/stat.h>

namespace parcelon {

namespace {

void debug(const std::string& text) { log_message(text, LogKind::DebugOnly); }

}  // namespace

std::optional<std::string> form_application_install_path(const std::string& component_type,
                                                          const std::string& install_path) {
    debug("form_application_install_path - begin ().");
    if (component_type != "APAC") {
        debug("Install Path option is supported only in application Qulm.");
        return std::nullopt;
    }
    std::optional<PieConfig> config = parse_pieconfig("./");
    if (!config) {
        // The parse error carries no detail of its own.
        debug("Parsing PIEConfig.xml failed!!! ()");
        return std::nullopt;
    }
    debug("Parsing PIEConfig.xml Success");
    if (config->install_path.name != "InstallPath") {
        debug("InstallPath tag is not found in PIEConfig.xml!!!");
        return std::nullopt;
    }
    const std::string& value = config->install_path.command_line.value;
    const size_t first = value.find('$');
    // A placeholder at the very start is refused as well, because a command has to stand before
    // it.
    if (first == std::string::npos || first == 0) {
        debug("Installpath not able to find $PATH!!!");
        return std::nullopt;
    }
    const std::string rest = value.substr(first + 1);
    const size_t second = rest.find('$');
    // Zero here means "$$", a pair with no name between the signs.
    if (second == std::string::npos || second == 0) {
        debug("Installpath not able to find PATH$!!!");
        return std::nullopt;
    }
    // Both dollar signs go: "run --dir=$P$ -q" with "/opt/a" becomes "run --dir=/opt/a -q". The
    // path is inserted as given, without quoting.
    std::string result = value.substr(0, first) + install_path + rest.substr(second + 1);
    debug("Appln Installpath : [" + result + "]");
    return result;
}

bool exists_in_folder(std::filesystem::path folder, const std::string& name) {
    // An absolute name replaces the folder when joined, so pass a relative one.
    const std::filesystem::path joined = std::move(folder) / name;
    struct stat st;
    return ::stat(joined.c_str(), &st) == 0;
}

}  // namespace parcelon
