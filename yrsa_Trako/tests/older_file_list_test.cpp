// The older method's file list over partition KOV022 as the simulated controller attaches it: one case per state
// the partition can be in for the component, the entries in order, their digests against md5sum, and KOV022
// detached as often as it was attached.
#include "test_support/fat_image/fat_image.h"
#include "yrsa_Trako/tests/kov022_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr exmlMode kCopy = XML_MODE_FILECOPY;
constexpr exmlMode kMake = XML_MODE_DIRMAKE;
constexpr exmlMode kDelete = XML_MODE_FILEDELETE;


class OlderFileList : public Kov022Fixture {};

// One state of the partition and what the list must then be. prepare runs before the call and
// expected after it, so expected may read the folder: the call only lists operations and leaves
// the files where they are.
struct PartitionCase {
    const char* name;
    // Fills KOV022's backing folder.
    std::function<void(const std::string& kov022)> prepare;
    unsigned char result;
    // Compared only when result is 0.
    bool fresh;
    // The entries expected, given the package, the payload file and KOV022's folder after `prepare`.
    std::function<std::vector<Kov022Fixture::Entry>(const std::string& package, const std::string& fw,
                                                      const std::string& kov022)>
        expected;
    const char* logged;
};

// GoogleTest finds this by the type of its argument and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface and not TestWithParam, because the fixture already derives from testing::Test
// and a second such base would make it ambiguous.
class PartitionState : public OlderFileList, public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(PartitionState, DecidesTheFolderEntriesBeforeThePackage) {
    const PartitionCase& c = GetParam();
    c.prepare(kov022());
    EXPECT_EQ(wrapper_->addPayloadFiles({fw_}, true, true, package_), c.result);
    // The comparison is ordered and complete: the entries are carried out in sequence, so a folder
    // has to be made before a file is copied into it.
    EXPECT_THAT(entries(), ElementsAreArray(c.expected(package_, fw_, kov022())));
    if (c.result == 0) {
        EXPECT_EQ(wrapper_->m_bFreshInstall, c.fresh);
    }
    // This holds for the failing case as well, so a caller has a list to close whatever number
    // came back.
    EXPECT_EQ(wrapper_->m_bCopyStarted, 1) << "the list stays open for the caller";

    const auto [attaches, detaches] = kov022AttachesAndDetaches();
    // One look at the partition is enough for the whole list, and it is given back on the failing
    // path too.
    EXPECT_EQ(attaches, 1u);
    EXPECT_EQ(detaches, attaches);
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n"));

