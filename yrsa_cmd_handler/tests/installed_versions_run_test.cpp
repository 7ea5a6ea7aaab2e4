// What get_versions leaves in the package's logs, seen after a black-box run of the probe.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zpkg_test;

TEST(InstalledVersionsRun, PackageForNoDeviceOfTheServerSaysSoInThePackageLog) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    PackageXml p;
    // Neither way of matching can succeed: the inventory device has componentID 5 against 0 here,
    // and it carries none of these PCI identifiers.
    p.devices.push_back(DeviceXml("0").display("Other").pci({"1111", "2222", "3333", "4444"}));
    write_package_xml(folder, p);
    // Drives with a componentID do not match the package device's absent one.
    write_file(folder + "/sp_inv.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"><Device componentID="5" )"
               R"(display="D"><Application componentType="FRMW" version="1" display="A"/></Device></SVMInventory>)");
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_GET_VERSIONS=" + folder};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The single record is the not-applicable one that goes with status 5, not a matched
    // application.
    EXPECT_EQ(r.out, "get_versions: status=5 records=1\n");
    const std::string package_log = collected(r, std::string(kLogRoot) + "/PKG.txt");
    const std::string line = "This Update Package is not compatible with your system Configuration\n";
    // Each later search starts where the one before ended up, so the test checks the order of the
    // texts and not just their presence: the not-compatible line, then the footer's heading, then
    // its result.
    const size_t at = package_log.find(line);
    ASSERT_NE(at, std::string::npos) << package_log;
    // The footer for 5 follows it.
    const size_t footer = package_log.find("> Update Result <", at);
    ASSERT_NE(footer, std::string::npos) << package_log;
    EXPECT_NE(package_log.find("Update was not applied", footer), std::string::npos) << package_log;
    // The debug log is separate from the package log and names the same outcome in its own words.
    const auto texts = logged_texts(r);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "get_versions() - Unsupported Qulm"), texts.end());
}
