/*
 * Checks the device record: its defaults, the numeric setters and the lines they log, copying,
 * null arguments, the download address and the three comparison rules. A shared helper builds a
 * fully filled record, and a second one flattens a record into a single text, so that copies can
 * be compared in one assertion. The comparison rules run from a table in which each row changes
 * one identical record and states what each rule must answer. Tests that read the log use a
 * fixture, since the logger is shared by the whole process.
 */
#include "yrsa_YrsaBaseUtils/device/device_info.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::ElementsAre;
using ::testing::EndsWith;

namespace {

// The module log is process-wide: each test that reads it opens a fresh one and closes it again.
class DeviceInfoLog : public ::testing::Test {
protected:
    // Closes whatever log is open before pointing the logger at this test's file. CloseHandle is
    // expected to return true, while Initialize is expected to return a value that tests as false
    // when it succeeds. ASSERT is used because the log checks mean nothing without a fresh file.
    void SetUp() override {
        ASSERT_TRUE(CLogger::GetInstance()->CloseHandle());
        ASSERT_FALSE(CLogger::GetInstance()->Initialize(dir / "module.log"));
    }
    // Runs before the fixture's members are destroyed, so the log is closed while the scratch
    // directory object still exists.
    void TearDown() override { CLogger::GetInstance()->CloseHandle(); }

    // Reads the file while the log is still open, so it depends on logged lines having reached the
    // file by then.
    std::vector<std::string> logLines() const { return zpkg_test::lines_of(zpkg_test::read_file(dir / "module.log")); }

