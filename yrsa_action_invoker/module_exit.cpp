#include "yrsa_action_invoker/module_exit.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/text_codec.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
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

namespace {

// Creates the file and has `fill` write it. A reader must never take the start of a document for the whole of it:
// when filling fails, a regular file is emptied (a device named as the file is left as it is).
template <typename Fill>
TextFileWrite write_document(const std::string& path, Fill fill) {
    sysio::UniqueFd fd = create_text_file(path);
    if (!fd) return TextFileWrite::CreateFailed;
    if (fill(fd.get())) return TextFileWrite::Written;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd.get(), 0);
    return TextFileWrite::WriteFailed;
}

bool copy_as_text(int from, int to) {
    std::string pending;  // read, not yet converted: the start of a sequence the next read may complete
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        at += n;
        pending.append(buffer, static_cast<size_t>(n));
        text.clear();
        pending.erase(0, append_utf8_lossy(pending, n == 0, text));
        if (!write_all(to, text)) return false;
        if (n == 0) return true;
    }
}

}  // namespace

TextFileWrite write_text_file(const std::string& path, std::string_view text) {
    return write_document(path, [&](int fd) { return write_all(fd, text); });
}

TextFileWrite write_module_output(const ModuleRunResult& run, const std::string& path) {
    return write_document(path, [&](int fd) {
        return run.stdout_document && run.stdout_document_error == 0 && copy_as_text(run.stdout_document.get(), fd);
    });
}

}  // namespace parcelon
