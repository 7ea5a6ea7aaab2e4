/*
 * Runs the package.xml reader against small documents and compares its answers with literal values
 * and, in places, with what xmllint or the package executable's own parser makes of the same
 * document. The fixture makes a scratch directory current, the test writes a document there, and a
 * reader built afterwards finds it by its relative name. Many tests depend on the order of the
 * questions, because some parse the file again and replace the held document while others answer
 * from what is held. The working directory, the module logger and libxml2's global state belong to
 * the whole process, so tests sharing a process must run one at a time.
 */
#include "yrsa_YrsaBaseUtils/swcomponent/software_component_info.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "yrsa_common_utility/xml_reader.h"
#include "yrsa_context_evaluator/package_model.h"

#include <libxml/parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

using swcomponent::SDependencyInfo;
using swcomponent::SOSInfo;
using swcomponent::SPCIInfo;
using zpkg_test::DeviceXml;
using zpkg_test::PackageXml;
using zpkg_test::PciIds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The reader works on package.xml of the current directory: every test runs inside its own scratch folder and
// leaves the module logger closed.
class PackageReaderTest : public ::testing::Test {
protected:
    // The logger is one object for the whole process. A log left open by an earlier test would
    // keep a reader from opening "baseutils.log", so it is closed first. The old directory has to
    // be remembered before the change, or there would be nothing to return to.
    void SetUp() override {
        CLogger::GetInstance()->CloseHandle();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    // The log lies inside the scratch folder, so it is closed before the test leaves. `dir` is a
    // member and is destroyed only after this method, when the process no longer stands in that
    // folder.
    void TearDown() override {
        CLogger::GetInstance()->CloseHandle();
        std::filesystem::current_path(previous_);
    }

    // A second call in the same test replaces the file; tests use this to change the package under
    // a living reader.
    void writePackage(const PackageXml& package) { zpkg_test::write_package_xml(dir.path(), package); }

    // What xmllint says of an XPath expression over our package.xml (its trailing line feed removed).
    std::string xmllint(const std::string& expression) {
        // The expression is one element of the argument list, so callers write its quotes and
        // brackets as plain XPath.
        auto r = sysio::spawn({"xmllint", "--xpath", expression, dir / "package.xml"});
        // These are EXPECT and not ASSERT checks because the ASSERT macros return without a value,
        // which a function returning a string cannot do.
        EXPECT_TRUE(r.started) << "xmllint not runnable";
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        // At most one line feed is taken off, so a value that itself ends in a line feed keeps its
        // own.
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    zpkg_test::ScratchDir dir;
    std::filesystem::path previous_;
};

// All four ids are already four characters long, so padding leaves them as they are and results
// can be compared with the same text.
const PciIds kPm1733{"A826", "221C", "144D", "1F0A"};

// --- document and component attributes ---------------------------------------------------------------------

struct VersionCase {
    // Used twice: as the suffix of the generated test name, which allows letters and digits
    // without blanks, and by PrintTo in failure messages.
    const char* name;
    PackageXml package;
    std::string expected;
};
// GoogleTest finds this function by the argument type; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// The common package of these tests: one Device "112017" with the ids of kPm1733. Passing nothing
// as version leaves the attribute out altogether, which is not the same input as an empty one.
// `extra` is raw XML placed among the root's children, so elements given there must be well
// formed.
PackageXml withVersion(std::optional<std::string> version, std::string extra = "") {
    PackageXml p;
    p.vendorVersion = std::move(version);
    p.devices.push_back(DeviceXml("112017").pci(kPm1733).display("PM1733"));
    p.extraRootChildren = std::move(extra);
    return p;
}

class ComponentVersion : public PackageReaderTest, public ::testing::WithParamInterface<VersionCase> {};

// The answer is checked against the literal and against xmllint, so a wrong literal would show up
// too. The brackets in `(//SoftwareComponent)[last()]` matter: they pick the last element of the
// whole document, while without them each parent would yield its own last one. When the attribute
// is missing, string() of an empty node set is "", which agrees with the reader.
TEST_P(ComponentVersion, EqualsTheLastSoftwareComponentVendorVersionAsXmllintReadsIt) {
    writePackage(GetParam().package);
    CSoftwareComponentInfo reader;
    const std::string version = reader.GetComponentVersion();
    EXPECT_EQ(version, GetParam().expected);
    EXPECT_EQ(version, xmllint("string((//SoftwareComponent)[last()]/@vendorVersion)"));
}

// The last component in document order decides even when it has no version: an outer "2.1.0"
// followed by a nested element without the attribute gives "", not "2.1.0". In the non-ASCII case
// the literal is split before "1" because a hex escape takes in every hex digit that follows, so
// "\x931" would be read as one number too large for a char.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentVersion,
    ::testing::Values(
        VersionCase{"PlainVersion", withVersion("2.1.0"), "2.1.0"},
        VersionCase{"BlanksKeptAsStored", withVersion(" 1.0.4 A02 "), " 1.0.4 A02 "},
        VersionCase{"EntityDecoded", withVersion("GDC5&amp;302Q"), "GDC5&302Q"},
        VersionCase{"NonAsciiComesBackAsUtf8", withVersion("v\xC3\xA9r\xE2\x80\x93" "1"), "v\xC3\xA9r\xE2\x80\x93" "1"},
        VersionCase{"LastOfTwoComponentsWins",
                    withVersion("2.1.0", "<SoftwareComponent vendorVersion=\"3.0.0\"/>\n"), "3.0.0"},
        VersionCase{"LastWithoutVersionGivesEmpty", withVersion("2.1.0", "<SoftwareComponent/>\n"), ""},
        VersionCase{"NoVersionAttribute", withVersion(std::nullopt), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageReaderTest, WithoutPackageXmlEveryAnswerIsEmpty) {
    // Capturing starts before the reader is built because its constructor already tries to parse
    // the file.
    testing::internal::CaptureStderr();
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.GetComponentVersion(), "");
    EXPECT_FALSE(reader.getPresenceOfRollbackInfo());
    EXPECT_EQ(reader.GetComponentID(), "");
    EXPECT_EQ(reader.GetComponentType(), "");
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "");
    EXPECT_EQ(reader.GetMinComponentID(), "");
    EXPECT_THAT(reader.GetSupportedDevices(), IsEmpty());
    EXPECT_THAT(reader.GetAllSupportedDevices(), IsEmpty());
    EXPECT_THAT(reader.getCompIDMarkNameInfo(), IsEmpty());
    EXPECT_THAT(reader.getDependencyInfo(), IsEmpty());
    EXPECT_EQ(reader.getMarketingNameForPCIDevice(SPCIInfo{"", "a826", "221c", "144d", "1f0a", ""}), "");
    // A null result owns nothing, so there is nothing to free here.
    EXPECT_EQ(reader.ParseXmlUsingXpath(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PackageReaderTest, UnparsablePackageIsLoggedAndAnswersNothing) {
    // The marker has to exist before the reader is built, since the constructor is what looks for
    // it. Its content does not matter; an empty file is enough.
    zpkg_test::write_file(dir / "qulmdebuglog", "");
    // The start tag is never closed, so the document is not well formed although its first element
    // carries a readable version.
    zpkg_test::write_file(dir / "package.xml", zpkg_test::utf16le_with_bom("<SoftwareComponent vendorVersion=\"1\">"));
    testing::internal::CaptureStderr();
    {
        // The block ends the reader before stderr is examined, so anything printed while it
        // releases its state would be caught as well.
        CSoftwareComponentInfo reader;
        EXPECT_EQ(reader.GetComponentVersion(), "");
        EXPECT_FALSE(reader.getPresenceOfRollbackInfo());
        EXPECT_THAT(reader.GetSupportedDevices(), IsEmpty());
    }
    // The module's standard streams carry its result document: the parser must not write there.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The expected line holds the full path of the file although the reader was given none, so the
    // message shows which directory was read.
    const std::string log = zpkg_test::read_file(dir / "baseutils.log");
    EXPECT_THAT(log, HasSubstr("CSoftwareComponentInfo::Init() Document " + dir.path() +
                               "/package.xml not parsed successfully \n"));
}

// Two readers over the same package, the first without the marker and the second with it. The
// reader must not create a log on its own, and a marker that appears later counts for the next
// reader built.
TEST_F(PackageReaderTest, DebugMarkerOpensBaseUtilsLogOnlyWhenPresent) {
    writePackage(withVersion("2.1.0"));
    { CSoftwareComponentInfo reader; }
    EXPECT_FALSE(zpkg_test::exists(dir / "baseutils.log"));

    zpkg_test::write_file(dir / "qulmdebuglog", "");
    {
        CSoftwareComponentInfo reader;
        EXPECT_EQ(reader.GetComponentID(), "112017");
    }
    // The log is still open at this point, as only TearDown closes it, so the lines must have
    // reached the file by now.
    const std::string log = zpkg_test::read_file(dir / "baseutils.log");
    EXPECT_THAT(log, HasSubstr("CSoftwareComponentInfo::ParseXMl() Entering\n"));
    EXPECT_THAT(log, HasSubstr(": Found the component id as 112017\n"));
}

TEST_F(PackageReaderTest, DebugMarkerKeepsAModuleLogThatIsAlreadyOpen) {
    zpkg_test::write_file(dir / "qulmdebuglog", "");
    // The other log is opened before the reader exists, which is the situation under test. A false
    // result goes with a log that is open, as the check of "drivesmith.log" below confirms.
    ASSERT_FALSE(CLogger::GetInstance()->Initialize(dir / "drivesmith.log"));
    writePackage(withVersion("2.1.0"));
    { CSoftwareComponentInfo reader; }
    EXPECT_FALSE(zpkg_test::exists(dir / "baseutils.log"));
    EXPECT_THAT(zpkg_test::read_file(dir / "drivesmith.log"), HasSubstr("CSoftwareComponentInfo::ParseXMl() Entering"));
}

// The added ComponentType follows the one the builder writes, so the document holds two: "FRMW"
// with a Display, then "APAC" without one. The questions below differ in which of the two they
// answer from.
TEST_F(PackageReaderTest, ComponentTypeAndDisplayStrings) {
    PackageXml p = withVersion("2.1.0", "<ComponentType value=\"APAC\"/>\n");
    p.componentTypeDisplay = "Firmware \xC3\xA9";
    writePackage(p);
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "Firmware \xC3\xA9");  // CDATA markers gone
    EXPECT_EQ(reader.GetComponentType(), "APAC");                            // the last ComponentType
    // The root's first child is an element once blank nodes are dropped, so there is no package id text.
    EXPECT_EQ(reader.GetPackageID(), "");
    // GetValue takes the first selected node, so it answers "FRMW" where GetComponentType answered
    // "APAC".
    EXPECT_EQ(reader.GetValue("//SoftwareComponent/ComponentType", "value"), "FRMW");
    // A missing attribute makes GetValue fall back to element text. The first ComponentType starts
    // with a Display element and the second has no children, so neither offers text and the answer
    // is "".
    EXPECT_EQ(reader.GetValue("//SoftwareComponent/ComponentType", "absent"), "");
}

TEST_F(PackageReaderTest, FreshParseSeesTheFileAsItIsNowWhileGetValueUsesTheHeldDocument) {
    writePackage(withVersion("2.1.0"));
    CSoftwareComponentInfo reader;

    PackageXml changed = withVersion("2.2.0");
    changed.componentTypeDisplay = "Changed";
    writePackage(changed);

    // The order of these three questions is the test. The first is answered from the document
    // parsed in the constructor, so it still says "Firmware". GetComponentVersion then parses the
    // changed file and replaces the held document, which is why the third question, the same as
    // the first, now says "Changed".
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "Firmware");
    EXPECT_EQ(reader.GetComponentVersion(), "2.2.0");
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "Changed");
}

