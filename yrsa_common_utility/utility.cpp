/*
 * Small helpers for paths, marker files, line ends and the command line. The functions that return
 * a path or a name as text check it for UTF-8 first and use an empty string as their one sign of
 * failure, without telling the reasons apart. Only the command line is kept between calls.
 */
#include "yrsa_common_utility/utility.h"

#include "yrsa_common_utility/text_codec.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

namespace parcelon {

bool path_is_missing(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) != 0;
}

void create_marker_file(const std::string& folder, const std::string& name) {
    (void)sysio::write_file(join_path_text(folder, name), "", 0666);
}

void remove_marker_file(const std::string& folder, const std::string& name) {
    (void)::unlink(join_path_text(folder, name).c_str());
}

std::string path_to_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    return is_valid_utf8(native) ? native : std::string();
}

std::string join_path_text(const std::filesystem::path& base, const std::string& name) {
    return path_to_text(base / name);
}

std::string current_dir_text() {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return {};
    std::string dir(buffer);
    return is_valid_utf8(dir) ? dir : std::string();
}

std::string current_exe_name() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path(buffer, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return is_valid_utf8(name) ? name : std::string();
}

void trim_line_end(std::string& text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
}

bool is_release_build() { return true; }

namespace {
// The list is created on first use, so reading the arguments before they are set gives an empty
// list.
std::vector<std::string>& arguments_store() {
    static std::vector<std::string> args;
    return args;
}
}  // namespace

void set_process_arguments(int argc, char** argv) {
    auto& args = arguments_store();
    // A second call replaces the list, and references handed out earlier see the new contents.
    args.clear();
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
}

const std::vector<std::string>& process_arguments() { return arguments_store(); }

}  // namespace parcelon
