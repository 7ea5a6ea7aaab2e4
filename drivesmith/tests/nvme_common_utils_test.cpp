/*
 * Exercises the drive-list helpers against a package.xml in a scratch folder that is also the
 * working folder, because the helpers are given no path and look for the package there. A test
 * builds records through the fixture, passes the list of plain pointers to a helper and then
 * examines the list, the records or module.log. The fixture deletes the records still in its list
 * at the end, so a pointer must not be deleted elsewhere while it stays there. The last tests lead
 * generateXML through a scripted writer; a failure cause it keeps stays on record until
 * TakeResultDocumentFailure takes it, so a test that provokes one also collects it.
 */
#include "drivesmith/nvme_common_utils.h"

#include "drivesmith/tests/fake_families.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using drivesmith_test::CwdGuard;
using drivesmith_test::Ids;

namespace {

// Runs in a scratch folder, the module log open there.
class CommonUtilsTest : public ::testing::Test {
protected:
    // The logger is one object for the whole process, so a handle left open by an earlier test is
    // closed before the log is pointed at this test's folder.
    void SetUp() override {
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
    }
    // Runs before the members are destroyed, so the log is closed while its folder still exists.
    // The list holds plain pointers and would not free the records itself.
    void TearDown() override {
        CLogger::GetInstance()->CloseHandle();
        for (CDeviceInfo* d : devices) delete d;
    }

    // package.xml with one supported device, A826/221C/144D/1F0A, and one more, A824/A801/144D/1F0A.
    void writePackage() {
        // The ids are upper case here and lower case on most of the drives, so those matches also
        // depend on case being ignored.
        zpkg_test::PackageXml package;
        package.devices.push_back(zpkg_test::DeviceXml("112017").pci({"A826", "221C", "144D", "1F0A"}).display("Ent NVMe 1.6TB"));
        package.devices.push_back(zpkg_test::DeviceXml("112020").pci({"A824", "A801", "144D", "1F0A"}).display("Ent NVMe 3.2TB"));
        zpkg_test::write_package_xml(dir.path(), package);
    }

    // The list owns the record; the returned pointer is for use only while the record is still in
    // the list, since the filter can drop it. The tag is kept as the enum id, where tags() finds
    // it again.
    CDeviceInfo* drive(const std::string& tag, SPCIInfo ids) {
        auto* d = new CDeviceInfo();
        d->setPCIInfo(std::move(ids));
        d->setEnumId(tag);
        devices.push_back(d);
        return d;
    }

    // Lists the survivors by tag in list order, so one comparison shows both which records stayed
    // and that none changed places.
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const CDeviceInfo* d : devices) out.push_back(d->getEnumId());
        return out;
    }

    // Reads the file while the logger still has it open, so the checks count on a message being in
    // the file once the helper has returned.
    std::string log() { return zpkg_test::read_file(dir / "module.log"); }

    // Members are built in this order and destroyed in reverse: the folder exists before the guard
    // uses its path and outlives the guard.
    zpkg_test::ScratchDir dir;
    CwdGuard cwd{dir.path()};
    std::vector<CDeviceInfo*> devices;
};

TEST_F(CommonUtilsTest, FilterKeepsSupportedDrivesInOrderAndDropsTheRest) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, SPCIInfo>> drives;
        std::vector<std::string> kept;
        // True when at least one drive is left, so an empty list expects false just like a list
        // whose only drive was dropped.
        bool result;
    };
    const SPCIInfo supported = Ids("a826", "221c", "144d", "1f0a");
    // A match needs all four ids from one entry. 00144d equals 144D once leading zeros are
    // ignored, but a826 of the first entry with a801 of the second matches neither. Two
    // unsupported drives in a row would expose a loop that steps over the element following an
    // erased one.
    const Case cases[] = {
        {"lower case drive ids", {{"A", supported}}, {"A"}, true},
        {"leading zeros on the drive", {{"A", Ids("0a826", "0221c", "00144d", "1f0a")}}, {"A"}, true},
        {"second supported entry", {{"A", Ids("a824", "a801", "144d", "1f0a")}}, {"A"}, true},
        {"sub-device differs: only drive removed", {{"A", Ids("a826", "221d", "144d", "1f0a")}}, {}, false},
        {"ids of two entries mixed", {{"A", Ids("a826", "a801", "144d", "1f0a")}}, {}, false},
        {"unsupported middle drive",
         {{"A", supported}, {"B", Ids("a826", "221c", "144d", "1028")}, {"C", Ids("A824", "A801", "144D", "1F0A")}},
         {"A", "C"},
         true},
        {"two unsupported in a row",
         {{"A", Ids("1", "2", "3", "4")}, {"B", Ids("5", "6", "7", "8")}, {"C", supported}},
         {"C"},
         true},
        {"empty list", {}, {}, false},
    };
    writePackage();
    for (const Case& c : cases) {
        for (const auto& [tag, ids] : c.drives) drive(tag, ids);
        EXPECT_EQ(FilterSupportedDeviceInfo(devices), c.result) << c.name;
        EXPECT_EQ(tags(), c.kept) << c.name;
        // Only the kept records are still in the list. Clearing it afterwards stops the next row
        // from starting with them and TearDown from deleting them a second time.
        for (CDeviceInfo* d : devices) delete d;
        devices.clear();
    }
}

