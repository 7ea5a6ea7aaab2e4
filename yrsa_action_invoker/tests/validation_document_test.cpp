// validation.xml and the texts of create_validation_xml, from verdicts set by hand.
#include "yrsa_action_invoker/validation_document.h"

#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Texts = std::pair<std::string, std::string>;

// The default display is the name the expected messages carry as "Software application name: MODEL
// 1600", so changing it breaks those texts.
InventoryApplication application(const std::string& type, const std::string& version,
                                 const std::string& display = "MODEL 1600") {
    InventoryApplication app;
    app.component_type = type;
    app.version = version;
    app.display = display;
    return app;
}

// The drive of the sample inventory with one firmware application.
InventoryDevice drive(const std::string& installed) {
    // The identifiers carry a "0x" prefix here, while the expected document shows them without it:
    // 0x144d becomes vendorID="144d". component_id is left alone, which makes the Device element
    // carry the four identifiers instead of a componentID attribute.
    InventoryDevice d;
    d.display = "Ent NVMe E3.s 1.6TB";
    d.vendor_id = "0x144d";
    d.device_id = "0xa826";
    d.subsystem_vendor_id = "0x1f2e";
    d.subsystem_device_id = "0x221c";
    d.applications = {application("FRMW", installed)};
    return d;
}

// The package's own name for the device appears in none of the expected documents or messages;
// they show the display of the inventory device.
SupportedDevice package_device(const std::string& name = "Drive 1.6TB") {
    SupportedDevice d;
    d.display = {{"en", name}};
    return d;
}

// A server that passed the system and operating-system checks, with a firmware package of version 2.0.
ValidationContext passed(std::vector<ApplicableDevice> devices) {
    // system_valid and os_valid keep their defaults, so a context built here takes the road that
    // judges devices. Tests of the other two roads switch one of the flags off afterwards.
    ValidationContext v;
    v.smbios.system_id = "0A6B";
    v.smbios.product_name = "R760";
    v.package.component_type = "FRMW";
    v.package.vendor_version = "2.0";
    OperatingSystemInfo os;
    os.os_vendor = "Linux";
    os.os_arch = "x64";
    os.major_version = "5";
    os.minor_version = "0";
    v.valid_operating_systems = {os};
    // The inventory copies must be taken before the next line moves the vector away; in the other
    // order the loop would run over a moved-from vector.
    for (const auto& d : devices) v.inventory.devices.push_back(d.inventory_device);
    v.applicable_devices = std::move(devices);
    return v;
}

// create_validation_xml is given no path, so the tests rely on folder_ being the working folder
// and look for validation.xml there. GoogleTest builds a new fixture for each test, so one test's
// document does not reach the next.
class ValidationDocument : public testing::Test {
protected:
    // Reads the file anew at each call, so it has to follow the create_validation_xml call whose
    // output is wanted.
    std::string document() { return read_file(folder_ / "validation.xml"); }
    void expect_well_formed() {
        std::string complaint;
        EXPECT_TRUE(xmllint_accepts(folder_ / "validation.xml", &complaint)) << complaint;
    }
    ActionFolder folder_;  // the working folder
};

}  // namespace

