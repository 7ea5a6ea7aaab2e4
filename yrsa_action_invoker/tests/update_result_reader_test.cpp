/*
 * Checks how update.xml, the result document of an update, becomes an UpdateResultModel. Some
 * documents come from the device module's own writer, which ties the reader to what is really
 * written; others are put together by hand for values and structures the writer would not give.
 * Texts go straight through an XmlReader or through a file, and both helpers capture standard
 * output, since reading must print nothing. A damaged document still loads: the model keeps what
 * was read and marks the fault in ended_in_fault, so ok() by itself does not mean a complete
 * document.
 */
#include "yrsa_action_invoker/update_result_reader.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/device/update_xml_writer.h"

#include <gtest/gtest.h>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// Leaves the root open, so a test puts its elements between this and kTail. Models read from such
// a text have lang "en".
const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)";
const std::string kTail = "</SVMExecution>";

// Reads a text as the runner reads a file; `printed` gets what the reading put on standard output.
UpdateResultModel read_text(const std::string& xml, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    XmlReader reader(xml, XmlReaderOptions{.log_errors = false});
    UpdateResultModel model = read_update_xml(reader);
    std::string out = testing::internal::GetCapturedStdout();
    // A caller that does not ask for the output gets the check for silence here; one that asks has
    // to make it itself.
    if (printed) *printed = out;
    else EXPECT_EQ(out, "") << xml;
    return model;
}

DocumentLoad<UpdateResultModel> load_file(const std::string& path, std::string* printed) {
    testing::internal::CaptureStdout();
    // A missing file is the case in which ok() is false; a file with unusable content gives ok()
    // and a marked model.
    DocumentLoad<UpdateResultModel> load = load_update_xml(path);
    *printed = testing::internal::GetCapturedStdout();
    return load;
}

// The document the device module writes for its records.
std::string module_document(const device_test::RecordList& records, const ScratchDir& scratch) {
    {
        // The inner block ends the writer's life before the file is read back, so anything it
        // still does on destruction is done by then.
        CUpdateXMLWriter writer;
        writer.GetXML(records.list(), scratch / "update.xml");
    }
    return read_file(scratch / "update.xml");
}

// The status has to be an open start tag, because the closing tag is added here. A self-closed
// SPStatus would leave the document malformed.
std::string one_drive_with(const std::string& status, const std::string& message) {
    return kHead + R"(<Device vendorID="144d"><Application componentType="FRMW">)" + status + message +
           "</SPStatus></Application></Device>" + kTail;
}

}  // namespace

TEST(UpdateResultReader, ReadsTheModuleDocumentOfMixedResults) {
    ScratchDir scratch;
    device_test::RecordList records;
    CDeviceInfo& updated = device_test::addSampleDrive(records);
    updated.setErrorMsg("Firmware updated & activated <slot 2>");
    // The reboot flag of the whole model comes from this drive, as the failed one below does not
    // contribute.
    updated.setRebootRequired(true);
    CDeviceInfo& failed = device_test::addSampleDrive(records);
    // The arguments are device, subdevice, vendor, subvendor: 0x0a12 is read back as device_id
    // "a12" and 0x8086 as vendor_id "8086".
    failed.setPCIInfo(0x0a12, 0x0, 0x8086, 0x1028);
    failed.setDisplay("Second drive");
    failed.setEnumId("");
    failed.setStatus(1);
    failed.setRebootRequired(true);  // a failed drive never asks for a reboot
    failed.setErrorMsg("Download failed");
    // This record does not become a device. It ends up as the status directly under the root, so
    // three records give two devices and one top-level status.
    device_test::addFailure(records, "Inventory of another device failed");

    auto load = load_update_xml(scratch / "missing.xml");
    EXPECT_FALSE(load.ok());
    EXPECT_EQ(load.error, "No such file or directory");

    write_file(scratch / "update.xml", module_document(records, scratch));
    std::string printed;
    load = load_file(scratch / "update.xml", &printed);
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(printed, "");
    const UpdateResultModel& m = load.model;
    EXPECT_EQ(m.lang, "en");
    EXPECT_TRUE(m.reboot_required);
    ASSERT_EQ(m.devices.size(), 2u);

    UpdateResultDevice first;
    first.vendor_id = "144d";
    first.device_id = "a826";
    first.subsystem_vendor_id = "1f2e";
    first.subsystem_device_id = "221c";
    first.display = "Ent NVMe E3.s 1.6TB";
    first.enum_id = "Serial Number: S4ABC123";
    // The fields are type, version, display, package version and status. The "&" and "<slot 2>" of
    // the message come back unchanged, so the writer's escaping and the reader's unescaping fit
    // together.
    first.application = {"FRMW", "2.0.1", "MODEL 1600", "", {true, {{0, "Firmware updated & activated <slot 2>"}}}};
    EXPECT_EQ(m.devices[0], first);

    // Identifiers stay exactly as written: no "0x", no padding.
    EXPECT_EQ(m.devices[1].vendor_id, "8086");
    EXPECT_EQ(m.devices[1].device_id, "a12");
    EXPECT_EQ(m.devices[1].subsystem_device_id, "0");
    EXPECT_EQ(m.devices[1].enum_id, "");
    EXPECT_EQ(m.devices[1].application.sp_status, (SpStatusInfo{false, {{0, "Download failed"}}}));

    EXPECT_EQ(m.sp_status, (SpStatusInfo{false, {{0, "Inventory of another device failed"}}}));
}

