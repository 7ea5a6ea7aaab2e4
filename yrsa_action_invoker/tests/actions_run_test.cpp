// The inventory and execution actions' lines in the package's logs, seen after black-box runs of the probe.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/python3.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

// Compares whole texts, not substrings, so a logged line with an extra space or a longer ending
// does not count as found.
bool has_text(const Texts& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// An extraction folder with the shipped configuration and a module that answers -i with an inventory without
// drives and -u with a one-drive update document.
std::string extraction_folder(const ScratchDir& scratch, const PackageXml& package) {
    std::string folder = scratch.mkdir("extract");
    write_file(folder + "/PIEConfig.xml", kShippedPieConfig);
    write_package_xml(folder, package);
    write_file(folder + "/inv.src", device_test::kEmptyInventory);
    write_file(folder + "/update.src", device_test::kSampleUpdate);
    // The script uses bare file names, so it works only when started with the extraction folder as
    // its working directory. Its first argument picks the document to copy, and the copy's status
    // becomes the module's exit status, which the tests expect to be 0.
    write_script(folder + "/Drivesmith",
                 "echo \"$*\" >> module.args\n"
                 "out=\nprev=\n"
                 "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                 "case \"$1\" in -i) cp inv.src \"$out\";; -u) cp update.src \"$out\";; esac\n");
    return folder;
}

}  // namespace

// Runs both actions in one probe process over the same folder, and covers both outcomes of
// comparing a time-out from the command line with the one in PIEConfig.xml.
TEST(ActionsRun, TimeOutChoicesAndAnInventoryWithoutDrives) {
    ScratchDir scratch;
    const std::string folder = extraction_folder(scratch, PackageXml{});
    PackageRun run;
    // The inventory value 900 exceeds the configured 600 and replaces it. The update value equals
    // the configured 9900, and a tie is logged through the "less than" message and keeps the
    // configured one.
    run.isolation.env = {"ZPKG_PROBE_INVENTORY_ACTION=" + folder, "ZPKG_PROBE_INVTIMEOUT=900",
                         "ZPKG_PROBE_EXECUTION_ACTION=" + folder, "ZPKG_PROBE_UPDTIMEOUT=9900"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The inventory action reports code 1 although its module exited with 0, because a document
    // without drives counts as a failed collection. The execution action still runs and succeeds
    // after it.
    EXPECT_EQ(r.out,
              "inventory_action: code=1 status=1 message=[]\n"
              "execution_action: exit=0 file=update.xml status=30 "
              "summary=[Return code: 30\t,IE Exit code: exit status: 0\tResultant String: ]\n");

    const Texts texts = logged_texts(r);
    // Each text has to appear somewhere in the logs; their order is not checked.
    for (const std::string& line : Texts{
             "Parsing PIEConfig.xml Success",
             "Pass through is not enabled. Drivesmith -i -o inv.xml inv.xml",
             "Cli configured inv timeout is greater than Qulm inv timeout, thus override with cli inv timeout 900",
             "Inventory Exit Code : false",
             "Inventory success. Populating the data",
             R"(temp_xml_data : ("Return code: 30\tExit code: exit status: 0", "inv.xml", false))",
             "Parsed inv.xml file",
             "Inventory collection failed: No devices found in inventory XML",
             "Cli configured update timeout is less than Qulm update timeout, thus ignore cli update timeout and "
             "consider Qulm update timeout 9900",
             "is_pqc_validation_required(): false, self.is_usbnic_in_config(extraction_path): false",
             "exec_command : Drivesmith -u -o update.xml",
             "IE Exit Code: exit status: 0",
             "Update Success",
         }) {
        EXPECT_TRUE(has_text(texts, line)) << line;
    }
    // The script appends one line for each start, so this shows a single start per action, with
    // the inventory first.
    EXPECT_EQ(read_file(folder + "/module.args"), "-i -o inv.xml\n-u -o update.xml\n");
    const std::string package_log = collected(r, std::string(kLogRoot) + "/PKG.txt");
    // The newline in the searched text pins the end of the message in the package log.
    EXPECT_NE(package_log.find("Inventory collection failed: No devices found in inventory XML\n"), std::string::npos)
        << package_log;
}

// With ZPKG_PROBE_FORCE set, the action takes the CliforceToFile command of the shipped
// configuration, which has -f before -o.
TEST(ActionsRun, ForcedUpdateStartsTheModuleWithTheForcedCommandLine) {
    ScratchDir scratch;
    const std::string folder = extraction_folder(scratch, PackageXml{});
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_EXECUTION_ACTION=" + folder, "ZPKG_PROBE_FORCE=1"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "execution_action: exit=0 file=update.xml status=30 "
                     "summary=[Return code: 30\t,IE Exit code: exit status: 0\tResultant String: ]\n");
    EXPECT_EQ(read_file(folder + "/module.args"), "-u -f -o update.xml\n");
    // The module's document must come through the action byte for byte, not rewritten.
    EXPECT_EQ(read_file(folder + "/update.xml"), device_test::kSampleUpdate);
    EXPECT_TRUE(has_text(logged_texts(r), "exec_command : Drivesmith -u -f -o update.xml"));
}

