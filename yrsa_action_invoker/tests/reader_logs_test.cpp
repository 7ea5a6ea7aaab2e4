// The debug lines of the inventory and SMBIOS readers, seen in the package's logs after a black-box run of the
// probe (which also runs them under a rebranding controller without touching this process's brand record).
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

// Wrapped around a fragment, these two make a complete inventory document; joined directly they
// give one without devices.
const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)";
const std::string kTail = "</SVMInventory>";

// The debug lines written after the probe's marker line and before its next one.
Texts lines_after(const Texts& texts, const std::string& marker) {
    // The marker must match a whole log line. A missing one is recorded with EXPECT_NE, since
    // ASSERT macros cannot be used in a function that returns a value; the early return then
    // avoids stepping past the end.
    auto first = std::find(texts.begin(), texts.end(), marker);
    EXPECT_NE(first, texts.end()) << marker;
    if (first == texts.end()) return {};
    ++first;
    auto end = std::find_if(first, texts.end(), [](const std::string& t) { return t.starts_with("probe: "); });
    return Texts(first, end);
}

long starting_with(const Texts& texts, const std::string& prefix) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); });
}

// Other lines may stand between the expected ones. Moving past each hit means a line expected
// twice must also be logged twice.
bool holds_in_order(const Texts& texts, const Texts& expected) {
    auto at = texts.begin();
    for (const auto& e : expected) {
        at = std::find(at, texts.end(), e);
        if (at == texts.end()) return false;
        ++at;
    }
    return true;
}

}  // namespace

// One probe run reads three files: one with unknown attributes, an empty one and one in UTF-16.
// The results are checked on standard output and the debug lines in the log.
TEST(InventoryReaderRun, DebugLinesAndRebrandedText) {
    ScratchDir scratch;
    IdentityBridgeScript script;
    script.ipmi_available = true;
    script.pm_status = 2;  // string rebrand
    script.default_product_name = "PowerBox";
    script.product_name = "Acme Box";
    // The ampersand is there on purpose: put unescaped into the XML text, it would make the
    // document malformed.
    script.manufacturer = "A&B";
    write_file(scratch / "bridge.txt", identity_bridge_script_text(script));
    // slot, odd and bar are the attributes the reader does not know, one on each of three element
    // kinds, and each should leave a debug line.
    write_file(scratch / "attrs.xml", kHead + R"(<Device vendorID="ABCD" slot="3" display="Zorv Varnak P5620">)"
                                              R"(<Application componentType="FRMW" odd="x" display="Zorv drive"/>)"
                                              R"(</Device><System bar="1"/>)" + kTail);
    write_file(scratch / "empty.xml", "");
    write_file(scratch / "utf16.xml", utf16le_with_bom(kHead + kTail));

    PackageRun run;
    // The probe is a separate process, so the script and the semicolon-separated file list reach
    // it through the environment.
    run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                         "ZPKG_PROBE_INVENTORY_XML=" + (scratch / "attrs.xml") + ";" + (scratch / "empty.xml") + ";" +
                             (scratch / "utf16.xml")};
    auto r = run.run(scratch);
    // The run must end with 0 although one of the files cannot be read: that error is printed as a
    // result and does not stop the probe.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The brand words are rewritten in the text before it is read; the escaped name reads back as it was.
    EXPECT_NE(r.out.find("inventory: result=true messages=0 devices=1 [0xabcd  display=A&B  P5620 app=A&B drive]\n"
                         "inventory: result=true messages=0 devices=0\n"
                         "inventory: error=the file is not UTF-8 text\n"),
              std::string::npos)
        << r.out;

    Texts texts = logged_texts(r);
    Texts attrs = lines_after(texts, "probe: inventory " + (scratch / "attrs.xml"));
    // The end of SVMInventory ends the reading, before the end of the document could be logged.
    EXPECT_TRUE(holds_in_order(attrs, {"default() --", "default() slot", "default() odd", "default() bar"}))
        << testing::PrintToString(attrs);
    // holds_in_order tolerates extra lines, so the count is needed to show that these four are the
    // only ones of their kind.
    EXPECT_EQ(starting_with(attrs, "default() "), 4) << testing::PrintToString(attrs);
    EXPECT_EQ(starting_with(attrs, "Error: "), 0);

    Texts empty = lines_after(texts, "probe: inventory " + (scratch / "empty.xml"));
    // The empty file logs an error here, yet standard output reports result=true with no devices.
    EXPECT_EQ(starting_with(empty, "Error: "), 1) << testing::PrintToString(empty);
    EXPECT_EQ(starting_with(empty, "default() "), 0) << testing::PrintToString(empty);

    Texts utf16 = lines_after(texts, "probe: inventory " + (scratch / "utf16.xml"));
    // Comparing the whole list shows that the file is refused before any node is logged.
    EXPECT_EQ(utf16, Texts{"Failed to read inventory the file is not UTF-8 text"});
}

