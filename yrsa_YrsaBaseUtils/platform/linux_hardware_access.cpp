// The hardware-access component Zarn and the usb_storage kernel module: what the module hands the component's
// install script and the kernel's module tools, in which order, and what it concludes from their results.
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"

#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <strings.h>
#include <sys/wait.h>

#include <optional>

int32_t CLinuxImpl::nZarnInstallRefCount = 0;
bool CLinuxImpl::bZarnAlreadyInstalled = false;
bool CLinuxImpl::bUSBBlocklistCheckDone = false;
bool CLinuxImpl::bUSBDriverLoadedByQulm = false;
bool CLinuxImpl::bUSBDriverNotLoaded = false;

namespace {

constexpr char kZarnLibraryFolder[] = "/opt/zorv/qulm64/lib/";
constexpr char kZarnLibraryFolderVMkernel[] = "/scratch/opt/zorv/qulm/lib/";
constexpr const char* kZarnIpmiLibraries[] = {"libtilqipm.so", "libtilqipm64.so"};
constexpr char kZarnInstallScript[] = "/qulmtulseninstall.sh";
constexpr char kEsxReleaseFile[] = "/etc/vmware-release";
constexpr char kVMkernelSystemName[] = "VMkernel";

// The module tools answer on their exit status only; their output would only clutter the module's streams.
constexpr char kUsbStorageBuiltinCmd[] =
    "grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1";
constexpr char kLsmodUsbStorageCmd[] = "lsmod | grep usb_storage  > /dev/null 2>&1";
constexpr char kModprobeUsbStorageCmd[] = "modprobe usb_storage  > /dev/null 2>&1";
constexpr char kRmmodUsbStorageCmd[] = "rmmod usb_storage  > /dev/null 2>&1";
constexpr int kRmmodAttempts = 59;

void debug(uint32_t line, const std::string& text) { CLogger::GetInstance()->log(__FILE__, line, text); }

bool is_vmkernel() { return ::strcasecmp(CurrentHostFacts().SystemName().c_str(), kVMkernelSystemName) == 0; }

// The install script with one verb. The script's folder is wherever the package was extracted, so it travels as
// one argument and never through a shell. The doubled "/" between folder and name is kept: the folder text
// already ends in "/".
int run_install_script(CLinuxImpl& impl, const char* verb) {
    const std::string script = impl.getCurrentProcessDirectory() + kZarnInstallScript;
    debug(__LINE__, std::string("CLinuxImpl Zarn command: ") + script + " " + verb);
    return impl.ExecuteProgram({script, verb});
}

// How the script failed: a broken package (no script, not runnable) is told from a script that ran and refused.
std::string script_failure(int status) {
    if (status == kCommandNotStartedStatus) return "the install script could not be started";
    if (WIFEXITED(status)) return "the install script exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "the install script was ended by signal " + std::to_string(WTERMSIG(status));
    return "the install script's end could not be read";
}

}  // namespace

std::string CLinuxImpl::zarnLibraryFolder() {
    return CurrentHostFacts().Root() + (is_vmkernel() ? kZarnLibraryFolderVMkernel : kZarnLibraryFolder);
}

bool CLinuxImpl::isZarnInstalled() {
    const std::string folder = zarnLibraryFolder();
    for (const char* name : kZarnIpmiLibraries) {
        const std::string path = folder + name;
        void* handle = LoadLibrary(path);
        debug(__LINE__, "CLinuxImpl::isZarnInstalled() loading " + path);
        if (handle != nullptr) {
            debug(__LINE__, "CLinuxImpl::isZarnInstalled() Zarn is installed");
            FreeLibrary(handle);
            return true;
        }
    }
    return false;
}

bool CLinuxImpl::isQuelZarnInstalled() {
    for (const char* name : kZarnIpmiLibraries) {
        if (void* handle = LoadLibrary(name)) {
            FreeLibrary(handle);
            return true;
        }
    }
    return false;
}

int CLinuxImpl::InstallZarn() {
    // Only the first successful call of the process acts; later ones count. A failed one is not counted, so the
    // next call tries again rather than reporting a component that was never installed as usable.
    if (nZarnInstallRefCount++ != 0) return 0;

    bZarnAlreadyInstalled = isZarnInstalled();
    if (bZarnAlreadyInstalled) return 0;
    debug(__LINE__, "CLinuxImpl::InstallZarn() Zarn is not installed yet");

    const int status = run_install_script(*this, "install");
    if (status == 0) {
        debug(__LINE__, "CLinuxImpl::InstallZarn() Zarn installed successfully");
        return 0;
    }
    debug(__LINE__, "CLinuxImpl::InstallZarn() Zarn installation failed: " + script_failure(status));
    if (isQuelZarnInstalled()) {
        debug(__LINE__, "CLinuxImpl::InstallZarn() the server administrator's Zarn is present");
        return 0;
    }
    debug(__LINE__, "CLinuxImpl::InstallZarn() the server administrator's Zarn is not present either");
    --nZarnInstallRefCount;
    return 1;
}

