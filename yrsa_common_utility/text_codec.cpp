/*
 * Validates UTF-8 and converts damaged UTF-8 or UTF-16 input to it. One function judges the
 * sequence at a given position; validation and the lossy conversion both walk the input by the
 * length it returns. The UTF-16 decoder rebuilds code points from 16-bit units and shares the
 * encoder and the replacement character with the lossy conversion. No state is kept between calls,
 * so a caller feeding pieces must carry the untaken bytes over itself.
 */
#include "yrsa_common_utility/text_codec.h"

namespace parcelon {

namespace {

// For U+00E9 the upper bits give C0 | 3 = C3 and the low six give 80 | 29 = A9. The value is not
// checked, so callers must pass no surrogate and nothing above 10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid (overlong, surrogate, out of range,
// truncated).
size_t valid_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len;
    char32_t cp;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed 10FFFF, so the lead
    // byte alone is enough to refuse them.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte cannot rule out everything: F4 90 80 80 adds up to 110000 hex, and E0 80 80 to
    // 0.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = valid_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(bytes, true, out);
    return out;
}

size_t append_utf8_lossy(std::string_view bytes, bool last, std::string& out) {
    size_t i = 0;
    while (i < bytes.size()) {
        // A sequence is at most four bytes long: with four in hand (or none to come) the judgement is final.
        if (!last && bytes.size() - i < 4 && static_cast<unsigned char>(bytes[i]) >= 0x80) break;
        size_t len = valid_sequence_length(bytes, i);
        if (len == 0) {
            append_utf8(out, kReplacement);
            // Only one byte is given up and the next is judged afresh: C0 AF becomes two
            // replacement characters, and a valid character right after a bad byte survives.
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return i;
}

Utf16Decoded decode_utf16_with_bom(std::string_view bytes, bool strict) {
    Utf16Decoded result;
    if (bytes.size() < 2) {
        if (strict && bytes.size() == 1) result.error = Utf16Error::OddLength;
        return result;
    }
    const bool big_endian = static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF;
    std::string_view body = bytes.substr(2);
    if (strict && body.size() % 2 != 0) {
        result.error = Utf16Error::OddLength;
        return result;
    }
    const size_t units = body.size() / 2;
    auto unit = [&](size_t k) -> char16_t {
        auto b0 = static_cast<unsigned char>(body[2 * k]);
        auto b1 = static_cast<unsigned char>(body[2 * k + 1]);
        return static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    };
    result.text.reserve(units);
    for (size_t k = 0; k < units; ++k) {
        char16_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < units) {
                char16_t low = unit(k + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // In hex, the pair D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600.
                    append_utf8(result.text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                    ++k;
                    continue;
                }
            }
        } else if (!(u >= 0xDC00 && u <= 0xDFFF)) {
            append_utf8(result.text, u);
            continue;
        }
        // Only an unpaired surrogate gets here. The unit after it has not been consumed, so in
        // lenient mode it is decoded on its own next.
        if (strict) {
            result.error = Utf16Error::UnpairedSurrogate;
            return result;
        }
        append_utf8(result.text, kReplacement);
    }
    return result;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multi-byte UTF-8 sequences lie outside A to Z and pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace parcelon