TEST_F(CommonUtilsTest, FilterLogsTheSkippedElementByItsPlaceBeforeFiltering) {
    writePackage();
    drive("A", Ids("a826", "221c", "144d", "1f0a"));
    drive("B", Ids("a826", "221c", "144d", "1028"));
    drive("C", Ids("a826", "221c", "144d", "1f0a"));
    // A and C have the same ids, and B differs in the last one. With B gone, C sits at index 1, so
    // a message about element 2 proves that the index counts places in the list as it was passed
    // in.
    EXPECT_TRUE(FilterSupportedDeviceInfo(devices));
    EXPECT_THAT(log(), HasSubstr("element 1 is not supported by the package; skipped"));
    EXPECT_THAT(log(), HasSubstr("element 2 matches the package"));
    EXPECT_THAT(log(), Not(HasSubstr("element 0 is not supported")));
}

TEST_F(CommonUtilsTest, WithoutSupportedDevicesNoDriveIsLeftToFlash) {
    // A package that names no device, one that is not XML, and none at all: no drive may be flashed, and the
    // drives are not left behind to be reported as if they had been updated.
    zpkg_test::PackageXml noDevices;
    // The steps are stored as functions because they share one folder: each may run only after the
    // loop has taken away the package of the row before.
    const std::vector<std::pair<const char*, std::function<void()>>> packages = {
        {"no package.xml", [] {}},
        {"no supported device", [&] { zpkg_test::write_package_xml(dir.path(), noDevices); }},
        {"device without PCIInfo",
         [&] {
             zpkg_test::PackageXml p;
             p.devices.push_back(zpkg_test::DeviceXml("25227").display("Not a PCI device"));
             zpkg_test::write_package_xml(dir.path(), p);
         }},
        {"unreadable package.xml", [&] { zpkg_test::write_file(dir / "package.xml", "<SoftwareComponent><Supp"); }},
    };
    for (const auto& [name, make] : packages) {
        // When there is no such file, as on the first pass, remove just returns false, so no check
        // is needed before it.
        std::filesystem::remove(dir / "package.xml");
        make();
        // Both drives match entries that writePackage would write, so the package in force is the
        // only reason for them to be dropped.
        drive("A", Ids("a826", "221c", "144d", "1f0a"));
        drive("B", Ids("a824", "a801", "144d", "1f0a"));
        EXPECT_FALSE(FilterSupportedDeviceInfo(devices)) << name;
        // The emptied list also lets the next row start from nothing without a clear.
        EXPECT_THAT(devices, IsEmpty()) << name;
        EXPECT_THAT(log(), HasSubstr("no supported device found in package.xml")) << name;
    }
}

