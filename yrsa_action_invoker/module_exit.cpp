#include "yrsa_action_invoker/module_exit.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace parcelon {

std::optional<int> normal_exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int signal = WTERMSIG(wait_status);
        std::string text = "signal: " + std::to_string(signal);
        if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return "unrecognized wait status: " + std::to_string(wait_status);
}

bool cut_at_redirection(std::string& command, const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        size_t at = command.find(token);
        if (at != std::string::npos) {
            command.erase(at);
            return true;
        }
    }
    return false;
}

sysio::UniqueFd create_text_file(const std::string& path) {
    return sysio::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

TextFileWrite write_text_file(const std::string& path, std::string_view text) {
    sysio::UniqueFd fd = create_text_file(path);
    if (!fd) return TextFileWrite::CreateFailed;
    return write_all(fd.get(), text) ? TextFileWrite::Written : TextFileWrite::WriteFailed;
}

}  // namespace parcelon
