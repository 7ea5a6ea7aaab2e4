/*
 * Turns the argument vector into CommandLineOptions in a single pass. scan_command_line handles
 * --extract itself, because that option takes the following argument, and hands the others to
 * scan_option. There an exact-match table is tried first and then the "name=value" helpers, each
 * returning true once it recognises the argument, even if the value is unusable. Names are matched
 * on a lower-cased copy, while values are cut from the typed text so that paths keep their case.
 * Problems set the invalid flag and the scan goes on.
 */
#include "Parcelon/command_line.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <clocale>
#include <locale.h>
#include <wctype.h>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string_view>

namespace parcelon {

namespace {

// Unicode lower-casing of UTF-8 text; bytes that do not decode are kept as they are.
std::string unicode_lower(const std::string& text) {
    // A locale object rather than setlocale: the process-wide locale stays as it was.
    static const locale_t utf8_ctype = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII is folded by hand, so option names match even when no locale could be created.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
        // For example 0xC3 >> 5 is 6, hence 2. Stray continuation bytes give 0. These, and
        // sequences cut off by the end of the text, are copied one byte at a time; the length test
        // also keeps the loop below from reading past the end.
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > text.size()) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For
        // C3 89 this is 0x03, then (0x03 << 6) | 0x09 = 0xC9. Its lower case 0xE9 is written back
        // as C3 A9.
        char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Only the lead byte is consumed, so a valid character starting right after it is still
        // decoded.
        if (!ok) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        char32_t lower = cp;
        // Without a locale object the character stays as it is.
        if (utf8_ctype) lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_ctype));
        if (lower == cp) {
            out.append(text, i, len);
        } else if (lower < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else if (lower < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
        }
        // Advances by the length read, not the length written, since the lower-case form may take
        // a different number of bytes.
        i += len;
    }
    return out;
}