TEST_F(CommonUtilsTest, BasicDeviceInfoTakesTheMarketingNameWhenThePackageHasOne) {
    writePackage();
    CDeviceInfo* listed = drive("A", Ids("a826", "221c", "144d", "1f0a"));
    // Differs from the listed drive in the last id alone, 1028 for 1f0a, which is enough to lose
    // the package's name.
    CDeviceInfo* unlisted = drive("B", Ids("a826", "221c", "144d", "1028"));
    // The second argument is stored as the device name and also serves as the display text when no
    // package entry has all four ids.
    setBasicDeviceInfo(listed, "Drivesmith Model Number: M1", "FRMW");
    setBasicDeviceInfo(unlisted, "Drivesmith Model Number: M2", "FRMW");

    EXPECT_EQ(listed->getDisplay(), "Ent NVMe 1.6TB");
    EXPECT_EQ(listed->getDeviceName(), "Drivesmith Model Number: M1");
    EXPECT_EQ(listed->getComponentType(), "FRMW");
    EXPECT_EQ(listed->getDeviceType(), DEVICE_TYPE_PCI);
    EXPECT_EQ(unlisted->getDisplay(), "Drivesmith Model Number: M2");
    EXPECT_EQ(unlisted->getDeviceType(), DEVICE_TYPE_PCI);

    // The third drive has the ids of the first, which did get a marketing name. Falling back to
    // the model text shows that the package is read anew for each call and that its absence is no
    // error.
    std::filesystem::remove(dir / "package.xml");
    CDeviceInfo* noPackage = drive("C", Ids("a826", "221c", "144d", "1f0a"));
    setBasicDeviceInfo(noPackage, "Drivesmith Model Number: M3", "FRMW");
    EXPECT_EQ(noPackage->getDisplay(), "Drivesmith Model Number: M3");
}

TEST_F(CommonUtilsTest, NameAndFilterAgreeOnIdsWithLeadingZeros) {
    // An emulated controller: vendor 1b36, device 0010. The drive reports "10", the package "0010"; the drive
    // the package updates must also carry the package's name.
    zpkg_test::PackageXml package;
    package.devices.push_back(zpkg_test::DeviceXml("9").pci({"0010", "1100", "1B36", "1AF4"}).display("Emulated NVMe"));
    zpkg_test::write_package_xml(dir.path(), package);
    CDeviceInfo* emulated = drive("A", Ids("10", "1100", "1b36", "1af4"));
    setBasicDeviceInfo(emulated, "Drivesmith Model Number: Emulated Ctrl", "FRMW");
    EXPECT_EQ(emulated->getDisplay(), "Emulated NVMe");
    // The same record passes through both helpers, so ignoring leading zeros in only one of them
    // would fail one of the two checks.
    EXPECT_TRUE(FilterSupportedDeviceInfo(devices));
    EXPECT_EQ(tags(), std::vector<std::string>{"A"});
}

TEST_F(CommonUtilsTest, SupportedDevicesComeFromThePackageOfTheWorkingFolder) {
    // Asked once before the package exists and once after: no file gives an empty list, and the
    // second answer shows that the first was not remembered. Entries come in package order, with
    // the component id and display name beside the four ids.
    EXPECT_THAT(GetSupportedPCIDevicesFrmPkgXML(), IsEmpty());
    writePackage();
    EXPECT_THAT(GetSupportedPCIDevicesFrmPkgXML(),
                ElementsAre(SPCIInfo{"112017", "A826", "221C", "144D", "1F0A", "Ent NVMe 1.6TB"},
                            SPCIInfo{"112020", "A824", "A801", "144D", "1F0A", "Ent NVMe 3.2TB"}));
}

TEST_F(CommonUtilsTest, ErrorDeviceInfoAppendsOneFailureRecordAndLeavesTheOthers) {
    CDeviceInfo* existing = drive("A", Ids("a826", "221c", "144d", "1f0a"));
    // A known status is set first, so a helper that marked the whole list as failed would be
    // noticed.
    existing->setStatus(0);
    setErrorDeviceInfo(devices, "Payload directory is not proper.");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], existing);
    EXPECT_EQ(existing->getStatus(), 0);
    // The new record goes to the back and stands for no drive, hence the device type none. Its
    // status is 2, where a drive that failed its flash gets 1.
    EXPECT_EQ(devices[1]->getStatus(), 2);
    EXPECT_EQ(devices[1]->getDeviceType(), DEVICE_TYPE_NONE);
    EXPECT_EQ(devices[1]->getErrorMsg(), "Payload directory is not proper.");
}

// A writer whose mode fixes how it ends, so that generateXML can be led through success, two kinds
// of refusal and two exceptions.
class ScriptedWriter : public IDeviceXMLWriter {
public:
    enum Mode { Returns, ReturnsFalse, ReturnsFalseSilently, ThrowsAnError, RunsOutOfMemory };
    explicit ScriptedWriter(Mode mode) : mode_(mode) {}
    bool GetXML(const std::vector<CDeviceInfo*>& devices, std::string outputFileName) override {
        if (mode_ == ThrowsAnError) throw std::runtime_error("the writer broke");
        if (mode_ == RunsOutOfMemory) throw std::bad_alloc();
        // Written in the refusing modes too, which leaves a document for generateXML to take away;
        // the throwing modes end before this point. The count in the text proves that the list
        // arrived.
        zpkg_test::write_file(outputFileName, std::to_string(devices.size()) + " records");
        return mode_ == Returns;
    }
    // The silent mode names no cause, so generateXML has to supply its own wording.
    std::string Failure() const override { return mode_ == ReturnsFalse ? "out.xml: No space left on device" : ""; }

private:
    Mode mode_;
};

