// validate_package in a working folder with package.xml, sp_inv.xml and smbios_inv.xml: the verdict, the
// applicable devices and validation.xml.
#include "yrsa_action_invoker/package_validation.h"

#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// The inventory below has BIOS 1.0 installed, which decides these three: 2.0 and 1.5 ask for more
// than is there and are unmet, 0.5 is met.
const std::string kHardUnmet = R"(<Dependency componentType="BIOS" componentID="300" version="2.0" path="bios.bin"/>)";
const std::string kHardMet = R"(<Dependency componentType="BIOS" componentID="300" version="0.5" path="old.bin"/>)";
const std::string kSoftUnmet =
    R"(<SoftDependency componentType="BIOS" componentID="300" version="1.5" path="bios.bin"/>)";
// The text expected when the package's 2.1.0 meets the installed 2.0.1. It is compared in full, so
// the trailing spaces before the line breaks count.
const std::string kNewer =
    " The version of this Update Package is newer than the currently installed version. \n"
    "   Software application name: MODEL 1600 \n   Package version: 2.1.0 \n   Installed version: 2.0.1";

// The sample drive (firmware 2.0.1) and the server's BIOS (componentID 300, version 1.0) on the operating system
// the package supports.
const std::string kInventory =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)"
    R"(<OperatingSystem osVendor="Linux" osArch="x64" majorVersion="5" minorVersion="0"/>)"
    R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe E3.s 1.6TB">)"
    R"(<Application componentType="FRMW" version="2.0.1" display="MODEL 1600"/></Device>)"
    R"(<Device componentID="300" display="BIOS"><Application componentType="BIOS" version="1.0" display="BIOS"/>)"
    R"(</Device></SVMInventory>)";

// A working folder with a package for the sample drive (its dependencies given), the inventory above and a
// server of system 0A6B (a system the package supports).
class PackageValidation : public testing::Test {
protected:
    // Writes all three input files in their accepted form. EveryFailureLeavesAValidationDocument
    // also calls it by hand to repair the folder between rows.
    void SetUp() override {
        write_file(folder_ / "sp_inv.xml", kInventory);
        smbios("0A6B");
        package("");
    }
    // The dependencies are raw XML placed inside the device element; an empty string gives a
    // device without any. The four ids are device, subdevice, vendor and subvendor, in upper case
    // where the inventory has lower case, so a match also shows that case is ignored.
    void package(const std::string& dependencies) {
        PackageXml p;
        p.devices.push_back(DeviceXml("0").display("Drive 1.6TB").pci({"A826", "221C", "144D", "1F2E"}).child(
            dependencies));
        write_package_xml(folder_.path(), p);
    }
    void smbios(const std::string& system_id) {
        write_file(folder_ / "smbios_inv.xml", R"(<SMBIOSInventory BiosVersion="1.0" SystemId=")" + system_id +
                                                   R"(" ProductName="R760"></SMBIOSInventory>)");
    }
    // Removes the last validation.xml first, so a document found afterwards was written by this
    // run. The context is replaced for the same reason: tests call this several times and read
    // context_.validation after each call.
    ValidationOutcome validate() {
        ::unlink((folder_ / "validation.xml").c_str());
        context_ = ActionContext("en");
        return validate_package(context_);
    }

    ActionFolder folder_;
    ActionContext context_{"en"};
};

}  // namespace

// The accepted case on which the other tests make single changes. Code 0 still comes with a
// message, because the package is newer than the installed firmware.
TEST_F(PackageValidation, DriveOfThePackageIsApplicable) {
    EXPECT_EQ(validate(), (ValidationOutcome{0, kNewer}));
    const ValidationContext& v = context_.validation;
    ASSERT_EQ(v.applicable_devices.size(), 1u);
    EXPECT_EQ(v.applicable_devices[0].inventory_device.display, "Ent NVMe E3.s 1.6TB");
    ASSERT_EQ(v.valid_operating_systems.size(), 1u);
    // The supported system's brand and model arrive as two separate entries; the rejection message
    // in the next test joins them as "Server R760".
    EXPECT_EQ(v.system_displays, (std::vector<Display>{{"en", "Server"}, {"en", "R760"}}));
    const std::string doc = read_file(folder_ / "validation.xml");
    EXPECT_NE(doc.find("<Validation result=\"true\" type=\"info\">"), std::string::npos) << doc;
    EXPECT_TRUE(xmllint_accepts(folder_ / "validation.xml"));
}

// Only the prefix "0x" is dropped before comparing. "0X0A6B" keeps its prefix and is refused with
// code 5, just like the different id 0A6C.
TEST_F(PackageValidation, SystemIdWithALowerCaseHexPrefixMatches) {
    struct Case {
        const char* system_id;
        uint8_t code;
    };
    for (const Case& c : {Case{"0A6B", 0}, Case{"0x0A6B", 0}, Case{"0X0A6B", 5}, Case{"0A6C", 5}}) {
        SCOPED_TRACE(c.system_id);
        smbios(c.system_id);
        const ValidationOutcome outcome = validate();
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(context_.validation.system_valid, c.code == 0);
        // The message repeats the system ID as the inventory gave it, prefix included, so the
        // expected text is built from the row.
        if (c.code == 5) {
            EXPECT_EQ(outcome.message, "This Update Package is not compatible with your system.\n\nYour system: R760"
                                       "\n\nSystem(s) supported by this package: Server R760 \n\nYour system ID: " +
                                           std::string(c.system_id) +
                                           "\n\nSystem ID(s) supported by this package: 0A6B");
        }
    }
}

