// The copy list: what AddFile accepts and records, the list's states, and the drop-box size of its file copies.
#include "yrsa_Trako/copy_list.h"

#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

using ::testing::HasSubstr;
using ::testing::SizeIs;

namespace {

// The fixture pairs one secureKobal, made with kTrakoNoStartUp, with two source files in the
// working folder. Tests open the list with StartCopyFile, fill it through AddFile and then read
// m_cfgList directly. The file sizes matter to the drop-box tests below: 10 bytes fit into one
// block of 65536, while 100000 bytes need two.
class CopyList : public TrakoFixture {
protected:
    CopyList() {
        // SecondOpenIsRefusedAndKeepsTheEntries reads the debug log, so logging has to be on
        // before the list is used.
        enableDebugLog();
        kobal_ = std::make_unique<secureKobal>(kTrakoNoStartUp);
        zpkg_test::write_file(work_ / "fw.bin", std::string(10, 'f'));
        zpkg_test::write_file(work_ / "big.bin", std::string(100000, 'b'));
    }

    // Gets the expected digest from a separate program, such as md5sum, so that the code under
    // test never supplies its own expected value. These tools print the digest, a space and the
    // file name, and only the part before the first space is kept. A failing tool marks the test
    // as failed but does not stop it.
    std::string oracle(const char* tool, const std::string& path) {
        auto r = sysio::spawn({tool, path});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r.out.substr(0, r.out.find(' '));
    }

    // googletest builds a new fixture object for each test, so no entries, numbers or error codes
    // carry over from one test to the next.
    std::unique_ptr<secureKobal> kobal_;
};

// One AddFile call and its outcome. The error field decides all three checks: 0 expects true and
// one entry, and a nonzero value expects false, that number and an empty list.
struct AddCase {
    // Becomes the last part of the test name, so it must be unique within the suite and hold only
    // characters that googletest accepts there.
    const char* name;
    std::string source;  // relative to the working folder
    std::string destination;
    exmlMode mode;
    bool open;           // a list is open
    eTrakoErrorCode error;  // 0: accepted
};

class AddFileChecks : public CopyList, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddFileChecks, RefuseWithTheirNumberAndLeaveTheListAlone) {
    const AddCase& c = GetParam();
    // Written without an image.zip.sig beside it, which is what leads
    // SignedArchiveWithoutSignature to 57. The file gone.zip is not created, so that case stops
    // earlier, with 8.
    zpkg_test::write_file(work_ / "image.zip", std::string(300, 'z'));
    if (c.open) {
        ASSERT_TRUE(kobal_->StartCopyFile());
    }
    const bool added = kobal_->AddFile(c.source, c.destination, c.mode, DIGEST_MD5);
    EXPECT_EQ(added, c.error == 0);
    EXPECT_EQ(kobal_->getTrakoError(), c.error);
    EXPECT_THAT(kobal_->m_cfgList, SizeIs(c.error == 0 ? 1 : 0));
}