TEST_F(ValidationDocument, OneDeviceWithANewerPackage) {
    const Texts texts = create_validation_xml(passed({{package_device(), drive("1.0")}}));
    // The space at the start and those before the line breaks are part of the text. The messages
    // for an equal or older version have none of them, so the two styles must not be unified.
    const std::string message =
        " The version of this Update Package is newer than the currently installed version. \n"
        "   Software application name: MODEL 1600 \n   Package version: 2.0 \n   Installed version: 1.0";
    // The comparison covers the whole file byte by byte, which pins attribute order, indentation,
    // the empty attributes of unset operating-system fields and the absence of a line break after
    // the closing root tag.
    EXPECT_EQ(document(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<SVMValidation lang=\"en\">\n"
              "  <System systemID=\"0A6B\" />\n"
              "  <OperatingSystem buildNumber=\"\" spMinorVersion=\"\" spMajorVersion=\"\" minorVersion=\"0\" "
              "majorVersion=\"5\" osArch=\"x64\" osVendor=\"Linux\" />\n"
              "  <Device display=\"Ent NVMe E3.s 1.6TB\" vendorID=\"144d\" deviceID=\"a826\" subVendorID=\"1f2e\" "
              "subDeviceID=\"221c\">\n"
              "    <Application display=\"MODEL 1600\" version=\"1.0\" componentType=\"FRMW\">\n"
              "      <Package version=\"2.0\" />\n"
              "    </Application>\n"
              "    <Validation result=\"true\" type=\"info\">\n"
              "      <Message>" + message + "</Message>\n"
              "    </Validation>\n"
              "  </Device>\n"
              "  <TargetCompareState>1</TargetCompareState>\n"
              "</SVMValidation>");
    // The first text is the device's verdict; the second stays empty because the package device
    // declares no dependencies.
    EXPECT_EQ(texts, (Texts{message, ""}));
    expect_well_formed();
}

TEST_F(ValidationDocument, VerdictOfTheInstalledVersion) {
    struct Case {
        const char* installed;
        const char* package;
        const char* result_type;  // result and type attributes
        std::string message;
        const char* state;
    };
    // Each row sets an installed version against a package version and names the resulting state:
    // 1 for an update that may go ahead, 2 for equal versions, 3 for a refused one. Installed "0"
    // stands for nothing installed and gives type "install". X01 against A02 is refused for the
    // differing leading letter, whereas A01 against A02 is an ordinary newer version.
    const Case cases[] = {
        {"0", "2.0", R"(result="true" type="install")",
         " No version of this Update Package is currently installed. \n   Software application name: MODEL 1600 \n"
         "   Package version: 2.0",
         "1"},
        {"2.0", "2.0", R"(result="false" type="soft")",
         "The version of this Update Package is the same as the currently installed version.\n"
         "   Software application name: MODEL 1600\n   Package version: 2.0\n   Installed version: 2.0",
         "2"},
        {"3.0", "2.0", R"(result="false" type="soft")",
         "The version of this Update Package is older than the currently installed version.\n"
         "   Software application name: MODEL 1600\n   Package version: 2.0\n   Installed version: 3.0",
         "3"},
        {"X01", "A02", R"(result="false" type="soft")",
         "Currently installed revision type X01 and Update Package revision type A02 do not match.", "3"},
        {"A01", "A02", R"(result="true" type="info")",
         " The version of this Update Package is newer than the currently installed version. \n"
         "   Software application name: MODEL 1600 \n   Package version: A02 \n   Installed version: A01",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        ValidationContext v = passed({{package_device(), drive(c.installed)}});
        // Replaces the 2.0 set by passed(), which the rows with revision names such as A02 need.
        v.package.vendor_version = c.package;
        // The call comes before document() because it writes the file. The rows share one working
        // folder, so each call must replace the previous row's document; appended output would
        // fail the well-formedness check.
        EXPECT_EQ(create_validation_xml(v).first, c.message);
        const std::string doc = document();
        // Attributes and message are searched as one piece, so a right message under a wrong
        // result or type does not pass.
        EXPECT_NE(doc.find(std::string("<Validation ") + c.result_type + ">\n      <Message>" + c.message +
                           "</Message>"),
                  std::string::npos)
            << doc;
        EXPECT_TRUE(doc.ends_with(std::string("<TargetCompareState>") + c.state +
                                  "</TargetCompareState>\n</SVMValidation>"))
            << doc;
        expect_well_formed();
    }
}

TEST_F(ValidationDocument, DevicesWithoutAnApplicationOfThePackageType) {
    InventoryDevice bios_only = drive("1.0");
    bios_only.applications = {application("BIOS", "1.0", "BIOS")};
    // A component ID that is set takes the place of the four identifiers: the expected Device has
    // componentID="159" and no vendorID, although drive() filled the identifiers in.
    bios_only.component_id = 159;
    // Both devices fail with the same message. The document repeats it under each device, but the
    // returned text holds it once.
    const Texts texts = create_validation_xml(passed({{package_device(), bios_only}, {package_device(), bios_only}}));
    const std::string mismatch = "This Update Package is not compatible with your system configuration..";
    EXPECT_EQ(texts, (Texts{mismatch, ""}));
    const std::string doc = document();
    // The package version is written under the BIOS application too, even though the package is of
    // type FRMW. Since no device has an application to compare, the state after the two blocks is
    // -1.
    const std::string device =
        "  <Device display=\"Ent NVMe E3.s 1.6TB\" componentID=\"159\">\n"
        "    <Application display=\"BIOS\" version=\"1.0\" componentType=\"BIOS\">\n"
        "      <Package version=\"2.0\" />\n"
        "    </Application>\n"
        "    <Validation result=\"false\" type=\"qualification\">\n"
        "      <Message>" + mismatch + "</Message>\n"
        "    </Validation>\n"
        "  </Device>\n";
    EXPECT_NE(doc.find(device + device + "  <TargetCompareState>-1</TargetCompareState>\n</SVMValidation>"),
              std::string::npos)
        << doc;
    expect_well_formed();
}

TEST_F(ValidationDocument, NoApplicableDevice) {
    // With no device to judge there is no message to return, yet the document is still written and
    // closes with state -1.
    EXPECT_EQ(create_validation_xml(passed({})), (Texts{"", ""}));
    const std::string doc = document();
    EXPECT_EQ(doc.find("<Device"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("<Validation"), std::string::npos) << doc;
    EXPECT_TRUE(doc.ends_with("  <TargetCompareState>-1</TargetCompareState>\n</SVMValidation>")) << doc;
}

// The system road names the server and the systems the package supports, each display text once, and the system
// IDs that decided: the server's and those of the package's models, each once.
TEST_F(ValidationDocument, SystemRoadNamesTheSupportedSystemsOnce) {
    struct Case {
        const char* product;
        std::vector<Display> displays;
        std::string message;
        // The defaults serve the rows about display texts: without model_ids the package lists no
        // systems, and their messages have no system ID lines.
        const char* system_id = "0A6B";
        std::vector<std::string> model_ids = {};  // the package's models, under one brand
    };
    const std::string first = "This Update Package is not compatible with your system.";
    // Displays A, B, A give "A B " with a trailing space, while model IDs 0A6B, 0B12, 0A6B give
    // "0A6B 0B12" without one. An empty product name drops the supported systems along with the
    // server's line, and an empty display list drops only the former. In the last row the empty
    // server ID reads "unknown" in the message but stays empty in the systemID attribute, and the
    // empty model ID is left out.
    const Case cases[] = {
        {"S", {{"en", "A"}, {"en", "B"}, {"en", "A"}},
         first + "\n\nYour system: S\n\nSystem(s) supported by this package: A B "},
        {"S", {}, first + "\n\nYour system: S"},
        {"", {{"en", "A"}}, first},
        {"R760", {{"en", "Server"}, {"en", "R760"}},
         first + "\n\nYour system: R760\n\nSystem(s) supported by this package: Server R760 "
                 "\n\nYour system ID: 0A6C\n\nSystem ID(s) supported by this package: 0A6B 0B12",
         "0A6C", {"0A6B", "0B12", "0A6B"}},
        {"", {{"en", "A"}},
         first + "\n\nYour system ID: unknown\n\nSystem ID(s) supported by this package: 0A6B", "", {"0A6B", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The context still holds a device that would pass, which shows that a failed system check
        // ends the document early: the expected text has no OperatingSystem, Device or
        // TargetCompareState element.
        ValidationContext v = passed({{package_device(), drive("1.0")}});
        v.system_valid = false;
        v.smbios.product_name = c.product;
        v.smbios.system_id = c.system_id;
        v.system_displays = c.displays;
        if (!c.model_ids.empty()) {
            BrandInfo brand;
            for (const std::string& id : c.model_ids) brand.models.push_back(ModelInfo{{}, id});
            v.package.supported_systems = {brand};
        }
        // On this road the message is returned in both texts, unlike a device verdict, which fills
        // only the first.
        EXPECT_EQ(create_validation_xml(v), (Texts{c.message, c.message}));
        EXPECT_EQ(document(),
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SVMValidation lang=\"en\">\n"
                  "  <System systemID=\"" + std::string(c.system_id) + "\" />\n"
                  "  <Validation result=\"false\" type=\"qualification\">\n"
                  "    <Message>" + c.message + "</Message>\n"
                  "  </Validation>\n</SVMValidation>");
        expect_well_formed();
    }
}

TEST_F(ValidationDocument, OperatingSystemRoad) {
    ValidationContext v = passed({{package_device(), drive("1.0")}});
    // The system check still counts as passed, so this flag alone selects the road. The document
    // keeps the System element and then holds just the refusal, without OperatingSystem or Device.
    v.os_valid = false;
    v.valid_operating_systems.clear();
    const std::string text = "This Update Package cannot be executed under the current operating system.";
    EXPECT_EQ(create_validation_xml(v), (Texts{text, text}));
    EXPECT_EQ(document(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<SVMValidation lang=\"en\">\n"
              "  <System systemID=\"0A6B\" />\n"
              "  <Validation result=\"false\" type=\"qualification\">\n"
              "    <Message>" + text + "</Message>\n"
              "  </Validation>\n</SVMValidation>");
}

TEST_F(ValidationDocument, DependencyNoticesAndTheirTexts) {
    SupportedDevice with_deps = package_device();
    // The required 1.5 lies above both installed versions, 1.0 and 1.2, so each drive yields a
    // notice of its own.
    DependencyInfo soft;  // installed, older than required, on both drives
    soft.component_type = "FRMW";
    soft.version = "1.5";
    soft.path = "soft/fw.bin";
    DependencyInfo hard;  // not installed anywhere
    hard.component_type = "BIOS";
    hard.version = "2.3";
    hard.path = "bios.bin";
    with_deps.soft_dependencies = {soft};
    with_deps.dependencies = {hard};
    InventoryDevice second = drive("1.2");
    second.display = "Ent NVMe U.2 3.2TB";
    ValidationContext v = passed({{with_deps, drive("1.0")}});
    // Added after passed() has filled the inventory, and not to the applicable devices. The second
    // drive therefore gets no verdict and matters only when installed software is searched for the
    // dependencies.
    v.inventory.devices.push_back(second);

    const auto [user, details] = create_validation_xml(v);
    const std::string verdict =
        " The version of this Update Package is newer than the currently installed version. \n"
        "   Software application name: MODEL 1600 \n   Package version: 2.0 \n   Installed version: 1.0";
    const std::string older_first =
        "The prerequisite software version for this update was not found: \n   Software Name: Ent NVMe E3.s 1.6TB \n"
        "   Current version: 1.0 \n   Required version: 1.5";
    // The name is that of the applicable drive, not the second drive's own display; only the
    // current version, 1.2, comes from the second one.
    const std::string older_second =
        "The prerequisite software version for this update was not found: \n   Software Name: Ent NVMe E3.s 1.6TB \n"
        "   Current version: 1.2 \n   Required version: 1.5";
    const std::string missing =
        "The software to be updated was not found. Install the following software, and then retry the update. \n"
        "   Software Name: BIOS \n   Required Version: 2.3";
    // The first text begins with a line break and adds just the first soft notice to the verdict.
    // The second text leaves the verdict out and lists every notice, then a download path for the
    // missing BIOS; the soft dependency's path does not appear.
    EXPECT_EQ(user, "\n" + verdict + "\n" + older_first);
    EXPECT_EQ(details, older_first + "\n" + older_second + "\n" + missing + "\n" + " DownloadPath: " +
                           kDependencyDownloadBase + "bios.bin");
}

TEST_F(ValidationDocument, HostileValuesStayWellFormed) {
    // The version holds the characters XML reserves in text and attribute values, so each value
    // set in this test has to be escaped on its way into the document.
    InventoryDevice d = drive("1<&\"'0");
    d.display = "Drive \"A\" & <B>";
    ValidationContext v = passed({{package_device(), d}});
    v.smbios.system_id = "0A\"6B";
    v.package.vendor_version = "2&0";
    (void)create_validation_xml(v);
    expect_well_formed();
    // Being well formed does not prove that a value survived. Here xmllint decodes the attribute,
    // which must give back the original display; the line break at the end is added by xmllint.
    auto r = sysio::spawn({"xmllint", "--nonet", "--xpath", "string(//Device/@display)", folder_ / "validation.xml"});
    EXPECT_EQ(r.out, "Drive \"A\" & <B>\n");
}
