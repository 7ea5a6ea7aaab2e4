#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

using namespace parcelon;
using Kind = RedfishUpdateStatus::Kind;

TEST(RedfishUpdateStatus, LibraryStatusesMapToTheirVariants) {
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
    for (const auto& c : cases) {
        RedfishUpdateStatus s = RedfishUpdateStatus::from_library_status(c.status);
        EXPECT_EQ(s.kind(), c.kind) << c.status;
        EXPECT_EQ(s.code(), c.code) << c.status;
        EXPECT_EQ(s.debug_text(), c.text) << c.status;
    }
    EXPECT_EQ(RedfishUpdateStatus(Kind::RedfishUpdateFail).code(), 6);
}

TEST(RedfishOrchestratorError, DebugTextNamesTheKindAndQuotesItsText) {
    using E = RedfishOrchestratorError;
    EXPECT_EQ((E{E::Kind::MissingPayload, ""}).debug_text(), "MissingPayload");
    EXPECT_EQ((E{E::Kind::MissingPackageXmlArtifacts, ""}).debug_text(), "MissingPackageXmlArtifacts");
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

std::string written(const std::vector<StagedDeviceResult>& rows, const zpkg_test::ScratchDir& scratch) {
    std::string path = scratch / "update.xml";
    EXPECT_EQ(write_svm_execution_xml(rows, path), std::nullopt);
    auto lint = sysio::spawn({"xmllint", "--noout", path});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
    return zpkg_test::read_file(path);
}

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)";

}  // namespace

TEST(WriteSvmExecutionXml, DocumentsByteForByte) {
    zpkg_test::ScratchDir scratch;
    EXPECT_EQ(written({}, scratch),
              kHead + R"(<SPStatus result = "false" ><Message id="1" >No devices found</Message></SPStatus></SVMExecution>)");

    // With and without PCI identifiers in one document, a failed row, and a reboot.
    StagedDeviceResult failed = row("7");
    failed.message = "The Operation failed";
    failed.failure_code = 4;
    failed.status_code = 4;
    StagedDeviceResult with_pci = row("0", StagedPciIds{"0x144d", "0xa80a", "0x1028", "0x1fe3"});
    with_pci.reboot_required = true;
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
                  R"(<SPStatus result = "false" ><Message id="0" >The Operation failed</Message></SPStatus>)"
                  R"(<RebootRequired>1</RebootRequired></SVMExecution>)");
}

TEST(WriteSvmExecutionXml, TextsAreEscapedAndAnEntityInThemIsEscapedAgain) {
    zpkg_test::ScratchDir scratch;
    StagedDeviceResult r = row("1");
    r.device_display = R"(A<B & "C" 'D')";
    r.message = "ok &amp; done";
    EXPECT_EQ(written({r}, scratch),
              kHead +
                  R"(<Device componentID="1" display="A&lt;B &amp; &quot;C&quot; &apos;D&apos;" enum="NVMe-1">)"
                  R"(<Application componentType="FRMW" version="1.2" display="Firmware">)"
                  R"(<SPStatus result = "true" ><Message id="0" >ok &amp;amp; done</Message></SPStatus>)"
                  R"(</Application></Device></SVMExecution>)");
}

TEST(WriteSvmExecutionXml, UnwritablePathIsAnError) {
    zpkg_test::ScratchDir scratch;
    auto error = write_svm_execution_xml({}, scratch / "missing/update.xml");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "No such file or directory");
}
