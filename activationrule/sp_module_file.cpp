/*
 * Reads whole files and turns their bytes into wide text. SPModuleFile chooses the decoding from
 * the first two bytes, while ReadUnicodeFile and TryReadUnicodeFile share ReadUnicode, which
 * expects UTF-16LE and returns a status that each of them maps to its own result. DecodeUtf16Le
 * serves both paths. Thrown errors get their wording from the message catalogue, whose loading
 * comes back to TryReadUnicodeFile.
 */
#include "activationrule/sp_module_file.h"

#include "activationrule/sp_exception.h"
#include "activationrule/sp_message_file.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The error the reader throws, worded by the catalogue when there is one.
SPException FileError(int32_t code, const SPString& name) {
    // Loading the catalogue does not throw when its file is absent, so building an error cannot
    // lead back into this function.
    const SPMessageFile catalogue(kSPMessageCatalogueFile, SPString());
    return SPException(code, catalogue.FormatMessage(code, {name.ToWide()}));
}

// Reads until the end of the file; false when a read fails.
bool ReadAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so it is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

enum class UnicodeRead { Ok, Unreadable, Malformed };

UnicodeRead ReadUnicode(const SPString& path, std::wstring& text) {
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd || !ReadAll(fd.get(), bytes)) return UnicodeRead::Unreadable;
    // substr throws when its start lies beyond the end; the minimum gives files of zero or one
    // byte an empty view, which decodes to an empty text.
    std::optional<std::wstring> decoded = DecodeUtf16Le(std::string_view(bytes).substr(std::min<size_t>(2, bytes.size())));
    if (!decoded) return UnicodeRead::Malformed;
    text = std::move(*decoded);
    return UnicodeRead::Ok;
}

}  // namespace

SPModule::~SPModule() = default;

SPModuleFile::SPModuleFile(const SPString& name) : SPModule(name) {
    struct stat info {};
    // Folders are turned away here because open with O_RDONLY succeeds on them.
    if (::stat(name.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) throw FileError(kSPErrorFileNotFound, name);
    sysio::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC, 0666));
    if (!fd) throw FileError(kSPErrorFileCannotBeOpened, name);

    std::string bytes;
    const bool complete = ReadAll(fd.get(), bytes);
    // Set before the completeness check, so IsUnicode reflects the mark even when a later read
    // error leaves the text empty.
    m_unicode = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (!complete) return;
    if (m_unicode) {
        // Decoded as UTF-16 proper: reading it byte by byte would turn every character above U+00FF into two.
        std::optional<std::wstring> decoded = DecodeUtf16Le(std::string_view(bytes).substr(2));
        if (!decoded) throw FileError(kSPErrorFileCannotBeOpened, name);
        m_text = std::move(*decoded);
    } else {
        m_text = SPWiden(bytes);
    }
}

SPModuleFile::~SPModuleFile() = default;

std::optional<std::wstring> DecodeUtf16Le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::wstring text;
    text.reserve(bytes.size() / 2);
    // Puts the i-th code unit together with its low byte first; the unsigned casts keep bytes from
    // 0x80 up from being sign-extended.
    const auto unitAt = [&bytes](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        char32_t c = unitAt(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            const char32_t low = unitAt(i + 1);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // Storing that in one wide character needs a 32-bit wchar_t, as on Linux.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // The low surrogate is used up as well.
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        // The rule texts are handled as C strings; a NUL character would cut them short.
        if (c != 0) text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

SPUString ReadUnicodeFile(const SPString& path) {
    std::wstring text;
    switch (ReadUnicode(path, text)) {
        case UnicodeRead::Ok:
            return SPUString(std::move(text));
        case UnicodeRead::Unreadable:
            return SPUString();
        case UnicodeRead::Malformed:
            break;
    }
    throw FileError(kSPErrorFileCannotBeOpened, path);
}

std::optional<SPUString> TryReadUnicodeFile(const SPString& path) {
    std::wstring text;
    if (ReadUnicode(path, text) != UnicodeRead::Ok) return std::nullopt;
    return SPUString(std::move(text));
}
