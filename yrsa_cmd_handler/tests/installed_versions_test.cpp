// The package's version beside the installed ones, from package.xml and sp_inv.xml of a folder.
#include "yrsa_cmd_handler/installed_versions.h"

#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Records = std::vector<DeviceVersionRecord>;

// The first drive of two_drive_inventory(), by its PCI identifiers, and a second device the server lacks.
PackageXml two_device_package(const std::string& component_type = "FRMW") {
    // No version is set here, so the 2.1.0 in the expected records is the builder's own default.
    PackageXml p;
    p.componentType = component_type;
    p.devices.push_back(DeviceXml("0").display("Drive 1.6TB").pci({"A826", "221C", "144D", "1F2E"}));
    p.devices.push_back(DeviceXml("0").display("Drive 3.8TB").pci({"A80A", "A801", "144D", "1F2E"}));
    return p;
}

// Without a readable inventory the package's own device names fill both display fields, one record
// for each device in package order, and the comparison is -1 although nothing was compared.
const Records kNotAvailable = {{"Drive 1.6TB", "2.1.0", "Drive 1.6TB", "NotAvailable", {}, -1},
                               {"Drive 3.8TB", "2.1.0", "Drive 3.8TB", "NotAvailable", {}, -1}};

}  // namespace

namespace parcelon {
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads have to stand in the
// namespace of the record types. The int cast matters because an int8_t would be streamed as a
// character.
void PrintTo(const DeviceVersionRecord& r, std::ostream* out) {
    *out << "{" << r.device_display << "|" << r.package_version << "|" << r.application_display << "|"
         << r.installed_version << "|" << r.status_texts.size() << "|" << int(r.comparison) << "}";
}
void PrintTo(const VersionReport& r, std::ostream* out) {
    *out << "status " << int(r.status) << ":";
    for (const auto& record : r.records) PrintTo(record, out);
}
}  // namespace parcelon

TEST(GetVersions, MatchedDrivesBesideThePackageVersion) {
    ScratchDir folder;
    PackageXml p;
    p.devices.push_back(DeviceXml("0").display("Drive 1.6TB").pci({"A826", "221C", "144D", "1F2E"}));
    write_package_xml(folder.path(), p);
    write_file(folder / "sp_inv.xml", two_drive_inventory());
    // Neither drive carries a componentID, so both match the package device's absent one (0) through their
    // firmware application; the first matches its PCI key as well and stands twice.
    const DeviceVersionRecord first{"Ent NVMe E3.s 1.6TB", "2.1.0", "MODEL 1600", "2.0.1", {}, 1};
    const DeviceVersionRecord second{"Ent NVMe U.2 3.2TB", "2.1.0", "MODEL 1600", "1.4.0", {}, 1};
    // Records are compared in order, so the two entries of the first drive must stand next to each
    // other, before the second drive.
    EXPECT_EQ(get_versions(folder.path()), (VersionReport{0, {first, first, second}}));
}

TEST(GetVersions, ComponentIdMatchesOncePerApplicationOfThePackageType) {
    ScratchDir folder;
    PackageXml p;
    // The package device gets no PCI identifiers here, so the component identifier 7001 is what
    // ties it to the inventory.
    p.devices.push_back(DeviceXml("7001").display("Drive"));
    write_package_xml(folder.path(), p);
    write_file(folder / "sp_inv.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"><Device componentID="7001" )"
               R"(display="D"><Application componentType="FRMW" version="2.1.0" display="A"/>)"
               R"(<Application componentType="BIOS" version="9" display="B"/>)"
               R"(<Application componentType="FRMW" version="3.0" display="C"/></Device></SVMInventory>)");
    // The device stands twice in the matched list, and each entry yields its two firmware applications.
    const DeviceVersionRecord a{"D", "2.1.0", "A", "2.1.0", {}, 0};
    const DeviceVersionRecord c{"D", "2.1.0", "C", "3.0", {}, -1};
    EXPECT_EQ(get_versions(folder.path()), (VersionReport{0, {a, c, a, c}}));
}

