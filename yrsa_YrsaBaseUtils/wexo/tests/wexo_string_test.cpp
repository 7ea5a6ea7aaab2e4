/*
 * Pins down how WexoString converts between UTF-16 units and UTF-8 bytes, and how it builds,
 * formats, parses, searches and edits text. Two parameterized suites feed tables of text through
 * the encoder and decoder, while the other tests use local tables or direct calls. Small helpers
 * build strings from UTF-16 literals, take the units back out for comparison and print them in
 * hexadecimal. Some inputs sit in heap buffers of the exact size, so a read past the end shows up
 * when the address sanitizer is on.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"
#include "test_support/case_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

using ::testing::ElementsAre;

namespace {

// The literal is read up to its first zero unit, so text passed here cannot contain one.
WexoString W(const char16_t* units) { return WexoString(std::u16string(units)); }

// Uses the implicit conversion of WexoString to std::u16string, so that tests compare the stored
// units and not the result of another conversion.
std::u16string U(const WexoString& s) { return s; }

// Exactly `n` bytes on the heap with nothing after them, so that the address sanitizer sees any read past them.
std::unique_ptr<char[]> exact_bytes(const char* bytes, size_t n) {
    std::unique_ptr<char[]> buffer(new char[n]);
    std::memcpy(buffer.get(), bytes, n);
    return buffer;
}

// Readable case names in test listings: units and bytes in hexadecimal.
std::string hex_of(const std::u16string& units) {
    std::string out;
    char part[8];
    for (char16_t u : units) {
        // The first unit is written without a leading space. The longest piece is a space and four
        // digits, which fits in the eight characters with its zero.
        std::snprintf(part, sizeof part, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(u));
        out += part;
    }
    return out;
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    char part[8];
    for (char b : bytes) {
        // The cast keeps a byte such as 0xC3 at two digits. Where char is signed, it would
        // otherwise widen to FFFFFFC3 and be cut off by the buffer.
        std::snprintf(part, sizeof part, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(b));
        out += part;
    }
    return out;
}

// One text in both forms. The units must encode to exactly these bytes, and the bytes must decode
// to exactly these units.
struct CodecCase {
    std::u16string units;
    std::string bytes;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as CodecCase.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << "units {" << hex_of(c.units) << "} bytes {" << hex_of(c.bytes) << "}";
}

class WexoStringCodec : public ::testing::TestWithParam<CodecCase> {};

TEST_P(WexoStringCodec, EncodesAndDecodesBothWays) {
    const CodecCase& c = GetParam();
    EXPECT_EQ(WexoString(c.units).GetUTF8String(), c.bytes);
    EXPECT_EQ(U(WexoString(c.bytes.c_str(), UTF8Encoding)), c.units);
}

// The rows sit at the edges of the encoded lengths: U+07FF is the last two-byte value and U+0800
// the first three-byte one. The units D83D DE00 are a surrogate pair for U+1F600, which takes four
// bytes.
INSTANTIATE_TEST_SUITE_P(Table, WexoStringCodec,
                         ::testing::Values(CodecCase{u"A", "A"}, CodecCase{u"\u00E9", "\xC3\xA9"},
                                           CodecCase{u"\u07FF", "\xDF\xBF"}, CodecCase{u"\u0800", "\xE0\xA0\x80"},
                                           CodecCase{u"\uFFFD", "\xEF\xBF\xBD"},
                                           CodecCase{u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                                           CodecCase{u"a\u00E9\xD83D\xDE00z", "a\xC3\xA9\xF0\x9F\x98\x80z"}),
                         [](const auto& info) { return zpkg_test::hex_case_name("Utf8_", info.param.bytes); });

// An unpaired surrogate is encoded like any other unit above 07FF. For D83D the bits split into
// 1101, 100000 and 111101, giving ED A0 BD. In the last check the unit after the high surrogate is
// an ordinary letter, so it is not consumed and follows as its own byte.
TEST(WexoStringCodec, LoneSurrogatesTakeTheThreeByteForm) {
    EXPECT_EQ(W(u"\xD800").GetUTF8String(), "\xED\xA0\x80");
    EXPECT_EQ(W(u"\xDE00").GetUTF8String(), "\xED\xB8\x80");
    EXPECT_EQ(W(u"\xD83Dx").GetUTF8String(), "\xED\xA0\xBDx");
}

TEST(WexoStringCodec, HighSurrogateAtTheEndIsNotPairedWithWhatLiesBeyond) {
    // A pair cut short: exactly one unit on the heap; the low surrogate must not be looked for past it.
    std::unique_ptr<char16_t[]> units(new char16_t[1]{0xD83D});
    EXPECT_EQ(WexoString::EncodeUTF8(units.get(), 1), "\xED\xA0\xBD");
    EXPECT_EQ(WexoString::EncodeUTF8(units.get(), 0), "");
}

// Malformed or cut-off input with the units it must decode to. Decoding does not fail on such
// bytes; it puts U+FFFD in their place and keeps the good text around them.
struct TruncatedCase {
    std::string bytes;
    std::u16string units;
};

void PrintTo(const TruncatedCase& c, std::ostream* os) {
    *os << "bytes {" << hex_of(c.bytes) << "} units {" << hex_of(c.units) << "}";
}

class WexoStringTruncatedUtf8 : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(WexoStringTruncatedUtf8, DecodesWithoutReadingPastTheBytes) {
    const TruncatedCase& c = GetParam();
    auto buffer = exact_bytes(c.bytes.data(), c.bytes.size());
    // The buffer has no terminating zero, so the length in the view is the decoder's only limit.
    EXPECT_EQ(U(WexoString::FromUTF8(std::string_view(buffer.get(), c.bytes.size()))), c.units);

    // The same bytes ended by their zero, through the narrow constructor: nothing after the zero is read either.
    auto terminated = exact_bytes(c.bytes.c_str(), c.bytes.size() + 1);
    EXPECT_EQ(U(WexoString(terminated.get(), UTF8Encoding)), c.units);
}

// A sequence cut short gives one U+FFFD however many of its bytes are present. The row with A9 and
// 'z' shows the two-byte form at work: A9 gives its low five bits, 9, and 'z' (7A) its low six,
// 3A, so the unit is 9 * 64 + 3A hex = 027A. F8 and FF are each replaced on their own, and the
// letter between them survives.
INSTANTIATE_TEST_SUITE_P(Table, WexoStringTruncatedUtf8,
                         ::testing::Values(TruncatedCase{"\xC3", u"\uFFFD"}, TruncatedCase{"\xE0\xA0", u"\uFFFD"},
                                           TruncatedCase{"\xE0", u"\uFFFD"},
                                           TruncatedCase{"\xF0\x9F\x98", u"\uFFFD"},
                                           TruncatedCase{"ab\xF0\x9F", u"ab\uFFFD"},
                                           // A stray continuation byte leads a two-byte form of its own.
                                           TruncatedCase{"x\xA9", u"x\uFFFD"}, TruncatedCase{"\xA9z", u"\u027A"},
                                           TruncatedCase{"\xF8" "a\xFF", u"\uFFFDa\uFFFD"}),
                         [](const auto& info) { return zpkg_test::hex_case_name("Utf8_", info.param.bytes); });

TEST(WexoStringConstruction, NarrowWideAndUnknownForms) {
    // Null pointers and an unknown encoding value give an empty string. The casts choose the
    // overload, which a bare nullptr would leave ambiguous.
    EXPECT_TRUE(WexoString(static_cast<const char*>(nullptr), UTF8Encoding).empty());
    EXPECT_TRUE(WexoString(static_cast<const wchar_t*>(nullptr)).empty());
    EXPECT_TRUE(WexoString("abc", static_cast<WexoCharEncodingType>(7)).empty());
    // Single-byte form: each byte is a signed value, so 0xE9 becomes 0xFFE9.
    EXPECT_EQ(U(WexoString("A\xE9", SingleByteEncoding)), std::u16string(u"A\xFFE9"));
    // Wide characters keep their low 16 bits.
    EXPECT_EQ(U(WexoString(L"a\U0001F600")), std::u16string(u"a\xF600"));
    // Each 16-bit unit becomes one wide character, so a surrogate pair stays two characters even
    // where wchar_t could hold the whole code point.
    EXPECT_EQ(W(u"a\xD83D\xDE00").GetWstring(), std::wstring(L"a\xD83D\xDE00"));
}

TEST(WexoStringConstruction, CStringCopiesOnlyIntoABufferThatHoldsTextAndZero) {
    WexoString text(u"h\u00E9");  // three UTF-8 bytes
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // The length is the buffer's capacity on the way in and, after a successful copy, the byte
    // count without the zero. Three text bytes need a capacity of 4, so 3 is refused with result 1
    // and the buffer stays as it was.
    size_t length = 3;
    EXPECT_EQ(text.GetCString(buffer, length), 1);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(buffer[0], 'x');

    length = 0;
    EXPECT_EQ(text.GetCString(buffer, length), 1);
    length = 8;
    EXPECT_EQ(text.GetCString(nullptr, length), 1);

    length = 4;
    EXPECT_EQ(text.GetCString(buffer, length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(buffer, "h\xC3\xA9");
    // The fifth byte keeps its fill value, so nothing is written after the zero.
    EXPECT_EQ(buffer[4], 'x');
}

TEST(WexoStringNumbers, AppendFormsGiveWholeValues) {
    WexoString s("n=");
    EXPECT_EQ(s.AppendUNumber(UINT64_MAX), 0);
    EXPECT_EQ(s.GetUTF8String(), "n=18446744073709551615");

    // The result is 0 on success and -1 for a rejected format, and a rejected call must leave the
    // text empty.
    struct Case {
        std::function<int(WexoString&)> append;
        int result;
        std::string text;
    };
    // The rows cover the ends of the 64-bit range and user formats. With "%05d" the sign counts
    // towards the width, so -42 becomes "-0042". A usable format has exactly one integer
    // conversion; "%%" is plain text and does not count as one.
    const Case cases[] = {
        {[](WexoString& t) { return t.AppendNumber(int64_t{5000000000}); }, 0, "5000000000"},
        {[](WexoString& t) { return t.AppendNumber(INT64_MIN); }, 0, "-9223372036854775808"},
        {[](WexoString& t) { return t.AppendNumber(-42); }, 0, "-42"},
        {[](WexoString& t) { return t.AppendUNumber(4294967295u); }, 0, "4294967295"},
        {[](WexoString& t) { return t.AppendNumber(-42, WexoString("%05d")); }, 0, "-0042"},
        {[](WexoString& t) { return t.AppendNumber(255, WexoString("0x%02X%%")); }, 0, "0xFF%"},
        // The length modifier follows the argument, whatever the format says.
        {[](WexoString& t) { return t.AppendNumber(5000000000LL, WexoString("%d")); }, 0, "5000000000"},
        {[](WexoString& t) { return t.AppendNumber(7, WexoString("%lld")); }, 0, "7"},
        // Formats that would make the C library read an argument that is not there, or the wrong type.
        {[](WexoString& t) { return t.AppendNumber(7, WexoString("%s")); }, -1, ""},
        {[](WexoString& t) { return t.AppendNumber(7, WexoString("%d %d")); }, -1, ""},
        {[](WexoString& t) { return t.AppendNumber(7, WexoString("%*d")); }, -1, ""},
        {[](WexoString& t) { return t.AppendNumber(7LL, WexoString("no number")); }, -1, ""},
    };
    for (const Case& c : cases) {
        WexoString t;
        EXPECT_EQ(c.append(t), c.result) << c.text;
        EXPECT_EQ(t.GetUTF8String(), c.text);
    }
}

TEST(WexoStringNumbers, ReadingFollowsTheStreamRules) {
    // Leading spaces are skipped and reading stops at the first character that is not a digit of
    // the base. Text without a number gives 0, so the result alone does not tell "xyz" from "0".
    EXPECT_EQ(WexoString("  42abc").GetIntValue(std::dec), 42u);
    EXPECT_EQ(WexoString("ff").GetIntValue(std::hex), 255u);
    EXPECT_EQ(WexoString("0x1A").GetIntValue(std::hex), 26u);
    // Octal 17 is 1 * 8 + 7 = 15.
    EXPECT_EQ(WexoString("17").GetIntValue(std::oct), 15u);
    EXPECT_EQ(WexoString("xyz").GetIntValue(std::dec), 0u);
    EXPECT_EQ(WexoString("").GetIntValue(std::dec), 0u);
    EXPECT_DOUBLE_EQ(WexoString(" 3.5x").GetDoubleValue(), 3.5);
    EXPECT_DOUBLE_EQ(WexoString("x").GetDoubleValue(), 0.0);
}

TEST(WexoStringText, SubString) {
    WexoString six("abcdef");
    // A count that runs past the end is cut to what is left. A start equal to the length gives an
    // empty string, and only a start beyond it throws.
    EXPECT_EQ(six.SubString(3, 10).GetUTF8String(), "def");
    EXPECT_EQ(six.SubString(0, 2).GetUTF8String(), "ab");
    EXPECT_EQ(six.SubString(6, 1).GetUTF8String(), "");
    EXPECT_THROW(six.SubString(7, 1), std::out_of_range);
    // An empty text is the exception: the same start of 7 gives an empty string and does not
    // throw.
    EXPECT_EQ(WexoString().SubString(7, 1).GetUTF8String(), "");
}

TEST(WexoStringText, SubStringsAppendsTheNonEmptyPieces) {
    std::vector<WexoString> pieces{WexoString("kept")};
    // Text made only of separators still counts as success, although it adds no piece.
    EXPECT_TRUE(WexoString(",,,").SubStrings(WexoString(","), pieces));
    EXPECT_EQ(pieces.size(), 1u);

    EXPECT_TRUE(WexoString("a,,b,").SubStrings(WexoString(","), pieces));
    // The argument is a set of single characters and not one separator string, so this splits at
    // the space as well as at the semicolon.
    EXPECT_TRUE(WexoString("x y;z").SubStrings(WexoString(" ;"), pieces));
    std::vector<std::string> texts;
    for (const WexoString& p : pieces) texts.push_back(p.GetUTF8String());
    EXPECT_THAT(texts, ElementsAre("kept", "a", "b", "x", "y", "z"));

    // Without separators the call returns false and leaves the six pieces collected so far alone.
    EXPECT_FALSE(WexoString("a,b").SubStrings(WexoString(), pieces));
    EXPECT_EQ(pieces.size(), 6u);
}

TEST(WexoStringText, CharacterSetTests) {
    struct Case {
        const char* text;
        bool special;
        bool permissible;
    };
    // The two tests are not opposites: a dot and a tilde are special yet allowed in a file name, a
    // space is allowed and not special, and an empty text is neither.
    const Case cases[] = {
        {"", false, false},          {"abc123", false, true},   {"file.txt", true, true},
        {"a b", false, true},        {"a:b", true, false},      {"a%b", true, false},
        {"dir/name", true, false},   {"a\\b", true, false},     {"a|b", true, false},
        {"a~b", true, true},         {"a<b", true, false},      {"a\"b", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WexoString(c.text).ContainsSpecialCharacters(), c.special) << c.text;
        EXPECT_EQ(WexoString(c.text).IsPermissableFileName(), c.permissible) << c.text;
    }
    for (char c : std::string("~`!@#$%^&*()_+{}:\"<>?/.,';][=-|\\")) {
        EXPECT_TRUE(WexoString(std::string(1, c).c_str()).ContainsSpecialCharacters()) << c;
    }
    EXPECT_FALSE(WexoString("abc").ContainsAny(WexoString(), 0));
    // The second argument is the index where the search starts. The dot is at index 1, so a search
    // from 2 misses it, and a start beyond the end gives false without throwing.
    EXPECT_TRUE(WexoString("a.bc").ContainsAny(WexoString("."), 1));
    EXPECT_FALSE(WexoString("a.bc").ContainsAny(WexoString("."), 2));
    EXPECT_FALSE(WexoString("a.bc").ContainsAny(WexoString("."), 99));
}

TEST(WexoStringText, TrimWhiteSpacesReturnsATrimmedCopy) {
    struct Case {
        const char* text;
        const char* set;
        const char* trimmed;
    };
    // The second column is a set of characters to strip from both ends, in any order and number;
    // inner ones stay, as in "a b". The last row shows that the set holds decoded characters, so
    // the two bytes of an accented letter are removed together.
    const Case cases[] = {
        {"  word  ", " ", "word"}, {"    ", " ", ""},           {"", " ", ""},
        {"xyhixy", "xy", "hi"},    {" a b ", " ", "a b"},       {"\t\n v \r\n", " \t\r\n", "v"},
        {"keep", "", "keep"},      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", "t"},
    };
    for (const Case& c : cases) {
        WexoString text(c.text);
        EXPECT_EQ(text.TrimWhiteSpaces(WexoString(c.set)).GetUTF8String(), c.trimmed) << c.text;
        // The source string must be unchanged, since trimming returns a copy.
        EXPECT_EQ(text.GetUTF8String(), c.text);
    }
}

TEST(WexoStringText, ReplaceAll) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    };
    // For "aaaa" with "aa" to "a", the text shrinks to "aaa", then "aa", then "a"; a single pass
    // from left to right would stop at "aa". An empty search text changes nothing.
    const Case cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"aaaa", "aa", "a", "a"},  // searching from the start again after each replacement
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
        {"ab", "a", "aa", "aab"},  // the replacement holds the old text: still ends
        {"a.b.c", ".", "", "abc"},
    };
    for (const Case& c : cases) {
        WexoString text(c.text);
        EXPECT_EQ(text.ReplaceAll(WexoString(c.from), WexoString(c.to)).GetUTF8String(), c.result) << c.text;
        // Unlike trimming, replacing changes the string itself as well as returning the result.
        EXPECT_EQ(text.GetUTF8String(), c.result);
    }
}

TEST(WexoStringOperators, NarrowSidesAreReadAsUtf8) {
    WexoString e(u"\u00E9t\u00E9");
    EXPECT_TRUE(e == "\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE("\xC3\xA9t\xC3\xA9" == e);
    // A narrow text that is only the beginning of the string is not equal to it; the wide
    // comparison below checks the reverse case.
    EXPECT_FALSE(e == "\xC3\xA9t");
    EXPECT_TRUE(e == L"\u00E9t\u00E9");
    EXPECT_TRUE(L"\u00E9t\u00E9" == e);
    EXPECT_FALSE(WexoString("ab") == L"abc");

    EXPECT_EQ(("x" + e).GetUTF8String(), "x\xC3\xA9t\xC3\xA9");
    EXPECT_EQ((e + "\xC3\xA9").GetUTF8String(), "\xC3\xA9t\xC3\xA9\xC3\xA9");
    EXPECT_EQ((L"<" + WexoString("a") + L">").GetUTF8String(), "<a>");
    EXPECT_EQ((WexoString("a") + WexoString("b")).GetUTF8String(), "ab");
    WexoString s("a");
    // These three bytes are appended as the single unit 20AC, so the right side is decoded before
    // it is joined.
    s += "\xE2\x82\xAC";
    EXPECT_EQ(U(s), std::u16string(u"a\u20AC"));
    // Assigning a string to itself must keep its text.
    s = s;
    EXPECT_EQ(U(s), std::u16string(u"a\u20AC"));
    EXPECT_EQ(WexoString::GetNPos(), static_cast<size_t>(-1));
}

}  // namespace
