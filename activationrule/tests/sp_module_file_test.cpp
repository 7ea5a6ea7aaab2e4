/*
 * Checks how files are read and decoded, which error codes refused files give, and how those
 * errors are worded. Most tests write exact bytes into a scratch folder and read them back in this
 * process. The wording test instead starts a probe program for every read, because a catalogue
 * once looked up stays cached for the life of a process. Folders and Unix sockets stand in for
 * paths that exist but cannot be read as files.
 */
#include "activationrule/sp_module_file.h"

#include "activationrule/sp_exception.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;
using zpkg_test::ScratchDir;
using zpkg_test::utf16le_with_bom;
using zpkg_test::write_file;

// The code of the SPException that reading the file throws, or nullopt when it reads.
std::optional<int32_t> ErrorCodeOf(const std::string& path) {
    try {
        // Construction alone does the reading, so the object needs no further call.
        SPModuleFile file{SPString(path)};
        return std::nullopt;
    } catch (const SPException& error) {
        return error.GetCode();
    }
}

// A Unix socket at `path`: it exists, but open() refuses it whoever asks.
void MakeSocket(const ScratchDir& dir, const std::string& name) {
    // Bound by a relative name: socket addresses are short, the scratch folder's path is not.
    char previous[4096];
    // The working folder belongs to the whole process, so it is saved here and must be restored
    // before other code uses relative paths.
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the name stays NUL-terminated even when
    // it is cut.
    std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
    // The result is only kept for now: checking it here would leave the function on failure with
    // the process still in the scratch folder. Closing the descriptor afterwards does not remove
    // the socket's name from the folder.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
}

// The declaration says utf-16 in both copies, yet the copy without a mark must read as UTF-8: the
// leading bytes decide, not the XML.
constexpr char kPackageText[] =
    "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
    "<SoftwareComponent>\r\n"
    "  <ActivationRules><Rule index=\"1\"/></ActivationRules>\r\n"
    "</SoftwareComponent>\r\n";

TEST(SPModuleFile, Utf16PackageReadsAsTheSameCharactersAsItsUtf8Copy) {
    ScratchDir dir;
    write_file(dir / "package.xml", utf16le_with_bom(kPackageText));
    write_file(dir / "validation.xml", kPackageText);

    const SPModuleFile unicode{SPString(dir / "package.xml")};
    const SPModuleFile bytes{SPString(dir / "validation.xml")};
    EXPECT_EQ(unicode.IsUnicode(), 1);
    EXPECT_EQ(bytes.IsUnicode(), 0);
    EXPECT_EQ(std::wstring(unicode.GetText()), std::wstring(bytes.GetText()));
    // Equal length also proves that the "\r\n" pairs survive and that the byte-order mark is not
    // part of the text.
    EXPECT_EQ(unicode.GetText().size(), std::strlen(kPackageText)) << "one character per ASCII character";
    EXPECT_NE(unicode.GetText().find(L"</ActivationRules>\r\n"), std::wstring::npos);
    EXPECT_EQ(std::string(unicode.GetName()), dir / "package.xml");
}

TEST(SPModuleFile, ContentDecodesByItsFirstTwoBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring text;
        int32_t unicode;
    };
    // The s suffix keeps embedded NULs, and literals are split where a following letter would be
    // taken as another hex digit. A NUL is skipped in UTF-16 text but ends a byte file. In the
    // big-endian row FE and FF are invalid UTF-8 and give one U+FFFD apiece, then the 00 ends the
    // text before "A".
    const Case cases[] = {
        {"characters beyond U+00FF, one a surrogate pair", utf16le_with_bom("\xC5\x81\xF0\x9F\x98\x80"),
         L"\u0141\U0001F600", 1},
        // Read byte by byte, this one would turn into a line feed with its high byte lost.
        {"character whose low byte is a line feed", "\xFF\xFE\x0A\x01"s, L"\u010A", 1},
        {"a NUL character adds nothing", "\xFF\xFE" "A\0\0\0B\0"s, L"AB", 1},
        {"byte-order mark only", "\xFF\xFE"s, L"", 1},
        {"byte file is UTF-8", "a\xC5\x81", L"a\u0141", 0},
        {"byte file ends at its first NUL", "ab\0cd"s, L"ab", 0},
        {"empty byte file", "", L"", 0},
        {"big-endian mark is no mark", "\xFE\xFF\x00" "A"s, L"\uFFFD\uFFFD", 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file(dir / "f.xml", c.bytes);
        const SPModuleFile file{SPString(dir / "f.xml")};
        EXPECT_EQ(std::wstring(file.GetText()), c.text) << c.name;
        EXPECT_EQ(file.IsUnicode(), c.unicode) << c.name;
    }
}