int CLinuxImpl::UninstallZarn() {
    // Never below zero: an uninstall without a counted install (one that failed) must not make the next install
    // count as done without running.
    if (nZarnInstallRefCount <= 0 || nZarnInstallRefCount-- != 1) {
        debug(__LINE__, "CLinuxImpl::UninstallZarn() Zarn is still in use or was never installed here");
        return 0;
    }
    if (bZarnAlreadyInstalled) {
        debug(__LINE__, "CLinuxImpl::UninstallZarn() Zarn was installed before this run, leaving it");
        return 0;
    }
    // Also when the install script failed and the server administrator's copy stood in: the script may have left
    // part of the component behind.
    const int status = run_install_script(*this, "uninstall");
    if (status != 0) {
        // Never "uninstalled" for a script that failed: the component may be left half removed.
        debug(__LINE__, "CLinuxImpl::UninstallZarn() Zarn uninstallation failed: " + script_failure(status));
        return 1;
    }
    debug(__LINE__, "CLinuxImpl::UninstallZarn() Zarn uninstalled");
    return 0;
}

void* CLinuxImpl::LoadZarnLibrary(const std::string& fileName) {
    void* handle = LoadLibrary(zarnLibraryFolder() + fileName);
    if (handle != nullptr) return handle;
    debug(__LINE__, "CLinuxImpl::LoadZarnLibrary() could not load " + fileName + " from " + kZarnLibraryFolder);
    handle = LoadLibrary(fileName);
    if (handle == nullptr) {
        debug(__LINE__, "CLinuxImpl::LoadZarnLibrary() could not load " + fileName +
                            " from the server administrator's Zarn either");
    }
    return handle;
}

bool CLinuxImpl::isESXiSystem() { return is_vmkernel(); }

bool CLinuxImpl::isESXSystem() {
    std::optional<std::string> release = CurrentHostFacts().ReadFile(kEsxReleaseFile);
    if (!release) return false;
    std::string line = release->substr(0, release->find('\n'));
    if (line.size() > 1023) line.resize(1023);
    line = CStringUtils::toLowerCase(line);
    if (line.find("vmware esx server 3") != std::string::npos) {
        debug(__LINE__, "CLinuxImpl::isESXSystem() ESX 3 found");
        return true;
    }
    if (line.find("vmware esx 4.1") != std::string::npos || line.find("vmware esx 4") != std::string::npos) {
        debug(__LINE__, "CLinuxImpl::isESXSystem() ESX 4 found");
        return true;
    }
    debug(__LINE__, "CLinuxImpl::isESXSystem() unrecognised VMware system");
    return false;
}

bool CLinuxImpl::isUSBStorageStaticallyLinked() {
    debug(__LINE__, "CLinuxImpl::isUSBStorageStaticallyLinked() start");
    int64_t timeout = 0;
    if (ExecuteCmd(kUsbStorageBuiltinCmd, true, timeout) == 0) {
        debug(__LINE__, "CLinuxImpl::isUSBStorageStaticallyLinked() usb_storage is built into the kernel");
        return true;
    }
    debug(__LINE__, "CLinuxImpl::isUSBStorageStaticallyLinked() end");
    return false;
}

bool CLinuxImpl::isUSBblocklisted() {
    debug(__LINE__, "CLinuxImpl::isUSBblocklisted() start");
    if (isESXiSystem() || isESXSystem()) {
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() check skipped on ESXi and ESX");
        return false;
    }
    if (isUSBStorageStaticallyLinked()) return false;
    if (bUSBBlocklistCheckDone) {
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() check was done earlier");
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() end");
        return bUSBDriverNotLoaded;
    }

    debug(__LINE__, "CLinuxImpl::isUSBblocklisted() first check");
    int64_t timeout = 0;
    if (ExecuteCmd(kLsmodUsbStorageCmd, true, timeout) == 0) {
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() usb_storage is loaded");
    } else if (ExecuteCmd(kModprobeUsbStorageCmd, true, timeout) == 0 &&
               ExecuteCmd(kLsmodUsbStorageCmd, true, timeout) == 0) {
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() usb_storage loaded now");
        bUSBDriverLoadedByQulm = true;
    } else {
        debug(__LINE__, "CLinuxImpl::isUSBblocklisted() usb_storage is not loaded and loading it failed");
        bUSBDriverNotLoaded = true;
    }
    debug(__LINE__, "CLinuxImpl::isUSBblocklisted() end");
    bUSBBlocklistCheckDone = true;
    return bUSBDriverNotLoaded;
}

void CLinuxImpl::unloadUSB() {
    debug(__LINE__, "CLinuxImpl::unloadUSB() start");
    if (bUSBDriverLoadedByQulm) {
        debug(__LINE__, "CLinuxImpl::unloadUSB() usb_storage was loaded by this run and needs unloading");
        int64_t timeout = 0;
        for (int attempt = 0; attempt < kRmmodAttempts; ++attempt) {
            if (ExecuteCmd(kRmmodUsbStorageCmd, true, timeout) == 0) {
                debug(__LINE__, "CLinuxImpl::unloadUSB() usb_storage unloaded");
                break;
            }
            // The staging disks may still be settling; give the kernel a moment before the next try.
            Sleep(1);
            debug(__LINE__, "CLinuxImpl::unloadUSB() unloading usb_storage did not succeed");
        }
    } else {
        debug(__LINE__, "CLinuxImpl::unloadUSB() unloading usb_storage is not required");
    }
    debug(__LINE__, "CLinuxImpl::unloadUSB() end");
    bUSBBlocklistCheckDone = false;
    bUSBDriverLoadedByQulm = false;
    bUSBDriverNotLoaded = false;
}
