#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parcelon {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy of a text that comes in pieces: appends the conversion of `bytes` to `out` and returns how many of them
// it took. Unless `last`, up to three bytes at the end that a later piece may complete into one sequence are left
// for that piece (to be passed again in front of it); the outputs, joined, equal utf8_lossy of the whole text.
size_t append_utf8_lossy(std::string_view bytes, bool last, std::string& out);

enum class Utf16Error {
    None,
    OddLength,          // a byte is left over after the last 16-bit unit
    UnpairedSurrogate,  // a high surrogate without its low half, or a lone low surrogate
};

struct Utf16Decoded {
    std::string text;  // UTF-8
    Utf16Error error = Utf16Error::None;
};

// Decodes a whole file's bytes: the first two bytes are taken as the byte-order mark and dropped whatever they
// are; FE FF means big-endian, anything else little-endian. In lenient mode a trailing odd byte is ignored and an
// unpaired surrogate becomes U+FFFD; in strict mode either is reported and `text` holds what came before it.
Utf16Decoded decode_utf16_with_bom(std::string_view bytes, bool strict);

// Lower-cases the ASCII letters A to Z only.
std::string ascii_lower(std::string_view text);

}  // namespace parcelon
