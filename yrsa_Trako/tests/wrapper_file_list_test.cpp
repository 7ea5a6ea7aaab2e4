// The rollback wrapper's file list: package.xml and its signature, the payload in single-file and directory mode
// under both copy methods, and the path operations, over plain folders.
#include "yrsa_Trako/wrapper_file_list.h"

#include "test_support/fs_helpers.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <tuple>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// An entry as the test names it.
using Entry = std::tuple<std::string, std::string, exmlMode>;

constexpr exmlMode kCopy = XML_MODE_FILECOPY;
constexpr exmlMode kMake = XML_MODE_DIRMAKE;

class WrapperFileList : public TrakoFixture {
protected:
    WrapperFileList() {
        enableDebugLog();
        openKobalDebugLog(__FILE__, __LINE__);
        wrapper_ = std::make_unique<UpdRollbackWrapper>(kTrakoNoStartUp);
    }
    ~WrapperFileList() override {
        wrapper_->freeUpList(list_);
        for (fDetails* entry : list_) EXPECT_EQ(entry, nullptr);
    }

    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        for (const fDetails* entry : list_) out.emplace_back(entry->source, entry->destination, entry->mode);
        return out;
    }

    std::unique_ptr<UpdRollbackWrapper> wrapper_;
    FileList list_;
};

TEST_F(WrapperFileList, PackageXmlAndItsSignature) {
    zpkg_test::write_file(work_ / "package.xml", "<pkg/>");
    EXPECT_EQ(wrapper_->addPackageXMLToList(work_.path(), "D", list_, false, "", DIGEST_SIGNATURE), 0);
    EXPECT_THAT(entries(), ElementsAre(Entry{work_ / "package.xml", "D/package.xml", kCopy},
                                       Entry{work_ / "package.xml.sign", "D/package.xml.sign", kCopy}));
    EXPECT_THAT(debugLog(), HasSubstr(": Adding Package.xml Sign File to file list\n"));
}

TEST_F(WrapperFileList, AGivenPackagePathIsTakenAsItIsAndWithSha256WithoutSignature) {
    EXPECT_EQ(wrapper_->addPackageXMLToList("unused", "D/", list_, true, "/pkg/package.xml", DIGEST_SHA256), 0);
    // A destination ending in "/" gives a doubled separator, which goes into the entry unchanged.
    EXPECT_THAT(entries(), ElementsAre(Entry{"/pkg/package.xml", "D//package.xml", kCopy}));
    EXPECT_THAT(debugLog(), HasSubstr(": PackageXMLPath  /pkg/package.xml\n"));
}

TEST_F(WrapperFileList, AMissingPackageXmlIs85) {
    EXPECT_EQ(wrapper_->addPackageXMLToList(work_.path(), "D", list_, false, "", DIGEST_SIGNATURE), 85);
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Could not stat file " + work_ / "package.xml" + "\n"));
}

struct SingleFileCase {
    const char* name;
    int method;
    std::string path;
    std::vector<Entry> expected;
};

void PrintTo(const SingleFileCase& c, std::ostream* os) { *os << c.name; }

class SingleFile : public WrapperFileList, public ::testing::WithParamInterface<SingleFileCase> {};

