/*
 * Checks that a package description read from a UTF-16 file gives the same model as its decoded
 * text, and that unusable files end in an error with an empty model. The fixture tests write bytes
 * into a scratch directory, call read_package_xml in this process and compare the error and the
 * model it returns. The last test runs the package as a separate process, hands it its inputs
 * through files named in environment variables, and judges it by its output and logged lines.
 */
#include "yrsa_context_evaluator/package_loader.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// As the payload's package.xml starts: a declaration naming UTF-16, which the decoded text no longer is.
const std::string kUtf16Package =
    "<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
    "<SoftwareComponent schemaVersion=\"2.0\" zorvVersion=\"2.1.0A\" vendorVersion=\"2.1.0\" size=\"77\">\r\n"
    "  <Name><Display lang=\"en\"><![CDATA[Zorv NVMe SSD firmware \xE2\x80\x94 \xF0\x9F\x94\xA7]]></Display></Name>\r\n"
    "  <SupportedDevices><Device componentID=\"104106\">\r\n"
    "    <Display lang=\"en\"><![CDATA[Zorv Varnak NVMe P5620]]></Display>\r\n"
    "    <PCIInfo deviceID=\"A8\" subDeviceID=\"2C\" subVendorID=\"1d\" vendorID=\"14\"/>\r\n"
    "  </Device></SupportedDevices>\r\n"
    "</SoftwareComponent>\r\n";

class PackageLoader : public testing::Test {
protected:
    // The absent controller: the IPMI library does not start, so nothing is stored and no text is rebranded.
    void SetUp() override { reset_identity_bridge(); }
    // GoogleTest builds a new fixture object for each test, so no test works in the ScratchDir of
    // another, although several write a file named package.xml.
    ScratchDir scratch;
};

}  // namespace

// Comparing the two loads with each other is not enough, since both could be wrong in the same
// way. The comparison with parse_package_xml_text, which gets the text without any UTF-16 step,
// ties both to the right result.
TEST_F(PackageLoader, LittleAndBigEndianFilesGiveTheSameModel) {
    write_file(scratch / "le.xml", utf16le_with_bom(kUtf16Package));
    write_file(scratch / "be.xml", utf16be_with_bom(kUtf16Package));
    PackageXmlLoad le = read_package_xml(scratch / "le.xml");
    PackageXmlLoad be = read_package_xml(scratch / "be.xml");
    ASSERT_TRUE(le.ok()) << le.error;
    ASSERT_TRUE(be.ok()) << be.error;
    EXPECT_TRUE(le.model.is_populated);
    EXPECT_EQ(le.model, be.model);
    EXPECT_EQ(le.model, parse_package_xml_text(kUtf16Package));
    // The dash takes one UTF-16 unit, but the last character lies above U+FFFF and is stored as
    // the pair D83D DD27. The decoder has to join the pair to give back these four UTF-8 bytes.
    EXPECT_EQ(le.model.name, "Zorv NVMe SSD firmware \xE2\x80\x94 \xF0\x9F\x94\xA7");
    EXPECT_EQ(le.model.zorv_version, "2.1.0A");
    EXPECT_EQ(le.model.size, 77u);
    ASSERT_EQ(le.model.devices.size(), 1u);
    // The values stand in the order of the PciInfo fields (device, vendor, subsystem device,
    // subsystem vendor), not in the order of the attributes in the XML.
    EXPECT_EQ(le.model.devices[0].pci_infos, (std::vector<PciInfo>{{"0xa8", "0x14", "0x2c", "0x1d"}}));
}

// Not an error: the bytes, taken two at a time, are still valid UTF-16 units, but they spell no
// known root element. The text has an even number of bytes, which keeps it clear of the odd-length
// error.
TEST_F(PackageLoader, Utf8FileReadsAsNoPackageDescription) {
    write_file(scratch / "package.xml", kUtf16Package);
    PackageXmlLoad load = read_package_xml(scratch / "package.xml");
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_FALSE(load.model.is_populated);
}

