/*
 * Exercises the static helpers of WexoFileUtil on real files below a scratch directory and reads
 * the disk back to confirm each effect. Where a helper starts an external program, a
 * RecordingCommandRunner installed through ScopedCommandRunner takes the call, so the test can
 * compare the exact argument list. Results do not share one meaning: copy, move and rename give
 * true for success, while GetFile and GetFileNamesInDirectory give true for failure. Names with
 * blanks and shell syntax recur, and a file called PWNED would show that a shell had interpreted
 * one.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_file_util.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/working_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/wexo/tests/wexo_test_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::ScopedCommandRunner;
using zpkg_test::ScratchDir;

namespace {

using wexo_test::text;
using wexo_test::S;
using wexo_test::F;

using ScopedWorkingDir = zpkg_test::WorkingDirGuard;

// Converts in the same order, so that matchers can compare positions and print readable names.
std::vector<std::string> texts(const std::vector<WexoString>& names) {
    std::vector<std::string> out;
    for (const WexoString& n : names) out.push_back(text(n));
    return out;
}

using zpkg_test::tree_of;

TEST(WexoFileUtil, TablesAndProgramPath) {
    EXPECT_EQ(text(WexoFileUtil::GetSeparator()), "/");
    EXPECT_TRUE(WexoFileUtil::GetReservedNames().empty());
    // ElementsAre compares by position, so the order of this table is fixed as well. The colon is
    // not in it, which agrees with the path checks of WexoFile accepting "/d/a:b".
    EXPECT_THAT(texts(WexoFileUtil::GetIllegalCharacters()),
                ElementsAre("\\", "/", "?", "*", "<", "\"", ">", "|"));
    // The kernel's link to the running binary gives an expected value that does not depend on how
    // the test was started.
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(text(WexoFileUtil::GetCurrentExecutablePath(true)), self);
    EXPECT_EQ(text(WexoFileUtil::GetCurrentExecutablePath(false)),
              std::filesystem::canonical(zpkg_test::kBinDir).string());
    EXPECT_EQ(text(WexoFileUtil::GetSystemTempDirectory().GetPath()), "/tmp");
}

TEST(WexoFileUtil, IsDirectory) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "f", "");
    EXPECT_TRUE(WexoFileUtil::IsDirectory(S(dir.path())));
    // A trailing backslash is tolerated here, although on Linux it is an ordinary file name
    // character.
    EXPECT_TRUE(WexoFileUtil::IsDirectory(S(dir.path() + "\\")));
    EXPECT_FALSE(WexoFileUtil::IsDirectory(S(dir / "f")));
    EXPECT_FALSE(WexoFileUtil::IsDirectory(S(dir / "missing")));
    EXPECT_FALSE(WexoFileUtil::IsDirectory(WexoString()));
}

TEST(WexoFileUtil, DeleteDirectory) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "d/file", "x");
    zpkg_test::write_file(dir / "d/.hidden", "x");
    zpkg_test::write_file(dir / "d/full/deep", "x");
    dir.mkdir("d/empty");

    WexoFile d = F(dir / "d");
    // Without the flag the directory itself stays. Its files, hidden ones included, and its empty
    // subfolder go, so of the four entries made above just "full" with its content is left.
    EXPECT_FALSE(WexoFileUtil::DeleteDirectory(d, false));
    EXPECT_THAT(tree_of(dir / "d"), ElementsAre("full", "full/deep"));

    // With the flag the result is true when the directory could NOT be removed.
    EXPECT_TRUE(WexoFileUtil::DeleteDirectory(d, true));
    EXPECT_TRUE(zpkg_test::exists(dir / "d"));
    WexoFile full = F(dir / "d/full");
    // This call empties "full", which is what lets the next one, with the flag set, remove the
    // folder itself and return false.
    EXPECT_FALSE(WexoFileUtil::DeleteDirectory(full, false));
    EXPECT_FALSE(WexoFileUtil::DeleteDirectory(full, true));
    EXPECT_FALSE(zpkg_test::exists(dir / "d/full"));

    WexoFile missing = F(dir / "missing");
    // A path that does not exist gives true without the flag too, so true covers more than a
    // directory that resisted removal.
    EXPECT_TRUE(WexoFileUtil::DeleteDirectory(missing, false));
    WexoFile none;
    EXPECT_TRUE(WexoFileUtil::DeleteDirectory(none, true));
}

TEST(WexoFileUtil, UniqueDirectoriesDifferWithinOneSecond) {
    ScratchDir dir;
    // The prefix is followed by five hexadecimal groups. The second and third must start with 4
    // and the fourth with 8, 9, a or b, while the first and last may have any length:
    // "pfx1a-4b2c-4d3e-8f00-9" would match.
    const std::regex form("pfx[0-9a-f]+-4[0-9a-f]{3}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]+");
    std::set<std::string> made;
    // Fifty quick rounds normally share a second, so names built from the time in seconds alone
    // would repeat and leave the set with fewer than 50 entries.
    for (int i = 0; i < 50; ++i) {
        WexoFile unique = WexoFileUtil::CreateUniqueDirectory(S(dir.path()), S("pfx"));
        ASSERT_TRUE(unique.HasPath());
        EXPECT_EQ(text(unique.GetParentPath(false)), dir.path());
        EXPECT_TRUE(std::regex_match(text(unique.GetName()), form)) << text(unique.GetName());
        EXPECT_TRUE(std::filesystem::is_directory(text(unique.GetPath())));
        made.insert(text(unique.GetPath()));
    }
    EXPECT_EQ(made.size(), 50u);
    // Failure shows as a returned object without a path, both for a missing parent and for a
    // parent that is a file.
    EXPECT_FALSE(WexoFileUtil::CreateUniqueDirectory(S(dir / "missing"), S("p")).HasPath());
    zpkg_test::write_file(dir / "file", "");
    EXPECT_FALSE(WexoFileUtil::CreateUniqueDirectory(S(dir / "file"), S("p")).HasPath());
}

TEST(WexoFileUtil, UniqueFilesDifferWithinOneSecond) {
    ScratchDir dir;
    std::set<std::string> made;
    for (int i = 0; i < 50; ++i) {
        WexoFile unique = WexoFileUtil::CreateUniqueFile(S(dir.path()), S("log_"), S("txt"));
        ASSERT_TRUE(unique.HasPath());
        EXPECT_EQ(text(unique.GetParentPath(false)), dir.path());
        // Six letters or digits must stand between the prefix and the dot, which the helper adds
        // itself because the extension is passed without one.
        EXPECT_TRUE(std::regex_match(text(unique.GetName()), std::regex("log_[A-Za-z0-9]{6}\\.txt")))
            << text(unique.GetName());
        EXPECT_TRUE(std::filesystem::is_regular_file(text(unique.GetPath())));
        made.insert(text(unique.GetPath()));
    }
    EXPECT_EQ(made.size(), 50u);

    // This file lands in the real /tmp, outside the scratch directory, so the test has to delete
    // it itself.
    WexoFile temp = WexoFileUtil::CreateUniqueTemporaryFile(S("zpkgtest"), S("tmp"));
    ASSERT_TRUE(temp.HasPath());
    EXPECT_EQ(text(temp.GetParentPath(false)), "/tmp");
    EXPECT_TRUE(temp.Exists());
    temp.Delete();

    EXPECT_FALSE(WexoFileUtil::CreateUniqueFile(S(dir / "missing"), S("p"), S("x")).HasPath());
    EXPECT_FALSE(WexoFileUtil::CreateUniqueFile(WexoString(), S("p"), S("x")).HasPath());
    // A prefix that would reach into another folder is no name.
    EXPECT_FALSE(WexoFileUtil::CreateUniqueFile(S(dir.path()), S("../p"), S("x")).HasPath());
}

TEST(WexoFileUtil, RenameFileStaysInItsFolder) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "old.txt", "data");
    WexoFile f = F(dir / "old.txt");
    EXPECT_TRUE(WexoFileUtil::RenameFile(f, S("new.txt")));
    // The object keeps its old path after the rename, so a caller who wants to go on with the file
    // needs a new WexoFile, as below.
    EXPECT_EQ(text(f.GetPath()), dir / "old.txt");
    EXPECT_EQ(zpkg_test::read_file(dir / "new.txt"), "data");
    EXPECT_FALSE(zpkg_test::exists(dir / "old.txt"));

    WexoFile renamed = F(dir / "new.txt");
    EXPECT_FALSE(WexoFileUtil::RenameFile(renamed, S("a?b")));
    EXPECT_FALSE(WexoFileUtil::RenameFile(renamed, WexoString()));
    WexoFile missing = F(dir / "missing");
    EXPECT_FALSE(WexoFileUtil::RenameFile(missing, S("x")));
    // A folder is refused just like a missing file, since the helper renames files alone.
    WexoFile folder = F(dir.mkdir("folder"));
    EXPECT_FALSE(WexoFileUtil::RenameFile(folder, S("x")));
    EXPECT_TRUE(zpkg_test::exists(dir / "new.txt"));
}

TEST(WexoFileUtil, CopyGivesTheTargetExactlyTheSourcesContent) {
    ScratchDir dir;
    // The size is 3145728 + 17 = 3145745 bytes. Being odd, it is no multiple of any even block
    // size, so a copy made in such blocks has to handle a short last one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The cast keeps the low byte, so index 37 gives 259 and is stored as 3. The pattern runs
    // through all 256 byte values before repeating, zero included, which would expose a copy that
    // treats the data as text.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    zpkg_test::write_file(dir / "big", big);
    zpkg_test::write_file(dir / "short", "new");
    zpkg_test::write_file(dir / "longer", "old content that is longer");

    EXPECT_TRUE(WexoFileUtil::MakeCopyOfFile(F(dir / "big"), F(dir / "copy"), false));
    EXPECT_EQ(zpkg_test::read_file(dir / "copy"), big);
    // The mask looks at the owner's read and write bits alone, because the others may vary with
    // the umask.
    EXPECT_EQ(zpkg_test::mode_of(dir / "copy") & 0600, 0600u);

    // A longer target keeps no stale tail.
    EXPECT_TRUE(WexoFileUtil::MakeCopyOfFile(F(dir / "short"), F(dir / "longer"), false));
    EXPECT_EQ(zpkg_test::read_file(dir / "longer"), "new");

    zpkg_test::write_file(dir / "kept", "mine");
    // With the last argument true an existing target makes the copy fail and keeps its content.
    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(F(dir / "short"), F(dir / "kept"), true));
    EXPECT_EQ(zpkg_test::read_file(dir / "kept"), "mine");

    // Onto itself: nothing is lost.
    EXPECT_TRUE(WexoFileUtil::MakeCopyOfFile(F(dir / "short"), F(dir.path() + "/./short"), false));
    EXPECT_EQ(zpkg_test::read_file(dir / "short"), "new");

    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(F(dir / "missing"), F(dir / "t"), false));
    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(F(dir.path()), F(dir / "t"), false));
    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(F(dir / "short"), F(dir.path()), false));
    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(WexoFile(), F(dir / "t"), false));
    // A target that cannot be opened is a failed copy, not a done one.
    EXPECT_FALSE(WexoFileUtil::MakeCopyOfFile(F(dir / "short"), F(dir / "no/such/folder/t"), false));
}

TEST(WexoFileUtil, MoveKeepsTheSourceUnlessTheCopyCompleted) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "src", "payload");
    EXPECT_FALSE(WexoFileUtil::MoveFile(F(dir / "src"), F(dir / "no/such/folder/t"), false));
    EXPECT_EQ(zpkg_test::read_file(dir / "src"), "payload");

    // Copying onto itself and then deleting the source would lose the file, so this case must
    // succeed and leave it in place.
    EXPECT_TRUE(WexoFileUtil::MoveFile(F(dir / "src"), F(dir / "src"), false));
    EXPECT_EQ(zpkg_test::read_file(dir / "src"), "payload");

    EXPECT_TRUE(WexoFileUtil::MoveFile(F(dir / "src"), F(dir / "dst"), false));
    EXPECT_FALSE(zpkg_test::exists(dir / "src"));
    EXPECT_EQ(zpkg_test::read_file(dir / "dst"), "payload");
}

TEST(WexoFileUtil, FileNamesInDirectory) {
    ScratchDir dir;
    for (const char* name : {"LOG1.txt", "log_2", "xlog", "log.TXT", "log.txt.bak", "other.txt"}) {
        zpkg_test::write_file(dir / name, "");
    }
    dir.mkdir("logdir");
    // This folder would match the "txt" rows by name; its absence from them shows that directories
    // are left out. The link made next points to a file and is listed.
    dir.mkdir("logdir.txt");
    std::filesystem::create_symlink(dir / "log.TXT", dir / "log_link");

    struct Case {
        const char* prefix;
        const char* suffix;
        const char* extension;
        std::vector<std::string> names;
    };
    // The prefix and suffix are matched against the base name, and the extension against what
    // follows the last dot. So "log.txt.bak" passes the "log" prefix but not the "txt" extension.
    // An empty filter lets everything through.
    const Case cases[] = {
        // Base names, case-blind: LOG1 and log_2, log (of log.TXT), log.txt (of log.txt.bak) and the link.
        {"log", "", "", {"LOG1.txt", "log.TXT", "log.txt.bak", "log_2", "log_link"}},
        {"log", "", "txt", {"LOG1.txt", "log.TXT"}},
        {"", "", "txt", {"LOG1.txt", "log.TXT", "other.txt"}},
        {"", "2", "", {"log_2"}},
        {"", "", "", {"LOG1.txt", "log.TXT", "log.txt.bak", "log_2", "log_link", "other.txt", "xlog"}},
    };
    for (const Case& c : cases) {
        std::vector<WexoString> names;
        EXPECT_FALSE(WexoFileUtil::GetFileNamesInDirectory(S(dir.path()), S(c.prefix), S(c.suffix), S(c.extension),
                                                           names, false));
        // Directory order is unspecified, so the names are sorted before comparing. The expected
        // lists follow byte order, with capitals before small letters and "." before "_".
        std::vector<std::string> got = texts(names);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.names) << c.prefix << "*" << c.suffix << "." << c.extension;
    }

    // Results are added behind what the vector already holds, and the last argument turns bare
    // names into full paths. The two failing calls below add nothing, so the size stays at 2.
    std::vector<WexoString> names{S("kept")};
    EXPECT_FALSE(WexoFileUtil::GetFileNamesInDirectory(S(dir.path()), S("x"), S(""), S(""), names, true));
    EXPECT_THAT(texts(names), ElementsAre("kept", dir / "xlog"));
    EXPECT_TRUE(WexoFileUtil::GetFileNamesInDirectory(S(dir / "missing"), S(""), S(""), S(""), names, true));
    EXPECT_TRUE(WexoFileUtil::GetFileNamesInDirectory(WexoString(), S(""), S(""), S(""), names, true));
    EXPECT_EQ(names.size(), 2u);
}

TEST(WexoFileUtil, GetFileHandsEveryTextToWgetAsOneArgument) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    // The runner is declared before the object that installs it. Locals are destroyed in reverse
    // order, so it outlives its installation.
    RecordingCommandRunner runner;
    ScopedCommandRunner scoped(runner);
    const std::string folder = dir.mkdir("dl $(touch PWNED)");
    zpkg_test::write_file(folder + "/fw.bin", "stale");

    // The target given below is a folder, so the file name comes from the last part of this
    // address, "fw.bin".
    const std::string address = "http://10.0.0.1/a b/$(touch PWNED)/fw.bin";
    EXPECT_FALSE(WexoFileUtil::GetFile(S(address), F(folder)));
    // The stale copy is deleted before the download.
    EXPECT_FALSE(zpkg_test::exists(folder + "/fw.bin"));

    // From here on the recorded program ends with exit status 8, which GetFile must report as
    // true, its sign of failure.
    runner.respond([](const zpkg_test::CommandCall&) { return RecordingCommandRunner::exited(8); });
    EXPECT_TRUE(WexoFileUtil::GetFile(S("-e robots=off"), F(folder + "/named.bin")));

    // The folder goes to -P and the full file path to -O, whether the caller named a folder or a
    // file. The "--" ends wget's options, so a text such as "-e robots=off" is taken as an address
    // and not as a setting.
    EXPECT_THAT(runner.calls(),
                ElementsAre(RecordingCommandRunner::program(
                                {"wget", "-P", folder, "-O", folder + "/fw.bin", "--", address}),
                            RecordingCommandRunner::program(
                                {"wget", "-P", folder, "-O", folder + "/named.bin", "--", "-e robots=off"})));
    // The target's folder is missing, so the call fails before any program is started and the
    // count of recorded calls stays at 2.
    EXPECT_TRUE(WexoFileUtil::GetFile(S("http://h/x"), F(dir / "missing/folder/x")));
    EXPECT_EQ(runner.calls().size(), 2u);
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));
}

TEST(WexoFileUtil, CopyDirectoryByCommandPassesPathsWithoutAShell) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    const std::string source = dir / "src dir $(touch PWNED)";
    const std::string target = dir.mkdir("dst `touch PWNED`");
    zpkg_test::write_file(source + "/a file.txt", "A");
    zpkg_test::write_file(source + "/$(touch PWNED)", "B");
    zpkg_test::write_file(source + "/.hidden", "H");
    zpkg_test::write_file(source + "/sub dir/inner.txt", "I");

    // No runner is installed yet, so this call does real copying, and the tree can be compared on
    // disk.
    EXPECT_TRUE(WexoFileUtil::CopyDirectory(F(source), F(target), true, false));
    // The hidden file is absent: this mode passes on the visible entries and leaves out ".hidden".
    // Subfolders arrive with their content.
    EXPECT_THAT(tree_of(target), ElementsAre("$(touch PWNED)", "a file.txt", "sub dir", "sub dir/inner.txt"));
    EXPECT_EQ(zpkg_test::read_file(target + "/sub dir/inner.txt"), "I");
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));

    RecordingCommandRunner runner;
    ScopedCommandRunner scoped(runner);
    // The same call again, now just recorded. Every source entry must be an argument of its own,
    // in sorted order after "--", with the target last.
    EXPECT_TRUE(WexoFileUtil::CopyDirectory(F(source), F(target), true, false));
    EXPECT_THAT(runner.calls(), ElementsAre(RecordingCommandRunner::program(
                                    {"cp", "-R", "--", source + "/$(touch PWNED)", source + "/a file.txt",
                                     source + "/sub dir", target})));
}

TEST(WexoFileUtil, CopyDirectoryByFilesCopiesOneLevel) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    const std::string source = dir / "src $(touch PWNED)";
    const std::string target = dir.mkdir("dst \"$(touch PWNED)\"");
    zpkg_test::write_file(source + "/a file.txt", "A");
    zpkg_test::write_file(source + "/.hidden", "H");
    zpkg_test::write_file(source + "/sub $(touch PWNED)/inner.txt", "I");
    // Installed to show that this mode starts no program: the list of calls must still be empty
    // after both copies.
    RecordingCommandRunner runner;
    ScopedCommandRunner scoped(runner);

    EXPECT_TRUE(WexoFileUtil::CopyDirectory(F(source), F(target), false, false));
    // Unlike the command mode, this one takes the hidden file along. The subfolder is made but
    // stays empty, since "inner.txt" lies one level deeper.
    EXPECT_THAT(tree_of(target), ElementsAre(".hidden", "a file.txt", "sub $(touch PWNED)"));
    EXPECT_EQ(zpkg_test::read_file(target + "/a file.txt"), "A");
    // A second copy meets the made subfolder and is fine with it.
    EXPECT_TRUE(WexoFileUtil::CopyDirectory(F(source), F(target), false, false));
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));

    // With the last flag set, the files copied before now stand in the way and the call fails. The
    // calls after it are refused for their arguments: the same folder twice, a missing target, a
    // file as the source and an object without a path.
    EXPECT_FALSE(WexoFileUtil::CopyDirectory(F(source), F(target), false, true));
    EXPECT_FALSE(WexoFileUtil::CopyDirectory(F(source), F(source), false, false));
    EXPECT_FALSE(WexoFileUtil::CopyDirectory(F(source), F(dir / "missing"), false, false));
    EXPECT_FALSE(WexoFileUtil::CopyDirectory(F(source + "/a file.txt"), F(target), false, false));
    EXPECT_FALSE(WexoFileUtil::CopyDirectory(WexoFile(), F(target), false, false));
}

}  // namespace
