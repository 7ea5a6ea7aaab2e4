/*
 * Checks how message catalogue text is parsed into numbered messages and how a stored message
 * becomes finished text. The parser tests work on strings in memory, while the formatting tests
 * write UTF-16 files into a scratch folder and reach them through SPMessageFile. Loaded catalogues
 * are shared between objects through a key made of path and language, so the order of writing a
 * file and asking for a message matters.
 */
#include "activationrule/sp_message_file.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zpkg_test::ScratchDir;
using zpkg_test::utf16le_with_bom;
using zpkg_test::write_file;

// Copying into a std::map lets EXPECT_EQ compare numbers and texts whatever order the catalogue
// iterates in.
std::map<int32_t, std::wstring> Plain(const SPMessageCatalogue& catalogue) {
    return std::map<int32_t, std::wstring>(catalogue.begin(), catalogue.end());
}

TEST(SPMessageCatalogue, BlocksSectionsAndLinesAreReadAsTheCompilerFormatHasThem) {
    struct Case {
        const char* name;
        std::string text;
        const char* language;
        std::map<int32_t, std::wstring> expected;
    };
    // Lines end at the line feed, so the carriage return stays in the stored text:
    // "one\r\ntwo\r\n" becomes "one\rtwo\r". With "de" asked for, both "de" and "en" sections
    // match and the later one replaces the earlier, while "fr" alone yields nothing. The "EN" row
    // shows that the English fallback is case-sensitive too.
    const Case cases[] = {
        {"one block", "MessageId=6047\r\nLanguage=en\r\nFile %1 not found.\r\n.\r\n", "en",
         {{6047, L"File %1 not found.\r"}}},
        {"a later matching section wins", "MessageId=1\r\nLanguage=de\r\nDatei\r\nLanguage=en\r\nFile\r\n.\r\n",
         "de", {{1, L"File\r"}}},
        {"other languages are passed over", "MessageId=1\r\nLanguage=en\r\nFile\r\nLanguage=fr\r\nFichier\r\n.\r\n",
         "de", {{1, L"File\r"}}},
        {"no matching section, no message", "MessageId=1\r\nLanguage=fr\r\nFichier\r\n.\r\n", "de", {}},
        {"several lines keep their carriage returns", "MessageId=2\r\nLanguage=en\r\none\r\ntwo\r\n.\r\n", "en",
         {{2, L"one\rtwo\r"}}},
        {"a dot line inside a message is dropped",
         "MessageId=3\r\nLanguage=en\r\none\r\n.\r\ntwo\r\n.\r\nMessageId=4\r\nLanguage=en\r\nfour\r\n.\r\n", "en",
         {{3, L"one\rtwo\r"}, {4, L"four\r"}}},
        {"comments, empty and one-character lines are skipped",
         ";comment\r\n\r\nMessageId=5\r\n\n;c\r\nLanguage=en\r\nfive\r\nx\n.\r\n", "en", {{5, L"five\r"}}},
        {"a line with a second ';' is text", "MessageId=6\r\nLanguage=en\r\n;a;b\r\n.\r\n", "en",
         {{6, L";a;b\r"}}},
        {"a block without its dot line is not used", "MessageId=7\r\nLanguage=en\r\nseven\r\n", "en", {}},
        {"a number keeps its first message",
         "MessageId=8\r\nLanguage=en\r\nfirst\r\n.\r\nMessageId=8\r\nLanguage=en\r\nsecond\r\n.\r\n", "en",
         {{8, L"first\r"}}},
        {"a last line after the dot is ignored", "MessageId=9\r\nLanguage=en\r\nnine\r\n.\r\ntrailer\r\n", "en",
         {{9, L"nine\r"}}},
        {"language names compare exactly", "MessageId=10\r\nLanguage=EN\r\nten\r\n.\r\n", "de", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Plain(ParseCatalogue(SPUString(c.text), SPString(c.language))), c.expected) << c.name;
    }
}

TEST(SPMessageFile, FormatJoinsLinesTurnsPercentNIntoLineFeedsAndPlacesInserts) {
    ScratchDir dir;
    const std::string catalogue = dir / "messages.txt";
    write_file(catalogue, utf16le_with_bom("MessageId=100\r\nLanguage=en\r\n%1 failed,%n\r\nsee %2 (%1 again)\r\n.\r\n"
                                           "MessageId=101\r\nLanguage=en\r\nplain\r\n.\r\n"));
    const SPMessageFile messages{SPString(catalogue), SPString()};
    // An empty language falls back to "en", which shows up in the key.
    EXPECT_EQ(std::string(messages.GetCacheKey()), catalogue + "_en");
    // The carriage returns vanish, %n becomes the line break, and only the first %1 is replaced;
    // the second stays as written.
    EXPECT_EQ(std::wstring(messages.FormatMessage(100, {SPUString(L"Update"), SPUString(L"the log")})),
              L"Update failed,\nsee the log (%1 again)");
    // Without inserts the placeholders stay visible, but %n is still converted.
    EXPECT_EQ(std::wstring(messages.FormatMessage(100)), L"%1 failed,\nsee %2 (%1 again)");
    EXPECT_EQ(std::wstring(messages.FormatMessage(101, {SPUString(L"unused")})), L"plain");
    EXPECT_EQ(std::wstring(messages.FormatMessage(999, {SPUString(L"x")})), L"");
}

TEST(SPMessageFile, CatalogueIsReadOnceAndAnUnreadableOneStaysEmpty) {
    ScratchDir dir;
    const std::string catalogue = dir / "late.txt";
    const std::string block = "MessageId=1\r\nLanguage=en\r\none\r\n.\r\n";

    // Asking for a message before the file exists stores an empty catalogue under the "_en" key.
    // The next object passes no language, gets the same key and therefore never sees the file
    // written in between.
    const SPMessageFile before{SPString(catalogue), SPString("en")};
    EXPECT_EQ(std::wstring(before.FormatMessage(1)), L"") << "no file yet";
    write_file(catalogue, utf16le_with_bom(block));
    const SPMessageFile after{SPString(catalogue), SPString()};
    EXPECT_EQ(std::wstring(after.FormatMessage(1)), L"") << "the empty catalogue was kept";

    // The "de" key has no entry yet, so the file is read now, and its English section serves as
    // the fallback.
    const SPMessageFile otherLanguage{SPString(catalogue), SPString("de")};
    EXPECT_EQ(std::wstring(otherLanguage.FormatMessage(1)), L"one") << "another language is another entry";

    const std::string malformed = dir / "odd.txt";
    // A byte-order mark plus half a character: the malformed file must give an empty message here,
    // not an exception.
    write_file(malformed, "\xFF\xFEM");
    EXPECT_EQ(std::wstring(SPMessageFile(SPString(malformed), SPString()).FormatMessage(1)), L"");
}

}  // namespace
