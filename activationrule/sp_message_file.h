#pragma once

// Message catalogues in the message-compiler text format ("MessageId=", "Language=", "." lines), stored as UTF-16LE
// with a byte-order mark and CR LF line ends. Every catalogue read is kept for the life of the process, keyed by
// file name and language; a file that cannot be read is kept as an empty catalogue and never read again.

#include "activationrule/sp_string.h"

#include <cstdint>
#include <map>

// The catalogue the file reader words its errors from, in the current working folder. The package ships none, so
// those messages are empty and only the codes matter.
inline constexpr char kSPMessageCatalogueFile[] = "mc.txt";

using SPMessageCatalogue = std::map<int32_t, SPUString>;

// Messages of a catalogue text for a language. A message comes from the last section of its block whose language
// is the wanted one or "en" (names compared exactly); a number already taken keeps its first message. Section
// texts keep their carriage returns.
SPMessageCatalogue ParseCatalogue(const SPUString& text, const SPString& language);

class SPMessageFile {
public:
    // Reads the catalogue into the process-wide cache unless it is there already. An empty language means "en".
    SPMessageFile(const SPString& file, const SPString& language);
    virtual ~SPMessageFile();

    // The message with carriage returns removed, every "%n" turned into a line feed, and for i = 1, 2, ... the
    // first "%<i>" replaced by the i-th insert. Empty when the catalogue has no such message.
    SPUString FormatMessage(int32_t number, const SPUStringList& inserts = {}) const;

    // File name + "_" + language.
    const SPString& GetCacheKey() const { return m_cacheKey; }

private:
    SPString m_cacheKey;
};
