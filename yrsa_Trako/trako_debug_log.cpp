#include "yrsa_Trako/trako_debug_log.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

bool bKobalDebugLog = false;
const char* const LogFilePath = "TRAKO_DBG.log";

namespace {

// The open log; invalid while it is closed or when it could not be opened. Close-on-exec: the library runs host
// commands while the log is open.
sysio::UniqueFd& LogFile() {
    static sysio::UniqueFd file;
    return file;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a line that cannot be written is lost; logging never fails its caller
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string getFileName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void logKobalMsg(const char* sourceFile, unsigned line, const std::string& text) noexcept {
    if (!bKobalDebugLog || !LogFile().valid()) return;
    try {
        char stamp[64] = {};
        std::time_t now = std::time(nullptr);
        std::tm local{};
        if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "[%Y-%m-%dT%H:%M:%S] ", &local);
        // One write per line on an append-mode descriptor: nothing is buffered, so nothing is lost when the
        // package runner kills the module on its time-out.
        writeAll(LogFile().get(), std::string(stamp) + ": " + getFileName(sourceFile != nullptr ? sourceFile : "") +
                                      ":" + std::to_string(line) + ": " + text + "\n");
    } catch (...) {
        // Out of memory while building the line: the line is dropped.
    }
}

void openKobalDebugLog(const char* sourceFile, unsigned line) {
    if (bKobalDebugLog) return;
    struct stat marker {};
    if (::stat(strEnableLogFileName, &marker) != 0) return;
    LogFile().reset(::open(LogFilePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    bKobalDebugLog = true;
    logKobalMsg(sourceFile, line, "Debug message logging started");
}

void closeKobalDebugLog() {
    if (!bKobalDebugLog) return;
    LogFile().reset();
    bKobalDebugLog = false;
}