TEST_F(PackageReaderTest, BothExecutablesReadOnePackageXmlAlike) {
    // References both readers resolve: predefined entities and character references, whole in the attribute.
    const std::string plain = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                              "<SoftwareComponent vendorVersion=\"1&amp;&#120;2&lt;\"/>\n";
    // In the attribute, "&amp;" stands for "&", "&#120;" for "x" (character 120) and "&lt;" for
    // "<", so the stored text must come back as "1&x2<".
    zpkg_test::write_file(dir / "package.xml", zpkg_test::utf16le_with_bom(plain));
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.GetComponentVersion(), "1&x2<");
    // The package executable's parser gets the text straight from memory, while the reader gets
    // the same text through a UTF-16 file; both must arrive at the same version.
    parcelon::XmlReader events(plain, {.log_errors = false});
    EXPECT_EQ(reader.GetComponentVersion(), parcelon::parse_package_elements(events).vendor_version);

    // Declared entities: the package executable expands none and stops at the reference, so the device module
    // refuses such a document as a whole rather than reading "1x2" and flashing what the executable never judged.
    const std::string declared =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<!DOCTYPE SoftwareComponent [<!ENTITY b \"x\"><!ENTITY d \"826\">]>\n"
        "<SoftwareComponent vendorVersion=\"1&b;2\"><SupportedDevices><Device componentID=\"7\">"
        "<PCIInfo deviceID=\"A&d;\" subDeviceID=\"221C\" vendorID=\"144D\" subVendorID=\"1F0A\"/>"
        "</Device></SupportedDevices></SoftwareComponent>\n";
    // With the entities expanded, the version would read "1x2" and the deviceID "A826", which is a
    // plausible drive id. The device list is therefore checked as well as the version.
    zpkg_test::write_file(dir / "package.xml", zpkg_test::utf16le_with_bom(declared));
    CSoftwareComponentInfo refused;
    EXPECT_EQ(refused.GetComponentVersion(), "");
    EXPECT_TRUE(refused.GetSupportedDevices().empty());
    parcelon::XmlReader stopped(declared, {.log_errors = false});
    // The line above fixed the reader's answer as "", so this also requires the event parser to
    // report no version for the text.
    EXPECT_EQ(refused.GetComponentVersion(), parcelon::parse_package_elements(stopped).vendor_version);

    // A declaration alone, even unused, is refused the same way: nothing in a package needs one.
    CSoftwareComponentInfo fromText(std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE S [<!ENTITY u \"y\">]>\n"
                                                "<SoftwareComponent>PKG</SoftwareComponent>\n"));
    // "PKG" would be the package id if the document were accepted, so the empty answer shows that
    // the constructor taking text applies the same refusal.
    EXPECT_EQ(fromText.GetPackageID(), "");
}

