#pragma once

// Whole text files as wide text: UTF-16LE files that begin with the byte-order mark FF FE (package.xml is shipped
// so) and byte files, read as UTF-8.

#include "activationrule/sp_string.h"

#include <cstdint>
#include <optional>
#include <string_view>

class SPModule {
public:
    explicit SPModule(const SPString& name) : m_name(name) {}
    virtual ~SPModule();

    const SPString& GetName() const { return m_name; }

private:
    SPString m_name;
};

class SPModuleFile : public SPModule {
public:
    // Reads the whole file. Throws SPException kSPErrorFileNotFound (6047) when the path does not exist or is a
    // folder, kSPErrorFileCannotBeOpened (6046) when it cannot be opened or its UTF-16 text is malformed; the
    // message comes from the catalogue "mc.txt" in the working folder (empty without one), with the name as %1.
    // A byte file counts up to its first NUL; a file whose reading fails part way gives an empty text.
    explicit SPModuleFile(const SPString& name);
    ~SPModuleFile() override;

    SPUString GetText() const { return m_text; }
    // 1 when the file began with FF FE, else 0.
    int32_t IsUnicode() const { return m_unicode; }

private:
    SPUString m_text;
    int32_t m_unicode = 0;
};

// UTF-16LE bytes (without a byte-order mark) as wide characters, surrogate pairs combined; U+0000 adds nothing.
// nullopt for an odd byte count or an unpaired surrogate.
std::optional<std::wstring> DecodeUtf16Le(std::string_view bytes);

// The text of a UTF-16LE file behind its first two bytes (the byte-order mark, not checked). Empty when the file
// cannot be opened or read; throws SPException 6046 when the text is malformed (see DecodeUtf16Le).
SPUString ReadUnicodeFile(const SPString& path);
// The same without throwing: nullopt when the file cannot be opened or read or its text is malformed.
std::optional<SPUString> TryReadUnicodeFile(const SPString& path);