TEST_F(CommonUtilsTest, GenerateXmlHandsTheListAndNameToTheWriter) {
    drive("A", Ids("1", "2", "3", "4"));
    std::unique_ptr<IDeviceXMLWriter> ok = std::make_unique<ScriptedWriter>(ScriptedWriter::Returns);
    EXPECT_TRUE(generateXML(ok, devices, dir / "out.xml"));
    EXPECT_EQ(zpkg_test::read_file(dir / "out.xml"), "1 records");
    // An empty text means that no failure is on record.
    EXPECT_EQ(TakeResultDocumentFailure(), "");
}

// A document that could not be written is the run's failure, but never its end: generateXML returns, so that the
// driver's end steps run, and keeps the cause for the module's end. What the writer may have left under the name,
// or an earlier document there, is taken away: the package would read it as this run's result.
TEST_F(CommonUtilsTest, AWriterThatFailsLeavesNoDocumentAndItsCauseIsKeptForTheEnd) {
    struct Case {
        const char* name;
        std::optional<ScriptedWriter::Mode> mode;  // none: the writer could not be made
        std::string cause;
    };
    const std::string out = dir / "out.xml";
    // A cause named by the writer is kept word for word; in the other rows the output path is put
    // in front of it. A bad_alloc and a writer that could not be made end in the same text.
    const Case cases[] = {
        {"the writer's own cause", ScriptedWriter::ReturnsFalse, "out.xml: No space left on device"},
        {"a writer that names none", ScriptedWriter::ReturnsFalseSilently,
         out + ": the document was not written whole"},
        {"an error", ScriptedWriter::ThrowsAnError, out + ": the writer broke"},
        {"no memory", ScriptedWriter::RunsOutOfMemory, out + ": Cannot allocate memory"},
        {"no writer", std::nullopt, out + ": Cannot allocate memory"},
    };
    for (const Case& c : cases) {
        // There is a file before every row, so its absence afterwards is generateXML's work even
        // where the writer never got to write one.
        zpkg_test::write_file(out, "an earlier document");
        std::unique_ptr<IDeviceXMLWriter> writer;
        // Without a mode the pointer stays null, and generateXML must treat that as a failure to
        // report, not as an object to call.
        if (c.mode) writer = std::make_unique<ScriptedWriter>(*c.mode);
        EXPECT_FALSE(generateXML(writer, devices, out)) << c.name;
        EXPECT_FALSE(zpkg_test::exists(out)) << c.name;
        // The closing newline pins the end of the message: nothing may follow the cause.
        EXPECT_THAT(log(), HasSubstr("ERROR: NVMECommonUtils::generateXML the result document could not be written: " +
                                     c.cause + "\n"))
            << c.name;
        EXPECT_EQ(TakeResultDocumentFailure(), c.cause) << c.name;
        // Taking the cause also empties the record. One left behind would win over the next row's
        // cause, because the first failure is the one kept.
        EXPECT_EQ(TakeResultDocumentFailure(), "") << c.name << ": the record is taken once";
    }
}

TEST_F(CommonUtilsTest, TheFirstLostDocumentIsTheOneKept) {
    std::unique_ptr<IDeviceXMLWriter> refused = std::make_unique<ScriptedWriter>(ScriptedWriter::ReturnsFalse);
    std::unique_ptr<IDeviceXMLWriter> broken = std::make_unique<ScriptedWriter>(ScriptedWriter::ThrowsAnError);
    std::unique_ptr<IDeviceXMLWriter> ok = std::make_unique<ScriptedWriter>(ScriptedWriter::Returns);
    // The first call fails with a cause of its own, the second fails differently and the third
    // succeeds; neither of the later two may replace or clear what the first one recorded.
    EXPECT_FALSE(generateXML(refused, devices, dir / "inv.xml"));
    EXPECT_FALSE(generateXML(broken, devices, ""));
    EXPECT_TRUE(generateXML(ok, devices, dir / "update.xml"));
    EXPECT_EQ(TakeResultDocumentFailure(), "out.xml: No space left on device");
}

}  // namespace
