/*
 * Checks XmlEscape first against exact expected texts, then by letting libxml2 parse the escaped
 * text and comparing what it reads back. The first part fixes the spelling of each replacement and
 * which bytes disappear; the second shows that a parser recovers the value.
 */
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"

#include "yrsa_YrsaBaseUtils/device/tests/document_checks.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    const char* name;
    // A std::string rather than a C string, so that a value can hold a NUL byte in the middle.
    std::string value;
    std::string escaped;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class XmlEscapeCases : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscapeCases, GivesTheExpectedText) { EXPECT_EQ(XmlEscape(GetParam().value), GetParam().escaped); }

// Literals are split after some hex escapes because such an escape takes in as many hex digits as
// follow: "\x1f" joined to "c" would read as \x1fc. The explicit length 9 keeps the text from
// ending at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlEscapeCases,
    ::testing::Values(
        EscapeCase{"PlainTextUnchanged", "Ent NVMe E3.s 1.6TB", "Ent NVMe E3.s 1.6TB"},
        EscapeCase{"EmptyStaysEmpty", "", ""},
        EscapeCase{"MarkupCharactersBecomeEntities", "A&B <x> \"q\" 'a'",
                   "A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos;"},
        EscapeCase{"EntityLookalikeIsEscapedAgain", "&amp;", "&amp;amp;"},
        EscapeCase{"TabLineFeedCarriageReturnBecomeReferences", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        EscapeCase{"OtherControlCharactersDropped", std::string("a\0b\x01\x1f" "c\x0b\x0c" "d", 9), "abcd"},
        EscapeCase{"DeleteAndC1ControlsKept", "a\x7f" "b\xc2\x85" "c", "a\x7f" "b\xc2\x85" "c"},
        EscapeCase{"MultiByteUtf8Kept", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe",
                   "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x92\xbe"},
        EscapeCase{"NonCharactersFffeFfffDropped", "a\xef\xbf\xbe" "b\xef\xbf\xbf" "c\xef\xbf\xbd",
                   "abc\xef\xbf\xbd"},
        EscapeCase{"StrayAndLatin1BytesDropped", "S4\xff" "AB\x80" "C\xe9", "S4ABC"},
        EscapeCase{"OverlongFormsDropped", "a\xc0\xbc" "b\xe0\x80\xbc" "c", "abc"},
        EscapeCase{"EncodedSurrogateDropped", "a\xed\xa0\x80" "b", "ab"},
        EscapeCase{"BeyondUnicodeDropped", "a\xf4\x90\x80\x80" "b", "ab"},
        EscapeCase{"CutOffSequenceAtEndDropped", "ab\xe2\x82", "ab"},
        EscapeCase{"BrokenSequenceKeepsTheFollowingCharacter", "a\xe2<b", "a&lt;b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever bytes a drive reports, the escaped text is something an XML parser takes in an attribute and as
// content, and reads back as the value minus what XML cannot carry.
TEST(XmlEscape, EscapedValuesReadBackThroughLibxml2) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"A&B <x>", "A&B <x>"},
        {"\"q\" 'a' ]]> &#38;", "\"q\" 'a' ]]> &#38;"},
        {" two  blanks\tand\nlines\r ", " two  blanks\tand\nlines\r "},
        {std::string("nul\0ff\xff" "end", 10), "nulffend"},
    };
    for (const auto& [value, expected] : values) {
        const std::string escaped = XmlEscape(value);
        // The same escaped text serves as a double-quoted attribute and as content, so a raw quote
        // would end the attribute and a raw "<" would break either place.
        const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"" + escaped + "\">" + escaped + "</r>";
        EXPECT_EQ(device_test::xpathText(doc, "/r/@a"), expected) << escaped;
        // A raw carriage return in content would be read back as a line feed; the reference &#13;
        // keeps it.
        EXPECT_EQ(device_test::xpathText(doc, "/r"), expected) << escaped;
    }
}

}  // namespace
