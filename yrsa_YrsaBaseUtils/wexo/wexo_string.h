#pragma once

#include <cstddef>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

// How a narrow text handed to WexoString is to be read.
enum WexoCharEncodingType {
    SingleByteEncoding = 0,  // one unit per byte
    UTF8Encoding = 1,
};

// The text of the Wexo utility classes: UTF-16 code units, converted to UTF-8 whenever the text goes to the system
// library or libxml2.
class WexoString : public std::u16string {
public:
    WexoString() = default;
    // A null text gives an empty string; an unknown encoding too.
    WexoString(const char* text, WexoCharEncodingType type = UTF8Encoding);
    // Each wide character becomes one unit (its low 16 bits).
    WexoString(const wchar_t* text);
    WexoString(const std::u16string& units) : std::u16string(units) {}
    WexoString(std::u16string&& units) : std::u16string(std::move(units)) {}
    WexoString(const WexoString&) = default;
    WexoString(WexoString&&) = default;
    WexoString& operator=(const WexoString&) = default;
    WexoString& operator=(WexoString&&) = default;
    virtual ~WexoString() = default;

    // Decodes exactly `size` bytes; a sequence cut short by the end of the bytes, and a byte that cannot start
    // one, become U+FFFD, so nothing past the given bytes is ever read.
    static WexoString FromUTF8(std::string_view bytes);
    // UTF-8 form of exactly `count` units. A high surrogate is paired only with a low surrogate that lies inside
    // the given units; a lone surrogate is written in the three-byte form.
    static std::string EncodeUTF8(const char16_t* units, size_t count);

    static size_t GetNPos() { return npos; }

    std::string GetUTF8String() const { return EncodeUTF8(data(), size()); }
    // One wide character per unit, zero-extended; surrogates stay separate.
    std::wstring GetWstring() const;
    // Copies the UTF-8 form and a terminating zero into buffer, whose capacity the caller gives in length, and
    // sets length to the number of bytes copied (zero not counted). Returns 0 on success, 1 when the buffer is
    // null, has no room, or is too small for the text and its zero (then nothing is written).
    int GetCString(char* buffer, size_t& length) const;

    // Reads a number from the start of the text as formatted wide-stream input in the "C" locale, after applying
    // the base manipulator (std::dec, std::hex or std::oct). No number gives 0.
    unsigned int GetIntValue(std::ios_base& (*base)(std::ios_base&) = std::dec) const;
    double GetDoubleValue() const;

    // The units from pos, at most count of them. Throws std::out_of_range when pos lies beyond the end of a
    // non-empty text; an empty text gives an empty result for any pos.
    WexoString SubString(size_t pos, size_t count) const;
    // Appends the non-empty pieces between the units of delimiters to pieces (which is not cleared). False, and
    // nothing appended, when delimiters is empty.
    bool SubStrings(const WexoString& delimiters, std::vector<WexoString>& pieces) const;
    // True when a unit at position start or later occurs in set.
    bool ContainsAny(const WexoString& set, unsigned start = 0) const;
    bool ContainsSpecialCharacters() const;
    // A non-empty text without any of \ / : ? % * < " > |
    bool IsPermissableFileName() const;
    // A copy without the leading and trailing bytes of the UTF-8 form that occur in the UTF-8 form of set.
    WexoString TrimWhiteSpaces(const WexoString& set) const;
    // Replaces every occurrence of oldText by newText, searching from the start after each replacement. When
    // newText itself holds oldText the search resumes after the inserted text instead, so the call always ends.
    WexoString& ReplaceAll(const WexoString& oldText, const WexoString& newText);

    // Append a formatted number. A format must hold exactly one integer conversion (d, i, o, u, x or X, and c for
    // int) with any flags, width and precision; its length modifier is set to match the argument. They return 0,
    // or -1 (appending nothing) for a format that does not fit that rule.
    int AppendNumber(int n, const WexoString& format);
    int AppendNumber(int n);
    int AppendUNumber(unsigned n);
    int AppendNumber(long long n, const WexoString& format);
    int AppendNumber(long long n);
    int AppendNumber(long n) { return AppendNumber(static_cast<long long>(n)); }
    int AppendUNumber(unsigned long long n);
    int AppendUNumber(unsigned long n) { return AppendUNumber(static_cast<unsigned long long>(n)); }

    // Appends the UTF-8-decoded text.
    WexoString& operator+=(const char* text);
    using std::u16string::operator+=;
};

bool operator==(const wchar_t* left, const WexoString& right);
bool operator==(const WexoString& left, const wchar_t* right);
bool operator==(const char* left, const WexoString& right);
bool operator==(const WexoString& left, const char* right);

WexoString operator+(const wchar_t* left, const WexoString& right);
WexoString operator+(const WexoString& left, const wchar_t* right);
WexoString operator+(const char* left, const WexoString& right);
WexoString operator+(const WexoString& left, const char* right);
WexoString operator+(const WexoString& left, const WexoString& right);
