#include "yrsa_action_invoker/module_exit.h"

#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/text_codec.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace parcelon {

std::optional<int> normal_exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return std::nullopt;
}

bool module_end_reports_success(int wait_status) {
    const std::optional<int> code = normal_exit_code(wait_status);
    return code && (*code == 0 || *code == 18 || *code == 19 || *code == 88 || *code == 89);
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
    // A child whose status was lost (ECHILD: reaped elsewhere) has ended, but how is not known.
    if (wait_status == sysio::kUnreadWaitStatus) return "status: unknown (it could not be read)";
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
        if (n <= 0) {
            if (n == 0) errno = EIO;  // so that the caller has a cause to name
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

namespace {

// Creates the file and has `fill` write it. A reader must never take the start of a document for the whole of it:
// when filling fails, a regular file is emptied (a device named as the file is left as it is).
// `write_error` gets the errno of the write that failed (0 when filling failed without one).
template <typename Fill>
TextFileWrite write_document(const std::string& path, Fill fill, int* write_error) {
    if (write_error) *write_error = 0;
    sysio::UniqueFd fd = create_text_file(path);
    if (!fd) return TextFileWrite::CreateFailed;
    errno = 0;
    if (fill(fd.get())) return TextFileWrite::Written;
    if (write_error) *write_error = errno;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd.get(), 0);
    return TextFileWrite::WriteFailed;
}

// Copies the kept document as text, invalid UTF-8 replaced. Each byte that is not UTF-8 becomes three: the copy is
// bounded as the document is, and past the bound it fails (`over_bound`) rather than grow to thrice the document.
bool copy_as_text(int from, int to, bool& over_bound) {
    std::string pending;  // read, not yet converted: the start of a sequence the next read may complete
    std::string text;
    size_t copied = 0;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(from, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        at += n;
        pending.append(buffer, static_cast<size_t>(n));
        text.clear();
        pending.erase(0, append_utf8_lossy(pending, n == 0, text));
        if (text.size() > kModuleDocumentLimit - copied) {
            over_bound = true;
            errno = 0;
            return false;
        }
        if (!write_all(to, text)) return false;
        copied += text.size();
        if (n == 0) return true;
    }
}

}  // namespace

TextFileWrite write_text_file(const std::string& path, std::string_view text, int* write_error) {
    return write_document(path, [&](int fd) { return write_all(fd, text); }, write_error);
}

TextFileWrite write_module_output(const ModuleRunResult& run, const std::string& path, int* write_error,
                                  bool* over_bound) {
    bool over = false;
    const TextFileWrite written = write_document(
        path,
        [&](int fd) {
            return run.stdout_document && run.stdout_document_error == 0 && !run.stdout_document_over_limit &&
                   copy_as_text(run.stdout_document.get(), fd, over);
        },
        write_error);
    if (over_bound) *over_bound = over;
    return written;
}

std::string module_failure_cause(const ModuleRunResult& run) {
    // A module that did not end on its own said nothing of that end: the last line on its standard error may be a
    // helper's, written long before the time-out or the crash.
    if (run.status == ModuleRunStatus::TimedOut) return "it did not end within its time-out";
    if (!run.module_crash.empty()) return run.module_crash;
    if (!WIFEXITED(run.wait_status)) return exit_status_text(run.wait_status);
    std::string_view err = run.stderr_bytes;
    auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
    while (!err.empty() && blank(err.back())) err.remove_suffix(1);
    // A line of a sane length: it goes to the console and the message file.
    constexpr size_t kLongest = 1000;
    if (!err.empty()) return utf8_lossy(std::string(err.substr(err.rfind('\n') + 1).substr(0, kLongest)));
    return exit_status_text(run.wait_status);
}

bool document_missing(const std::string& path) {
    struct stat st;
    return path.empty() || ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

bool names_a_want_of_space(const std::string& cause) {
    for (const int error : {ENOSPC, EDQUOT}) {
        if (cause.find(std::generic_category().message(error)) != std::string::npos) return true;
    }
    return false;
}

DocumentLoss write_failure(int error, const std::string& folder) {
    DocumentLoss loss;
    loss.reason = std::generic_category().message(error) + " (in " + folder + ")";
    loss.disk_full = error == ENOSPC || error == EDQUOT;
    return loss;
}

namespace {

void add_write_failure(DocumentLoss& loss, int error, const std::string& folder) {
    const DocumentLoss failure = write_failure(error, folder);
    loss.reason += (loss.reason.empty() ? "" : "; ") + failure.reason;
    loss.disk_full = loss.disk_full || failure.disk_full;
}

}  // namespace

DocumentLoss output_loss(const ModuleRunResult& run, const std::string& folder) {
    DocumentLoss loss;
    // On a full disk the copy fails first; the module may print on until the bound ends it.
    if (run.stdout_document_error != 0) add_write_failure(loss, run.stdout_document_error, folder);
    if (run.stdout_document_over_limit) {
        if (!loss.reason.empty()) loss.reason += "; ";
        loss.reason += "the module printed more than " + std::to_string(kModuleDocumentLimit >> 20) +
                       " MiB, the most kept of a result document, and was ended";
    }
    return loss;
}

DocumentLoss write_module_document(const ModuleRunResult& run, const std::string& path, const std::string& folder,
                                   TextFileWrite* written_out) {
    DocumentLoss loss = output_loss(run, folder);
    int write_error = 0;
    bool over_bound = false;
    const TextFileWrite written = write_module_output(run, path, &write_error, &over_bound);
    if (written_out) *written_out = written;
    if (written == TextFileWrite::WriteFailed && !loss.lost()) {
        if (over_bound) {
            loss.reason = "the module's document is more than " + std::to_string(kModuleDocumentLimit >> 20) +
                          " MiB, the most kept of a result document, once its bytes that are not UTF-8 are replaced";
        } else if (write_error != 0) {
            add_write_failure(loss, write_error, folder);
        } else {
            loss.reason = "the module's output was not kept";
        }
    }
    return loss;
}

}  // namespace parcelon
