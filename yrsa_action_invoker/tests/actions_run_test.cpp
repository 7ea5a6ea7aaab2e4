// The inventory and execution actions' lines in the package's logs, seen after black-box runs of the probe.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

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
    write_script(folder + "/Drivesmith",
                 "out=\nprev=\n"
                 "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                 "case \"$1\" in -i) cp inv.src \"$out\";; -u) cp update.src \"$out\";; esac\n");
    return folder;
}

}  // namespace

TEST(ActionsRun, TimeOutChoicesAndAnInventoryWithoutDrives) {
    ScratchDir scratch;
    const std::string folder = extraction_folder(scratch, PackageXml{});
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_INVENTORY_ACTION=" + folder, "ZPKG_PROBE_INVTIMEOUT=900",
                         "ZPKG_PROBE_EXECUTION_ACTION=" + folder, "ZPKG_PROBE_UPDTIMEOUT=9900"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "inventory_action: code=1 status=1 message=[]\n"
              "execution_action: exit=0 file=update.xml status=30 "
              "summary=[Return code: 30\t,IE Exit code: exit status: 0\tResultant String: ]\n");

    const Texts texts = logged_texts(r);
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
    const std::string package_log = collected(r, std::string(kLogRoot) + "/PKG.txt");
    EXPECT_NE(package_log.find("Inventory collection failed: No devices found in inventory XML\n"), std::string::npos)
        << package_log;
}

TEST(ActionsRun, FailedStagingIsReportedInTheSupportLog) {
    struct Case {
        const char* what;
        RedfishScript script;
        Texts lines;
    };
    RedfishScript virtual_ac;
    virtual_ac.install_status = 88;
    RedfishScript no_library;
    no_library.initialize_rc = -1;
    const Case cases[] = {
        {"install needs a virtual AC cycle",
         virtual_ac,
         {"execute_redfish_staging(): Redfish orchestrator completed with status UpdateUserIntervention",
          "execute_redfish_staging(): Redfish orchestrator returned non-success status UpdateUserIntervention",
          "<< PACKAGE LOG >>PQC staging failed: Redfish update returned non-success status"}},
        {"library does not start",
         no_library,
         {R"(execute_redfish_staging(): Redfish orchestrator failed: RedfishBackendFailed("redfish_ffi_initialize failed rc=-1"))",
          "<< PACKAGE LOG >>PQC staging failed: Redfish update orchestration error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "execution_action: exit=1 file=update.xml status=0 summary=[Redfish Staging Return code: 1]\n");
        const Texts texts = logged_texts(r);
        Texts expected = {"PQC validation required and USB_NIC not in config.xml, skipping exec command"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back(" Redfish staging/job failed");
        for (const auto& line : expected) EXPECT_TRUE(has_text(texts, line)) << line;
        // The module was not started.
        EXPECT_FALSE(has_text(texts, "exec_command : Drivesmith -u -o update.xml"));
        EXPECT_EQ(read_file(folder + "/update.xml"),
                  R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false" >)"
                  R"(<Message id="4" >The Operation failed</Message></SPStatus></SVMExecution>)");
    }
}
