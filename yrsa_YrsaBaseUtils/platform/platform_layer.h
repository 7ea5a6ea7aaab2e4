#pragma once

#include "yrsa_YrsaBaseUtils/platform/platform_impl.h"

#include <cstdint>
#include <string>
#include <vector>

// The one door to the operating system for libraries, commands, folders and file tests. Every operation makes
// sure the platform implementation exists (created on first use, never freed) and forwards to it.
class CPlatformLayer {
public:
    CPlatformLayer() {}
    ~CPlatformLayer() {}

    static IPlatformImpl* GetPlatform();

    static bool isZarnInstalled();
    static int InstallZarn();
    static int UninstallZarn();
    static void* LoadZarnLibrary(const std::string& fileName);
    static bool isUSBblocklisted();
    static void unloadUSB();

    static void* Load_Library(const std::string& name);
    static void* Load_Library_without_Customization(const std::string& name);
    static void FreeLibrary(void* handle);
    static void* GetProcAddress(void* handle, const std::string& symbol);

    static int ExecuteCmd(const std::string& commandLine, bool wait, int64_t& timeout);
    static int ExecuteCmdNoWait(const std::string& commandLine, bool wait, int64_t& timeout);
    static int ExecuteProgram(const std::vector<std::string>& argv);

    static void Sleep(int seconds);

    static std::string getCurrentDirectory();
    static std::string getCurrentProcessDirectory();
    static bool setCurrentDirectory(const std::string& directory);

    static std::vector<std::string> GetFileList(const std::string& directory);
    static std::vector<std::string> GetFileListName(const std::string& directory);

    static bool IsFileExits(const std::string& fileName);
    static bool IsFileExistsAbs(const std::string& path);

    // Creates (or empties) the debug marker file in the working folder; false when it cannot be opened.
    static bool CreateEmptyQulmDebuLogFile();

private:
    static IPlatformImpl* m_pPlatformImpl;
};