    // Every file copy carries the MD5 of its source.
    for (const cfgEntry& e : wrapper_->m_cfgList) {
        // Folder entries and deletes have no source file to take a digest of.
        if (e.mode != kCopy) continue;
        EXPECT_EQ(e.digest, DIGEST_MD5);
        // md5sum prints the digest, then the file name; the first 32 characters are the hex
        // digits.
        EXPECT_EQ(e.hash, zpkg_test::run_tool({"md5sum", e.source}).substr(0, 32)) << e.destination;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionState,
    ::testing::Values(
        PartitionCase{"A_NoComponentFolder", [](const std::string&) {}, 0, true,
                      [](const std::string& pkg, const std::string& fw, const std::string&) {
                          // The component's folder comes before the two inside it. On a fresh
                          // install the package and each payload file go to both current and
                          // previous, so a previous copy exists from the start: 3 folders, 2
                          // copies of package.xml and 2 of fw.bin make 7 entries.
                          return std::vector<Kov022Fixture::Entry>{
                              {kMake, "", kKov022Component},
                              {kMake, "", kKov022Previous},
                              {kMake, "", kKov022Current},
                              {kCopy, pkg, kKov022Current + "/package.xml"},
                              {kCopy, pkg, kKov022Previous + "/package.xml"},
                              {kCopy, fw, kKov022Current + "/fw.bin"},
                              {kCopy, fw, kKov022Previous + "/fw.bin"},
                          };
                      },
                      "Component ID Dir not there, so make it"},
        PartitionCase{"B_ComponentFolderWithoutCopies",
                      [](const std::string& k) { zpkg_test::write_file(k + "/1234/notes.txt", "x"); }, 0, true,
                      [](const std::string& pkg, const std::string& fw, const std::string&) {
                          // The component's folder is there, so its own entry falls away and 6
                          // remain. With neither current nor previous in it the install still
                          // counts as fresh, and the stray notes.txt gets no entry.
                          return std::vector<Kov022Fixture::Entry>{
                              {kMake, "", kKov022Previous},
                              {kMake, "", kKov022Current},
                              {kCopy, pkg, kKov022Current + "/package.xml"},
                              {kCopy, pkg, kKov022Previous + "/package.xml"},
                              {kCopy, fw, kKov022Current + "/fw.bin"},
                              {kCopy, fw, kKov022Previous + "/fw.bin"},
                          };
                      },
                      "isFreshInstall is ON"},
        PartitionCase{"C_SameVersionInCurrent",
                      [](const std::string& k) {
                          // The working folder's package says A05. Differing only in case, a05 has
                          // to count as the same version; otherwise current would be moved to
                          // previous as in case D.
                          Kov022Fixture::writePackage(k + "/1234/current", "1234", "a05");
                          zpkg_test::write_file(k + "/1234/current/a.bin", "old");
                          // A file one level down: the list is expected to name the folder sub
                          // once and not the file inside it.
                          zpkg_test::write_file(k + "/1234/current/sub/b.bin", "old");
                      },
                      0, false,
                      [](const std::string& pkg, const std::string& fw, const std::string& k) {
                          std::vector<Kov022Fixture::Entry> out;
                          // The directory read gives the names in no fixed order, so the expected
                          // deletes are built from the same read instead of being written out.
                          // Here they are three: package.xml, a.bin and sub.
                          for (const std::string& name : Kov022Fixture::listing(k + "/1234/current")) {
                              out.push_back({kDelete, "", kKov022Current + "/" + name});
                          }
                          // previous is made but stays empty: outside a fresh install the package
                          // and the payload are copied to current alone.
                          out.push_back({kMake, "", kKov022Previous});
                          out.push_back({kCopy, pkg, kKov022Current + "/package.xml"});
                          out.push_back({kCopy, fw, kKov022Current + "/fw.bin"});
                          return out;
                      },
                      "Previous dir not there, so make it"},
        PartitionCase{"D_OtherVersionInCurrent",
                      [](const std::string& k) {
                          Kov022Fixture::writePackage(k + "/1234/current", "1234", "A06");
                          // Gives previous something to lose, the state in which the move of
                          // current needs the delete before it.
                          zpkg_test::write_file(k + "/1234/previous/old.bin", "older");
                      },
                      0, false,
                      [](const std::string& pkg, const std::string& fw, const std::string&) {
                          // The order carries the rotation: previous is deleted to free its name,
                          // current is moved there, and a new current is made before anything is
                          // copied into it. The folder delete names its path as the source and
                          // leaves the destination empty, the opposite of a file delete.
                          return std::vector<Kov022Fixture::Entry>{
                              {kMake, "", kKov022Component},
                              {XML_MODE_DIRDELETE, kKov022Previous, ""},
                              {XML_MODE_DIRMOVE, kKov022Current, kKov022Previous},
                              {kMake, "", kKov022Current},
                              {kCopy, pkg, kKov022Current + "/package.xml"},
                              {kCopy, fw, kKov022Current + "/fw.bin"},
                          };
                      },
                      "Creating CompID DIR and moving content from current to preivous"},
        PartitionCase{"E_PreviousWithoutCurrent",
                      [](const std::string& k) { zpkg_test::write_file(k + "/1234/previous/old.bin", "older"); }, 86,
                      false,
                      [](const std::string&, const std::string&, const std::string&) {
                          // Without current there is no package.xml to compare versions with, so
                          // the call fails before it lists a single entry, and the older previous
                          // copy is left as it is.
                          return std::vector<Kov022Fixture::Entry>{};
                      },
                      "CompareVendorVersion Failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(OlderFileList, AComponentIdThatCouldNameAnotherFolderGives53WithoutTouchingKov022) {
    // Replaces the package.xml the fixture wrote. Put behind kov022/, this id would lead out of
    // the partition's folder, so it is refused before a single attach request is sent.
    writePackage(work_.path(), "../x", "A05");
    EXPECT_EQ(wrapper_->addPayloadFiles({fw_}, true, true, package_), TRAKO_NOCOMPONENTID);
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{0, 0}));
    EXPECT_THAT(debugLog(), HasSubstr(": Could not get Component ID\n"));
}

TEST_F(OlderFileList, AMissingSecondPayloadFileFailsTheListWith86) {
    // fw_ exists and comes first, yet neither it nor the package gets a copy entry: one file that
    // cannot be read fails the files as a whole. The partition has been looked at and detached by
    // then.
    EXPECT_EQ(wrapper_->addPayloadFiles({fw_, work_ / "x/missing.bin"}, true, true, package_), 86);
    EXPECT_THAT(debugLog(), HasSubstr(": Could not create FileList\n"));
    // Only the folder entries of the partition's state made it into the copy list.
    for (const auto& [mode, source, destination] : entries()) EXPECT_EQ(mode, kMake) << destination;
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{1, 1}));
}

