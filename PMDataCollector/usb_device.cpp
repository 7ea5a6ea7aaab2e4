/*
 * Prepares a host for the staging USB disk, finds and mounts that disk, and undoes the preparation
 * afterwards. Construction detects the host type once and then tests for the USB arbitrator; the
 * stored type steers nearly every later step, with ESXi relying on the hypervisor's volume and
 * other hosts on a private mount point. A session sets the label, installs the udev rules, calls
 * getDevicePath, reads files below GetMountPoint, then unmounts and uninstalls the rules. Commands
 * go through executeCmd, which logs them and hands back their output, and the small scanners below
 * search that output line by line.
 */
#include "PMDataCollector/usb_device.h"

#include "PMDataCollector/private_folder.h"
#include "PMDataCollector/usb_device_log.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Each line picks sd* disks by the model string of the device or one of its parents, and asks udev
// to apply no later rule to them.
const char* const kSecupdRulesText =
    "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV001\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV002\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV021\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV022\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV101\", OPTIONS+=\"last_rule\"\n"
    "KERNEL==\"sd*\", ATTRS{model}==\"KOV102\", OPTIONS+=\"last_rule\"\n";

// These lines match by kernel name or USB parent, not by model, so they also cover disks other
// than the staging one for as long as the file is installed.
const char* const kSecupdUsbRulesText =
    "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
    "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
    "\n";

namespace {

// Retry bounds of the disk search and the waits between attempts.
constexpr int kFindAttempts = 60;
// Waits add up to at most 5 x 2 s = 10 s for a stale volume, 60 x 1 s for the Linux search and 60
// x 2 s = 120 s for the ESXi search, not counting the time the commands take.
constexpr int kStaleVolumeAttempts = 5;
constexpr uint64_t kLinuxRetrySeconds = 1;
constexpr uint64_t kEsxiWaitSeconds = 2;
// The controller's virtual USB device as lsusb lists it on ESXi.
constexpr std::string_view kOrlixUsbId = "0624:0250";
// The longest first line of a release file the detection looks at (a 1024-byte line buffer).
constexpr size_t kMaxReleaseLine = 1023;
// How much of a command's output a log line shows.
constexpr size_t kMaxLoggedOutput = 512;

const char* const kHalDaemon = "/etc/init.d/haldaemon";
const char* const kUdevadm = "/sbin/udevadm";
const char* const kUdevcontrol = "/sbin/udevcontrol";

// Tests existence only: a directory or an unreadable file counts as well. The root is put in front
// here because stat knows nothing of the host-facts seam.
bool hostFileExists(const char* path) {
    struct stat info {};
    return ::stat((CurrentHostFacts().Root() + path).c_str(), &info) == 0;
}

// A missing or unreadable file gives an empty line, which matches none of the detection's markers.
// Without a newline the whole text is the line.
std::string firstLine(const char* path) {
    const std::string text = CurrentHostFacts().ReadFile(path).value_or(std::string());
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > kMaxReleaseLine) line.resize(kMaxReleaseLine);
    return line;
}

