#pragma once

#include "yrsa_YrsaBaseUtils/platform/platform_impl.h"

// The Linux platform. Commands go through the command runner in force (command_runner.h).
// Host facts (kernel system name, /etc files, the component's library folder) come from the facts in force
// (yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h).
class CLinuxImpl : public IPlatformImpl {
public:
    bool isZarnInstalled() override;
    int InstallZarn() override;
    int UninstallZarn() override;
    void* LoadZarnLibrary(const std::string& fileName) override;
    bool isUSBblocklisted() override;
    void unloadUSB() override;

    // The server administrator product's copy of the component, found through the loader's search path.
    bool isQuelZarnInstalled();
    // The kernel calls itself VMkernel (any letter case).
    bool isESXiSystem();
    // The first line of /etc/vmware-release names ESX 3 or 4.
    bool isESXSystem();
    // usb_storage is built into the running kernel.
    bool isUSBStorageStaticallyLinked();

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

    // Process-wide state of the component and of the usb_storage module.
    static int32_t nZarnInstallRefCount;        // successful InstallZarn calls not yet matched by UninstallZarn
    static bool bZarnAlreadyInstalled;          // found installed by the first InstallZarn: never uninstall it
    static bool bUSBBlocklistCheckDone;         // the module check has run
    static bool bUSBDriverLoadedByQulm;         // this process loaded usb_storage and unloads it
    static bool bUSBDriverNotLoaded;            // usb_storage is missing and could not be loaded

private:
    // The component's library folder on this host, ending in "/".
    std::string zarnLibraryFolder();
};