TEST_F(OlderFileList, AnOpenCopyListGivesItsStoredNumber) {
    // addPayloadFiles opens the copy list itself, so one that is already open makes it fail with
    // the number 12 seen in the log. AddNFile below works the other way round and is called on a
    // list the test has opened.
    ASSERT_TRUE(wrapper_->StartCopyFile());
    EXPECT_EQ(wrapper_->addPayloadFiles({fw_}, true, true, package_), TRAKO_COPYALREADYSTARTED);
    EXPECT_THAT(debugLog(), HasSubstr(": StartCopyFile Error : 12\n"));
}

// ---- the operations of the package copies that the device module does not call

TEST_F(OlderFileList, AddNFileListsThePartitionOnceAndLaterCallsReuseWhatTheFirstLearnt) {
    ASSERT_TRUE(wrapper_->StartCopyFile());
    ASSERT_TRUE(wrapper_->AddNFile(fw_));
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{1, 1}));
    // Lies two folders deep, but only its file name is kept in the destination:
    // payload/sub/second.bin becomes current/second.bin.
    const std::string second = work_ / "payload/sub/second.bin";
    zpkg_test::write_file(second, "second");
    ASSERT_TRUE(wrapper_->AddNFile(second));
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{1, 1})) << "no second look at KOV022";
    // The folder entries and the package appear once, from the first call. The second file still
    // goes to previous as well, because the fresh install found by the first look is remembered.
    // The package's source is the bare name package.xml, not a full path as with addPayloadFiles.
    EXPECT_THAT(entries(), ElementsAreArray(std::vector<Entry>{
                               {kMake, "", kKov022Component},
                               {kMake, "", kKov022Previous},
                               {kMake, "", kKov022Current},
                               {kCopy, "package.xml", kKov022Current + "/package.xml"},
                               {kCopy, "package.xml", kKov022Previous + "/package.xml"},
                               {kCopy, fw_, kKov022Current + "/fw.bin"},
                               {kCopy, fw_, kKov022Previous + "/fw.bin"},
                               {kCopy, second, kKov022Current + "/second.bin"},
                               {kCopy, second, kKov022Previous + "/second.bin"},
                           }));
    EXPECT_THAT(debugLog(), HasSubstr(": Adding subsequent N payload file\n"));
}

// The host could not let go of KOV022 after the first call's look, so its detach was held back: the call fails with
// the detach's number, and the package is not listed as if the partition were back with the controller.
TEST_F(OlderFileList, AddNFileFailsWhenKov022CouldNotBeDetached) {
    ASSERT_TRUE(wrapper_->StartCopyFile());
    kobal_disks::kobal_disks().fail_unmounts({EPERM});
    EXPECT_FALSE(wrapper_->AddNFile(fw_));
    EXPECT_EQ(wrapper_->getTrakoError(), 23);
    // One attach and no detach: the request to the controller is not sent while the host still
    // holds the mount.
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{1, 0}));
    for (const auto& [mode, source, destination] : entries()) EXPECT_EQ(mode, kMake) << destination;
    EXPECT_THAT(debugLog(), HasSubstr(": Kobal partition did not got detached.\n"));
}

