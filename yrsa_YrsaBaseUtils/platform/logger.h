#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

// Name of the marker file whose presence in the working folder switches the debug logs on.
inline constexpr char strEnableLogFileName[] = "qulmdebuglog";
// Module log that the package reader opens when the marker exists and no other module log is open.
inline constexpr char strBaseUtilsLogFileName[] = "baseutils.log";

// The module log: one process-wide file of diagnostic lines. Calls made before Initialize (or after CloseHandle)
// are dropped. Every call is serialised, so lines written from several threads at once stay whole.
class CLogger {
public:
    // The process-wide instance, created on first use (file name "debug.log", nothing open) and never destroyed,
    // so that threads still logging while the process exits never see a dead object.
    static CLogger* GetInstance();

    // Opens (truncating) the named file when no file is open yet. Returns true only when a file was already
    // open, in which case nothing changes; both a fresh open and a failed one return false.
    bool Initialize(const std::string& fileName);

    // Writes "[local time] : <base name of file, width 25>:<line, width 5>: <message>" and flushes it.
    void log(const char* sourceFile, uint32_t line, const std::string& message);
    // The same with the stream's whole text; the stream is emptied (and its state cleared) once written, and
    // left untouched when logging is off.
    void log(const char* sourceFile, uint32_t line, std::ostringstream& message);

    // Closes the file and turns logging off; false when the close failed (logging then stays on but writes
    // nothing until the next CloseHandle).
    bool CloseHandle();

    // The text after the last "/" of a path, or the whole path when it holds none.
    static std::string getFileName(const std::string& path);

    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

private:
    CLogger();
    ~CLogger() = default;

    void writeLine(const char* sourceFile, uint32_t line, const std::string& message);

    static CLogger* m_ptrInstance;

    std::mutex m_mutex;
    std::string m_fileName;
    sysio::UniqueFd m_file;
    bool m_loggingOn = false;
};
