#pragma once

#include "yrsa_YrsaBaseUtils/platform/platform_impl.h"

// The Linux platform. Commands go through the command runner in force (command_runner.h).
class CLinuxImpl : public IPlatformImpl {
public:
    void* LoadLibrary(const std::string& name) override;
    void FreeLibrary(void* handle) override;
    void* GetProcAddress(void* handle, const std::string& symbol) override;

    int ExecuteCmd(const std::string& commandLine, bool wait, int64_t& timeout) override;
    int ExecuteCmdNoWait(const std::string& commandLine, bool wait, int64_t& timeout) override;
    int ExecuteProgram(const std::vector<std::string>& argv) override;

    void Sleep(int seconds) override;

    std::string getCurrentDirectory() override;
    std::string getCurrentProcessDirectory() override;
    bool setCurrentDirectory(const std::string& directory) override;

    std::vector<std::string> GetFileList(const std::string& directory) override;
    std::vector<std::string> GetFileListName(const std::string& directory) override;

    bool IsFileExits(const std::string& fileName) override;
    bool IsFileExistsAbs(const std::string& path) override;

    void* LoadLibrarywithoutCustomization(const std::string& name) override;
};
