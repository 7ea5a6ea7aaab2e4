#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the platform layer asks of an operating system. Folder texts end in "/".
class IPlatformImpl {
public:
    virtual ~IPlatformImpl() = default;

    // The hardware-access component Zarn, installed by the package's own install script.
    // Whether the component's IPMI library loads from the component's library folder.
    virtual bool isZarnInstalled() = 0;
    // 0: the component is usable (or nothing had to be done); 1: installing failed and no other copy is present.
    // Only the first successful call of a process acts; later ones only count. A failed call is not counted.
    virtual int InstallZarn() = 0;
    // 0: nothing to do or uninstalled; 1: the uninstall command failed. Only the call matching the first
    // InstallZarn acts, and only when that call found no component already installed.
    virtual int UninstallZarn() = 0;
    // A named library of the component, from its library folder or else the loader's search path; null if neither.
    virtual void* LoadZarnLibrary(const std::string& fileName) = 0;

    // The usb_storage kernel module, which the management controller's staging disks need.
    // True when the module is neither present nor loadable; false when it is there, built in, loaded now, or the
    // host is ESX or ESXi. The module commands run once per process until unloadUSB.
    virtual bool isUSBblocklisted() = 0;
    // Unloads the module when this process loaded it, and forgets the earlier check.
    virtual void unloadUSB() = 0;

    // Null when the library (or, for a name holding "/", the file) is missing or cannot be loaded.
    virtual void* LoadLibrary(const std::string& name) = 0;
    virtual void FreeLibrary(void* handle) = 0;
    virtual void* GetProcAddress(void* handle, const std::string& symbol) = 0;

    // Fixed command texts through the system shell; the raw wait status comes back. The wait flag and the
    // time-out are kept for callers that pass them; this platform does not use them.
    virtual int ExecuteCmd(const std::string& commandLine, bool wait, int64_t& timeout) = 0;
    // Starts the command in the background (" &" appended) and returns the shell's status at once.
    virtual int ExecuteCmdNoWait(const std::string& commandLine, bool wait, int64_t& timeout) = 0;
    // A program with an argument vector, no shell: for every command that carries outside text.
    virtual int ExecuteProgram(const std::vector<std::string>& argv) = 0;

    virtual void Sleep(int seconds) = 0;

    virtual std::string getCurrentDirectory() = 0;
    virtual std::string getCurrentProcessDirectory() = 0;
    virtual bool setCurrentDirectory(const std::string& directory) = 0;

    // Every entry but "." and "..", as directory + "/" + name, in the order the system reads them.
    virtual std::vector<std::string> GetFileList(const std::string& directory) = 0;
    // The same entries as bare names.
    virtual std::vector<std::string> GetFileListName(const std::string& directory) = 0;

    // Whether the file, relative to the working folder, can be opened for reading.
    virtual bool IsFileExits(const std::string& fileName) = 0;
    // Whether the path, taken as given, can be opened for reading.
    virtual bool IsFileExistsAbs(const std::string& path) = 0;

    virtual void* LoadLibrarywithoutCustomization(const std::string& name) = 0;
};
