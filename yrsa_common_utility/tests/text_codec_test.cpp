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

// However a text is cut into pieces (each cut may fall inside a sequence, valid or not), converting the pieces one
// after the other gives what converting the whole gives.
TEST(TextCodec, Utf8LossyInPiecesEqualsTheWhole) {
    const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80" "b\xFF\xC3\xE2\x80" "c\xF0\x9F\x98" "d\xED\xA0\x80"
                             "\xC0\xAF\xF4\x90\x80\x80\xE2\x82";  // ends inside a sequence
    const std::string expected = utf8_lossy(text);
    for (size_t size = 1; size <= text.size(); ++size) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        std::string out, pending;
        for (size_t at = 0; at < text.size(); at += size) {
            pending += text.substr(at, size);
            const bool last = at + size >= text.size();
            const size_t taken = append_utf8_lossy(pending, last, out);
            EXPECT_LE(pending.size() - taken, last ? 0u : 3u);
            pending.erase(0, taken);
        }
        EXPECT_EQ(out, expected);
    }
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
