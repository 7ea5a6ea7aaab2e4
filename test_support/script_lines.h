#pragma once

// The scripts and journals of the test stand-ins keep one value per line; a value's own line breaks travel as "\n".

#include <string>
#include <string_view>

namespace zpkg_test {

inline std::string unescape_newlines(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string escape_newlines(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zpkg_test
