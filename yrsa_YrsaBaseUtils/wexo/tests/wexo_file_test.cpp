/*
 * Checks WexoFile first as pure path text and then against real files. The text tests run tables
 * through the getters and editors and need nothing on disk. The later tests query, create, touch
 * and delete below a ScratchDir and look at the disk with separate helpers, so a wrong result and
 * a wrong effect show up apart. Where a bare name or a stray file could land in the working
 * directory, the test first moves that directory into the scratch one.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/working_dir.h"
#include "yrsa_YrsaBaseUtils/wexo/tests/wexo_test_texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

using zpkg_test::ScratchDir;

namespace {

using wexo_test::text;

using wexo_test::F;

using ScopedWorkingDir = zpkg_test::WorkingDirGuard;

TEST(WexoFilePathTexts, Table) {
    struct Case {
        const char* path;
        const char* name;
        const char* parent;
        const char* parentWithSeparator;
        const char* baseName;
        const char* extension;
    };
    // A trailing slash splits the getters: for "/a/b/" the name is still "b", but the parent is
    // "/a/b" and the base name is empty, because those two cut at the last separator. A path
    // without a separator is its own parent. The extension starts after the last dot, so
    // "b.tar.gz" gives "b.tar" and "gz", and ".profile" has an empty base name.
    const Case cases[] = {
        {"", "", "", "", "", ""},
        {"/a/b", "b", "/a", "/a/", "b", ""},
        {"/a/b/", "b", "/a/b", "/a/b/", "", ""},
        {"/", "", "", "/", "", ""},
        {"name", "name", "name", "", "name", ""},
        {"/x.d/readme", "readme", "/x.d", "/x.d/", "readme", ""},
        {"/d/.profile", ".profile", "/d", "/d/", "", "profile"},
        {"/d/b.tar.gz", "b.tar.gz", "/d", "/d/", "b.tar", "gz"},
        {"/d/README", "README", "/d", "/d/", "README", ""},
        {"/d/a.", "a.", "/d", "/d/", "a", ""},
        {"rel/x.txt", "x.txt", "rel", "rel/", "x", "txt"},
    };
    for (const Case& c : cases) {
        WexoFile f = F(c.path);
        EXPECT_EQ(text(f.GetName()), c.name) << c.path;
        EXPECT_EQ(text(f.GetParentPath(false)), c.parent) << c.path;
        EXPECT_EQ(text(f.GetParentPath(true)), c.parentWithSeparator) << c.path;
        EXPECT_EQ(text(f.GetBaseName()), c.baseName) << c.path;
        EXPECT_EQ(text(f.GetExtension()), c.extension) << c.path;
    }
}

TEST(WexoFilePathTexts, ValidityTable) {
    struct Case {
        const char* path;
        bool validName;
        bool validPath;
    };
    // The name check looks at the last component and the path check at the whole text. So
    // "/d/a|b/c" has the valid name "c" in an invalid path, and "/" is a valid path without a
    // name. A colon and a doubled slash pass both checks.
    const Case cases[] = {
        {"", false, false},          {"/d/a?b", false, false}, {"/d/ab", true, true},    {"/d//c", true, true},
        {"/d/a|b/c", true, false},   {"/d/a*b", false, false}, {"/d/a:b", true, true},   {"/", false, true},
        {"/d/a\"b/", false, false},  {"/d<x>/f", true, false}, {"a\\b", false, false},   {"/d/", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(F(c.path).IsValidName(), c.validName) << c.path;
        EXPECT_EQ(F(c.path).HasValidPath(), c.validPath) << c.path;
    }
}

TEST(WexoFilePathChanges, Table) {
    struct Case {
        const char* what;
        std::function<bool(WexoFile&)> change;
        const char* path;
        bool result;
        const char* after;
    };
    // Each helper binds its argument and returns a callable taking just the file, so different
    // editors fit one table column. The captured pointers stay valid because the rows pass string
    // literals.
    auto setExt = [](const char* e) { return [e](WexoFile& f) { return f.SetExtension(WexoString(e)); }; };
    auto setName = [](const char* n) { return [n](WexoFile& f) { return f.SetName(WexoString(n)); }; };
    auto append = [](const char* n) { return [n](WexoFile& f) { return f.AppendName(WexoString(n)); }; };
    auto remove = [](WexoFile& f) { return f.RemoveName(); };
    // SetExtension replaces what follows the last dot, but "/d/a." has nothing there to replace,
    // so ".txt" is added and the result is "/d/a..txt". SetName keeps a trailing slash, while
    // RemoveName drops it along with the name. Removing "/b" leaves an empty path, not "/", and a
    // bare name survives RemoveName although the call reports true.
    const Case cases[] = {
        {"SetExtension", setExt("txt"), "/d/README", true, "/d/README.txt"},
        {"SetExtension", setExt("log"), "/d/a.txt", true, "/d/a.log"},
        {"SetExtension", setExt("txt"), "/d/a.", true, "/d/a..txt"},
        {"SetExtension", setExt("gz"), "/d/b.tar.bz2", true, "/d/b.tar.gz"},
        {"SetExtension", setExt(""), "/d/a.txt", false, "/d/a.txt"},
        {"SetName", setName("b.log"), "/d/a.txt", true, "/d/b.log"},
        {"SetName", setName("c"), "/a/b/", true, "/a/c/"},
        {"SetName", setName("x"), "/", false, "/"},
        {"SetName", setName(""), "/d/a", false, "/d/a"},
        {"SetName", setName("x"), "", false, ""},
        {"AppendName", append("x"), "/d", true, "/d/x"},
        {"AppendName", append("x"), "/d/", true, "/d/x"},
        {"AppendName", append("a:b"), "/d", false, "/d"},
        {"AppendName", append("a%b"), "/d", false, "/d"},
        {"AppendName", append("x"), "", false, ""},
        {"AppendName", append(""), "/d", false, "/d"},
        {"RemoveName", remove, "/a/b", true, "/a"},
        {"RemoveName", remove, "/a/b/", true, "/a"},
        {"RemoveName", remove, "/b", true, ""},
        {"RemoveName", remove, "name", true, "name"},
        {"RemoveName", remove, "", false, ""},
    };
    for (const Case& c : cases) {
        WexoFile f = F(c.path);
        EXPECT_EQ(c.change(f), c.result) << c.what << " on " << c.path;
        // Checked for refused changes too: rows expecting false repeat the original path, so a
        // failed edit must leave the object as it was.
        EXPECT_EQ(text(f.GetPath()), c.after) << c.what << " on " << c.path;
    }
}

TEST(WexoFileQueries, ExistenceSizeAndEmptiness) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "five", "12345");
    zpkg_test::write_file(dir / "none", "");
    zpkg_test::write_file(dir / "full/a", "");
    zpkg_test::write_file(dir / "full/b", "");
    dir.mkdir("empty");

    EXPECT_TRUE(F(dir / "five").Exists());
    EXPECT_TRUE(F(dir / "empty").Exists());
    EXPECT_FALSE(F(dir / "missing").Exists());
    EXPECT_FALSE(WexoFile().Exists());

    EXPECT_EQ(F(dir / "five").GetSize(), 5u);
    // For a directory the size is its number of entries: two empty files give 2, not 0 bytes.
    EXPECT_EQ(F(dir / "full").GetSize(), 2u);
    EXPECT_EQ(F(dir / "missing").GetSize(), 0u);

    EXPECT_FALSE(F(dir / "five").IsEmpty());
    EXPECT_TRUE(F(dir / "none").IsEmpty());
    // A missing file counts as empty, yet an object without a path does not, so neither answer
    // tells whether something exists.
    EXPECT_TRUE(F(dir / "missing").IsEmpty());
    EXPECT_TRUE(F(dir / "empty").IsEmpty());
    EXPECT_FALSE(F(dir / "full").IsEmpty());
    EXPECT_FALSE(WexoFile().IsEmpty());

    EXPECT_TRUE(F(dir / "five").SetBool(WexoFile::WexoFileArchive, true));
    // The hidden flag is refused even on an existing file, while the archive flag is accepted
    // there and fails just for the missing one.
    EXPECT_FALSE(F(dir / "five").SetBool(WexoFile::WexoFileHidden, true));
    EXPECT_FALSE(F(dir / "missing").SetBool(WexoFile::WexoFileArchive, true));
    EXPECT_TRUE(F(dir / "five") == F(dir / "five"));
    EXPECT_TRUE(F(dir / "five") != F(dir / "FIVE"));
}

TEST(WexoFileQueries, ParentExists) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    dir.mkdir("sub");
    EXPECT_TRUE(F(dir / "sub/new").ParentExists());
    // GetParentPath(false) would give "sub/new" for this text, which does not exist, so
    // ParentExists() has to look past the trailing slash.
    EXPECT_TRUE(F(dir / "sub/new/").ParentExists());
    EXPECT_FALSE(F(dir / "gone/new").ParentExists());
    EXPECT_TRUE(F("bare-name").ParentExists());  // the working folder holds it
    EXPECT_TRUE(F("/name-under-root").ParentExists());
    EXPECT_FALSE(F("/").ParentExists());
    EXPECT_FALSE(WexoFile().ParentExists());
}

TEST(WexoFileActions, MakeDirectory) {
    ScratchDir dir;
    // The 0755 expected below depends on the umask, which belongs to the whole process, so it is
    // fixed here and put back at the end. The checks in between are EXPECTs, which let the test
    // run on to that last line after a failure.
    mode_t previous = ::umask(022);
    WexoFile deep = F(dir / "x/y/z");
    EXPECT_FALSE(F(dir / "x/y/z").MakeDirectory(false));
    EXPECT_TRUE(deep.MakeDirectory(true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));
    EXPECT_EQ(zpkg_test::mode_of(dir / "x/y"), 0755u);
    // An existing directory gives false with either flag, so false does not mean that the
    // directory is absent.
    EXPECT_FALSE(deep.MakeDirectory(true));
    EXPECT_FALSE(deep.MakeDirectory(false));

    EXPECT_TRUE(F(dir / "x/one").MakeDirectory(false));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "x/one"));
    EXPECT_TRUE(F(dir / "p/q/").MakeDirectory(true));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "p/q"));

    // A level that exists as a file stops the walk.
    zpkg_test::write_file(dir / "file", "x");
    EXPECT_FALSE(F(dir / "file/sub").MakeDirectory(true));
    EXPECT_FALSE(WexoFile().MakeDirectory(true));
    ::umask(previous);
}

TEST(WexoFileActions, Create) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    zpkg_test::write_file(dir / "existing", "content");

    EXPECT_FALSE(F(dir / "existing").Create(false));
    EXPECT_EQ(zpkg_test::read_file(dir / "existing"), "content");
    // The flag does two jobs: here it empties an existing file, and further down it makes the
    // missing folders of a new one.
    EXPECT_TRUE(F(dir / "existing").Create(true));
    EXPECT_EQ(zpkg_test::read_file(dir / "existing"), "");

    EXPECT_TRUE(F(dir / "fresh").Create(false));
    EXPECT_TRUE(zpkg_test::exists(dir / "fresh"));
    EXPECT_FALSE(F(dir / "a/b/c.txt").Create(false));
    // The refused call must not leave a half-made folder chain behind.
    EXPECT_FALSE(zpkg_test::exists(dir / "a"));
    EXPECT_TRUE(F(dir / "a/b/c.txt").Create(true));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a/b/c.txt"));

    // A bare name is made in the working folder, as a file.
    EXPECT_TRUE(F("bare.txt").Create(true));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "bare.txt"));
    EXPECT_FALSE(WexoFile().Create(true));
}

TEST(WexoFileActions, TouchUpdatesTimesOfFilesOnlyAndRunsNoShell) {
    ScratchDir dir;
    ScopedWorkingDir cwd(dir.path());
    // Run through a shell, this name would create PWNED or PWNED2 in the working directory, and
    // split at its blanks it would create "a". The checks below look for all three.
    const std::string hostile = dir / "a b $(touch PWNED);touch PWNED2";
    zpkg_test::write_file(hostile, "x");
    // Both times are set back to 1000 seconds after the epoch, so a successful touch shows as a
    // larger value without any waiting.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, hostile.c_str(), old, 0), 0);

    EXPECT_TRUE(F(hostile).Touch());
    struct stat info {};
    ASSERT_EQ(::stat(hostile.c_str(), &info), 0);
    EXPECT_GT(info.st_mtime, 1000);
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED2"));
    EXPECT_FALSE(zpkg_test::exists(dir / "a"));

    // Unlike the touch command, a missing file is not created, and a directory is refused.
    EXPECT_FALSE(F(dir / "missing").Touch());
    EXPECT_FALSE(zpkg_test::exists(dir / "missing"));
    EXPECT_FALSE(F(dir.path()).Touch());
    EXPECT_FALSE(WexoFile().Touch());
}

TEST(WexoFileActions, DeleteRemovesFilesAndEmptiesDirectories) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "f", "x");
    zpkg_test::write_file(dir / "d/inner", "x");
    zpkg_test::write_file(dir / "d/sub/deep", "x");

    EXPECT_TRUE(F(dir / "f").Delete());
    EXPECT_FALSE(zpkg_test::exists(dir / "f"));
    // Deleting again fails because nothing is left to remove.
    EXPECT_FALSE(F(dir / "f").Delete());

    // A directory loses its files (not its non-empty subfolders) and stays itself; the result says not done.
    EXPECT_FALSE(F(dir / "d").Delete());
    EXPECT_FALSE(zpkg_test::exists(dir / "d/inner"));
    EXPECT_TRUE(zpkg_test::exists(dir / "d/sub/deep"));
    EXPECT_FALSE(WexoFile().Delete());
}

}  // namespace
