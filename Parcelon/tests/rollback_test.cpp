// The framework rollback in-process: the list file, the rollback executable's outcome, the decision whether to
// run it at all, and the folder copy. A stub UpdRollBack records how it was started. The log lines are checked
// by the black-box runs of rollback_run_test.cpp.
#include "Parcelon/rollback.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;
namespace fs = std::filesystem;

namespace {

// Records its argument count, working folder, library path and the list it found, then exits with the code in
// ./exit_code (0 when missing), or kills itself when that file says "kill".
constexpr const char* kStubRollback =
    "{ echo \"args=$#\"; echo \"cwd=$PWD\"; echo \"lib=$LD_LIBRARY_PATH\"; } > ran.txt\n"
    "[ -e UpdRollBack.lst ] && cp UpdRollBack.lst seen.lst\n"
    "code=$(cat exit_code 2>/dev/null || echo 0)\n"
    "[ \"$code\" = kill ] && kill -KILL $$\n"
    "exit \"$code\"\n";

}  // namespace

TEST(UpdateRollbackList, OneDotSlashLinePerEntryAndNothingElse) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    // Longer than the list that replaces it, so leftover bytes would show if the file were
    // overwritten without being cut to length first.
    write_file(folder + "/UpdRollBack.lst", "an older, longer list that must not survive\n");
    EXPECT_EQ(update_rollback_list(folder, {"payload/a.bin", "payload/sub/b.bin"}), 0);
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./payload/a.bin\n./payload/sub/b.bin\n");
    // Entries are written exactly as stored, blanks and all.
    EXPECT_EQ(update_rollback_list(folder, {"image one.bin"}), 0);
    EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./image one.bin\n");
}

TEST(UpdateRollbackList, NothingIsWrittenForAnEmptyListOrAnUncreatableFile) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    // An empty list counts as a failure and returns 1, like a file that cannot be created. The
    // caller can then refuse the rollback on one check instead of starting it with nothing to do.
    EXPECT_EQ(update_rollback_list(folder, {}), 1);
    EXPECT_FALSE(exists(folder + "/UpdRollBack.lst"));
    // The missing folder is not created on the way; the list can only go into a folder that
    // exists.
    EXPECT_EQ(update_rollback_list(folder + "/missing", {"a.bin"}), 1);
    // A link in the list's place is not written through.
    write_file(scratch / "elsewhere.txt", "keep");
    // This call throws if the name is taken, so it also relies on the two failed attempts above
    // having left no list behind.
    fs::create_symlink(scratch / "elsewhere.txt", folder + "/UpdRollBack.lst");
    EXPECT_EQ(update_rollback_list(folder, {"a.bin"}), 1);
    EXPECT_EQ(read_file(scratch / "elsewhere.txt"), "keep");
}

// The exit status is not handed through: anything but a normal exit with 0 becomes 12.
TEST(RunUpdRollback, OnlyAnExitWithZeroIsSuccess) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    write_script(folder + "/UpdRollBack", kStubRollback);
    struct Case {
        const char* what;
        const char* exit_code;  // nullptr: no file, exit 0
        uint8_t expected;
    };
    const Case cases[] = {
        {"exit 0", nullptr, 0},
        {"exit 3", "3", 12},
        {"exit 255", "255", 12},
        // Killed before it finished: its work is not done.
        {"killed by a signal", "kill", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share the folder. Without this the code of an earlier row would still apply,
        // and an old ran.txt would hide a stub that was not started. Removing a file that does not
        // exist is no error.
        fs::remove(folder + "/exit_code");
        fs::remove(folder + "/ran.txt");
        if (c.exit_code) write_file(folder + "/exit_code", c.exit_code);
        EXPECT_EQ(run_upd_rollback(folder), c.expected);
        // The library path is exactly the folder, with nothing inherited in front or behind, so
        // libraries shipped next to the executable are found there. The working folder matters as
        // well, because the stub opens UpdRollBack.lst by its bare name.
        EXPECT_EQ(read_file(folder + "/ran.txt"), "args=0\ncwd=" + folder + "\nlib=" + folder + "\n");
    }
}

TEST(RunUpdRollback, AMissingExecutableFails) {
    ScratchDir scratch;
    // A program that cannot be started gives the same code as one that ran and failed, so callers
    // need no separate case.
    EXPECT_EQ(run_upd_rollback(scratch.mkdir("extract")), 12);
}

