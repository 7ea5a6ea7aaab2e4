/*
 * Checks how inventory XML becomes an InventoryModel, by two routes: parse_inventory_text takes
 * the text directly, while read_inventory_xml takes a path and returns a load that carries either
 * a model or an error. Rules for single attributes and elements go through the text route with
 * small hand-built documents. The file route covers what the text route cannot: output of
 * CInventoryXMLWriter read back, a file cut short, wrong encodings and a missing file. Expected
 * models start from initial(), so comparing whole models also catches fields that should have
 * stayed untouched.
 */
#include "yrsa_action_invoker/inventory_reader.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"

#include <gtest/gtest.h>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// Leaves the root element open, so it has to be paired with kTail. Its lang reaches the model, so
// a document built on it does not equal initial().
const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)";
const std::string kTail = "</SVMInventory>";

// The model a document without content yields: everything empty, and a successful inventory.
InventoryModel initial() {
    // A default model counts as a failed inventory, so the flag has to be set here.
    InventoryModel m;
    m.sp_status.result = true;
    return m;
}

// The attributes are pasted in unescaped, so callers pass valid XML. A wrong device count is only
// an EXPECT, because the ASSERT macros need a function returning void.
InventoryDevice one_device(const std::string& attributes) {
    InventoryModel m = parse_inventory_text(kHead + "<Device " + attributes + "/>" + kTail);
    EXPECT_EQ(m.devices.size(), 1u) << attributes;
    // The fallback keeps the index in range when no device was read; the caller's checks then run
    // on a default device.
    return m.devices.empty() ? InventoryDevice{} : m.devices[0];
}

class InventoryReader : public testing::Test {
protected:
    // The absent controller: nothing is rebranded.
    void SetUp() override { reset_identity_bridge(); }
    // GoogleTest builds a new fixture for each test, so this member is not shared between them.
    ScratchDir scratch;
};

}  // namespace

TEST_F(InventoryReader, ReadsTheModuleInventory) {
    device_test::RecordList records;
    device_test::buildSampleInventory(records);
    {
        // The block ends the writer's life before the file is read back.
        CInventoryXMLWriter writer;
        writer.GetXML(records.list(), scratch / "inv.xml");
    }
    // Pins the written bytes first, so a change in the writer stops the test here and is not
    // mistaken for a reader fault.
    ASSERT_EQ(read_file(scratch / "inv.xml"), device_test::kSampleInventory);
    DocumentLoad<InventoryModel> load = read_inventory_xml(scratch / "inv.xml");
    ASSERT_TRUE(load.ok()) << load.error;

    InventoryModel expected = initial();
    expected.lang = "en";
    InventoryDevice& d = expected.devices.emplace_back();
    d.vendor_id = "0x144d";
    d.device_id = "0xa826";
    d.subsystem_vendor_id = "0x1f2e";
    d.subsystem_device_id = "0x221c";
    d.display = "Ent NVMe E3.s 1.6TB";
    d.enum_id = "Serial Number: S4ABC123";
    d.applications.push_back({.component_type = "FRMW", .version = "2.0.1", .display = "MODEL 1600"});
    // The load is ok although the inventory reports a failure: load.error tells of reading the
    // file, sp_status of what the document says.
    expected.sp_status = {false, {{0, "failure text of the record"}}};
    EXPECT_EQ(load.model, expected);
}

TEST_F(InventoryReader, PciIdentifiersAreNormalised) {
    InventoryDevice d = one_device(R"(vendorID="ABCD" deviceID="0xA8" subDeviceID="5" subVendorID="0XAB")");
    // Digits are lowered and the prefix added: ABCD gives 0xabcd. Short values are padded to two
    // digits, so 5 gives 0x05, while 0xA8 gains none.
    EXPECT_EQ(d.vendor_id, "0xabcd");
    EXPECT_EQ(d.device_id, "0xa8");
    EXPECT_EQ(d.subsystem_device_id, "0x05");
    EXPECT_EQ(d.subsystem_vendor_id, "0x0000");  // a capital X is no hexadecimal prefix
    // An identifier that is present but empty gives the same 0x0000 as an unreadable one.
    EXPECT_EQ(one_device(R"(vendorID="")").vendor_id, "0x0000");
    EXPECT_EQ(one_device(R"(display="x")").vendor_id, "");  // an absent identifier stays empty
}

