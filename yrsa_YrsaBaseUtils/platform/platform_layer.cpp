/*
 * Passes platform calls on to one process-wide CLinuxImpl, which GetPlatform creates on first use
 * and every forwarder goes through. The wrappers keep no state of their own; install counts and
 * the usb_storage check live in CLinuxImpl's statics, so all callers share them. Only the debug
 * marker file is created here directly.
 */
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>

// Filled in as a side effect of GetPlatform's initialiser and null until then; GetPlatform returns
// its own static, so reassigning this pointer would not redirect calls.
IPlatformImpl* CPlatformLayer::m_pPlatformImpl = nullptr;

IPlatformImpl* CPlatformLayer::GetPlatform() {
    // Thread-safe first use: the package executable calls in from several threads.
    static IPlatformImpl* const impl = (m_pPlatformImpl = new CLinuxImpl());
    return impl;
}

bool CPlatformLayer::isZarnInstalled() { return GetPlatform()->isZarnInstalled(); }

int CPlatformLayer::InstallZarn() { return GetPlatform()->InstallZarn(); }

// Pair with each successful InstallZarn: after two installs the first call only lowers the count
// from 2 to 1, and the second may run the uninstall script.
int CPlatformLayer::UninstallZarn() { return GetPlatform()->UninstallZarn(); }

void* CPlatformLayer::LoadZarnLibrary(const std::string& fileName) { return GetPlatform()->LoadZarnLibrary(fileName); }

// May load usb_storage as a side effect, so follow it with unloadUSB when the disks are done.
bool CPlatformLayer::isUSBblocklisted() { return GetPlatform()->isUSBblocklisted(); }

// Can block for about a minute: up to 59 rmmod attempts, with a one-second sleep after each
// failure.
void CPlatformLayer::unloadUSB() { GetPlatform()->unloadUSB(); }

void* CPlatformLayer::Load_Library(const std::string& name) { return GetPlatform()->LoadLibrary(name); }

void* CPlatformLayer::Load_Library_without_Customization(const std::string& name) {
    return GetPlatform()->LoadLibrarywithoutCustomization(name);
}

void CPlatformLayer::FreeLibrary(void* handle) { GetPlatform()->FreeLibrary(handle); }

void* CPlatformLayer::GetProcAddress(void* handle, const std::string& symbol) {
    return GetPlatform()->GetProcAddress(handle, symbol);
}

// The result is a wait status, not an exit code: a command exiting with 1 gives 256.
int CPlatformLayer::ExecuteCmd(const std::string& commandLine, bool wait, int64_t& timeout) {
    return GetPlatform()->ExecuteCmd(commandLine, wait, timeout);
}

int CPlatformLayer::ExecuteCmdNoWait(const std::string& commandLine, bool wait, int64_t& timeout) {
    return GetPlatform()->ExecuteCmdNoWait(commandLine, wait, timeout);
}

int CPlatformLayer::ExecuteProgram(const std::vector<std::string>& argv) { return GetPlatform()->ExecuteProgram(argv); }

void CPlatformLayer::Sleep(int seconds) { GetPlatform()->Sleep(seconds); }

std::string CPlatformLayer::getCurrentDirectory() { return GetPlatform()->getCurrentDirectory(); }

std::string CPlatformLayer::getCurrentProcessDirectory() { return GetPlatform()->getCurrentProcessDirectory(); }

bool CPlatformLayer::setCurrentDirectory(const std::string& directory) {
    return GetPlatform()->setCurrentDirectory(directory);
}

std::vector<std::string> CPlatformLayer::GetFileList(const std::string& directory) {
    return GetPlatform()->GetFileList(directory);
}

std::vector<std::string> CPlatformLayer::GetFileListName(const std::string& directory) {
    return GetPlatform()->GetFileListName(directory);
}

// The working folder is always put in front, so absolute paths belong in IsFileExistsAbs.
bool CPlatformLayer::IsFileExits(const std::string& fileName) { return GetPlatform()->IsFileExits(fileName); }

bool CPlatformLayer::IsFileExistsAbs(const std::string& path) { return GetPlatform()->IsFileExistsAbs(path); }

// The marker lands in the current working folder, and one already there is emptied.
bool CPlatformLayer::CreateEmptyQulmDebuLogFile() {
    GetPlatform();
    sysio::UniqueFd fd(::open(strEnableLogFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    return fd.valid();
}
