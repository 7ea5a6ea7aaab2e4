/*
 * Fixes how package XML becomes a PackageModel: which element paths count, how values are
 * converted, what a bad value or a broken document leaves behind, and where the reading ends. Most
 * tests wrap a fragment with root(), run it through parse() in this process and compare records
 * with their defaulted equality. The attribute-level rules for PCI identifiers are tested by
 * calling their functions directly. The last test runs the package as a separate process, because
 * its subject is the order of the logged lines. The tests share constant strings only, so they can
 * run in any order.
 */
#include "yrsa_context_evaluator/package_model.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parcelon;

namespace {

// A reader error does not show here: the model comes back with whatever was read up to that point.
// Tests of broken input can therefore judge by the fields alone.
PackageModel parse(const std::string& xml) {
    XmlReader reader(xml);
    return parse_package_elements(reader);
}

// Builds the list without any XML, keeping the order given, so a value such as "\t5\n" reaches the
// function under test with its tab and newline intact.
XmlAttributes attrs(std::initializer_list<std::pair<const char*, const char*>> list) {
    XmlAttributes out;
    for (auto [name, value] : list) out.push_back({name, value});
    return out;
}

// root_attributes is placed directly behind the element name, so it must start with a space: "
// size=\"77\"" gives <SoftwareComponent size="77">. The declaration names UTF-16 although the
// string is not in it, so the reader must not act on that name.
std::string root(const std::string& body, const std::string& root_attributes = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n<SoftwareComponent" + root_attributes + ">" + body +
           "</SoftwareComponent>";
}

// Opens two elements that kDeviceEnd closes, so the two belong around one body. A body may hold
// "</Device><Device>" in between to describe a second device.
const std::string kDevice = "<SupportedDevices><Device componentID=\"104106\" embedded=\"true\">";
const std::string kDeviceEnd = "</Device></SupportedDevices>";

}  // namespace