TEST_F(InventoryReader, NumbersAndFlags) {
    struct Case {
        std::string attributes;
        uint64_t component_id;
        int32_t bus;
    };
    // A value counts only if the whole text is a decimal number in range; otherwise the field is
    // 0, neither clamped nor wrapped. 2147483648 is one above INT32_MAX and gives 0, -1 does not
    // wrap in the unsigned field, and 1.5 does not give 1. Each attribute stands alone: an empty
    // componentID leaves the bus beside it intact.
    const Case cases[] = {
        {R"(componentID="104106" bus="3")", 104106, 3},
        {R"(componentID="+7" bus="+4")", 7, 4},
        {R"(componentID="-1" bus="-1")", 0, -1},
        {R"(componentID="18446744073709551615" bus="2147483647")", UINT64_MAX, INT32_MAX},
        {R"(componentID="18446744073709551616" bus="2147483648")", 0, 0},
        {R"(componentID="" bus="-2147483648")", 0, INT32_MIN},
        {R"(componentID="0x10" bus="1.5")", 0, 0},
    };
    for (const auto& c : cases) {
        InventoryDevice d = one_device(c.attributes);
        EXPECT_EQ(d.component_id, c.component_id) << c.attributes;
        EXPECT_EQ(d.bus, c.bus) << c.attributes;
    }
    InventoryDevice d = one_device(R"(device="12" function="-3" componentInstance="x")");
    EXPECT_EQ(d.device, 12);
    EXPECT_EQ(d.function, -3);
    EXPECT_EQ(d.component_instance, 0);

    // The flag is case-sensitive: TRUE and a missing attribute both give false.
    InventoryModel m = parse_inventory_text(kHead +
                                            R"(<Device><Application impactsTPMmeasurements="TRUE"/>)"
                                            R"(<Application impactsTPMmeasurements="true"/><Application/></Device>)" +
                                            kTail);
    ASSERT_EQ(m.devices.size(), 1u);
    ASSERT_EQ(m.devices[0].applications.size(), 3u);
    EXPECT_FALSE(m.devices[0].applications[0].impacts_tpm_measurements);
    EXPECT_TRUE(m.devices[0].applications[1].impacts_tpm_measurements);
    EXPECT_FALSE(m.devices[0].applications[2].impacts_tpm_measurements);
}

TEST_F(InventoryReader, EveryPartOfTheDocument) {
    // Brings its own root in place of kHead, to cover the root's other attributes.
    const std::string xml =
        R"(<SVMInventory lang="de" schemaVersion="1.0" timeStamp="2024-01-02T03:04:05" inventoryCollectorVersion="2")"
        R"( inventoryCollectorName="Drivesmith">)"
        // Children of a device before any device leave no trace.
        R"(<Display lang="xx"/><Application version="lost"/>)"
        R"(<OperatingSystem osCode="LIN" osVendor="Debian" majorVersion="12"/><OperatingSystem osCode="WIN"/>)"
        R"(<System systemID="0A1B" display="first" name="n1"/><System display="second" serviceTag="TAG" context="c"/>)"
        R"(<Device acpiID="a" pnpID="p" pnpProductID="pp" uniqueIdentifier="u" FQDD="Disk.1" context="dc")"
        R"( componentCategory="cat" enum="E"><Display lang="en"><![CDATA[Shown name]]></Display>)"
        R"(<Display lang="fr">Nom</Display>)"
        R"(<Application componentType="FRMW" version="1" display="d" subComponentID="s" context="ac"/>)"
        R"(<Nested><Application version="lost"/></Nested></Device>)"
        R"(<SPStatus><Message id="2">first</Message><Message id="x"><![CDATA[cdata]]></Message></SPStatus>)"
        R"(</SVMInventory>)";
    InventoryModel m = parse_inventory_text(xml);
    EXPECT_EQ(m.lang, "de");
    EXPECT_EQ(m.schema_version, "1.0");
    EXPECT_EQ(m.time_stamp, "2024-01-02T03:04:05");
    EXPECT_EQ(m.inventory_collector_version, "2");
    EXPECT_EQ(m.inventory_collector_name, "Drivesmith");
    // Repeated OperatingSystem elements are appended in document order, whereas repeated System
    // elements merge into one.
    ASSERT_EQ(m.operating_systems.size(), 2u);
    EXPECT_EQ(m.operating_systems[0].os_vendor, "Debian");
    EXPECT_EQ(m.operating_systems[0].major_version, "12");
    EXPECT_EQ(m.operating_systems[1].os_code, "WIN");
    // A second System overwrites only what it carries.
    EXPECT_EQ(m.system, (InventorySystem{"0A1B", "second", "", "TAG", "n1", "c"}));
    ASSERT_EQ(m.devices.size(), 1u);
    const InventoryDevice& d = m.devices[0];
    EXPECT_EQ(d.acpi_id, "a");
    EXPECT_EQ(d.pnp_id, "p");
    EXPECT_EQ(d.pnp_product_id, "pp");
    EXPECT_EQ(d.unique_identifier, "u");
    EXPECT_EQ(d.fqdd, "Disk.1");
    EXPECT_EQ(d.context, "dc");
    EXPECT_EQ(d.component_category, "cat");
    EXPECT_EQ(d.enum_id, "E");
    // Display children keep their language only, whatever their text.
    EXPECT_EQ(d.displays, (std::vector<Display>{{"en", ""}, {"fr", ""}}));
    // Only a direct child of the device counts, so the Application inside Nested is dropped.
    ASSERT_EQ(d.applications.size(), 1u);
    EXPECT_EQ(d.applications[0], (InventoryApplication{"FRMW", "1", "d", "s", false, "ac"}));
    // An SPStatus without result keeps the inventory successful; CDATA gives no message text.
    EXPECT_EQ(m.sp_status, (SpStatusInfo{true, {{2, "first"}, {0, ""}}}));
}