// Several cases fix the order of the checks. With both paths empty the result is 6 and not 7, so
// the source is looked at before the destination. An empty source without an open list also gives
// 6 and not 9, so the path checks come before the state check. MissingSsibSource has no
// destination and still gets 8, because that mode does not ask for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFileChecks,
    ::testing::Values(
        AddCase{"CopyWithoutSource", "", "kov022/fw.bin", XML_MODE_FILECOPY, true, 6},
        AddCase{"CopyWithoutEitherPath", "", "", XML_MODE_FILECOPY, true, 6},
        AddCase{"CopyWithoutDestination", "fw.bin", "", XML_MODE_FILECOPY, true, 7},
        AddCase{"MoveWithoutDestination", "kov022/a", "", XML_MODE_FILEMOVE, true, 7},
        AddCase{"NoOpenList", "fw.bin", "kov022/fw.bin", XML_MODE_FILECOPY, false, 9},
        AddCase{"NoOpenListAfterThePathChecks", "", "kov022/fw.bin", XML_MODE_FILECOPY, false, 6},
        AddCase{"DirectoryMadeWithoutSource", "", "kov022/1234", XML_MODE_DIRMAKE, true, 0},
        AddCase{"MissingSource", "missing.bin", "kov022/fw.bin", XML_MODE_FILECOPY, true, 8},
        AddCase{"MissingAppendSource", "missing.bin", "kov022/fw.bin", XML_MODE_FILEAPPEND, true, 8},
        AddCase{"MissingSsibSource", "missing.bin", "", XML_MODE_SSIB, true, 8},
        AddCase{"FolderCannotBeDigested", ".", "kov022/fw.bin", XML_MODE_FILECOPY, true, 8},
        AddCase{"SignedArchiveWithoutSignature", "image.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, true, 57},
        AddCase{"MissingSignedArchive", "gone.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, true, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever a link names may change between the list and the copy: the list sizes and digests no link, so that
// what the copy reads (never through a link either) is what the digest vouches for.
struct LinkedSourceCase {
    const char* name;
    exmlMode mode;
    // DIGEST_SIGNATURE is among the cases because such a copy gets no hash, and a link has to be
    // refused even when nothing would be digested.
    digestType digest;
};

// googletest finds this overload through the argument's type and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const LinkedSourceCase& c, std::ostream* os) { *os << c.name; }

class LinkedSource : public CopyList, public ::testing::WithParamInterface<LinkedSourceCase> {};

// Each case makes the same call twice, first with the link and then with the file it points to. As
// the second call succeeds with the same destination, mode and digest, the refusal can only come
// from the link.
TEST_P(LinkedSource, IsRefusedAsUnreadable) {
    const LinkedSourceCase& c = GetParam();
    // A relative link target is resolved from the folder that holds the link, so this one leads to
    // the fixture's fw.bin. A dangling link would be unreadable for a different reason and would
    // prove nothing here.
    std::filesystem::create_symlink("fw.bin", work_ / "linked.bin");
    // What a signed archive needs beside it.
    for (const char* name : {"fw.bin.sig", "linked.bin.sig", "package.xml"}) zpkg_test::write_file(work_ / name, "x");
    ASSERT_TRUE(kobal_->StartCopyFile());
    // An ssib entry is added without a destination; the other modes in this suite need one and
    // would otherwise stop at 7.
    const std::string destination = c.mode == XML_MODE_SSIB ? "" : "kov022/linked.bin";
    EXPECT_FALSE(kobal_->AddFile("linked.bin", destination, c.mode, c.digest));
    // The signed archive case must give 8 and not 57 or 58, which is why linked.bin.sig and
    // package.xml were written above.
    EXPECT_EQ(kobal_->getTrakoError(), 8);
    EXPECT_THAT(kobal_->m_cfgList, SizeIs(0));
    // The file itself is taken.
    EXPECT_TRUE(kobal_->AddFile("fw.bin", destination, c.mode, c.digest));
}

// In the SignedArchive case the archive is fw.bin, ten letters and no real zip file. AddFile
// accepts it, so the contents of an archive are not examined when it is listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkedSource,
    ::testing::Values(LinkedSourceCase{"CopyWithSha256", XML_MODE_FILECOPY, DIGEST_SHA256},
                      LinkedSourceCase{"CopyWithMd5", XML_MODE_FILECOPY, DIGEST_MD5},
                      LinkedSourceCase{"CopyWithASignature", XML_MODE_FILECOPY, DIGEST_SIGNATURE},
                      LinkedSourceCase{"Append", XML_MODE_FILEAPPEND, DIGEST_MD5},
                      LinkedSourceCase{"Ssib", XML_MODE_SSIB, DIGEST_MD5},
                      LinkedSourceCase{"SignedArchive", XML_MODE_SIGNEDUNZIP, DIGEST_SIGNATURE}),
    [](const auto& info) { return std::string(info.param.name); });

// The signature is already there, so the first call gets past 57 and stops at 58 for the missing
// package.xml. The second call repeats the same arguments once that file exists.
TEST_F(CopyList, SignedArchiveNeedsItsSignatureAndThePackageDescription) {
    zpkg_test::write_file(work_ / "image.zip", std::string(300, 'z'));
    zpkg_test::write_file(work_ / "image.zip.sig", std::string(20, 's'));
    ASSERT_TRUE(kobal_->StartCopyFile());
    EXPECT_FALSE(kobal_->AddFile("image.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, DIGEST_SIGNATURE));
    EXPECT_EQ(kobal_->getTrakoError(), 58);

    zpkg_test::write_file(work_ / "package.xml", std::string(5, 'p'));
    // Must be an ASSERT, since at(0) on the next line throws when the list is empty.
    ASSERT_TRUE(kobal_->AddFile("image.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, DIGEST_SIGNATURE));
    const cfgEntry& entry = kobal_->m_cfgList.at(0);
    // 300 bytes of archive, 20 of signature and 5 of package.xml make 325.
    EXPECT_EQ(entry.size, 325u) << "archive, signature and package description";
    EXPECT_EQ(entry.partIndex, 22);
    EXPECT_TRUE(entry.hash.empty());
}

// Six entries are added first and then checked by index, so the order of the AddFile calls must
// match the indexes used below.
TEST_F(CopyList, EntriesCarryTheirDigestSizeAndPartition) {
    ASSERT_TRUE(kobal_->StartCopyFile());
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "kov022/1234/current/fw.bin", XML_MODE_FILECOPY, DIGEST_MD5));
    ASSERT_TRUE(kobal_->AddFile("big.bin", "/payload/big.bin", XML_MODE_FILECOPY, DIGEST_SHA256));
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_SIGNATURE));
    // The destination differs from the one before on purpose: the same source and destination
    // again would be taken as a duplicate and leave only five entries.
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw0.bin", XML_MODE_FILECOPY, DIGEST_SHA1));
    // The upper-case KOV022 must give partition 22 just like kov022.
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "KOV022/log", XML_MODE_FILEAPPEND, DIGEST_SHA256));
    // A deletion has no destination, so its partition, 21, has to come from the source path.
    ASSERT_TRUE(kobal_->AddFile("kov021/a", "", XML_MODE_DIRDELETE, DIGEST_MD5));
    const auto& list = kobal_->m_cfgList;
    ASSERT_THAT(list, SizeIs(6));

    EXPECT_EQ(list[0].seqNum, 1);
    EXPECT_EQ(list[0].hash, oracle("md5sum", work_ / "fw.bin"));
    EXPECT_EQ(list[0].size, 10u);
    EXPECT_EQ(list[0].partIndex, 22);
    EXPECT_EQ(list[0].digest, DIGEST_MD5);
    EXPECT_FALSE(list[0].omitDestination);

    EXPECT_EQ(list[1].hash, oracle("sha256sum", work_ / "big.bin"));
    EXPECT_EQ(list[1].digest, DIGEST_SHA256);
    EXPECT_TRUE(list[1].omitDestination);
    // The path begins with /payload and names no kov partition, which is recorded as 0.
    EXPECT_EQ(list[1].partIndex, 0);

    // Entries 2 and 3 asked for DIGEST_SIGNATURE and DIGEST_SHA1. Neither gets a hash, so an entry
    // marked MD5 does not necessarily carry one.
    for (size_t i : {2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].digest, DIGEST_MD5) << "every digest but SHA-256 is named MD5";
        EXPECT_TRUE(list[i].hash.empty());
    }
    EXPECT_EQ(list[4].hash, oracle("md5sum", work_ / "fw.bin")) << "appends are MD5 whatever was asked";
    EXPECT_EQ(list[4].partIndex, 22);
    // This entry asked for SHA-256 and has an MD5 hash, yet its destination is omitted. The flag
    // therefore cannot be worked out from the kind of hash recorded.
    EXPECT_TRUE(list[4].omitDestination);
    EXPECT_EQ(list[5].source, "kov021/a");
    EXPECT_EQ(list[5].partIndex, 21);
    EXPECT_EQ(list[5].size, 0u);
    EXPECT_EQ(list[5].seqNum, 6);
}

