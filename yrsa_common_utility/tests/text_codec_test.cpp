#include "yrsa_common_utility/text_codec.h"

#include <gtest/gtest.h>

using namespace parcelon;

TEST(TextCodec, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"));
    for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(bad)));
    }
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(TextCodec, Utf16DecodingByByteOrderMark) {
    std::string le("\xFF\xFE" "A\0\xE9\0=\xD8\x00\xDE", 10);
    std::string be("\xFE\xFF" "\0A\0\xE9\xD8=\xDE\x00", 10);
    EXPECT_EQ(decode_utf16_with_bom(le, true).text, "A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(decode_utf16_with_bom(be, true).text, "A\xC3\xA9\xF0\x9F\x98\x80");
    // No mark at all: the first two bytes are dropped anyway and the rest read little-endian.
    EXPECT_EQ(decode_utf16_with_bom(std::string("<\0a\0", 4), true).text, "a");
}

TEST(TextCodec, Utf16ErrorsStrictAndLenient) {
    std::string odd("\xFF\xFE" "A\0B", 5);
    EXPECT_EQ(decode_utf16_with_bom(odd, true).error, Utf16Error::OddLength);
    EXPECT_EQ(decode_utf16_with_bom(odd, false).text, "A");
    EXPECT_EQ(decode_utf16_with_bom("x", true).error, Utf16Error::OddLength);

    std::string lone_high("\xFF\xFE" "A\0\x3D\xD8" "B\0", 8);
    auto strict = decode_utf16_with_bom(lone_high, true);
    EXPECT_EQ(strict.error, Utf16Error::UnpairedSurrogate);
    EXPECT_EQ(strict.text, "A");
    EXPECT_EQ(decode_utf16_with_bom(lone_high, false).text, "A\xEF\xBF\xBD" "B");
    std::string high_at_end("\xFF\xFE\x3D\xD8", 4);
    EXPECT_EQ(decode_utf16_with_bom(high_at_end, true).error, Utf16Error::UnpairedSurrogate);
}