// Sets up an extraction folder as it looks before a rollback: the stub and a library still in
// updaterollback/, and a controller that points at the folder and holds two payload files. A test
// picks the server generation and the package.xml, calls the decision and then looks for the
// stub's traces.
class FrameworkRollback : public testing::Test {
protected:
    void SetUp() override {
        // The bridge script is shared by the whole process, so it is reset before and after each
        // test; otherwise the generation set by one test would leak into the next.
        reset_identity_bridge();
        folder_ = scratch_.mkdir("extract");
        write_script(folder_ + "/updaterollback/UpdRollBack", kStubRollback);
        write_file(folder_ + "/updaterollback/libredfish.so", "lib");
        controller_.extraction_folder = folder_;
        controller_.payload_files = {"payload/a.bin", "payload/sub/b.bin"};
    }
    void TearDown() override { reset_identity_bridge(); }

    // Must be called before the decision, which depends on the generation. IPMI is reported as
    // available for both, so only the generation varies.
    void server(bool tarsel) {
        IdentityBridgeScript s;
        s.ipmi_available = true;
        s.tarsel_or_higher = tarsel;
        set_identity_bridge_script(s);
    }
    // Writes over the package.xml of an earlier call, which lets a table of cases use one folder.
    // Both values go into the XML unescaped, so they must not contain markup characters.
    void package(const std::string& category, const std::string& rollback) {
        PackageXml p;
        p.extraRootChildren = "<LUCategory value=\"" + category +
                              "\"/><FMPWrappers><FMPWrapperInformation><Update supported=\"true\" rollback=\"" +
                              rollback + "\"/></FMPWrapperInformation></FMPWrappers>";
        write_package_xml(folder_, p);
    }
    // The stub writes ran.txt before anything else, so this is true for any start, whatever the
    // exit code. Tests with several cases must delete the file in between.
    bool rollback_ran() const { return exists(folder_ + "/ran.txt"); }

    ScratchDir scratch_;
    std::string folder_;
    RunController controller_;
};

TEST_F(FrameworkRollback, OlderServerNetworkModuleWithRollbackRunsIt) {
    server(false);
    package("Network", "true");
    upd_rollback_through_framework(controller_);
    // The executable and its library came up from updaterollback/ first.
    EXPECT_TRUE(exists(folder_ + "/UpdRollBack"));
    EXPECT_TRUE(exists(folder_ + "/libredfish.so"));
    // Without this stop, a rollback that did not run would show up below as unreadable files
    // instead of as the real cause.
    ASSERT_TRUE(rollback_ran());
    EXPECT_EQ(read_file(folder_ + "/ran.txt"), "args=0\ncwd=" + folder_ + "\nlib=" + folder_ + "\n");
    EXPECT_EQ(read_file(folder_ + "/seen.lst"), "./payload/a.bin\n./payload/sub/b.bin\n");
}

TEST_F(FrameworkRollback, OlderServerDecisions) {
    struct Case {
        const char* what;
        std::optional<std::pair<std::string, std::string>> package;  // category, rollback flag
        bool attempt_file;
        bool runs;
    };
    // Category and flag must both fit, and the category is compared as exact text: "network" and
    // "Network " with a trailing blank are both refused. An attempt file overrules a package that
    // would otherwise qualify.
    const Case cases[] = {
        {"Fibre Channel with rollback", std::pair{"Fibre Channel", "true"}, false, true},
        {"Network without rollback", std::pair{"Network", "false"}, false, false},
        {"category in lower case", std::pair{"network", "true"}, false, false},
        {"category with a trailing blank", std::pair{"Network ", "true"}, false, false},
        {"not a network module", std::pair{"Storage", "true"}, false, false},
        {"module rolled back itself", std::pair{"Network", "true"}, true, false},
        {"no package.xml", std::nullopt, false, false},
    };
    server(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a bare folder. If the attempt file stayed, for instance, the last
        // row would be refused because of it and not because package.xml is missing.
        fs::remove(folder_ + "/ran.txt");
        fs::remove(folder_ + "/package.xml");
        fs::remove(folder_ + "/rollback_attempt.txt");
        if (c.package) package(c.package->first, c.package->second);
        if (c.attempt_file) write_file(folder_ + "/rollback_attempt.txt", "");
        upd_rollback_through_framework(controller_);
        EXPECT_EQ(rollback_ran(), c.runs);
    }
}

