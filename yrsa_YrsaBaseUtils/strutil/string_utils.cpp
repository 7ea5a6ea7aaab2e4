#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <limits>

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string CStringUtils::trim_string(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_c_space(text[start])) ++start;
    // A blank-only text used to come back as its first two characters, which turned an empty firmware revision
    // or serial number into blanks; it now trims to nothing like any other white space.
    if (start == text.size()) return {};
    size_t end = text.size();
    while (end > start && is_c_space(text[end - 1])) --end;
    return text.substr(start, end - start);
}

std::string CStringUtils::toLowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

uint64_t CStringUtils::Hex2Dec(std::string text) {
    size_t pos = 0;
    while (pos < text.size() && is_c_space(text[pos])) ++pos;

    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // The "0" of a bare "0x" still counts as a digit read, so "0x" and "0xg" give 0 like the stream does.
    if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) pos += 2;

    uint64_t value = 0;
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        int digit = hex_digit_value(text[pos]);
        if (digit < 0) break;
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    if (overflow) return std::numeric_limits<uint64_t>::max();
    return negative ? (~value + 1) : value;
}
