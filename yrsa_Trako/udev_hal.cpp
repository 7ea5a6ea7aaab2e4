// Udev rules and the hal daemon.
#include "yrsa_Trako/udev_hal.h"

#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/path_search.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The status request's output is looked at up to this many bytes, as one pipe read gives it.
constexpr size_t kStatusTextLimit = 1024;

std::string hostPath(const std::string& path) { return CurrentHostFacts().Root() + path; }

bool hostPathExists(const std::string& path) {
    struct stat info {};
    return ::stat(hostPath(path).c_str(), &info) == 0;
}

bool hostFolderExists(const std::string& path) {
    struct stat info {};
    return ::stat(hostPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs a shell command; false only when it could not be run at all. The commands' own exit statuses are not
// looked at: the steps that follow find out for themselves whether a copy or a reload took.
bool runCommand(const std::string& command) {
    return CurrentCommandRunner().RunShell(command) != kCommandNotStartedStatus;
}

// A program path as one shell word. PATH folders are the caller's environment, not fixed texts: one holding a blank
// or a shell character is quoted rather than read by the shell. Plain paths stay as they are, so the logged command
// reads like the fixed ones.
std::string shellWord(const std::string& path) {
    const bool plain = path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
                       std::string::npos;
    if (plain) return path;
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void removeRuleFiles(const char* folder) {
    for (const char* file : {SecUpdUsbRules, SecUpdZorvRules}) ::unlink(hostPath(std::string(folder) + file).c_str());
}

}  // namespace

bool secureKobal::IsHalDaemonRunning() {
    KOBAL_LOG("Inside secureKobal::IsHalDaemonRunning");
    if (::access(hostPath(HalDaemonScript).c_str(), X_OK) != 0) return false;

    std::string text;
    const int status = CurrentCommandRunner().RunShellOutput(hostPath(HalDaemonScript) + " status", text);
    if (text.size() > kStatusTextLimit) text.resize(kStatusTextLimit);
    // The text alone cannot tell: "haldaemon is not running" contains "running" as well, and a daemon taken for
    // running would be started at the end though nobody had it running. The init script's status exit code does
    // tell (0: running).
    const bool statusRunning = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (text.empty() || text.find("running") == std::string::npos || !statusRunning) return false;
    KOBAL_LOG("haldaemon is running");
    return true;
}

bool secureKobal::StopHalDaemon() {
    if (!runCommand(hostPath(HalDaemonScript) + " stop > /dev/null 2>&1")) {
        KOBAL_LOG("failed to stop the haldaemon");
        return false;
    }
    KOBAL_LOG("stopped haldaemon");
    return true;
}

bool secureKobal::StartHalDaemon() {
    if (!runCommand(hostPath(HalDaemonScript) + " start > /dev/null 2>&1")) {
        KOBAL_LOG("failed to start the haldaemon");
        return false;
    }
    KOBAL_LOG("started haldaemon");
    return true;
}

bool secureKobal::RestartUdevRules() {
    KOBAL_LOG("secureKobal::RestartUdevRules()");
    std::string command;
    if (hostPathExists(UdevAdmTool)) {
        command = hostPath(UdevAdmTool) + " control --reload-rules > /dev/null 2>&1";
    } else if (hostPathExists(UdevControlTool)) {
        command = hostPath(UdevControlTool) + " reload_rules > /dev/null 2>&1";
    } else if (const std::string found = sysio::find_on_path("udevadm"); !found.empty()) {
        // Current distributions ship udevadm in /bin or /usr/bin only; rules installed but never reloaded would
        // leave the staging disk to the desktop's disk handling. The command names the program found, so a
        // relative PATH entry (the package's working folder) can never put another one in its place.
        command = shellWord(found) + " control --reload-rules > /dev/null 2>&1";
    }
    KOBAL_LOG(command);
    if (command.empty()) return true;
    if (!runCommand(command)) {
        KOBAL_LOG("failed RestartUdevRules");
        return false;
    }
    KOBAL_LOG("RestartUdevRules restarted ");
    return true;
}

bool secureKobal::CopyFile(const std::string& fileName, const std::string& directory) {
    if (!hostFolderExists(directory)) {
        KOBAL_LOG(directory + " Path does not exists");
        return false;
    }
    const std::string target = hostPath(directory);
    const std::string copy = "cp -fH " + fileName + " " + target + " > /dev/null 2>&1";
    const bool copied = runCommand(copy);
    KOBAL_LOG(copy);
    if (!copied) {
        KOBAL_LOG("CopyFile fdi file failed");
        return false;
    }
    // The folder ends in "/": the file is named with a doubled "/".
    const std::string chmod = "chmod 755 " + target + "/" + fileName + " " + " > /dev/null 2>&1";
    const bool changed = runCommand(chmod);
    KOBAL_LOG(chmod);
    ::sync();
    if (!changed) {
        KOBAL_LOG("Change file permission to 755");
        return false;
    }
    return true;
}

bool secureKobal::udevhalInstall() {
    CopyFile(SecUpdUsbRules, RHatUdevLibDir);
    CopyFile(SecUpdZorvRules, RHatUdevLibDir);
    RestartUdevRules();

    bool installed = false;
    if (m_osType == REDHAT) {
        installed = RestartUdevRules();
    } else if (m_osType == SUSE) {
        installed = m_bHalWasRunning && StopHalDaemon();
    } else {
        for (const char* folder : {AltUdevLibDir1, AltUdevLibDir2}) {
            CopyFile(SecUpdUsbRules, folder);
            CopyFile(SecUpdZorvRules, folder);
        }
        RestartUdevRules();
    }

    KOBAL_LOG(installed ? "Udev rule successfully Installed" : "Udev rule is not Installed");
    return installed;
}

bool secureKobal::udevhalUninstall() {
    removeRuleFiles(RHatUdevLibDir);
    RestartUdevRules();
    if (m_osType == SUSE) {
        if (m_bHalWasRunning) StartHalDaemon();
    } else {
        removeRuleFiles(AltUdevLibDir1);
        removeRuleFiles(AltUdevLibDir2);
        RestartUdevRules();
    }
    KOBAL_LOG("Udev  successfully Uninstalled");
    return true;
}
