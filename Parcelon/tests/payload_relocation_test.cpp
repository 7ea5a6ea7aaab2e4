// The payload folder's listing and relocation in a fixture extraction folder, with the server generation
// scripted. The log lines are checked by the black-box runs of rollback_run_test.cpp.
#include "Parcelon/payload_relocation.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

class Relocation : public testing::Test {
protected:
    void SetUp() override {
        reset_identity_bridge();
        folder_ = scratch_.mkdir("extract");
        start_ = fs::current_path();
        fs::current_path(folder_);
        controller_.extraction_folder = folder_;
    }
    void TearDown() override {
        fs::current_path(start_);
        reset_identity_bridge();
    }
    void server(bool tarsel) {
        IdentityBridgeScript s;
        s.ipmi_available = true;
        s.tarsel_or_higher = tarsel;
        set_identity_bridge_script(s);
    }

    ScratchDir scratch_;
    std::string folder_;
    fs::path start_;
    RunController controller_;
};

}  // namespace

TEST_F(Relocation, WithoutRelocationOnlyTheListIsMade) {
    write_file(folder_ + "/payload/image.bin", "image");
    server(false);
    EXPECT_FALSE(relocate_payload_dir(controller_, false));
    EXPECT_EQ(controller_.payload_files, Names{"payload/image.bin"});
    EXPECT_EQ(tree_of(folder_), (Names{"payload", "payload/image.bin"}));
}

TEST_F(Relocation, OlderServerMovesTheImageUpAndRemovesThePayloadFolder) {
    write_file(folder_ + "/payload/image.bin", "new image");
    write_file(folder_ + "/image.bin", "old image");  // replaced by the move
    server(false);
    EXPECT_FALSE(relocate_payload_dir(controller_, true));
    EXPECT_EQ(controller_.payload_files, Names{"image.bin"});
    EXPECT_EQ(tree_of(folder_), Names{"image.bin"});
    EXPECT_EQ(read_file(folder_ + "/image.bin"), "new image");
}

TEST_F(Relocation, TarselServerCopiesTheImageAndKeepsThePayloadFolder) {
    write_file(folder_ + "/payload/image.bin", "new image");
    write_file(folder_ + "/image.bin", "old image");  // replaced by the copy
    server(true);
    EXPECT_FALSE(relocate_payload_dir(controller_, true));
    EXPECT_EQ(controller_.payload_files, Names{"image.bin"});
    EXPECT_EQ(tree_of(folder_), (Names{"image.bin", "payload", "payload/image.bin"}));
    EXPECT_EQ(read_file(folder_ + "/image.bin"), "new image");
    EXPECT_EQ(read_file(folder_ + "/payload/image.bin"), "new image");
}

TEST_F(Relocation, OlderServerMovesSubfoldersWithoutReplacingFiles) {
    write_file(folder_ + "/payload/sub/x.bin", "x");
    write_file(folder_ + "/payload/sub/deeper/y.bin", "y");
    write_file(folder_ + "/sub/other.txt", "kept");  // an existing folder is merged into
    server(false);
    EXPECT_FALSE(relocate_payload_dir(controller_, true));
    Names listed = controller_.payload_files;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Names{"sub/deeper/y.bin", "sub/x.bin"}));
    EXPECT_EQ(tree_of(folder_), (Names{"sub", "sub/deeper", "sub/deeper/y.bin", "sub/other.txt", "sub/x.bin"}));

    // A file already at its place is not replaced: the move fails, and the payload folder goes all the same.
    write_file(folder_ + "/payload/sub/x.bin", "newer x");
    RunController again;
    again.extraction_folder = folder_;
    EXPECT_TRUE(relocate_payload_dir(again, true));
    EXPECT_EQ(read_file(folder_ + "/sub/x.bin"), "x");
    EXPECT_FALSE(exists(folder_ + "/payload"));
}

TEST_F(Relocation, NoPayloadFolderIsNoFailure) {
    for (bool tarsel : {false, true}) {
        SCOPED_TRACE(tarsel ? "Tarsel" : "older");
        server(tarsel);
        RunController controller;
        controller.extraction_folder = folder_;
        EXPECT_FALSE(relocate_payload_dir(controller, true));
        EXPECT_TRUE(controller.payload_files.empty());
        EXPECT_EQ(tree_of(folder_), Names{});
    }
}

TEST_F(Relocation, AnUnreadablePayloadFolderLeavesNoList) {
    // A file where the folder should be cannot be listed, by root or anyone.
    write_file(folder_ + "/payload", "not a folder");
    controller_.payload_files = {"left by an earlier step"};
    server(false);
    EXPECT_FALSE(relocate_payload_dir(controller_, false));
    EXPECT_TRUE(controller_.payload_files.empty());
}