TEST_F(PackageReaderTest, AnExternalDocumentTypeIsNeverLoaded) {
    // The file really exists beside the package and defines the entity, so a parser that followed
    // the reference would produce "1LEAKED" below. Without the file the test would pass for the
    // wrong reason.
    zpkg_test::write_file(dir / "ext.dtd", "<!ENTITY v \"LEAKED\">\n");
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE SoftwareComponent SYSTEM "
                             "\"ext.dtd\">\n<SoftwareComponent vendorVersion=\"1&v;\"/>\n";
    zpkg_test::write_file(dir / "package.xml", zpkg_test::utf16le_with_bom(text));
    CSoftwareComponentInfo fromFile;
    // A document that only names an external type is still accepted, unlike one that declares
    // entities itself. The unresolved reference adds nothing, so "1&v;" is read as "1".
    EXPECT_EQ(fromFile.GetComponentVersion(), "1");
    CSoftwareComponentInfo fromText(std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE SoftwareComponent SYSTEM "
                                                "\"ext.dtd\">\n<SoftwareComponent>PKG&v;</SoftwareComponent>\n"));
    EXPECT_EQ(fromText.GetPackageID(), "PKG");
}

TEST_F(PackageReaderTest, ReaderFromTextAnswersFromTheTextUntilAFreshParseFindsNothing) {
    writePackage(withVersion("9.9.9"));  // a package.xml on disk must not be mistaken for the text
    const std::string text =
        "<SoftwareComponent vendorVersion=\"1.0\">PKG-7<ComponentType value=\"FRMW\">"
        "<Display lang=\"en\"><![CDATA[Firmware]]></Display></ComponentType></SoftwareComponent>";
    // The argument must be a std::string: that selects the constructor taking the document itself,
    // while a string literal would be taken as a file name.
    CSoftwareComponentInfo reader(text);
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "Firmware");
    // No blank or element stands before "PKG-7", so it is the root's first child and serves as the
    // package id.
    EXPECT_EQ(reader.GetPackageID(), "PKG-7");

    // This question parses again, and a reader made from text has no file to parse. The held
    // document is replaced by nothing, so the two questions answered just above now give "" too.
    // Any question that needs the text has to come before one that parses.
    EXPECT_EQ(reader.GetComponentID(), "");
    EXPECT_EQ(reader.GetComponentVersion(), "");
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "");
    EXPECT_EQ(reader.GetPackageID(), "");
}

TEST_F(PackageReaderTest, ReaderFromTextThatIsNotXmlHoldsNothing) {
    // The log is expected below, so the constructor taking text also opens it when the marker is
    // there.
    zpkg_test::write_file(dir / "qulmdebuglog", "");
    {
        // The explicit std::string keeps this from being read as the name of a file called "not
        // xml <".
        CSoftwareComponentInfo reader(std::string("not xml <"));
        EXPECT_EQ(reader.GetPackageID(), "");
    }
    EXPECT_THAT(zpkg_test::read_file(dir / "baseutils.log"),
                HasSubstr("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Document  not parsed successfully \n"));
}

TEST_F(PackageReaderTest, ReaderFromFileNameReadsThatFile) {
    PackageXml p = withVersion("4.0.1");
    zpkg_test::write_file(dir / "other.xml", zpkg_test::utf16le_with_bom(p.document()));
    // The literal selects the constructor taking a file name. There is no package.xml in the
    // folder, so the answers can only come from "other.xml".
    CSoftwareComponentInfo reader("other.xml");
    EXPECT_EQ(reader.GetComponentVersion(), "4.0.1");
    EXPECT_EQ(reader.GetComponentTypeDisplayString(), "Firmware");

    // A file that does not exist is no error for the caller; the reader simply holds nothing.
    CSoftwareComponentInfo missing("absent.xml");
    EXPECT_EQ(missing.GetComponentVersion(), "");
}

TEST_F(PackageReaderTest, RollbackInformationPresence) {
    PackageXml p = withVersion("2.1.0");
    writePackage(p);
    {
        CSoftwareComponentInfo reader;
        EXPECT_FALSE(reader.getPresenceOfRollbackInfo());
    }
    // Only the second Device carries the element, so one device with rollback information is
    // enough for the whole package.
    p.devices.push_back(DeviceXml("112018").pci(kPm1733).rollbackInformation());
    writePackage(p);
    CSoftwareComponentInfo reader;
    EXPECT_TRUE(reader.getPresenceOfRollbackInfo());
}

