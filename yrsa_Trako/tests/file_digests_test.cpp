// MD5 and SHA-256 of texts and files against the published vectors and against md5sum and sha256sum, and the
// double-buffered reader's blocks.
#include "yrsa_Trako/file_digests.h"

#include "test_support/fs_helpers.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;

namespace {

// The first word of a coreutils digest line.
std::string oracle(const char* tool, const std::string& path) {
    // The tool prints the digest, a blank and the path, so the cut at the first blank leaves the
    // hexadecimal text. A non-zero exit marks the test as failed but does not stop it; the caller
    // then compares with whatever was printed.
    auto r = sysio::spawn({tool, path});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

// The 65 characters hold 64 hexadecimal digits and the terminator. Filling them with X beforehand
// gives the check of text[64] its meaning: a zero there must have been written by the call.
std::string sha256Text(CSHA& sha, const std::string& input, bool isFile) {
    char text[65];
    std::fill(std::begin(text), std::end(text), 'X');
    sha.CalculateSHA256(input, isFile, text);
    EXPECT_EQ(text[64], '\0');
    return text;
}

// The standard fixes the output of mt19937, so equal size and seed give equal bytes on each run
// and a failure can be reproduced. The low eight bits of each number become one byte, zero bytes
// included.
std::string pseudoRandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Expected digests are in lower case because they are compared as text. Other tests pick rows of
// kVectors by index: row 0 has to stay the empty text and row 1 "abc".
struct Vector {
    const char* text;
    const char* md5;
    const char* sha256;
};

// RFC 1321 appendix A.5 and the FIPS 180-4 example "abc"; the others from the same algorithms' published suites.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
     "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
};

// One md5wrapper and one CSHA serve all rows, so state left over from one text would spoil the
// digest of the next.
TEST(FileDigests, TextsGiveThePublishedVectorsInLowerCase) {
    md5wrapper md5;
    CSHA sha;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(md5.getHashFromString(v.text), v.md5);
        EXPECT_EQ(md5.hashit(v.text), v.md5);
        EXPECT_EQ(sha256Text(sha, v.text, false), v.sha256) << "each text digest starts over";
    }
}

// CalculateSHA256 continues from what AddData left in the object: "ab" and then "c" give the
// digest of "abc". That call also ends the digest, so the second call sees "abc" alone and not
// "abcabc".
TEST(FileDigests, BytesAddedWithoutAFinalDigestJoinTheNextText) {
    CSHA sha;
    sha.AddData("ab", 2);
    EXPECT_EQ(sha256Text(sha, "c", false), kVectors[1].sha256);
    EXPECT_EQ(sha256Text(sha, "abc", false), kVectors[1].sha256);
}

// Sizes round the block of the MD5 reader (1024), the halves of the SHA-256 reader's buffer (512) and its block (384).
class FileDigest : public ::testing::TestWithParam<size_t> {
protected:
    // GoogleTest builds a new fixture object for each size, so the payload of one size cannot be
    // mistaken for that of another.
    zpkg_test::ScratchDir dir_;
};

TEST_P(FileDigest, EqualsMd5sumAndSha256sum) {
    const std::string path = dir_ / "payload.bin";
    // The size serves as the seed too, which gives each size its own reproducible content. Size 0
    // writes an empty file.
    zpkg_test::write_file(path, pseudoRandomBytes(GetParam(), static_cast<unsigned>(GetParam())));
    md5wrapper md5;
    CSHA sha;
    EXPECT_EQ(md5.getHashFromFile(path), oracle("md5sum", path));
    EXPECT_EQ(sha256Text(sha, path, true), oracle("sha256sum", path));
}

// The values lie on and beside the block borders, where a lost or doubled byte would show. The
// last one, 3145735 bytes, is a multiple of both 384 and 1024 plus 7, so after thousands of full
// blocks a short one of 7 bytes remains. The suffix becomes part of the test name, as in
// "384Bytes".
INSTANTIATE_TEST_SUITE_P(Sizes, FileDigest,
                         ::testing::Values(0, 1, 383, 384, 511, 512, 513, 767, 768, 1023, 1024, 1025, 3 * 1048576 + 7),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

// The two classes report failure differently: md5wrapper returns the text "-1", while CSHA throws
// a std::string. Callers must handle both forms.
TEST(FileDigests, UnreadableFilesGiveMinusOneOrThrow) {
    zpkg_test::ScratchDir dir;
    md5wrapper md5;
    EXPECT_EQ(md5.getHashFromFile(dir / "missing.bin"), "-1");
    // Opening succeeds here and reading fails, so the error has to be noticed at the read.
    // Otherwise the folder would pass for an empty file and get the digest of no data.
    EXPECT_EQ(md5.getHashFromFile(dir.path()), "-1") << "a folder opens but cannot be read";

    CSHA sha;
    char digest[65];
    try {
        sha.CalculateSHA256(dir / "missing.bin", true, digest);
        ADD_FAILURE() << "no throw";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot open File " + (dir / "missing.bin") +
                            "!");
    }
    EXPECT_THROW(sha.CalculateSHA256(dir.path(), true, digest), std::string);
    // The object is usable afterwards.
    EXPECT_EQ(sha256Text(sha, "abc", false), kVectors[1].sha256);
}

