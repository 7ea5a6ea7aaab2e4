/*
 * Builds lists of device records, has CUpdateXMLWriter write them to update.xml in a scratch
 * directory, and checks the resulting file in two ways. The parameterised cases pair a function
 * that fills a RecordList with the exact text expected, so spacing and element order count as well
 * as content. The read-back test instead queries the document with XPath, where values must come
 * back unescaped. Both go through writeUpdate and then run xmllint on the file it left behind.
 */
#include "yrsa_YrsaBaseUtils/device/update_xml_writer.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/device/tests/document_checks.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using device_test::RecordList;

namespace {

// The declaration and the root tag stand next to each other with no line break, because the writer
// puts the whole document on one line.
const std::string kExecutionHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)";
const std::string kExecutionTail = "</SVMExecution>";
const std::string kReboot = "<RebootRequired>1</RebootRequired>";

// The sample drive's entry with the given display, result and message, as the update document spaces it.
std::string driveEntry(const std::string& display, const std::string& result, const std::string& message) {
    // The double space after "Device" and the blanks around some equals signs are part of the
    // expected bytes. Arguments go in unescaped, so a case whose values contain markup has to
    // spell out its document itself, as MarkupInValuesIsEscaped does.
    return R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display=")" + display +
           R"(" enum = "Serial Number: S4ABC123" ><Application componentType="FRMW" version="2.0.1" display="MODEL 1600" >)"
           R"(<SPStatus result = ")" +
           result + R"(" ><Message id="0" >)" + message + "</Message></SPStatus></Application></Device>";
}

// A top-level SPStatus stands for a failure, so the result is fixed at "false" and just the
// message id and text vary. The text goes in unescaped here too.
std::string executionFailureEntry(const std::string& id, const std::string& text) {
    return R"(<SPStatus result = "false" ><Message id=")" + id + R"(" >)" + text + "</Message></SPStatus>";
}

// A status of 0 means the update succeeded and any other value means it failed. The returned
// reference lets a case change the stored record further, as the markup case does with the device
// name.
CDeviceInfo& addDrive(RecordList& r, const std::string& display, int32_t status, bool reboot,
                      const std::string& message = "") {
    CDeviceInfo& d = device_test::addSampleDrive(r);
    d.setDisplay(display);
    d.setStatus(status);
    d.setRebootRequired(reboot);
    d.setErrorMsg(message);
    return d;
}

// Sets a component ID where a PCI drive would have its vendor and device IDs. The message id is
// not set, and the expected documents rely on it being 0.
CDeviceInfo& addNonPCI(RecordList& r, int32_t status, bool reboot) {
    CDeviceInfo& d = r.add();
    d.setDeviceType(DEVICE_TYPE_NON_PCI);
    d.setStatus(status);
    d.setRebootRequired(reboot);
    d.setComponentID("25227");
    d.setDisplay("Backplane");
    d.setComponentType("FRMW");
    d.setVersion("4.35");
    d.setDeviceName("BP");
    d.setErrorMsg("bp message");
    return d;
}

// Writes the document for the records to a file the way the update driver does (writer deleted afterwards).
std::string writeUpdate(const zpkg_test::ScratchDir& dir, const RecordList& records) {
    auto writer = std::make_unique<CUpdateXMLWriter>();
    // EXPECT_TRUE lets the function go on after a failed write, so the caller's comparison still
    // shows what reached the file; an ASSERT macro cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(writer->GetXML(records.list(), dir / "update.xml"));
    writer.reset();
    return zpkg_test::read_file(dir / "update.xml");
}