// A description with every part the model holds.
const std::string kPackage = root(R"(
  <Name><Display lang="en"><![CDATA[NVMe SSD firmware]]></Display></Name>
  <Description><Display lang="en"><![CDATA[Fixes & improvements]]></Display></Description>
  <ComponentType value="FRMW"><Display lang="en"><![CDATA[Firmware]]></Display></ComponentType>
  <LUCategory value="Storage"><Display lang="en"><![CDATA[Storage]]></Display></LUCategory>
  <Category value="SM"><Display lang="en"><![CDATA[Storage media]]></Display></Category>
  <InstallInstruction fileName="readme.txt" typeCode="TXT"><Display lang="en"><![CDATA[Run it]]></Display></InstallInstruction>
  <RevisionHistory><Display lang="en"><![CDATA[- first]]></Display></RevisionHistory>
  <ImportantInfo URL="http://example.invalid/info"><Display lang="en"><![CDATA[info]]></Display></ImportantInfo>
  <ExternalAdditionalInfo URL="http://example.invalid/more"><Display lang="en"><![CDATA[more]]></Display></ExternalAdditionalInfo>
  <SupportedSystems display="true">
    <Brand key="3" prefix="PE"><Display lang="en"><![CDATA[Server]]></Display>
      <Model systemID="0A1B"><Display lang="en"><![CDATA[R770]]></Display></Model>
      <Model systemID="0A1C"/>
    </Brand>
  </SupportedSystems>
  <SupportedOperatingSystems>
    <OperatingSystem osCode="LIN" osVendor="Any" osArch="x64" osType="Linux" majorVersion="6" minorVersion="1"
        spMajorVersion="0" spMinorVersion="0" buildNumber="5" revisionNumber="2" preinstallationEnvironment="false"
        suiteMask="+17"><Display lang="en"><![CDATA[Linux]]></Display></OperatingSystem>
  </SupportedOperatingSystems>
  <UnsupportedOperatingSystems>
    <OperatingSystem osCode="WIN"><Display lang="en"><![CDATA[Windows]]></Display></OperatingSystem>
  </UnsupportedOperatingSystems>
  <SupportedDevices>
    <Device componentID="104106" uniqueIdentifiers="u1" embedded="true">
      <Display lang="en"><![CDATA[Zorv NVMe P5620 3.2TB]]></Display>
      <PCIInfo deviceID="A8" subDeviceID="2C" subVendorID="1d" vendorID="14"/>
      <PnPInfo PNPID="p" ACPIID="a" PnPProductID="pp"/>
      <Applicability minVersion="1.0" maxVersion="2.0"/>
      <RollbackInformation rollbackIdentifier="rid" rollbackVolume="MAS022" fmpWrapperIdentifier="fw"
          fmpWrapperVersion="1.0" fmpIdentifier="fi" fieldService="fs" alternateRollbackIdentifier="alt"
          rollbackTimeout="600" impactsTPMmeasurements="true"/>
      <PayloadConfiguration>
        <Image type="FRMW" id="img1" version="2.1.0" filename="fw.bin" skip="false" PQCValidationRequired="true">
          <SignatureInfo signFile="fw.sig" PubKeyStoreFile="keys.pem"/>
        </Image>
      </PayloadConfiguration>
      <Dependency componentType="FRMW" uniqueIdentifiers="d1" version="1.5" prerequisite="yes" path="p" releaseID="R1"
          context="c" componentID="42" rebootToContinue="true">
        <Display lang="en"><![CDATA[Dep]]></Display>
        <OperatingSystem osCode="LIN"><Display lang="en"><![CDATA[DepLinux]]></Display></OperatingSystem>
        <DepOperatingSystem osCode="ESX"><Display lang="en"><![CDATA[DepEsx]]></Display></DepOperatingSystem>
        <PCIInfo vendorID="8086" deviceID="1"/>
        <PnPInfo PNPID="dp"/>
        <DepBrand key="1" prefix="X"><Display lang="en"><![CDATA[B]]></Display>
          <DepModel systemID="77"><Display lang="en"><![CDATA[M]]></Display></DepModel>
        </DepBrand>
      </Dependency>
      <SoftDependency componentType="BIOS" version="2.0"><DepPCIInfo vendorID="1028"/></SoftDependency>
    </Device>
  </SupportedDevices>
  <FMPWrappers>
    <FMPWrapperInformation identifier="fmp" name="n" filePathName="f" driverFileName="d" vendorCode="v"
        vendorCodeType="t" digitalSignature="true">
      <Inventory supported="true" source="src"/>
      <Update supported="true" rollback="false"/>
    </FMPWrapperInformation>
  </FMPWrappers>
  <ActivationRules><Rule index="1"/></ActivationRules>
)",
                                    R"( schemaVersion="2.0" releaseID="R9" releaseDate="May 1" vendorVersion="2.1.0")"
                                    R"( zorvVersion="2.1.0A" packageType="LWXP" xmlGenVersion="1" path="p.BIN")"
                                    R"( packageID="PKG1" dateTime="2026-01-01" hashMD5="abc" identifier="id")"
                                    R"( predecessorID="pre" signFile="s.sign" hash="h" hashAlgorithm="SHA256")"
                                    R"( rebootContext="rc" containerPowerCycleContext="cc" size="123456")"
                                    R"( rebootRequired="true" containerPowerCycleRequired="false")"
                                    R"( supportsSelectiveUpdate="true" disableSupportedSystemDisplay="false")");

