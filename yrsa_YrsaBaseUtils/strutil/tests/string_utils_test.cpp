/*
 * Pins down the three CStringUtils functions with GoogleTest: trimming and hex reading run as
 * tables of named cases, lower-casing as direct comparisons. A table row holds a name, an input
 * and the expected output; the row goes to a parameterised fixture, and its name becomes the
 * test's name, so it must be unique in its table and made of letters and digits. The last test
 * takes its expected values from the standard stream extraction, so the hand-written table and the
 * library check the hex reader independently.
 */
#include "yrsa_YrsaBaseUtils/strutil/string_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

// 2^64 - 1, expected both for a value too wide for 64 bits and for minus one; "-0x10" wraps to
// 2^64 - 16, which is this value less 15.
constexpr uint64_t kAllOnes = 18446744073709551615ull;

struct TrimCase {
    const char* name;
    // A std::string and not a char pointer, so that a case can carry a NUL byte when its length is
    // given explicitly.
    std::string in;
    std::string out;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class TrimString : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimString, RemovesLeadingAndTrailingWhiteSpace) {
    EXPECT_EQ(CStringUtils::trim_string(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimString,
    ::testing::Values(
        TrimCase{"BlanksTabAndNewline", "  abc \t\n", "abc"},
        TrimCase{"NothingToTrim", "abc", "abc"},
        TrimCase{"InnerWhiteSpaceKept", " PM1733 NVMe\tSSD ", "PM1733 NVMe\tSSD"},
        TrimCase{"EveryCWhiteSpaceClass", "\v\f\r x \r\f\v", "x"},
        TrimCase{"SingleCharacter", "a", "a"},
        TrimCase{"EmptyText", "", ""},
        // A drive that reports a blank revision or serial must not come back as blanks.
        TrimCase{"ThreeBlanksGiveEmpty", "   ", ""},
        TrimCase{"OneBlankGivesEmpty", " ", ""},
        TrimCase{"MixedWhiteSpaceOnlyGivesEmpty", "\t\n", ""},
        TrimCase{"NonBreakingSpaceBytesAreNotWhiteSpace", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        TrimCase{"NulByteIsNotWhiteSpace", std::string(" \0x ", 4), std::string("\0x", 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// The second input holds '@' and '[', the neighbours of 'A' and 'Z' in ASCII, so a range that is
// off by one at either end shows up here.
TEST(ToLowerCase, ChangesOnlyAsciiCapitals) {
    EXPECT_EQ(CStringUtils::toLowerCase("PM1733A"), "pm1733a");
    EXPECT_EQ(CStringUtils::toLowerCase("A-Z_[@]0x1B4B"), "a-z_[@]0x1b4b");
    // Bytes above 127 (here UTF-8 of an accented capital) and NUL stay byte for byte.
    const std::string high = std::string("\xC3\x89T\0", 4);
    EXPECT_EQ(CStringUtils::toLowerCase(high), std::string("\xC3\x89t\0", 4));
    EXPECT_EQ(CStringUtils::toLowerCase(""), "");
}

struct HexCase {
    const char* name;
    std::string in;
    uint64_t out;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class Hex2Dec : public ::testing::TestWithParam<HexCase> {};

TEST_P(Hex2Dec, ReadsTheLeadingHexadecimalNumber) {
    EXPECT_EQ(CStringUtils::Hex2Dec(GetParam().in), GetParam().out) << '"' << GetParam().in << '"';
}

// "144D" is 1*4096 + 4*256 + 4*16 + 13 = 5197. The overflow cases differ from the one with leading
// zeros because the value counts and not the number of digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hex2Dec,
    ::testing::Values(
        HexCase{"UpperCaseVendorId", "144D", 5197},
        HexCase{"LowerCaseVendorId", "144d", 5197},
        HexCase{"PrefixedWithLowerX", "0x1B4B", 6987},
        HexCase{"PrefixedWithUpperX", "0X1b4b", 6987},
        HexCase{"LeadingBlankSkipped", " 1b36", 6966},
        HexCase{"LeadingTabsAndNewlineSkipped", "\t\n 1b36", 6966},
        HexCase{"StopsAtFirstNonDigit", "12g4", 18},
        HexCase{"TrailingBlankIgnored", "a826 ", 0xa826},
        HexCase{"NoDigit", "g", 0},
        HexCase{"EmptyText", "", 0},
        HexCase{"BlanksOnly", "   ", 0},
        HexCase{"SignOnly", "-", 0},
        HexCase{"BarePrefix", "0x", 0},
        HexCase{"PrefixThenNonDigit", "0xg", 0},
        HexCase{"PlusIgnored", "+ff", 255},
        HexCase{"MinusOneWrapsToAllOnes", "-1", kAllOnes},
        HexCase{"MinusWithPrefix", "-0x10", kAllOnes - 15},
        HexCase{"SixteenDigitsFit", "ffffffffffffffff", kAllOnes},
        HexCase{"LargestSignedPlusOne", "8000000000000000", 0x8000000000000000ull},
        HexCase{"SeventeenDigitsOverflow", "fffffffffffffffff", kAllOnes},
        HexCase{"OverflowIsNotWrapped", "10000000000000000", kAllOnes},
        HexCase{"NegativeOverflowIsAllOnes", "-10000000000000000", kAllOnes},
        HexCase{"LeadingZerosDoNotOverflow", "000000000000000000001b4b", 6987},
        HexCase{"PaddedPackageId", "00A8", 0xa8}),
    [](const auto& info) { return std::string(info.param.name); });

// The reading must agree with an input stream in hex mode, which is how identifiers were read before.
TEST(Hex2Dec, AgreesWithAHexInputStream) {
    const char* inputs[] = {"144D", "0x1B4B", " 1b36", "12g4", "g", "", "-1", "fffffffffffffffff", "+0x7f",
                            "-0", "  -a8", "0x", "0xz", "0", "00x5", "x5", "1F0A1F0A1F0A1F0A", "-8000000000000000",
                            "\v\f\r0xAbCdEf-1", "123456789abcdef0123"};
    for (const char* in : inputs) {
        // Extraction stores 0 when it finds no number and the largest value on overflow, so
        // comparing the value is enough and the stream's state is not looked at.
        std::istringstream stream(in);
        uint64_t expected = 0;
        stream >> std::hex >> expected;
        EXPECT_EQ(CStringUtils::Hex2Dec(in), expected) << '"' << in << '"';
    }
}

}  // namespace