    // A new fixture object is built for each test, so no test reads lines logged by another.
    zpkg_test::ScratchDir dir;
};

TEST(DeviceInfo, DefaultRecordIsUnsetAndEmpty) {
    CDeviceInfo d;
    // -1 keeps a record that was never reported on apart from success, which is 0.
    EXPECT_EQ(d.getStatus(), -1);
    EXPECT_EQ(d.getMessageID(), 0);
    EXPECT_EQ(d.getDeviceType(), DEVICE_TYPE_NONE);
    EXPECT_EQ(d.getParentDeviceType(), DEVICE_TYPE_NONE);
    EXPECT_EQ(d.getDependencyType(), DEPENDENCY_TYPE_HARD);
    EXPECT_EQ(d.getUpdateStatus(), 0);
    for (const std::string& text :
         {d.getReleaseID(), d.getComponentID(), d.getParentComponentID(), d.getComponentType(), d.getDeviceName(),
          d.getVersion(), d.getDependencyContext(), d.getErrorMsg(), d.getDisplay(), d.getDetail(),
          d.getCurrentVersion(), d.getEnumId(), d.getDeviceIdentifier(), d.getFQDDInfo()})
        EXPECT_EQ(text, "");
    const SPCIInfo pci = d.getPCIInfo();
    // The joined text is empty only if each of the six parts is, so one check covers them.
    EXPECT_EQ(pci.componentID + pci.deviceID + pci.subDeviceID + pci.vendorID + pci.subVendorID + pci.display, "");
    EXPECT_TRUE(d.getDepenendencyPlatforms().empty());
    EXPECT_TRUE(d.getParentPCIInfo().empty());
    EXPECT_TRUE(d.getDependencyOS().empty());
    EXPECT_TRUE(d.getApplicationInfo().empty());
    EXPECT_FALSE(d.getRebootRequired());
    EXPECT_FALSE(d.getColdPowerCycleRequired());
    const _BDFInfo bdf = d.getBDFInfo();
    // The four fields are unsigned, so their sum is 0 only when each one is 0.
    EXPECT_EQ(bdf.domain + bdf.bus + bdf.device + bdf.function, 0);
    EXPECT_EQ(d.getDeviceUdpateID(), 0u);
    EXPECT_EQ(d.getDeviceSpecificID(), 0u);
    // A bitwise or is 0 only if no operand has a bit set; a sum of these signed values could
    // cancel out.
    EXPECT_EQ(d.getBus() | d.get_DeviceBus() | d.get_DeviceBusFunction(), 0);
    EXPECT_EQ(d.getDeviceHandle(), nullptr);
    const KlyvCSystemInfo* sys = d.getSystemInfo();
    EXPECT_EQ(sys->systemID + sys->systemName + sys->systemVendor + sys->systemGeneration, "");
}

TEST_F(DeviceInfoLog, PCIInfoFromNumbersIsBareLowerCaseHexAndClearsTheOtherTexts) {
    CDeviceInfo d;
    // Fills the six texts first, so that the empty component id and display further down show a
    // real clearing and not just the defaults.
    d.setPCIInfo(SPCIInfo{"123", "A", "B", "C", "D", "Marketing"});
    // The values cover the edges of the conversion: 0x144D turns to lower case, 0x0A12 loses its
    // leading zero, 0 still gives one digit, and 0xFFFFFFFF needs the full eight.
    d.setPCIInfo(0x144D, 0x0A12, 0, 0xFFFFFFFF);
    const SPCIInfo pci = d.getPCIInfo();
    EXPECT_EQ(pci.deviceID, "144d");
    EXPECT_EQ(pci.subDeviceID, "a12");
    EXPECT_EQ(pci.vendorID, "0");
    EXPECT_EQ(pci.subVendorID, "ffffffff");
    EXPECT_EQ(pci.componentID, "");
    EXPECT_EQ(pci.display, "");
    // ElementsAre wants exactly these four lines in this order, which also shows that the setter
    // taking texts logs nothing. EndsWith skips the part that the logger puts in front.
    EXPECT_THAT(logLines(), ElementsAre(EndsWith(": CDeviceInfo::setPCIInfo() Device id  144d"),
                                        EndsWith(": CDeviceInfo::setPCIInfo() SubDevice id  a12"),
                                        EndsWith(": CDeviceInfo::setPCIInfo() Vendor id  0"),
                                        EndsWith(": CDeviceInfo::setPCIInfo() SubVendor id  ffffffff")));
}

TEST_F(DeviceInfoLog, BDFFromFourValuesIsStoredAndLogsBusDeviceFunction) {
    CDeviceInfo d;
    // The domain is the last argument here but the first field of _BDFInfo; four different values
    // make a mix-up visible.
    d.setBDFInfo(3, 0, 1, 16);
    const _BDFInfo bdf = d.getBDFInfo();
    EXPECT_EQ(bdf.domain, 16);
    EXPECT_EQ(bdf.bus, 3);
    EXPECT_EQ(bdf.device, 0);
    EXPECT_EQ(bdf.function, 1);
    // Three lines only: the domain 16 is stored without being logged.
    EXPECT_THAT(logLines(), ElementsAre(EndsWith(": CDeviceInfo::setBDFInfo() Bus Number is  3"),
                                        EndsWith(": CDeviceInfo::setBDFInfo() Device Number is  0"),
                                        EndsWith(": CDeviceInfo::setBDFInfo() Function Number is  1")));
}

TEST_F(DeviceInfoLog, BDFOfHighBusIsLoggedAsUnsignedNumber) {
    CDeviceInfo d;
    // 0xff is the telling value: read as a signed byte it would be logged as -1, and as a
    // character it would not be a number at all.
    d.setBDFInfo(0xff, 31, 7, 0xffff);
    EXPECT_EQ(d.getBDFInfo().domain, 0xffff);
    EXPECT_THAT(logLines(), ElementsAre(EndsWith("Bus Number is  255"), EndsWith("Device Number is  31"),
                                        EndsWith("Function Number is  7")));
}

// A record with every field away from its default, to show that copies carry all of them.
CDeviceInfo filledRecord() {
    CDeviceInfo d;
    d.setReleaseID("R1");
    d.setComponentID("C1");
    d.setParentComponentID("P1");
    // Differs from the device's own type set below, so a copy that mixed up the two would show.
    d.setParentDeviceType(DEVICE_TYPE_PCI);
    d.setComponentType("FRMW");
    d.setDeviceName("MODEL");
    d.setVersion("1.0");
    // The upper-case ids stay as they are, because the overload taking an SPCIInfo does no
    // conversion.
    d.setPCIInfo(SPCIInfo{"CID", "A826", "221C", "144D", "1F2E", "Disp"});
    d.setDeviceType(DEVICE_TYPE_NON_PCI);
    d.setDependencyType(DEPENDENCY_TYPE_SOFT);
    d.setDependencyContext("OS");
    d.setDependencyPlatforms({"0A1B", "0C2D"});
    d.setParentPCIInfo({SPCIInfo{"", "1", "2", "3", "4", ""}});
    SOSInfo os;
    os.osVendor = "Linux";
    os.buildNumber = "7";
    d.setDependencyOS({os});
    // The record takes over this entry and deletes it, so nothing here may keep or free the
    // pointer.
    d.setApplicationInfo(new CDeviceApplicationInfo{"FRMW", "2.0", "App", "p"});
    d.setMessageID(5);
    d.setStatus(1);
    d.setErrorMsg("E");
    d.setUpdateStatus(3);
    d.setDisplay("D");
    d.setDetail("Det");
    // The backslash gives getFilePath something to rewrite, and it makes the stored text differ
    // from the same path written with a slash.
    d.setFilePath("a\\b.bin");
    d.setCurrentVersion("0.9");
    d.setEnumId("Serial Number: X");
    d.setRebootRequired(true);
    d.setColdPowerCycleRequired(true);
    // In field order this is domain 2, bus 3, device 4, function 5.
    d.setBDFInfo(_BDFInfo{2, 3, 4, 5});
    d.setDeviceIdentifier("DI");
    d.setDeviceUdpateID(9);
    d.setDeviceSpecificID(10);
    d.setBus(11);
    d.setDeviceBus(12);
    d.setDeviceBusFunction(13);
    // Being static, the variable outlives the function, so the stored address stays valid and is
    // the same for every record built here.
    static int handle;
    d.setDeviceHandle(&handle);
    d.setFQDDInfo("FQDD");
    KlyvCSystemInfo sys{"S1", "S2", "S3", "S4"};
    // The four texts are copied, so the record does not depend on the local object after the
    // return.
    d.setSystemInfo(&sys);
    return d;
}

// Every field read back as one text, so two records compare field by field in one assertion.
std::string fieldsOf(CDeviceInfo& d) {
    std::string out;
    // The separator keeps neighbouring fields apart: without it "AB" and "C" would read the same
    // as "A" and "BC".
    auto add = [&out](const std::string& s) { out += s + "|"; };
    add(d.getReleaseID()), add(d.getComponentID()), add(d.getParentComponentID());
    add(std::to_string(d.getParentDeviceType())), add(d.getComponentType()), add(d.getDeviceName());
    add(d.getVersion());
    const SPCIInfo p = d.getPCIInfo();
    add(p.componentID), add(p.deviceID), add(p.subDeviceID), add(p.vendorID), add(p.subVendorID), add(p.display);
    add(std::to_string(d.getDeviceType())), add(std::to_string(d.getDependencyType()));
    add(d.getDependencyContext());
    for (const auto& s : d.getDepenendencyPlatforms()) add(s);
    // Joins just the four ids; the component id and display of a parent entry are left out and
    // would not show a difference.
    for (const auto& s : d.getParentPCIInfo()) add(s.deviceID + s.subDeviceID + s.vendorID + s.subVendorID);
    for (const auto& s : d.getDependencyOS()) add(s.osVendor + s.buildNumber);
    for (const auto& a : d.getApplicationInfo()) add(a->componentType + a->version + a->display + a->path);
    add(std::to_string(d.getMessageID())), add(std::to_string(d.getStatus())), add(d.getErrorMsg());
    add(std::to_string(d.getUpdateStatus())), add(d.getDisplay()), add(d.getDetail()), add(d.getCurrentVersion());
    add(d.getEnumId()), add(std::to_string(d.getRebootRequired())), add(std::to_string(d.getColdPowerCycleRequired()));
    const _BDFInfo b = d.getBDFInfo();
    add(std::to_string(b.domain) + "." + std::to_string(b.bus) + "." + std::to_string(b.device) + "." +
        std::to_string(b.function));
    add(d.getDeviceIdentifier()), add(std::to_string(d.getDeviceUdpateID()));
    add(std::to_string(d.getDeviceSpecificID())), add(std::to_string(d.getBus()));
    add(std::to_string(d.get_DeviceBus())), add(std::to_string(d.get_DeviceBusFunction()));
    // The address itself is compared, because a copied record must carry the same handle and not a
    // new object.
    add(std::to_string(reinterpret_cast<uintptr_t>(d.getDeviceHandle()))), add(d.getFQDDInfo());
    const KlyvCSystemInfo* s = d.getSystemInfo();
    add(s->systemID + s->systemName + s->systemVendor + s->systemGeneration);
    add(d.getFilePath());  // last: it rewrites the stored path
    return out;
}

TEST(DeviceInfo, CopiesCarryEveryFieldAndOwnTheirApplicationEntries) {
    CDeviceInfo original = filledRecord();
    // Copy construction and copy assignment are separate code in the application entry holder, so
    // both are exercised.
    CDeviceInfo copy(original);
    CDeviceInfo assigned;
    assigned = original;
    // ASSERT stops the test here, as the next lines index the first entry.
    ASSERT_EQ(copy.getApplicationInfo().size(), 1u);
    // Different addresses prove that the entry was duplicated and not shared.
    EXPECT_NE(copy.getApplicationInfo()[0].get(), original.getApplicationInfo()[0].get());
    EXPECT_NE(assigned.getApplicationInfo()[0].get(), original.getApplicationInfo()[0].get());
    const std::string expected = fieldsOf(original);
    // Guards the helper itself, since equal texts would prove little if fields were missing from
    // them. "Linux7" joins vendor and build number, and "FRMW2.0Appp" joins the four texts of the
    // application entry.
    EXPECT_THAT(expected, ::testing::HasSubstr("|Linux7|FRMW2.0Appp|5|1|E|3|D|Det|0.9|Serial Number: X|1|1|2.3.4.5|"));
    // Reading the original rewrote only its own path; the copy still holds "a\b.bin" and turns it
    // into "a/b.bin" during this call, so the texts agree.
    EXPECT_EQ(fieldsOf(copy), expected);
    EXPECT_EQ(fieldsOf(assigned), expected);
    // The copy lives on after the original is gone: each record released only its own entries.
    {
        // Destroyed at the closing brace together with its own entry. Had it shared the pointer
        // with copy, the read that follows would touch freed memory.
        CDeviceInfo shortLived(copy);
    }
    EXPECT_EQ(copy.getApplicationInfo()[0]->version, "2.0");
}

TEST(DeviceInfo, NullApplicationEntryAndNullSystemInfoChangeNothing) {
    CDeviceInfo d;
    d.setApplicationInfo(new CDeviceApplicationInfo{"a", "b", "c", "d"});
    // The null comes after a real entry, so the count shows both that nothing is added and that
    // nothing is lost.
    d.setApplicationInfo(nullptr);
    EXPECT_EQ(d.getApplicationInfo().size(), 1u);
    KlyvCSystemInfo sys{"S1", "S2", "S3", "S4"};
    d.setSystemInfo(&sys);
    // Null does not mean reset: the texts from the call before must survive.
    d.setSystemInfo(nullptr);
    EXPECT_EQ(d.getSystemInfo()->systemGeneration, "S4");
}

TEST(DeviceInfo, FilePathUsesForwardSlashesAfterTheDownloadAddressAndKeepsThem) {
    CDeviceInfo d;
    d.setFilePath("FOLDER\\sub\\fw.bin");
    EXPECT_EQ(d.getFilePath(), std::string(kFirmwareDownloadBaseAddress) + "FOLDER/sub/fw.bin");
    // The repeated call shows that the base address is added to the result only and not to the
    // stored path, where it would pile up.
    EXPECT_EQ(d.getFilePath(), std::string(kFirmwareDownloadBaseAddress) + "FOLDER/sub/fw.bin");
    EXPECT_THAT(kFirmwareDownloadBaseAddress, ::testing::StartsWith("https://"));
    // The path is appended without a separator, so the base address has to end in a slash itself.
    EXPECT_THAT(kFirmwareDownloadBaseAddress, EndsWith("/"));
}

// One row of the comparison table: a change applied to the second of two identical records, and
// the answer expected from each of the three rules.
struct ComparisonCase {
    const char* name;
    std::function<void(CDeviceInfo&)> change;
    bool equal;             // operator==
    bool equality;          // checkForEquality
    bool equalityMIC;       // checkForEqualityMIC
};

// GoogleTest finds this overload by argument type and prints the row's name in its messages;
// otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const ComparisonCase& c, std::ostream* os) { *os << c.name; }

class DeviceInfoComparison : public ::testing::TestWithParam<ComparisonCase> {};

TEST_P(DeviceInfoComparison, ComparesTheFieldsOfEachRule) {
    const auto& c = GetParam();
    // Both records come from the same builder, so the row's change is the only difference between
    // them.
    CDeviceInfo a = filledRecord();
    CDeviceInfo b = filledRecord();
    c.change(b);
    EXPECT_EQ(a == b, c.equal) << "operator==";
    // Each rule is also asked the other way round, because it must not matter which record makes
    // the call. For the version rule this covers the empty version on either side.
    EXPECT_EQ(b == a, c.equal) << "operator== reversed";
    EXPECT_EQ(a.checkForEquality(&b), c.equality) << "checkForEquality";
    EXPECT_EQ(b.checkForEquality(&a), c.equality) << "checkForEquality reversed";
    EXPECT_EQ(a.checkForEqualityMIC(&b), c.equalityMIC) << "checkForEqualityMIC";
    EXPECT_EQ(b.checkForEqualityMIC(&a), c.equalityMIC) << "checkForEqualityMIC reversed";
}

// The three flags stand for operator==, checkForEquality and checkForEqualityMIC, in that order.
// OneVersionEmpty sets "" against "1.0": the first two compare the texts and say no, the third
// accepts the empty side. FilePathDiffers changes only the kind of slash, which is enough for
// operator== as it compares the stored text. The last argument makes each row's name part of the
// test name, so names must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfoComparison,
    ::testing::Values(
        ComparisonCase{"Identical", [](CDeviceInfo&) {}, true, true, true},
        ComparisonCase{"IdsFromDriveAgainstUpperCaseIdsFromPackage",
                       [](CDeviceInfo& d) { d.setPCIInfo(SPCIInfo{"CID", "a826", "221C", "144D", "1F2E", "Disp"}); },
                       false, false, false},
        ComparisonCase{"PCIDisplayIgnored",
                       [](CDeviceInfo& d) { d.setPCIInfo(SPCIInfo{"CID", "A826", "221C", "144D", "1F2E", "x"}); },
                       true, true, true},
        ComparisonCase{"PCIComponentIdDiffers",
                       [](CDeviceInfo& d) { d.setPCIInfo(SPCIInfo{"X", "A826", "221C", "144D", "1F2E", "Disp"}); },
                       false, false, false},
        ComparisonCase{"SubVendorDiffers",
                       [](CDeviceInfo& d) { d.setPCIInfo(SPCIInfo{"CID", "A826", "221C", "144D", "1F2F", "Disp"}); },
                       false, false, false},
        ComparisonCase{"ComponentTypeDiffers", [](CDeviceInfo& d) { d.setComponentType("APAC"); }, false, false,
                       false},
        ComparisonCase{"ComponentIdDiffers", [](CDeviceInfo& d) { d.setComponentID("C2"); }, false, false, false},
        ComparisonCase{"DependencyTypeDiffers", [](CDeviceInfo& d) { d.setDependencyType(DEPENDENCY_TYPE_HARD); },
                       false, true, true},
        ComparisonCase{"DisplayDiffers", [](CDeviceInfo& d) { d.setDisplay("other"); }, false, true, true},
        ComparisonCase{"DetailDiffers", [](CDeviceInfo& d) { d.setDetail("other"); }, false, true, true},
        ComparisonCase{"FilePathDiffers", [](CDeviceInfo& d) { d.setFilePath("a/b.bin"); }, false, true, true},
        ComparisonCase{"EnumIdDiffers", [](CDeviceInfo& d) { d.setEnumId("Serial Number: Y"); }, true, false, true},
        ComparisonCase{"FQDDDiffers", [](CDeviceInfo& d) { d.setFQDDInfo("other"); }, true, false, true},
        ComparisonCase{"DomainOnlyDiffers", [](CDeviceInfo& d) { d.setBDFInfo(_BDFInfo{7, 3, 4, 5}); }, true, true,
                       true},
        ComparisonCase{"BusDiffers", [](CDeviceInfo& d) { d.setBDFInfo(_BDFInfo{2, 9, 4, 5}); }, true, false, true},
        ComparisonCase{"FunctionDiffers", [](CDeviceInfo& d) { d.setBDFInfo(_BDFInfo{2, 3, 4, 6}); }, true, false,
                       true},
        ComparisonCase{"OneVersionEmpty", [](CDeviceInfo& d) { d.setVersion(""); }, false, false, true},
        ComparisonCase{"VersionsOfDifferentLength", [](CDeviceInfo& d) { d.setVersion("1.00"); }, false, false,
                       false},
        ComparisonCase{"VersionsOfEqualLength", [](CDeviceInfo& d) { d.setVersion("1.1"); }, false, false, false},
        ComparisonCase{"StatusAndNamesAreNotIdentity",
                       [](CDeviceInfo& d) {
                           // The builder sets status 1, so 0 is a real change; status, device name
                           // and error text take part in none of the rules.
                           d.setStatus(0);
                           d.setDeviceName("other");
                           d.setErrorMsg("other");
                       },
                       true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the two rules that take a pointer can be given no record; they must answer false before
// reading from it.
TEST(DeviceInfo, ComparingWithNoRecordIsFalse) {
    CDeviceInfo d;
    EXPECT_FALSE(d.checkForEquality(nullptr));
    EXPECT_FALSE(d.checkForEqualityMIC(nullptr));
}

}  // namespace
