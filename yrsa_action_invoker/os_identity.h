#pragma once

#include <string>
#include <string_view>

namespace parcelon {

// The running system as the package inventory names it (the OperatingSystem element of sp_inv.xml).
struct OsIdentity {
    std::string vendor;     // display name of the distribution ("Debian", "Rocky Linux"; "Linux" when unknown)
    std::string word_size;  // "64-bit", "32-bit" or "unknown bitness"
    std::string version;    // "12.0.0", "Rolling Release (x)", "Unknown", or the release text as reported
    // The release's first two numbers ("12" and "0" for Debian 12, "8" and "6" for Rocky Linux 8.6), as the
    // package's OperatingSystem entries name them; empty when the release is no such numbers.
    std::string major_version;
    std::string minor_version;
    bool operator==(const OsIdentity&) const = default;
};

// Identifies the running system from its os-release file (/etc/os-release, else /usr/lib/os-release) and the
// kernel's names, both read through the host facts in force. A kernel other than Linux is "Unknown".
OsIdentity identify_operating_system();

// The version form of a release: "Unknown" for none; one to three decimal numbers joined by "." become
// major.minor.patch ("8.6" -> "8.6.0", "08" -> "8.0.0"); a rolling distribution is "Rolling Release", followed by
// " (" + code name + ")" when one is known; any other release text is kept as it is.
std::string os_version_text(std::string_view release, bool rolling, std::string_view code_name);

// "64-bit", "32-bit" or "unknown bitness" for a kernel hardware name such as "x86_64" or "i686".
std::string word_size_text(std::string_view machine);

}  // namespace parcelon
