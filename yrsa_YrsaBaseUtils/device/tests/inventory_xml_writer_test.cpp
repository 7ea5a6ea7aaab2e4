/*
 * Checks the inventory document in two ways: byte for byte against a table of record lists, and
 * value by value after parsing it back. A table case pairs a function that fills a RecordList with
 * the document expected for it. Both kinds of test go through writeInventory, so they judge the
 * finished file and not only the writer's return value. Expected documents are put together from a
 * head, entries and a tail, which pin down the writer's uneven spacing.
 */
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/device/tests/document_checks.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using device_test::RecordList;

namespace {

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)";
const std::string kTail = "</SVMInventory>";

// The sample drive's entry with another display and enumeration text, as the inventory spaces it.
std::string driveEntry(const std::string& displayAndEnum) {
    // The argument starts inside the open display quote, so it must bring the closing quote and
    // the blank before the bracket. For example, first" followed by a blank gives display="first"
    // and no enum attribute. The text goes in as it is, so markup must already be escaped.
    return R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c"  display=")" +
           displayAndEnum + R"(><Application componentType="FRMW"  version="2.0.1"  display="MODEL 1600"/></Device>)";
}

// Both arguments go in unescaped. The blanks around the equals sign differ from those in the
// update document's failure entry and matter to the byte comparison.
std::string failureEntry(const std::string& id, const std::string& text) {
    return R"(<SPStatus result ="false" ><Message id=")" + id + R"(" >)" + text + "</Message></SPStatus>";
}

// Writes the document for the records to a file the way the inventory driver does (writer deleted afterwards).
std::string writeInventory(const zpkg_test::ScratchDir& dir, const RecordList& records) {
    auto writer = std::make_unique<CInventoryXMLWriter>();
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(writer->GetXML(records.list(), dir / "inv.xml"));
    // Destroyed before the file is read, so output held back until destruction would be included.
    writer.reset();
    return zpkg_test::read_file(dir / "inv.xml");
}

// The function receives an empty list. std::function lets a case use either a lambda or one of the
// shared builders.
struct InventoryCase {
    const char* name;
    std::function<void(RecordList&)> build;
    std::string document;
};

void PrintTo(const InventoryCase& c, std::ostream* os) { *os << c.name; }

class InventoryDocument : public ::testing::TestWithParam<InventoryCase> {
protected:
    zpkg_test::ScratchDir dir;
};

