// Package versions and component identity: package.xml files in UTF-16 with a byte-order mark (made with iconv, as
// the payload carries them) in the working folder, and plain folders standing in for a mounted KOV022.
#include "yrsa_Trako/package_versions.h"

#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <libxml/parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using zpkg_test::DeviceXml;
using zpkg_test::PackageXml;

namespace {

// Gives one Device for each entry of ids, in their order. A nullopt entry makes a device that has
// no componentID, which is not the same as an empty string: the empty one takes part in the
// comparison and can be chosen.
PackageXml withIds(const std::vector<std::optional<std::string>>& ids, std::string version = "A05") {
    PackageXml package;
    package.vendorVersion = std::move(version);
    for (const auto& id : ids) package.devices.push_back(DeviceXml(id).display("NVMe SSD"));
    return package;
}

class PackageVersions : public TrakoFixture {
protected:
    PackageVersions() {
        // The debug log is switched on before the object under test is built, since most tests
        // below judge a call by its log lines as well as by its result.
        enableDebugLog();
        kobal_ = std::make_unique<secureKobal>(kTrakoNoStartUp);
    }

    // Writes `path` as UTF-16 with a byte-order mark, converted by iconv from the UTF-8 text.
    void writeUtf16(const std::string& path, const std::string& utf8) {
        // The UTF-8 text goes through a scratch file because iconv reads its input from a path. It
        // is removed again below, so the working folder ends up with the converted file alone.
        const std::string source = work_ / "source-utf8.xml";
        zpkg_test::write_file(source, utf8);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // Plain UTF-16 as the target, without LE or BE, makes iconv choose the byte order and
        // write the mark itself. That is why either mark is accepted below.
        auto r = sysio::spawn({"iconv", "-f", "UTF-8", "-t", "UTF-16", "-o", path, source});
        // An ASSERT in a helper returns from the helper and not from the test, so after a failed
        // conversion the calling test still runs on and may report further failures.
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        std::filesystem::remove(source);
        const std::string bytes = zpkg_test::read_file(path);
        ASSERT_GE(bytes.size(), 2u);
        ASSERT_TRUE(bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") << "no byte-order mark";
    }
    // The document is asked for as UTF-16 while its text is still UTF-8 here. It becomes true
    // UTF-16 when writeUtf16 converts it, so this text must not be written to disk directly.
    void writePackage(const PackageXml& package) { writeUtf16(work_ / "package.xml", package.document("UTF-16")); }

    // An independent reading of the same file, to hold against what kobal_ returns. The one line
    // feed that ends the tool's output is dropped, so values compare exactly. EXPECT is used since
    // ASSERT cannot stand in a function that returns a value.
    std::string xmllint(const std::string& file, const std::string& expression) {
        auto r = sysio::spawn({"xmllint", "--xpath", expression, file});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    std::unique_ptr<secureKobal> kobal_;
};

// ---- get_comp_id

struct CompIdCase {
    // Becomes the last part of the test's name through the lambda of the instantiation, so it must
    // be unique in its list and made of letters, digits or underscores.
    const char* name;
    PackageXml package;
    std::optional<std::string> chosen;  // nullopt: fails with 53
    // The log text without the ": " before it and the line feed after it. The test adds both, so
    // the message has to end where this text ends.
    const char* logged;
};

// Takes the fixture with its kobal_ and adds the case, so each parameter runs in its own fixture
// object with its own secureKobal.
class ComponentId : public PackageVersions, public ::testing::WithParamInterface<CompIdCase> {};

TEST_P(ComponentId, IsTheSmallestByStrtolAsWrittenOrFailsWith53) {
    const CompIdCase& c = GetParam();
    writePackage(c.package);
    // A marker value: a failing call must not touch the caller's string, and a successful one must
    // replace it with the chosen ID.
    std::string id = "left alone";
    const bool found = kobal_->get_comp_id(id);
    if (c.chosen) {
        EXPECT_TRUE(found);
        EXPECT_EQ(id, *c.chosen);
        EXPECT_EQ(kobal_->getTrakoError(), 0);
        EXPECT_THAT(debugLog(), HasSubstr(": Smallest ComponentId:" + *c.chosen + "\n"));
    } else {
        EXPECT_FALSE(found);
        EXPECT_EQ(id, "left alone");
        EXPECT_EQ(kobal_->getTrakoError(), 53);
        // The line naming the smallest ID belongs to success. An ID that wins the comparison but
        // cannot name a folder must fail before it is logged.
        EXPECT_THAT(debugLog(), Not(HasSubstr("Smallest ComponentId:")));
    }
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n"));
}

// Puts a second SupportedDevices beside the first. Its ID 20 is below 300, so the expected answer
// 20 comes out only if the search goes on past the first list.
PackageXml twoDeviceLists() {
    PackageXml package = withIds({"300"});
    package.extraRootChildren = "  <SupportedDevices>\n" + DeviceXml("20").xml() + "  </SupportedDevices>\n";
    return package;
}

// Puts a Device with ID 5 inside the one with ID 300. A search that went down into devices would
// choose 5, so the expected 300 shows that it stays on the level directly below SupportedDevices.
PackageXml nestedDevice() {
    PackageXml package;
    package.devices.push_back(DeviceXml("300").child("<Device componentID=\"5\" embedded=\"0\"/>"));
    return package;
}

// An ID counts as the number strtol reads from its start: "ABC", "../x", "." and "" give 0, "4x"
// gives 4, "1/2" gives 1 and "9/../x" gives 9. The unusable IDs are thus made to win, as 0 is
// below 159 and 1 below 5, while 9 loses to 7 and does no harm. The line feed is written as a
// character reference because the parser would turn a literal one in an attribute into a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentId,
    ::testing::Values(
        // 102 and 102 tie: the earlier one stays, as written.
        CompIdCase{"TieKeepsTheEarlierAsWritten", withIds({"159", "0102", "102"}), "0102", "This One Smaller"},
        CompIdCase{"LettersCountAsZeroAndWin", withIds({"159", "ABC", "12"}), "ABC", "Found comp id:ABC"},
        CompIdCase{"SignAndTrailingTextReadAsStrtolDoes", withIds({"12", "-3", "4x"}), "-3", "Found comp id:4x"},
        CompIdCase{"DevicesOfEverySupportedDevicesCount", twoDeviceLists(), "20", "Found comp id:20"},
        CompIdCase{"DeeperDeviceIsNotSeen", nestedDevice(), "300", "Found comp id:300"},
        CompIdCase{"DeviceWithoutIdIsSkipped", withIds({std::nullopt, "42"}), "42",
                   "Device without componentID skipped"},
        CompIdCase{"NoIdAtAll", withIds({std::nullopt}), std::nullopt,
                   "Did not find SupportedDevices or Device or componentID"},
        CompIdCase{"NoDevices", withIds({}), std::nullopt, "Did not find SupportedDevices or Device or componentID"},
        // The chosen ID becomes a folder name on the staging storage.
        CompIdCase{"ChosenIdClimbsOut", withIds({"159", "../x"}), std::nullopt,
                   "Component ID [../x] cannot name a folder"},
        CompIdCase{"ChosenIdHasASlash", withIds({"5", "1/2"}), std::nullopt, "Component ID [1/2] cannot name a folder"},
        CompIdCase{"ChosenIdHasABackslash", withIds({"5", "1\\2"}), std::nullopt,
                   "Component ID [1\\2] cannot name a folder"},
        CompIdCase{"ChosenIdIsDot", withIds({"5", "."}), std::nullopt, "Component ID [.] cannot name a folder"},
        CompIdCase{"ChosenIdIsEmpty", withIds({"5", ""}), std::nullopt, "Component ID [] cannot name a folder"},
        CompIdCase{"ChosenIdHasALineFeed", withIds({"5", "1&#10;"}), std::nullopt,
                   "Component ID [1\n] cannot name a folder"},
        // Only the chosen ID has to name a folder.
        CompIdCase{"OddIdThatIsNotChosen", withIds({"7", "9/../x"}), "7", "Found comp id:9/../x"}),
    [](const auto& info) { return std::string(info.param.name); });

// XPath counts from 1, so Device[2] is the one with "0102": the earlier of the two that tie at
// 102. The blank in the version shows that the whole attribute comes back and not its first word.
TEST_F(PackageVersions, ChosenIdAndVendorVersionAgreeWithXmllint) {
    writePackage(withIds({"159", "0102", "102"}, "1.0.4 A05"));
    std::string id;
    ASSERT_TRUE(kobal_->get_comp_id(id));
    EXPECT_EQ(id, xmllint(work_ / "package.xml", "string(/SoftwareComponent/SupportedDevices/Device[2]/@componentID)"));
    std::string version;
    ASSERT_TRUE(kobal_->getVendorVersion("package.xml", version));
    EXPECT_EQ(version, xmllint(work_ / "package.xml", "string(/SoftwareComponent/@vendorVersion)"));
    EXPECT_EQ(version, "1.0.4 A05");
}

struct BrokenCase {
    const char* name;
    // The text before conversion. It declares UTF-16 already, which holds once writeUtf16 has put
    // it on disk.
    std::optional<std::string> utf8;  // nullopt: no package.xml at all
    const char* logged;
};

class BrokenPackage : public PackageVersions, public ::testing::WithParamInterface<BrokenCase> {};

// Runs both readers over one bad document, since they have to refuse it alike. They differ in
// their output: get_comp_id leaves the caller's string as it was, while getVendorVersion empties
// it.
TEST_P(BrokenPackage, FailsBothReadersWith53) {
    const BrokenCase& c = GetParam();
    if (c.utf8) writeUtf16(work_ / "package.xml", *c.utf8);
    std::string id = "left alone";
    EXPECT_FALSE(kobal_->get_comp_id(id));
    EXPECT_EQ(id, "left alone");
    EXPECT_EQ(kobal_->getTrakoError(), 53);

    // Clears the 53 left by get_comp_id, so that the check below can be met only by
    // getVendorVersion storing its own.
    kobal_->storeErrorInfo(0);
    std::string version = "stale";
    EXPECT_FALSE(kobal_->getVendorVersion("package.xml", version));
    EXPECT_THAT(version, IsEmpty());
    EXPECT_EQ(kobal_->getTrakoError(), 53);
    // Two occurrences, one from each reader, show that both stopped for the same reason.
    EXPECT_EQ(zpkg_test::count_of(debugLog(), std::string(": ") + c.logged + "\n"), 2u);
}

// NotXml breaks off inside a tag and gives the same line as a file that is missing. OtherRoot is
// well-formed and carries both a version and an ID, so the root's name is all that can fail it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenPackage,
    ::testing::Values(
        BrokenCase{"Missing", std::nullopt, "Could not open package.xml"},
        BrokenCase{"NotXml", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<SoftwareComponent><Supported",
                   "Could not open package.xml"},
        BrokenCase{"OtherRoot",
                   "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Package vendorVersion=\"A05\"><SupportedDevices>"
                   "<Device componentID=\"1\"/></SupportedDevices></Package>\n",
                   "Root node is not SoftwareComponent"}),
    [](const auto& info) { return std::string(info.param.name); });

// The document parses and its root is right, but the attribute is absent. That is an error with 53
// and not an empty version, and the stale text must be gone.
TEST_F(PackageVersions, RootWithoutVendorVersionFailsWith53) {
    PackageXml package = withIds({"1"});
    package.vendorVersion.reset();
    writePackage(package);
    std::string version = "stale";
    EXPECT_FALSE(kobal_->getVendorVersion("package.xml", version));
    EXPECT_THAT(version, IsEmpty());
    EXPECT_EQ(kobal_->getTrakoError(), 53);
}

// What package.xml's DTD names outside the file is never read. The refusals below come from the entities alone:
// the same DTD with its entity used where vendorVersion does not take it reads as usual.
struct EntityCase {
    const char* name;
    // Placed between the XML declaration and the root element, as it stands.
    const char* doctype;
    // Goes into the attribute unescaped, so that a reference such as &ver; reaches the parser as a
    // reference.
    const char* vendorVersion;
    const char* content;
    std::optional<std::string> version;  // nullopt: the document is refused with 53
};

// GoogleTest calls this to print the parameter, so a failure shows the case's name in place of a
// dump of the structure.
void PrintTo(const EntityCase& c, std::ostream* os) { *os << c.name; }

class ExternalEntities : public PackageVersions, public ::testing::WithParamInterface<EntityCase> {};

TEST_P(ExternalEntities, AreNeverLoaded) {
    const EntityCase& c = GetParam();
    // Both bait files hold the same word and lie beside package.xml, where the relative names in
    // the DTDs point. If either were read into the result or the log, the word would show up
    // there.
    zpkg_test::write_file(work_ / "secret.txt", "LEAKED");
    zpkg_test::write_file(work_ / "secret.dtd", "<!ENTITY ver \"LEAKED\">");
    writeUtf16(work_ / "package.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") + c.doctype +
                                          "\n<SoftwareComponent vendorVersion=\"" + c.vendorVersion + "\">" +
                                          c.content +
                                          "<SupportedDevices><Device componentID=\"7\"/></SupportedDevices>"
                                          "</SoftwareComponent>\n");
    std::string version;
    const bool read = kobal_->getVendorVersion("package.xml", version);
    // Checked before the branch, so it holds for refused documents as well as for the one that is
    // read.
    EXPECT_THAT(version, Not(HasSubstr("LEAKED")));
    EXPECT_THAT(debugLog(), Not(HasSubstr("LEAKED")));
    if (c.version) {
        EXPECT_TRUE(read);
        EXPECT_EQ(version, *c.version);
        EXPECT_EQ(kobal_->getTrakoError(), 0);
    } else {
        EXPECT_FALSE(read);
        EXPECT_EQ(version, "");
        EXPECT_EQ(kobal_->getTrakoError(), 53);
        EXPECT_THAT(debugLog(), HasSubstr(": Could not open package.xml\n"));
    }
}

