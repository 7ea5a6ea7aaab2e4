#pragma once

// Text classes of the activation-rule support library: standard strings that carry a comparison mode and offer
// number formatting, trimming, wrapping and the narrow/wide conversions every other class here relies on.
//
// Narrow text is UTF-8. Conversions in either direction stop at the first NUL, as the C string functions the rule
// code was written against do; characters below 80h map one to one.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class SPString;
class SPUString;

using SPStringList = std::vector<SPString>;
using SPUStringList = std::vector<SPUString>;

// Comparison modes: kSPCompareNoCase ignores the case of A-Z (as strcasecmp does in the "C" locale); every other
// value compares exactly.
inline constexpr int32_t kSPCompareExact = 1;
inline constexpr int32_t kSPCompareNoCase = 2;

// Selects the "%.4d" form of the number constructors that otherwise write "%.4X".
struct SPDecimal {};
inline constexpr SPDecimal kSPDecimal{};

// Integer types accepted by the number constructors; characters and booleans are texts, not numbers.
template <class T>
concept SPInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> &&
                    !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                    !std::same_as<T, char32_t>;

// UTF-8 text up to its first NUL as wide characters; bytes that do not form UTF-8 become U+FFFD each maximal
// broken sequence.
std::wstring SPWiden(std::string_view text);
// Wide text up to its first NUL as UTF-8; values that are not Unicode scalar values become U+FFFD.
std::string SPNarrow(std::wstring_view text);

class SPString : public std::string {
public:
    SPString() = default;
    // A null pointer raises std::logic_error, as constructing a std::string from one does.
    SPString(const char* text);
    SPString(const std::string& text);
    SPString(std::string&& text);
    SPString(const SPString&) = default;
    SPString(SPString&&) = default;
    // From wide text (null gives an empty text).
    explicit SPString(const wchar_t* text);

    // Four or more upper-case hexadecimal digits ("%.4X"); negative values as their 32-bit pattern.
    template <SPInteger T>
        requires(sizeof(T) <= 4)
    explicit SPString(T value) : SPString(Hex32(static_cast<uint32_t>(value))) {}
    explicit SPString(float value);   // "%f"
    explicit SPString(double value);  // "%f"

    virtual ~SPString();

    // Copy assignment copies the mode; assigning a standard or C string keeps it.
    SPString& operator=(const SPString&) = default;
    SPString& operator=(SPString&&) = default;
    SPString& operator=(const std::string& text);
    SPString& operator=(const char* text);  // null gives an empty text
    template <SPInteger T>
        requires(sizeof(T) <= 4)
    SPString& operator=(T value) {
        assign(Hex32(static_cast<uint32_t>(value)));
        return *this;
    }
    SPString& operator=(float value);
    SPString& operator=(double value);

    void SetCompareMode(int32_t mode) { m_compareMode = mode; }
    int32_t GetCompareMode() const { return m_compareMode; }

    // Negative, zero or positive as strcmp (or strcasecmp in kSPCompareNoCase); both sides up to their first NUL.
    int Compare(const std::string& other) const { return Compare(other, m_compareMode); }
    int Compare(const std::string& other, int32_t mode) const;
    int Compare(const char* other) const;

    // The operators use this object's mode; a C string on the left compares exactly.
    bool operator==(const std::string& other) const { return Compare(other) == 0; }
    bool operator!=(const std::string& other) const { return Compare(other) != 0; }
    bool operator<(const std::string& other) const { return Compare(other) < 0; }
    bool operator<=(const std::string& other) const { return Compare(other) <= 0; }
    bool operator>(const std::string& other) const { return Compare(other) > 0; }
    bool operator>=(const std::string& other) const { return Compare(other) >= 0; }
    bool operator==(const char* other) const { return Compare(other) == 0; }
    bool operator!=(const char* other) const { return Compare(other) != 0; }
    bool operator<(const char* other) const { return Compare(other) < 0; }
    bool operator<=(const char* other) const { return Compare(other) <= 0; }
    bool operator>(const char* other) const { return Compare(other) > 0; }
    bool operator>=(const char* other) const { return Compare(other) >= 0; }

    // At most count characters from the position, with this object's mode. The position npos gives an empty
    // text; a position beyond the end raises std::out_of_range ("basic_string::substr").
    SPString Substring(size_type position, size_type count = npos) const;
    // Copy without leading and trailing " " (other white space stays).
    SPString Trim() const;
    // Replaces every occurrence in place, continuing behind each replacement. An empty find text does nothing.
    void ReplaceAll(const std::string& find, const std::string& replacement);
    // Turns spaces into line feeds so that lines stay within about width characters; words stay whole.
    void Wrap(size_t width);