// The name becomes the last part of the test's name, so it must be unique and made of letters and
// digits. The build function runs inside the test body, which gives each case its own fresh
// records.
struct UpdateCase {
    const char* name;
    std::function<void(RecordList&)> build;
    std::string document;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UpdateCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateDocument : public ::testing::TestWithParam<UpdateCase> {
protected:
    // GoogleTest constructs a new fixture for each case, so cases that write the same file name do
    // not meet in one directory.
    zpkg_test::ScratchDir dir;
};

TEST_P(UpdateDocument, IsWrittenByteForByte) {
    RecordList records;
    GetParam().build(records);
    EXPECT_EQ(writeUpdate(dir, records), GetParam().document);
    // Needs the file that writeUpdate has just made. It also catches an expected text that is
    // itself malformed, which the byte comparison alone would accept.
    EXPECT_EQ(device_test::xmllintComplaints(dir / "update.xml"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateDocument,
    ::testing::Values(
        UpdateCase{"EmptyListSaysDeviceNotFound", [](RecordList&) {}, device_test::kDeviceNotFound},
        UpdateCase{"DriveUpdatedNeedingReboot", device_test::buildSampleUpdate, device_test::kSampleUpdate},
        UpdateCase{"DriveUpdatedWithoutRebootHasNoRebootElement",
                   [](RecordList& r) { addDrive(r, "D", 0, false, "ok"); },
                   kExecutionHead + driveEntry("D", "true", "ok") + kExecutionTail},
        UpdateCase{"FailedDriveWithRebootFlagKeepsItsEntryAndAsksNoReboot",
                   [](RecordList& r) { addDrive(r, "D", 1, true, "flash failed"); },
                   kExecutionHead + driveEntry("D", "false", "flash failed") + kExecutionTail},
        UpdateCase{"OneRebootElementAfterAllDevices",
                   [](RecordList& r) {
                       // The first drive needs no reboot and the next two do: the flag must be
                       // picked up after a false one, and two requests must still give one
                       // element.
                       addDrive(r, "one", 0, false);
                       addDrive(r, "two", 0, true);
                       addDrive(r, "three", 0, true);
                   },
                   kExecutionHead + driveEntry("one", "true", "") + driveEntry("two", "true", "") +
                       driveEntry("three", "true", "") + kReboot + kExecutionTail},
        UpdateCase{
            "NonPCIDeviceUpdatedNeedingReboot", [](RecordList& r) { addNonPCI(r, 0, true); },
            kExecutionHead +
                R"(<Device  componentID="25227" display="Backplane" >)"
                R"(<Application componentType="FRMW" version="4.35" display="BP" >)"
                R"(<SPStatus result = "true" ><Message id="0" >bp message</Message></SPStatus></Application></Device>)" +
                kReboot + kExecutionTail},
        UpdateCase{"FailedNonPCIDeviceWithRebootFlagIsATopLevelFailure", [](RecordList& r) { addNonPCI(r, 1, true); },
                   kExecutionHead + executionFailureEntry("0", "bp message") + kExecutionTail},
        UpdateCase{"WholeRunFailedGivesOnlyFailureEntries",
                   [](RecordList& r) {
                       device_test::addFailure(r, "Update failed");
                       // A record with no status set has to count as failed, and its empty message
                       // must still produce an entry with an empty Message.
                       r.add().setErrorMsg("");
                   },
                   kExecutionHead + executionFailureEntry("0", "Update failed") + executionFailureEntry("0", "") +
                       kExecutionTail},
        UpdateCase{"SuccessfulRecordWithoutDeviceTypeLeavesNoTrace",
                   [](RecordList& r) {
                       // With status 0 and no device type the record matches none of the writer's
                       // branches, so its reboot flag is not read either.
                       CDeviceInfo& none = r.add();
                       none.setStatus(0);
                       none.setRebootRequired(true);
                   },
                   kExecutionHead + kExecutionTail},
        UpdateCase{"RecordsKeepListOrderRebootLast",
                   [](RecordList& r) {
                       // The reboot request comes from the first record, yet its element must
                       // follow the last one. Message id 4 and status 2 show that the record's own
                       // id is written and that failure is not limited to status 1.
                       addDrive(r, "first", 0, true, "done");
                       device_test::addFailure(r, "middle").setMessageID(4);
                       addDrive(r, "last", 2, false, "failed");
                   },
                   kExecutionHead + driveEntry("first", "true", "done") + executionFailureEntry("4", "middle") +
                       driveEntry("last", "false", "failed") + kReboot + kExecutionTail},
        UpdateCase{
            "MarkupInValuesIsEscaped",
            [](RecordList& r) {
                // Covers the three places where these values land: the Device display, the
                // Application display and the message text.
                CDeviceInfo& d = addDrive(r, "A&B <x>", 0, false, "done <ok> & \"fine\"");
                d.setDeviceName("M'1");
            },
            kExecutionHead +
                R"(<Device  vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="A&amp;B &lt;x&gt;" enum = "Serial Number: S4ABC123" >)"
                R"(<Application componentType="FRMW" version="2.0.1" display="M&apos;1" >)"
                R"(<SPStatus result = "true" ><Message id="0" >done &lt;ok&gt; &amp; &quot;fine&quot;</Message></SPStatus>)"
                R"(</Application></Device>)" +
                kExecutionTail}),
    [](const auto& info) { return std::string(info.param.name); });

// The package executable reads each drive's result and message with libxml2 and XPath.
TEST(UpdateDocumentReadBack, ResultsAndOddValuesComeBackAsReported) {
    zpkg_test::ScratchDir dir;
    RecordList records;
    addDrive(records, "A&B <x>", 0, true, "Updated & activated <reset>");
    addDrive(records, "second", 1, true, "fail: 'x' > y");
    device_test::addFailure(records, "run failed & \"why\"");

    const std::string doc = writeUpdate(dir, records);
    EXPECT_EQ(device_test::xmllintComplaints(dir / "update.xml"), "");
    // XPath positions start at 1, so Device[1] is the first drive added.
    const std::string first = "/SVMExecution/Device[1]/Application/SPStatus";
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/Device[1]/@display"), "A&B <x>");
    EXPECT_EQ(device_test::xpathText(doc, first + "/@result"), "true");
    EXPECT_EQ(device_test::xpathText(doc, first + "/Message"), "Updated & activated <reset>");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/Device[2]/Application/SPStatus/@result"), "false");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/Device[2]/Application/SPStatus/Message"), "fail: 'x' > y");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/SPStatus/Message"), "run failed & \"why\"");
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/SPStatus/Message/@id"), "0");
    // This comes from the first drive; the second also has its reboot flag set but failed, so it
    // does not count.
    EXPECT_EQ(device_test::xpathText(doc, "/SVMExecution/RebootRequired"), "1");
    EXPECT_EQ(device_test::rootChildren(doc),
              (std::vector<std::string>{"Device", "Device", "SPStatus", "RebootRequired"}));
}

}  // namespace