TEST_P(SingleFile, MapsThePathAsTheMethodWants) {
    const SingleFileCase& c = GetParam();
    const std::string path = c.path.front() == '/' ? work_.path() + c.path : c.path;
    zpkg_test::write_file(path.front() == '/' ? path : work_ / path, "image");
    wrapper_->m_rollbackMethod = c.method;
    EXPECT_EQ(wrapper_->addPayloadToFileList(path, "D", list_, true), 0);
    std::vector<Entry> expected = c.expected;
    for (Entry& e : expected) {
        if (std::get<0>(e) == "ABS") std::get<0>(e) = path;
    }
    EXPECT_THAT(entries(), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleFile,
    ::testing::Values(
        SingleFileCase{"AbsoluteOlder", 1, "/x/y/fw.bin", {{"ABS", "D/fw.bin", kCopy}}},
        SingleFileCase{"AbsoluteSingleCommand", 2, "/x/y/fw.bin", {{"ABS", "D/fw.bin", kCopy}}},
        SingleFileCase{"OlderPayloadFolder", 1, "payload/fw.bin", {{"payload/fw.bin", "D/fw.bin", kCopy}}},
        SingleFileCase{"OlderBareName", 1, "fw.bin", {{"fw.bin", "D/fw.bin", kCopy}}},
        SingleFileCase{"OlderSubFolder", 1, "payload/sub/fw.bin",
                       {{"", "D/sub", kMake}, {"payload/sub/fw.bin", "D/sub/fw.bin", kCopy}}},
        SingleFileCase{"OlderDropsOnlyTheFirstComponent", 1, "a/b/c/fw.bin",
                       {{"", "D/b/c", kMake}, {"a/b/c/fw.bin", "D/b/c/fw.bin", kCopy}}},
        SingleFileCase{"OlderDotSlashRemoved", 1, "./payload/./sub/fw.bin",
                       {{"", "D/sub", kMake}, {"./payload/./sub/fw.bin", "D/sub/fw.bin", kCopy}}},
        SingleFileCase{"SingleCommandSubFolder", 2, "payload/sub/fw.bin",
                       {{"", "D/sub", kMake}, {"payload/sub/fw.bin", "D/sub/fw.bin", kCopy}}},
        SingleFileCase{"SingleCommandKeepsOtherFirstComponent", 2, "other/fw.bin",
                       {{"", "D/other", kMake}, {"other/fw.bin", "D/other/fw.bin", kCopy}}},
        SingleFileCase{"SingleCommandBareName", 2, "fw.bin", {{"fw.bin", "D/fw.bin", kCopy}}},
        SingleFileCase{"NoMethodYetAddsNothing", 0, "payload/fw.bin", {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(WrapperFileList, AMissingPayloadFileIs86) {
    wrapper_->m_rollbackMethod = 2;
    EXPECT_EQ(wrapper_->addPayloadToFileList("payload/none.bin", "D", list_, true), 86);
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Could not stat file payload/none.bin in the Payload Directory\n"));
}

// The named file is judged as the folder walk judges an entry: a link is taken only when it leads to a file inside
// the folder it lies in, and then as that file, so that the copy never opens a link; a link out of the folder
// refuses the payload, which cannot be staged without it.
struct LinkedFileCase {
    const char* name;
    int method;
    bool absolute;       // the payload path as the device module gives it, or relative to the working folder
    std::string target;  // what payload/fw.bin links to
    bool inside;
};

void PrintTo(const LinkedFileCase& c, std::ostream* os) { *os << c.name; }

class SingleFileLink : public WrapperFileList, public ::testing::WithParamInterface<LinkedFileCase> {};

TEST_P(SingleFileLink, IsTakenAsItsFileOnlyInsideThePayloadFolder) {
    const LinkedFileCase& c = GetParam();
    zpkg_test::write_file(work_ / "outside/secret.bin", "secret");
    zpkg_test::write_file(work_ / "payload/real.bin", "image");
    std::filesystem::create_symlink(c.target, work_ / "payload/fw.bin");
    const std::string path = c.absolute ? work_ / "payload/fw.bin" : std::string("payload/fw.bin");
    wrapper_->m_rollbackMethod = c.method;
    if (!c.inside) {
        EXPECT_EQ(wrapper_->addPayloadToFileList(path, "D", list_, true), 86);
        EXPECT_THAT(entries(), IsEmpty());
        EXPECT_THAT(debugLog(), HasSubstr(": Refusing " + path + ": it links outside the payload folder\n"));
        return;
    }
    EXPECT_EQ(wrapper_->addPayloadToFileList(path, "D", list_, true), 0);
    const std::string real = std::filesystem::canonical(work_ / "payload/real.bin").string();
    EXPECT_THAT(entries(), ElementsAre(Entry{real, "D/fw.bin", kCopy}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleFileLink,
    ::testing::Values(LinkedFileCase{"OutsideAbsoluteSingleCommand", 2, true, "../outside/secret.bin", false},
                      LinkedFileCase{"OutsideRelativeSingleCommand", 2, false, "../outside/secret.bin", false},
                      LinkedFileCase{"OutsideRelativeOlder", 1, false, "../outside/secret.bin", false},
                      LinkedFileCase{"OutsideByAnAbsoluteLink", 2, true, "/etc/passwd", false},
                      LinkedFileCase{"InsideAbsoluteSingleCommand", 2, true, "real.bin", true},
                      LinkedFileCase{"InsideRelativeSingleCommand", 2, false, "real.bin", true},
                      LinkedFileCase{"InsideRelativeOlder", 1, false, "./real.bin", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The folders on a named path below the payload folder are judged as the folder walk judges the folders it meets:
// a linked folder is not entered, wherever it leads, and no walk climbs out with "..". A file named through one is
// refused: the payload cannot be staged without it. A full path through the working folder (as the device module
// names its payload file) is judged exactly as the same path named from there.
struct NamedThroughCase {
    const char* name;
    int method;
    bool absolute;        // named as a full path through the working folder
    std::string path;     // from the working folder
    std::string through;  // the folder refused, from the working folder; empty: the path itself
    std::string why;
};

void PrintTo(const NamedThroughCase& c, std::ostream* os) { *os << c.name; }

class SingleFileFolders : public WrapperFileList, public ::testing::WithParamInterface<NamedThroughCase> {};

TEST_P(SingleFileFolders, AreJudgedAsTheWalkJudgesThem) {
    const NamedThroughCase& c = GetParam();
    zpkg_test::write_file(work_ / "outside/fw.bin", "secret");
    zpkg_test::write_file(work_ / "outside/real.bin", "secret");
    std::filesystem::create_symlink("real.bin", work_ / "outside/alias.bin");
    zpkg_test::write_file(work_ / "payload/inner/fw.bin", "image");
    std::filesystem::create_directory_symlink(work_ / "outside", work_ / "payload/sub");
    std::filesystem::create_directory_symlink("inner", work_ / "payload/alias");
    std::filesystem::create_directories(work_ / "payload/deep");
    std::filesystem::create_directory_symlink("../../outside", work_ / "payload/deep/sub");
    wrapper_->m_rollbackMethod = c.method;
    const auto named = [&](const std::string& path) { return c.absolute ? work_ / path : path; };

    EXPECT_EQ(wrapper_->addPayloadToFileList(named(c.path), "D", list_, true), 86);
    EXPECT_THAT(entries(), IsEmpty());
    const std::string through = c.through.empty() ? "" : " (through " + named(c.through) + ")";
    EXPECT_THAT(debugLog(), HasSubstr(": Refusing " + named(c.path) + through + ": " + c.why + "\n"));
    // The walk of the same payload folder leaves the same folders out.
    EXPECT_EQ(wrapper_->addPayloadToFileList(named("payload"), "D", list_, false), 0);
    EXPECT_THAT(entries(), UnorderedElementsAre(Entry{"", "D/inner", kMake}, Entry{"", "D/deep", kMake},
                                                Entry{named("payload/inner/fw.bin"), "D/inner/fw.bin", kCopy}));
}

constexpr char kLinkedFolder[] = "a linked folder is not walked";
constexpr char kClimbs[] = "it leads out of the payload folder";

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleFileFolders,
    ::testing::Values(
        NamedThroughCase{"LinkedOutsideSingleCommand", 2, false, "payload/sub/fw.bin", "payload/sub", kLinkedFolder},
        NamedThroughCase{"LinkedOutsideOlder", 1, false, "payload/sub/fw.bin", "payload/sub", kLinkedFolder},
        NamedThroughCase{"ALinkWithinTheOutsideFolder", 2, false, "payload/sub/alias.bin", "payload/sub",
                         kLinkedFolder},
        NamedThroughCase{"LinkedOutsideDeeper", 1, false, "./payload/deep/sub/fw.bin", "payload/deep/sub",
                         kLinkedFolder},
        NamedThroughCase{"LinkedInside", 2, false, "payload/alias/fw.bin", "payload/alias", kLinkedFolder},
        NamedThroughCase{"ClimbingOut", 2, false, "payload/../outside/fw.bin", "", kClimbs},
        NamedThroughCase{"FullPathLinkedOutsideSingleCommand", 2, true, "payload/sub/fw.bin", "payload/sub",
                         kLinkedFolder},
        NamedThroughCase{"FullPathLinkedOutsideOlder", 1, true, "payload/sub/fw.bin", "payload/sub", kLinkedFolder},
        NamedThroughCase{"FullPathLinkedOutsideDeeper", 2, true, "payload/deep/sub/fw.bin", "payload/deep/sub",
                         kLinkedFolder},
        NamedThroughCase{"FullPathLinkedInside", 1, true, "payload/alias/fw.bin", "payload/alias", kLinkedFolder},
        NamedThroughCase{"FullPathClimbingOut", 2, true, "payload/../outside/fw.bin", "", kClimbs},
        NamedThroughCase{"FullPathClimbingOutOlder", 1, true, "payload/inner/../../outside/fw.bin", "", kClimbs}),
    [](const auto& info) { return std::string(info.param.name); });

// A full path that does not lead through the working folder has no working folder to be named from: it is judged
// from the root down, every folder on it as a folder below the payload folder.
TEST_F(WrapperFileList, AFullPathElsewhereIsJudgedFromTheRootDown) {
    const zpkg_test::ScratchDir scratch;
    // Without links above it, which a judgement from the root refuses as well.
    const std::string elsewhereRoot = std::filesystem::canonical(scratch.path()).string();
    const auto elsewhere = [&](const std::string& path) { return elsewhereRoot + "/" + path; };
    zpkg_test::write_file(elsewhere("payload/fw.bin"), "image");
    zpkg_test::write_file(elsewhere("outside/fw.bin"), "secret");
    std::filesystem::create_directory_symlink(elsewhere("outside"), elsewhere("payload/sub"));
    wrapper_->m_rollbackMethod = 2;

    EXPECT_EQ(wrapper_->addPayloadToFileList(elsewhere("payload/fw.bin"), "D", list_, true), 0);
    EXPECT_THAT(entries(), ElementsAre(Entry{elsewhere("payload/fw.bin"), "D/fw.bin", kCopy}));
    for (const std::string& path : {elsewhere("payload/sub/fw.bin"), elsewhere("payload/../outside/fw.bin")}) {
        EXPECT_EQ(wrapper_->addPayloadToFileList(path, "D", list_, true), 86) << path;
    }
    EXPECT_THAT(entries(), ElementsAre(Entry{elsewhere("payload/fw.bin"), "D/fw.bin", kCopy}));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Refusing " + elsewhere("payload/sub/fw.bin") + " (through " +
                               elsewhere("payload/sub") + "): " + kLinkedFolder + "\n"));
    EXPECT_THAT(log, HasSubstr(": Refusing " + elsewhere("payload/../outside/fw.bin") + ": " + kClimbs + "\n"));
}

// The working folder is recognised as the folder it is, however the full path reaches it: what lies above it is not
// the payload's, as for a path named from it.
TEST_F(WrapperFileList, AFullPathReachingTheWorkingFolderThroughALinkIsNamedFromIt) {
    const zpkg_test::ScratchDir scratch;
    const std::string link = scratch / "work";
    std::filesystem::create_directory_symlink(work_.path(), link);
    zpkg_test::write_file(work_ / "payload/fw.bin", "image");
    std::filesystem::create_directory_symlink("fw.bin", work_ / "payload/alias.bin");
    wrapper_->m_rollbackMethod = 1;

    EXPECT_EQ(wrapper_->addPayloadToFileList(link + "/payload/fw.bin", "D", list_, true), 0);
    EXPECT_EQ(wrapper_->addPayloadToFileList(link + "/payload/alias.bin", "D", list_, true), 0);
    const std::string real = std::filesystem::canonical(work_ / "payload/fw.bin").string();
    EXPECT_THAT(entries(), ElementsAre(Entry{link + "/payload/fw.bin", "D/fw.bin", kCopy},
                                       Entry{real, "D/alias.bin", kCopy}));
}

// Every payload file carries the folder it was judged from, which the copy opens it from without following links,
// and which folder that was (device and inode): the payload folder as named (the working folder for a bare name,
// the walk's top folder), or the resolved payload folder for a file a link inside it leads to, whose resolved path
// the copy reads. A payload folder that is itself a link is the caller's to name: it is taken where it leads at the
// judgement, every file read from there.
struct JudgedFromCase {
    const char* name;
    int method;
    bool singleFile;
    bool fullPath;     // named through the working folder
    const char* path;  // from the working folder
    // Source and folder of each file entry; "@" stands for the working folder, "~" for its resolved path.
    std::vector<std::pair<std::string, std::string>> expected;
    bool linkedTop = false;  // "payload" is a link to the folder "real" beside it
};

void PrintTo(const JudgedFromCase& c, std::ostream* os) { *os << c.name; }

class JudgedFrom : public WrapperFileList, public ::testing::WithParamInterface<JudgedFromCase> {};

TEST_P(JudgedFrom, IsTheFolderTheCopyOpensTheFileFrom) {
    const JudgedFromCase& c = GetParam();
    const std::string top = c.linkedTop ? "real" : "payload";
    zpkg_test::write_file(work_ / (top + "/fw.bin"), "image");
    zpkg_test::write_file(work_ / (top + "/sub/deep.bin"), "deep");
    zpkg_test::write_file(work_ / "top.bin", "top");
    std::filesystem::create_symlink("fw.bin", work_ / (top + "/alias.bin"));
    if (c.linkedTop) std::filesystem::create_directory_symlink("real", work_ / "payload");
    wrapper_->m_rollbackMethod = c.method;
    const std::string resolved = std::filesystem::canonical(work_.path()).string();
    const auto expand = [&](std::string text) {
        if (!text.empty() && text[0] == '@') text = work_.path() + text.substr(1);
        if (!text.empty() && text[0] == '~') text = resolved + text.substr(1);
        return text;
    };

    ASSERT_EQ(wrapper_->addPayloadToFileList(c.fullPath ? work_ / c.path : c.path, "D", list_, c.singleFile), 0)
        << debugLog();
    std::vector<std::pair<std::string, std::string>> files;
    for (const fDetails* entry : list_) {
        if (entry->mode != kCopy) continue;
        files.emplace_back(entry->source, entry->sourceFolder.path);
        struct stat folder {};
        ASSERT_EQ(::lstat(entry->sourceFolder.path.c_str(), &folder), 0) << entry->sourceFolder.path;
        EXPECT_TRUE(S_ISDIR(folder.st_mode)) << entry->sourceFolder.path << " is opened through no link";
        EXPECT_EQ(entry->sourceFolder.device, folder.st_dev) << entry->source;
        EXPECT_EQ(entry->sourceFolder.inode, folder.st_ino) << entry->source;
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [source, folder] : c.expected) expected.emplace_back(expand(source), expand(folder));
    EXPECT_THAT(files, ::testing::UnorderedElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgedFrom,
    ::testing::Values(
        JudgedFromCase{"RelativePath", 2, true, false, "payload/sub/deep.bin", {{"payload/sub/deep.bin", "payload"}}},
        JudgedFromCase{"RelativePathOlderMethod", 1, true, false, "./payload/sub/deep.bin",
                       {{"./payload/sub/deep.bin", "payload"}}},
        JudgedFromCase{"FullPath", 2, true, true, "payload/sub/deep.bin", {{"@/payload/sub/deep.bin", "@/payload"}}},
        JudgedFromCase{"BareName", 1, true, false, "top.bin", {{"top.bin", "."}}},
        JudgedFromCase{"LinkedFile", 2, true, false, "payload/alias.bin", {{"~/payload/fw.bin", "~/payload"}}},
        JudgedFromCase{"Walk", 2, false, false, "payload",
                       {{"payload/fw.bin", "payload"}, {"payload/sub/deep.bin", "payload"},
                        {"~/payload/fw.bin", "~/payload"}}},
        JudgedFromCase{"LinkedPayloadFolder", 2, true, false, "payload/sub/deep.bin",
                       {{"~/real/sub/deep.bin", "~/real"}}, true},
        JudgedFromCase{"LinkedPayloadFolderOlderMethod", 1, true, false, "./payload/sub/deep.bin",
                       {{"~/real/sub/deep.bin", "~/real"}}, true},
        JudgedFromCase{"LinkedPayloadFolderFullPath", 2, true, true, "payload/sub/deep.bin",
                       {{"~/real/sub/deep.bin", "~/real"}}, true},
        JudgedFromCase{"LinkedFileInALinkedPayloadFolder", 2, true, false, "payload/alias.bin",
                       {{"~/real/fw.bin", "~/real"}}, true},
        JudgedFromCase{"WalkOfALinkedPayloadFolder", 2, false, false, "payload",
                       {{"~/real/fw.bin", "~/real"}, {"~/real/sub/deep.bin", "~/real"}, {"~/real/fw.bin", "~/real"}},
                       true},
        JudgedFromCase{"WalkOfALinkedPayloadFolderFullPath", 1, false, true, "payload",
                       {{"~/real/fw.bin", "~/real"}, {"~/real/sub/deep.bin", "~/real"}, {"~/real/fw.bin", "~/real"}},
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WrapperFileList, TheDirectoryWalkIsDepthFirstInDirectoryOrder) {
    zpkg_test::write_file(work_ / "payload/fw.bin", "image");
    zpkg_test::write_file(work_ / "payload/sub/deep/notes.txt", "n");
    zpkg_test::write_file(work_ / "payload/sub/b.bin", "b");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "payload", "D", list_, false), 0);

    // The expected order is the directory read's own, as the walk takes it.
    std::function<void(const std::string&, const std::string&, std::vector<Entry>&)> expect =
        [&](const std::string& folder, const std::string& destination, std::vector<Entry>& out) {
            DIR* dir = ::opendir(folder.c_str());
            ASSERT_NE(dir, nullptr);
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
            ::closedir(dir);
            for (const std::string& name : names) {
                if (name == "." || name == "..") continue;
                const std::string path = folder + "/" + name;
                if (std::filesystem::is_directory(path)) {
                    out.emplace_back("", destination + "/" + name, kMake);
                    expect(path, destination + "/" + name, out);
                } else {
                    out.emplace_back(path, destination + "/" + name, kCopy);
                }
            }
        };
    std::vector<Entry> expected;
    expect(work_ / "payload", "D", expected);
    EXPECT_THAT(entries(), ElementsAreArray(expected));
    EXPECT_EQ(expected.size(), 5u);
}

TEST_F(WrapperFileList, AFolderWithoutEntriesIs87AlsoDeepInTheWalk) {
    std::filesystem::create_directories(work_ / "empty");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "empty", "D", list_, false), 87);
    EXPECT_THAT(debugLog(), HasSubstr(": No Files found in Payload Directory\n"));
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "missing", "D", list_, false), 87);

    std::filesystem::create_directories(work_ / "payload/hollow");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "payload", "D", list_, false), 87);
    EXPECT_THAT(entries(), ElementsAre(Entry{"", "D/hollow", kMake}));
}

TEST_F(WrapperFileList, ADanglingLinkInTheWalkIs86) {
    zpkg_test::write_file(work_ / "payload/fw.bin", "image");
    std::filesystem::create_symlink(work_ / "nowhere", work_ / "payload/broken");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "payload", "D", list_, false), 86);
    EXPECT_THAT(debugLog(), HasSubstr(": Could not stat file broken in the Payload Directory\n"));
}

TEST_F(WrapperFileList, ALinkLoopInTheWalkEnds) {
    zpkg_test::write_file(work_ / "payload/sub/fw.bin", "image");
    std::filesystem::create_directory_symlink(work_ / "payload", work_ / "payload/sub/back");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "payload", "D", list_, false), 0);
    EXPECT_THAT(entries(), ElementsAre(Entry{"", "D/sub", kMake},
                                       Entry{work_ / "payload/sub/fw.bin", "D/sub/fw.bin", kCopy}));
    EXPECT_THAT(debugLog(), HasSubstr(": Skipping " + work_ / "payload/sub/back" + ": a linked folder is not walked\n"));
}

