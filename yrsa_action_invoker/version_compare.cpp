#include "yrsa_action_invoker/version_compare.h"

#include "yrsa_logger/package_log.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace parcelon {

namespace {

std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' || text[i] == '_' || text[i] == '-') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Decimal digits of the scripts a vendor's version text may carry besides ASCII (each block: ten code points from
// its zero), and the digit-like signs (superscripts, subscripts, fractions, Roman and circled numbers) that count
// as numeric characters too. Such a part is numeric but does not parse as a number, so it counts as 0.
bool is_numeric_code_point(char32_t c) {
    static constexpr char32_t kDigitZeros[] = {
        0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
        0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90,
        0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};
    if (c >= U'0' && c <= U'9') return true;
    for (char32_t zero : kDigitZeros) {
        if (c >= zero && c < zero + 10) return true;
    }
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kOtherNumbers[] = {{0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE},
                                              {0x2070, 0x2070}, {0x2074, 0x2079}, {0x2080, 0x2089},
                                              {0x2150, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
                                              {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029}};
    for (const Range& r : kOtherNumbers) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

// True when every character of the part is numeric (an empty part is). Bytes that are not UTF-8 are not numeric.
bool all_numeric(std::string_view part) {
    size_t i = 0;
    while (i < part.size()) {
        const auto lead = static_cast<unsigned char>(part[i]);
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > part.size()) return false;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(part[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if (!is_numeric_code_point(c)) return false;
        i += length;
    }
    return true;
}

// The part as a number; 0 when it is empty, too large or not made of ASCII digits.
int64_t number_of(std::string_view part) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || part.empty() || part[0] == '-') return 0;
    return value;
}

}  // namespace

int8_t version_compare(const std::string& installed, const std::string& package) {
    if (installed == package) {
        log_message("version_compare() - Same Version. currrent version:" + installed + ", new version:" + package,
                    LogKind::DebugOnly);
        log_message("version_compare() - End", LogKind::DebugOnly);
        return 0;
    }
    std::vector<std::string_view> old_parts = split_parts(installed);
    std::vector<std::string_view> new_parts = split_parts(package);
    while (old_parts.size() < new_parts.size()) old_parts.push_back("0");
    while (new_parts.size() < old_parts.size()) new_parts.push_back("0");
    for (size_t i = 0; i < old_parts.size(); ++i) {
        if (all_numeric(old_parts[i]) && all_numeric(new_parts[i])) {
            const int64_t a = number_of(old_parts[i]);
            const int64_t b = number_of(new_parts[i]);
            if (a != b) return a < b ? 1 : -1;
        } else if (const int order = old_parts[i].compare(new_parts[i]); order != 0) {
            return order < 0 ? 1 : -1;
        }
    }
    return -1;
}

}  // namespace parcelon