// A missing file simply answers false, so callers need no existence test first. Each line is
// searched on its own, and a last line without a newline is still looked at.
bool anyLineContains(const char* path, std::string_view needle) {
    const std::optional<std::string> content = CurrentHostFacts().ReadFile(path);
    if (!content) return false;
    std::string_view text = *content;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (text.substr(0, end).find(needle) != std::string_view::npos) return true;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string lowered(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    return contains(lowered(text), lowered(needle));
}

// Whether `word` stands in the text as a whole word the way grep -w sees it: letters, digits and the
// underscore make up words.
bool containsWord(std::string_view text, std::string_view word) {
    // In "sd_mod,sg,libata" the hit on "sg" stands between two commas and counts; in "my_sg" the
    // underscore before it and in "sg2" the digit after it rule it out. The start and the end of
    // the text count as word borders.
    auto isWordChar = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
    size_t at = 0;
    while ((at = text.find(word, at)) != std::string_view::npos) {
        const bool startOk = at == 0 || !isWordChar(static_cast<unsigned char>(text[at - 1]));
        const size_t end = at + word.size();
        const bool endOk = end >= text.size() || !isWordChar(static_cast<unsigned char>(text[end]));
        if (startOk && endOk) return true;
        // A rejected hit does not end the search: in "sgx sg" the hit at 0 fails on the "x" and
        // the one at 4 succeeds.
        at += 1;
    }
    return false;
}

template <typename Predicate>
bool anyOutputLine(std::string_view output, Predicate matches) {
    while (!output.empty()) {
        const size_t end = output.find('\n');
        if (matches(output.substr(0, end))) return true;
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return false;
}

// Meant for log lines: arguments are not quoted, so one that holds a space cannot be told from
// two.
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Runs a program for its exit status only; its output is dropped.
int runQuietly(const std::vector<std::string>& argv) {
    // The value is the raw wait status, so callers may only compare it with 0 for success; it is
    // not the exit code itself.
    int status = 0;
    USBDevice::executeCmd(argv, &status);
    return status;
}

// The program a shell would run for a bare name: the first executable regular file of that name in the absolute
// folders of PATH.
std::string findOnPath(const std::string& name) {
    // An unset PATH falls back to a short default list; a PATH that is set but empty yields no
    // folder and so no result.
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        // Empty and relative entries are passed over: a shell would resolve them against the
        // current directory, and the result would then depend on where the process was started.
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = std::string(folder) + "/" + name;
            struct stat info {};
            // The regular-file test is needed because folders usually carry the execute bit too
            // and would pass access on their own.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string_view::npos) return {};
        folders.remove_prefix(end + 1);
    }
}

bool isEsx(int32_t type) { return type == ESX || type == ESXi; }

// The ESXi volume query: whether the hypervisor lists a volume whose name holds `label`.
bool volumeListed(const std::string& label) {
    // Every line contains the empty string, so without this test an unset label would match
    // whichever volume is listed first.
    if (label.empty()) return false;
    const std::string output = USBDevice::executeCmd({"ls", "/vmfs/volumes/"});
    return anyOutputLine(output, [&](std::string_view line) { return contains(line, label); });
}

}  // namespace

void USBDevice::LogLine(const char* file, int line, const std::string& text) {
    // Keeps what follows the last slash: "PMDataCollector/usb_device.cpp" is logged as
    // "usb_device.cpp".
    const char* slash = std::strrchr(file, '/');
    std::fprintf(stderr, "%s:%d %s\n", slash != nullptr ? slash + 1 : file, line, text.c_str());
}

USBDevice::USBDevice() {
    // The host type must be known before the arbitrator test, which does nothing on an undetected
    // host. If the process cannot become root the type stays -1 and the object still counts as
    // usable.
    getLinuxOSVer();
    DetectUsbArbitrator();
}

USBDevice::USBDevice(int sgUnavailable) {
    USB_LOG("USBDevice::USBDevice");
    sg_unavailable = sgUnavailable;
    getLinuxOSVer();
    DetectUsbArbitrator();
}

USBDevice::~USBDevice() {
    USB_LOG("USBDevice::~USBDevice");
    // Only an empty folder goes: one that is still mounted stays as it is.
    if (!mount_point_.empty()) ::rmdir(mount_point_.c_str());
}

// The scans go by output alone: when ps fails and prints nothing, the service counts as not
// running.
bool USBDevice::UsbArbitratorRunning() {
    if (os_type == ESX) {
        const std::string output = executeCmd({"ps", "aux"});
        // The process list can hold a grep for the same name; such a line says nothing about the
        // service and is skipped.
        return anyOutputLine(output, [](std::string_view line) {
            return !contains(line, "grep") && contains(line, "vmware-usbarbitrator");
        });
    }
    if (os_type == ESXi) {
        const std::string output = executeCmd({"ps"});
        return anyOutputLine(output, [](std::string_view line) {
            return containsIgnoringCase(line, "vmware-usbarbitrator");
        });
    }
    return false;
}

// Fills the value IsUsable returns. It is called from the constructors only, so that value
// describes the moment of construction.
void USBDevice::DetectUsbArbitrator() {
    usable = true;
    if (isEsx(os_type) && UsbArbitratorRunning()) {
        USB_LOG("usbarbitrator serice is running.. please stop it");
        usable = false;
    }
}

// Asks the host again at each call, unlike IsUsable, and leaves the stored usable value as it was.
int USBDevice::IsUsbArbitratorStopped() {
    getLinuxOSVer();
    if (isEsx(os_type) && UsbArbitratorRunning()) {
        USB_LOG("usbarbitrator serice is running.. please stop it");
        return 0;
    }
    return 1;
}

