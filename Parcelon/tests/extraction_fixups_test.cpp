// The extracted tree's fix-ups: moving the module folder up, and the owner's execute bit.
#include "Parcelon/extraction_fixups.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

using namespace zpkg_test;
namespace fs = std::filesystem;

namespace {

// Old enough for a read to show: even with relatime, Linux renews an access time that is more than
// a day old.
constexpr time_t kLongAgo = 1000000000;

}  // namespace

TEST(CorrectDirStructure, MovesEverythingUpReplacingFilesAndMergingFolders) {
    ScratchDir scratch;
    const std::string top = scratch.mkdir("extract");
    write_file(top + "/package.xml", "stays");
    write_file(top + "/Drivesmith", "old module");
    write_file(top + "/zarn/keep.txt", "already there");
    write_file(top + "/zarn/funcs/a.sh", "old a");
    // Modes of 0600 here and 0640 on the library show that a moved file keeps its own mode and
    // does not take that of the file it replaces.
    write_file(top + "/l64/Drivesmith", "new module", 0600);
    write_file(top + "/l64/libhollin.so", "lib", 0640);
    write_file(top + "/l64/zarn/funcs/a.sh", "new a");
    write_file(top + "/l64/zarn/funcs/b.sh", "new b");
    write_file(top + "/l64/updaterollback/UpdRollBack", "rollback");
    parcelon::correct_dir_structure(top, "l64");
    // zarn exists on both sides and is merged: keep.txt survives, a.sh is replaced and b.sh is
    // added. l64 remains as an empty folder.
    EXPECT_EQ(tree_of(top), (std::vector<std::string>{"Drivesmith", "l64", "libhollin.so", "package.xml",
                                                      "updaterollback", "updaterollback/UpdRollBack", "zarn",
                                                      "zarn/funcs", "zarn/funcs/a.sh", "zarn/funcs/b.sh",
                                                      "zarn/keep.txt"}));
    EXPECT_EQ(read_file(top + "/Drivesmith"), "new module");
    EXPECT_EQ(mode_of(top + "/Drivesmith"), 0600u);
    EXPECT_EQ(mode_of(top + "/libhollin.so"), 0640u);
    EXPECT_EQ(read_file(top + "/zarn/funcs/a.sh"), "new a");
    EXPECT_EQ(read_file(top + "/zarn/keep.txt"), "already there");
    EXPECT_EQ(read_file(top + "/package.xml"), "stays");
}

TEST(CorrectDirStructure, MissingSubfolderMovesNothing) {
    ScratchDir scratch;
    const std::string top = scratch.mkdir("extract");
    write_file(top + "/a.txt", "a");
    // The function returns nothing, so the unchanged tree is the only sign that a missing
    // subfolder was passed over.
    parcelon::correct_dir_structure(top, "updaterollback");
    EXPECT_EQ(tree_of(top), std::vector<std::string>{"a.txt"});
}

TEST(CorrectDirStructure, LinksMoveAsLinksAndAFailedEntryLeavesTheOthersMoving) {
    ScratchDir scratch;
    const std::string top = scratch.mkdir("extract");
    write_file(top + "/l64/a.txt", "a");
    write_file(top + "/l64/z.txt", "z");
    // The relative target still resolves after the move because a.txt moves along with the link.
    fs::create_symlink("a.txt", top + "/l64/link");
    // A folder of the same name as a file of the subfolder: that one move fails.
    fs::create_directories(top + "/clash/inner");
    write_file(top + "/l64/clash", "a file");
    parcelon::correct_dir_structure(top, "l64");
    EXPECT_TRUE(fs::is_symlink(top + "/link"));
    EXPECT_EQ(fs::read_symlink(top + "/link"), "a.txt");
    EXPECT_EQ(read_file(top + "/link"), "a");
    EXPECT_EQ(read_file(top + "/a.txt"), "a");
    EXPECT_EQ(read_file(top + "/z.txt"), "z");
    // A file cannot take the place of a folder, so it stays in l64 with its content, while a.txt
    // and z.txt still arrive above.
    EXPECT_EQ(read_file(top + "/l64/clash"), "a file");
    EXPECT_TRUE(fs::is_directory(top + "/clash/inner"));
}