TEST(SPModuleFile, MissingFoldersSocketsAndMalformedUtf16AreRefusedWithTheirCodes) {
    ScratchDir dir;
    dir.mkdir("folder");
    MakeSocket(dir, "sock");
    struct Case {
        const char* name;
        std::string bytes;  // written to the file unless empty
        std::string path;
        int32_t code;
    };
    // A folder counts as not found, while malformed UTF-16 shares its code with a file that cannot
    // be opened. In little-endian order 3D D8 is the high surrogate D83D and 00 DE is the low
    // surrogate DE00; either one without its partner is refused. The odd row has five bytes, so
    // its last unit is half missing.
    const Case cases[] = {
        {"missing file", "", dir / "missing.xml", kSPErrorFileNotFound},
        {"folder", "", dir / "folder", kSPErrorFileNotFound},
        {"exists but cannot be opened", "", dir / "sock", kSPErrorFileCannotBeOpened},
        {"odd byte count", "\xFF\xFE" "A\0B"s, dir / "odd.xml", kSPErrorFileCannotBeOpened},
        {"pair cut off at the end", "\xFF\xFE" "A\0\x3D\xD8"s, dir / "cut.xml", kSPErrorFileCannotBeOpened},
        {"high surrogate without its low half", "\xFF\xFE\x3D\xD8" "A\0"s, dir / "high.xml",
         kSPErrorFileCannotBeOpened},
        {"low surrogate alone", "\xFF\xFE\x00\xDE"s, dir / "low.xml", kSPErrorFileCannotBeOpened},
    };
    for (const Case& c : cases) {
        // Rows without bytes must not be written: that would create the file meant to be missing.
        if (!c.bytes.empty()) write_file(c.path, c.bytes);
        EXPECT_EQ(ErrorCodeOf(c.path), c.code) << c.name;
    }
}

TEST(SPModuleFile, UnicodeFileTestLooksAtTheFirstTwoBytesOfReadableFilesOnly) {
    ScratchDir dir;
    write_file(dir / "unicode.xml", utf16le_with_bom("<a/>"));
    write_file(dir / "bytes.xml", "<a/>");
    write_file(dir / "short.xml", "\xFF");
    dir.mkdir("folder");
    MakeSocket(dir, "sock");
    // Paths that are missing or cannot be read, and a file too short for a mark, answer false
    // instead of throwing.
    const std::pair<const char*, bool> cases[] = {
        {"unicode.xml", true}, {"bytes.xml", false}, {"short.xml", false},
        {"folder", false},     {"sock", false},      {"missing.xml", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(SPString(dir / name).IsUnicodeFile(), expected) << name;
}

// Runs the probe in `dir` on `name`: "read <flag>\n<text>" or "code <n>\n<message>".
std::string Probe(const ScratchDir& dir, const std::string& name) {
    sysio::SpawnOptions options;
    // The probe looks for its catalogue in the working folder, and a relative file name keeps the
    // scratch path out of the expected messages.
    options.working_dir = dir.path();
    options.timeout = std::chrono::seconds(20);
    const sysio::SpawnResult result =
        sysio::spawn({std::string(zpkg_test::kBinDir) + "/activationrule_sp_file_probe", name}, options);
    // The probe also exits with 0 after catching an SPException, so this only shows that it ran to
    // its end; the caller tells success from error by the output.
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

TEST(SPModuleFile, ErrorsAreWordedByTheCatalogueInTheWorkingFolder) {
    ScratchDir dir;
    dir.mkdir("folder");
    MakeSocket(dir, "sock");
    // These runs come before mc.txt is written. The code is still reported, with an empty message
    // behind it.
    EXPECT_EQ(Probe(dir, "missing.xml"), "code 6047\n") << "no catalogue: no words";
    EXPECT_EQ(Probe(dir, "sock"), "code 6046\n");

    // Later runs are new processes, so they find this catalogue although the earlier ones found
    // none. The file name given to the probe fills %1.
    write_file(dir / "mc.txt", utf16le_with_bom("MessageId=6046\r\nLanguage=en\r\nCannot open %1.\r\n.\r\n"
                                                "MessageId=6047\r\nLanguage=en\r\nFile %1 not found.\r\n.\r\n"));
    EXPECT_EQ(Probe(dir, "missing.xml"), "code 6047\nFile missing.xml not found.");
    EXPECT_EQ(Probe(dir, "folder"), "code 6047\nFile folder not found.");
    EXPECT_EQ(Probe(dir, "sock"), "code 6046\nCannot open sock.");
    // A lone high surrogate: the file opens, but its text is refused with the same code and words
    // as the socket.
    write_file(dir / "broken.xml", "\xFF\xFE\x3D\xD8"s);
    EXPECT_EQ(Probe(dir, "broken.xml"), "code 6046\nCannot open broken.xml.");
}

TEST(SPModuleFile, UnicodeReaderGivesEmptyTextForUnreadableFilesAndThrowsForMalformedOnes) {
    ScratchDir dir;
    write_file(dir / "good.txt", utf16le_with_bom("a\r\nb"));
    write_file(dir / "bad.txt", "\xFF\xFE" "A"s);
    EXPECT_EQ(std::wstring(ReadUnicodeFile(SPString(dir / "good.txt"))), L"a\r\nb");
    EXPECT_EQ(std::wstring(ReadUnicodeFile(SPString(dir / "missing.txt"))), L"");
    EXPECT_EQ(std::wstring(ReadUnicodeFile(SPString(dir.path()))), L"") << "a folder cannot be read";
    try {
        (void)ReadUnicodeFile(SPString(dir / "bad.txt"));
        // ADD_FAILURE records the error and goes on, so the checks below still run.
        ADD_FAILURE() << "malformed text read";
    } catch (const SPException& error) {
        EXPECT_EQ(error.GetCode(), kSPErrorFileCannotBeOpened);
    }
    // The Try form folds both outcomes into nullopt, where ReadUnicodeFile throws for malformed
    // text and returns empty text for a missing file.
    EXPECT_FALSE(TryReadUnicodeFile(SPString(dir / "bad.txt")).has_value());
    EXPECT_FALSE(TryReadUnicodeFile(SPString(dir / "missing.txt")).has_value());
}

}  // namespace