// Goes through kPackage part by part. The list sizes are checked with ASSERT, which ends the test
// before an element access that would otherwise reach into an empty vector.
TEST(PackageModel, EveryPartOfTheDescriptionIsRead) {
    PackageModel m = parse(kPackage);
    ASSERT_TRUE(m.is_populated);
    EXPECT_EQ(m.schema_version, "2.0");
    EXPECT_EQ(m.release_id, "R9");
    EXPECT_EQ(m.release_date, "May 1");
    EXPECT_EQ(m.vendor_version, "2.1.0");
    EXPECT_EQ(m.zorv_version, "2.1.0A");
    EXPECT_EQ(m.package_type, "LWXP");
    EXPECT_EQ(m.xml_gen_version, "1");
    EXPECT_EQ(m.path, "p.BIN");
    EXPECT_EQ(m.package_id, "PKG1");
    EXPECT_EQ(m.date_time, "2026-01-01");
    EXPECT_EQ(m.hash_md5, "abc");
    EXPECT_EQ(m.identifier, "id");
    EXPECT_EQ(m.predecessor_id, "pre");
    EXPECT_EQ(m.sign_file, "s.sign");
    EXPECT_EQ(m.hash, "h");
    EXPECT_EQ(m.hash_algorithm, "SHA256");
    EXPECT_EQ(m.reboot_context, "rc");
    EXPECT_EQ(m.container_power_cycle_context, "cc");
    EXPECT_EQ(m.size, 123456u);
    EXPECT_TRUE(m.reboot_required);
    EXPECT_FALSE(m.container_power_cycle_required);
    EXPECT_TRUE(m.supports_selective_update);
    EXPECT_FALSE(m.disable_supported_system_display);

    EXPECT_EQ(m.name, "NVMe SSD firmware");
    // Inside CDATA an ampersand is plain text, so it needs no escape in the XML and arrives
    // unchanged.
    EXPECT_EQ(m.description, "Fixes & improvements");
    EXPECT_EQ(m.name_display, (std::vector<Display>{{"en", "NVMe SSD firmware"}}));
    EXPECT_EQ(m.component_type, "FRMW");
    EXPECT_EQ(m.component_type_display, (std::vector<Display>{{"en", "Firmware"}}));
    EXPECT_EQ(m.lu_category, "Storage");
    EXPECT_EQ(m.lu_category_display, (std::vector<Display>{{"en", "Storage"}}));
    EXPECT_EQ(m.category, "SM");
    EXPECT_EQ(m.category_display, (std::vector<Display>{{"en", "Storage media"}}));
    EXPECT_EQ(m.install_instruction_file_name, "readme.txt");
    EXPECT_EQ(m.install_instruction_type_code, "TXT");
    EXPECT_EQ(m.install_instruction_display, (std::vector<Display>{{"en", "Run it"}}));
    EXPECT_EQ(m.revision_history_display, (std::vector<Display>{{"en", "- first"}}));
    EXPECT_EQ(m.important_info, (InfoLink{{{"en", "info"}}, "http://example.invalid/info"}));
    EXPECT_EQ(m.external_additional_info, (InfoLink{{{"en", "more"}}, "http://example.invalid/more"}));

    // Comes from the display attribute of SupportedSystems itself and has nothing to do with the
    // Display texts below it.
    EXPECT_TRUE(m.supported_systems_display);
    ASSERT_EQ(m.supported_systems.size(), 1u);
    // The second Model has no Display and must get an empty list, not the text of the model before
    // it. The system identifiers stay as written, upper case included; only PCI identifiers are
    // put into a normal form.
    EXPECT_EQ(m.supported_systems[0],
              (BrandInfo{{{"en", "Server"}}, {{{{"en", "R770"}}, "0A1B"}, {{}, "0A1C"}}, "3", "PE"}));

    ASSERT_EQ(m.supported_operating_systems.size(), 1u);
    const OperatingSystemInfo& os = m.supported_operating_systems[0];
    EXPECT_EQ(os.display, (std::vector<Display>{{"en", "Linux"}}));
    // Joining fields checks several at once: "LIN" + "Any" + "x64" + "Linux". A missing or swapped
    // field changes the joined text. The same is done with other groups of texts below.
    EXPECT_EQ(os.os_code + os.os_vendor + os.os_arch + os.os_type, "LINAnyx64Linux");
    EXPECT_EQ(os.major_version + os.minor_version + os.sp_major_version + os.sp_minor_version, "6100");
    EXPECT_EQ(os.build_number + os.revision_number, "52");
    // The attribute is "+17": a leading plus sign is accepted for an unsigned number.
    EXPECT_EQ(os.suite_mask, 17u);
    ASSERT_EQ(m.unsupported_operating_systems.size(), 1u);
    EXPECT_EQ(m.unsupported_operating_systems[0].os_code, "WIN");
    // The element in kPackage does have a Display, "Windows", yet its text is not kept. Supported
    // systems, in contrast, keep theirs.
    EXPECT_TRUE(m.unsupported_operating_systems[0].display.empty());

    ASSERT_EQ(m.devices.size(), 1u);
    const SupportedDevice& d = m.devices[0];
    EXPECT_EQ(d.component_id, 104106u);
    EXPECT_EQ(d.unique_identifiers, "u1");
    EXPECT_TRUE(d.embedded);
    // No attribute sets this flag; it follows from the PCIInfo child. WholePathsDecide shows that
    // it stays false when no PCIInfo stands directly in the device.
    EXPECT_TRUE(d.is_pci);
    EXPECT_EQ(d.pci_infos, (std::vector<PciInfo>{{"0xa8", "0x14", "0x2c", "0x1d"}}));
    EXPECT_EQ(d.pnp, (PnpInfo{"p", "a", "pp"}));
    EXPECT_EQ(d.display, (std::vector<Display>{{"en", "Zorv NVMe P5620 3.2TB"}}));
    EXPECT_EQ(d.applicability, (std::vector<ApplicabilityRange>{{"1.0", "2.0"}}));
    // The seven texts come from one RollbackInformation element and are stored in the device
    // itself, not in a record of their own.
    EXPECT_EQ(d.rollback_identifier + d.rollback_volume + d.fmp_wrapper_identifier + d.fmp_wrapper_version +
                  d.fmp_identifier + d.field_service + d.alternate_rollback_identifier,
              "ridMAS022fw1.0fifsalt");
    EXPECT_EQ(d.rollback_timeout, 600u);
    EXPECT_TRUE(d.impacts_tpm_measurements);
    EXPECT_EQ(d.image_type + d.image_id + d.image_version + d.image_filename, "FRMWimg12.1.0fw.bin");
    EXPECT_FALSE(d.image_skip);
    EXPECT_TRUE(d.pqc_validation_required);
    EXPECT_EQ(d.signature_infos, (std::vector<SignatureInfo>{{"fw.sig", "keys.pem"}}));

    ASSERT_EQ(d.dependencies.size(), 1u);
    const DependencyInfo& dep = d.dependencies[0];
    EXPECT_EQ(dep.component_type + dep.unique_identifiers + dep.version + dep.prerequisite + dep.path + dep.release_id +
                  dep.context,
              "FRMWd11.5yespR1c");
    EXPECT_EQ(dep.component_id, 42u);
    EXPECT_TRUE(dep.reboot_to_continue);
    EXPECT_TRUE(dep.is_pci);
    EXPECT_EQ(dep.display, (std::vector<Display>{{"en", "Dep"}}));
    // OperatingSystem and DepOperatingSystem fill two separate lists, and each Display must reach
    // the system it stands in.
    ASSERT_EQ(dep.operating_systems.size(), 1u);
    EXPECT_EQ(dep.operating_systems[0].display, (std::vector<Display>{{"en", "DepLinux"}}));
    ASSERT_EQ(dep.dep_operating_systems.size(), 1u);
    EXPECT_EQ(dep.dep_operating_systems[0].os_code, "ESX");
    EXPECT_EQ(dep.dep_operating_systems[0].display, (std::vector<Display>{{"en", "DepEsx"}}));
    // deviceID "1" is padded to two digits. The two subsystem identifiers are absent from the XML
    // and stay empty, which keeps "not given" apart from the "0x0000" of an unreadable value.
    EXPECT_EQ(dep.pci_infos, (std::vector<PciInfo>{{"0x01", "0x8086", "", ""}}));
    EXPECT_EQ(dep.pnp.pnp_id, "dp");
    // DepBrand and DepModel use the same record types as Brand and Model, but a dependency holds
    // one brand and not a list.
    EXPECT_EQ(dep.brand, (BrandInfo{{{"en", "B"}}, {{{{"en", "M"}}, "77"}}, "1", "X"}));
    ASSERT_EQ(d.soft_dependencies.size(), 1u);
    EXPECT_EQ(d.soft_dependencies[0].component_type, "BIOS");
    // DepPCIInfo goes into its own list and leaves pci_infos empty, yet it sets is_pci just as
    // PCIInfo does.
    EXPECT_EQ(d.soft_dependencies[0].dep_pci_infos, (std::vector<PciInfo>{{"", "0x1028", "", ""}}));
    EXPECT_TRUE(d.soft_dependencies[0].pci_infos.empty());
    EXPECT_TRUE(d.soft_dependencies[0].is_pci);

    // The last four values come from the Inventory and Update children, the ones before them from
    // attributes of FMPWrapperInformation.
    EXPECT_EQ(m.fmp_wrapper, (FmpWrapperInfo{"fmp", "n", "f", "d", "v", "t", true, true, "src", true, false}));
    EXPECT_TRUE(m.has_activation_rules);
}