TEST_F(PackageReaderTest, ComponentIdAndDisplayOfTheDevices) {
    PackageXml p;
    // The order of the builder calls is the order of the child elements. Here the Display follows
    // the PCIInfo, while in the next Device it comes first.
    p.devices.push_back(DeviceXml("200").pci(kPm1733).display("Behind PCIInfo"));
    p.devices.push_back(DeviceXml("201").display("PM1735 <3.2TB>").pci({"A824", "A801", "144D", "1F0A"}));
    writePackage(p);
    CSoftwareComponentInfo reader;
    // The two questions may answer from different devices: the id is that of the first Device, but
    // the display is that of "201", because the Display of "200" stands behind its PCIInfo and is
    // passed over.
    EXPECT_EQ(reader.GetComponentID(), "200");
    EXPECT_EQ(reader.GetComponentDisplayString(), "PM1735 <3.2TB>");

    PackageXml onlyPci;
    onlyPci.devices.push_back(DeviceXml("200").pci(kPm1733).display("Behind PCIInfo"));
    // The same reader is used after each rewrite, which works because GetComponentDisplayString
    // parses the file again.
    writePackage(onlyPci);
    EXPECT_EQ(reader.GetComponentDisplayString(), "");

    PackageXml emptyFirst;
    // An empty Display in first place ends the search: the answer is "" and not "Second" from the
    // next Device.
    emptyFirst.devices.push_back(DeviceXml("200").emptyDisplay().pci(kPm1733));
    emptyFirst.devices.push_back(DeviceXml("201").display("Second"));
    writePackage(emptyFirst);
    EXPECT_EQ(reader.GetComponentDisplayString(), "");
}

struct MinIdCase {
    const char* name;
    // An entry without a value makes a Device that lacks the componentID attribute.
    std::vector<std::optional<std::string>> ids;
    std::string expected;
};
void PrintTo(const MinIdCase& c, std::ostream* os) { *os << c.name; }

class MinComponentId : public PackageReaderTest, public ::testing::WithParamInterface<MinIdCase> {};

TEST_P(MinComponentId, IsTheLowestDecimalComponentId) {
    PackageXml p;
    // The PCI ids are the same for every Device, so only the component ids can decide the result.
    for (const auto& id : GetParam().ids) p.devices.push_back(DeviceXml(id).pci(kPm1733));
    writePackage(p);
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.GetMinComponentID(), GetParam().expected);
}