// Links can lead anywhere on the host; what they lead to outside the payload folder must never be staged.
TEST_F(WrapperFileList, NothingALinkLeadsToOutsideThePayloadIsTaken) {
    zpkg_test::write_file(work_ / "payload/fw.bin", "image");
    zpkg_test::write_file(work_ / "outside/secret.txt", "secret");
    std::filesystem::create_directory_symlink(work_ / "outside", work_ / "payload/linked");
    std::filesystem::create_symlink(work_ / "outside/secret.txt", work_ / "payload/leak.bin");
    std::filesystem::create_symlink("../payload/fw.bin", work_ / "payload/alias.bin");
    EXPECT_EQ(wrapper_->addPayloadToFileList(work_ / "payload", "D", list_, false), 0);
    // A link inside the payload is taken as the file it leads to: the copy opens no link.
    const std::string real = std::filesystem::canonical(work_ / "payload/fw.bin").string();
    EXPECT_THAT(entries(), UnorderedElementsAre(Entry{work_ / "payload/fw.bin", "D/fw.bin", kCopy},
                                                Entry{real, "D/alias.bin", kCopy}));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Skipping " + work_ / "payload/linked" + ": a linked folder is not walked\n"));
    EXPECT_THAT(log, HasSubstr(": Skipping " + work_ / "payload/leak.bin" + ": it links outside the payload folder\n"));
}

