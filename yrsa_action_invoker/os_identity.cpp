/*
 * Turns the host's os-release text and kernel names into the vendor, word size and version fields
 * of an OsIdentity. identify_operating_system leads: it settles the word size first, returns early
 * for another kernel or an absent os-release text, and otherwise parses the file into a map of
 * fields. The lower-cased ID picks a row of the table, which gives the display name and says
 * whether the distribution is rolling. That flag then decides how os_version_text words the
 * release and whether major and minor numbers are filled in. The functions keep no state between
 * calls.
 */
#include "yrsa_action_invoker/os_identity.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"
#include "yrsa_common_utility/text_codec.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace parcelon {

namespace {

struct Distribution {
    std::string_view id;  // the os-release ID, lower case
    std::string_view display;
    // When set, the release number is ignored: the version becomes the rolling text and the major
    // and minor numbers stay empty.
    bool rolling = false;
};

// The distributions told apart by their os-release ID. Several have display names of their own; the others are
// written by their plain names.
constexpr std::array kDistributions{
    Distribution{"almalinux", "AlmaLinux"},
    Distribution{"alpaquita", "Alpaquita Linux"},
    Distribution{"alpine", "Alpine Linux"},
    Distribution{"altlinux", "ALT Linux"},
    Distribution{"amzn", "Amazon Linux AMI"},
    Distribution{"aosc", "AOSC OS"},
    Distribution{"arch", "Arch Linux", true},
    Distribution{"archarm", "Arch Linux", true},
    Distribution{"artix", "Artix Linux", true},
    Distribution{"bluefin", "Bluefin"},
    Distribution{"cachyos", "CachyOS Linux", true},
    Distribution{"centos", "CentOS"},
    Distribution{"debian", "Debian"},
    Distribution{"elementary", "Elementary OS"},
    Distribution{"endeavouros", "EndeavourOS", true},
    Distribution{"euleros", "EulerOS"},
    Distribution{"fedora", "Fedora"},
    Distribution{"garuda", "Garuda Linux", true},
    Distribution{"gentoo", "Gentoo Linux", true},
    Distribution{"instantos", "instantOS"},
    Distribution{"kali", "Kali Linux"},
    Distribution{"linuxmint", "Linux Mint"},
    Distribution{"mabox", "Mabox"},
    Distribution{"manjaro", "Manjaro", true},
    Distribution{"manjaro-arm", "Manjaro", true},
    Distribution{"mariner", "Mariner"},
    Distribution{"nixos", "NixOS"},
    Distribution{"nobara", "Nobara Linux"},
    Distribution{"ol", "Oracle Linux"},
    Distribution{"opencloudos", "OpenCloudOS"},
    Distribution{"openeuler", "openEuler"},
    Distribution{"opensuse", "openSUSE"},
    Distribution{"opensuse-leap", "openSUSE"},
    Distribution{"opensuse-tumbleweed", "openSUSE", true},
    Distribution{"pika", "PikaOS"},
    Distribution{"pop", "Pop!_OS"},
    Distribution{"raspbian", "Raspberry Pi OS"},
    Distribution{"rhel", "Red Hat Enterprise Linux"},
    Distribution{"rocky", "Rocky Linux"},
    Distribution{"sled", "SUSE Linux Enterprise Server"},
    Distribution{"sles", "SUSE Linux Enterprise Server"},
    Distribution{"sles_sap", "SUSE Linux Enterprise Server"},
    Distribution{"solus", "Solus"},
    Distribution{"ubuntu", "Ubuntu"},
    Distribution{"ultramarine", "Ultramarine Linux"},
    Distribution{"uos", "UOS"},
    Distribution{"void", "Void Linux", true},
    Distribution{"zorin", "Zorin OS"},
};

// The value of one os-release assignment: shell-like quoting, with the backslash escapes that double quotes allow.
std::string unquote(std::string_view value) {
    // Trailing blanks go first, and the carriage return of a CRLF file with them, so an unquoted
    // value is returned without them.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
        value.remove_suffix(1);
    // The empty test must come first, as front() on an empty view is undefined.
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
    const char quote = value.front();
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
        char c = value[i];
        if (c == quote) break;
        // Within double quotes a backslash is dropped only before a double quote, backslash,
        // dollar sign or backquote; before another character it stays in the value. Within single
        // quotes it is an ordinary character.
        if (quote == '"' && c == '\\' && i + 1 < value.size()) {
            char next = value[i + 1];
            if (next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    // Text after the closing quote is dropped; without a closing quote the rest of the line is
    // taken.
    return out;
}

// Blank lines, comment lines and lines without a name before "=" are skipped. When a name is
// assigned twice, the later line wins.
std::map<std::string, std::string> parse_os_release(const std::string& text) {
    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then lands past the end of the text
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        fields[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    return fields;
}

// Numbers of a release made of one to three decimal numbers separated by "."; nothing for any other text.
std::optional<std::vector<uint64_t>> semantic_parts(std::string_view release) {
    std::vector<uint64_t> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = release.find('.', start);
        std::string_view part = release.substr(start, dot == std::string_view::npos ? release.npos : dot - start);
        uint64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Each part must be consumed whole: an empty part ("8." or "8..6"), trailing letters
        // ("12a"), a sign, or a number too large for 64 bits makes the whole release non-numeric.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (parts.size() > 3) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::string os_version_text(std::string_view release, bool rolling, std::string_view code_name) {
    if (rolling) {
        std::string text = "Rolling Release";
        if (!code_name.empty()) text += " (" + std::string(code_name) + ")";
        return text;
    }
    if (release.empty()) return "Unknown";
    if (auto parts = semantic_parts(release)) {
        // Pads with zeros and never cuts, since semantic_parts gives at most three numbers: "12"
        // becomes {12, 0, 0} and so "12.0.0".
        parts->resize(3, 0);
        return std::to_string((*parts)[0]) + "." + std::to_string((*parts)[1]) + "." + std::to_string((*parts)[2]);
    }
    return std::string(release);
}

std::string word_size_text(std::string_view machine) {
    static constexpr std::array<std::string_view, 12> k64{"x86_64",  "amd64",   "aarch64", "arm64",
                                                           "ppc64",   "ppc64le", "s390x",   "riscv64",
                                                           "sparc64", "mips64",  "ia64",    "loongarch64"};
    static constexpr std::array<std::string_view, 11> k32{"i386", "i486",  "i586",  "i686",    "x86",  "ppc",
                                                           "s390", "mips",  "riscv32", "sparc", "armv8l"};
    // This list has to be searched before the "arm" prefix test below, or "arm64" would be taken
    // for 32-bit. Names are compared exactly, case included.
    for (auto m : k64)
        if (machine == m) return "64-bit";
    for (auto m : k32)
        if (machine == m) return "32-bit";
    // 32-bit ARM kernels name their architecture version: armv6l, armv7l, armv7hl.
    if (machine.starts_with("arm")) return "32-bit";
    return "unknown bitness";
}

OsIdentity identify_operating_system() {
    const WexoHostFacts& host = CurrentHostFacts();
    OsIdentity identity;
    identity.word_size = word_size_text(host.MachineName());
    std::string system = host.SystemName();
    // An empty system name is treated as Linux, so only a name that is known to differ ends here,
    // with the word size already set.
    if (!system.empty() && system != "Linux") {
        identity.vendor = "Unknown";
        identity.version = "Unknown";
        return identity;
    }
    std::optional<std::string> text = host.ReadFile("/etc/os-release");
    if (!text) text = host.ReadFile("/usr/lib/os-release");
    if (!text) {
        identity.vendor = "Linux";
        identity.version = "Unknown";
        return identity;
    }
    auto fields = parse_os_release(*text);
    // The map's operator[] gives an empty string for a field the file lacks. An empty ID fits no
    // row, so the vendor stays "Linux".
    const std::string id = ascii_lower(fields["ID"]);
    identity.vendor = "Linux";
    bool rolling = false;
    for (const auto& d : kDistributions) {
        if (d.id == id) {
            identity.vendor = std::string(d.display);
            rolling = d.rolling;
            break;
        }
    }
    identity.version = os_version_text(fields["VERSION_ID"], rolling, fields["VERSION_CODENAME"]);
    // The numbers are rewritten from their parsed values, so "08" gives major "8" and minor "0",
    // and "8.6.1" gives "8" and "6". A rolling or non-numeric release leaves both empty.
    if (auto parts = rolling ? std::nullopt : semantic_parts(fields["VERSION_ID"])) {
        parts->resize(3, 0);
        identity.major_version = std::to_string((*parts)[0]);
        identity.minor_version = std::to_string((*parts)[1]);
    }
    return identity;
}

}  // namespace parcelon
