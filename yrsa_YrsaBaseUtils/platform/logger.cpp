#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iomanip>

CLogger* CLogger::m_ptrInstance = nullptr;

CLogger::CLogger() : m_fileName("debug.log") {}

CLogger* CLogger::GetInstance() {
    // Function-local static initialisation is thread-safe: the package executable's worker threads may be the
    // first to log.
    static CLogger* const instance = (m_ptrInstance = new CLogger());
    return instance;
}

bool CLogger::Initialize(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_loggingOn) return true;
    m_fileName = fileName;
    // Close-on-exec: the package executable starts children while its log is open.
    m_file.reset(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
    if (m_file.valid()) m_loggingOn = true;
    return false;
}

std::string CLogger::getFileName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void CLogger::writeLine(const char* sourceFile, uint32_t line, const std::string& message) {
    char stamp[80] = {};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "[%Y-%m-%dT%H:%M:%S] ", &local);

    std::ostringstream text;
    text << stamp << ": " << std::setw(25) << getFileName(sourceFile ? sourceFile : "") << ":" << std::setw(5)
         << line << ": " << message << "\n";
    const std::string out = text.str();

    // One write per line on an append-mode descriptor: the line reaches the file whole, and nothing buffered
    // is lost when the parent kills this process on its time-out.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(m_file.get(), out.data() + done, out.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a line that cannot be written is lost; logging never fails its caller
        }
        done += static_cast<size_t>(n);
    }
}

void CLogger::log(const char* sourceFile, uint32_t line, const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loggingOn || !m_file.valid()) return;
    writeLine(sourceFile, line, message);
}

void CLogger::log(const char* sourceFile, uint32_t line, std::ostringstream& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loggingOn) return;
    if (m_file.valid()) writeLine(sourceFile, line, message.str());
    message.str(std::string());
    message.clear();
}

bool CLogger::CloseHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file.valid()) {
        m_loggingOn = false;
        return true;
    }
    int fd = m_file.release();
    if (::close(fd) != 0 && errno != EINTR) {
        // The descriptor is gone either way; the failed close leaves the logger on but unable to write, as a
        // failed stream would, until the next CloseHandle.
        return false;
    }
    m_loggingOn = false;
    return true;
}
