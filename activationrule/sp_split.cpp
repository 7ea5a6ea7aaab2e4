/*
 * Splits narrow and wide C strings with one template for delimiter characters and one for
 * NUL-separated lists; the public overloads only choose the character type. The input is not
 * modified, and the list receives copies.
 */
#include "activationrule/sp_split.h"

#include <string_view>

namespace {

template <class Char, class List>
void SplitAt(const Char* text, const Char* delimiters, List& list) {
    list.clear();
    if (!text) return;
    const std::basic_string_view<Char> whole(text);
    const std::basic_string_view<Char> separators = delimiters ? std::basic_string_view<Char>(delimiters)
                                                               : std::basic_string_view<Char>();
    // With no separators this finds position 0 and the search for an end finds nothing, so a
    // non-empty text becomes a single token. A text made only of delimiters gives npos at once.
    size_t start = whole.find_first_not_of(separators);
    while (start != whole.npos) {
        size_t end = whole.find_first_of(separators, start);
        if (end == whole.npos) end = whole.size();
        list.emplace_back(std::basic_string<Char>(whole.substr(start, end - start)));
        start = whole.find_first_not_of(separators, end);
    }
}

template <class Char, class List>
void SplitItems(const Char* items, List& list) {
    list.clear();
    if (!items) return;
    for (const Char* item = items; *item != Char(0);) {
        const std::basic_string_view<Char> text(item);
        list.emplace_back(std::basic_string<Char>(text));
        // Steps over the item and its NUL: "a\0bc\0\0" gives "a" and "bc". No length bounds this
        // walk, so the closing empty item must be present.
        item += text.size() + 1;
    }
}

}  // namespace

void SplitText(const char* text, const char* delimiters, SPStringList& list) { SplitAt(text, delimiters, list); }

void SplitText(const wchar_t* text, const wchar_t* delimiters, SPUStringList& list) {
    SplitAt(text, delimiters, list);
}

void SplitMultiString(const char* items, SPStringList& list) { SplitItems(items, list); }

void SplitMultiString(const wchar_t* items, SPUStringList& list) { SplitItems(items, list); }