// A relative link that stayed inside the extraction folder where it was extracted can lead out of it once the move
// has taken it, or a folder above it, one level up; so can a link passing through a moved one's new name. Those
// are removed; every link that still stays inside keeps working, and the file outside is never touched.
TEST(CorrectDirStructure, NoLinkLeadsOutOfTheFolderAfterTheMove) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name -> target; "@T" stands for the folder
        std::vector<std::string> files;    // each holds its own name
        std::vector<std::string> removed;  // names after the move
        std::vector<std::pair<std::string, std::string>> reads;  // name after the move -> what reading it gives
    };
    // Before the move l64/x with "../a" means a in the extraction folder; one level up it means
    // the outside file. In the third case x becomes a link to the top folder itself, so "x/../a"
    // climbs out through it and p has to go, while x may stay. In the last, "../y" from sub finds
    // y again because both moved together.
    const std::vector<Case> cases = {
        {"a link climbing one level", {{"l64/x", "../a"}}, {}, {"x"}, {}},
        {"a link deeper climbing through the moved level",
         {{"l64/sub/z", "../../a"}},
         {"l64/sub/keep"},
         {"sub/z"},
         {{"sub/keep", "l64/sub/keep"}}},
        {"a link at the top passing through a moved one",
         {{"l64/x", "."}, {"p", "x/../a"}},
         {"f"},
         {"p"},
         {{"x/f", "f"}}},
        {"links that stay inside keep working",
         {{"l64/x", "y"}, {"l64/sub/z", "../y"}, {"l64/abs", "@T/f"}},
         {"l64/y", "f"},
         {},
         {{"x", "l64/y"}, {"sub/z", "l64/y"}, {"abs", "f"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string top = scratch.mkdir("extract");
        // Lies next to the extraction folder under the very name the links climb to, so a link
        // that leads out would reach this file.
        write_file(scratch / "a", "outside the tree", 0600);
        set_file_times(scratch / "a", kLongAgo);
        fs::create_directories(top + "/l64");
        for (const auto& name : c.files) write_file(top + "/" + name, name);
        for (auto [name, target] : c.links) {
            // An absolute target can only be filled in here, since the scratch path is not known
            // when the table is written. The pair is a copy, so the const table stays as it is.
            if (target.rfind("@T", 0) == 0) target.replace(0, 2, top);
            fs::create_directories(fs::path(top + "/" + name).parent_path());
            fs::create_symlink(target, top + "/" + name);
        }
        // What the extraction accepts: every link stays inside before the move.
        ASSERT_EQ(links_leading_out(top), std::vector<std::string>{});
        parcelon::correct_dir_structure(top, "l64");
        EXPECT_EQ(links_leading_out(top), std::vector<std::string>{});
        for (const auto& name : c.removed) EXPECT_FALSE(exists(top + "/" + name)) << name;
        for (const auto& [name, text] : c.reads) EXPECT_EQ(read_file_or_empty(top + "/" + name), text) << name;
        // Lists what lies beside the extraction folder, to catch an entry that was moved or
        // created one level too high.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(scratch.path())) beside.push_back(entry.path().filename());
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"a", "extract"}));
        // Has to come before the read_file below, which reads the file and could itself renew the
        // access time.
        EXPECT_EQ(access_time_of(scratch / "a"), kLongAgo) << "read";
        EXPECT_EQ(read_file(scratch / "a"), "outside the tree");
        EXPECT_EQ(mode_of(scratch / "a"), 0600u);
    }
}

// A subfolder that is a link is no subfolder: the folder it leads to keeps every file, wherever it lies.
TEST(CorrectDirStructure, ALinkedSubfolderMovesNothing) {
    struct Case {
        const char* what;
        bool inside;  // the linked-to folder lies in the extraction folder
    };
    // The second case shows that the rule does not depend on where the link leads: a target inside
    // the extraction folder is left alone just the same.
    for (const Case& c : {Case{"link leading out", false}, Case{"link leading to a folder inside", true}}) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const std::string top = scratch.mkdir("extract");
        const std::string linked = c.inside ? top + "/modules" : scratch / "victim";
        write_file(linked + "/Drivesmith", "not a module of this payload");
        write_file(linked + "/zarn/funcs/a.sh", "a");
        write_file(top + "/package.xml", "stays");
        fs::create_directory_symlink(linked, top + "/l64");
        // Taken before the call, as the state that the linked folder must still have afterwards.
        const std::vector<std::string> linked_tree = tree_of(linked);
        parcelon::correct_dir_structure(top, "l64");
        EXPECT_EQ(tree_of(linked), linked_tree);
        EXPECT_EQ(read_file(linked + "/Drivesmith"), "not a module of this payload");
        EXPECT_FALSE(exists(top + "/Drivesmith"));
        EXPECT_FALSE(exists(top + "/zarn"));
        EXPECT_TRUE(fs::is_symlink(top + "/l64"));
    }
}