// Adding a pair again returns true but changes nothing. Only source and destination make up the
// pair: the second call differs in its digest and still counts as the same entry.
TEST_F(CopyList, TheSamePairTwiceIsOneEntryAndSpendsNoNumber) {
    ASSERT_TRUE(kobal_->StartCopyFile());
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_MD5));
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_SHA256));
    ASSERT_TRUE(kobal_->AddFile("", "kov022/d", XML_MODE_DIRMAKE, DIGEST_MD5));
    ASSERT_THAT(kobal_->m_cfgList, SizeIs(2));
    // The number is 2 and not 3, because the repeated call in between did not use one up.
    EXPECT_EQ(kobal_->m_cfgList[1].seqNum, 2);
    EXPECT_EQ(kobal_->m_cfgList[0].digest, DIGEST_MD5) << "the first one stays";
}

TEST_F(CopyList, SecondOpenIsRefusedAndKeepsTheEntries) {
    ASSERT_TRUE(kobal_->StartCopyFile());
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_MD5));
    EXPECT_FALSE(kobal_->StartCopyFile());
    EXPECT_EQ(kobal_->getTrakoError(), 12);
    EXPECT_THAT(debugLog(), HasSubstr(": l_state != 0\n"));
    EXPECT_THAT(kobal_->m_cfgList, SizeIs(1));

    // Closing keeps the entries; reopening empties the list and numbers from 1 again.
    EXPECT_TRUE(kobal_->EndCopyFile());
    EXPECT_THAT(kobal_->m_cfgList, SizeIs(1));
    // The file exists and both paths are filled in, so the closed list is the only reason left for
    // a refusal.
    EXPECT_FALSE(kobal_->AddFile("big.bin", "/payload/big.bin", XML_MODE_FILECOPY, DIGEST_MD5));
    EXPECT_EQ(kobal_->getTrakoError(), 9);
    // Set by hand so that the reset to 0 by StartCopyFile becomes visible.
    kobal_->m_bCompIdRead = 1;
    ASSERT_TRUE(kobal_->StartCopyFile());
    EXPECT_EQ(kobal_->m_bCompIdRead, 0);
    EXPECT_TRUE(kobal_->m_cfgList.empty());
    ASSERT_TRUE(kobal_->AddFile("big.bin", "/payload/big.bin", XML_MODE_FILECOPY, DIGEST_MD5));
    EXPECT_EQ(kobal_->m_cfgList[0].seqNum, 1);
}