TEST_P(InventoryDocument, IsWrittenByteForByte) {
    RecordList records;
    GetParam().build(records);
    const std::string written = writeInventory(dir, records);
    EXPECT_EQ(written, GetParam().document);
    // A byte match alone would also pass if the expected text were itself malformed, so xmllint
    // judges the file separately.
    EXPECT_EQ(device_test::xmllintComplaints(dir / "inv.xml"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryDocument,
    ::testing::Values(
        InventoryCase{"EmptyList", [](RecordList&) {}, device_test::kEmptyInventory},
        InventoryCase{"DriveWithEnumIdThenFailedRecord", device_test::buildSampleInventory,
                      device_test::kSampleInventory},
        InventoryCase{"DriveWithoutEnumIdEndsItsStartTagAfterTheDisplay",
                      [](RecordList& r) { device_test::addSampleDrive(r).setEnumId(""); },
                      kHead + driveEntry(R"(Ent NVMe E3.s 1.6TB" )") + kTail},
        InventoryCase{"NumbersGiveBareLowerCaseIds",
                      [](RecordList& r) {
                          // The arguments are device, subsystem device, vendor and subsystem
                          // vendor, while the document puts the vendor first. Ids are lower-case
                          // hex without prefix or padding: 0x0A12 becomes a12 and 0 becomes 0.
                          CDeviceInfo& d = device_test::addSampleDrive(r);
                          d.setPCIInfo(0x0A12, 0x221C, 0x144D, 0);
                          d.setEnumId("");
                      },
                      kHead +
                          R"(<Device  vendorID="144d" deviceID="a12" subVendorID="0" subDeviceID="221c"  display="Ent NVMe E3.s 1.6TB" >)"
                          R"(<Application componentType="FRMW"  version="2.0.1"  display="MODEL 1600"/></Device>)" +
                          kTail},
        InventoryCase{"NonPCIDeviceUsesSingleBlanks",
                      [](RecordList& r) {
                          // This type is identified by componentID instead of the four PCI ids.
                          // The record's display goes on Device and its device name on
                          // Application, as for a drive.
                          CDeviceInfo& d = r.add();
                          d.setDeviceType(DEVICE_TYPE_NON_PCI);
                          d.setStatus(0);
                          d.setComponentID("25227");
                          d.setDisplay("Backplane");
                          d.setComponentType("FRMW");
                          d.setVersion("4.35");
                          d.setDeviceName("BP");
                          d.setEnumId("E1");
                      },
                      kHead +
                          R"(<Device  componentID="25227" display="Backplane" enum = "E1" >)"
                          R"(<Application componentType="FRMW" version="4.35" display="BP"/></Device>)" +
                          kTail},
        InventoryCase{"SuccessfulRecordWithoutDeviceTypeLeavesNoTrace",
                      [](RecordList& r) {
                          // Neither a record with no type set nor one with a type the writer does
                          // not handle adds an element, so the result equals that of an empty
                          // list.
                          r.add().setStatus(0);
                          CDeviceInfo& odd = r.add();
                          odd.setStatus(0);
                          odd.setDeviceType(static_cast<eDeviceType>(7));
                      },
                      device_test::kEmptyInventory},
        InventoryCase{"EveryNonZeroStatusOfAnyTypeGivesAFailureEntry",
                      [](RecordList& r) {
                          // Status is left untouched here, and the record still counts as failed:
                          // success has to be set explicitly. The last record shows that a
                          // non-zero status outweighs a complete PCI drive, which becomes a
                          // failure entry with empty text. The ids stay 0 for status 1 and 2
                          // alike, because the message id is a separate field.
                          r.add().setErrorMsg("never set");
                          device_test::addFailure(r, "adapter", 1);
                          device_test::addFailure(r, "run", 2);
                          device_test::addSampleDrive(r).setStatus(1);
                      },
                      kHead + failureEntry("0", "never set") + failureEntry("0", "adapter") +
                          failureEntry("0", "run") + failureEntry("0", "") + kTail},
        InventoryCase{"RecordsKeepListOrderWithFailuresInPlace",
                      [](RecordList& r) {
                          // The failure entry stays between its neighbours and is not gathered at
                          // the end. Its id is printed with the sign.
                          device_test::addSampleDrive(r).setDisplay("first");
                          CDeviceInfo& f = device_test::addFailure(r, "middle", 1);
                          f.setMessageID(-3);
                          device_test::addSampleDrive(r).setDisplay("last");
                      },
                      kHead + driveEntry(R"(first" enum = "Serial Number: S4ABC123" )") + failureEntry("-3", "middle") +
                          driveEntry(R"(last" enum = "Serial Number: S4ABC123" )") + kTail},
        InventoryCase{"MarkupInDriveValuesIsEscaped",
                      [](RecordList& r) {
                          // Covers the five predefined XML entities. The version 1"2 must become
                          // 1&quot;2, or its quote would end the attribute. The failure text
                          // imitates closing tags, which would end the document early if written
                          // raw.
                          CDeviceInfo& d = device_test::addSampleDrive(r);
                          d.setDeviceName("A&B <x>");
                          d.setVersion("1\"2");
                          d.setEnumId("Serial Number: 'S<1>'");
                          device_test::addFailure(r, "x</Message></SPStatus></SVMInventory>", 1);
                      },
                      kHead +
                          R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c"  display="Ent NVMe E3.s 1.6TB" enum = "Serial Number: &apos;S&lt;1&gt;&apos;" >)"
                          R"(<Application componentType="FRMW"  version="1&quot;2"  display="A&amp;B &lt;x&gt;"/></Device>)" +
                          failureEntry("0", "x&lt;/Message&gt;&lt;/SPStatus&gt;&lt;/SVMInventory&gt;") + kTail}),
    [](const auto& info) { return std::string(info.param.name); });

// The package executable reads the inventory with libxml2; a drive's odd model name must come back as the drive
// reported it and must not cost the drives listed after it.
TEST(InventoryDocumentReadBack, DriveValuesComeBackAsReportedAndLaterDrivesSurvive) {
    zpkg_test::ScratchDir dir;
    RecordList records;
    // The list order is drive, failure, drive, non-PCI device. XPath counts Device elements
    // separately from SPStatus, so Device[2] below is the third record and Device[3] the fourth.
    CDeviceInfo& odd = device_test::addSampleDrive(records);
    odd.setDeviceName("A&B <x>");
    odd.setDisplay("Q\"uote' & <disp>");
    // The tab is deliberate. An XML parser turns a literal tab in an attribute value into a blank,
    // so it comes back as a tab only if it was written as a character reference.
    odd.setEnumId("Serial Number: S/N<&>\t1");
    odd.setVersion("v<1>");
    device_test::addFailure(records, "bad & <worse>", 1);
    device_test::addSampleDrive(records).setDeviceName("LATER DRIVE");
    CDeviceInfo& nonPci = records.add();
    nonPci.setDeviceType(DEVICE_TYPE_NON_PCI);
    nonPci.setStatus(0);
    // The other texts of this record are left unset; the id alone is checked, for escaping in the
    // non-PCI branch.
    nonPci.setComponentID("1&2");

    const std::string doc = writeInventory(dir, records);
    EXPECT_EQ(device_test::xmllintComplaints(dir / "inv.xml"), "");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[1]/Application/@display"), "A&B <x>");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[1]/Application/@version"), "v<1>");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[1]/@display"), "Q\"uote' & <disp>");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[1]/@enum"), "Serial Number: S/N<&>\t1");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/SPStatus[@result='false']/Message"), "bad & <worse>");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[2]/Application/@display"), "LATER DRIVE");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMInventory/Device[3]/@componentID"), "1&2");
    // Shows that no value broke out of its element and added or swallowed a neighbour. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(device_test::rootChildren(doc),
              (std::vector<std::string>{"Device", "SPStatus", "Device", "Device"}));
}

}  // namespace
