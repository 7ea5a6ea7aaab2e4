/*
 * Follows an update outcome from the library's number through the stamped rows to the XML document
 * and back through load_update_xml. The table tests pin the status mapping and the row messages,
 * while the writer tests compare whole documents as strings. The helper row builds a successful
 * device row, and written saves the rows to a scratch directory, checks the file with xmllint and
 * returns its text. Because written leaves the file in place, a test can load the same document
 * afterwards.
 */
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/update_result_reader.h"

#include <gtest/gtest.h>

using namespace parcelon;
using Kind = RedfishUpdateStatus::Kind;

TEST(RedfishUpdateStatus, LibraryStatusesMapToTheirVariants) {
    // The code is a small number of the variant's own, not the library status: 0xE00D gives 1. For
    // Other it is the raw status, so -6 stays -6. Code 1 alone therefore does not tell
    // UpdateJobScheduled from Other(1); the kind is needed too.
    struct Case {
        int32_t status;
        Kind kind;
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {0, Kind::Success, 0, "Success"},
        {0xE00D, Kind::UpdateJobScheduled, 1, "UpdateJobScheduled"},
        {88, Kind::UpdateUserIntervention, 2, "UpdateUserIntervention"},
        {2, Kind::UpdateRebootPending, 3, "UpdateRebootPending"},
        {0xE009, Kind::UpdateJobFailed, 4, "UpdateJobFailed"},
        {0xE008, Kind::UpdateJobNotComplete, 5, "UpdateJobNotComplete"},
        {0xE00E, Kind::Other, 57358, "Other(57358)"},
        {-6, Kind::Other, -6, "Other(-6)"},
        {1, Kind::Other, 1, "Other(1)"},
    };
    // The status is streamed into each expectation, so a failure names the table entry it belongs
    // to.
    for (const auto& c : cases) {
        RedfishUpdateStatus s = RedfishUpdateStatus::from_library_status(c.status);
        EXPECT_EQ(s.kind(), c.kind) << c.status;
        EXPECT_EQ(s.code(), c.code) << c.status;
        EXPECT_EQ(s.debug_text(), c.text) << c.status;
    }
    // This kind has no library status that leads to it, so it is built directly rather than
    // through the table.
    EXPECT_EQ(RedfishUpdateStatus(Kind::RedfishUpdateFail).code(), 6);
}

TEST(RedfishOrchestratorError, DebugTextNamesTheKindAndQuotesItsText) {
    using E = RedfishOrchestratorError;
    // Kinds without a cause print their bare name, with no empty parentheses after it.
    EXPECT_EQ((E{E::Kind::MissingPayload, ""}).debug_text(), "MissingPayload");
    EXPECT_EQ((E{E::Kind::MissingPackageXmlArtifacts, ""}).debug_text(), "MissingPackageXmlArtifacts");
    // The cause contains quotation marks itself: they come out with a backslash before them,
    // inside the outer pair that debug_quote adds.
    EXPECT_EQ((E{E::Kind::ZipCreationFailed, "Duplicate \"name\""}).debug_text(),
              "ZipCreationFailed(\"Duplicate \\\"name\\\"\")");
    EXPECT_EQ((E{E::Kind::RedfishBackendFailed, "redfish_ffi_initialize failed rc=-1"}).debug_text(),
              "RedfishBackendFailed(\"redfish_ffi_initialize failed rc=-1\")");
}

TEST(SetStatusMessages, EveryRowGetsTheOutcomesMessageAndCodes) {
    struct Case {
        RedfishUpdateStatus status;
        const char* message;
        uint32_t status_code;
        uint32_t failure_code;
    };
    // The last entry goes through from_library_status because Other needs a number to carry. It
    // shows that an unknown status is reported as a failure, not passed over.
    const Case cases[] = {
        {Kind::Success, "The Operation was successful", 0, 0},
        {Kind::UpdateJobScheduled, "The Operation was successful", 0, 0},
        {Kind::UpdateUserIntervention, "The Operation was successful. Virtual AC pending", 2, 0},
        {Kind::UpdateRebootPending, "The Operation was successful. Server reboot pending", 3, 0},
        {Kind::UpdateJobFailed, "The Operation failed", 4, 4},
        {Kind::UpdateJobNotComplete, "The Operation failed", 4, 4},
        {Kind::RedfishUpdateFail, "The Operation failed", 4, 4},
        {RedfishUpdateStatus::from_library_status(0xE00E), "The Operation failed", 4, 4},
    };
    for (const auto& c : cases) {
        // The first row starts with an old message and failure code 9 to show that earlier values
        // are overwritten, even by a success that sets the code back to 0. The second row shows
        // that the loop goes past the first.
        std::vector<StagedDeviceResult> rows(2);
        rows[0].message = "old";
        rows[0].failure_code = 9;
        set_status_messages(rows, c.status);
        for (const auto& row : rows) {
            EXPECT_EQ(row.message, c.message) << c.status.debug_text();
            EXPECT_EQ(row.status_code, c.status_code) << c.status.debug_text();
            EXPECT_EQ(row.failure_code, c.failure_code) << c.status.debug_text();
        }
    }
}