TEST(AddExecutePermission, GivesTheOwnerExecuteOnEveryFileAndFolderAndNothingElse) {
    ScratchDir scratch;
    const std::string top = scratch.mkdir("extract");
    write_file(top + "/a", "a", 0600);
    write_file(top + "/b", "b", 0644);
    write_file(top + "/sub/deep/c", "c", 0400);
    // An ordinary user cannot reach the contents of a folder without its execute bit, so the
    // folder has to get the bit before the entries in it are handled.
    ASSERT_EQ(::chmod((top + "/sub").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(top.c_str(), 01600), 0);
    // The result is false when nothing failed.
    EXPECT_FALSE(parcelon::add_execute_permission(top));
    // Only the owner's execute bit is added: the sticky bit survives here, 0644 becomes 0744
    // without execute for group or others, and 0400 becomes 0500 without gaining write.
    EXPECT_EQ(mode_of(top), 01700u);
    EXPECT_EQ(mode_of(top + "/a"), 0700u);
    EXPECT_EQ(mode_of(top + "/b"), 0744u);
    EXPECT_EQ(mode_of(top + "/sub"), 0700u);
    EXPECT_EQ(mode_of(top + "/sub/deep/c"), 0500u);
}

TEST(AddExecutePermission, PassesOverLinksWithoutFollowingThem) {
    ScratchDir scratch;
    const std::string top = scratch.mkdir("extract");
    write_file(scratch / "outside/victim", "v", 0600);
    write_file(top + "/own", "o", 0600);
    fs::create_symlink(scratch / "outside/victim", top + "/to-file");
    fs::create_directory_symlink(scratch / "outside", top + "/to-folder");
    // chmod follows links, so on this one it would fail for lack of a target, and the call would
    // report an error instead of passing over it.
    fs::create_symlink(top + "/nowhere", top + "/dangling");
    // Leads back to the top folder, so a walk that followed links would enter the same tree again
    // and again.
    fs::create_directory_symlink(top, top + "/cycle");
    // Without the execute bit, a change made through the folder link would show as 0700. The bit
    // is given back at the end.
    ASSERT_EQ(::chmod((scratch / "outside").c_str(), 0600), 0);
    EXPECT_FALSE(parcelon::add_execute_permission(top));
    EXPECT_EQ(mode_of(top + "/own"), 0700u);
    EXPECT_EQ(mode_of(scratch / "outside/victim"), 0600u);
    EXPECT_EQ(mode_of(scratch / "outside"), 0600u);
    ::chmod((scratch / "outside").c_str(), 0700);
}

// Failures only happen where even root is refused: a read-only file system, inside a private namespace.
TEST(AddExecutePermission, StopsAtTheFirstFailureAndSaysSo) {
    ScratchDir scratch;
    PackageRun run;
    // The file system is filled while it is still writable and only then remounted read-only,
    // since nothing could be created on it afterwards.
    run.isolation.setup =
        "mkdir -p /tmp/ro && mount -t tmpfs -o mode=1777 ro /tmp/ro && mkdir /tmp/ro/l64 && "
        "printf x > /tmp/ro/file && chmod 600 /tmp/ro/file && mount -o remount,ro /tmp/ro";
    run.isolation.env = {"ZPKG_PROBE_FIXUP=/tmp/ro"};
    auto r = run.run(scratch);
    EXPECT_EQ(r.out, "add_execute_permission failed: 1\n");
    const std::string log = collected(r, std::string(kLogRoot) + "/support/PKG.log");
    EXPECT_NE(log.find("add_execute_permission() - Failed to set permissions: Read-only file system\n"),
              std::string::npos)
        << log;
    // The move runs in the same probe call and copes with the read-only file system, because l64
    // is empty: it can be listed and there is nothing to move.
    EXPECT_NE(log.find("correct_dir_structure() - Inside the subdir: /tmp/ro/l64\n"), std::string::npos);
    EXPECT_EQ(log.find("correct_dir_structure() - Failed to read the subdir content"), std::string::npos);
}
