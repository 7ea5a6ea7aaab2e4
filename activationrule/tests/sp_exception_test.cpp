/*
 * Builds exceptions from a wide object, narrow text, wide text and null pointers, then checks the
 * code and three message accessors against one expected wide text. The narrow accessor is compared
 * through SPNarrow, so stored text and conversion must agree.
 */
#include "activationrule/sp_exception.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SPException, EveryConstructorKeepsCodeAndMessageInBothWidths) {
    struct Case {
        const char* name;
        SPException exception;
        std::wstring message;
    };
    // The bytes C5 81 are UTF-8 for U+0141, so the narrow row must be decoded, not widened byte by
    // byte.
    const Case cases[] = {
        {"wide object", SPException(6047, SPUString(L"File \u0141 not found.")), L"File \u0141 not found."},
        {"narrow UTF-8 text", SPException(6047, "File \xC5\x81 not found."), L"File \u0141 not found."},
        {"wide text", SPException(6047, L"File \u0141 not found."), L"File \u0141 not found."},
        {"null narrow text", SPException(6047, static_cast<const char*>(nullptr)), L""},
        {"null wide text", SPException(6047, static_cast<const wchar_t*>(nullptr)), L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.exception.GetCode(), 6047) << c.name;
        EXPECT_EQ(std::wstring(c.exception.GetMessage()), c.message) << c.name;
        EXPECT_EQ(std::wstring(c.exception.GetMessageChars()), c.message) << c.name;
        EXPECT_EQ(std::string(c.exception.GetMessageNarrow()), SPNarrow(c.message)) << c.name;
    }
}

}  // namespace