namespace {

// The codes, message_id and reboot_required keep their defaults, which the expected documents show
// as a successful row with message id 0 and no reboot. Passing pci switches the row's
// identification from componentID to the four PCI attributes.
StagedDeviceResult row(std::string component_id, std::optional<StagedPciIds> pci = std::nullopt) {
    StagedDeviceResult r;
    r.component_id = std::move(component_id);
    r.component_type = "FRMW";
    r.version = "1.2";
    r.device_display = "NVMe 3.2TB";
    r.application_display = "Firmware";
    r.device_enum = "NVMe-1";
    r.message = "The Operation was successful";
    r.pci_ids = std::move(pci);
    return r;
}

// Each call writes the same update.xml in the scratch directory, so a later load sees the document
// of the last call.
std::string written(const std::vector<StagedDeviceResult>& rows, const zpkg_test::ScratchDir& scratch) {
    std::string path = scratch / "update.xml";
    EXPECT_EQ(write_svm_execution_xml(rows, path), std::nullopt);
    // xmllint judges well-formedness independently of the expected strings, so a mistake made
    // alike in the writer and in an expectation would still show. The test needs that tool on the
    // machine.
    auto lint = sysio::spawn({"xmllint", "--noout", path});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
    return zpkg_test::read_file(path);
}

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)";

}  // namespace

TEST(WriteSvmExecutionXml, DocumentsByteForByte) {
    zpkg_test::ScratchDir scratch;
    // With no rows the document is still complete and well-formed, and holds a failed status with
    // id 1 in place of devices.
    EXPECT_EQ(written({}, scratch),
              R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false" >)"
              R"(<Message id="1" >No devices found</Message></SPStatus></SVMExecution>)");

    // With and without PCI identifiers in one document, a failed row (its Message id is the row's message id,
    // not its failure code), and a reboot.
    StagedDeviceResult failed = row("7");
    failed.message = "The Operation failed";
    failed.message_id = 12;
    failed.failure_code = 4;
    failed.status_code = 4;
    StagedDeviceResult with_pci = row("0", StagedPciIds{"0x144d", "0xa80a", "0x1028", "0x1fe3"});
    // One row asking for a reboot is enough: the flag is gathered over the rows and gives a single
    // RebootRequired at the end of the document.
    with_pci.reboot_required = true;
    const std::string path = scratch / "update.xml";
    // The elements keep the order of the rows. The second row's component id "0" does not appear,
    // since its PCI identifiers take its place, and the failed row has no Device element, so its
    // display name and version are absent.
    EXPECT_EQ(written({row("104106"), with_pci, failed}, scratch),
              kHead +
                  R"(<Device componentID="104106" display="NVMe 3.2TB" enum="NVMe-1">)"
                  R"(<Application componentType="FRMW" version="1.2" display="Firmware">)"
                  R"(<SPStatus result = "true" ><Message id="0" >The Operation was successful</Message></SPStatus>)"
                  R"(</Application></Device>)"
                  R"(<Device vendorID="0x144d" deviceID="0xa80a" subVendorID="0x1028" subDeviceID="0x1fe3" display="NVMe 3.2TB" enum="NVMe-1">)"
                  R"(<Application componentType="FRMW" version="1.2" display="Firmware">)"
                  R"(<SPStatus result = "true" ><Message id="0" >The Operation was successful</Message></SPStatus>)"
                  R"(</Application></Device>)"
                  R"(<SPStatus result = "false" ><Message id="12" >The Operation failed</Message></SPStatus>)"
                  R"(<RebootRequired>1</RebootRequired></SVMExecution>)");

    // The runner reads the staged outcome back like a device module's result.
    DocumentLoad<UpdateResultModel> back = load_update_xml(path);
    ASSERT_TRUE(back.ok()) << back.error;
    // Three rows went in but two devices come back. The failed row is read as the document's own
    // status, which is why the message with id 12 is checked on the model and not on a device.
    ASSERT_EQ(back.model.devices.size(), 2u);
    EXPECT_EQ(back.model.devices[1].vendor_id, "0x144d");
    EXPECT_EQ(back.model.devices[1].subsystem_device_id, "0x1fe3");
    EXPECT_EQ(back.model.devices[1].enum_id, "NVMe-1");
    EXPECT_EQ(back.model.devices[1].application.version, "1.2");
    EXPECT_TRUE(back.model.devices[1].application.sp_status.result);
    EXPECT_EQ(back.model.devices[1].application.sp_status.messages,
              (std::vector<StatusMessage>{{0, "The Operation was successful"}}));
    EXPECT_FALSE(back.model.sp_status.result);
    EXPECT_EQ(back.model.sp_status.messages, (std::vector<StatusMessage>{{12, "The Operation failed"}}));
    EXPECT_TRUE(back.model.reboot_required);
}

