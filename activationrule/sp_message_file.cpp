/*
 * Parses message catalogues and formats messages from them. The SPMessageFile constructor forms a
 * cache key and, on the first use of that key, reads and parses the file while holding the cache's
 * mutex; the object itself keeps only the key. FormatMessage finds the catalogue by that key,
 * copies the raw message under the lock and does its substitutions outside it. ParseCatalogue
 * glues lines into blocks, and AddBlock takes at most one message from each.
 */
#include "activationrule/sp_message_file.h"

#include "activationrule/sp_module_file.h"
#include "activationrule/sp_system_utils.h"

#include <mutex>
#include <optional>
#include <vector>

namespace {

// The rule code calls from one thread; the guard keeps this process-wide cache sound should another thread read a
// catalogue as well.
struct CatalogueCache {
    std::mutex mutex;
    std::map<std::string, SPMessageCatalogue> catalogues;  // keys compared byte by byte
};

CatalogueCache& Cache() {
    static CatalogueCache* cache = new CatalogueCache;  // never destroyed: callers may format during exit
    return *cache;
}

bool IsSkipped(const std::wstring& line) {
    // An empty CR LF line arrives here as a lone carriage return, so one character still counts as
    // blank.
    if (line.size() <= 1) return true;
    // A second semicolon makes the line ordinary text: ";note" is skipped, ";a;b" is kept.
    return line[0] == L';' && line.find(L';', 1) == std::wstring::npos;  // a comment
}

void AddBlock(const std::wstring& block, const std::wstring& language, SPMessageCatalogue& catalogue) {
    const size_t idAt = block.find(L"MessageId=");
    if (idAt == std::wstring::npos) return;
    // 10 is the length of "MessageId=". Without a carriage return the count becomes very large and
    // substr stops at the end of the block.
    const size_t idStart = idAt + 10;
    const std::wstring idText = block.substr(idStart, block.find(L'\r', idStart) - idStart);
    const int32_t number = WideTextToInt(idText.c_str());

    std::optional<std::wstring> message;
    // Each section's text runs from behind the carriage return after the language name up to the
    // next "Language=" or the end of the block. A later match overwrites an earlier one: with "de"
    // wanted, sections "en", "de" give the "de" text, and "de", "en" give the "en" text.
    for (size_t at = block.find(L"Language="); at != std::wstring::npos;) {
        const size_t nameStart = at + 9;
        const size_t nameEnd = block.find(L'\r', nameStart);
        if (nameEnd == std::wstring::npos) break;
        const std::wstring name = block.substr(nameStart, nameEnd - nameStart);
        const size_t next = block.find(L"Language=", nameEnd + 1);
        const size_t textEnd = next == std::wstring::npos ? block.size() : next;
        if (name == language || name == L"en") message = block.substr(nameEnd + 1, textEnd - nameEnd - 1);
        at = next;
    }
    if (message) catalogue.emplace(number, SPUString(std::move(*message)));
}

}  // namespace

SPMessageCatalogue ParseCatalogue(const SPUString& text, const SPString& language) {
    std::vector<std::wstring> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        // The line feed is dropped but the carriage return stays, because AddBlock needs it to
        // find where the number and the language names end.
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }

    const std::wstring wanted = language.ToWide();
    SPMessageCatalogue catalogue;
    std::wstring block;
    const auto nextSignificant = [&lines](size_t from) {
        for (size_t j = from; j < lines.size(); ++j) {
            if (!IsSkipped(lines[j])) return j;
        }
        return lines.size();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        if (IsSkipped(line)) continue;
        if (line[0] != L'.') {
            block += line;
            continue;
        }
        // A "." line ends the block only where the next message starts or the text ends; elsewhere it is text
        // that happens to begin with a dot, and is dropped.
        const size_t next = nextSignificant(i + 1);
        // The last test also ends the block when the next significant line is the final line of
        // the text, whatever it contains.
        const bool endsBlock = next == lines.size() ||
                               lines[next].find(L"MessageId=") != std::wstring::npos ||
                               next == lines.size() - 1;
        if (!endsBlock) continue;
        AddBlock(block, wanted, catalogue);
        block.clear();
    }
    // Blocks are stored only at an ending "." line, so lines gathered behind the last one give no
    // message.
    return catalogue;
}

SPMessageFile::SPMessageFile(const SPString& file, const SPString& language) {
    const SPString lang = language.empty() ? SPString(GetDefaultLanguage()) : language;
    m_cacheKey = file + "_" + lang;

    CatalogueCache& cache = Cache();
    std::lock_guard lock(cache.mutex);
    if (cache.catalogues.count(m_cacheKey) != 0) return;
    SPMessageCatalogue catalogue;
    // The reader that does not throw is needed here: the throwing ones word their error through
    // another SPMessageFile, which would lock this non-recursive mutex a second time.
    if (std::optional<SPUString> text = TryReadUnicodeFile(file)) catalogue = ParseCatalogue(*text, lang);
    cache.catalogues.emplace(m_cacheKey, std::move(catalogue));
}

SPMessageFile::~SPMessageFile() = default;

SPUString SPMessageFile::FormatMessage(int32_t number, const SPUStringList& inserts) const {
    SPUString message;
    {
        CatalogueCache& cache = Cache();
        std::lock_guard lock(cache.mutex);
        const auto catalogue = cache.catalogues.find(m_cacheKey);
        if (catalogue == cache.catalogues.end()) return SPUString();
        const auto found = catalogue->second.find(number);
        if (found == catalogue->second.end()) return SPUString();
        message = found->second;
    }

    std::wstring text;
    text.reserve(message.size());
    for (wchar_t c : message) {
        if (c != L'\r') text.push_back(c);
    }
    // Line feeds are put in before the inserts, so a "%n" that is part of an insert, such as a
    // file name, stays as it is.
    for (size_t at = text.find(L"%n"); at != std::wstring::npos; at = text.find(L"%n", at + 1)) {
        text.replace(at, 2, L"\n");
    }
    for (size_t i = 0; i < inserts.size(); ++i) {
        char digits[16];
        IntToText(static_cast<int32_t>(i + 1), digits, sizeof digits);
        const std::wstring marker = L"%" + SPWiden(digits);
        const size_t at = text.find(marker);
        if (at != std::wstring::npos) text.replace(at, marker.size(), inserts[i]);
    }
    return SPUString(std::move(text));
}