TEST_F(WrapperFileList, PathOperations) {
    EXPECT_EQ(wrapper_->getDirectoryFromPath("a/b/c.txt"), "a/b");
    EXPECT_EQ(wrapper_->getDirectoryFromPath("c.txt"), "");
    EXPECT_EQ(wrapper_->getDirectoryFromPath("/c.txt"), "");
    EXPECT_EQ(wrapper_->getDirectoryFromPath("a\\b\\c.txt"), "a\\b");
    EXPECT_EQ(wrapper_->getDirectoryFromPath("a/b/"), "a/b");
    EXPECT_EQ(wrapper_->getDirectoryFromPath(""), "");
    EXPECT_EQ(wrapper_->getFileNameFromPath("a/b/c.txt"), "c.txt");
    EXPECT_EQ(wrapper_->getFileNameFromPath("c.txt"), "c.txt");
    EXPECT_EQ(wrapper_->getFileNameFromPath("a/b/"), "");
    EXPECT_EQ(wrapper_->replaceWith("./a/./b", "./", ""), "a/b");
    EXPECT_EQ(wrapper_->replaceWith(".././x", "./", ""), ".x");
    EXPECT_EQ(wrapper_->replaceWith("aXb", "X", "XX"), "aXXb") << "a replacement holding its pattern ends";
    EXPECT_EQ(wrapper_->replaceWith("ab", "", "X"), "ab");
    EXPECT_TRUE(wrapper_->isAbsolutePath("/a"));
    EXPECT_FALSE(wrapper_->isAbsolutePath("a/b"));
    EXPECT_FALSE(wrapper_->isAbsolutePath(""));
    EXPECT_EQ(wrapper_->getBaseFolder("payload/sub/fw.bin"), "payload");
    EXPECT_EQ(wrapper_->getBaseFolder("payload\\fw.bin"), "payload");
    EXPECT_EQ(wrapper_->getBaseFolder("fw.bin"), "");
    EXPECT_EQ(wrapper_->stripBaseFolder("payload/sub/fw.bin"), "sub/fw.bin");
    EXPECT_EQ(wrapper_->stripBaseFolder("payload\\fw.bin"), "fw.bin");
    EXPECT_EQ(wrapper_->stripBaseFolder("fw.bin"), "fw.bin");
    EXPECT_EQ(wrapper_->getCurrentDir(), std::filesystem::current_path().string());
}

}  // namespace
