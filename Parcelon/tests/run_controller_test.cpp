// The run's record built from package.xml and PIEInfo.txt as the payload archive carries them, read in-process
// from crafted packages through the package-file record.
#include "Parcelon/run_controller.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scoped_package_file.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"

#include <gtest/gtest.h>

using namespace parcelon;
using namespace zpkg_test;

namespace {

PackageXml two_device_package() {
    PackageXml p;
    p.devices.push_back(DeviceXml("104106").display("Drive A").pci({"0A54", "4002", "8086", "1028"}));
    p.devices.push_back(DeviceXml("104107").display("Drive B").pci({"0A55", "4003", "8086", "1028"}));
    return p;
}

// Any executable serves as the part before the archive: the reader finds the archive from the end of the file.
constexpr const char* kSmallExecutable = "/bin/true";

// Builds a package with the given members and reads it into a fresh controller.
RunController read_package(const ScratchDir& scratch, const std::vector<CraftedMember>& members) {
    write_crafted_package(kSmallExecutable, members, scratch / "PKG.BIN");
    ScopedPackageFile package(scratch / "PKG.BIN");
    RunController controller;
    // Left-overs of an earlier run must not survive the reading.
    controller.payload_files = {"stale"};
    controller.extraction_folder = "/tmp/stale";
    controller.extraction_done = true;
    parse_package_xml(controller);
    EXPECT_TRUE(controller.payload_files.empty());
    EXPECT_TRUE(controller.extraction_folder.empty());
    EXPECT_FALSE(controller.extraction_done);
    return controller;
}

class RunControllerRead : public testing::Test {
protected:
    void SetUp() override { reset_identity_bridge(); }
    ScratchDir scratch_;
};

}  // namespace

TEST_F(RunControllerRead, PackageXmlDecodesByItsByteOrderMark) {
    const std::string doc = two_device_package().document();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"little-endian", utf16le_with_bom(doc)},
        {"big-endian", utf16be_with_bom(doc)},
        // An odd last byte is dropped, the rest still reads.
        {"odd trailing byte", utf16le_with_bom(doc) + std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunController controller = read_package(
            scratch_, {{.name = "package.xml", .data = c.bytes}, {.name = "PIEInfo.txt", .data = "PIE 1.0\n"}});
        EXPECT_TRUE(controller.package.is_populated);
        EXPECT_EQ(controller.package.release_id, "K7P2M");
        ASSERT_EQ(controller.package.devices.size(), 2u);
        EXPECT_EQ(controller.package.component_type, "FRMW");
        EXPECT_EQ(controller.pieinfo_text, "PIE 1.0\n");
    }
}

TEST_F(RunControllerRead, UnreadableMembersLeaveDefaults) {
    const std::string good = utf16le_with_bom(two_device_package().document());
    // U+D800 with no low half after it.
    std::string unpaired = good.substr(0, good.size() - 2) + std::string("\x00\xD8", 2) + good.substr(good.size() - 2);
    struct Case {
        const char* what;
        std::vector<CraftedMember> members;
        bool package_read;
        std::string pieinfo;
    };
    const Case cases[] = {
        {"no members", {{.name = "Version.txt", .data = "1"}}, false, ""},
        {"PIEInfo.txt not UTF-8", {{.name = "package.xml", .data = good}, {.name = "PIEInfo.txt", .data = "ok\xff"}},
         true, ""},
        // The packing's conversion skipped: every character pair reads as one that is no markup.
        {"package.xml left in UTF-8",
         {{.name = "package.xml", .data = two_device_package().document()}, {.name = "PIEInfo.txt", .data = "kept"}},
         false, "kept"},
        {"package.xml with an unpaired surrogate",
         {{.name = "package.xml", .data = unpaired}, {.name = "PIEInfo.txt", .data = "kept"}}, false, "kept"},
        {"damaged package.xml data",
         {{.name = "package.xml", .data = good, .damage_data = true}, {.name = "PIEInfo.txt", .data = "kept"}},
         false, "kept"},
        // Member names match exactly.
        {"names in other case", {{.name = "Package.xml", .data = good}, {.name = "pieinfo.txt", .data = "x"}}, false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunController controller = read_package(scratch_, c.members);
        EXPECT_EQ(controller.package.is_populated, c.package_read);
        if (!c.package_read) {
            EXPECT_EQ(controller.package, PackageModel{});
        }
        EXPECT_EQ(controller.pieinfo_text, c.pieinfo);
    }
}

TEST_F(RunControllerRead, NoPackageFileOrNoArchiveGivesTheDefaultRecord) {
    // The package file not open at all.
    RunController controller;
    controller.pieinfo_text = "stale";
    parse_package_xml(controller);
    EXPECT_EQ(controller.package, PackageModel{});
    EXPECT_EQ(controller.pieinfo_text, "");

    // An executable without a payload behind it.
    write_file(scratch_ / "plain", read_file(kSmallExecutable));
    ScopedPackageFile package(scratch_ / "plain");
    parse_package_xml(controller);
    EXPECT_EQ(controller.package, PackageModel{});
    EXPECT_EQ(controller.pieinfo_text, "");
}
