#include "yrsa_YrsaBaseUtils/wexo/wexo_guid.h"

#include <gtest/gtest.h>

#include <uuid/uuid.h>

#include <regex>

namespace {

WexoGUID with_last_byte(uint8_t b) {
    WexoGUID g;
    g.Data1 = 0x11223344;
    g.Data4[7] = b;
    return g;
}

TEST(WexoGUID, OrderIsStrictAndLedByTheFirstPart) {
    WexoGUID zero;
    EXPECT_EQ(zero.Data1, 0u);
    EXPECT_EQ(zero.Data4[7], 0u);

    WexoGUID low = with_last_byte(1), high = with_last_byte(2);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(high > low);
    EXPECT_FALSE(low > high);
    EXPECT_TRUE(low != high);

    WexoGUID same = with_last_byte(1);
    EXPECT_TRUE(low == same);
    EXPECT_FALSE(low < same);
    EXPECT_FALSE(low > same);  // equal values are neither less nor greater

    // A value with a smaller first part is less even where a later part is larger, and never both ways.
    WexoGUID a, b;
    a.Data1 = 1;
    a.Data4[7] = 0xFF;
    b.Data1 = 2;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // Bytes compare as unsigned numbers.
    EXPECT_TRUE(with_last_byte(0x7F) < with_last_byte(0x80));

    WexoGUID copy;
    copy = high;
    EXPECT_TRUE(copy == high);
}

TEST(WexoGUID, GeneratedValuesAreFreshVersionFourIdentifiers) {
    WexoGUID first = WexoGUID::Generate();
    WexoGUID second = WexoGUID::Generate();
    EXPECT_TRUE(first != second);
    EXPECT_EQ(first.Data3 >> 12, 4);
    EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);

    std::string text = first.ToString();
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    // The text form is the one libuuid reads back to the same bytes.
    uuid_t parsed;
    ASSERT_EQ(uuid_parse(text.c_str(), parsed), 0);
    char back[37];
    uuid_unparse_lower(parsed, back);
    EXPECT_EQ(text, back);
    EXPECT_EQ(parsed[0], first.Data1 >> 24);
    EXPECT_EQ(parsed[15], first.Data4[7]);
}

}  // namespace