// Code 4 stands for an unmet hard dependency and 13 for an unmet soft one; the hard one wins when
// both occur. The rows with two entries for the same BIOS show that a met entry does not cancel an
// unmet one, whichever comes first.
TEST_F(PackageValidation, UnmetDependenciesStayUnmetForTheRun) {
    struct Case {
        const char* what;
        std::string dependencies;
        uint8_t code;
    };
    const Case cases[] = {
        {"hard unmet", kHardUnmet, 4},
        {"soft unmet", kSoftUnmet, 13},
        {"hard met", kHardMet, 0},
        {"hard unmet, then met", kHardUnmet + kHardMet, 4},
        {"hard met, then unmet", kHardMet + kHardUnmet, 4},
        {"soft and hard unmet", kSoftUnmet + kHardUnmet, 4},
        {"soft unmet, hard met", kSoftUnmet + kHardMet, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        package(c.dependencies);
        EXPECT_EQ(validate().code, c.code);
    }
}

TEST_F(PackageValidation, UnmetHardDependencyTellsWhatIsMissing) {
    package(kHardUnmet);
    const ValidationOutcome outcome = validate();
    EXPECT_EQ(outcome.code, 4);
    // The requirement text is added after the usual version message, not put in its place. It
    // names both versions: 1.0 from the inventory and 2.0 from the dependency.
    EXPECT_EQ(outcome.message, "\n" + kNewer +
                                   "\nThe Update process cannot proceed till the following requirements are met. \n"
                                   "   Software Name: BIOS \n   Current version: 1.0 \n   Required version:  2.0");
}

// Each row spoils one input and expects code 5, a well-formed validation.xml and no applicable
// devices. The message is empty except for the wrong operating system.
TEST_F(PackageValidation, EveryFailureLeavesAValidationDocument) {
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the folder is handed in
        // as an argument.
        void (*change)(const ActionFolder&);
        std::string message;
    };
    const Case cases[] = {
        {"no sp_inv.xml", [](const ActionFolder& f) { ::unlink((f / "sp_inv.xml").c_str()); }, ""},
        {"no package.xml", [](const ActionFolder& f) { ::unlink((f / "package.xml").c_str()); }, ""},
        {"another operating system",
         [](const ActionFolder& f) {
             std::string inventory = kInventory;
             // The search includes the quotes, which makes the replaced piece 7 characters long
             // and limits it to the osVendor value. The edit is made on a copy, leaving kInventory
             // intact for later rows.
             inventory.replace(inventory.find("\"Linux\""), 7, "\"Debian\"");
             write_file(f / "sp_inv.xml", inventory);
         },
         "This Update Package cannot be executed under the current operating system."},
        {"another drive",
         [](const ActionFolder& f) {
             std::string inventory = kInventory;
             inventory.replace(inventory.find("a826"), 4, "a824");
             write_file(f / "sp_inv.xml", inventory);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row deleted or changed a file, so the folder is restored before this row
        // makes its own change.
        SetUp();
        c.change(folder_);
        const ValidationOutcome outcome = validate();
        EXPECT_EQ(outcome, (ValidationOutcome{5, c.message}));
        EXPECT_TRUE(xmllint_accepts(folder_ / "validation.xml"));
        EXPECT_TRUE(context_.validation.applicable_devices.empty());
    }
}

// Calls get_valid_os directly with hand-made entries. The first list holds one entry for each
// reason to accept or refuse, and the result keeps the order of the input.
TEST(GetValidOs, ArchitectureVendorAndRelease) {
    auto os = [](const char* vendor, const char* arch, const char* major, const char* minor, const char* sp = "0") {
        OperatingSystemInfo o;
        o.os_vendor = vendor;
        o.os_arch = arch;
        o.major_version = major;
        o.minor_version = minor;
        o.sp_major_version = sp;
        o.sp_minor_version = "0";
        return o;
    };
    // With sp 2 running, an entry with sp 1 is accepted and one with sp 3 is refused.
    const OperatingSystemInfo running = os("Linux", "x64", "5", "0", "2");
    const OperatingSystemInfo same = os("Linux", "x64", "5", "0", "1");
    const OperatingSystemInfo newer_sp = os("Linux", "x64", "5", "0", "3");
    const OperatingSystemInfo other_release = os("Linux", "x64", "6", "0");
    // Release 0.0 matches whatever release is running, here 5.0.
    const OperatingSystemInfo any = os("Linux", "x64", "0", "0", "0");
    const OperatingSystemInfo other_vendor = os("Debian", "x64", "5", "0");
    const OperatingSystemInfo other_arch = os("Linux", "x86", "5", "0");
    // other_arch stands first on purpose: no entry has passed the architecture test before it, so
    // its own x86 is checked and refused.
    EXPECT_EQ(get_valid_os({other_arch, same, newer_sp, other_release, any, other_vendor}, running),
              (std::vector<OperatingSystemInfo>{same, any}));
    // Once an entry passed the architecture test, the next entries' architectures are not checked.
    EXPECT_EQ(get_valid_os({other_vendor, other_arch}, running), (std::vector<OperatingSystemInfo>{other_arch}));
    // The same entry that was accepted after other_vendor is refused when it stands alone.
    EXPECT_TRUE(get_valid_os({other_arch}, running).empty());
}