// The number is read as a signed 64-bit value and printed as its bit pattern. So "-1" becomes
// sixteen f digits, and "7fffffffffffffff" is the largest value accepted without a minus sign.
TEST(PackageModel, NormalizeHexId) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only a lower-case "0x" is taken off before the digits are read, so "0X4D" fails on its X. A
    // sign is allowed, as in "+f". Two digits is the least width, not a limit: "0" gives "0x00",
    // while a failure gives the four-digit "0x0000".
    const Case cases[] = {
        {"A8", "0xa8"},  {"2C", "0x2c"},   {"1d", "0x1d"},  {"14", "0x14"},     {"0x4D", "0x4d"},
        {"5", "0x05"},   {"0x0A", "0x0a"}, {"0x1028", "0x1028"}, {"+f", "0x0f"}, {"0", "0x00"},
        {"-1", "0xffffffffffffffff"},        {"7fffffffffffffff", "0x7fffffffffffffff"},
        {"-8000000000000000", "0x8000000000000000"},
        // Failures: empty, invalid digit, above the largest value, below the lowest.
        {"0xZZ", "0x0000"}, {"0X4D", "0x0000"}, {"0x", "0x0000"}, {"-", "0x0000"}, {"4 D", "0x0000"},
        {"8000000000000000", "0x0000"},      {"-8000000000000001", "0x0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_hex_id(c.in), c.out) << c.in;
}

TEST(PackageModel, ReadPciInfoTrimsAndSkipsEmptyValues) {
    std::vector<PciInfo> list;
    // Surrounding white space is removed first: " 0x4D " becomes "0x4d", and "\t5\n" becomes
    // "0x05". A value with nothing left after that counts as absent and leaves its field empty,
    // without going through the failure form "0x0000".
    read_pci_info(list, attrs({{"vendorID", " 0x4D "}, {"deviceID", "   "}, {"subVendorID", ""}, {"subDeviceID", "\t5\n"}}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (PciInfo{"", "0x4d", "0x05", ""}));
    // A second call adds a second record and does not fill the gaps of the first. A text that is
    // present but not a number is stored as "0x0000".
    read_pci_info(list, attrs({{"deviceID", "0xZZ"}}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].device_id, "0x0000");
}

TEST(PackageModel, DisplayTexts) {
    PackageModel m = parse(root(R"(<Name><Display lang="en"><![CDATA[First]]></Display>)"
                                R"(<Display lang="de"><![CDATA[Zweite]]><!-- x --><![CDATA[Zweiter]]></Display></Name>)"
                                R"(<Description><Display>plain text</Display></Description>)"
                                R"(<Category value="c"><Display lang="fr" extra="1"><!-- c --><![CDATA[Cat]]></Display></Category>)"));
    // Two languages: both kept, the model's name is the last one read; of two CDATA sections in one Display that
    // a comment separates, the second wins.
    EXPECT_EQ(m.name_display, (std::vector<Display>{{"en", "First"}, {"de", "Zweiter"}}));
    EXPECT_EQ(m.name, "Zweiter");
    // Character data outside CDATA is not a Display text; no lang gives an empty one.
    EXPECT_EQ(m.description_display, (std::vector<Display>{{"", ""}}));
    // A Display without CDATA still adds its record, and the description is then the empty text.
    EXPECT_EQ(m.description, "");
    // Neither the unknown attribute nor the comment ahead of the CDATA section disturbs the text.
    EXPECT_EQ(m.category_display, (std::vector<Display>{{"fr", "Cat"}}));
}

TEST(PackageModel, LenientAndStrictValues) {
    // The fragments make two devices: kDevice opens the first, the middle closes it and opens the
    // second, and kDeviceEnd closes that one.
    PackageModel m = parse(root(kDevice +
                                R"(<PayloadConfiguration><Image PQCValidationRequired="TRUE" skip="true"/></PayloadConfiguration>)" +
                                "</Device><Device embedded=\"1\"><PayloadConfiguration>"
                                R"(<Image PQCValidationRequired="true"/></PayloadConfiguration>)" +
                                kDeviceEnd));
    ASSERT_EQ(m.devices.size(), 2u);
    // A flag is true only for the exact text "true". "TRUE" here and "1" for embedded below both
    // give false.
    EXPECT_FALSE(m.devices[0].pqc_validation_required);
    EXPECT_TRUE(m.devices[0].embedded);
    EXPECT_TRUE(m.devices[0].image_skip);
    EXPECT_TRUE(m.devices[1].pqc_validation_required);
    EXPECT_FALSE(m.devices[1].embedded);
}

TEST(PackageModel, MalformedStrictValuesKeepTheDefaultAndTheReadingGoesOn) {
    // Each bad value breaks its type in its own way: "-1" is negative for an unsigned mask,
    // 4294967296 is one more than 32 bits can hold, "1.5" is no whole number, and "yes", "1" and
    // "TRUE" are not the text of a flag. In several elements a good attribute follows the bad one,
    // to show that the rest of the element is still read.
    PackageModel m = parse(root(
        "<SupportedOperatingSystems><OperatingSystem osCode=\"LIN\" suiteMask=\"-1\" "
        "preinstallationEnvironment=\"1\"/></SupportedOperatingSystems>"
        "<SupportedDevices><Device componentID=\"abc\" uniqueIdentifiers=\"u\">"
        "<RollbackInformation rollbackTimeout=\"4294967296\" rollbackVolume=\"v\" impactsTPMmeasurements=\"yes\"/>"
        "<Dependency componentID=\"1.5\" rebootToContinue=\"TRUE\" version=\"9\"/></Device></SupportedDevices>"
        "<FMPWrappers><FMPWrapperInformation digitalSignature=\"True\" name=\"n\"/></FMPWrappers>",
        " size=\"12 \" rebootRequired=\"yes\" releaseID=\"R1\""));
    // The trailing space in "12 " is enough to reject the number. White space is trimmed for PCI
    // identifiers but not here.
    EXPECT_EQ(m.size, 0u);
    EXPECT_FALSE(m.reboot_required);
    // releaseID stands after both bad root attributes, so it would be lost if one of them ended
    // the reading.
    EXPECT_EQ(m.release_id, "R1");
    ASSERT_EQ(m.supported_operating_systems.size(), 1u);
    EXPECT_EQ(m.supported_operating_systems[0].suite_mask, 0u);
    EXPECT_FALSE(m.supported_operating_systems[0].preinstallation_environment);
    EXPECT_EQ(m.supported_operating_systems[0].os_code, "LIN");
    ASSERT_EQ(m.devices.size(), 1u);
    EXPECT_EQ(m.devices[0].component_id, 0u);
    EXPECT_EQ(m.devices[0].unique_identifiers, "u");
    EXPECT_EQ(m.devices[0].rollback_timeout, 0u);
    EXPECT_EQ(m.devices[0].rollback_volume, "v");
    EXPECT_FALSE(m.devices[0].impacts_tpm_measurements);
    ASSERT_EQ(m.devices[0].dependencies.size(), 1u);
    EXPECT_EQ(m.devices[0].dependencies[0].component_id, 0u);
    EXPECT_FALSE(m.devices[0].dependencies[0].reboot_to_continue);
    EXPECT_EQ(m.devices[0].dependencies[0].version, "9");
    EXPECT_FALSE(m.fmp_wrapper.digital_signature);
    EXPECT_EQ(m.fmp_wrapper.name, "n");
}

// The device has one set of image fields, and each attribute is written on its own. The second
// Image gives only an id, so "a" becomes "b" while version "1" and the skip flag remain from the
// first.
TEST(PackageModel, LaterImageAttributesOverwriteEarlierOnes) {
    PackageModel m = parse(root(kDevice + R"(<PayloadConfiguration><Image id="a" version="1" skip="true"/>)"
                                          R"(<Image id="b"/></PayloadConfiguration>)" +
                                kDeviceEnd));
    ASSERT_EQ(m.devices.size(), 1u);
    EXPECT_EQ(m.devices[0].image_id, "b");
    EXPECT_EQ(m.devices[0].image_version, "1");
    EXPECT_TRUE(m.devices[0].image_skip);
}

TEST(PackageModel, WholePathsDecide) {
    // Known element names at other paths are ignored with their attributes.
    PackageModel m = parse(root(R"(<Extra><Name><Display lang="en"><![CDATA[no]]></Display></Name></Extra>)"
                                R"(<SupportedDevices><Device componentID="1"><Extra><PCIInfo vendorID="1"/></Extra>)"
                                R"(</Device><PCIInfo vendorID="2"/></SupportedDevices><supporteddevices><Device/></supporteddevices>)"));
    EXPECT_TRUE(m.name_display.empty());
    // Element names are case-sensitive: the Device below the lower-case supporteddevices is not
    // counted, so only one is left.
    ASSERT_EQ(m.devices.size(), 1u);
    // One PCIInfo lies too deep, inside Extra, and the other stands beside the device after its
    // end tag. Neither may be credited to the device read last.
    EXPECT_TRUE(m.devices[0].pci_infos.empty());
    EXPECT_FALSE(m.devices[0].is_pci);
}

TEST(PackageModel, WhereTheReadingEnds) {
    // A SoftwareComponent end tag at any depth ends the reading.
    PackageModel nested = parse(root(R"(<Category value="c"/><X><SoftwareComponent/></X><ComponentType value="late"/>)"));
    EXPECT_EQ(nested.category, "c");
    EXPECT_EQ(nested.component_type, "");
    EXPECT_TRUE(nested.is_populated);

    // Another root element: nothing is read.
    EXPECT_FALSE(parse("<SVMInventory><Category value=\"c\"/></SVMInventory>").is_populated);
    EXPECT_FALSE(parse("").is_populated);
    EXPECT_FALSE(parse("not xml").is_populated);
    // A root with nothing in it is the empty model too.
    EXPECT_FALSE(parse(root("")).is_populated);
    // Equality with a default-constructed model covers every field, which is_populated alone would
    // not.
    EXPECT_EQ(parse(root("")), PackageModel{});

    // A fault keeps what was read before it.
    std::string body = R"(<Category value="c"/>)";
    // The padding puts about 4 KB of elements between the category and the fault, so the value
    // must outlast a good stretch of further reading.
    for (int i = 0; i < 300; ++i) body += "<Pad>" + std::to_string(i) + "</Pad>";
    // Broken is never closed, so the end tag of the root does not match the element that is open.
    PackageModel broken = parse(root(body + "<Broken>"));
    EXPECT_EQ(broken.category, "c");
    EXPECT_TRUE(broken.is_populated);
}

TEST(PackageModel, TouchingCDataSectionsInOneDisplayKeepBothTexts) {
    // A text split into two sections (as writers do around a "]]>" inside it) loses neither half.
    PackageModel m = parse(root(R"(<Name><Display lang="en"><![CDATA[first]]><![CDATA[second]]></Display></Name>)"));
    EXPECT_EQ(m.name_display, (std::vector<Display>{{"en", "firstsecond"}}));
    EXPECT_EQ(m.name, "firstsecond");
}

TEST(PackageModel, MalformedDocumentKeepsEverythingReadBeforeTheFault) {
    // The same fault is placed behind 1, 100 and 10000 devices, so that what is kept cannot depend
    // on how much was read before it.
    for (int count : {1, 100, 10000}) {
        SCOPED_TRACE(count);
        std::string body = R"(<Name><Display lang="en"><![CDATA[Firmware]]></Display></Name><SupportedDevices>)";
        for (int i = 0; i < count; ++i) {
            // Numbering starts at 1, so the last device carries the value of count and cannot be
            // mistaken for the default identifier 0.
            body += "<Device componentID=\"" + std::to_string(i + 1) +
                    "\"><PCIInfo vendorID=\"144d\" deviceID=\"a80a\"/></Device>";
        }
        // A malformed attribute ends the reading.
        body += R"(<Device componentID=0/></SupportedDevices>)";
        PackageModel m = parse(root(body));
        EXPECT_TRUE(m.is_populated);
        EXPECT_EQ(m.name, "Firmware");
        // The count is exact: all devices before the fault are there, and the malformed Device
        // adds no record of its own.
        ASSERT_EQ(m.devices.size(), static_cast<size_t>(count));
        EXPECT_EQ(m.devices.back().component_id, static_cast<uint64_t>(count));
        ASSERT_EQ(m.devices.back().pci_infos.size(), 1u);
        EXPECT_EQ(m.devices.back().pci_infos[0].device_id, "0xa80a");
    }
}

// The debug lines of the reading, seen in the package's logs after a black-box run.
TEST(PackageModel, DebugLinesOfTheReading) {
    zpkg_test::ScratchDir scratch;
    // Each attribute is chosen for one logged line. On the first PCIInfo, "0xZZ" has an invalid
    // digit, "0x" is empty once its prefix is gone, and "8000000000000000" is one above the
    // largest signed 64-bit value. The names odd, hashExtended and hashExtendedAlgorithm belong to
    // no field and are reported as such.
    std::string xml = root(kDevice + R"(<PCIInfo deviceID="0xZZ" vendorID="0x" subVendorID="8000000000000000" odd="1"/>)"
                                     R"(<PayloadConfiguration><Image PQCValidationRequired="true"/></PayloadConfiguration>)"
                                     R"(</Device><Device componentID="abc"><PayloadConfiguration>)"
                                     R"(<Image PQCValidationRequired="TRUE"/></PayloadConfiguration>)" +
                               kDeviceEnd + R"(<Description><Criticality value="2"/></Description>)",
                           R"( hashExtended="x" hashExtendedAlgorithm="y" size="-1")");
    zpkg_test::write_file(scratch / "package.xml", zpkg_test::utf16le_with_bom(xml));
    // Category is still open when the end tag of the root arrives. This file holds plain text, not
    // UTF-16, because it is handed to the text route.
    zpkg_test::write_file(scratch / "broken.xml", "<SoftwareComponent><Category value=\"c\"></SoftwareComponent>");

    zpkg_test::PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_PACKAGE_XML=" + (scratch / "package.xml"),
                         "ZPKG_PROBE_PACKAGE_TEXT=" + (scratch / "broken.xml")};
    auto r = run.run(scratch);
    // The run ends with code 0 although one of its inputs is broken: a reader error ends that
    // reading, not the process.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("package_xml: populated=1 name= devices=2\n"), std::string::npos) << r.out;
    // The category lies before the fault (the mismatched end tag), so it is read.
    EXPECT_NE(r.out.find("package_text: populated=1 name= devices=0\n"), std::string::npos) << r.out;

    auto texts = zpkg_test::logged_texts(r);
    // Gives the position of the first exact match, or texts.size() when the text was not logged.
    // The checks below rely on both meanings.
    auto at = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    // The order follows the document: root attributes, then the first device, then the second. The
    // rebrand step comes last because it works on a finished model.
    const std::vector<std::string> in_order = {
        "default() hashExtended",
        "default() hashExtendedAlgorithm",
        "Ignored attribute size with invalid value '-1'",
        "Failed with error : invalid digit found in string",
        "Failed with error : cannot parse integer from empty string",
        "Failed with error : number too large to fit in target type",
        "default() odd",
        "Parsed Image PQCValidationRequired: value='true', parsed=true",
        "Ignored attribute componentID with invalid value 'abc'",
        "Parsed Image PQCValidationRequired: value='TRUE', parsed=false",
        " update_brand_details start",
        " update_brand_details end",
    };
    // Presence is checked before order, since a missing text would get the position behind the
    // last line and could pass as a late one. Other lines may lie between two neighbours of the
    // list.
    for (size_t i = 0; i < in_order.size(); ++i) {
        ASSERT_LT(at(in_order[i]), static_cast<long>(texts.size())) << in_order[i];
        if (i > 0) {
            EXPECT_LT(at(in_order[i - 1]), at(in_order[i])) << in_order[i];
        }
    }
    // Criticality is not read, so its attribute is not reported either.
    EXPECT_EQ(at("default() value"), static_cast<long>(texts.size()));
    // The broken text ends its reading with the reader's message.
    auto error = std::find_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Error: "); });
    ASSERT_NE(error, texts.end());
    // The broken text is read after package.xml is completely done, so its error must come later
    // than the end of the rebrand step.
    EXPECT_GT(error - texts.begin(), at(" update_brand_details end"));
    // Only a part of the message is compared, so the rest of the reader's wording may change
    // without breaking the test.
    EXPECT_NE(error->find("mismatch"), std::string::npos) << *error;
}
