/*
 * Implements the narrow and wide string classes over std::string and std::wstring, together with
 * the conversion between UTF-8 and wide text. Templates and helpers in the unnamed namespace do
 * the shared work, and the classes apply them to their own character type. A string may hold NUL
 * characters, but comparison, conversion, stream output and the left side of a concatenation see
 * only the part before the first one. Malformed input does not make a conversion fail; it becomes
 * U+FFFD.
 */
#include "activationrule/sp_string.h"

#include "activationrule/sp_split.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Without a NUL, find gives npos and substr returns the whole text.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }
std::wstring_view UpToNul(std::wstring_view text) { return text.substr(0, text.find(L'\0')); }

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts at text[0] when it is well formed (shortest form, no surrogates, at most
// U+10FFFF), else the length of its longest well-formed prefix (at least 1) as a negative number, so that one
// replacement character stands for each maximal broken part (the Unicode recommendation).
int DecodeOne(std::string_view text, char32_t& out) {
    // char may be signed, in which case bytes from 0x80 up would be negative and miss every range
    // below.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    int length;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // encode a surrogate.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
        // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would
        // pass U+10FFFF.
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes without a lead, C0, C1 and F5 to FF cannot start a sequence, so each
        // is a broken part of its own.
        return -1;
    }
    // When byte i fails, the i bytes before it were good and -i reports them. For E2 82 41 the
    // check fails at i = 2, so -2 is returned and 41 is decoded afresh by the caller.
    for (int i = 1; i < length; ++i) {
        if (static_cast<size_t>(i) >= text.size()) return -i;
        const auto b = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        if (i == 1 ? (b < low || b > high) : !IsContinuation(b)) return -i;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    out = value;
    return length;
}

void AppendUtf8(std::string& out, uint32_t c) {
    // Surrogates and values above U+10FFFF have no valid UTF-8 form. A negative wide character
    // arrives here as a large unsigned value and is replaced as well.
    if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;
    if (c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // 0x1F600, for example, is written as F0 9F 98 80.
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Folds ASCII letters only and does not depend on the locale, so accented letters that differ in
// case stay different.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// strcmp / strcasecmp (and the wide forms) over texts already cut at their first NUL. Narrow characters compare
// as unsigned bytes, wide ones as code points.
template <class View>
int CompareTexts(View left, View right, bool ignoreCase) {
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        auto a = left[i];
        auto b = right[i];
        if (ignoreCase) {
            // Folding to lower case also settles the order against the characters between "Z" and
            // "a": "_" sorts before "A" here, but after it in an exact comparison.
            a = FoldAscii(a);
            b = FoldAscii(b);
        }
        if (a != b) {
            using Unsigned = std::make_unsigned_t<decltype(a)>;
            return static_cast<Unsigned>(a) < static_cast<Unsigned>(b) ? -1 : 1;
        }
    }
    if (left.size() == right.size()) return 0;
    // With an equal common part the shorter text comes first, so "ab" sorts before "abc".
    return left.size() < right.size() ? -1 : 1;
}

template <class Str>
Str TrimSpaces(const Str& text) {
    using Char = typename Str::value_type;
    const auto first = text.find_first_not_of(Char(' '));
    // A text of spaces only has no first character to keep, and substr would throw for npos. Tabs
    // and line ends are not trimmed.
    if (first == Str::npos) return Str();
    const auto last = text.find_last_not_of(Char(' '));
    return text.substr(first, last - first + 1);
}

// Lines of about `width` characters, breaking only at spaces. The first line ends at the last space before
// `width`; each later window either reaches an existing line feed (the line ends there untouched) or breaks at its
// last space at or before line start + width; a window without a space is skipped whole.
template <class Str>
void WrapText(Str& text, size_t width) {
    using Char = typename Str::value_type;
    const Char space(' ');
    const Char lineFeed('\n');
    if (text.size() <= width || text.find(space) == Str::npos) return;
    size_t start = 0;
    bool firstLine = true;
    // With width 5, "aaa bbb ccc" breaks first at position 3, searching back from 4, and then at
    // 7, searching back from 9. The three characters left fit, which ends the loop.
    while (text.size() - start > width) {
        size_t breakAt = Str::npos;
        if (firstLine) {
            // With width 0 the subtraction would wrap round to npos and make rfind search the
            // whole text.
            if (width > 0) breakAt = text.rfind(space, width - 1);
            firstLine = false;
        } else {
            const size_t lineFeedAt = text.find(lineFeed, start);
            if (lineFeedAt != Str::npos && lineFeedAt < start + width) {
                start = lineFeedAt + 1;
                continue;
            }
            breakAt = text.rfind(space, start + width);
            // rfind looks back to the beginning of the text, so a hit before start belongs to a
            // line already finished.
            if (breakAt != Str::npos && breakAt < start) breakAt = Str::npos;
        }
        if (breakAt == Str::npos) {
            // The loop condition leaves at least width + 1 characters, so start can reach the end
            // but not pass it, and size() - start cannot wrap below zero.
            start += width + 1;
        } else {
            text[breakAt] = lineFeed;
            start = breakAt + 1;
        }
    }
}

template <class Str>
Str SubstringOf(const Str& text, typename Str::size_type position, typename Str::size_type count) {
    // npos, as a failed find returns it, gives an empty text instead of the exception.
    if (position == Str::npos) return Str();
    return text.substr(position, count);  // throws std::out_of_range beyond the end
}

std::string FormatNarrow(const char* format, double value) {
    // Even the largest double needs only 309 digits before the point with "%f", so sign, digits
    // and six decimals fit.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Copies one byte to one wide character, which is right only for ASCII; text that may hold other
// characters has to go through SPWiden.
std::wstring WidenAscii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::wstring SPWiden(std::string_view text) {
    text = UpToNul(text);
    std::wstring out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        // The result is never 0, so each pass removes at least one byte and the loop ends.
        const int length = DecodeOne(text, c);
        if (length > 0) {
            out.push_back(static_cast<wchar_t>(c));
            text.remove_prefix(static_cast<size_t>(length));
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            // The whole broken part is dropped for one replacement character: the bytes 61 E2 82
            // 7A give "a", U+FFFD, "z".
            text.remove_prefix(static_cast<size_t>(-length));
        }
    }
    return out;
}

std::string SPNarrow(std::wstring_view text) {
    text = UpToNul(text);
    std::string out;
    out.reserve(text.size());
    // Each wide character is taken as a complete code point, so a surrogate pair is not combined
    // but becomes two replacement characters.
    for (wchar_t c : text) AppendUtf8(out, static_cast<uint32_t>(c));
    return out;
}

// ---- SPString ----

SPString::SPString(const char* text) : std::string(text) {}
SPString::SPString(const std::string& text) : std::string(text) {}
SPString::SPString(std::string&& text) : std::string(std::move(text)) {}
// The null check has to come before the conversion, since a string view cannot be built from a
// null pointer.
SPString::SPString(const wchar_t* text) : std::string(text ? SPNarrow(text) : std::string()) {}
SPString::SPString(float value) : std::string(FormatNarrow("%f", value)) {}
SPString::SPString(double value) : std::string(FormatNarrow("%f", value)) {}
SPString::~SPString() = default;

// Only the characters are replaced here; the object's compare mode stays as it was.
SPString& SPString::operator=(const std::string& text) {
    assign(text);
    return *this;
}

SPString& SPString::operator=(const char* text) {
    if (text) {
        assign(text);
    } else {
        clear();
    }
    return *this;
}

SPString& SPString::operator=(float value) {
    assign(FormatNarrow("%f", value));
    return *this;
}

SPString& SPString::operator=(double value) {
    assign(FormatNarrow("%f", value));
    return *this;
}

std::string SPString::Hex32(uint32_t value) {
    char buffer[16];
    // The precision is a minimum of four digits, not a limit: 0x1F gives "001F" and 0x12345 gives
    // "12345".
    std::snprintf(buffer, sizeof buffer, "%.4X", value);
    return buffer;
}

// The mode passed in decides here and the object's own mode is not consulted, unlike in the
// overload for C strings.
int SPString::Compare(const std::string& other, int32_t mode) const {
    return CompareTexts(UpToNul(std::string_view(*this)), UpToNul(std::string_view(other)),
                        mode == kSPCompareNoCase);
}

int SPString::Compare(const char* other) const {
    // Null compares like an empty text.
    return CompareTexts(UpToNul(std::string_view(*this)), std::string_view(other ? other : ""),
                        m_compareMode == kSPCompareNoCase);
}

SPString SPString::Substring(size_type position, size_type count) const {
    SPString result(SubstringOf<std::string>(*this, position, count));
    // The new string is built from plain characters, so the compare mode has to be copied over by
    // hand.
    result.m_compareMode = m_compareMode;
    return result;
}

SPString SPString::Trim() const {
    SPString result(TrimSpaces<std::string>(*this));
    result.m_compareMode = m_compareMode;
    return result;
}

void SPString::ReplaceAll(const std::string& find, const std::string& replacement) {
    // An empty search text matches at every position, so the loop below would not end.
    if (find.empty()) return;
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not replaced again: "a" to "aa" turns "aba" into "aabaa". The parameter hides the member
    // function, hence this->find.
    for (size_type at = this->find(find); at != npos; at = this->find(find, at + replacement.size())) {
        replace(at, find.size(), replacement);
    }
}

void SPString::Wrap(size_t width) { WrapText<std::string>(*this, width); }

SPUString SPString::ToWide() const { return SPUString(SPWiden(*this)); }

// Passing c_str() means that the text is split only up to its first NUL.
void SPString::Split(const char* delimiters, SPStringList& list) const { SplitText(c_str(), delimiters, list); }

void SPString::SplitMultiString(SPStringList& list) const {
    list.clear();
    // Bounded by the object's own length: the text need not end in two NULs.
    size_type start = 0;
    while (start < size()) {
        size_type end = find('\0', start);
        if (end == npos) end = size();
        // An empty item ends the list, even if more text follows it.
        if (end == start) break;
        list.emplace_back(substr(start, end - start));
        start = end + 1;
    }
}

void SPString::SplitCommandLine(SPStringList& list) const {
    // Returns before the list is cleared, so an empty command line leaves the caller's items in
    // place.
    if (empty()) return;
    std::string text = *this;
    std::string passthrough;
    // Everything from this marker to the end of the text is set aside and added unsplit as the
    // last item, whatever spaces or quotes it holds.
    const size_type passthroughAt = text.find("/passthrough=\"");
    if (passthroughAt != npos) {
        passthrough = text.substr(passthroughAt);
        text.resize(passthroughAt);
    }
    list.clear();

    const auto appendWords = [&list](const std::string& words) {
        // SplitText clears the list it is given, so the words are collected in a temporary list
        // and then appended.
        SPStringList more;
        SplitText(words.c_str(), " ", more);
        list.insert(list.end(), more.begin(), more.end());
    };
    const auto appendItem = [&list](std::string item) {
        // Several spaces in a row produce empty pieces, which are dropped here.
        if (!item.empty()) list.emplace_back(std::move(item));
    };

    size_type position = 0;
    while (position < text.size()) {
        // Once no quote is left, the rest can be split at spaces alone.
        if (text.find('"', position) == npos) {
            appendWords(text.substr(position));
            break;
        }
        size_type space = text.find(' ', position);
        if (space == npos) {
            appendItem(text.substr(position));
            break;
        }
        const size_type quote = text.find('"', position);
        // A quote before the next space means that this space may lie inside quotes. In '/p="a b"
        // c' the quotes are at 3 and 7 and the space at 5, so the item ends at the space at 8 and
        // is '/p="a b"' with its quotes kept.
        if (quote < space) {
            const size_type closing = text.find('"', quote + 1);
            if (closing == npos) {
                // An unclosed quote takes the whole rest as one item and is closed here: '"a b'
                // becomes '"a b"'.
                appendItem(text.substr(position) + '"');
                break;
            }
            // When the closing quote comes before the space, that space already ends the item.
            if (closing > space) {
                space = text.find(' ', closing);
                if (space == npos) {
                    appendItem(text.substr(position));
                    break;
                }
            }
        }
        appendItem(text.substr(position, space - position));
        position = space + 1;
    }
    if (!passthrough.empty()) list.emplace_back(std::move(passthrough));
}

// Treats the string as a path and checks for the mark FF FE. A folder, a file that cannot be
// opened and one shorter than two bytes all give false.
bool SPString::IsUnicodeFile() const {
    struct stat info {};
    if (::stat(c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    sysio::UniqueFd fd(::open(c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    unsigned char mark[2] = {0, 0};
    return ::read(fd.get(), mark, 2) == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
}

// The left side is cut at its first NUL, while the right side is appended whole, including any
// NULs. The left side's compare mode is not carried over.
SPString operator+(const SPString& left, const std::string& right) {
    SPString result{std::string(UpToNul(std::string_view(left)))};
    result.append(right);
    return result;
}

SPString operator+(const SPString& left, const char* right) {
    SPString result{std::string(UpToNul(std::string_view(left)))};
    // A null right side adds nothing.
    if (right) result.append(right);
    return result;
}

bool operator==(const char* left, const SPString& right) { return SPString(left ? left : "").Compare(right) == 0; }
bool operator!=(const char* left, const SPString& right) { return !(left == right); }

std::ostream& operator<<(std::ostream& stream, const SPString& text) {
    stream << UpToNul(std::string_view(text));
    return stream << std::flush;
}

// ---- SPUString ----

SPUString::SPUString(const wchar_t* text) : std::wstring(text) {}
SPUString::SPUString(const std::wstring& text) : std::wstring(text) {}
SPUString::SPUString(std::wstring&& text) : std::wstring(std::move(text)) {}
SPUString::SPUString(const char* text) : std::wstring(text ? SPWiden(text) : std::wstring()) {}
SPUString::SPUString(const std::string& text) : std::wstring(SPWiden(text)) {}
// The second parameter only selects this constructor. Short numbers are padded to four digits and
// the sign is not counted: 7 gives "0007" and -7 gives "-0007".
SPUString::SPUString(int32_t value, SPDecimal) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4d", value);
    assign(WidenAscii(buffer));
}
SPUString::SPUString(float value) : std::wstring(WidenAscii(FormatNarrow("%f", value))) {}
SPUString::SPUString(double value) : std::wstring(WidenAscii(FormatNarrow("%f", value))) {}
SPUString::~SPUString() = default;

SPUString& SPUString::operator=(const std::wstring& text) {
    assign(text);
    return *this;
}

SPUString& SPUString::operator=(const wchar_t* text) {
    if (text) {
        assign(text);
    } else {
        clear();
    }
    return *this;
}

// Narrow text is read as UTF-8 and ends at its first NUL, whereas assigning a wide string keeps
// its NULs.
SPUString& SPUString::operator=(const std::string& text) {
    assign(SPWiden(text));
    return *this;
}

SPUString& SPUString::operator=(const char* text) {
    if (text) {
        assign(SPWiden(text));
    } else {
        clear();
    }
    return *this;
}

SPUString& SPUString::operator=(float value) {
    assign(WidenAscii(FormatNarrow("%f", value)));
    return *this;
}

SPUString& SPUString::operator=(double value) {
    assign(WidenAscii(FormatNarrow("%f", value)));
    return *this;
}

std::wstring SPUString::Hex32(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.4X", value);
    return WidenAscii(buffer);
}

std::wstring SPUString::Hex64(uint64_t value) {
    char buffer[32];
    // The cast matches the "l" length modifier and keeps all 64 bits where unsigned long is that
    // wide, as on 64-bit Linux.
    std::snprintf(buffer, sizeof buffer, "%.4lX", static_cast<unsigned long>(value));
    return WidenAscii(buffer);
}

int SPUString::Compare(const std::wstring& other, int32_t mode) const {
    return CompareTexts(UpToNul(std::wstring_view(*this)), UpToNul(std::wstring_view(other)),
                        mode == kSPCompareNoCase);
}

SPUString SPUString::Substring(size_type position, size_type count) const {
    SPUString result(SubstringOf<std::wstring>(*this, position, count));
    result.m_compareMode = m_compareMode;
    return result;
}

SPUString SPUString::Trim() const {
    SPUString result(TrimSpaces<std::wstring>(*this));
    result.m_compareMode = m_compareMode;
    return result;
}

void SPUString::Wrap(size_t width) { WrapText<std::wstring>(*this, width); }

SPString SPUString::ToNarrow() const { return SPString(SPNarrow(*this)); }

void SPUString::Split(const wchar_t* delimiters, SPUStringList& list) const {
    SplitText(c_str(), delimiters, list);
}

// Works like the narrow version: the object's own length bounds the walk, so L"a\0b" gives both
// items without a closing empty one.
void SPUString::SplitMultiString(SPUStringList& list) const {
    list.clear();
    size_type start = 0;
    while (start < size()) {
        size_type end = find(L'\0', start);
        if (end == npos) end = size();
        if (end == start) break;
        list.emplace_back(substr(start, end - start));
        start = end + 1;
    }
}

SPUString operator+(const SPUString& left, const std::wstring& right) {
    SPUString result{std::wstring(UpToNul(std::wstring_view(left)))};
    result.append(right);
    return result;
}

SPUString operator+(const SPUString& left, const wchar_t* right) {
    SPUString result{std::wstring(UpToNul(std::wstring_view(left)))};
    if (right) result.append(right);
    return result;
}

std::ostream& operator<<(std::ostream& stream, const SPUString& text) {
    // The stream takes bytes, so the wide text is written as UTF-8.
    stream << SPNarrow(text);
    return stream << std::flush;
}