TEST_F(PackageLoader, FilesThatAreNotUtf16TextAreErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    // The surrogate case ends in the bytes 3D D8, the little-endian unit D83D: the first half of a
    // pair with nothing after it.
    const Case cases[] = {
        {"one byte", "<", "too short"},
        {"empty", "", "too short"},
        {"odd length", utf16le_with_bom(kUtf16Package) + "x", "odd"},
        {"unpaired surrogate", utf16le_with_bom("<a/>") + std::string("\x3D\xD8", 2), "unpaired surrogate"},
    };
    for (const auto& c : cases) {
        write_file(scratch / "package.xml", c.bytes);
        PackageXmlLoad load = read_package_xml(scratch / "package.xml");
        EXPECT_FALSE(load.ok()) << c.name;
        EXPECT_NE(load.error.find(c.says), std::string::npos) << c.name << ": " << load.error;
        EXPECT_NE(load.error.find(scratch / "package.xml"), std::string::npos) << load.error;
        // A failed load carries the default model, so a caller never sees half a package next to
        // an error.
        EXPECT_EQ(load.model, PackageModel{}) << c.name;
    }
    PackageXmlLoad missing = read_package_xml(scratch / "absent.xml");
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos) << missing.error;
}

TEST_F(PackageLoader, AbsentControllerLeavesTextsAsTheyAre) {
    write_file(scratch / "package.xml", utf16le_with_bom(kUtf16Package));
    PackageXmlLoad load = read_package_xml(scratch / "package.xml");
    ASSERT_TRUE(load.ok());
    ASSERT_EQ(load.model.devices.size(), 1u);
    EXPECT_EQ(load.model.devices[0].display[0].cdata, "Zorv Varnak NVMe P5620");
    // Each reading asks again, as nothing could be stored.
    read_package_xml(scratch / "package.xml");
    // One call for each of the two readings. Had the first failure been remembered, the count
    // would be 1.
    auto calls = identity_bridge_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InitIPMILibrary"), 2);
}

// On a rebranded server the loaders see the text after the rebrand step, with the step's lines in the log.
TEST(PackageLoaderRun, RebrandedServerGetsRebrandedModel) {
    ScratchDir scratch;
    IdentityBridgeScript script;
    script.ipmi_available = true;
    script.pm_status = 3;
    script.default_product_name = "PowerBox";
    script.product_name = "Acme Box";
    script.manufacturer = "Acme";
    // The bridge answers travel in a file because the run is another process, which cannot see
    // objects set up in this one.
    write_file(scratch / "bridge.txt", identity_bridge_script_text(script));
    write_file(scratch / "package.xml", utf16be_with_bom(kUtf16Package));
    write_file(scratch / "text.xml", kUtf16Package);

    PackageRun run;
    run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                         "ZPKG_PROBE_PACKAGE_XML=" + (scratch / "package.xml"),
                         "ZPKG_PROBE_PACKAGE_TEXT=" + (scratch / "text.xml")};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("package_xml: populated=1 name=Acme NVMe SSD firmware \xE2\x80\x94 \xF0\x9F\x94\xA7 devices=1\n"),
              std::string::npos)
        << r.out;
    // The text route gets the same rebranding as the file route, though it skips the UTF-16 file.
    EXPECT_NE(r.out.find("package_text: populated=1 name=Acme NVMe SSD firmware"), std::string::npos) << r.out;
    auto texts = logged_texts(r);
    // The match is on the whole text, so the leading space counts. The next two logged texts must
    // follow directly, with no other line between them.
    auto start = std::find(texts.begin(), texts.end(), " update_brand_details start");
    ASSERT_NE(start, texts.end());
    ASSERT_NE(start + 1, texts.end());
    EXPECT_EQ(start[1], "PM data available.");
    EXPECT_EQ(start[2], " update_brand_details end");
}
