#pragma once

// The staging library's own debug log, TRAKO_DBG.log in the working folder. It is open only between a secureKobal
// constructor that found the debug marker file ("qulmdebuglog") in the working folder and that object's
// destructor; lines logged at any other time are dropped. One process-wide log, used from one thread.
//
// Line format: "[%Y-%m-%dT%H:%M:%S] " (local time), ": ", the base name of the calling source file, ":", the
// calling line, ": ", the text and a line feed. Texts that carry a line feed of their own keep it.

#include <string>

// The debug log is open (the marker was found).
extern bool bKobalDebugLog;
// The debug log's file name, relative to the working folder.
extern const char* const LogFilePath;

// Writes one line when the debug log is open; does nothing otherwise. Never fails its caller.
void logKobalMsg(const char* sourceFile, unsigned line, const std::string& text) noexcept;

// The text after the last "/" of a path, or the whole path when it holds none.
std::string getFileName(const std::string& path);

// The constructor's first step: when the log is not open and the marker file exists in the working folder, opens
// the log for appending (creating it) and writes "Debug message logging started". A log file that cannot be opened
// leaves the log "open" with its lines going nowhere.
void openKobalDebugLog(const char* sourceFile, unsigned line);
// The destructor's last step: closes the log, so that a later object opens it again.
void closeKobalDebugLog();

// Logs with the calling source file and line.
#define KOBAL_LOG(text) logKobalMsg(__FILE__, __LINE__, (text))