// Needs RedfishRollbackRequired to be 1 and at least one payload file. A missing or unparsable
// PIEConfig.xml counts as not required.
TEST_F(FrameworkRollback, TarselServersFollowRedfishRollbackRequired) {
    struct Case {
        const char* what;
        std::optional<std::string> pieconfig;
        std::vector<std::string> payload_files;
        bool runs;
    };
    const std::string required = "<PIEConfig><RedfishRollbackRequired>1</RedfishRollbackRequired></PIEConfig>";
    const Case cases[] = {
        {"required", required, {"payload/a.bin"}, true},
        {"not required", "<PIEConfig><RedfishRollbackRequired>0</RedfishRollbackRequired></PIEConfig>",
         {"payload/a.bin"}, false},
        {"no PIEConfig.xml", std::nullopt, {"payload/a.bin"}, false},
        {"unparsable PIEConfig.xml", "<PIEConfig>", {"payload/a.bin"}, false},
        {"required but no payload files", required, {}, false},
    };
    server(true);
    // Whatever package.xml says does not count on these servers.
    package("Storage", "false");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(folder_ + "/ran.txt");
        fs::remove(folder_ + "/PIEConfig.xml");
        // The first row leaves a list behind; it has to go, or the row without payload files would
        // find it and fail its check that none was written.
        fs::remove(folder_ + "/UpdRollBack.lst");
        if (c.pieconfig) write_file(folder_ + "/PIEConfig.xml", *c.pieconfig);
        controller_.payload_files = c.payload_files;
        upd_rollback_through_framework(controller_);
        EXPECT_EQ(rollback_ran(), c.runs);
        if (c.runs) {
            EXPECT_EQ(read_file(folder_ + "/seen.lst"), "./payload/a.bin\n");
        }
        // The empty list makes update_rollback_list fail without creating a file, and that failure
        // keeps the executable from being started.
        if (c.payload_files.empty()) {
            EXPECT_FALSE(exists(folder_ + "/UpdRollBack.lst"));
        }
    }
}

// The target is merged, not replaced: a file of the same name gets the new content, while files
// that exist only in the target stay.
TEST(CopyDir, CopiesTheTreeReplacingFilesOfTheSameName) {
    ScratchDir scratch;
    const std::string source = scratch.mkdir("payload");
    const std::string target = scratch.mkdir("extract");
    write_file(source + "/image.bin", "new image");
    write_file(source + "/sub/deeper/x.bin", "x");
    write_file(target + "/image.bin", "old image");
    write_file(target + "/sub/keep.txt", "kept");
    // The result is false when the copy succeeded and true on an error, so success is checked with
    // EXPECT_FALSE.
    EXPECT_FALSE(copy_dir(source, target));
    EXPECT_EQ(tree_of(target), (std::vector<std::string>{"image.bin", "sub", "sub/deeper", "sub/deeper/x.bin",
                                                         "sub/keep.txt"}));
    EXPECT_EQ(read_file(target + "/image.bin"), "new image");
    EXPECT_EQ(read_file(target + "/sub/deeper/x.bin"), "x");
    // The source keeps its files, which sets this apart from the move done on older servers.
    EXPECT_EQ(read_file(source + "/image.bin"), "new image");
}

TEST(CopyDir, MissingSourceIsNoFailureAndAMissingParentIs) {
    ScratchDir scratch;
    // With nothing to copy the call succeeds and does not even create the target folder.
    EXPECT_FALSE(copy_dir(scratch / "none", scratch / "target"));
    EXPECT_FALSE(exists(scratch / "target"));
    write_file(scratch / "src/a.bin", "a");
    // Only the target folder itself may be created. Its parent "no" does not exist, so the copy
    // fails and leaves no part of the path behind.
    EXPECT_TRUE(copy_dir(scratch / "src", scratch / "no/parent"));
    EXPECT_FALSE(exists(scratch / "no"));
    // A file in the way of a subfolder stops the copy.
    write_file(scratch / "src/sub/b.bin", "b");
    // The source needs a folder called sub where the target has a file. The file is not replaced
    // by a folder; the copy reports an error.
    write_file(scratch / "target/sub", "a file, not a folder");
    EXPECT_TRUE(copy_dir(scratch / "src", scratch / "target"));
}
