/*
 * Copies the text byte by byte between double quotes and replaces what would break or blur a log
 * line by an escape.
 */
#include "yrsa_common_utility/debug_notation.h"

#include <cstdio>

namespace parcelon {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    out += "\"";
    return out;
}

}  // namespace parcelon
