#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"

#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

// Loads with every symbol bound at once, so a library missing a symbol fails here rather than mid-update; its
// symbols stay private to it.
void* load_library(CLinuxImpl& impl, const std::string& name) {
    if (name.find('/') != std::string::npos && !impl.IsFileExistsAbs(name)) return nullptr;
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Whole working folder without a trailing "/"; empty when it cannot be read. getcwd with a null buffer grows
// its own, so long folders are not cut.
std::string working_folder() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

template <typename Make>
std::vector<std::string> list_directory(const std::string& directory, Make make) {
    std::vector<std::string> entries;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.empty() ? "." : directory.c_str()));
    if (!dir) return entries;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(make(name));
    }
    return entries;
}

}  // namespace

void* CLinuxImpl::LoadLibrary(const std::string& name) { return load_library(*this, name); }

void* CLinuxImpl::LoadLibrarywithoutCustomization(const std::string& name) { return load_library(*this, name); }

void CLinuxImpl::FreeLibrary(void* handle) {
    if (handle != nullptr) ::dlclose(handle);
}

void* CLinuxImpl::GetProcAddress(void* handle, const std::string& symbol) {
    if (handle == nullptr) return nullptr;
    return ::dlsym(handle, symbol.c_str());
}

int CLinuxImpl::ExecuteCmd(const std::string& commandLine, bool, int64_t&) {
    return CurrentCommandRunner().RunShell(commandLine);
}

int CLinuxImpl::ExecuteCmdNoWait(const std::string& commandLine, bool, int64_t&) {
    return CurrentCommandRunner().RunShell(commandLine + " &");
}

int CLinuxImpl::ExecuteProgram(const std::vector<std::string>& argv) {
    return CurrentCommandRunner().RunProgram(argv);
}

void CLinuxImpl::Sleep(int seconds) {
    // A negative count would otherwise become an unsigned sleep of many years.
    if (seconds > 0) sysio::sleep_seconds(static_cast<uint64_t>(seconds));
}

std::string CLinuxImpl::getCurrentDirectory() { return working_folder() + "/"; }

std::string CLinuxImpl::getCurrentProcessDirectory() {
    std::string path;
    if (!sysio::read_link("/proc/self/exe", path)) {
        CLogger::GetInstance()->log(__FILE__, __LINE__, "CLinuxImpl::getCurrentProcessDirectory() failed via readlink");
        path = working_folder();
    } else {
        auto slash = path.rfind('/');
        if (slash != std::string::npos) path.erase(slash);
    }
    return path + "/";
}

bool CLinuxImpl::setCurrentDirectory(const std::string& directory) { return ::chdir(directory.c_str()) == 0; }

std::vector<std::string> CLinuxImpl::GetFileList(const std::string& directory) {
    // An empty name lists the working folder; its entries are then given as "./name", since "" + "/" + name
    // would name a file of the root folder instead.
    const std::string prefix = (directory.empty() ? std::string(".") : directory) + "/";
    return list_directory(directory, [&](const std::string& name) { return prefix + name; });
}

std::vector<std::string> CLinuxImpl::GetFileListName(const std::string& directory) {
    return list_directory(directory, [](const std::string& name) { return name; });
}

bool CLinuxImpl::IsFileExistsAbs(const std::string& path) {
    // Non-blocking so that a FIFO at the path cannot hang the caller.
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const bool exists = fd.valid();
    CLogger::GetInstance()->log(__FILE__, __LINE__,
                                "CLinuxImpl::IsFileExistsAbs() File name " + path + (exists ? " exist" : " doesnt exist"));
    return exists;
}

bool CLinuxImpl::IsFileExits(const std::string& fileName) { return IsFileExistsAbs(getCurrentDirectory() + fileName); }