TEST_F(OlderFileList, AddNFileOnAnotherVersionMovesCurrentIntoAnEmptiedPrevious) {
    writePackage(kov022() + "/1234/current", "1234", "A06");
    zpkg_test::write_file(kov022() + "/1234/previous/old.bin", "older");
    ASSERT_TRUE(wrapper_->StartCopyFile());
    ASSERT_TRUE(wrapper_->AddNFile(fw_));
    std::vector<Entry> expected;
    // Both expected loops read the folders after the call, which works because AddNFile has only
    // listed the operations. Deletes come before moves; the other way round, what had just been
    // moved into previous could be deleted again.
    for (const std::string& name : listing(kov022() + "/1234/previous")) {
        expected.push_back({kDelete, "", kKov022Previous + "/" + name});
    }
    for (const std::string& name : listing(kov022() + "/1234/current")) {
        // Each name in current is moved on its own and both folders stay, where addPayloadFiles
        // deletes and moves whole folders in case D. With old.bin in previous and package.xml in
        // current the list has 1 delete, 1 move and 2 copies.
        expected.push_back({XML_MODE_FILEMOVE, kKov022Current + "/" + name, kKov022Previous + "/" + name});
    }
    expected.push_back({kCopy, "package.xml", kKov022Current + "/package.xml"});
    expected.push_back({kCopy, fw_, kKov022Current + "/fw.bin"});
    EXPECT_THAT(entries(), ElementsAreArray(expected));
    EXPECT_FALSE(wrapper_->m_bFreshInstall);
    EXPECT_EQ(kov022AttachesAndDetaches(), (std::pair<size_t, size_t>{1, 1}));
}

TEST_F(OlderFileList, SameVersionWithAnEmptyCurrentAndAPreviousAddsNothing) {
    writePackage(work_ / "kept", "1234", "A05");
    std::filesystem::create_directories(kov022() + "/1234/current");
    std::filesystem::create_directories(kov022() + "/1234/previous");
    // Set by hand because ReplaceCurrentFolder is called directly, without the steps that read the
    // id from the package; its argument names only the partition's folder.
    wrapper_->m_compId = "1234";
    ASSERT_TRUE(wrapper_->StartCopyFile());
    EXPECT_TRUE(wrapper_->ReplaceCurrentFolder(kov022() + "/"));
    // An empty current gives nothing to delete and an existing previous needs no folder entry, so
    // success with no entries is the right outcome here.
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(debugLog(), Not(HasSubstr("Previous dir not there")));
}

TEST_F(OlderFileList, DeleteKobalFileCountsItsNumberUpFirstAndNeedsNoOpenList) {
    ASSERT_TRUE(wrapper_->StartCopyFile());
    // AddFile uses the number and then counts up: its entry gets 4 and the counter stands at 5.
    // DeleteKobalFile counts up first, so its entry gets 6 and 5 is never given out. The result
    // also shows that EndCopyFile does not reset the counter.
    wrapper_->m_nextSeqNum = 4;
    ASSERT_TRUE(wrapper_->AddFile("", "kov022/1234/current", XML_MODE_DIRMAKE, DIGEST_MD5));
    EXPECT_EQ(wrapper_->m_cfgList.back().seqNum, 4);
    wrapper_->EndCopyFile();
    ASSERT_TRUE(wrapper_->DeleteKobalFile("kov022/1234/current/old.bin"));
    const cfgEntry& entry = wrapper_->m_cfgList.back();
    EXPECT_EQ(entry.seqNum, 6);
    EXPECT_EQ(entry.mode, kDelete);
    EXPECT_EQ(entry.digest, DIGEST_MD5);
    EXPECT_EQ(entry.destination, "kov022/1234/current/old.bin");
    EXPECT_EQ(entry.source, "");
    // Agrees with the digits of kov022 in the destination, not with static slot 3, where the
    // fixture puts the partition.
    EXPECT_EQ(entry.partIndex, 22);
}

}  // namespace