// Asks for the SMBIOS file twice in one run and then reads three documents: the one produced
// through the bridge and two written here with unexpected content.
TEST(SmbiosInventoryRun, BridgeAskedOnceAndDocumentLines) {
    ScratchDir scratch;
    IdentityBridgeScript script;
    // Only two values are supplied, so the other four fields must come out empty in the printed
    // structure.
    script.smbios = {{"BiosVersion", "2.19.1"}, {"ServiceTag", "7XY"}};
    write_file(scratch / "bridge.txt", identity_bridge_script_text(script));
    const std::string temp = scratch.mkdir("tmp");
    write_file(scratch / "child.xml", R"(<SMBIOSInventory SystemId="S"><Child/>text</SMBIOSInventory>)");
    write_file(scratch / "unknown.xml", R"(<SMBIOSInventory Color="red" OEMName="O"/>)");

    PackageRun run;
    // smbios_inv.xml is listed by its bare name, so the probe is given temp both as its temporary
    // folder and as its working folder. The other two documents lie outside it and need full
    // paths.
    run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                         "ZPKG_IDENTITY_BRIDGE_CALLS=" + (scratch / "calls.txt"),
                         "ZPKG_PROBE_TEMP_DIR=" + temp,
                         "ZPKG_PROBE_CHDIR=" + temp,
                         "ZPKG_PROBE_SMBIOS_ENSURE=2",
                         "ZPKG_PROBE_SMBIOS_XML=smbios_inv.xml;" + (scratch / "child.xml") + ";" +
                             (scratch / "unknown.xml")};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("smbios_ensure: true\nsmbios_ensure: true\n"
                         R"(smbios: SMBIOSInformation { bios_version: "2.19.1", system_id: "", service_tag: "7XY", )"
                         R"(product_name: "", oem_name: "", vendor_name: "" })"
                         "\n"),
              std::string::npos)
        << r.out;
    // Both requests report true, but the bridge's call record holds a single inventory call.
    EXPECT_EQ(count_of(read_file_or_empty(scratch / "calls.txt"), "getsmbiosinventory\n"), 1u);

    Texts texts = logged_texts(r);
    EXPECT_EQ(lines_after(texts, "probe: ensure 1"), Texts{"tempdir path " + temp});
    // The extra line shows why the second request needs no bridge call: the file from the first
    // one is found.
    EXPECT_EQ(lines_after(texts, "probe: ensure 2"), (Texts{"tempdir path " + temp, "smbios file exist"}));
    // The child element and the text inside the root each leave their own line, and the order is
    // part of the check.
    EXPECT_EQ(lines_after(texts, "probe: smbios " + (scratch / "child.xml")),
              (Texts{"default()", "Invalid node", "default()"}));
    EXPECT_EQ(lines_after(texts, "probe: smbios " + (scratch / "unknown.xml")), (Texts{"default()", "default() Color"}));
    // OEMName comes after the unknown Color attribute, so its value shows that reading goes on
    // past an attribute the reader does not know.
    EXPECT_NE(r.out.find(R"(oem_name: "O")"), std::string::npos) << r.out;
}