TEST(WriteSvmExecutionXml, TextsAreEscapedAndAnEntityInThemIsEscapedAgain) {
    zpkg_test::ScratchDir scratch;
    StagedDeviceResult r = row("1");
    r.device_display = R"(A<B & "C" 'D')";
    r.message = R"(<&"' and &amp;)";
    // Copied after the texts are set, so the same awkward message is tested in both places a
    // message can appear: inside a device and directly under the root.
    StagedDeviceResult failed = r;
    failed.failure_code = 4;
    // The writer treats its input as plain text, so an entity already in the message has its
    // ampersand escaped once more. Quotes and apostrophes are escaped in element text as well as
    // in attributes, because both go through the same routine.
    EXPECT_EQ(written({r, failed}, scratch),
              kHead +
                  R"(<Device componentID="1" display="A&lt;B &amp; &quot;C&quot; &apos;D&apos;" enum="NVMe-1">)"
                  R"(<Application componentType="FRMW" version="1.2" display="Firmware">)"
                  R"(<SPStatus result = "true" ><Message id="0" >&lt;&amp;&quot;&apos; and &amp;amp;</Message>)"
                  R"(</SPStatus></Application></Device>)"
                  R"(<SPStatus result = "false" ><Message id="0" >&lt;&amp;&quot;&apos; and &amp;amp;</Message>)"
                  R"(</SPStatus></SVMExecution>)");
    DocumentLoad<UpdateResultModel> back = load_update_xml(scratch / "update.xml");
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_EQ(back.model.devices.size(), 1u);
    // Reading the file back gives the original characters, and the entity in the message returns
    // as the literal text it was, not as a bare ampersand.
    EXPECT_EQ(back.model.devices[0].display, R"(A<B & "C" 'D')");
    EXPECT_EQ(back.model.devices[0].application.sp_status.messages.at(0).text, R"(<&"' and &amp;)");
    EXPECT_EQ(back.model.sp_status.messages.at(0).text, R"(<&"' and &amp;)");
}

TEST(XmlEscape, TheFiveReservedCharactersAmpersandFirst) {
    EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    // The ampersand has to be handled first or in a single pass. Replaced last, it would also hit
    // the ampersands of entities just made, and a lone less-than sign would come out escaped
    // twice.
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(xml_escape("plain"), "plain");
}

TEST(WriteSvmExecutionXml, UnwritablePathIsAnError) {
    zpkg_test::ScratchDir scratch;
    // The folder "missing" does not exist and is not created by the writer, so opening the file
    // fails. Empty rows suffice, since the error concerns the path and not the content.
    auto error = write_svm_execution_xml({}, scratch / "missing/update.xml");
    ASSERT_TRUE(error.has_value());
    // This is the C library's text for ENOENT, so the expectation depends on the platform's
    // wording.
    EXPECT_EQ(*error, "No such file or directory");
}