TEST(UpdateResultReader, EmptyDriveListIsDeviceNotFound) {
    ScratchDir scratch;
    device_test::RecordList none;
    UpdateResultModel m = read_text(module_document(none, scratch));
    EXPECT_TRUE(m.devices.empty());
    EXPECT_FALSE(m.reboot_required);
    // The writer supplies this status itself when it gets no records; an empty list is thus
    // reported as a failure with message id 1.
    EXPECT_EQ(m.sp_status, (SpStatusInfo{false, {{1, "Device not found"}}}));
}

TEST(UpdateResultReader, RebootRequiredOnlyForExactlyOne) {
    struct Case {
        std::string element;
        bool expected;
    };
    // The text is compared as it stands, without trimming or number parsing, so "01" and " 1"
    // fail. The reference &#49; is the character "1" and is resolved before the comparison,
    // whereas CDATA is not taken as text. With two elements the later one decides: 1 followed by 0
    // gives false.
    const Case cases[] = {
        {"<RebootRequired>1</RebootRequired>", true},
        {"<RebootRequired>&#49;</RebootRequired>", true},
        {"<RebootRequired> 1</RebootRequired>", false},
        {"<RebootRequired>1 </RebootRequired>", false},
        {"<RebootRequired>\n1\n</RebootRequired>", false},
        {"<RebootRequired>true</RebootRequired>", false},
        {"<RebootRequired>01</RebootRequired>", false},
        {"<RebootRequired><![CDATA[1]]></RebootRequired>", false},
        {"<RebootRequired/>", false},
        {"", false},
        // Only the element directly under the root counts.
        {"<Device><RebootRequired>1</RebootRequired></Device>", false},
        {"<RebootRequired>1</RebootRequired><RebootRequired>0</RebootRequired>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(kHead + c.element + kTail).reboot_required, c.expected) << c.element;
}

TEST(UpdateResultReader, ResultFlagAndMessageIds) {
    struct Case {
        std::string status;
        std::string message;
        bool result;
        int16_t id;
    };
    // The flag is true for the exact lower-case "true" and false for anything else. An id must be
    // a decimal number with at most one sign that fits 16 bits. Otherwise it becomes 0 and is
    // neither clamped nor wrapped: 32768 does not turn into 32767 or -32768. The message itself is
    // kept whatever its id is.
    const Case cases[] = {
        {R"(<SPStatus result = "true" >)", R"(<Message id="0" >t</Message>)", true, 0},
        {R"(<SPStatus result="True">)", R"(<Message id="-5">t</Message>)", false, -5},
        {R"(<SPStatus result="yes">)", R"(<Message id="40000">t</Message>)", false, 0},
        {R"(<SPStatus result="1">)", R"(<Message id="0x10">t</Message>)", false, 0},
        {R"(<SPStatus result="">)", R"(<Message id="">t</Message>)", false, 0},
        {R"(<SPStatus>)", R"(<Message>t</Message>)", false, 0},
        {R"(<SPStatus result="true">)", R"(<Message id="+7">t</Message>)", true, 7},
        {R"(<SPStatus result="true">)", R"(<Message id="32767">t</Message>)", true, 32767},
        {R"(<SPStatus result="true">)", R"(<Message id="-32768">t</Message>)", true, -32768},
        {R"(<SPStatus result="true">)", R"(<Message id="32768">t</Message>)", true, 0},
        {R"(<SPStatus result="true">)", R"(<Message id="-32769">t</Message>)", true, 0},
        {R"(<SPStatus result="true">)", R"(<Message id="-">t</Message>)", true, 0},
        {R"(<SPStatus result="true">)", R"(<Message id="+-1">t</Message>)", true, 0},
        {R"(<SPStatus result="true">)", R"(<Message id=" 1">t</Message>)", true, 0},
        {R"(<SPStatus result="true">)", R"(<Message id="99999999999999999999">t</Message>)", true, 0},
    };
    for (const auto& c : cases) {
        UpdateResultModel m = read_text(one_drive_with(c.status, c.message));
        ASSERT_EQ(m.devices.size(), 1u) << c.status << c.message;
        EXPECT_EQ(m.devices[0].application.sp_status, (SpStatusInfo{c.result, {{c.id, "t"}}}))
            << c.status << c.message;
    }
}

TEST(UpdateResultReader, ComponentIdIsASixteenBitDecimal) {
    // Same rule as for message ids. 70000 gives 0 and not 4464, which is what cutting it to 16
    // bits would leave, and "12a" gives 0 and not 12.
    const std::pair<std::string, int16_t> cases[] = {{"1234", 1234}, {"70000", 0}, {"-1", -1}, {"12a", 0}, {"", 0}};
    for (const auto& [text, expected] : cases) {
        UpdateResultModel m = read_text(kHead + R"(<Device componentID=")" + text + R"(" display="d"/>)" + kTail);
        ASSERT_EQ(m.devices.size(), 1u);
        EXPECT_EQ(m.devices[0].component_id, expected) << text;
        // An unusable id does not disturb the other attributes of the element.
        EXPECT_EQ(m.devices[0].display, "d");
    }
}

TEST(UpdateResultReader, MessageTextsThatAreNotTaken) {
    UpdateResultModel m = read_text(one_drive_with(R"(<SPStatus result="false">)",
                                                   R"(<Message id="1"><![CDATA[in cdata]]></Message>)"
                                                   R"(<Message id="2">   </Message><Message id="3"/>)"
                                                   R"(<Message id="4"><b>nested</b></Message>)"
                                                   R"(<Message id="5">a &amp; b &lt;c&gt;</Message>)"));
    ASSERT_EQ(m.devices.size(), 1u);
    // Every Message element yields an entry with its id, even when no text is taken from it, so
    // the number and order of messages match the document. Blank text counts as empty, and the
    // text of a nested element does not belong to the message.
    EXPECT_EQ(m.devices[0].application.sp_status.messages,
              (std::vector<StatusMessage>{{1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, "a & b <c>"}}));
}

TEST(UpdateResultReader, ChildrenFillTheLastDeviceAndStrayOnesLeaveNoTrace) {
    const std::string xml =
        kHead +
        // Before any device: nothing of these reaches the model.
        R"(<Application componentType="X"/><Package version="9"/><Device/>)" +
        R"(<Device vendorID="A" deviceID="B" subDeviceID="C" subVendorID="D" display="one" enum="E1" slot="7">)"
        R"(<Application componentType="FRMW" version="1.0" display="app one"><Package version="1.1"/>)"
        R"(<SPStatus result="true"><Message id="3">ok one</Message></SPStatus></Application></Device>)"
        R"(<Device vendorID="F" display="two"><Extra><Application componentType="lost"/></Extra>)"
        R"(<Application componentType="FRMW" version="2.0"><Package version="2.1"/></Application>)"
        // A second Application of the same device writes into the same record.
        R"(<Application display="app two"><SPStatus result="false"><Message id="4">bad two</Message>)"
        R"(</SPStatus></Application></Device>)"
        R"(<SPStatus result="true"><Message id="6">top</Message></SPStatus>)" +
        kTail;
    UpdateResultModel m = read_text(xml);
    // The empty <Device/> counts as a device, which makes three. The Application and Package
    // standing before it have no device to go to and are dropped.
    ASSERT_EQ(m.devices.size(), 3u);
    EXPECT_EQ(m.devices[0], UpdateResultDevice{});
    // The order is component id, vendor, device, subdevice, subvendor, display, enum and
    // application. The unknown attribute slot is ignored.
    UpdateResultDevice one{0, "A", "B", "C", "D", "one", "E1",
                           {"FRMW", "1.0", "app one", "1.1", {true, {{3, "ok one"}}}}};
    EXPECT_EQ(m.devices[1], one);
    // The second Application has only a display, so "FRMW", "2.0" and package version "2.1" from
    // the first one stay. The Application inside <Extra> is not a direct child of the device and
    // leaves nothing behind.
    UpdateResultDevice two{0, "F", "", "", "", "two", "",
                           {"FRMW", "2.0", "app two", "2.1", {false, {{4, "bad two"}}}}};
    EXPECT_EQ(m.devices[2], two);
    EXPECT_EQ(m.sp_status, (SpStatusInfo{true, {{6, "top"}}}));
}

TEST(UpdateResultReader, StatusBeforeAnyDeviceLeavesNoTrace) {
    UpdateResultModel m = read_text(kHead + R"(<Application><SPStatus result="true"><Message id="1">x</Message>)"
                                            R"(</SPStatus></Application>)" + kTail);
    // The status must not slip up to the root's sp_status either: apart from lang, the model
    // equals a default one.
    EXPECT_EQ(m, UpdateResultModel{.lang = "en"});
}

TEST(UpdateResultReader, OtherRootsGiveTheDefaultModel) {
    // With another root even lang is not taken over.
    EXPECT_EQ(read_text(R"(<SVMInventory lang="en"><Device vendorID="1"/><SPStatus result="true"/></SVMInventory>)"),
              UpdateResultModel{});
    // The reading ends with the first SVMExecution element that closes, wherever it stands.
    EXPECT_EQ(read_text(R"(<SVMExecution lang="en"><X><SVMExecution/></X><Device vendorID="1"/></SVMExecution>)"),
              UpdateResultModel{.lang = "en"});
}

TEST(UpdateResultReader, Utf16CopiesReadTheSameAsUtf8) {
    ScratchDir scratch;
    device_test::RecordList records;
    CDeviceInfo& d = device_test::addSampleDrive(records);
    // Holds characters of two, three and four UTF-8 bytes. The four-byte one needs a surrogate
    // pair in UTF-16, so the conversion of pairs is covered as well.
    d.setDisplay("Ent NVMe \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x94\xA7");
    d.setErrorMsg("done \xC3\xA9");
    d.setRebootRequired(true);
    device_test::addFailure(records, "other");
    const std::string utf8 = module_document(records, scratch);

    std::string printed;
    write_file(scratch / "utf8.xml", utf8);
    auto expected = load_file(scratch / "utf8.xml", &printed);
    ASSERT_TRUE(expected.ok());
    ASSERT_EQ(expected.model.devices.size(), 1u);
    // Checks the UTF-8 reading against known values first. Otherwise the copies could agree with a
    // model that is wrong itself.
    EXPECT_EQ(expected.model.devices[0].display, "Ent NVMe \xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x94\xA7");
    EXPECT_TRUE(expected.model.reboot_required);

    const std::pair<const char*, std::string> copies[] = {
        {"little-endian", utf16le_with_bom(utf8)},
        {"big-endian", utf16be_with_bom(utf8)},
        // A trailing odd byte is dropped.
        {"little-endian with an odd byte", utf16le_with_bom(utf8) + "x"},
    };
    for (const auto& [name, bytes] : copies) {
        write_file(scratch / "utf16.xml", bytes);
        auto load = load_file(scratch / "utf16.xml", &printed);
        ASSERT_TRUE(load.ok()) << name;
        EXPECT_EQ(printed, "") << name;
        EXPECT_EQ(load.model, expected.model) << name;
    }

    // Without its mark the first character is taken for one: the default model, read up to a fault, and nothing on
    // the console (the fault goes to the debug log).
    std::string unmarked = utf16le_with_bom(utf8).substr(2);
    // Cutting off two bytes removes exactly the byte order mark; the rest is still UTF-16.
    write_file(scratch / "unmarked.xml", unmarked);
    auto load = load_file(scratch / "unmarked.xml", &printed);
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(load.model, (UpdateResultModel{.ended_in_fault = true}));
    EXPECT_EQ(printed, "");
}

TEST(UpdateResultReader, FilesWithoutADocumentGiveTheDefaultModelMarkedAsFaultAndPrintNothing) {
    ScratchDir scratch;
    // The surrogate case is a little-endian mark followed by the single unit 0xD800, a first half
    // without its second. It contains a zero byte, so its length of 4 is given explicitly.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"one byte", "<"},
        {"unpaired surrogate", std::string("\xFF\xFE\x00\xD8", 4)},
        {"not xml", "garbage"},
    };
    for (const auto& [name, bytes] : cases) {
        write_file(scratch / "update.xml", bytes);
        std::string printed;
        auto load = load_file(scratch / "update.xml", &printed);
        ASSERT_TRUE(load.ok()) << name;
        // These files count as loaded, so a caller learns from ended_in_fault, and not from ok(),
        // that there was no usable document.
        EXPECT_EQ(load.model, (UpdateResultModel{.ended_in_fault = true})) << name;
        EXPECT_EQ(printed, "") << name;
    }
}

TEST(UpdateResultReader, DocumentCutOffInsideADeviceKeepsWhatCameBefore) {
    ScratchDir scratch;
    device_test::RecordList records;
    device_test::addSampleDrive(records).setErrorMsg("first ok");
    CDeviceInfo& second = device_test::addSampleDrive(records);
    second.setPCIInfo(0xa12, 0x2, 0x8086, 0x1028);
    second.setDisplay("Second");
    const std::string whole = module_document(records, scratch);
    // Cut inside the second drive's Application start tag.
    const std::string cut = whole.substr(0, whole.rfind("<Application") + 20);

    // The cut keeps 20 characters from the start of the last "<Application". The name with its
    // bracket takes 12, so the text ends 8 characters into the attributes and the tag is never
    // completed.
    write_file(scratch / "update.xml", cut);
    std::string printed;
    auto load = load_file(scratch / "update.xml", &printed);
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(printed, "");
    // A device enters the model with its start tag, without waiting for its end tag, which is why
    // the second drive is there.
    ASSERT_EQ(load.model.devices.size(), 2u);
    EXPECT_EQ(load.model.devices[0].application.sp_status, (SpStatusInfo{true, {{0, "first ok"}}}));
    // The last device has the attributes of its start tag and nothing else.
    UpdateResultDevice last{0, "8086", "a12", "2", "1028", "Second", "Serial Number: S4ABC123", {}};
    EXPECT_EQ(load.model.devices[1], last);
    EXPECT_FALSE(load.model.reboot_required);
    EXPECT_TRUE(load.model.ended_in_fault);

    // The whole document has no fault.
    write_file(scratch / "update.xml", whole);
    // Shows that the fault mark above comes from the cut and not from something in the module's
    // document.
    EXPECT_FALSE(load_file(scratch / "update.xml", &printed).model.ended_in_fault);
}
