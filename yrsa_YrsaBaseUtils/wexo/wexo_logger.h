#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_lock.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <cstdio>

// What WexoLogger::Initialize is given.
class WexoLoggingOptions {
public:
    WexoString GetApplicationName() const { return mAppName; }
    int SetApplicationName(const WexoString& name) {
        mAppName = name;
        return 1;
    }
    int NumberOfSupportedLevels() const { return mSupportedLevels; }
    int SetNumberOfSupportedLevels(int count) {
        mSupportedLevels = count;
        return 1;
    }
    // The threshold of the user-log test (see WexoLogger::Log); 0 means no user log, and then no line at all.
    int NumberOfLevelsToShowInUserLog() const { return mUserLogLevels; }
    int SetNumberOfLevelsToShowInUserLog(int count) {
        mUserLogLevels = count;
        return 1;
    }
    WexoFile GetUserLogFile() const { return mUserLog; }
    int SetUserLogFile(const WexoFile& file) {
        mUserLog = file;
        return 1;
    }
    WexoFile GetInternalLogFile() const { return mInternalLog; }
    int SetInternalLogFile(const WexoFile& file) {
        mInternalLog = file;
        return 1;
    }

private:
    WexoString mAppName;
    int mSupportedLevels = 0;
    int mUserLogLevels = 0;
    WexoFile mUserLog;
    WexoFile mInternalLog;
};

// Levels of WexoLogger lines.
enum WexoLogLevel {
    WexoLogNone = 0,
    WexoLogFatal = 1,
    WexoLogError = 2,
    WexoLogWarn = 3,
    WexoLogInfo = 4,
    WexoLogTrace = 5,
    WexoLogDebug = 6,
};

// The process-wide logger of the Wexo classes: every line to an internal log, and the lines that pass the
// user-log test to a user log. Writes only while both files are open. Every operation holds the logger lock;
// nothing it calls logs, so the lock is never taken twice.
class WexoLogger {
public:
    // Opens whichever of the two files is not open yet (appending to an existing file, creating a missing one)
    // and stores the options. False when a file could not be opened.
    static bool Initialize(const WexoLoggingOptions& options);
    // One line: "<app> <level> : <M/D/YYYY> <hh:mmAM> <function>() <source file>:<line> <text>". Returns 1.
    static int Log(const WexoString& function, const WexoString& sourceFile, long long line, int level,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));
    // Closes both files; later lines are dropped until the next Initialize. Returns 1.
    static int Terminate();
    static WexoLock& GetLockObject();

private:
    static bool OpenLog(const WexoFile& file, FILE*& stream);

    static FILE* mInternalLogFile;
    static FILE* mUserLogFile;
    static WexoLoggingOptions mOptions;
};