// An unsigned 64-bit decimal with one optional leading "+" and nothing else.
std::optional<uint64_t> parse_u64(std::string_view text) {
    // Only one sign is removed: "+30" becomes "30", "++30" fails the digit test, and a lone "+"
    // fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches overflow: 18446744073709551615 is accepted, one more is out of range and gives
    // nullopt.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
// gives false, which lets the name of a log file that does not exist yet through.
bool names_existing_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// substr cuts the count to the text's length, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Value of the argument as typed, after the matched prefix; nullopt when no prefix matches.
std::optional<std::string> value_after(const std::string& lower, const std::string& typed,
                                       std::initializer_list<std::string_view> prefixes) {
    for (auto prefix : prefixes) {
        if (starts_with(lower, prefix)) {
            // The prefixes are ASCII, so their length is the same in the typed text unless lower-casing changed a
            // character's length before that point, which ASCII cannot.
            return typed.size() >= prefix.size() ? typed.substr(prefix.size()) : std::string();
        }
    }
    return std::nullopt;
}

// Compares the whole argument with each spelling and sets the row's flag through a member pointer,
// so a new plain switch needs only a field and a table row.
bool scan_exact(CommandLineOptions& o, const std::string& lower) {
    struct Exact {
        std::array<std::string_view, 2> texts;
        bool CommandLineOptions::*flag;
    };
    static const Exact table[] = {
        {{"-h", "--help"}, &CommandLineOptions::help},
        {{"-v", "--version"}, &CommandLineOptions::version},
        {{"--frameworkversion", "-fv"}, &CommandLineOptions::framework_version},
        {{"--installerversion", "-iv"}, &CommandLineOptions::installer_version},
        {{"-q", ""}, &CommandLineOptions::quiet},
        {{"-f", ""}, &CommandLineOptions::force},
        {{"-r", ""}, &CommandLineOptions::reboot},
        {{"-c", ""}, &CommandLineOptions::check},
        {{"-i", ""}, &CommandLineOptions::inventory},
        {{"-debuginv", ""}, &CommandLineOptions::debug_inventory},
        {{"-qi", "--queryinventory"}, &CommandLineOptions::query_inventory},
        {{"-fi", "-factoryinstall"}, &CommandLineOptions::factory_install},
        {{"-x", ""}, &CommandLineOptions::uninstall},
        {{"--stoponfailure", ""}, &CommandLineOptions::stop_on_failure},
        {{"--list", ""}, &CommandLineOptions::list},
        {{"--urb", ""}, &CommandLineOptions::rollback},
    };
    for (const auto& row : table) {
        for (auto text : row.texts) {
            // The empty second text marks a switch with a single spelling and must not take part
            // in the comparison.
            if (!text.empty() && lower == text) {
                o.*row.flag = true;
                return true;
            }
        }
    }
    return false;
}

// Options whose empty value is invalid and whose flag is set before the value is tested.
bool scan_required_value(const std::string& lower, const std::string& typed,
                         std::initializer_list<std::string_view> prefixes, bool& flag, std::string& value,
                         bool& invalid) {
    auto v = value_after(lower, typed, prefixes);
    if (!v) return false;
    flag = true;
    // An earlier value survives an empty repeat: "-xml=a -xml=" leaves "a" with invalid set.
    if (v->empty()) invalid = true;
    else value = *v;
    return true;
}

// In contrast to scan_required_value, the given flag is set only for a usable name. An empty value
// or an existing folder sets invalid and leaves both given and file untouched.
bool scan_log_option(const std::string& lower, const std::string& typed,
                     std::initializer_list<std::string_view> prefixes, bool& given, std::string& file,
                     bool& invalid) {
    auto v = value_after(lower, typed, prefixes);
    if (!v) return false;
    if (v->empty() || names_existing_folder(*v)) {
        invalid = true;
    } else {
        given = true;
        file = *v;
    }
    return true;
}

// "--invtimeout=+30" stores 30 and sets given. "--invtimeout=30s" stores 0 and sets invalid
// without touching given, so the 0 must not be read as a timeout the user chose.
bool scan_timeout(const std::string& lower, const std::string& typed, std::string_view prefix, bool& given,
                  uint64_t& value, bool& invalid) {
    auto v = value_after(lower, typed, {prefix});
    if (!v) return false;
    if (auto n = parse_u64(*v)) {
        value = *n;
        given = true;
    } else {
        value = 0;
        invalid = true;
    }
    return true;
}

void scan_option(CommandLineOptions& o, const std::string& typed) {
    const std::string lower = unicode_lower(typed);
    if (scan_exact(o, lower)) return;
    if (scan_required_value(lower, typed, {"-xml="}, o.xml_given, o.xml_value, o.invalid)) return;
    if (scan_log_option(lower, typed, {"-log=", "-l="}, o.ascii_log_given, o.ascii_log_file, o.invalid)) return;
    if (scan_log_option(lower, typed, {"-ulog=", "-u="}, o.unicode_log_given, o.unicode_log_file, o.invalid)) return;
    // An empty list is not invalid here; it sets the flag with an empty text, and the dispatch
    // refuses it with a message of its own.
    if (auto v = value_after(lower, typed, {"-su=", "--selectiveupdate="})) {
        o.selective_update_given = true;
        std::string list = *v;
        // Brings the list to one lower-case, comma-separated form: "ABC;Def 12" becomes
        // "abc,def,12". Separators are replaced one for one, so "a; b" becomes "a,,b" with an
        // empty entry between. Only ASCII letters are folded.
        for (char& c : list) {
            if (c == ';' || c == ' ') c = ',';
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        o.selective_update_list = list;
        return;
    }
    if (scan_required_value(lower, typed, {"-drivers="}, o.drivers_given, o.drivers_value, o.invalid)) return;
    if (scan_required_value(lower, typed, {"--installpath=", "-installpath="}, o.install_path_given, o.install_path,
                            o.invalid))
        return;
    if (scan_required_value(lower, typed, {"--bmcpath="}, o.bmc_path_given, o.bmc_path, o.invalid)) return;
    if (scan_required_value(lower, typed, {"--passthrough="}, o.passthrough_given, o.passthrough, o.invalid)) return;
    if (scan_timeout(lower, typed, "--invtimeout=", o.inventory_timeout_given, o.inventory_timeout, o.invalid)) return;
    if (scan_timeout(lower, typed, "--updtimeout=", o.update_timeout_given, o.update_timeout, o.invalid)) return;

    // Reached when no helper recognised the argument. The message shows the lower-cased form, not
    // the typed one.
    o.invalid = true;
    std::printf("invalid option -- %s\n", lower.c_str());
    std::fflush(stdout);
}

}  // namespace

// The flag, not the folder, tells that extraction was asked for, since the folder may be empty.
void set_extract_path(CommandLineOptions& options, const std::string& folder) {
    options.extract_folder = folder;
    options.extract = true;
}

CommandLineOptions scan_command_line(const std::vector<std::string>& args) {
    CommandLineOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Stands before the program-name skip, so an empty first entry makes the line invalid too.
        if (arg.empty()) {
            o.invalid = true;
            continue;
        }
        if (i == 0) continue;
        o.any_argument = true;
        // Tested on the typed text, so it is case-sensitive: "--EXTRACT" goes to scan_option and
        // is rejected there. As a prefix test it also catches "--extract=/tmp/x", which is marked
        // invalid below.
        if (starts_with(arg, "--extract")) {
            std::string folder;
            if (i + 1 < args.size()) {
                // The next argument is consumed whatever it is. In "--extract -q" the "-q" is not
                // scanned: quiet stays false, the folder stays empty, and option_given records
                // that another option was present.
                const std::string& next = args[++i];
                if (starts_with(next, "-")) o.option_given = true;
                else folder = next;
            }
            set_extract_path(o, folder);
            if (arg.find('=') != std::string::npos) {
                o.invalid = true;
                std::printf("Invalid option: %s\n", arg.c_str());
                std::fflush(stdout);
            }
            continue;
        }
        scan_option(o, arg);
        // Set even for a rejected argument. refused_option_combination relies on it to refuse
        // --extract beside any other option, whichever comes first.
        o.option_given = true;
    }
    return o;
}

}  // namespace parcelon