// A device whose image requires PQC validation, in a folder without config.xml, sends the update
// through Redfish. The test then checks the uploaded archive and the result document that the
// action writes itself.
TEST(ActionsRun, StagedPackageIsUploadedWithoutStartingTheModule) {
    ScratchDir scratch;
    PackageXml package;
    package.devices.push_back(DeviceXml("0").pci({"A826", "221C", "144D", "1F2E"}).child(
        R"(<PayloadConfiguration><Image type="FRMW" filename="fw.bin" id="0" PQCValidationRequired="true"/>)"
        R"(</PayloadConfiguration>)"));
    const std::string folder = extraction_folder(scratch, package);
    // These two signatures and the payload file, together with package.xml, are the members
    // expected in the upload archive below.
    write_file(folder + "/package.xml.sign", "signature");
    write_file(folder + "/package.xml.mldsa87.sign", "post-quantum signature");
    write_file(folder + "/payload/fw.bin", "firmware");
    write_file(scratch / "redfish.txt", redfish_script_text(RedfishScript{}));
    // The inventory holds two drives while the package names one device, which gives the
    // single-row check at the end its meaning.
    write_file(scratch / "inv.xml", two_drive_inventory());

    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_EXECUTION_ACTION=" + folder, "ZPKG_REDFISH_SCRIPT=" + (scratch / "redfish.txt"),
                         "ZPKG_PROBE_APPLICABLE=" + (scratch / "inv.xml")};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "execution_action: exit=0 file=update.xml status=30 summary=[Redfish Staging Return code: 0]\n");
    // The script creates module.args at its first start, so a missing file proves that the module
    // did not run.
    EXPECT_FALSE(exists(folder + "/module.args"));
    const Texts texts = logged_texts(r);
    for (const std::string& line : Texts{
             "PQC validation required and USB_NIC not in config.xml, skipping exec command",
             "execute_redfish_staging(): Redfish orchestrator completed with status Success",
             "execute_redfish_staging(): update staged via Redfish; normal update path will be skipped",
             "PQC update staged via Redfish; skipping normal update",
         }) {
        EXPECT_TRUE(has_text(texts, line)) << line;
    }

    // The upload archive as another ZIP reader sees it: every member compressed with Deflate (8).
    auto listing = sysio::spawn(
        {zpkg_test::python3(), "-c",
         "import sys, zipfile\n"
         "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type)\n",
         folder + "/temp.exe"});
    EXPECT_EQ(listing.exit_code(), 0) << listing.err;
    // The comparison fixes the members and their order, and so also shows that the folder's other
    // files, such as PIEConfig.xml and the .src documents, stay out of the archive.
    EXPECT_EQ(listing.out,
              "package.xml 8\npackage.xml.sign 8\npackage.xml.mldsa87.sign 8\npayload/fw.bin 8\n");
    // One row: the package's drive, staged.
    const std::string update = read_file(folder + "/update.xml");
    EXPECT_TRUE(update.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><Device )"))
        << update;
    // The space after the tag name keeps longer element names that start with "Device" out of the
    // count.
    EXPECT_EQ(count_of(update, "<Device "), 1u) << update;
    EXPECT_NE(update.find(R"(<SPStatus result = "true" ><Message id="0" >The Operation was successful</Message>)"),
              std::string::npos)
        << update;
}