TEST(GetVersions, VersionsNotAvailable) {
    struct Case {
        const char* what;
        const char* component_type;
        bool package;
        const char* inventory;  // nullptr: no sp_inv.xml
        VersionReport expected;
    };
    // The cases keep only a pointer into this string, so it must outlive them. The bytes FF and FE
    // cannot occur in UTF-8, which makes the inventory unreadable although the file exists.
    const std::string not_utf8 = "<SVMInventory>\xff\xfe</SVMInventory>";
    // All cases end in status 1, and what differs is whether the package's devices are listed. An
    // absent inventory lists them even for firmware, while an unreadable one lists them for DRVR
    // and APAC but not for FRMW. The type is compared with its letter case, so "apac" gets no
    // records.
    const Case cases[] = {
        {"no package.xml", "FRMW", false, "", {1, {}}},
        {"no sp_inv.xml", "FRMW", true, nullptr, {1, kNotAvailable}},
        {"unreadable sp_inv.xml, firmware", "FRMW", true, not_utf8.c_str(), {1, {}}},
        {"unreadable sp_inv.xml, driver", "DRVR", true, not_utf8.c_str(), {1, kNotAvailable}},
        {"unreadable sp_inv.xml, application", "APAC", true, not_utf8.c_str(), {1, kNotAvailable}},
        {"unreadable sp_inv.xml, application in lower case", "apac", true, not_utf8.c_str(), {1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the files of an earlier one from standing in for those
        // left out on purpose.
        ScratchDir folder;
        if (c.package) write_package_xml(folder.path(), two_device_package(c.component_type));
        if (c.inventory) write_file(folder / "sp_inv.xml", c.inventory);
        EXPECT_EQ(get_versions(folder.path()), c.expected);
    }
}

TEST(GetVersions, NoMatchingDeviceCarriesTheInventoryStatus) {
    ScratchDir folder;
    PackageXml p;
    p.devices.push_back(DeviceXml("0").display("Other").pci({"1111", "2222", "3333", "4444"}));
    write_package_xml(folder.path(), p);
    write_file(folder / "sp_inv.xml",
               R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en"><Device componentID="5" )"
               R"(display="D"><Application componentType="FRMW" version="1" display="A"/></Device>)"
               R"(<SPStatus result="true"><Message id="0">first</Message><Message id="1">second</Message>)"
               R"(</SPStatus></SVMInventory>)");
    // The single record has empty texts and comparison 0, and serves only to carry the two
    // inventory messages in document order.
    EXPECT_EQ(get_versions(folder.path()), (VersionReport{5, {{"", "", "", "", {"first", "second"}, 0}}}));
}

TEST(GetInstalledVersion, PciKeysIgnoreLetterCaseAndMatchWithoutAnApplication) {
    // The key joins the four identifiers with underscores in the order device, subsystem device,
    // vendor, subsystem vendor. Both devices are left without applications, so a component match
    // could not add them.
    InventoryDevice with_ids;
    with_ids.device_id = "0xa826";
    with_ids.subsystem_device_id = "0x221c";
    with_ids.vendor_id = "0x144d";
    with_ids.subsystem_vendor_id = "0x1f2e";
    with_ids.component_id = 9;
    InventoryDevice without_ids;
    without_ids.component_id = 10;
    InventoryModel inventory;
    inventory.devices = {with_ids, without_ids};
    // The empty list of component identifiers leaves the PCI key as the only way to match.
    EXPECT_EQ(get_installed_version(inventory, {}, {"0XA826_0X221C_0X144D_0X1F2E"}, "FRMW"),
              std::vector<InventoryDevice>{with_ids});
    // A package PCIInfo without identifiers matches a device without any.
    EXPECT_EQ(get_installed_version(inventory, {}, {"___"}, "FRMW"), std::vector<InventoryDevice>{without_ids});
}