// A link's target may change between the digest and the copy: neither digest opens a link.
TEST(FileDigests, LinksAreNeverOpened) {
    zpkg_test::ScratchDir dir;
    zpkg_test::write_file(dir / "fw.bin", "image");
    // The link leads to a readable file in the same folder, so the refusals below can come only
    // from its being a link. The digests of fw.bin itself confirm that the target is fine.
    std::filesystem::create_symlink(dir / "fw.bin", dir / "linked.bin");
    md5wrapper md5;
    EXPECT_EQ(md5.getHashFromFile(dir / "linked.bin"), "-1");
    EXPECT_NE(md5.getHashFromFile(dir / "fw.bin"), "-1");
    CSHA sha;
    char digest[65] = {};
    EXPECT_THROW(sha.CalculateSHA256(dir / "linked.bin", true, digest), std::string);
    // The same object is used after its throw, so a refused file must leave nothing behind that
    // enters the next digest.
    sha.CalculateSHA256(dir / "fw.bin", true, digest);
    EXPECT_EQ(std::string(digest), "6105d6cc76af400325e94d588ce511be5bfdbb73b437dc51eca43917d7a43e3d");
}

// ESXi hosts and minimal rescue systems may have no /proc mounted: both digests read the file they opened through
// its own descriptor. /proc is hidden here in this test's own mount namespace.
TEST(FileDigests, DigestsNeedNoProc) {
    // This has to come before the mount below, which would otherwise hide /proc outside this test
    // as well. A returned text is the reason why no namespace could be had, and the test is then
    // skipped.
    if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mount namespace: " << *why;
    zpkg_test::ScratchDir dir;
    const std::string path = dir / "fw.bin";
    zpkg_test::write_file(path, pseudoRandomBytes(5000, 3));
    // The expected digests are taken while /proc is still visible, so that the code under test
    // alone has to do without it.
    const std::string sha256 = oracle("sha256sum", path);
    const std::string md5 = oracle("md5sum", path);
    // An empty tmpfs laid over /proc hides its entries. If the mount fails, the assertion leaves
    // the test before the guard below exists, so nothing is unmounted that was not mounted here.
    ASSERT_EQ(::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k"), 0) << std::strerror(errno);
    struct Unhide {
        // The destructor also runs when a later assertion leaves the test. The guard is declared
        // after the scratch directory, so /proc is back before that directory is destroyed.
        // MNT_DETACH lets the unmount succeed even while something still uses the mount.
        ~Unhide() { ::umount2("/proc", MNT_DETACH); }
    } unhide;
    ASSERT_FALSE(std::filesystem::exists("/proc/self"));

    CSHA sha;
    // Zeroed so that after a throw the comparison below sees an empty text and not uninitialised
    // memory.
    char text[65] = {};
    try {
        sha.CalculateSHA256(path, true, text);
    } catch (const std::string& error) {
        ADD_FAILURE() << error;
    }
    EXPECT_EQ(std::string(text), sha256);
    EXPECT_EQ(md5wrapper().getHashFromFile(path), md5);
}

TEST(FileDigests, ShaFailuresThrowTheirTexts) {
    CSHA sha;
    // FinalDigest gives 32 raw bytes without a terminator, unlike the 65 characters of text from
    // CalculateSHA256. Binary2Hex turns them into that text further down.
    char digest[32];
    try {
        sha.FinalDigest(digest);
        ADD_FAILURE() << "no throw";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "FileDigest ERROR: in CSHA::FinalDigest(), No data Added before call!");
    }
    try {
        // The negative length is refused without harm to the object: the next AddData and
        // FinalDigest still give the digest of no data.
        sha.AddData("x", -1);
        ADD_FAILURE() << "no throw";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "FileDigest ERROR: in CSHA::AddData(), Data Length should be >= 0!");
    }
    // Adding nothing is data added: the digest of no data.
    sha.AddData("", 0);
    sha.FinalDigest(digest);
    char text[65];
    CSHA::Binary2Hex(reinterpret_cast<const unsigned char*>(digest), 32, text);
    EXPECT_STREQ(text, kVectors[0].sha256);
    // Each final digest starts over.
    EXPECT_THROW(sha.FinalDigest(digest), std::string);
}