TEST_F(InventoryReader, FailedStatusAndDocumentsWithoutInventory) {
    // The blanks before the equals sign and the closing brackets are legal XML and must not hide
    // the attribute or the text.
    InventoryModel failed =
        parse_inventory_text(kHead + R"(<SPStatus result ="false" ><Message id="1" >drive 2 failed</Message></SPStatus>)" + kTail);
    EXPECT_EQ(failed.sp_status, (SpStatusInfo{false, {{1, "drive 2 failed"}}}));
    EXPECT_TRUE(failed.devices.empty());

    // Read to the end and nothing taken: another root, or nothing at all.
    EXPECT_EQ(parse_inventory_text(R"(<SVMExecution lang="en"><Device vendorID="1"/><SPStatus result="false"/></SVMExecution>)"),
              initial());
    EXPECT_EQ(parse_inventory_text(""), initial());
    // The reading ends with an element named SoftwareComponent, wherever it stands.
    InventoryModel ended = parse_inventory_text(kHead + R"(<Device display="a"/><X><SoftwareComponent/></X><Device display="b"/>)" + kTail);
    // Device b follows the SoftwareComponent and is not read, while device a, already taken, is
    // kept.
    ASSERT_EQ(ended.devices.size(), 1u);
    EXPECT_EQ(ended.devices[0].display, "a");
}

TEST_F(InventoryReader, DocumentCutOffKeepsTheDevicesBefore) {
    device_test::RecordList records;
    device_test::addSampleDrive(records);
    // Gives the second drive identifiers of its own, so that 0x8086 below can be tied to it.
    device_test::addSampleDrive(records).setPCIInfo(0xa12, 0x2, 0x8086, 0x1028);
    {
        CInventoryXMLWriter writer;
        writer.GetXML(records.list(), scratch / "inv.xml");
    }
    std::string whole = read_file(scratch / "inv.xml");
    // "<Application" has 12 characters, so adding 15 keeps three more and the file ends inside the
    // last device's Application tag.
    write_file(scratch / "inv.xml", whole.substr(0, whole.rfind("<Application") + 15));
    DocumentLoad<InventoryModel> load = read_inventory_xml(scratch / "inv.xml");
    // A document that breaks off is not a load error; what was complete before the cut is kept.
    ASSERT_TRUE(load.ok()) << load.error;
    ASSERT_EQ(load.model.devices.size(), 2u);
    EXPECT_EQ(load.model.devices[0].applications.size(), 1u);
    EXPECT_EQ(load.model.devices[1].vendor_id, "0x8086");
    // The device's own start tag was complete, so it stays, but the unfinished Application is not
    // added.
    EXPECT_TRUE(load.model.devices[1].applications.empty());
    EXPECT_TRUE(load.model.sp_status.result);
}

TEST_F(InventoryReader, FilesThatCannotBeRead) {
    const std::string inventory = kHead + R"(<Device vendorID="1"/>)" + kTail;
    // Each case holds a device that would be read in UTF-8, so only the encoding can fail it. The
    // byte E9 opens a three-byte UTF-8 sequence, which the quote after it breaks.
    const std::pair<const char*, std::string> cases[] = {
        {"UTF-16 little-endian", utf16le_with_bom(inventory)},
        {"UTF-16 big-endian", utf16be_with_bom(inventory)},
        {"Latin-1 byte", kHead + "<Device display=\"caf\xE9\"/>" + kTail},
    };
    for (const auto& [name, bytes] : cases) {
        write_file(scratch / "inv.xml", bytes);
        DocumentLoad<InventoryModel> load = read_inventory_xml(scratch / "inv.xml");
        EXPECT_FALSE(load.ok()) << name;
        EXPECT_EQ(load.error, "the file is not UTF-8 text") << name;
        // A failed load hands back the default model, whose result is false, and nothing read in
        // part.
        EXPECT_EQ(load.model, InventoryModel{}) << name;
    }
    DocumentLoad<InventoryModel> missing = read_inventory_xml(scratch / "missing.xml");
    // This is the system's text for ENOENT.
    EXPECT_EQ(missing.error, "No such file or directory");

    // An empty file is read: it holds no inventory and no failure.
    write_file(scratch / "empty.xml", "");
    DocumentLoad<InventoryModel> empty = read_inventory_xml(scratch / "empty.xml");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.model, initial());
}

TEST(InventoryModelDefault, CountsAsAFailedInventory) {
    InventoryModel unread;
    EXPECT_FALSE(unread.sp_status.result);
    EXPECT_TRUE(unread.devices.empty());
    // initial() differs from a default model only in the result flag, so this also proves that
    // comparing models takes in that flag.
    EXPECT_NE(unread, initial());
}