// Tests run from the kernel name through the release files to a fallback, and the first match
// wins, so moving a test changes the answer on hosts that carry more than one marker.
bool USBDevice::getLinuxOSVer() {
    // -1 means not detected yet; any other value is final for this object, which lets other
    // methods call this first at little cost.
    if (os_type != -1) {
        USB_LOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    // Changes the whole process, not just this object. On failure os_type is left at -1, so the
    // next call tries again.
    if (::setuid(0) != 0) {
        USB_LOG("getLinuxOSVer:user is not root");
        return false;
    }

    const std::string systemName = CurrentHostFacts().SystemName();
    // The whole name must be equal apart from letter case; a name that merely contains it does not
    // count.
    if (!systemName.empty() && ::strcasecmp(systemName.c_str(), ESXiKernel) == 0) {
        os_type = ESXi;
        USB_LOG("getLinuxOSVer: ESXi Found");
        return true;
    }

    if (hostFileExists(ESXRel)) {
        // The space after "ESX" is part of the marker: "VMware ESX 4.0" matches, while in "VMware
        // ESXi" an "i" follows and it does not. An unmatched VMware file is logged and the
        // detection goes on.
        if (contains(firstLine(ESXRel), "VMware ESX ")) {
            os_type = ESX;
            USB_LOG("getLinuxOSVer: ESX Found");
            return true;
        }
        USB_LOG("getLinuxOSVer: Unrecognized VMWare Found");
    }

    if (hostFileExists(RedHatRel)) {
        const std::string line = firstLine(RedHatRel);
        if (contains(line, "Red Hat")) {
            os_type = REDHAT;
            USB_LOG("getLinuxOSVer REDHAT found");
            return true;
        }
        if (contains(line, "XenServer")) {
            os_type = XENSERVER;
            USB_LOG("getLinuxOSVer Xenserver found");
            return true;
        }
        // The presence of this second file decides how the host is read. Without it a line with
        // "Cent" means CentOS; with it only the version line counts and "Cent" is not tested, so a
        // file lacking that line sends the host on to the tests below.
        if (!hostFileExists(NewMoskelRel)) {
            if (contains(line, "Cent")) {
                os_type = CENTOS;
                USB_LOG("getLinuxOSVer CentOS found");
                return true;
            }
        } else if (anyLineContains(NewMoskelRel, "GIMBO_MAJOR_VERSION")) {
            os_type = VESK_NEW;
            USB_LOG("getLinuxOSVer: NEW VESK(Moskel) Found");
            return true;
        }
    }

    // The file's presence is enough here; its content is not read.
    if (hostFileExists(SuseRel)) {
        os_type = SUSE;
        USB_LOG("getLinuxOSVer: SLES Found");
        return true;
    }
    if (anyLineContains(GimboRel, "GIMBO_MAJOR_VERSION")) {
        os_type = VESK;
        USB_LOG("getLinuxOSVer: VESK(Gimbo) Found");
        return true;
    }
    if (anyLineContains(MoskelRel, "MOSKEL_MAJOR_VERSION")) {
        os_type = VESK;
        USB_LOG("getLinuxOSVer: VESK(Moskel) Found");
        return true;
    }
    // Unmatched hosts share the type of a detected Red Hat, without a log line, and the detection
    // counts as done.
    os_type = REDHAT;
    return true;
}

std::string USBDevice::executeCmd(const std::vector<std::string>& argv, int* status) {
    USB_LOG(joined(argv));
    std::string output;
    // The status is not turned into an error here: output is returned even from a failed program,
    // and a caller that cares has to pass `status`.
    const int result = CurrentCommandRunner().RunProgramOutput(argv, output);
    if (result == kCommandNotStartedStatus) USB_LOG("executeCmd : " + (argv.empty() ? std::string() : argv[0]) +
                                                    " could not be started");
    // Only the log line is cut; the caller gets the output in full.
    if (!output.empty()) USB_LOG(output.substr(0, kMaxLoggedOutput));
    if (status != nullptr) *status = result;
    return output;
}

bool USBDevice::isSGDriverLoaded() {
    getLinuxOSVer();
    if (isEsx(os_type)) {
        USB_LOG("isSGDriverLoaded():ESX or ESXi Found");
        return false;
    }
    // The status is not looked at: if lsmod fails without output, no line matches and the driver
    // counts as not loaded.
    const std::string output = executeCmd({"lsmod"});
    return anyOutputLine(output, [](std::string_view line) { return containsWord(line, "sg"); });
}

bool USBDevice::CopyFile(const std::string& name, const std::string& directory) {
    struct stat info {};
    // A missing rule folder is refused, not created.
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        USB_LOG(directory + " Path does not exists to copy udev file");
        return false;
    }
    // Only the two known names have a text; any other name leaves a null pointer, and the function
    // returns false before anything is written.
    const char* text = name == kSecupdRulesName ? kSecupdRulesText
                       : name == kSecupdUsbRulesName ? kSecupdUsbRulesText
                                                     : nullptr;
    // The parts are joined as they are, so `directory` must end in a slash, as the entries of
    // kUdevRuleFolders do.
    const std::string path = directory + name;
    USB_LOG("install " + path);
    // A new file renamed over the name: a link planted at the name is replaced, never written through, and
    // udev never reads a half-written rule file.
    if (text == nullptr || sysio::write_file_atomic(path, text, 0755) != 0) {
        USB_LOG("CopyFile fdi file failed");
        return false;
    }
    USB_LOG("chmod 755 " + path);
    // Unlike a mode given at creation, chmod is not reduced by the umask, so the file ends up with
    // exactly 0755.
    if (::chmod(path.c_str(), 0755) != 0) {
        USB_LOG("Change file permission to 755");
        return false;
    }
    ::sync();
    return true;
}