namespace {

// Each failure in its own run (one black-box run each keeps every test short).
struct StagingFailure {
    // Also serves as the test's name suffix, so it must be unique in the suite and made of
    // characters GoogleTest accepts in names, without spaces or hyphens.
    const char* what;
    RedfishScript script;
    // Log texts particular to this failure; the test adds the ones that both failures share.
    Texts lines;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StagingFailure; without it a failing case would be shown as raw bytes.
void PrintTo(const StagingFailure& failure, std::ostream* out) { *out << failure.what; }

class FailedStaging : public testing::TestWithParam<StagingFailure> {};

// Starts from the default script and applies one change, so a case states just what differs. The
// plain function pointer accepts lambdas without captures.
RedfishScript scripted(void (*change)(RedfishScript&)) {
    RedfishScript script;
    change(script);
    return script;
}

// The two cases fail at different points: an install status of 88 lets the orchestrator finish
// with a non-success status, while an initialize result of -1 makes it fail with an error that
// carries "rc=-1".
INSTANTIATE_TEST_SUITE_P(
    ActionsRun, FailedStaging,
    testing::Values(
        StagingFailure{
            "InstallNeedsAVirtualAcCycle",
            scripted([](RedfishScript& s) { s.install_status = 88; }),
            {"execute_redfish_staging(): Redfish orchestrator completed with status UpdateUserIntervention",
             "execute_redfish_staging(): Redfish orchestrator returned non-success status UpdateUserIntervention",
             "<< PACKAGE LOG >>PQC staging failed: Redfish update returned non-success status"}},
        StagingFailure{
            "LibraryDoesNotStart",
            scripted([](RedfishScript& s) { s.initialize_rc = -1; }),
            {R"(execute_redfish_staging(): Redfish orchestrator failed: RedfishBackendFailed("redfish_ffi_initialize failed rc=-1"))",
             "<< PACKAGE LOG >>PQC staging failed: Redfish update orchestration error"}}),
    [](const testing::TestParamInfo<StagingFailure>& info) { return std::string(info.param.what); });

}  // namespace

// Whatever the cause, the outcome has to be the same: exit 1, status 0, no module start and a
// fixed failure document. The log lines alone tell the cases apart.
TEST_P(FailedStaging, IsReportedInTheSupportLogAndTheResultDocument) {
    const StagingFailure& c = GetParam();
    ScratchDir scratch;
    PackageXml package;
    package.devices.push_back(DeviceXml("0").pci({"A826", "221C", "144D", "1F2E"}).child(
        R"(<PayloadConfiguration><Image type="FRMW" filename="fw.bin" id="0" PQCValidationRequired="true"/>)"
        R"(</PayloadConfiguration>)"));
    const std::string folder = extraction_folder(scratch, package);
    write_file(folder + "/package.xml.sign", "signature");
    write_file(folder + "/payload/fw.bin", "firmware");
    write_file(scratch / "redfish.txt", redfish_script_text(c.script));

    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_EXECUTION_ACTION=" + folder, "ZPKG_REDFISH_SCRIPT=" + (scratch / "redfish.txt")};
    auto r = run.run(scratch);
    // The probe itself must still exit with 0; the action's failure shows in the printed line that
    // follows.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "execution_action: exit=1 file=update.xml status=0 summary=[Redfish Staging Return code: 1]\n");
    const Texts texts = logged_texts(r);
    Texts expected = {"PQC validation required and USB_NIC not in config.xml, skipping exec command"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // The leading space belongs to the logged text, and has_text() would miss the line without it.
    expected.push_back(" Redfish staging/job failed");
    for (const auto& line : expected) EXPECT_TRUE(has_text(texts, line)) << line;
    // The module was not started.
    EXPECT_FALSE(exists(folder + "/module.args"));
    // The whole document is compared, so a Device row appearing in it would fail the test; this
    // run is given no ZPKG_PROBE_APPLICABLE inventory.
    EXPECT_EQ(read_file(folder + "/update.xml"),
              R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false" >)"
              R"(<Message id="0" >The Operation failed</Message></SPStatus></SVMExecution>)");
}
