#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_time.h"

#include <cstdarg>
#include <cstring>

FILE* WexoLogger::mInternalLogFile = nullptr;
FILE* WexoLogger::mUserLogFile = nullptr;
WexoLoggingOptions WexoLogger::mOptions;

namespace {

const char* const kLevelNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};

const char* level_name(int level) {
    if (level < 0 || level >= static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0])) return "";
    return kLevelNames[level];
}

// The user log takes levels 0..n, except that n = 5 (TRACE) takes TRACE alone and every other n leaves TRACE out.
bool goes_to_user_log(int level, int n) { return level <= n && n != 0 && ((n == 5) == (level == 5)); }

// The caller's text, then a line feed unless the format already ends with one.
void write_body(FILE* stream, const char* format, va_list args) {
    std::vfprintf(stream, format, args);
    size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n') std::fputc('\n', stream);
}

}  // namespace

WexoLock& WexoLogger::GetLockObject() {
    // Never freed: a thread may still log while the process runs its exit handlers.
    static WexoLock* lock = new WexoLock();
    return *lock;
}

bool WexoLogger::OpenLog(const WexoFile& file, FILE*& stream) {
    std::string path = file.GetPath().GetUTF8String();
    stream = std::fopen(path.c_str(), file.Exists() ? "a+e" : "we");
    if (stream != nullptr) return true;
    // The same text serves both files.
    std::fprintf(stderr, "Error in %s opening user log file: %s\n", "Initialize", path.c_str());
    return false;
}

bool WexoLogger::Initialize(const WexoLoggingOptions& options) {
    WexoAutoLock hold(GetLockObject());
    bool ok = true;
    if (mInternalLogFile == nullptr && !OpenLog(options.GetInternalLogFile(), mInternalLogFile)) ok = false;
    if (mUserLogFile == nullptr && options.NumberOfLevelsToShowInUserLog() != 0 &&
        !OpenLog(options.GetUserLogFile(), mUserLogFile)) {
        ok = false;
    }
    mOptions = options;
    return ok;
}

int WexoLogger::Log(const WexoString& function, const WexoString& sourceFile, long long line, int level,
                    const char* format, ...) {
    WexoAutoLock hold(GetLockObject());
    if (mInternalLogFile == nullptr || mUserLogFile == nullptr || format == nullptr) return 1;

    WexoTime now(WexoTime::CurrentTime());
    WexoString date;
    WexoString time;
    now.DateToString(date, true);
    now.TimeToString(time);
    const std::string app = mOptions.GetApplicationName().GetUTF8String();
    const std::string dateText = date.GetUTF8String();
    const std::string timeText = time.GetUTF8String();
    const std::string functionText = function.GetUTF8String();
    const std::string sourceText = sourceFile.GetUTF8String();
    const char* levelText = level_name(level);

    va_list args;
    va_start(args, format);
    std::fprintf(mInternalLogFile, "%s %-5s : %s %s %-40s() %-30s:%3lld ", app.c_str(), levelText, dateText.c_str(),
                 timeText.c_str(), functionText.c_str(), sourceText.c_str(), line);
    va_list userArgs;
    va_copy(userArgs, args);
    write_body(mInternalLogFile, format, args);
    va_end(args);

    if (goes_to_user_log(level, mOptions.NumberOfLevelsToShowInUserLog())) {
        if (level == WexoLogTrace && mUserLogFile != stderr) {
            // TRACE lines are for whoever is watching the terminal; from the first one on the user log is standard
            // error. The file opened for it is closed rather than left open unused.
            std::fclose(mUserLogFile);
            mUserLogFile = stderr;
        }
        std::fprintf(mUserLogFile, "%s %-5s : %s %s %-40s() %-30s:%lld ", app.c_str(), levelText, dateText.c_str(),
                     timeText.c_str(), functionText.c_str(), sourceText.c_str(), line);
        write_body(mUserLogFile, format, userArgs);
    }
    va_end(userArgs);
    return 1;
}

int WexoLogger::Terminate() {
    WexoAutoLock hold(GetLockObject());
    if (mUserLogFile != nullptr && mUserLogFile != stderr) std::fclose(mUserLogFile);
    if (mInternalLogFile != nullptr) std::fclose(mInternalLogFile);
    mUserLogFile = nullptr;
    mInternalLogFile = nullptr;
    return 1;
}
