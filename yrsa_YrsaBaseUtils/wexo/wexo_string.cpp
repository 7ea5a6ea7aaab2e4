/*
 * Converts text between UTF-8, wide characters and the UTF-16 code units that WexoString holds as
 * a std::u16string, with searching, trimming, replacing and number formatting on top. Lengths
 * count code units, so a character above U+FFFF takes two. FromUTF8 reports no error: a sequence
 * cut off by the end of the input becomes U+FFFD. Numbers with a caller's format take one path:
 * the format is checked and rewritten, snprintf makes the text, and FromUTF8 turns that into units
 * to append.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Punctuation that marks a text as more than letters and digits.
const WexoString& special_characters() {
    // Built on first use, so it is ready even when a static object in another source file calls in
    // early.
    static const WexoString set(u"~`!@#$%^&*()_+{}:\"<>?/.,';][=-|\\");
    return set;
}

// Characters no file name may hold on any of the hosts the package serves.
const WexoString& file_name_characters() {
    static const WexoString set(u"\\/:?%*<\">|");
    return set;
}

// The type of the argument that will reach snprintf; it decides the length modifier written into
// the format.
enum class NumberKind { Int, LongLong };

// Checks that a caller's printf format has exactly one integer conversion and gives it the length modifier of the
// argument actually passed, so that a format such as "%d" with a 64-bit value or "%s" never reaches the C library.
bool normalise_number_format(const std::string& format, NumberKind kind, std::string& out) {
    // For a long long, "%05d items" becomes "%05lld items". A format without a conversion, such as
    // "items", leaves seen false and is refused.
    out.clear();
    bool seen = false;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += "%%";
            ++i;
            continue;
        }
        // A second conversion would make snprintf read an argument that is not passed.
        if (seen) return false;
        seen = true;
        std::string spec = "%";
        size_t j = i + 1;
        while (j < format.size() && std::strchr("-+ #0'", format[j]) != nullptr) spec += format[j++];
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
        if (j < format.size() && format[j] == '.') {
            spec += format[j++];
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') spec += format[j++];
        }
        while (j < format.size() && std::strchr("hljztLq", format[j]) != nullptr) ++j;
        // The format ended inside the conversion, as "%05" does.
        if (j >= format.size()) return false;
        char conversion = format[j];
        bool integer = std::strchr("diouxX", conversion) != nullptr;
        // "%c" takes an int and has no "ll" form, so it is allowed for Int alone.
        bool character = conversion == 'c' && kind == NumberKind::Int;
        // This also refuses "%*d": the '*' is not consumed as a width above, and it would need an
        // argument of its own.
        if (!integer && !character) return false;
        if (kind == NumberKind::LongLong) spec += "ll";
        spec += conversion;
        out += spec;
        // j is at the conversion character; the loop's ++i then steps past it.
        i = j;
    }
    return seen;
}

template <typename Number>
int append_formatted(WexoString& target, const std::string& format, Number n) {
    // The format has been checked to take exactly one argument of this type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int needed = std::snprintf(nullptr, 0, format.c_str(), n);
    // The call above only measures. On failure the target has not been touched yet.
    if (needed < 0) return -1;
    // The extra byte takes the terminator that the second call writes; the resize below drops it
    // again.
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(text.data(), text.size(), format.c_str(), n);
#pragma GCC diagnostic pop
    text.resize(static_cast<size_t>(needed));
    target += WexoString::FromUTF8(text);
    return 0;
}

}  // namespace

WexoString::WexoString(const char* text, WexoCharEncodingType type) {
    if (text == nullptr) return;
    size_t length = std::strlen(text);
    if (type == SingleByteEncoding) {
        reserve(length);
        // Bytes are taken as signed values, as the historical single-byte form did: 0x80..0xFF give 0xFF80..0xFFFF.
        for (size_t i = 0; i < length; ++i) push_back(static_cast<char16_t>(static_cast<signed char>(text[i])));
    } else if (type == UTF8Encoding) {
        *this = FromUTF8(std::string_view(text, length));
    }
}

// A null pointer gives an empty string. One unit is made per wide character, which mirrors
// GetWstring: surrogate halves that it widened separately come back as the same pair.
WexoString::WexoString(const wchar_t* text) {
    if (text == nullptr) return;
    for (; *text != L'\0'; ++text) push_back(static_cast<char16_t>(static_cast<unsigned>(*text) & 0xFFFFu));
}

WexoString WexoString::FromUTF8(std::string_view bytes) {
    WexoString result;
    // Enough for every input, since no form yields more units than it has bytes; the four-byte
    // form gives two.
    result.reserve(bytes.size());
    const size_t length = bytes.size();
    size_t at = 0;
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    while (at < length) {
        unsigned b0 = byte(at);
        size_t left = length - at - 1;  // bytes after the lead
        if (b0 < 0x80) {
            result.push_back(static_cast<char16_t>(b0));
            at += 1;
        } else if (b0 <= 0xDF) {
            // Continuation bytes are not checked: a stray one leads a two-byte form, as the system always read it.
            if (left < 1) {
                // The input ends inside a sequence: one U+FFFD stands for the whole tail and
                // decoding stops.
                result.push_back(kReplacement);
                break;
            }
            result.push_back(static_cast<char16_t>(((b0 & 0x1F) << 6) | (byte(at + 1) & 0x3F)));
            at += 2;
        } else if (b0 <= 0xEF) {
            if (left < 2) {
                result.push_back(kReplacement);
                break;
            }
            // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            result.push_back(
                static_cast<char16_t>(((b0 & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F)));
            at += 3;
        } else if (b0 <= 0xF7) {
            if (left < 3) {
                result.push_back(kReplacement);
                break;
            }
            unsigned u = ((b0 & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                         (byte(at + 3) & 0x3F);
            if (u < 0x10000 || u > 0x10FFFF) {
                // Not representable as a surrogate pair: an overlong or out-of-range form.
                result.push_back(kReplacement);
            } else {
                // F0 9F 98 80 gives u = 0x1F600. Less 0x10000 that is 0xF600, whose upper bits
                // 0x3D make the high surrogate 0xD83D; the low ten bits 0x200 make 0xDE00. The low
                // half needs no subtraction because 0x10000 has no bits there.
                result.push_back(static_cast<char16_t>(0xD800 + ((u - 0x10000) >> 10)));
                result.push_back(static_cast<char16_t>(0xDC00 + (u & 0x3FF)));
            }
            at += 4;
        } else {
            // F8 to FF start no UTF-8 form. Only this byte is skipped, so decoding resumes at the
            // next one.
            result.push_back(kReplacement);
            at += 1;
        }
    }
    return result;
}

std::string WexoString::EncodeUTF8(const char16_t* units, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned u = units[i];
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Reverses the split in FromUTF8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unsigned cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<unsigned>(units[i + 1]) - 0xDC00);
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
            // The low surrogate has been written as part of this pair and must not be encoded
            // again.
            ++i;
        } else {
            // A surrogate without its partner also lands here and becomes three bytes, which
            // FromUTF8 reads back as the same unit.
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

std::wstring WexoString::GetWstring() const {
    std::wstring wide;
    wide.reserve(size());
    // Units are widened one by one, so a surrogate pair stays two elements even where wchar_t
    // could hold the whole character.
    for (char16_t unit : *this) wide.push_back(static_cast<wchar_t>(unit));
    return wide;
}

int WexoString::GetCString(char* buffer, size_t& length) const {
    if (buffer == nullptr || length == 0) return 1;
    std::string utf8 = GetUTF8String();
    // On entry length is the buffer's capacity including the terminator; on success it becomes the
    // text length without it. "abc" needs 4 and leaves 3, so a caller reusing the buffer must set
    // length again. A refusal changes neither buffer nor length.
    if (utf8.size() + 1 > length) return 1;
    std::memcpy(buffer, utf8.c_str(), utf8.size() + 1);
    length = utf8.size();
    return 0;
}

unsigned int WexoString::GetIntValue(std::ios_base& (*base)(std::ios_base&)) const {
    std::wistringstream in(GetWstring());
    // The classic locale keeps the result independent of the process's global locale and its digit
    // grouping. Reading stops at the first character that does not fit, so "12abc" gives 12.
    in.imbue(std::locale::classic());
    if (base != nullptr) in >> base;
    unsigned int value = 0;
    // A failed read leaves 0 (no number) or the largest value (too many digits), as the stream rules give.
    in >> value;
    return value;
}

double WexoString::GetDoubleValue() const {
    std::wistringstream in(GetWstring());
    // Fixes "." as the decimal point whatever the global locale says.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    return value;
}

WexoString WexoString::SubString(size_t pos, size_t count) const {
    // An empty string accepts any pos. Otherwise pos may be at most size(): for "abc", 3 gives an
    // empty string and 4 throws.
    if (empty()) return WexoString();
    // std::u16string::substr raises std::out_of_range for pos > size().
    return WexoString(substr(pos, count));
}

bool WexoString::SubStrings(const WexoString& delimiters, std::vector<WexoString>& pieces) const {
    if (delimiters.empty()) return false;
    size_t from = 0;
    for (;;) {
        size_t at = find_first_of(delimiters, from);
        size_t end = at == npos ? size() : at;
        // Empty pieces are dropped: "a,,b" split at "," adds "a" and "b". Pieces are appended, so
        // what the caller's vector already holds stays.
        if (end > from) pieces.emplace_back(substr(from, end - from));
        if (at == npos) break;
        // May equal size() after a trailing delimiter; the next search then finds nothing and adds
        // no piece.
        from = at + 1;
    }
    return true;
}

bool WexoString::ContainsAny(const WexoString& set, unsigned start) const {
    if (set.empty() || start >= size()) return false;
    return find_first_of(set, start) != npos;
}

bool WexoString::ContainsSpecialCharacters() const { return ContainsAny(special_characters(), 0); }

bool WexoString::IsPermissableFileName() const { return !empty() && !ContainsAny(file_name_characters(), 0); }

WexoString WexoString::TrimWhiteSpaces(const WexoString& set) const {
    std::string text = GetUTF8String();
    std::string bytes = set.GetUTF8String();
    size_t first = text.find_first_not_of(bytes);
    // Nothing but characters of the set, or no text at all. With an empty set, first is 0 and the
    // text comes back whole.
    if (first == std::string::npos) return WexoString();
    size_t last = text.find_last_not_of(bytes);
    return FromUTF8(std::string_view(text).substr(first, last - first + 1));
}

WexoString& WexoString::ReplaceAll(const WexoString& oldText, const WexoString& newText) {
    if (oldText.empty()) return *this;
    // When newText contains oldText, the search must continue behind each replacement or it would
    // find its own output forever. Otherwise it restarts at 0, so matches formed by a replacement
    // go too: removing "ab" from "aabb" leaves "ab", then nothing.
    const bool grows_into_itself = newText.find(oldText) != npos;
    size_t from = 0;
    for (;;) {
        size_t at = find(oldText, grows_into_itself ? from : 0);
        if (at == npos) break;
        replace(at, oldText.size(), newText);
        from = at + newText.size();
    }
    return *this;
}

int WexoString::AppendNumber(int n, const WexoString& format) {
    std::string checked;
    // A refused format returns -1 and leaves the string as it was.
    if (!normalise_number_format(format.GetUTF8String(), NumberKind::Int, checked)) return -1;
    return append_formatted(*this, checked, n);
}

// The fixed formats skip the check, so each must match its argument type exactly.
int WexoString::AppendNumber(int n) { return append_formatted(*this, "%d", n); }

int WexoString::AppendUNumber(unsigned n) { return append_formatted(*this, "%u", n); }

int WexoString::AppendNumber(long long n, const WexoString& format) {
    std::string checked;
    if (!normalise_number_format(format.GetUTF8String(), NumberKind::LongLong, checked)) return -1;
    return append_formatted(*this, checked, n);
}

int WexoString::AppendNumber(long long n) { return append_formatted(*this, "%lld", n); }

int WexoString::AppendUNumber(unsigned long long n) { return append_formatted(*this, "%llu", n); }

WexoString& WexoString::operator+=(const char* text) {
    append(WexoString(text, UTF8Encoding));
    return *this;
}

bool operator==(const wchar_t* left, const WexoString& right) {
    // The temporary lives until the comparison is done. A null left pointer becomes an empty
    // string and so equals one.
    return static_cast<const std::u16string&>(WexoString(left)) == right;
}
bool operator==(const WexoString& left, const wchar_t* right) { return right == left; }
bool operator==(const char* left, const WexoString& right) {
    // The bytes are decoded first, so the comparison is between UTF-16 units, not bytes.
    return static_cast<const std::u16string&>(WexoString(left, UTF8Encoding)) == right;
}
bool operator==(const WexoString& left, const char* right) { return right == left; }

WexoString operator+(const wchar_t* left, const WexoString& right) {
    WexoString result(left);
    result.append(right);
    return result;
}
WexoString operator+(const WexoString& left, const wchar_t* right) {
    WexoString result(left);
    result.append(WexoString(right));
    return result;
}
WexoString operator+(const char* left, const WexoString& right) {
    // A null pointer adds nothing, as the constructor makes it an empty string.
    WexoString result(left, UTF8Encoding);
    result.append(right);
    return result;
}
WexoString operator+(const WexoString& left, const char* right) {
    WexoString result(left);
    result.append(WexoString(right, UTF8Encoding));
    return result;
}
WexoString operator+(const WexoString& left, const WexoString& right) {
    WexoString result(left);
    result.append(right);
    return result;
}
