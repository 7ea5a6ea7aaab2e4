#pragma once

// Names of the cases of a parameterised test made from their values. GoogleTest takes letters, digits and '_'
// only, and CTest lists each case under its name: a name must read as the case and be the same in every build
// (a printed parameter can hold raw bytes and heap addresses).

#include <cstdio>
#include <string>
#include <string_view>

namespace zpkg_test {

// prefix, then each byte as two upper-case hexadecimal digits: ("Utf8_", "\xC3\xA9") gives "Utf8_C3A9".
inline std::string hex_case_name(std::string_view prefix, std::string_view bytes) {
    std::string name(prefix);
    char digits[3];
    for (char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(b));
        name += digits;
    }
    return name;
}

// prefix, then the byte value as two upper-case hexadecimal digits: ("Code", 0xC1) gives "CodeC1".
inline std::string hex_case_name(std::string_view prefix, unsigned char value) {
    return hex_case_name(prefix, std::string_view(reinterpret_cast<const char*>(&value), 1));
}

// The text with every character other than an ASCII letter or digit as '_'; "Empty" for an empty text.
inline std::string identifier_case_name(std::string_view text) {
    if (text.empty()) return "Empty";
    std::string name(text);
    for (char& c : name) {
        const bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ascii_alnum) c = '_';
    }
    return name;
}

}  // namespace zpkg_test