bool USBDevice::RestartUdevRules() {
    USB_LOG("secureKobal::RestartUdevRules()");
    std::vector<std::string> argv;
    // The fixed paths are tried before PATH, and the newer tool before the older one, whose
    // argument is spelled differently.
    if (::access(kUdevadm, F_OK) == 0) {
        argv = {kUdevadm, "control", "--reload-rules"};
    } else if (::access(kUdevcontrol, F_OK) == 0) {
        argv = {kUdevcontrol, "reload_rules"};
    } else if (std::string found = findOnPath("udevadm"); !found.empty()) {
        // Debian and Ubuntu ship udevadm only in /bin and /usr/bin: rules installed but never reloaded would
        // leave the staging disk unseen.
        argv = {found, "control", "--reload-rules"};
    }
    if (argv.empty()) {
        USB_LOG("no udev reload command");
        // A host without a reload tool counts as success, so InstallUdevRules does not fail
        // because of it.
        return true;
    }
    if (runQuietly(argv) != 0) {
        USB_LOG("failed RestartUdevRules");
        return false;
    }
    USB_LOG("RestartUdevRules restarted ");
    return true;
}

bool USBDevice::IsHalDaemonRunning() {
    USB_LOG("Inside secureKobal::IsHalDaemonRunning");
    // Without an executable init script there is no daemon to ask, and no command is run.
    if (::access(kHalDaemon, X_OK) != 0) return false;
    const std::string output = executeCmd({kHalDaemon, "status"}).substr(0, 1024);
    return contains(output, "running");
}

int USBDevice::StopHalDaemon() {
    if (runQuietly({kHalDaemon, "stop"}) != 0) {
        USB_LOG("failed to stop the haldaemon");
        return 0;
    }
    USB_LOG("stopped haldaemon");
    return 1;
}

int USBDevice::StartHalDaemon() {
    if (runQuietly({kHalDaemon, "start"}) != 0) {
        USB_LOG("failed to start the haldaemon");
        return 0;
    }
    USB_LOG("started haldaemon");
    return 1;
}

int USBDevice::InstallUdevRules() {
    getLinuxOSVer();
    for (const char* folder : kUdevRuleFolders) {
        // The results are ignored, so a folder this host does not have is passed over and the
        // others are still served. The return value comes from the reload and hal steps.
        CopyFile(kSecupdUsbRulesName, folder);
        CopyFile(kSecupdRulesName, folder);
    }
    const bool reloaded = RestartUdevRules();
    // On SLES with the hal daemon running, the result depends on stopping the daemon and no longer
    // on the udev reload.
    if (os_type == SUSE) {
        if (IsHalDaemonRunning()) {
            USB_LOG("haldaemon is running");
            // UninstallUdevRules reads this flag to decide whether to start the daemon again.
            hal_stopped = true;
            if (StopHalDaemon() == 0) {
                USB_LOG("Udev rule not successfully Installed");
                return 0;
            }
            USB_LOG("Udev rule successfully Installed");
            return 1;
        }
        hal_stopped = false;
    }
    if (reloaded) {
        USB_LOG("Udev rule successfully Installed");
        return 1;
    }
    USB_LOG("Udev rule not successfully Installed");
    return 0;
}

int USBDevice::UninstallUdevRules() {
    getLinuxOSVer();
    // Errors of unlink are ignored, since a file may never have been installed in a folder this
    // host lacks.
    for (const char* folder : kUdevRuleFolders) {
        for (const char* name : {kSecupdRulesName, kSecupdUsbRulesName}) {
            ::unlink((std::string(folder) + name).c_str());
        }
    }
    // The reload must follow the deletions, or udev would go on using the rules it has in memory.
    RestartUdevRules();
    if (os_type == SUSE && hal_stopped) StartHalDaemon();
    USB_LOG("Udev  successfully Uninstalled");
    return 1;
}

