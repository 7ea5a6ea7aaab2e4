/*
 * Runs the file helpers against real files, folders and links in scratch folders. Results are
 * checked together with their side effects: the text printed on a refusal, the modes of created
 * folders and the errno of a failed read. Several cases use links, since following one would
 * change the outcome.
 */
#include "yrsa_common_utility/file_utils.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace parcelon;
using zpkg_test::ScratchDir;

namespace {

// Captures standard output for this one call, so a test can tell a refusal that prints its reason
// from one that stays quiet.
bool create_capturing(const std::string& path, DirMode kind, std::string* printed) {
    testing::internal::CaptureStdout();
    bool ok = create_secure_directory(path, kind);
    *printed = testing::internal::GetCapturedStdout();
    return ok;
}

}  // namespace

TEST(CreateSecureDirectory, RefusesFilesAndLinksAndKeepsExistingFolders) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "file", "x");
    std::string real = dir.mkdir("real");
    ::chmod(real.c_str(), 0700);
    ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);

    std::string printed;
    EXPECT_FALSE(create_capturing(dir / "file", DirMode::Public, &printed));
    EXPECT_EQ(printed, "File already exists: " + dir / "file" + "\n");

    EXPECT_FALSE(create_capturing(dir / "link", DirMode::Public, &printed));
    EXPECT_EQ(printed, "Security risk; directory is a symbolic link: " + dir / "link" + "\n");

    EXPECT_TRUE(create_capturing(real, DirMode::Public, &printed));
    EXPECT_EQ(printed, "");
    // The mode 0700 differs from the 0755 of DirMode::Public, so an existing folder is shown to
    // keep its own permissions.
    EXPECT_EQ(zpkg_test::mode_of(real), 0700u);

    // A dangling link is not an existing path; creating through it fails quietly.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    // stat fails on the dangling link, so creation is tried; mkdir then reports that the entry
    // exists, and the second stat fails again.
    EXPECT_FALSE(create_capturing(dir / "dangling", DirMode::Public, &printed));
    EXPECT_EQ(printed, "");
}

TEST(CreateSecureDirectory, CreatesEveryMissingParentInTheKindsMode) {
    // The umask is process-wide and cuts bits from every mkdir. With 022 none of the three modes
    // loses a bit, so the expected values hold whatever the caller's umask was.
    mode_t old = ::umask(022);
    ScratchDir dir;
    struct Case {
        DirMode kind;
        mode_t mode;
    };
    for (auto c : {Case{DirMode::OwnerOnlySticky, 01700}, Case{DirMode::SharedSticky, 01755}, Case{DirMode::Public, 0755}}) {
        // Each kind gets a base folder of its own, so no folder made in an earlier mode is found
        // and kept.
        std::string base = dir / ("k" + std::to_string(static_cast<int>(c.kind)));
        EXPECT_TRUE(create_secure_directory(base + "/a/b/c", c.kind));
        // The empty suffix checks the base folder itself, which was missing too.
        for (const char* sub : {"", "/a", "/a/b", "/a/b/c"}) EXPECT_EQ(zpkg_test::mode_of(base + sub), c.mode) << sub;
    }
    ::umask(old);
}

TEST(IsDirEmpty, ListsOrFails) {
    ScratchDir dir;
    std::string empty = dir.mkdir("empty");
    EXPECT_TRUE(is_dir_empty(empty));
    // A hidden file counts as an entry; only "." and ".." are passed over.
    zpkg_test::write_file(dir / "full/.hidden", "");
    EXPECT_FALSE(is_dir_empty(dir / "full"));
    EXPECT_FALSE(is_dir_empty(dir / "missing"));
}

TEST(ListFilesRecursive, WalksDepthFirstAndNeverIntoLinks) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "x", "");
    zpkg_test::write_file(dir / "sub/y", "");
    zpkg_test::write_file(dir / "sub/deeper/z", "");
    // A link back to the top would make a following walk endless.
    ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "sub/loop").c_str()), 0);
    std::vector<std::filesystem::path> list;
    EXPECT_EQ(list_files_recursive(dir.path(), list), 0);
    std::vector<std::string> names;
    for (auto& p : list) names.push_back(p.lexically_relative(dir.path()).string());
    // The order of a listing depends on the file system, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    // The link appears once as "sub/loop" with nothing below it, and the folders "sub" and
    // "sub/deeper" are not listed themselves.
    EXPECT_EQ(names, (std::vector<std::string>{"sub/deeper/z", "sub/loop", "sub/y", "x"}));

    std::vector<std::filesystem::path> none;
    EXPECT_EQ(list_files_recursive(dir / "missing", none), -1);
    EXPECT_TRUE(none.empty());
}

TEST(FileContainsText, Utf16BothOrdersIgnoringAsciiCase) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool contains;
    };
    // Plain ASCII fails because it has no byte-order mark. The last two cases show that damaged
    // input does not hide a match: one has a byte left over after the last pair, the other starts
    // with the unpaired surrogate D800. That literal needs its length of 4 because it holds a zero
    // byte, and substr(2) drops the second byte-order mark.
    const Case cases[] = {
        {"le upper", zpkg_test::utf16le_with_bom("<Device>USB_NIC</Device>"), true},
        {"le lower", zpkg_test::utf16le_with_bom("<Device>usb_nic</Device>"), true},
        {"be", zpkg_test::utf16be_with_bom("<Device>Usb_Nic</Device>"), true},
        {"le absent", zpkg_test::utf16le_with_bom("<Device>PCIE</Device>"), false},
        {"plain ascii", "<Device>USB_NIC</Device>", false},
        {"odd trailing byte", zpkg_test::utf16le_with_bom("USB_NIC") + "x", true},
        {"lone surrogate then text", std::string("\xFF\xFE\x00\xD8", 4) + zpkg_test::utf16le_with_bom("USB_NIC").substr(2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::write_file(dir / "config.xml", c.bytes);
        auto r = file_contains_text(dir / "config.xml", "USB_NIC");
        // Text that is absent or not UTF-16 is an ordinary "no", not an error; error is set when
        // the file cannot be read, as for the missing file below.
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.contains, c.contains);
    }
    auto missing = file_contains_text(dir / "none.xml", "USB_NIC");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(missing.contains);
}