TEST(FileDigests, HexadecimalConversionsTakeCapitalDigitsOnly) {
    unsigned char bytes[2] = {0, 0};
    // The last argument counts bytes, not digits: 2 takes the four digits "ABCD" and writes 0xAB
    // and 0xCD.
    EXPECT_TRUE(CSHA::Hex2Binary("ABCD", bytes, 2));
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0xCD);
    EXPECT_FALSE(CSHA::Hex2Binary("abcd", bytes, 2));
    bytes[0] = bytes[1] = 0;
    // Conversion goes pair by pair: "09" is stored before the G of the second pair stops it. After
    // a false result the output may therefore be partly overwritten.
    EXPECT_FALSE(CSHA::Hex2Binary("09G0", bytes, 2));
    EXPECT_EQ(bytes[0], 0x09) << "the pair before the fault is written";
    // A length of 0 converts nothing, so the unusable digits are not an error.
    EXPECT_TRUE(CSHA::Hex2Binary("zz", bytes, 0));

    unsigned char byte = 0;
    EXPECT_TRUE(CSHA::Hex2Char("7F", byte));
    EXPECT_EQ(byte, 0x7F);
    EXPECT_FALSE(CSHA::Hex2Char("7f", byte));

    // Two digits and a terminator. Output is in lower case, so a result with letters such as "a5"
    // would not be accepted by Hex2Char or Hex2Binary.
    char pair[3];
    CSHA::Char2Hex(0xA5, pair);
    EXPECT_STREQ(pair, "a5");
    char text[8] = "stale";
    // Even for no bytes the terminator is written; without it "stale" would remain.
    CSHA::Binary2Hex(bytes, 0, text);
    EXPECT_STREQ(text, "");
    const unsigned char two[] = {0x00, 0xFE};
    CSHA::Binary2Hex(two, 2, text);
    EXPECT_STREQ(text, "00fe");
    // convToString takes a bare pointer and reads 16 bytes from it. The temporary vector lives
    // until the end of the full expression, long enough for the call.
    EXPECT_EQ(md5wrapper::convToString(std::vector<unsigned char>(16, 0x0B).data()),
              "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
}

// ---- the double-buffered reader

std::vector<int> blocks(const std::string& path, int size, int block) {
    std::ifstream file(path, std::ios::binary);
    // The reader works in this buffer, which is declared first and so outlives it. The size covers
    // both halves: 1024 means two halves of 512.
    std::vector<char> buffer(static_cast<size_t>(size), 0);
    CDoubleBuffering reader(file, buffer.data(), size, block);
    std::vector<int> counts;
    std::vector<char> out(static_cast<size_t>(block));
    std::string read;
    // The limit ends the test if a reader never returns 0. The closing 0 is recorded as well, so
    // the expected lists end with it.
    for (int i = 0; i < 64; ++i) {
        const int got = reader.GetData(out.data());
        counts.push_back(got);
        read.append(out.data(), static_cast<size_t>(got));
        if (got == 0) break;
    }
    EXPECT_EQ(read, zpkg_test::read_file(path)) << "the blocks carry the file's bytes in order";
    return counts;
}

TEST(DoubleBuffering, HandsOutDefaultBlocksThenTheRestThenNothing) {
    zpkg_test::ScratchDir dir;
    // Blocks need not fit the 512-byte halves: the second block of 384 covers bytes 384 to 767 and
    // so crosses from one half into the next. For 2000 bytes, five blocks make 1920 and the sixth
    // brings the remaining 80.
    const struct {
        size_t size;
        std::vector<int> counts;
    } cases[] = {
        {1024, {384, 384, 256, 0}}, {768, {384, 384, 0}}, {512, {384, 128, 0}}, {0, {0}},
        {2000, {384, 384, 384, 384, 384, 80, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir / ("f" + std::to_string(c.size));
        zpkg_test::write_file(path, pseudoRandomBytes(c.size, 7));
        EXPECT_THAT(blocks(path, 1024, 384), ElementsAreArray(c.counts));
    }
}

TEST(DoubleBuffering, RefusesBadDataBeforeReading) {
    zpkg_test::ScratchDir dir;
    const std::string path = dir / "f";
    zpkg_test::write_file(path, "0123456789");
    std::ifstream file(path, std::ios::binary);
    char buffer[1024];
    // Tries a construction on the shared open file and returns the thrown text, or an empty string
    // if the values were accepted. The constructor throws a const char*, which a handler for
    // std::string or std::exception would not catch.
    const auto thrown = [&](int size, int block) -> std::string {
        try {
            CDoubleBuffering reader(file, buffer, size, block);
        } catch (const char* text) {
            return text;
        }
        return "";
    };
    EXPECT_EQ(thrown(1023, 384), "CDoubleBuffering: m_iSize should be Even Number!");
    EXPECT_EQ(thrown(1024, 0), "CDoubleBuffering: Illegal Construction Data!");
    // A block may not exceed half the buffer: 513 is one more than 1024 / 2.
    EXPECT_EQ(thrown(1024, 513), "CDoubleBuffering: Illegal Construction Data!");
    EXPECT_EQ(file.tellg(), 0) << "nothing was read";

    std::ifstream closed;
    try {
        CDoubleBuffering reader(closed, buffer, 1024, 384);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "CDoubleBuffering: Referenced File not Opened or in Bad State!");
    }

    // The refused constructions left the file at its start, so this reader can take it over.
    CDoubleBuffering reader(file, buffer, 1024, 384);
    char out[512];
    EXPECT_EQ(reader.GetData(out, 4), 4);
    try {
        // An explicit length has the same limit as the block, half the buffer. It is one more than
        // out holds too, so the refusal must come before any copying.
        reader.GetData(out, 513);
        ADD_FAILURE() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "CDoubleBuffering::GetData(): Illegal iDataLen!");
    }
}

}  // namespace