TEST_F(Relocation, ACopyFailureOnTarselIsReported) {
    write_file(folder_ + "/payload/sub/x.bin", "x");
    write_file(folder_ + "/sub", "a file in the way of the folder");
    server(true);
    EXPECT_TRUE(relocate_payload_dir(controller_, true));
}

// A link in the payload leads somewhere else: the folder it leads to keeps every file, whatever the server.
TEST_F(Relocation, NothingIsListedCopiedOrMovedThroughALink) {
    const std::string victim = scratch_.mkdir("victim");
    write_file(victim + "/image.bin", "not the payload's");
    write_file(victim + "/sub/deep.bin", "not the payload's either");
    const Names victim_tree = tree_of(victim);
    struct Case {
        const char* what;
        const char* link;      // below the extraction folder, leading to the victim folder
        Names payload_files;   // after the relocation
        Names folder;          // the extraction folder's tree after the relocation on an older server
    };
    const std::vector<Case> cases = {
        {"payload folder itself", "payload", {}, {"payload"}},
        // Once moved up the link leads out of the extraction folder still: it goes.
        {"subfolder of the payload", "payload/linked", {"image.bin", "linked"}, {"image.bin"}},
        {"folder deeper in the payload", "payload/sub/linked", {"image.bin", "sub/linked"}, {"image.bin", "sub"}},
    };
    for (const Case& c : cases) {
        for (bool tarsel : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (tarsel ? " on Tarsel" : " on an older server"));
            fs::remove_all(folder_);
            fs::create_directories(folder_);
            fs::current_path(folder_);  // the relocation lists ./payload
            if (std::string(c.link) != "payload") write_file(folder_ + "/payload/image.bin", "image");
            fs::create_directories(fs::path(folder_ + "/" + c.link).parent_path());
            fs::create_directory_symlink(victim, folder_ + "/" + c.link);
            server(tarsel);
            RunController controller;
            controller.extraction_folder = folder_;
            EXPECT_FALSE(relocate_payload_dir(controller, true));
            Names listed = controller.payload_files;
            std::sort(listed.begin(), listed.end());
            EXPECT_EQ(listed, c.payload_files);
            EXPECT_EQ(tree_of(victim), victim_tree);
            EXPECT_EQ(read_file(victim + "/image.bin"), "not the payload's");
            if (!tarsel) {
                EXPECT_EQ(tree_of(folder_), c.folder);
                if (std::string(c.link) != "payload") {
                    EXPECT_EQ(read_file(folder_ + "/image.bin"), "image");
                }
            } else if (std::string(c.link) == "payload") {
                EXPECT_EQ(tree_of(folder_), Names{"payload"});
            }
        }
    }
}

// A relative link of the payload that stayed inside the extraction folder can lead out of it once moved up a
// level: it is removed, and the move still succeeds; links that stay inside keep working.
TEST_F(Relocation, OlderServerLeavesNoLinkLeadingOutOfTheFolder) {
    write_file(scratch_ / "a", "outside the tree", 0600);
    set_file_times(scratch_ / "a", 1000000000);
    write_file(folder_ + "/payload/image.bin", "image");
    fs::create_symlink("../a", folder_ + "/payload/up");
    fs::create_directories(folder_ + "/payload/sub");
    fs::create_symlink("../../a", folder_ + "/payload/sub/deeper");
    fs::create_symlink("image.bin", folder_ + "/payload/same");
    fs::create_symlink("../image.bin", folder_ + "/payload/sub/back");
    ASSERT_EQ(links_leading_out(folder_), Names{});
    server(false);
    EXPECT_FALSE(relocate_payload_dir(controller_, true));
    EXPECT_EQ(links_leading_out(folder_), Names{});
    EXPECT_EQ(tree_of(folder_), (Names{"image.bin", "same", "sub", "sub/back"}));
    EXPECT_EQ(read_file(folder_ + "/same"), "image");
    EXPECT_EQ(read_file(folder_ + "/sub/back"), "image");
    EXPECT_EQ(access_time_of(scratch_ / "a"), 1000000000) << "read";
    EXPECT_EQ(read_file(scratch_ / "a"), "outside the tree");
}

TEST(MovePayloadDir, AnUnreadablePayloadFolderCountsAsDone) {
    ScratchDir scratch;
    EXPECT_TRUE(move_payload_dir(scratch.path()));
}