bool USBDevice::getDevicePath() {
    getLinuxOSVer();
    if (os_type == ESXi) {
        for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
            runQuietly({"esxcli", "storage", "filesystem", "rescan"});
            const std::string devices = executeCmd({"lsusb"});
            // Until the USB device is listed there is no volume to wait for, so the loop goes
            // straight to the next rescan without the 2 s wait.
            if (!anyOutputLine(devices, [](std::string_view line) { return containsIgnoringCase(line, kOrlixUsbId); }))
                continue;
            runQuietly({"esxcli", "storage", "filesystem", "automount"});
            runQuietly({"esxcli", "storage", "filesystem", "rescan"});
            // The hypervisor gets time to bring the volume up before it is looked for; the wait
            // comes ahead of each listing, the successful one included.
            sysio::sleep_seconds(kEsxiWaitSeconds);
            if (volumeListed(label)) return true;
            USB_LOG("getDevicePath: Device Not Found and Trying to Find again");
        }
        return false;
    }

    // A folder left from an earlier failed call is used again, so repeated calls do not pile up
    // folders.
    if (mount_point_.empty()) mount_point_ = MakePrivateFolder(kMountPointPrefix);
    USB_LOG("mkdir " + mount_point_);
    if (mount_point_.empty()) {
        USB_LOG("mkdir Mount directory Failed.");
        return false;
    }
    for (int attempt = 0; attempt < kFindAttempts; ++attempt) {
        std::string device;
        // GetDeviceWithLabel also returns true when its scan found no disk, so the empty string
        // has to be tested as well. `device` is new in each round and cannot hold an earlier
        // answer.
        if (GetDeviceWithLabel(device) && !device.empty()) {
            // The folder may have been made many attempts ago, so it is tested again right before
            // each mount. A failed test ends the search at once instead of retrying.
            if (!IsPrivateFolder(mount_point_)) {
                USB_LOG(mount_point_ + " is not a private folder: not mounting there");
                return false;
            }
            // The staging disk is the controller's to fill: nothing on it may run, act as a device or raise rights.
            const std::vector<std::string> argv = {"mount", "-t", "vfat", "-oshortname=mixed,ro,nosuid,nodev,noexec",
                                                   device, mount_point_};
            if (runQuietly(argv) == 0) return true;
            USB_LOG("Mount Failed. Re-trying");
        } else {
            USB_LOG("GetDevice Failed. Re-trying");
        }
        sysio::sleep_seconds(kLinuxRetrySeconds);
    }
    // mount_point_ keeps the empty folder's path after a failed search, for the next call to use
    // or the destructor to remove.
    return false;
}

std::string USBDevice::GetMountPoint() {
    getLinuxOSVer();
    return os_type == ESXi ? std::string(kEsxiStagingVolume) : mount_point_;
}

int USBDevice::UnmountDevice() {
    if (os_type == ESXi) return 0;
    // When umount fails mount_point_ is kept, so the call can be repeated and GetMountPoint still
    // names the folder.
    if (mount_point_.empty() || runQuietly({"umount", mount_point_}) != 0) {
        USB_LOG("UnMount Failed.");
        return 0;
    }
    ::rmdir(mount_point_.c_str());
    // Clearing the path makes the next getDevicePath create a fresh folder and leaves the
    // destructor nothing to remove.
    mount_point_.clear();
    return 1;
}

bool USBDevice::CleanMountedPartition() {
    getLinuxOSVer();
    bool removed = false;
    if (os_type == ESXi) {
        for (int attempt = 0; attempt < kStaleVolumeAttempts; ++attempt) {
            USB_LOG("Trying to rescan to remove stale SECUPD link");
            // After a failed rescan the list may still be the old one, so it is not consulted and
            // the attempt only waits.
            if (runQuietly({"esxcli", "storage", "filesystem", "rescan"}) != 0) {
                USB_LOG("Rescan Failed.");
            } else {
                USB_LOG("Trying to find device after rescan");
                if (!volumeListed(label)) {
                    USB_LOG("Device Removed, Quitting");
                    removed = true;
                    break;
                }
            }
            // Reached after a failed rescan or while the volume is still listed; the break above
            // skips it once the volume is gone.
            sysio::sleep_seconds(kEsxiWaitSeconds);
        }
    }
    USB_LOG("Leaving CleanMountedPartition");
    return removed;
}