// The overload with three arguments differs from the other in two ways. It raises the counter
// before using it, so numbering starts at 2, and it reads the partition with plain number parsing,
// so 22/fw.bin gives 22 but kov022/big.bin gives 0.
TEST_F(CopyList, SecondOverloadCountsUpFirstAndReadsThePartitionAsANumber) {
    ASSERT_TRUE(kobal_->StartCopyFile());
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "22/fw.bin", true));
    ASSERT_TRUE(kobal_->AddFile("big.bin", "kov022/big.bin", false));
    EXPECT_FALSE(kobal_->AddFile("fw.bin", "", true));
    EXPECT_EQ(kobal_->getTrakoError(), 7);
    EXPECT_FALSE(kobal_->AddFile("missing.bin", "22/m", true));
    EXPECT_EQ(kobal_->getTrakoError(), 8);
    const auto& list = kobal_->m_cfgList;
    // Four calls were made and two refused; the refused ones, with 7 and 8, leave no entry behind.
    ASSERT_THAT(list, SizeIs(2));
    EXPECT_EQ(list[0].seqNum, 2);
    EXPECT_EQ(list[1].seqNum, 3);
    EXPECT_EQ(list[0].partIndex, 22);
    EXPECT_EQ(list[1].partIndex, 0);
    EXPECT_EQ(list[0].mode, XML_MODE_FILECOPY);
    EXPECT_EQ(list[0].hash, oracle("md5sum", work_ / "fw.bin"));
}

// Digits are read from the start of the path. A component that begins with a letter, or an empty
// one before a leading slash, gives 0, and a path without a slash is read whole.
TEST(CopyListPaths, PartitionNumberIsTheFirstComponentReadAsANumber) {
    EXPECT_EQ(GetPartNum(""), 0);
    EXPECT_EQ(GetPartNum("7/x"), 7);
    EXPECT_EQ(GetPartNum("kov022/x"), 0);
    EXPECT_EQ(GetPartNum("22"), 22);
    EXPECT_EQ(GetPartNum("/payload/x"), 0);
}

