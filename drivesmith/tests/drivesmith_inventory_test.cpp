/*
 * Checks the inventory driver against fake drive families in a scratch folder, comparing the whole
 * result document and, where it matters, the adapters' journal or the module log. The fixture
 * writes a package.xml with one supported device and opens the log. Each test then hands a set of
 * families to run(), which takes the driver through its life and returns the text of inv.xml. The
 * package list only supplies display names here: a drive it does not list still appears in the
 * document.
 */
#include "drivesmith/drivesmith_inventory.h"

#include "drivesmith/tests/fake_families.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using drivesmith_test::CwdGuard;
using drivesmith_test::Ids;
using drivesmith_test::MakeFamilies;

namespace {

class InventoryDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger is one shared instance, so a log still open from earlier is closed before it
        // is pointed at this test's folder.
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
        zpkg_test::PackageXml package;
        package.devices.push_back(
            zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
        zpkg_test::write_package_xml(dir.path(), package);
    }
    void TearDown() override { CLogger::GetInstance()->CloseHandle(); }

    // The inner block destroys the driver before the file is read, so the text returned is what
    // stands on disk once the driver's whole life is over.
    std::string run(DriveFamilies families) {
        {
            CDrivesmithInventory driver(dir / "inv.xml", std::move(families));
            driver.GetInventory();
        }
        return zpkg_test::read_file(dir / "inv.xml");
    }

    // Only three values vary; the other IDs are those every fake drive here carries. The double
    // spaces and the spaced "enum = " belong to the compared text.
    static std::string entry(const std::string& subDevice, const std::string& display, const std::string& serial) {
        return "<Device  vendorID=\"144d\" deviceID=\"a826\" subVendorID=\"1f0a\" subDeviceID=\"" + subDevice +
               "\"  display=\"" + display + "\" enum = \"Serial Number: " + serial +
               "\" ><Application componentType=\"FRMW\"  version=\"1.0\"  display=\"Model " + serial +
               "\"/></Device>";
    }

    zpkg_test::ScratchDir dir;
    // Built from dir.path(), so dir must stay declared above it; the guard is then also destroyed
    // before the folder object.
    CwdGuard cwd{dir.path()};
    std::vector<std::string> journal;
};

TEST_F(InventoryDriverTest, ListsEveryDriveFamilyByFamilyUnfiltered) {
    // C1 and T1 match the package entry although it is written in upper case ("221C"), and take
    // its display name. R1 has sub-device 9999, which is not listed, so it is shown under its own
    // "Model R1".
    const std::string doc = run(MakeFamilies(journal, {{"C1", Ids("a826", "221c", "144d", "1f0a")}},
                                             {{"R1", Ids("a826", "9999", "144d", "1f0a")}},
                                             {{"T1", Ids("a826", "221c", "144d", "1f0a")}}));
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">" +
                       entry("221c", "Ent NVMe 1.6TB", "C1") + entry("9999", "Model R1", "R1") +
                       entry("221c", "Ent NVMe 1.6TB", "T1") + "</SVMInventory>");
    // Nothing is flashed, and the adapters end in the order processor-attached, Ravox, Ravox 12.
    EXPECT_THAT(journal, ElementsAre("cpu: discover", "ravox: discover", "ravox12: discover", "~cpu", "~ravox",
                                     "~ravox12"));
}

TEST_F(InventoryDriverTest, NoDriveGivesTheEmptyDocumentAndAWarning) {
    EXPECT_EQ(run(MakeFamilies(journal, {})), drivesmith_test::kEmptyInventoryDocument);
    EXPECT_THAT(zpkg_test::read_file(dir / "module.log"),
                HasSubstr("WARNING: CDrivesmithInventory::getCpuAttachedNVMEInventory no CPU attached NVMe device found"));
}

TEST_F(InventoryDriverTest, AMissingProcessorAdapterIsLoggedAndTheRaidFamiliesStillCount) {
    DriveFamilies families = MakeFamilies(journal, {}, {{"R1", Ids("a826", "221c", "144d", "1f0a")}});
    families.cpuAttached.reset();
    // The reset above ends the fake processor adapter, which notes its end in the journal;
    // clearing drops that entry.
    journal.clear();
    EXPECT_EQ(run(std::move(families)), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMInventory lang=\"en\">" +
                                            entry("221c", "Ent NVMe 1.6TB", "R1") + "</SVMInventory>");
    EXPECT_THAT(zpkg_test::read_file(dir / "module.log"),
                HasSubstr("ERROR: CDrivesmithInventory::getCpuAttachedNVMEInventory no CPU attached NVMe adapter"));
}

}  // namespace