// Ids are read as signed decimal numbers: leading blanks and a sign are accepted and reading stops
// at the first other character, so " +15x" is 15 and "abc" is 0, which is lower than 5. A Device
// without the attribute is skipped and not counted as 0. A value below the 64-bit range is held at
// its lowest number, -9223372036854775808. Without devices the answer is "", which tells that case
// from a real "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, MinComponentId,
    ::testing::Values(
        MinIdCase{"RepeatedLowest", {"112017", "112005", "112005"}, "112005"},
        MinIdCase{"NegativeWins", {"7", "-3"}, "-3"},
        MinIdCase{"LeadingZerosDropped", {"0042", "100"}, "42"},
        MinIdCase{"BlanksSignAndTrailingText", {" +15x", "20"}, "15"},
        MinIdCase{"TextWithoutDigitsCountsAsZero", {"abc", "5"}, "0"},
        MinIdCase{"DeviceWithoutIdPassedOver", {std::nullopt, "5"}, "5"},
        MinIdCase{"BeyondSixtyFourBitsHeldAtTheEnd", {"-99999999999999999999", "1"}, "-9223372036854775808"},
        MinIdCase{"NoDevices", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- inventory extraction ----------------------------------------------------------------------------------

const char kInventory[] =
    "<SVMInventory lang=\"en\"><Device componentID=\"112017\" display=\"A\">"
    "<Application componentType=\"FRMW\" version=\"GDC5302Q\" display=\"NVMe\"/></Device>"
    "<Device componentID=\"112018\" display=\"B\"/>"
    "<Device componentID=\"112017\" display=\"C\"/></SVMInventory>";

TEST_F(PackageReaderTest, InventoryDevicesOfAComponentAreCopiedInOrder) {
    // The inventory comes from the stream, so the reader's own document plays no part; the
    // smallest valid text will do.
    CSoftwareComponentInfo reader(std::string("<x/>"));
    std::ostringstream out;
    std::istringstream in(kInventory);
    EXPECT_TRUE(reader.GetInvFromQVX("112017", out, in));
    // The first and third Device match and "112018" between them is left out. Nothing is written
    // between two devices, not even a line feed. Children are indented by two blanks, and a Device
    // without children is written as one closed tag.
    EXPECT_EQ(out.str(),
              "<Device componentID=\"112017\" display=\"A\">\n"
              "  <Application componentType=\"FRMW\" version=\"GDC5302Q\" display=\"NVMe\"/>\n"
              "</Device><Device componentID=\"112017\" display=\"C\"/>");
    EXPECT_TRUE(out.good());
}

struct InvCase {
    const char* name;
    std::string inventory;
    std::string componentId;
    // Tells the two kinds of empty result apart: false for an inventory that does not parse, true
    // for one that parses but has no matching Device.
    bool result;
};
void PrintTo(const InvCase& c, std::ostream* os) { *os << c.name; }

class InventoryExtractionWithoutMatch : public PackageReaderTest, public ::testing::WithParamInterface<InvCase> {};

TEST_P(InventoryExtractionWithoutMatch, LeavesTheOutputUntouched) {
    CSoftwareComponentInfo reader(std::string("<x/>"));
    std::ostringstream out;
    // Text already in the stream shows that nothing is added or overwritten when there is no
    // match.
    out << "kept";
    std::istringstream in(GetParam().inventory);
    EXPECT_EQ(reader.GetInvFromQVX(GetParam().componentId, out, in), GetParam().result);
    EXPECT_EQ(out.str(), "kept");
}

// The id must match whole: "11201" is the start of "112017" and still finds nothing. The quoted id
// is treated as an ordinary value that no Device has, hence true with no output. Devices under a
// root other than SVMInventory do not count, although that document parses.
INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryExtractionWithoutMatch,
    ::testing::Values(InvCase{"NotXml", "this is not <xml", "112017", false},
                      InvCase{"EmptyText", "", "112017", false},
                      InvCase{"UnknownId", kInventory, "999", true},
                      InvCase{"IdIsNotASubstringMatch", kInventory, "11201", true},
                      // An id with quotes must not be able to widen the query to every Device.
                      InvCase{"QuotedIdCannotWidenTheQuery", kInventory, "\"] | //Device[\"1\"=\"1", true},
                      InvCase{"OtherRoot", "<Inventory><Device componentID=\"112017\"/></Inventory>", "112017",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- supported devices -------------------------------------------------------------------------------------

TEST_F(PackageReaderTest, SupportedDeviceIdsArePaddedToFourAndCountedLikeXmllint) {
    PackageXml p;
    // Padding goes on the left and only up to four characters: "A8" becomes "00A8", "1" becomes
    // "0001" and an empty id "0000". "12345" is longer and stays whole, and "abc" becomes "0abc"
    // with its case kept.
    p.devices.push_back(DeviceXml("112017").pci({"A8", "221C", "144D", "1F0A"}).display("PM1733"));
    p.devices.push_back(DeviceXml("112018").pci({"12345", "1", "", "abc"}).display("Odd ids"));
    p.devices.push_back(DeviceXml("112019"));  // no PCIInfo: not a supported PCI device
    p.devices.push_back(
        DeviceXml("112020").pci({"A824", "A801", "144D", "1F0A"}).pci({"A825", "A802", "144D", "1F0A"}).display("Two"));
    writePackage(p);

    CSoftwareComponentInfo reader;
    auto devices = reader.GetSupportedDevices();
    // xmllint prints the count as text, so the size is turned into text too. The package has four
    // PCIInfo elements: one each in "112017" and "112018", none in "112019" and two in "112020".
    // Both entries of "112020" share the Display that follows them.
    EXPECT_EQ(std::to_string(devices.size()),
              xmllint("count(//SoftwareComponent/SupportedDevices/Device/PCIInfo)"));
    EXPECT_THAT(devices,
                ElementsAre(SPCIInfo{"112017", "00A8", "221C", "144D", "1F0A", "PM1733"},
                            SPCIInfo{"112018", "12345", "0001", "0000", "0abc", "Odd ids"},
                            SPCIInfo{"112020", "A824", "A801", "144D", "1F0A", "Two"},
                            SPCIInfo{"112020", "A825", "A802", "144D", "1F0A", "Two"}));
}

TEST_F(PackageReaderTest, DisplayIsTheFirstNonEmptyOneAfterThePciInfo) {
    PackageXml p;
    // The empty Display is passed over and the next one is used. In Device "2" the only Display
    // stands before the PCIInfo, where this search does not look, so its entry has no name.
    p.devices.push_back(DeviceXml("1").pci(kPm1733).emptyDisplay().plainDisplay("Second"));
    p.devices.push_back(DeviceXml("2").display("Before").pci({"A824", "A801", "144D", "1F0A"}));
    p.devices.push_back(DeviceXml("3").pci({"A825", "A802", "144D", "1F0A"}));  // nothing carried over from "2"
    writePackage(p);

    CSoftwareComponentInfo reader;
    auto devices = reader.GetSupportedDevices();
    // This is an ASSERT because the lines below index the vector and would read past its end if it
    // were shorter.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].display, "Second");
    EXPECT_EQ(devices[1].display, "");
    EXPECT_EQ(devices[2].display, "");

    // The name map looks at every child, so the Display before the PCIInfo counts there.
    EXPECT_EQ(reader.getCompIDMarkNameInfo(),
              (std::map<std::string, std::string>{{"1", "Second"}, {"2", "Before"}}));
}

TEST_F(PackageReaderTest, AllSupportedDevicesAddTheNonPciDevices) {
    PackageXml p;
    p.devices.push_back(DeviceXml("112017").pci(kPm1733).display("PM1733"));
    p.devices.push_back(DeviceXml("25227").display("Backplane"));
    // Neither this Device nor the next has an id to report, so they add no entry; an empty
    // componentID is treated like a missing one.
    p.devices.push_back(DeviceXml("").display("No id"));
    p.devices.push_back(DeviceXml(std::nullopt));
    writePackage(p);

    CSoftwareComponentInfo reader;
    EXPECT_THAT(reader.GetAllSupportedDevices(),
                ElementsAre(SPCIInfo{"112017", "A826", "221C", "144D", "1F0A", "PM1733"},
                            SPCIInfo{"25227", "", "", "", "", ""}));
    // The reader is the same one, so leaving out the devices without PCIInfo is up to the question
    // asked and not to the parsed document.
    EXPECT_EQ(reader.GetSupportedDevices().size(), 1u);
}

// --- marketing names ---------------------------------------------------------------------------------------

struct NameCase {
    const char* name;
    // The entry to look up: its component id and display are filled in one case only, to show that
    // they are not compared.
    SPCIInfo drive;
    std::string expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class MarketingName : public PackageReaderTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(MarketingName, MatchesTheFourIdsAsNumbers) {
    PackageXml p;
    p.devices.push_back(DeviceXml("1").pci({"A826", "221C", "144D", "ABCD"}).display("First"));
    // "A12" is stored as "0A12" after padding, so a drive reporting "a12" has to be compared by
    // value to find it.
    p.devices.push_back(DeviceXml("2").pci({"A12", "221C", "144D", "ABCD"}).display("Padded"));
    // This Device and the next have the same four ids, so the lookup meets two matches and has to
    // choose.
    p.devices.push_back(DeviceXml("3").pci({"B000", "0001", "1B4B", "1028"}).display("Early"));
    p.devices.push_back(DeviceXml("4").pci({"B000", "0001", "1B4B", "1028"}).display("Later"));
    p.devices.push_back(DeviceXml("5").pci({"0010", "1100", "1B36", "1AF4"}).display("Emulated"));
    writePackage(p);
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.getMarketingNameForPCIDevice(GetParam().drive), GetParam().expected);
}

// The ids are compared as hexadecimal numbers: "a12" and "0A12" are both 0xA12, "10" equals
// "0010", and "0abcd" equals "ABCD" although it has five characters. All four must agree; "abce"
// instead of "abcd" is enough to give "".
INSTANTIATE_TEST_SUITE_P(
    Cases, MarketingName,
    ::testing::Values(
        NameCase{"LowerCaseDriveIds", {"", "a826", "221c", "144d", "abcd", ""}, "First"},
        NameCase{"ComponentIdAndDisplayNotCompared", {"99", "A826", "221C", "144D", "ABCD", "x"}, "First"},
        // The drive reports its ids without leading zeros; the package pads them. As the update filter, the
        // lookup compares the numbers.
        NameCase{"UnpaddedDriveIdFindsThePaddedPackageId", {"", "a12", "221c", "144d", "abcd", ""}, "Padded"},
        NameCase{"PaddedDriveIdFindsIt", {"", "0a12", "221c", "144d", "abcd", ""}, "Padded"},
        NameCase{"IdsBelow0x1000", {"", "10", "1100", "1b36", "1af4", ""}, "Emulated"},
        NameCase{"LaterOfTwoEqualEntriesWins", {"", "b000", "0001", "1b4b", "1028", ""}, "Later"},
        NameCase{"OneIdDiffers", {"", "a826", "221c", "144d", "abce", ""}, ""},
        NameCase{"ExtraLeadingZeroIsTheSameNumber", {"", "a826", "221c", "144d", "0abcd", ""}, "First"}),
    [](const auto& info) { return std::string(info.param.name); });

// The map keeps one name for each id: the later "7" replaces the earlier one, and "8" has no entry
// because its Display is empty. The lookup ignores case, so "abc" finds "ABC", but it needs the
// whole id, so "AB" finds nothing. An id without an entry gives "".
TEST_F(PackageReaderTest, MarketingNameOfANonPciDeviceByComponentId) {
    PackageXml p;
    p.devices.push_back(DeviceXml("ABC").display("Upper"));
    p.devices.push_back(DeviceXml("7").display("First seven"));
    p.devices.push_back(DeviceXml("7").display("Second seven"));
    p.devices.push_back(DeviceXml("8").emptyDisplay());
    writePackage(p);
    CSoftwareComponentInfo reader;
    EXPECT_EQ(reader.getCompIDMarkNameInfo(),
              (std::map<std::string, std::string>{{"7", "Second seven"}, {"ABC", "Upper"}}));
    EXPECT_EQ(reader.getMarketingNameForNonPCIDevice("abc"), "Upper");
    EXPECT_EQ(reader.getMarketingNameForNonPCIDevice("7"), "Second seven");
    EXPECT_EQ(reader.getMarketingNameForNonPCIDevice("8"), "");
    EXPECT_EQ(reader.getMarketingNameForNonPCIDevice("AB"), "");
}

// --- platforms ---------------------------------------------------------------------------------------------

TEST_F(PackageReaderTest, PlatformsOfTheBrandsFromTheNodeOn) {
    // There is no white space between the elements, so the sibling steps below count elements
    // only, whether or not the parser keeps blank nodes.
    const std::string text =
        "<Dependency><Display>d</Display>"
        "<Brand><Model systemID=\"0A6B\"/><Model/><Other systemID=\"FFFF\"/><DepModel systemID=\"0B10\"/></Brand>"
        "<Detail>x</Detail><depbrand><model systemID=\"0C21\"/></depbrand></Dependency>";
    CSoftwareComponentInfo reader(text);
    // The nodes handed in come from a document the test parses and owns itself. It has to live
    // until the last call that uses them and is freed at the end.
    xmlDocPtr doc = xmlParseMemory(text.data(), static_cast<int>(text.size()));
    ASSERT_NE(doc, nullptr);
    xmlNodePtr display = xmlDocGetRootElement(doc)->children;
    // The walk starts at Display and passes Brand, Detail and depbrand. Element names match in
    // either case, so "depbrand" and "model" count. The Model without systemID and the element
    // called Other give nothing.
    EXPECT_THAT(reader.getPlatformInfo(display), ElementsAre("0x0A6B", "0x0B10", "0x0C21"));
    // Three steps from Display lead to depbrand. The Brand before it is no longer reached, so only
    // "0x0C21" is left.
    EXPECT_THAT(reader.getPlatformInfo(display->next->next->next), ElementsAre("0x0C21"));
    EXPECT_THAT(reader.getPlatformInfo(nullptr), IsEmpty());
    xmlFreeDoc(doc);
}

// --- context table -----------------------------------------------------------------------------------------

TEST_F(PackageReaderTest, ContextTypesByPriorityFirstOneKept) {
    zpkg_test::write_file(dir / "package.xml", zpkg_test::utf16le_with_bom(
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
        "<CONTEXT>\n"
        "  <CONTEXT_TYPE name=\"inventory\">\n"
        "    <Priority value=\"1\"/><INV_MODULE value=\"Drivesmith\"/><INV_INTERFACE value=\"-i\"/>\n"
        "    <UPDATE_MODULE value=\"Drivesmith\"/><UPDATE_INTERFACE value=\"-u\"/><UPDATE_INTERFACE value=\"-u -f\"/>\n"
        "  </CONTEXT_TYPE>\n"
        "  <CONTEXT_TYPE name=\"duplicate\"><Priority value=\"1\"/></CONTEXT_TYPE>\n"
        "  <CONTEXT_TYPE name=\"unranked\"><INV_MODULE value=\"m\"/><priority value=\"5\"/></CONTEXT_TYPE>\n"
        "  <CONTEXT_TYPE name=\"twelve\"><Priority value=\"12abc\"/></CONTEXT_TYPE>\n"
        "  <CONTEXT_TYPE><Priority value=\"x\"/><Priority/></CONTEXT_TYPE>\n"
        "</CONTEXT>\n"));
    CSoftwareComponentInfo reader;
    std::map<uint32_t, CContextList> table;
    ASSERT_TRUE(reader.GetSupportedContextTypes(table));
    // Five elements give three entries. "duplicate" has priority 1, which "inventory" already
    // holds. "unranked" has no usable priority and gets 0, and "12abc" is read as 12. The last
    // element has no name and its "x" also counts as 0, so it loses to "unranked".
    ASSERT_EQ(table.size(), 3u);
    // Unlike the index operator, at() throws on a missing key instead of adding an empty entry
    // that would let a wrong table look right.
    const CContextList& first = table.at(1);
    EXPECT_EQ(first.strContextName, "inventory");
    EXPECT_EQ(first.strInvModule, "Drivesmith");
    EXPECT_EQ(first.strInvInterface, "-i");
    EXPECT_EQ(first.strUpdateModule, "Drivesmith");
    // UPDATE_INTERFACE appears twice in the element and the later value replaces the earlier one.
    // Within one entry the last value wins, while between entries the first one does.
    EXPECT_EQ(first.strUpdateInterface, "-u -f");
    EXPECT_EQ(table.at(0).strContextName, "unranked");  // lower-case "priority" is not a priority
    EXPECT_EQ(table.at(0).strInvModule, "m");
    EXPECT_EQ(table.at(12).strContextName, "twelve");
}

TEST_F(PackageReaderTest, ContextTypesOfAPackageDescriptionLeaveTheTableAsItWas) {
    // A package description parses well but has no CONTEXT_TYPE, so this covers a file without
    // matches and not a broken one.
    writePackage(withVersion("2.1.0"));
    CSoftwareComponentInfo reader;
    std::map<uint32_t, CContextList> empty;
    EXPECT_FALSE(reader.GetSupportedContextTypes(empty));
    EXPECT_THAT(empty, IsEmpty());

    // An entry the caller put in beforehand has to survive under its own key.
    std::map<uint32_t, CContextList> filled{{3, CContextList{"kept", "", "", "", ""}}};
    EXPECT_FALSE(reader.GetSupportedContextTypes(filled));
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_EQ(filled.at(3).strContextName, "kept");
}

// --- dependencies ------------------------------------------------------------------------------------------

TEST_F(PackageReaderTest, DependencyRecordCarriesEveryAttributeAndChild) {
    // The parent has two PCIInfo elements but the dependency has none of its own. The expected
    // result is therefore a single record that lists both parent id sets, not one record for each.
    PackageXml p;
    p.devices.push_back(
        DeviceXml("112017")
            .pci(kPm1733)
            .pci({"A824", "A801", "144D", "1F0A"})
            .display("PM1733")
            .child("<Dependency context=\"PRE\" componentID=\"159\" componentType=\"BIOS\" version=\"2.3.1\" "
                   "path=\"FOLDER01\\BIOS_X.EXE\" releaseID=\"XW21R\">"
                   "<Display lang=\"en\"><![CDATA[System BIOS]]></Display><Detail>Needs BIOS 2.3.1</Detail>"
                   "<Brand key=\"3\"><Model systemID=\"0A6B\"/><Model systemID=\"0A6C\"/></Brand>"
                   "<DepBrand key=\"4\"><DepModel systemID=\"0B10\"/></DepBrand>"
                   "<OperatingSystem osVendor=\"Linux\" osArch=\"x64\" majorVersion=\"5\" minorVersion=\"14\" "
                   "spMajorVersion=\"0\" spMinorVersion=\"1\" buildNumber=\"21\"/>"
                   "<DepOperatingSystem osVendor=\"VMware\" majorVersion=\"8\"/>"
                   "</Dependency>"));
    writePackage(p);
    CSoftwareComponentInfo reader;
    auto deps = reader.getDependencyInfo();
    ASSERT_EQ(deps.size(), 1u);
    const SDependencyInfo& d = deps[0];
    EXPECT_EQ(d.dependencyType, swcomponent::kHardDependency);
    // This type describes the dependency itself, which has no PCI ids, while parentDeviceType
    // below describes the Device around it. The two can differ, as they do here.
    EXPECT_EQ(d.deviceType, swcomponent::kDeviceTypeNonPCI);
    EXPECT_EQ(d.dependencyContext, "PRE");
    EXPECT_EQ(d.componentID, "159");
    EXPECT_EQ(d.componentType, "BIOS");
    EXPECT_EQ(d.version, "2.3.1");
    EXPECT_EQ(d.filePath, "FOLDER01\\BIOS_X.EXE");
    EXPECT_EQ(d.releaseID, "XW21R");
    EXPECT_EQ(d.display, "System BIOS");
    EXPECT_EQ(d.detail, "Needs BIOS 2.3.1");
    // Each brand lists its own models once.
    EXPECT_THAT(d.dependencyPlatforms, ElementsAre("0x0A6B", "0x0A6C", "0x0B10"));
    // OperatingSystem and DepOperatingSystem are read alike and kept in document order. Attributes
    // that are not written become empty fields, so the second entry has only a major version and a
    // vendor.
    EXPECT_THAT(d.dependencyOS,
                ElementsAre(SOSInfo{"5", "14", "0", "1", "Linux", "x64", "", "", "21"},
                            SOSInfo{"8", "", "", "", "VMware", "", "", "", ""}));
    EXPECT_EQ(d.parentComponentID, "112017");
    EXPECT_EQ(d.parentDeviceType, swcomponent::kDeviceTypePCI);
    // The parent's ids as written, not padded.
    EXPECT_THAT(d.parentPCIInfo, ElementsAre(SPCIInfo{"", "A826", "221C", "144D", "1F0A", ""},
                                             SPCIInfo{"", "A824", "A801", "144D", "1F0A", ""}));
}

TEST_F(PackageReaderTest, DependencyWithoutContextIsAnOsDependencyOfANonPciParent) {
    PackageXml p;
    // The Device has no PCIInfo and the Dependency has neither context nor componentType nor path.
    // The missing context gets the value "OS"; the other missing attributes become "".
    p.devices.push_back(DeviceXml("25227").display("Backplane").child(
        "<Dependency componentID=\"159\" version=\"1.0\"/>"));
    writePackage(p);
    CSoftwareComponentInfo reader;
    auto deps = reader.getDependencyInfo();
    ASSERT_EQ(deps.size(), 1u);
    EXPECT_EQ(deps[0].dependencyContext, "OS");
    EXPECT_EQ(deps[0].parentDeviceType, swcomponent::kDeviceTypeNonPCI);
    EXPECT_THAT(deps[0].parentPCIInfo, IsEmpty());
    EXPECT_EQ(deps[0].componentType, "");
    EXPECT_EQ(deps[0].filePath, "");
}

TEST_F(PackageReaderTest, SoftDependencyWithTwoPciSetsGivesTwoRecordsWithTheSameParent) {
    PackageXml p;
    p.devices.push_back(DeviceXml("112017").pci(kPm1733).child(
        "<SoftDependency componentID=\"300\" componentType=\"FRMW\" version=\"7.1\">"
        "<DepPCIInfo deviceID=\"10\" subDeviceID=\"20\" vendorID=\"1000\" subVendorID=\"1028\"/>"
        "<PCIInfo deviceID=\"11\" subDeviceID=\"21\" vendorID=\"1000\" subVendorID=\"1028\"/>"
        "</SoftDependency>"));
    writePackage(p);
    CSoftwareComponentInfo reader;
    auto deps = reader.getDependencyInfo();
    ASSERT_EQ(deps.size(), 2u);
    // DepPCIInfo and PCIInfo both count as id sets and keep their document order. The ids stay as
    // written: "10" is not padded to "0010" as it would be in the list of supported devices.
    EXPECT_EQ(deps[0].pciInfo, (SPCIInfo{"", "10", "20", "1000", "1028", ""}));
    EXPECT_EQ(deps[1].pciInfo, (SPCIInfo{"", "11", "21", "1000", "1028", ""}));
    // The two records differ in their own ids only; the remaining attributes and the parent's data
    // are repeated in each.
    for (const auto& d : deps) {
        EXPECT_EQ(d.dependencyType, swcomponent::kSoftDependency);
        EXPECT_EQ(d.deviceType, swcomponent::kDeviceTypePCI);
        EXPECT_EQ(d.componentID, "300");
        EXPECT_EQ(d.parentComponentID, "112017");
        EXPECT_THAT(d.parentPCIInfo, ElementsAre(SPCIInfo{"", "A826", "221C", "144D", "1F0A", ""}));
    }
}

TEST_F(PackageReaderTest, DuplicateDependenciesAreDroppedPerParent) {
    const std::string dep = "<Dependency componentID=\"159\" componentType=\"BIOS\" version=\"2.3.1\"/>";
    PackageXml p;
    // Device "1" lists the same dependency twice and then one with version "2.3.2". The repeat is
    // dropped, but the other version makes a record of its own, so two remain from this Device.
    p.devices.push_back(DeviceXml("1").pci(kPm1733).child(dep).child(dep).child(
        "<Dependency componentID=\"159\" componentType=\"BIOS\" version=\"2.3.2\"/>"));
    p.devices.push_back(DeviceXml("2").child(dep));  // same dependency, other parent: kept
    writePackage(p);
    CSoftwareComponentInfo reader;
    auto deps = reader.getDependencyInfo();
    // Two records from Device "1" and one from Device "2". The surviving records keep the order in
    // which the document lists them.
    ASSERT_EQ(deps.size(), 3u);
    EXPECT_EQ(deps[0].parentComponentID, "1");
    EXPECT_EQ(deps[0].version, "2.3.1");
    EXPECT_EQ(deps[1].parentComponentID, "1");
    EXPECT_EQ(deps[1].version, "2.3.2");
    EXPECT_EQ(deps[2].parentComponentID, "2");
}

TEST_F(PackageReaderTest, AddDependencyInfoComparesTheRecordFieldsAndTheParent) {
    CSoftwareComponentInfo reader(std::string("<x/>"));
    SDependencyInfo base;
    base.componentID = "159";
    base.parentComponentID = "1";
    // The text in `display` is there so that the next record can change it and still be recognised
    // as the same.
    base.pciInfo = SPCIInfo{"", "10", "20", "1000", "1028", "name"};
    std::vector<SDependencyInfo> list;
    EXPECT_TRUE(reader.AddDependencyInfo(list, base));

    SDependencyInfo sameButDisplayOfIds = base;
    sameButDisplayOfIds.pciInfo.display = "other";  // not a distinguishing field
    sameButDisplayOfIds.dependencyContext = "PRE";   // nor is the context
    EXPECT_FALSE(reader.AddDependencyInfo(list, sameButDisplayOfIds));

    SDependencyInfo caseDiffers = base;
    caseDiffers.pciInfo.deviceID = "1a";
    // `base` itself is changed after it was added. The list holds records by value, so its first
    // entry still has "10" and this one is new. "1A" and "1a" are then two different records: ids
    // are compared as text here, not as numbers as in the marketing name lookup.
    base.pciInfo.deviceID = "1A";
    EXPECT_TRUE(reader.AddDependencyInfo(list, base));
    EXPECT_TRUE(reader.AddDependencyInfo(list, caseDiffers));

    SDependencyInfo otherParent = base;
    otherParent.parentComponentID = "2";
    EXPECT_TRUE(reader.AddDependencyInfo(list, otherParent));

    SDependencyInfo soft = base;
    soft.dependencyType = swcomponent::kSoftDependency;
    EXPECT_TRUE(reader.AddDependencyInfo(list, soft));
    // Five of the six calls added a record; the refused one left the list as it was.
    EXPECT_EQ(list.size(), 5u);
}

// --- libxml2 process state -----------------------------------------------------------------------------------

TEST_F(PackageReaderTest, ReadersOneAfterAnotherStillDecodeUtf16) {
    PackageXml p;
    // The name has characters outside ASCII, so a decoding failure would change the text and not
    // just lose the file. The literal is split before "dition" because "d" is a hex digit and
    // would be taken into the escape.
    p.devices.push_back(DeviceXml("1").pci(kPm1733).display("PM1733a 3.84TB \xE2\x80\x93 \xC3\x89" "dition"));
    writePackage(p);
    // Each round builds a reader and destroys it again, and releasing a document cleans libxml2's
    // global state. The later rounds show that UTF-16 input can still be decoded after such a
    // cleanup.
    for (int round = 0; round < 3; ++round) {
        CSoftwareComponentInfo reader;
        auto devices = reader.GetSupportedDevices();
        ASSERT_EQ(devices.size(), 1u);
        // xmllint runs as a process of its own and is not touched by the state of this one, so it
        // serves as an independent reference.
        EXPECT_EQ(devices[0].display, xmllint("string(//SupportedDevices/Device/Display)"));
        EXPECT_EQ(devices[0].display, "PM1733a 3.84TB \xE2\x80\x93 \xC3\x89" "dition");
    }
}

TEST_F(PackageReaderTest, XPathOfTheCallerOverAFreshParse) {
    writePackage(withVersion("2.1.0"));
    CSoftwareComponentInfo reader;
    // The caller owns the result object, but its nodes belong to the document the reader holds.
    // The next fresh parse replaces that document, so the nodes must be read and the object freed
    // before ParseXmlUsingXpath is called again.
    xmlXPathObjectPtr models = reader.ParseXmlUsingXpath("//SupportedSystems/Brand/Model");
    ASSERT_NE(models, nullptr);
    EXPECT_EQ(models->nodesetval->nodeNr, 1);
    EXPECT_EQ(reader.GetAttributeValue(models->nodesetval->nodeTab[0], "systemID"), "0A6B");
    EXPECT_EQ(reader.GetAttributeValue(models->nodesetval->nodeTab[0], "absent"), std::nullopt);
    xmlXPathFreeObject(models);
    // No match, a malformed expression and a result that is not a node set all give null, so a
    // caller that gets a result can use its first node without checking the count.
    EXPECT_EQ(reader.ParseXmlUsingXpath("//Nothing"), nullptr);
    EXPECT_EQ(reader.ParseXmlUsingXpath("((("), nullptr);
    EXPECT_EQ(reader.ParseXmlUsingXpath("count(//Device)"), nullptr);  // not a node set
}

}  // namespace