// ---- drop-box size

TEST_F(CopyList, DropBoxSizeCountsFileCopiesRoundedUpPlusAMargin) {
    const uint64_t MiB = 1048576;
    // Closes and reopens the list before each measurement, since only reopening empties it. The
    // first round closes a list that was never opened, and EndCopyFile is expected to return true
    // for that too. The lambda returns a value, so it can use EXPECT but not ASSERT.
    const auto sized = [&](auto&& fill) {
        EXPECT_TRUE(kobal_->EndCopyFile());
        EXPECT_TRUE(kobal_->StartCopyFile());
        fill();
        uint64_t size = 0;
        kobal_->CalculateAndAdjustPayloadSize(size);
        return size;
    };
    // Even an empty list asks for one block of 65536 bytes plus the margin of 1 MiB, and the 10
    // bytes of fw.bin fit into that same block.
    EXPECT_EQ(sized([] {}), 65536 + MiB);
    EXPECT_EQ(sized([&] { kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_MD5); }),
              65536 + MiB);
    // 100000 bytes exceed one block of 65536 and are rounded up to two, 131072.
    EXPECT_EQ(sized([&] { kobal_->AddFile("big.bin", "/payload/big.bin", XML_MODE_FILECOPY, DIGEST_MD5); }),
              131072 + MiB);
    EXPECT_EQ(sized([&] {
                  kobal_->AddFile("big.bin", "/payload/big.bin", XML_MODE_FILEAPPEND, DIGEST_MD5);
                  kobal_->AddFile("big.bin", "", XML_MODE_SSIB, DIGEST_MD5);
              }),
              65536 + MiB)
        << "appends and ssib files do not enlarge the drop box";

    zpkg_test::write_file(work_ / "image.zip", std::string(100000, 'z'));
    // The signature and the description must exist for the archive to be accepted, but being empty
    // they add nothing: the entry stays at 100000 bytes and rounds to 131072.
    zpkg_test::write_file(work_ / "image.zip.sig", "");
    zpkg_test::write_file(work_ / "package.xml", "");
    // With the archive as first entry, 5 MiB are added in place of the usual 1 MiB.
    EXPECT_EQ(sized([&] {
                  ASSERT_TRUE(kobal_->AddFile("image.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, DIGEST_SIGNATURE));
              }),
              131072 + 5 * MiB);
    // 10 and 100000 bytes make 100010, still two blocks. The first entry is now a plain copy, so
    // only 1 MiB is added.
    EXPECT_EQ(sized([&] {
                  kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_MD5);
                  kobal_->AddFile("image.zip", "kov022/x", XML_MODE_SIGNEDUNZIP, DIGEST_SIGNATURE);
              }),
              131072 + MiB)
        << "the unpacking room only when the archive comes first";
}

// In 32 bits, 5 GiB and 10 bytes would wrap to 1 GiB and 10 bytes, giving a drop box far too small
// for its payload.
TEST_F(CopyList, DropBoxSizeOfPayloadsBeyond4GiBNeverWraps) {
    const std::string huge = work_ / "huge.bin";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing any data. The LL suffix is needed because 5
        // shifted left by 30 does not fit into a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0) << "a sparse file";
        ::close(fd);
    }
    ASSERT_TRUE(kobal_->StartCopyFile());
    // DIGEST_SIGNATURE records no hash, so the test does not depend on digesting 5 GiB.
    ASSERT_TRUE(kobal_->AddFile(huge, "/payload/huge.bin", XML_MODE_FILECOPY, DIGEST_SIGNATURE));
    ASSERT_TRUE(kobal_->AddFile("fw.bin", "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_SIGNATURE));
    uint64_t size = 0;
    kobal_->CalculateAndAdjustPayloadSize(size);
    // Only a lower bound is checked: the result must hold both files, whatever rounding and margin
    // come on top.
    EXPECT_GE(size, (5ULL << 30) + 10);
}

}  // namespace