// The third case has the same DTD as the first but uses the entity in an element's content, where
// a reference to an external entity is allowed. The document is read, and its version is the plain
// A05.
INSTANTIATE_TEST_SUITE_P(
    Documents, ExternalEntities,
    ::testing::Values(
        // Well-formedness forbids it in an attribute: the parser refuses the document whatever its options.
        EntityCase{"FileEntityInTheAttribute", "<!DOCTYPE SoftwareComponent [<!ENTITY leak SYSTEM \"secret.txt\">]>",
                   "A&leak;", "", std::nullopt},
        // Declared only in a DTD file that is never read: undeclared, so refused; read, it would give "ALEAKED".
        EntityCase{"EntityOfAnOutsideDtd",
                   "<!DOCTYPE SoftwareComponent [<!ENTITY % ext SYSTEM \"secret.dtd\"> %ext;]>", "A&ver;", "",
                   std::nullopt},
        EntityCase{"FileEntityInTheContent", "<!DOCTYPE SoftwareComponent [<!ENTITY leak SYSTEM \"secret.txt\">]>",
                   "A05", "<Note>&leak;</Note>", std::string("A05")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- compareVendorVersion over a stand-in for the mounted KOV022

struct CompareCase {
    const char* name;
    std::optional<std::string> kept;  // vendorVersion of <mount>/<id>/current/package.xml; nullopt: no such file
    bool currentExists;
    // Tells whether the comparison could be made at all, whereas match tells its outcome.
    // Different versions are therefore result true, match false and error 0.
    bool result;
    bool match;
    eTrakoErrorCode error;
    std::vector<std::string> logged;
};

class CompareVendorVersion : public PackageVersions, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(CompareVendorVersion, ComparesForEqualityIgnoringAsciiCase) {
    const CompareCase& c = GetParam();
    writePackage(withIds({"1234"}, "a05"));
    const std::string mount = work_.mkdir("mnt/KOV022");
    if (c.currentExists) std::filesystem::create_directories(mount + "/1234/current");
    // Gives the folder something to list even when no package.xml is kept, so that case is told
    // from an absent folder.
    if (c.currentExists) zpkg_test::write_file(mount + "/1234/current/fw.bin", "image");
    if (c.kept) writeUtf16(mount + "/1234/current/package.xml", withIds({"1234"}, *c.kept).document("UTF-16"));
    // Set directly, since compareVendorVersion takes the folder name under the mount point from
    // m_compId. No get_comp_id call comes before it here.
    kobal_->m_compId = "1234";

    // Starts as the opposite of the expected value, so the check fails if the call returns without
    // setting it.
    bool match = !c.match;
    EXPECT_EQ(kobal_->compareVendorVersion(mount, match), c.result);
    EXPECT_EQ(match, c.match);
    EXPECT_EQ(kobal_->getTrakoError(), c.error);
    for (const std::string& line : c.logged) EXPECT_THAT(debugLog(), HasSubstr(": " + line + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVendorVersion,
    ::testing::Values(
        CompareCase{"SameVersionOtherCase", "A05", true, true, true, 0,
                    {"tolower of Vendor Version from Kobala05", "tolower of Vendor Version from Qulma05",
                     "Vendor Version Matched"}},
        CompareCase{"NewerKeptIsJustDifferent", "A06", true, true, false, 0, {"Found package.xml"}},
        CompareCase{"OlderKeptIsJustDifferent", "A04", true, true, false, 0, {"Found package.xml"}},
        CompareCase{"NoNumericReading", "A05.0", true, true, false, 0, {"Found package.xml"}},
        CompareCase{"CurrentWithoutPackageXml", std::nullopt, true, true, false, 0,
                    {"END of List of folder contents:",
                     "Current folder not there or package.xml not found in KOV partition"}},
        CompareCase{"NoCurrentFolder", std::nullopt, false, false, false, 31,
                    {"Exit at 1", "List Current folder failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The package's own file is good here, so the 53 must come from the kept one. match starts as true
// and has to be reset, or the caller could take the failure for equal versions.
TEST_F(PackageVersions, UnreadableKeptPackageFailsTheComparison) {
    writePackage(withIds({"1234"}, "A05"));
    const std::string mount = work_.mkdir("KOV022");
    zpkg_test::write_file(mount + "/1234/current/package.xml", "not xml");
    kobal_->m_compId = "1234";
    bool match = true;
    EXPECT_FALSE(kobal_->compareVendorVersion(mount, match));
    EXPECT_FALSE(match);
    EXPECT_EQ(kobal_->getTrakoError(), 53);
    EXPECT_THAT(debugLog(), HasSubstr(": getVendorVersion from KOV022 Failed\n"));
}

// The reverse: the kept file is good and the working folder has no package.xml. The log line names
// the side that failed, as the error number is 53 for both.
TEST_F(PackageVersions, UnreadableOwnPackageFailsTheComparison) {
    const std::string mount = work_.mkdir("KOV022");
    writeUtf16(mount + "/1234/current/package.xml", withIds({"1234"}, "A05").document("UTF-16"));
    kobal_->m_compId = "1234";
    bool match = true;
    EXPECT_FALSE(kobal_->compareVendorVersion(mount, match));
    EXPECT_FALSE(match);
    EXPECT_EQ(kobal_->getTrakoError(), 53);
    EXPECT_THAT(debugLog(), HasSubstr(": getVendorVersion from Qulm Failed\n"));
}

TEST_F(PackageVersions, ComparisonNeverLooksUnderAnIdThatIsNoFolderName) {
    writePackage(withIds({"1234"}, "A05"));
    const std::string mount = work_.mkdir("mnt/KOV022");
    // What "..\current" would reach from the mount point.
    writeUtf16(work_ / "mnt/current/package.xml", withIds({"1"}, "A05").document("UTF-16"));
    // With ".." as the ID, the path would lead to mnt/current, where a package with the same
    // version A05 waits. Had it been followed, match would be true; the missing "path at" line
    // shows that not even the listing was started.
    kobal_->m_compId = "..";
    bool match = true;
    EXPECT_FALSE(kobal_->compareVendorVersion(mount, match));
    EXPECT_FALSE(match);
    EXPECT_EQ(kobal_->getTrakoError(), 53);
    EXPECT_THAT(debugLog(), Not(HasSubstr("path at")));
}

// ---- listing and the small helpers

TEST_F(PackageVersions, ListingTurnsBackslashesIntoSlashesAndKeepsTheDirectoryOrder) {
    const std::string folder = work_.mkdir("X/Y/current");
    // All four are files, "sub" included. The listing reports names and is not asked here what
    // kind of entry they are.
    for (const char* name : {"package.xml", "b.bin", "A.txt", "sub"}) zpkg_test::write_file(folder + "/" + name, "");
    std::vector<std::string> expected;
    // The order of a directory read is not fixed by anything, so the expected order is taken from
    // the same unchanged folder instead of being written out.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        expected.push_back(entry.path().filename().string());
    }

    // An entry from before the call, which the listing must replace and not append to.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(kobal_->system_specific_list_dir("X\\Y\\current", names));
    EXPECT_THAT(names, ElementsAreArray(expected)) << "unsorted, as the directory read returns them";
    EXPECT_THAT(names, UnorderedElementsAre("package.xml", "b.bin", "A.txt", "sub"));
    EXPECT_THAT(debugLog(), HasSubstr(": path at 1:X\\Y\\current\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": path at 2:X/Y/current/\n"));

    // A file is no folder: the listing fails and leaves nothing behind.
    EXPECT_FALSE(kobal_->system_specific_list_dir("X\\Y\\current\\b.bin", names));
    // The four names of the successful call were still in the vector, so an empty one means that
    // the failing call cleared it.
    EXPECT_THAT(names, IsEmpty());
    EXPECT_EQ(kobal_->getTrakoError(), 31);
}

// An empty list, another case and a mere prefix all give false. The one match is in second place,
// so the search must go past the first entry.
TEST_F(PackageVersions, StringInListMatchesWholeNamesCaseSensitively) {
    EXPECT_FALSE(string_in_list("current", {}));
    EXPECT_FALSE(string_in_list("Current", {"current", "previous"}));
    EXPECT_FALSE(string_in_list("package.xm", {"package.xml"}));
    EXPECT_TRUE(string_in_list("previous", {"current", "previous"}));
}

TEST_F(PackageVersions, GetAttributeGivesTheValueNodeOrNull) {
    const std::string text = "<r a=\"1.0\" e=\"\"/>";
    // Parsed from memory, with the name r.xml serving for messages only. NONET keeps the parser
    // off the network.
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "r.xml", nullptr, XML_PARSE_NONET);
    ASSERT_NE(document, nullptr);
    xmlNodePtr root = xmlDocGetRootElement(document);
    ASSERT_NE(GetAttribute(root, "a"), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(GetAttribute(root, "a")), "1.0");
    EXPECT_EQ(GetAttribute(root, "missing"), nullptr);
    ASSERT_NE(GetAttribute(root, "e"), nullptr) << "an empty value still has its value node";
    EXPECT_STREQ(reinterpret_cast<const char*>(GetAttribute(root, "e")), "");
    // Freed last: the pointers from GetAttribute are read while the document still exists, and the
    // test does not free them itself.
    xmlFreeDoc(document);
}

}  // namespace
