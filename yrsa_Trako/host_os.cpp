// Detection of the host's operating system.
#include "yrsa_Trako/host_os.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// The longest first line the detection looks at, as a 1024-byte line buffer holds it.
constexpr size_t kMaxLineLength = 1023;

// Whether a host file exists (may be examined), below the host-facts root.
bool hostFileExists(const char* path) {
    // Any successful stat counts, so a directory at the path passes too, and every failure, not
    // just a missing file, reads as absent.
    struct stat info {};
    return ::stat((CurrentHostFacts().Root() + path).c_str(), &info) == 0;
}

// The file's content; empty when it exists but cannot be read.
std::string hostFileText(const char* path) { return CurrentHostFacts().ReadFile(path).value_or(std::string()); }

// Without a newline, find gives npos and substr keeps the whole text. An empty or unreadable file
// gives an empty line, which matches no marker.
std::string firstLine(const char* path) {
    std::string text = hostFileText(path);
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
    return line;
}

bool anyLineContains(const char* path, std::string_view needle) {
    // The views below point into this string, so it has to outlive the loop.
    const std::string content = hostFileText(path);
    std::string_view text = content;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.find(needle) != std::string_view::npos) return true;
        // A last line without a newline must stop here: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

bool contains(const std::string& text, std::string_view needle) { return text.find(needle) != std::string::npos; }

}  // namespace

// Runs the checks in a fixed order and stores the first match in m_osType, where -1 means not
// detected yet. Later calls return that stored value, even without root. False comes back only
// when nothing is stored and the caller is not root; m_osType then stays -1, so a later call can
// try again.
bool secureKobal::getLinuxOSVer() {
    if (m_osType != -1) {
        KOBAL_LOG("getLinuxOSVer OS Version previously set");
        return true;
    }
    // The release files and the staging devices are root's; without root the detection cannot be trusted.
    if (::geteuid() != 0) {
        KOBAL_LOG("getLinuxOSVer:user is not root");
        return false;
    }

    // On ESXi the kernel name decides before any release file is looked at.
    const std::string systemName = CurrentHostFacts().SystemName();
    if (!systemName.empty() && ::strcasecmp(systemName.c_str(), ESXiKernel) == 0) {
        m_osType = ESXi;
        KOBAL_LOG("getLinuxOSVer: ESXi Found");
        return true;
    }

    if (hostFileExists(ESXRel)) {
        const std::string line = firstLine(ESXRel);
        if (contains(line, "VMware ESX Server 3")) {
            m_osType = ESX;
            KOBAL_LOG("getLinuxOSVer: ESX 3 Found");
            return true;
        }
        // 4.1 first: "VMware ESX 4" is a prefix of it.
        if (contains(line, "VMware ESX 4.1")) {
            m_osType = ESX4_1;
            KOBAL_LOG("getLinuxOSVer: ESX 4 Found");
            return true;
        }
        if (contains(line, "VMware ESX 4")) {
            m_osType = ESX4;
            KOBAL_LOG("getLinuxOSVer: ESX 4 Found");
            return true;
        }
        // An unknown release text does not end the detection; the checks below still run and may
        // settle on another system.
        KOBAL_LOG("getLinuxOSVer: Unrecognized VMWare Found");
    }

    if (hostFileExists(RedHatRel)) {
        const std::string line = firstLine(RedHatRel);
        if (contains(line, "Red Hat")) {
            m_osType = REDHAT;
            KOBAL_LOG("getLinuxOSVer REDHAT found");
            return true;
        }
        if (contains(line, "XenServer")) {
            m_osType = XENSERVER;
            KOBAL_LOG("getLinuxOSVer Xenserver found");
            return true;
        }
        // The CentOS test belongs to the case where this file is absent. If the file exists but
        // lacks the marker, a "Cent" line is not considered and the search moves on to the SUSE
        // check.
        if (hostFileExists(NewMoskelRel)) {
            if (anyLineContains(NewMoskelRel, "GIMBO_MAJOR_VERSION")) {
                m_osType = VESK_NEW;
                KOBAL_LOG("getLinuxOSVer: NEW VESK(Moskel) Found");
                return true;
            }
        } else if (contains(line, "Cent")) {
            m_osType = CENTOS;
            KOBAL_LOG("getLinuxOSVer CentOS found");
            return true;
        }
    }

    // Existence alone decides here; the content is not read.
    if (hostFileExists(SuseRel)) {
        m_osType = SUSE;
        KOBAL_LOG("getLinuxOSVer: SLES Found");
        return true;
    }

    if (hostFileExists(GimboRel) && anyLineContains(GimboRel, "GIMBO_MAJOR_VERSION")) {
        m_osType = VESK;
        KOBAL_LOG("getLinuxOSVer: VESK(Gimbo) Found");
        return true;
    }

    if (hostFileExists(MoskelRel) && anyLineContains(MoskelRel, "MOSKEL_MAJOR_VERSION")) {
        m_osType = VESK;
        KOBAL_LOG("getLinuxOSVer: VESK(Moskel) Found");
        return true;
    }

    // The fallback is stored like a real match, so REDHAT with a true result does not prove that a
    // Red Hat release file was found.
    m_osType = REDHAT;
    return true;
}

// The first call may run the whole detection and set m_osType. Its result is ignored: if detection
// was refused, m_osType is still -1 and the answer is false, the same as for another system.
bool secureKobal::isESXiOS() {
    KOBAL_LOG("Enter secureKobal::isESXiOS");
    getLinuxOSVer();
    const bool esxi = m_osType == ESXi;
    if (esxi) KOBAL_LOG("ESXi OS Found");
    KOBAL_LOG("Exit secureKobal::isESXiOS");
    return esxi;
}
