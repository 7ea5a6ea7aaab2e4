#include "yrsa_action_invoker/smbios_inventory.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;

namespace {

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

class SmbiosInventory : public testing::Test {
protected:
    void SetUp() override { reset_identity_bridge(); }

    // Meant for texts that must load: a load error fails the test, but the model is still
    // returned. Each call overwrites the same file, so one test can go through many texts.
    SMBIOSInformation read(const std::string& xml) {
        write_file(scratch / "smbios_inv.xml", xml);
        DocumentLoad<SMBIOSInformation> load = read_smbios_inventory(scratch / "smbios_inv.xml");
        EXPECT_TRUE(load.ok()) << load.error;
        return load.model;
    }

    ScratchDir scratch;
};

// The working folder of the test process, moved for one test and restored after it.
class InFolder {
public:
    explicit InFolder(const std::string& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    // Also runs when an ASSERT leaves the test early. The fixture's scratch folder outlives the
    // test body, so the process has moved out of it before it is cleaned up.
    ~InFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

}  // namespace

namespace parcelon {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// type and not in the unnamed one above. Failed comparisons then print the fields instead of raw
// bytes.
void PrintTo(const SMBIOSInformation& info, std::ostream* os) { *os << debug_text(info); }
}  // namespace parcelon

TEST_F(SmbiosInventory, AttributesFillOnlyTheirFields) {
    struct Case {
        const char* name;
        std::string xml;
        SMBIOSInformation expected;
    };
    // Values without names follow the order of the struct: BIOS version, system id, service tag,
    // product, OEM, vendor. In the case with all six, "O" therefore comes before "V" although the
    // XML has VendorName first.
    const Case cases[] = {
        {"two attributes written as the bridge writes them",
         kDeclaration + R"(<SMBIOSInventory BiosVersion= "2.19.1" VendorName= "Zorv Inc." ></SMBIOSInventory>)",
         {.bios_version = "2.19.1", .vendor_name = "Zorv Inc."}},
        {"all six, entities resolved and nothing trimmed",
         kDeclaration + R"(<SMBIOSInventory BiosVersion="1" SystemId="0A1B" ServiceTag=" TAG " ProductName="A &amp; B")"
                        R"( VendorName="V" OEMName="O"/>)",
         {"1", "0A1B", " TAG ", "A & B", "O", "V"}},
        {"no attributes", kDeclaration + "<SMBIOSInventory ></SMBIOSInventory>", {}},
        {"an unknown attribute", R"(<SMBIOSInventory Color="red" SystemId="S"/>)", {.system_id = "S"}},
        {"a child element keeps the root's values",
         R"(<SMBIOSInventory ServiceTag="T"><Child BiosVersion="no"/>text</SMBIOSInventory>)", {.service_tag = "T"}},
        {"another root", R"(<Other BiosVersion="no"><SMBIOSInventory BiosVersion="nested"/></Other>)", {}},
        {"a document cut off after the root's start tag keeps its values",
         R"(<SMBIOSInventory OEMName="O"><Child/></SMBIOS)", {.oem_name = "O"}},
        {"an empty file", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.xml), c.expected) << c.name;
}

TEST_F(SmbiosInventory, MissingFileIsTheOnlyError) {
    // Nothing has been written to the scratch folder yet. An empty file, by contrast, loads
    // without error and gives empty fields.
    DocumentLoad<SMBIOSInformation> load = read_smbios_inventory(scratch / "smbios_inv.xml");
    EXPECT_FALSE(load.ok());
    EXPECT_EQ(load.error, "No such file or directory");
}

TEST_F(SmbiosInventory, BridgeWritesTheDocumentOnceAndItIsRead) {
    IdentityBridgeScript script;
    script.smbios = {{"BiosVersion", "2.19.1"}, {"SystemId", "0A1B"}, {"ServiceTag", "7XY"},
                     {"ProductName", "Zorv R770"}, {"VendorName", "Zorv Inc."}, {"OEMName", "Acme"}};
    set_identity_bridge_script(script);
    InFolder in(scratch.path());
    // No logger here: the temporary folder is empty, so the file is looked for in the working folder, where the
    // bridge writes it, as during a run.
    EXPECT_TRUE(ensure_smbios_inventory());
    EXPECT_TRUE(ensure_smbios_inventory());
    // Two successful calls but a single request to the bridge: the second call finds the document
    // and leaves it alone.
    EXPECT_EQ(identity_bridge_calls(), std::vector<std::string>{"getsmbiosinventory"});
    DocumentLoad<SMBIOSInformation> load = read_smbios_inventory("smbios_inv.xml");
    ASSERT_TRUE(load.ok()) << load.error;
    EXPECT_EQ(load.model, (SMBIOSInformation{"2.19.1", "0A1B", "7XY", "Zorv R770", "Acme", "Zorv Inc."}));
    EXPECT_EQ(debug_text(load.model),
              R"(SMBIOSInformation { bios_version: "2.19.1", system_id: "0A1B", service_tag: "7XY", )"
              R"(product_name: "Zorv R770", oem_name: "Acme", vendor_name: "Zorv Inc." })");
}

TEST_F(SmbiosInventory, UnreadableSmbiosStillSucceedsWithEmptyFields) {
    InFolder in(scratch.path());
    EXPECT_TRUE(ensure_smbios_inventory());  // the absent table: a document without attributes
    // The document is read as text first and then written back by read() under the same name, so
    // the model comes from exactly what the bridge produced.
    EXPECT_EQ(read(read_file(scratch / "smbios_inv.xml")), SMBIOSInformation{});
}
