/*
 * Checks three ways of splitting text into lists: at delimiter characters, at NULs, and as a
 * command line with quoted parts. Lists start with a stale item where the test has to show that
 * the split clears them. Narrow and wide forms are both covered for the first two, as free
 * functions and as members of the string classes.
 */
#include "activationrule/sp_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Plain strings compare exactly, independent of any compare mode the items carry.
std::vector<std::string> Plain(const SPStringList& list) { return std::vector<std::string>(list.begin(), list.end()); }

TEST(SPSplit, TextSplitsAtRunsOfDelimitersAndClearsTheListFirst) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> expected;
    };
    // Every character of the delimiter text counts on its own, and runs or edges make no empty
    // items. Null delimiters leave the text whole; null text gives an empty list.
    const Case cases[] = {
        {"a,,b;c", ",;", {"a", "b", "c"}},
        {",a,", ",", {"a"}},
        {"a b", nullptr, {"a b"}},
        {"", ",", {}},
        {nullptr, ",", {}},
    };
    for (const Case& c : cases) {
        SPStringList list{SPString("stale")};
        SplitText(c.text, c.delimiters, list);
        EXPECT_EQ(Plain(list), c.expected) << (c.text ? c.text : "(null)");
    }

    SPUStringList wide{SPUString(L"stale")};
    SPUString(L"x;;\u0141;").Split(L";", wide);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(std::wstring(wide[1]), L"\u0141");

    SPStringList member;
    SPString("p q").Split(" ", member);
    EXPECT_EQ(Plain(member), (std::vector<std::string>{"p", "q"}));
}

TEST(SPSplit, MultiStringItemsEndAtTheFirstEmptyItem) {
    SPStringList list{SPString("stale")};
    // The walk stops at the empty item between the two NULs after "bc", so "ignored" is never
    // reached.
    SplitMultiString("a\0bc\0\0ignored\0", list);
    EXPECT_EQ(Plain(list), (std::vector<std::string>{"a", "bc"}));
    // The first item is already empty, so the list is cleared and nothing is added.
    SplitMultiString("\0", list);
    EXPECT_TRUE(list.empty());

    // The object's own text needs no closing double NUL: its length bounds the walk.
    SPString("a\0b"s).SplitMultiString(list);
    EXPECT_EQ(Plain(list), (std::vector<std::string>{"a", "b"}));

    SPUStringList wide;
    SplitMultiString(L"x\0y\0\0", wide);
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(std::wstring(wide[1]), L"y");
}

TEST(SPSplit, CommandLineKeepsQuotedPartsAndThePassthroughPartWhole) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> expected;
    };
    // Quotes stay in the items. If a space lies inside the quotes, the item ends at the closing
    // quote, so "b c"d splits before d. If the closing quote comes before the next space, the item
    // runs on to that space, so "ab"c stays together.
    const Case cases[] = {
        {"option, quoted path and passthrough", R"(-u "C:\a b\c" /passthrough="x y")",
         {"-u", R"("C:\a b\c")", R"(/passthrough="x y")"}},
        {"no quotes", "a b  c", {"a", "b", "c"}},
        {"double spaces make no empty items", R"(a  "b c")", {"a", R"("b c")"}},
        {"unterminated quote gets its closing quote", R"(-f "x y)", {"-f", R"("x y")"}},
        {"closing quote before the next space", R"("ab"c d e)", {R"("ab"c)", "d", "e"}},
        {"no space behind the closing quote", R"(a "b c"d)", {"a", R"("b c"d)"}},
        {"unquoted passthrough value is an ordinary word", "-q /passthrough=x", {"-q", "/passthrough=x"}},
        {"passthrough alone", R"(/passthrough="a b")", {R"(/passthrough="a b")"}},
    };
    for (const Case& c : cases) {
        SPStringList list{SPString("stale")};
        SPString(c.line).SplitCommandLine(list);
        EXPECT_EQ(Plain(list), c.expected) << c.name;
    }

    // An empty command line returns without touching the list, unlike the other splits, which
    // clear it.
    SPStringList untouched{SPString("kept")};
    SPString().SplitCommandLine(untouched);
    EXPECT_EQ(Plain(untouched), std::vector<std::string>{"kept"});
}

}  // namespace
