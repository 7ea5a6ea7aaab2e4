/*
 * Makes a value fit for XML by decoding it one UTF-8 sequence at a time and replacing, copying or
 * dropping each. utf8Sequence judges the bytes at the front, and XmlEscape removes what was judged
 * until nothing is left.
 */
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"

#include <cstdint>

namespace {

// Length of the well-formed UTF-8 sequence at the start of text (1 to 4) together with its code point, or 0
// when the bytes there are not one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off).
size_t utf8Sequence(std::string_view text, char32_t& codePoint) {
    // Reads the first byte unchecked, so text must not be empty; the loop in XmlEscape sees to
    // that.
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 BC decodes to 0x3C, a "<", but two bytes must give at
    // least 0x80.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string XmlEscape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    while (!value.empty()) {
        char32_t codePoint = 0;
        const size_t length = utf8Sequence(value, codePoint);
        if (length == 0) {
            // Dropping one byte, not the length the lead byte promised, keeps what follows: E2
            // before "<b" goes, and "<" is then escaped as usual.
            value.remove_prefix(1);
            continue;
        }
        switch (codePoint) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (codePoint >= 0x20 && codePoint != 0xFFFE && codePoint != 0xFFFF) out.append(value.substr(0, length));
                break;
        }
        value.remove_prefix(length);
    }
    return out;
}