    // The wide form of the text (see SPWiden).
    SPUString ToWide() const;

    // Tokens between runs of the delimiter characters (empty tokens never occur); the list is cleared first.
    void Split(const char* delimiters, SPStringList& list) const;
    // Items separated by single NULs, up to the first empty item or the end of the text.
    void SplitMultiString(SPStringList& list) const;
    // Words of a command line: double-quoted parts (quotes kept) stay one item, and a "/passthrough=" part whose
    // value is quoted is kept whole as the last item. An empty text leaves the list untouched.
    void SplitCommandLine(SPStringList& list) const;
    // True when this path names a readable non-directory file whose first two bytes are FF FE.
    bool IsUnicodeFile() const;

private:
    static std::string Hex32(uint32_t value);

    int32_t m_compareMode = kSPCompareExact;
};

// Concatenation into a new object of mode 1; the left operand counts up to its first NUL.
SPString operator+(const SPString& left, const std::string& right);
SPString operator+(const SPString& left, const char* right);
bool operator==(const char* left, const SPString& right);
bool operator!=(const char* left, const SPString& right);
// Writes the text up to its first NUL and flushes the stream.
std::ostream& operator<<(std::ostream& stream, const SPString& text);

class SPUString : public std::wstring {
public:
    SPUString() = default;
    // A null pointer raises std::logic_error, as constructing a std::wstring from one does.
    SPUString(const wchar_t* text);
    SPUString(const std::wstring& text);
    SPUString(std::wstring&& text);
    SPUString(const SPUString&) = default;
    SPUString(SPUString&&) = default;
    // From narrow text (see SPWiden); a null pointer gives an empty text.
    explicit SPUString(const char* text);
    explicit SPUString(const std::string& text);

    // "%.4X" for integers of up to 32 bits, "%.4lX" for 64-bit ones; negative values as their bit pattern.
    template <SPInteger T>
    explicit SPUString(T value) : SPUString(HexText(value)) {}
    // "%.4d": four or more decimal digits.
    SPUString(int32_t value, SPDecimal);
    explicit SPUString(float value);   // "%f"
    explicit SPUString(double value);  // "%f"

    virtual ~SPUString();

    SPUString& operator=(const SPUString&) = default;
    SPUString& operator=(SPUString&&) = default;
    SPUString& operator=(const std::wstring& text);
    SPUString& operator=(const wchar_t* text);     // null gives an empty text
    SPUString& operator=(const std::string& text);  // converted
    SPUString& operator=(const char* text);         // converted; null gives an empty text
    template <SPInteger T>
    SPUString& operator=(T value) {
        assign(HexText(value));
        return *this;
    }
    SPUString& operator=(float value);
    SPUString& operator=(double value);

    void SetCompareMode(int32_t mode) { m_compareMode = mode; }
    int32_t GetCompareMode() const { return m_compareMode; }

    int Compare(const std::wstring& other) const { return Compare(other, m_compareMode); }
    int Compare(const std::wstring& other, int32_t mode) const;

    bool operator==(const std::wstring& other) const { return Compare(other) == 0; }
    bool operator!=(const std::wstring& other) const { return Compare(other) != 0; }
    bool operator<(const std::wstring& other) const { return Compare(other) < 0; }
    bool operator<=(const std::wstring& other) const { return Compare(other) <= 0; }
    bool operator>(const std::wstring& other) const { return Compare(other) > 0; }
    bool operator>=(const std::wstring& other) const { return Compare(other) >= 0; }

    SPUString Substring(size_type position, size_type count = npos) const;
    SPUString Trim() const;
    void Wrap(size_t width);

    // The narrow form of the text (see SPNarrow).
    SPString ToNarrow() const;

    void Split(const wchar_t* delimiters, SPUStringList& list) const;
    void SplitMultiString(SPUStringList& list) const;

private:
    template <SPInteger T>
    static std::wstring HexText(T value) {
        if constexpr (sizeof(T) <= 4) {
            return Hex32(static_cast<uint32_t>(value));
        } else {
            return Hex64(static_cast<uint64_t>(value));
        }
    }
    static std::wstring Hex32(uint32_t value);
    static std::wstring Hex64(uint64_t value);

    int32_t m_compareMode = kSPCompareExact;
};

SPUString operator+(const SPUString& left, const std::wstring& right);
SPUString operator+(const SPUString& left, const wchar_t* right);
// Writes the narrow text up to its first NUL and flushes the stream.
std::ostream& operator<<(std::ostream& stream, const SPUString& text);
