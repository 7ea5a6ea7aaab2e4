/*
 * Checks small helpers for number texts, bounded formatting, UTF-16 to UTF-8 conversion and the
 * console width. The first two tests need only memory and local buffers. The width test changes
 * descriptor 0 of the whole process, first to /dev/null and then to a pseudo-terminal whose size
 * it sets, and relies on StdinRedirect to put the old descriptor back.
 */
#include "activationrule/sp_system_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(SPSystemUtils, NumberTexts) {
    struct HexCase {
        const wchar_t* text;
        uint32_t expected;
    };
    // Only the low 32 bits remain, so "123456789" loses its leading 1. Text without digits gives
    // FFFFFFFF, the same value as the text "FFFFFFFF".
    const HexCase hexCases[] = {
        {L"1A", 0x1A},       {L"ff", 0xFF},       {L" 0x10", 0x10}, {L"123456789", 0x23456789},
        {L"", 0xFFFFFFFFu},  {L"zz", 0xFFFFFFFFu},
    };
    for (const HexCase& c : hexCases) EXPECT_EQ(HexTextToInt(c.text), c.expected) << SPNarrow(c.text);

    EXPECT_EQ(WideTextToInt(L"6047"), 6047);
    EXPECT_EQ(WideTextToInt(L" 12abc"), 12);
    EXPECT_EQ(WideTextToInt(L"abc"), 0);
    // Null is told apart from text without digits, which gives 0.
    EXPECT_EQ(WideTextToInt(nullptr), -1);

    char buffer[8];
    IntToText(-123, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "-123");
    // The size includes the closing NUL, so four bytes hold three digits.
    IntToText(123456, buffer, 4);
    EXPECT_STREQ(buffer, "123") << "cut to the buffer";
    FloatToText(buffer, sizeof buffer, 3.14159f);
    EXPECT_STREQ(buffer, "3.1");
    // Null buffers must simply be tolerated; returning without a crash is the whole check.
    IntToText(1, nullptr, 8);
    FloatToText(nullptr, 8, 1.0f);

    EXPECT_EQ(FormatText(buffer, sizeof buffer, "%s-%d", "ab", 42), 0);
    EXPECT_STREQ(buffer, "ab-42");
    FormatText(buffer, 4, "%s", "abcdef");
    EXPECT_STREQ(buffer, "abc");
}

TEST(SPSystemUtils, Utf16ToUtf8NeedsTheMarkAndWholePairs) {
    struct Case {
        const char* name;
        std::u16string units;
        size_t outputSize;
        std::string expected;  // empty: the result is 0
    };
    // The mark is required but not copied to the output. D83D DE00 is U+1F600, four bytes in
    // UTF-8: an output size of 3 gives 0, while exactly 4 is enough, since no closing NUL is
    // needed.
    const Case cases[] = {
        {"surrogate pair", u"\uFEFF\U0001F600", 16, "\xF0\x9F\x98\x80"},
        {"mixed text", u"\uFEFFA\u0141", 16, "A\xC5\x81"},
        {"no byte-order mark", u"\U0001F600", 16, ""},
        {"pair cut off", std::u16string{0xFEFF, 0xD83D}, 16, ""},
        {"low surrogate alone", std::u16string{0xFEFF, 0xDE00, 0x41}, 16, ""},
        {"output too small", u"\uFEFF\U0001F600", 3, ""},
        {"output exactly large enough", u"\uFEFF\U0001F600", 4, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        char output[16] = {};
        // The input size is in bytes, two per unit.
        const size_t written = UTF16ToUTF8(c.units.data(), c.units.size() * 2, output, c.outputSize);
        // Building the string from the returned length makes a result of 0 compare as empty,
        // whatever the buffer holds.
        EXPECT_EQ(std::string(output, written), c.expected) << c.name;
    }
    const std::u16string pair = u"\uFEFF\U0001F600";
    char output[16];
    EXPECT_EQ(UTF16ToUTF8(pair.data(), pair.size() * 2 - 1, output, sizeof output), 0u) << "odd length";
}

// Points descriptor 0 somewhere else for one test.
class StdinRedirect {
public:
    // The old descriptor is duplicated in the initializer, before dup2 replaces it; afterwards
    // nothing would be left to restore.
    explicit StdinRedirect(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
    ~StdinRedirect() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(SPSystemUtils, ConsoleWidthComesFromTheTerminalOnDescriptorZero) {
    {
        // /dev/null opens but is no terminal, so the fallback of 80 applies.
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(devNull, 0);
        StdinRedirect redirect(devNull);
        EXPECT_EQ(GetConsoleWidth(), 80) << "no terminal";
        ::close(devNull);
    }

    // O_NOCTTY keeps the pseudo-terminal from becoming the process's controlling terminal. Its
    // other end can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    struct Case {
        unsigned short columns;
        int32_t expected;
    };
    // A terminal reporting 0 columns does not know its width, so it gets the fallback too.
    for (const Case& c : {Case{132, 132}, Case{0, 80}}) {
        struct winsize size {};
        size.ws_row = 40;
        size.ws_col = c.columns;
        ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
        // Living inside the loop, the redirect restores descriptor 0 after every round, before the
        // terminal is closed.
        StdinRedirect redirect(terminal);
        EXPECT_EQ(GetConsoleWidth(), c.expected) << c.columns << " columns";
    }
    ::close(terminal);
    ::close(master);
}

}  // namespace
