/*
 * Pins down the text rules of the narrow and wide string classes: number formatting, comparison,
 * trimming, cutting, replacing, wrapping and UTF-8 conversion. Two rules run through many of the
 * tests. Text counts only up to its first NUL when it is compared, joined, converted or streamed,
 * and a compare mode travels with an object. Results are often turned into standard strings before
 * checking, so that the classes' own comparison cannot hide a difference.
 */
#include "activationrule/sp_string.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using namespace std::string_literals;

TEST(SPStringNumbers, EachNumberFormHasItsOwnText) {
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring expected;
    };
    SPUString assigned;
    assigned = 26;
    SPUString assignedDouble;
    assignedDouble = 0.25;
    // Integers are written in hexadecimal unless decimal is asked for, padded to four digits: 26
    // is 1A, hence "001A". The minus sign is not counted among the four, so -5 gives "-0005".
    // Longer numbers are not cut, and floating-point values get six decimals.
    const Case cases[] = {
        {"wide hexadecimal", SPUString(26), L"001A"},
        {"wide decimal", SPUString(26, kSPDecimal), L"0026"},
        {"wide decimal negative", SPUString(-5, kSPDecimal), L"-0005"},
        {"wide float", SPUString(3.5f), L"3.500000"},
        {"wide double", SPUString(3.5), L"3.500000"},
        {"wide 64-bit", SPUString(int64_t{0x1234567890}), L"1234567890"},
        {"wide hexadecimal wider than four digits", SPUString(0x12345u), L"12345"},
        {"wide assignment", assigned, L"001A"},
        {"wide double assignment", assignedDouble, L"0.250000"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;

    SPString narrowAssigned("x");
    narrowAssigned = 255u;
    EXPECT_EQ(std::string(SPString(26)), "001A");
    // A negative number is written as its 32-bit two's complement pattern, without a sign.
    EXPECT_EQ(std::string(SPString(-1)), "FFFFFFFF");
    EXPECT_EQ(std::string(SPString(3.5)), "3.500000");
    EXPECT_EQ(std::string(narrowAssigned), "00FF");
}

TEST(SPStringCompare, ModeDecidesCaseAndTheOperatorsUseTheLeftObjectsMode) {
    SPString left("Abc");
    const SPString right("aBC");
    EXPECT_NE(left, right);
    EXPECT_NE(left.Compare(right), 0);
    left.SetCompareMode(kSPCompareNoCase);
    EXPECT_EQ(left, right);
    EXPECT_EQ(left.Compare(right), 0);
    // Operand order matters while the modes differ, so equality is not symmetric here.
    EXPECT_NE(right, left) << "the right object still compares exactly";
    // A mode passed to Compare overrides the object's own, which is still case-insensitive at this
    // point.
    EXPECT_EQ(left.Compare(right, kSPCompareExact) < 0, true) << "'A' sorts before 'a'";
    EXPECT_TRUE(left == "ABC");
    EXPECT_FALSE("ABC" == left) << "a C string on the left compares exactly";

    SPUString wide(L"Ünïcode A");
    const SPUString wideOther(L"Ünïcode a");
    EXPECT_NE(wide, wideOther);
    wide.SetCompareMode(kSPCompareNoCase);
    EXPECT_EQ(wide, wideOther);
}

TEST(SPStringCompare, TextsCompareUpToTheirFirstNul) {
    // The object holds five characters, but only "ab" takes part in comparisons.
    const SPString withNul("ab\0zz"s);
    EXPECT_EQ(withNul, SPString("ab"));
    EXPECT_EQ(withNul, "ab");
    EXPECT_LT(SPString("ab"), SPString("abc"));
    // The first byte is C3, 195 unsigned and so above 'z' at 122; as a signed char it would be -61
    // and sort first.
    EXPECT_GT(SPString("\xC3\xA9"), SPString("z")) << "bytes compare unsigned, as strcmp does";
    EXPECT_EQ(SPUString(L"ab\0zz"s), SPUString(L"ab"));
}

TEST(SPStringCompare, CopiesAndSubstringsKeepTheModeAssignedTextsDoNot) {
    SPString source("Abc");
    source.SetCompareMode(kSPCompareNoCase);
    const SPString copy(source);
    EXPECT_EQ(copy.GetCompareMode(), kSPCompareNoCase);
    EXPECT_EQ(source.Substring(1).GetCompareMode(), kSPCompareNoCase);
    EXPECT_EQ(source.Trim().GetCompareMode(), kSPCompareNoCase);
    // Concatenation builds a new object with the default mode, even though the left operand
    // ignores case.
    EXPECT_EQ((source + "x").GetCompareMode(), kSPCompareExact);

    SPString target;
    target = source;
    EXPECT_EQ(target.GetCompareMode(), kSPCompareNoCase);
    SPString keeps;
    keeps.SetCompareMode(kSPCompareNoCase);
    // Plain text replaces only the characters and keeps the target's mode, whereas assigning
    // another SPString above brought its mode along.
    keeps = std::string("other");
    EXPECT_EQ(keeps.GetCompareMode(), kSPCompareNoCase);
    SPString fresh("plain");
    fresh = "assigned";
    EXPECT_EQ(fresh.GetCompareMode(), kSPCompareExact);
}

TEST(SPStringText, TrimSubstringAndConcatenation) {
    EXPECT_EQ(std::string(SPString("  a b  ").Trim()), "a b");
    EXPECT_EQ(std::string(SPString("   ").Trim()), "");
    EXPECT_EQ(std::string(SPString("\ta ").Trim()), "\ta") << "only spaces are trimmed";
    EXPECT_EQ(std::wstring(SPUString(L"  a b  ").Trim()), L"a b");

    const SPString abcd("abcd");
    // A count beyond the end is clipped to the two characters left.
    EXPECT_EQ(std::string(abcd.Substring(2, 100)), "cd");
    // A start equal to the length is still valid and gives empty text; the first start that throws
    // is 5.
    EXPECT_EQ(std::string(abcd.Substring(4)), "");
    // npos is a special case: it gives empty text although it lies far beyond the end.
    EXPECT_EQ(std::string(abcd.Substring(std::string::npos)), "");
    try {
        (void)abcd.Substring(5);
        FAIL() << "no out-of-range error";
    } catch (const std::out_of_range& error) {
        // rfind with position 0 tests whether the message begins with this prefix, leaving the
        // rest of the wording open.
        EXPECT_EQ(std::string(error.what()).rfind("basic_string::substr", 0), 0u) << error.what();
    }
    EXPECT_THROW((void)SPUString(L"abcd").Substring(5), std::out_of_range);

    EXPECT_EQ(std::string(SPString("ab\0cd"s) + "e"), "abe") << "the left operand ends at its NUL";
    EXPECT_EQ(std::wstring(SPUString(L"ab\0cd"s) + L"e"), L"abe");
    // A null narrow pointer throws in this constructor, while the constructor from a null wide
    // pointer gives empty text.
    EXPECT_THROW(SPString(static_cast<const char*>(nullptr)), std::logic_error);
}

TEST(SPStringText, ReplaceAllContinuesBehindEachReplacement) {
    SPString text("aXbX");
    // The replacement contains the search text, so searching it again would never end.
    text.ReplaceAll("X", "XX");
    EXPECT_EQ(std::string(text), "aXXbXX");
    // An empty search text matches everywhere, so it has to be a no-op.
    text.ReplaceAll("", "y");
    EXPECT_EQ(std::string(text), "aXXbXX");
    text.ReplaceAll("XX", "");
    EXPECT_EQ(std::string(text), "ab");
}

TEST(SPStringText, WrapBreaksAtSpacesOnly) {
    struct Case {
        const char* name;
        std::string text;
        size_t width;
        std::string expected;
    };
    // A break replaces a space, so the length stays the same. With width 9, "one two three" would
    // need 13 characters and breaks after "two"; "three four" needs 10, so "three" stands alone;
    // "four five" is exactly 9 and stays together. A word longer than the width runs on to the
    // next space.
    const Case cases[] = {
        {"two lines", "aaaa bbbb cccc dddd", 10, "aaaa bbbb\ncccc dddd"},
        {"not longer than the width", "aaaa bbbb", 9, "aaaa bbbb"},
        {"no space", "abcdefghijklmnop", 5, "abcdefghijklmnop"},
        {"a long word stays whole", "abcdefghij k", 5, "abcdefghij\nk"},
        // The line ending in the existing line feed is left alone; without that rule "cc" would stand alone.
        {"existing line feed", "aaaa bbbb\ncc dddd eeee", 10, "aaaa\nbbbb\ncc dddd\neeee"},
        {"several lines", "one two three four five six", 9, "one two\nthree\nfour five\nsix"},
    };
    for (const Case& c : cases) {
        SPString narrow(c.text);
        narrow.Wrap(c.width);
        EXPECT_EQ(std::string(narrow), c.expected) << c.name;
        // The texts are ASCII, so both widths count the same characters and share one expected
        // result.
        SPUString wide(c.text);
        wide.Wrap(c.width);
        EXPECT_EQ(std::string(wide.ToNarrow()), c.expected) << c.name << " (wide)";
    }
}

TEST(SPStringConversion, NarrowTextIsUtf8AndBrokenBytesBecomeReplacementCharacters) {
    struct Case {
        const char* name;
        std::string narrow;
        std::wstring wide;
    };
    // A broken sequence gives one U+FFFD per part that cannot be continued. E2 82 is a valid start
    // of a three-byte character, so it counts once and "a" survives. C0 never starts a character
    // and ED cannot be followed by A0, so there the bytes are replaced one by one.
    const Case cases[] = {
        {"ASCII one to one", "a\r\nb", L"a\r\nb"},
        {"two-byte character", "\xC5\x81", L"\u0141"},
        {"three-byte character", "\xE2\x82\xAC", L"\u20AC"},
        {"four-byte character", "\xF0\x9F\x98\x80", L"\U0001F600"},
        {"up to the first NUL", "ab\0cd"s, L"ab"},
        {"lone lead byte", "a\xC5", L"a\uFFFD"},
        {"byte that never starts a character", "\xFF" "b", L"\uFFFDb"},
        {"overlong form", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"cut-off sequence keeps the next character", "\xE2\x82" "a", L"\uFFFDa"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::wstring(SPUString(c.narrow)), c.wide) << c.name;
        EXPECT_EQ(SPWiden(c.narrow), c.wide) << c.name;
    }

    EXPECT_EQ(SPNarrow(L"a\u0141\U0001F600"), "a\xC5\x81\xF0\x9F\x98\x80");
    // EF BF BD is U+FFFD in UTF-8. Values that are no characters are replaced: a surrogate here,
    // and below it 0x110000, one past the last code point.
    EXPECT_EQ(SPNarrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(SPNarrow(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(SPNarrow(L"ab\0cd"s), "ab");
    EXPECT_EQ(std::string(SPString(static_cast<const wchar_t*>(nullptr))), "");
    EXPECT_EQ(std::string(SPString(L"\u0141")), "\xC5\x81");

    SPUString assigned(L"x");
    // Assigning a null narrow pointer empties the text instead of throwing.
    assigned = static_cast<const char*>(nullptr);
    EXPECT_TRUE(assigned.empty());
    assigned = std::string("\xC5\x81");
    EXPECT_EQ(std::wstring(assigned), L"\u0141");
}

TEST(SPStringConversion, StreamOutputWritesNarrowTextUpToTheFirstNul) {
    std::ostringstream stream;
    // Either text stops at its own NUL, and the wide one is written as UTF-8.
    stream << SPString("ab\0cd"s) << '|' << SPUString(L"\u0141x\0y"s);
    EXPECT_EQ(stream.str(), "ab|\xC5\x81x");
}

}  // namespace
