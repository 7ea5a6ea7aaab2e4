// The maintenance log query and the dependency check against the simulated controller: the request manifest as the
// controller finds it in the drop box (byte for byte, xmllint, md5sum), the hand-over, the answer the controller
// leaves there, every failure's clean-up (nothing left attached or mounted), and the two probes.
#include "yrsa_Trako/query_qvx.h"

#include "test_support/bmc_kobal/maintenance.h"
#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/kobal_disks/older_copy.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/tests/attach_partition_fixture.h"
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using bmc_kobal::maintenance;
using bmc_kobal::SystemKind;

// The request of a history-records query, line by line.
const std::string kHistoryRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<KOBAL_Update>\n"
    "\t<File order=\"1\">\n"
    "\t\t\t\t<Mode>qvx_query_history_records</Mode>\n"
    "\t\t<Algorithm>MD5</Algorithm>\n"
    "\t</File>\n"
    "</KOBAL_Update>\n"
    "\n";

// The tool prints the digest, then the file's name. An MD5 is 16 bytes, so its hexadecimal form is
// the first 32 characters.
std::string md5sum(const std::string& path) { return zpkg_test::run_tool({"md5sum", path}).substr(0, 32); }

// xmllint's verdict on a text: its exit status.
int xmllint(const std::string& folder, const std::string& text) {
    // The text goes through a file in the given folder, which is removed again so that it cannot
    // be mistaken for something the tested call left behind.
    const std::string file = folder + "/lint.xml";
    zpkg_test::write_file(file, text);
    // Not an exit status a finished tool reports, so a run that sets nothing cannot pass for the 0
    // of a well-formed text.
    int status = -1;
    zpkg_test::run_tool({"xmllint", "--noout", file}, &status);
    ::unlink(file.c_str());
    return status;
}

// ---- the request manifest

cfgEntry entryOf(exmlMode mode, digestType digest, std::string source = "", std::string hash = "") {
    // Builds an entry with order number 1. The destination keeps its default, and source and hash
    // stay empty unless given, so a manifest line that shows a value for them got it from
    // elsewhere.
    cfgEntry entry;
    entry.seqNum = 1;
    entry.mode = mode;
    entry.digest = digest;
    entry.source = std::move(source);
    entry.hash = std::move(hash);
    return entry;
}

std::string manifestOf(const std::vector<cfgEntry>& entries) {
    std::ostringstream text;
    // 1 is the writer's success value. It is checked here, so the tests using this helper need
    // only look at the text.
    EXPECT_EQ(CreateQVXConfigFile(&text, entries), 1);
    return text.str();
}

// The part that is the same in all manifests. The document ends with an empty line after the
// closing tag, which belongs to the byte-for-byte comparison.
std::string framed(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KOBAL_Update>\n" + body + "</KOBAL_Update>\n\n";
}

struct ManifestCase {
    const char* name;
    cfgEntry entry;
    // Starts after the opening File line and ends before the closing one, both of which the test
    // adds. Tabs count, and they differ between modes.
    std::string body;  // the File element's lines
};

class QvxManifest : public TrakoFixture, public ::testing::WithParamInterface<ManifestCase> {};

// Compares the whole document and not parts of it, so an extra line or a changed tab fails too.
// xmllint then confirms that escaped values still leave it well-formed.
TEST_P(QvxManifest, EveryModeWritesItsLinesAndTheDocumentIsWellFormed) {
    const std::string text = manifestOf({GetParam().entry});
    EXPECT_EQ(text, framed("\t<File order=\"1\">\n" + GetParam().body + "\t</File>\n"));
    EXPECT_EQ(xmllint(work_.path(), text), 0);
}

// UpdateRecords names input.xml although its entry has no source. An Algorithm line appears for
// MD5 and SHA1, while the cases with SHA256 and SIGNATURE have none. A mode that is no log query
// or update, here FILECOPY, is written as a query of current records.
INSTANTIATE_TEST_SUITE_P(
    Modes, QvxManifest,
    ::testing::Values(
        ManifestCase{"UpdateRecords", entryOf(XML_MODE_QVX_UPDATE_RECORDS, DIGEST_MD5),
                     "\t\t\t\t<Mode>qvx_update_records</Mode>\n\t\t\t\t<Source>input.xml</Source>\n"
                     "\t\t<Algorithm>MD5</Algorithm>\n"},
        // The entry's own texts are escaped like every manifest value.
        ManifestCase{"EntireInventoryEscapesItsValues",
                     entryOf(XML_MODE_QVX_UPDATE_ENTIRE_INVENTORY, DIGEST_SHA1, "/x/a&b<c>.xml", "ab\"cd"),
                     "\t\t<Hash>ab&quot;cd</Hash>\n\t\t<Source>/x/a&amp;b&lt;c&gt;.xml</Source>\n"
                     "\t\t<Mode>qvx_update_entire_inventory</Mode>\n\t\t<Algorithm>SHA1</Algorithm>\n"},
        ManifestCase{"CurrentRecords", entryOf(XML_MODE_QVX_QUERY_CURRENT_RECORDS, DIGEST_MD5),
                     "\t\t\t\t<Mode>qvx_query_current_records</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n"},
        ManifestCase{"EventRecordsWithoutAlgorithm", entryOf(XML_MODE_QVX_QUERY_EVENT_RECORDS, DIGEST_SHA256),
                     "\t\t\t\t<Mode>qvx_query_event_records</Mode>\n"},
        ManifestCase{"AnyOtherModeAsCurrentRecords", entryOf(XML_MODE_FILECOPY, DIGEST_SIGNATURE),
                     "\t\t\t\t<Mode>qvx_query_current_records</Mode>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrakoFixture, QvxManifestOfTheDependencyQueryNamesTheMd5OfPackageXml) {
    zpkg_test::write_file(work_ / "package.xml", "<SoftwareComponent/>\n");
    // The entry carries neither source nor hash: the name package.xml is fixed, and the digest is
    // worked out from the file in the working folder when the manifest is written.
    const std::string text = manifestOf({entryOf(XML_MODE_QVX_QUERY_DEPENDENCY, DIGEST_MD5)});
    EXPECT_EQ(text, framed("\t<File order=\"1\">\n\t\t<Source>package.xml</Source>\n\t\t<Hash>" +
                           md5sum(work_ / "package.xml") +
                           "</Hash>\n\t\t<Mode>qvx_query_dependency</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n\t</File>\n"));
    // No package.xml: the digest reader's "-1", which nothing can match.
    ::unlink((work_ / "package.xml").c_str());
    EXPECT_THAT(manifestOf({entryOf(XML_MODE_QVX_QUERY_DEPENDENCY, DIGEST_MD5)}), HasSubstr("\t\t<Hash>-1</Hash>\n"));
}

TEST_F(TrakoFixture, QvxManifestOfNoEntriesIsTheFrameAndEntriesKeepTheirOrderNumbers) {
    // No entries is no error: the helper still sees 1 and gets an empty KOBAL_Update.
    EXPECT_EQ(manifestOf({}), framed(""));
    cfgEntry second = entryOf(XML_MODE_QVX_QUERY_CURRENT_RECORDS, DIGEST_MD5);
    // The number in the File element's order attribute comes from seqNum, so a caller that adds
    // entries has to number them itself.
    second.seqNum = 2;
    const std::string text = manifestOf({entryOf(XML_MODE_QVX_QUERY_EVENT_RECORDS, DIGEST_MD5), second});
    EXPECT_THAT(text, HasSubstr("\t<File order=\"1\">\n\t\t\t\t<Mode>qvx_query_event_records</Mode>\n"));
    EXPECT_THAT(text, HasSubstr("\t<File order=\"2\">\n\t\t\t\t<Mode>qvx_query_current_records</Mode>\n"));
    EXPECT_EQ(xmllint(work_.path(), text), 0);
}

// ---- the drop-box operations

class QvxRequests : public AttachFixture {
protected:
    void SetUp() override {
        AttachFixture::SetUp();
        // A skip inside the base class's SetUp ends only that function. Without this check the
        // code below would go on to open a session on a host where the fixture cannot work.
        if (IsSkipped()) return;
        // The simulated controller is reached through global accessors, so answers and records
        // from an earlier test are cleared before the session opens.
        kobal_disks::older_copy().reset();
        maintenance().reset();
        openSession();
    }

    // The drop box as the controller found it at each detach.
    std::vector<kobal_disks::Snapshot> snapshots() const { return kobal_disks::kobal_disks().snapshots(); }
    uint8_t error() const { return kobal_->getTrakoError(); }

    // Nothing of the call is left on the host or the controller: no disk attached (unless the controller refused
    // to detach it), nothing mounted, no drop box.
    void expectAllGivenBack(bool detachRefused = false) const {
        // With the detach refused, the controller may still count the disk as attached, so that
        // check is left out. The drop box itself must be gone even then.
        if (!detachRefused) {
            EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
        }
        EXPECT_EQ(kobal_->mountFolderOf(dynDriveName), "");
        EXPECT_THAT(tmpEntries(), IsEmpty());
        EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    }

    // Leaves the package.xml that a dependency check copies into the drop box. The log queries do
    // without it.
    void writePackage() const {
        zpkg_test::PackageXml package;
        package.devices.push_back(zpkg_test::DeviceXml("1234").display("NVMe SSD"));
        zpkg_test::write_package_xml(work_.path(), package);
    }
};

TEST_F(QvxRequests, AHistoryQueryHandsOverTheExactRequestAndReadsTheAnswerUpToItsNul) {
    // The length is passed because the literal would otherwise end at its NUL, and nothing would
    // be left after it for the query to cut off.
    maintenance().script_output(std::string("abc\0def", 7));
    std::stringstream out;
    // Text already in the stream must survive: the answer is appended, giving ">abc".
    out << ">";
    ASSERT_TRUE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(out.str(), ">abc");

    // The request as the controller found it at the first detach: eight lines, tabs counted, well-formed.
    const auto boxes = snapshots();
    // One snapshot for each detach. The first shows the request before the hand-over, the second
    // the box after the answer was read.
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_EQ(boxes[0].files.count("update.xml"), 1u);
    const std::string request = boxes[0].files.at("update.xml");
    EXPECT_EQ(request, kHistoryRequest);
    EXPECT_EQ(xmllint(work_.path(), request), 0);
    EXPECT_THAT(maintenance().requests(), ElementsAre("qvx_query_history_records"));
    // The hand-over carried md5sum of that request.
    const auto handOvers = kobal_disks::older_copy().hand_overs();
    ASSERT_EQ(handOvers.size(), 1u);
    zpkg_test::write_file(work_ / "request.xml", request);
    EXPECT_EQ(handOvers[0].digest, md5sum(work_ / "request.xml"));

    // Create (with its lookups), attach, detach, hand-over, attach, detach, delete.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5, 6, 9, 9, 9, 9, 9, 5, 6, 8));
    // The drop box's lookup names the dynamic slot it appeared in, the first one here.
    const auto lookups = requests(4);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].data, (bmc_sim::Bytes{0x04, kH0, kH1, 0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, KobalSlotWireMask(0));
    // A drop box of 1 MiB: 32 units of 32 KiB.
    const auto creations = requests(7);
    ASSERT_EQ(creations.size(), 1u);
    // 1 MiB divided by 32 KiB is 32, or 0x20. The count takes two bytes with the low one first, so
    // the next byte is 0.
    EXPECT_EQ(creations[0].data.at(3), 0x20);
    EXPECT_EQ(creations[0].data.at(4), 0x00);
    expectAllGivenBack();

    // QvxRequest keeps the entry of the last query after the call. It spells the names Update.xml
    // and Output.xml, while the snapshot lists the request as update.xml; the dependency check
    // uses lower case for both.
    ASSERT_EQ(QvxRequest.size(), 1u);
    EXPECT_EQ(QvxRequest[0].seqNum, 1);
    EXPECT_EQ(QvxRequest[0].mode, XML_MODE_QVX_QUERY_HISTORY_RECORDS);
    EXPECT_EQ(QvxRequest[0].digest, DIGEST_MD5);
    EXPECT_EQ(QvxRequest[0].source, "Update.xml");
    EXPECT_EQ(QvxRequest[0].destination, "Output.xml");
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Contents of Output.xml\n"));
    EXPECT_THAT(log, HasSubstr(": QueryQVX succeeded\n"));
}

TEST_F(QvxRequests, TheOtherQueriesNameTheirRecordsAndAnotherModeIsRefusedBeforeAnyRequest) {
    maintenance().script_output(std::string("<records/>"));
    std::stringstream out;
    ASSERT_TRUE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_CURRENT_RECORDS));
    ASSERT_TRUE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_EVENT_RECORDS));
    // Both answers stand one after the other, as the second query adds to the stream without
    // clearing it.
    EXPECT_EQ(out.str(), "<records/><records/>");
    EXPECT_THAT(maintenance().requests(), ElementsAre("qvx_query_current_records", "qvx_query_event_records"));

    // Moves the mark to the end of the journal, so that the requests of the two good queries do
    // not count in the check for none below.
    mark_ = bmc_staging::staging().journal().size();
    for (const exmlMode mode : {XML_MODE_QVX_QUERY_DEPENDENCY, XML_MODE_QVX_UPDATE_RECORDS, XML_MODE_FILECOPY}) {
        SCOPED_TRACE(mode);
        // Reset in each round, so that 32 must come from this mode's refusal and not from the one
        // before.
        kobal_->storeErrorInfo(0);
        EXPECT_FALSE(kobal_->QueryQVX(out, mode));
        EXPECT_EQ(error(), 32);
    }
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Invalid update QVX request.\n"));
}

TEST_F(QvxRequests, WithoutASessionNothingIsAsked) {
    ASSERT_TRUE(kobal_->EndKobalSession());
    // Ending the session sends requests of its own. The mark is set after them, so the empty list
    // below speaks for the two calls alone.
    mark_ = bmc_staging::staging().journal().size();
    std::stringstream out;
    EXPECT_FALSE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(error(), 2);
    EXPECT_THAT(debugLog(), HasSubstr(": QueryQVX called with NO active session\n"));
    // Makes the controller report the check as supported. Otherwise doDepCheck would return
    // success before it ever looked at the session.
    maintenance().set_dependency_check(0, 2, 20);
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(error(), 2);
    EXPECT_THAT(debugLog(), HasSubstr(": doDepCheck called with NO active session\n"));
    EXPECT_THAT(subCommands(), IsEmpty());
    EXPECT_EQ(out.str(), "");
}

// How a query fails, and that every failure gives back what it took.
struct QueryFailure {
    const char* name;
    // Scripts the fault. It runs in the test body, after SetUp has opened the session, so the
    // fault meets the query and not the preparation.
    std::function<void()> arrange;
    uint8_t error;
    const char* line;
    // The complete row of sub-commands, clean-up included: a step too many fails the test just as
    // a missing one does.
    std::vector<uint8_t> subCommands;
    // Handed to expectAllGivenBack, to leave out the check of attached disks. False for the cases
    // that do not name it.
    bool detachRefused = false;
};

class QvxQueryFailures : public QvxRequests, public ::testing::WithParamInterface<QueryFailure> {};

TEST_P(QvxQueryFailures, FailWithTheirNumberAndLeaveNothingAttachedMountedOrCreated) {
    const QueryFailure& c = GetParam();
    c.arrange();
    std::stringstream out;
    EXPECT_FALSE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(error(), c.error);
    // The order matters as well as the content: an attached box is detached before it is deleted.
    EXPECT_THAT(subCommands(), ElementsAreArray(c.subCommands));
    expectAllGivenBack(c.detachRefused);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.line + "\n"));
    EXPECT_THAT(log, HasSubstr(": QueryQVX failed\n"));
    EXPECT_THAT(log, Not(HasSubstr("QueryQVX succeeded")));
}

// Where the row leaves the full one shows the step that failed: after 7 for the creation (22),
// after the first 5 for the attach (14), after the first 6 for the detach (23) and after the first
// 9 for the hand-over (24). Only the missing answer (33) goes through the complete row, since it
// is noticed once the box is attached for the second time.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvxQueryFailures,
    ::testing::Values(
        // The controller wrote no answer: detached and deleted.
        QueryFailure{"NoAnswerFile", [] {}, 33, "Output.xml file does NOT exist",
                     {3, 7, 3, 4, 5, 6, 9, 9, 9, 9, 9, 5, 6, 8}},
        // The hand-over's start refused: no part follows, the drop box is deleted.
        QueryFailure{"HandOverRefused", [] { bmc_staging::staging().script_kobal(9, {1}); }, 24,
                     "SecureKobalCopy failed", {3, 7, 3, 4, 5, 6, 9, 8}},
        // Every attach try refused: the drop box is detached all the same and deleted.
        QueryFailure{"AttachRefused", [] { bmc_staging::staging().script_kobal(5, {1}); }, 14,
                     "AttachPartition failed.", {3, 7, 3, 4, 5, 6, 8}},
        // The detach before the hand-over refused: nothing is handed over; the drop box goes.
        QueryFailure{"DetachRefused", [] { bmc_staging::staging().script_kobal(6, {1}); }, 23,
                     "DetachPartition failed", {3, 7, 3, 4, 5, 6, 8}, true},
        // The drop box is never made: nothing to give back, and nothing deleted that this call did not make.
        QueryFailure{"CreateRefused", [] { bmc_staging::staging().script_kobal(7, {1}); }, 22, "CreateDropBox failed",
                     {3, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host cannot let go of the drop box: its detach is held back on every try, so the request fails with 23, and
// the drop box is not deleted from under the mount either (the folder would stay a mount point of a partition the
// controller no longer has). Once the host lets go, the all-slots detach takes it back.
struct MountedDropBoxCase {
    const char* name;
    bool dependencyCheck;
};

// Lets GoogleTest show the case by its name in messages instead of printing the structure's
// contents.
void PrintTo(const MountedDropBoxCase& c, std::ostream* os) { *os << c.name; }

class QvxDropBoxStillMounted : public QvxRequests, public ::testing::WithParamInterface<MountedDropBoxCase> {};

TEST_P(QvxDropBoxStillMounted, IsNeitherDetachedNorDeleted) {
    const MountedDropBoxCase& c = GetParam();
    // Both calls share the same handling of the drop box, but the dependency check first needs a
    // package.xml to copy and a controller that supports the check.
    if (c.dependencyCheck) {
        writePackage();
        maintenance().set_dependency_check(0, 2, 20);
    }
    // The detach before the hand-over, the clean-up's and the attachment's last one.
    kobal_disks::kobal_disks().fail_unmounts({EPERM, EPERM, EPERM});
    std::stringstream out;
    EXPECT_FALSE(c.dependencyCheck ? kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY)
                                   : kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(error(), 23);
    // The row ends with the attach: neither a 6 nor an 8 follows, as the host must let go of the
    // folder before the controller is asked to take the disk away.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5));
    const std::string folder = kobal_->mountFolderOf(dynDriveName);
    ASSERT_NE(folder, "");
    EXPECT_TRUE(isMountPoint(folder));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots().size(), 1u);
    EXPECT_THAT(kobal_disks::kobal_disks().attached().size(), 1u);
    EXPECT_THAT(debugLog(), HasSubstr(": The drop box is still mounted on " + folder + ": it is not deleted\n"));

    // The three scripted refusals are used up by now, so this unmount succeeds. The check after it
    // shows that no disk was still mounted when it was detached.
    ASSERT_TRUE(kobal_->DetachAll());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    // DetachAll does not remove the drop box, so slot 0 is deleted here before the check that
    // nothing is left.
    ASSERT_TRUE(kobal_->DeleteDropBox(0));
    expectAllGivenBack();
}

INSTANTIATE_TEST_SUITE_P(Roads, QvxDropBoxStillMounted,
                         ::testing::Values(MountedDropBoxCase{"LogQuery", false},
                                           MountedDropBoxCase{"DependencyCheck", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QvxRequests, AQueryWhoseFinalDeletionIsRefusedKeepsTheAnswerAndFailsWith25) {
    maintenance().script_output(std::string("abc"));
    // One refusal is scripted, so the first deletion fails and the clean-up's second one succeeds.
    bmc_staging::staging().script_kobal(8, {1});
    std::stringstream out;
    EXPECT_FALSE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    // The answer was read before the deletion, so the caller has it in the stream although the
    // call returns false. A caller must not take false to mean that nothing was written.
    EXPECT_EQ(out.str(), "abc");
    EXPECT_EQ(error(), 25);
    // The clean-up deletes it a second time.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5, 6, 9, 9, 9, 9, 9, 5, 6, 8, 8));
    expectAllGivenBack();
    EXPECT_THAT(debugLog(), HasSubstr(": Delete Drop Box Failed.\n"));
}

TEST_F(QvxRequests, OnEsxiTheQueryAsksFor32MiBAndTheDependencyCheckFor1MiB) {
    // Set on the object directly, so that the size chosen for this system can be seen on any host.
    kobal_->m_osType = ESXi;
    // Refused attaches end both calls early: the sizes are what this shows.
    bmc_staging::staging().script_kobal(5, {1, 1});
    std::stringstream out;
    EXPECT_FALSE(kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(error(), 14);
    writePackage();
    maintenance().set_dependency_check(0, 2, 20);
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(error(), 14);
    const auto creations = requests(7);
    ASSERT_EQ(creations.size(), 2u);
    // 33,554,432 bytes are 1024 units of 32 KiB, low byte first.
    EXPECT_EQ(creations[0].data.at(3), 0x00);
    EXPECT_EQ(creations[0].data.at(4), 0x04);
    EXPECT_EQ(creations[1].data.at(3), 0x20);
    EXPECT_EQ(creations[1].data.at(4), 0x00);
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
}

TEST_F(QvxRequests, ABlocklistedUsbStorageDriverLeavesTheQueryAs65ButEndsTheDependencyCheckAsFalse) {
    // The platform layer keeps its first answer for the process: asked afresh here, forgotten again after.
    struct FreshBlocklistCheck {
        FreshBlocklistCheck() { forget(); }
        ~FreshBlocklistCheck() { forget(); }
        static void forget() {
            CLinuxImpl::bUSBBlocklistCheckDone = false;
            CLinuxImpl::bUSBDriverNotLoaded = false;
        }
    } fresh;
    // The three commands ask whether the driver is built in, is loaded, or can be loaded. With
    // each of them ending in 1, the platform layer has to take it as blocklisted.
    runner_.respond_to("grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1",
                       zpkg_test::RecordingCommandRunner::exited(1));
    runner_.respond_to("lsmod | grep usb_storage  > /dev/null 2>&1", zpkg_test::RecordingCommandRunner::exited(1));
    runner_.respond_to("modprobe usb_storage  > /dev/null 2>&1", zpkg_test::RecordingCommandRunner::exited(1));
    std::stringstream out;
    try {
        kobal_->QueryQVX(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS);
        // Reached when QueryQVX returns normally, which would be wrong here: for this error it
        // throws the number as an unsigned char instead of returning false.
        ADD_FAILURE() << "no exception";
    } catch (unsigned char number) {
        EXPECT_EQ(number, 65);
    }
    EXPECT_EQ(error(), 65);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": QueryQVX failed with error code: 65\n"));
    EXPECT_THAT(log, HasSubstr(": USB Blocklisted. Update failure\n"));
    // Passed on before any clean-up: the drop box stays for the next start-up to remove.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4));
    EXPECT_EQ(bmc_kobal::kobal_store().dynamic_slots().size(), 1u);
    // Removes the box left by the query, so that the dependency check starts with none and its own
    // clean-up can be judged.
    ASSERT_TRUE(kobal_->DeleteDropBox(0));

    writePackage();
    maintenance().set_dependency_check(0, 2, 20);
    mark_ = bmc_staging::staging().journal().size();
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(error(), 65);
    // Here the exception does not reach the caller. The call deletes its drop box, seen as the
    // closing 8, and returns false with the same 65.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 8));
    expectAllGivenBack();
}

// ---- the dependency check

class DependencyCheck : public QvxRequests {
protected:
    void SetUp() override {
        QvxRequests::SetUp();
        // Needed again at this level, as the skip check in QvxRequests::SetUp ends only that
        // function.
        if (IsSkipped()) return;
        writePackage();
        // After a reset the simulated system is modular, and there the bytes 2 and 20 count as
        // supported. Tests in this class change the answer when they need another.
        maintenance().set_dependency_check(0, 2, 20);
    }
};

TEST_F(DependencyCheck, AControllerWithoutTheCheckReportsSuccessWithoutAnyKobalRequest) {
    // 0xC1 is the IPMI completion code for an invalid command: the controller does not know the
    // probe.
    maintenance().set_dependency_check(0xC1, 0, 0);
    // Ended on purpose: success without a session shows that the probe comes before the session
    // check.
    ASSERT_TRUE(kobal_->EndKobalSession());
    mark_ = bmc_staging::staging().journal().size();
    std::stringstream out;
    EXPECT_TRUE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    // Not even the mode is looked at.
    EXPECT_TRUE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_THAT(subCommands(), IsEmpty());
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(debugLog(),
                HasSubstr(": Dependency Checking is NOT supported by the Orlix FW.  Reporting success\n"));
}

TEST_F(DependencyCheck, MetDependenciesHandPackageXmlOverWithItsDigestAndReportTrue) {
    maintenance().script_output(std::string("<?xml version=\"1.0\"?>\n<Result><status>0</status></Result>\n"));
    std::stringstream out;
    ASSERT_TRUE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    // A status of 0 means the dependencies are met. The answer is then not passed on, so an empty
    // stream with true is the normal good outcome.
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(maintenance().requests(), ElementsAre("qvx_query_dependency"));

    const auto boxes = snapshots();
    ASSERT_EQ(boxes.size(), 2u);
    ASSERT_EQ(boxes[0].files.count("package.xml"), 1u);
    // Compared byte for byte, as the request names the digest of this very file and a changed copy
    // would no longer fit it.
    EXPECT_EQ(boxes[0].files.at("package.xml"), zpkg_test::read_file(work_ / "package.xml"));
    const std::string request = boxes[0].files.at("update.xml");
    EXPECT_EQ(request, framed("\t<File order=\"1\">\n\t\t<Source>package.xml</Source>\n\t\t<Hash>" +
                              md5sum(work_ / "package.xml") +
                              "</Hash>\n\t\t<Mode>qvx_query_dependency</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n"
                              "\t</File>\n"));
    EXPECT_EQ(xmllint(work_.path(), request), 0);
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5, 6, 9, 9, 9, 9, 9, 5, 6, 8));
    expectAllGivenBack();
    ASSERT_EQ(QvxRequest.size(), 1u);
    EXPECT_EQ(QvxRequest[0].source, "update.xml");
    EXPECT_EQ(QvxRequest[0].destination, "output.xml");
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Dependency Checking is supported by the Orlix FW\n"));
    EXPECT_THAT(log, HasSubstr(": Dependency Check successful\n"));
}

struct Verdict {
    const char* name;
    std::string answer;
    // What the call is expected to append to the stream, after the "[" the test has already put
    // there.
    std::string out;
};

class DependencyVerdicts : public DependencyCheck, public ::testing::WithParamInterface<Verdict> {};

TEST_P(DependencyVerdicts, UnmetDependenciesReportFalseWithTheVerdictAndNoErrorNumber) {
    maintenance().script_output(GetParam().answer);
    // Any number other than 0 would do. Unmet dependencies are a finding and not an error, so the
    // stored number must be neither set nor cleared; callers tell the two kinds of false apart by
    // the text in the stream.
    kobal_->storeErrorInfo(7);
    std::stringstream out;
    out << "[";
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(out.str(), "[" + GetParam().out);
    EXPECT_EQ(error(), 7);
    expectAllGivenBack();
    EXPECT_THAT(debugLog(), HasSubstr(": Dependency Check failed\n"));
}

// The first answer is cut after the first "?>", so the later one inside the element stays. The
// last has 7 characters of declaration, 6 of "denied", the NUL and 18 more, 32 in all; its status
// 0 stands after the NUL and must not turn the verdict into a success.
INSTANTIATE_TEST_SUITE_P(
    Answers, DependencyVerdicts,
    ::testing::Values(
        Verdict{"AfterTheFirstDeclarationEnd",
                "<?xml version=\"1.0\"?><Result><status>1</status><m>a?>b</m></Result>",
                "<Result><status>1</status><m>a?>b</m></Result>"},
        Verdict{"WithoutADeclarationKeptWhole", "<Result><status>2</status></Result>",
                "<Result><status>2</status></Result>"},
        Verdict{"UpToItsNul", std::string("<?xml?>denied\0<status>0</status>", 32), "denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// The session is open and the check supported, so the mode is all that is wrong. It gives 54 here,
// while QueryQVX answers a wrong mode with 32.
TEST_F(DependencyCheck, AWrongModeIs54BeforeAnyKobalRequest) {
    std::stringstream out;
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_HISTORY_RECORDS));
    EXPECT_EQ(error(), 54);
    EXPECT_THAT(subCommands(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": doDepCheck called with incorrect queryType\n"));
}

// No answer is scripted, so the request goes through in full and fails at reading the result. The
// row equals that of a successful check, which means the box is given back in the same way.
TEST_F(DependencyCheck, NoAnswerFileIs33WithTheDropBoxDetachedAndDeleted) {
    std::stringstream out;
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(error(), 33);
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5, 6, 9, 9, 9, 9, 9, 5, 6, 8));
    expectAllGivenBack();
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": output.xml file does NOT exist\n"));
    EXPECT_THAT(log, HasSubstr(": doDepCheck failed\n"));
}

TEST_F(DependencyCheck, APackageXmlThatCannotBeCopiedIs31WithTheAttachedDropBoxGivenBack) {
    ::unlink((work_ / "package.xml").c_str());
    std::stringstream out;
    EXPECT_FALSE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_EQ(error(), 31);
    // Attached when the copy failed: detached before it is deleted, nothing handed over.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 5, 6, 8));
    expectAllGivenBack();
    EXPECT_THAT(debugLog(), HasSubstr(": doCopy failed\n"));
}

TEST_F(DependencyCheck, AControllerThatDoesNotAnswerTheProbeIsAskedAllTheSame) {
    maintenance().script_output(std::string("<status>0</status>"));
    // The response is marked as not given at all. A probe without an answer counts as unknown and
    // not as unsupported, so the check goes ahead, whereas a clear "not supported" would end it
    // with success at once.
    bmc_sim::controller().on(0x30, 0xBF, [](const bmc_sim::Request&) { return bmc_sim::Response{0, {}, true}; });
    std::stringstream out;
    EXPECT_TRUE(kobal_->doDepCheck(out, XML_MODE_QVX_QUERY_DEPENDENCY));
    EXPECT_THAT(maintenance().requests(), ElementsAre("qvx_query_dependency"));
    EXPECT_THAT(debugLog(), HasSubstr(": IPMI Command ERROR\n"));
}

// ---- the probes

struct ProbeCase {
    const char* name;
    SystemKind system;
    uint8_t a;
    uint8_t b;
    // The probe's result: 1 for supported and 0 for not. The third result, -1 for no usable
    // answer, is tested separately below.
    int supported;
};

class DependencyProbe : public KobalFixture, public ::testing::WithParamInterface<ProbeCase> {
protected:
    // The probes need neither disks nor a session, so the simpler fixture does, and the reset can
    // stand in the constructor.
    DependencyProbe() { maintenance().reset(); }
};

TEST_P(DependencyProbe, CompareBothBytesByTheKindOfSystem) {
    const ProbeCase& c = GetParam();
    maintenance().set_system(c.system);
    maintenance().set_dependency_check(0, c.a, c.b);
    EXPECT_EQ(kobal_->isDepCheckSupported(), c.supported);
    const auto probes = bmc_sim::controller().requests_for(0x30, 0xBF);
    ASSERT_EQ(probes.size(), 1u);
    // The probe sends the single byte 0x01, and it is sent once, whatever the kind of system.
    EXPECT_EQ(probes[0].data, bmc_sim::Bytes{0x01});
    EXPECT_THAT(debugLog(), HasSubstr(": Return Code 0\n"));
}

// Both bytes have to be high enough, each on its own. On a modular system 3 and 10 fails by its
// second byte and 1 and 30 by its first, while 2 and 20 passes. A monolithic one accepts 1 and 30
// but not 2 and 29, so a higher first byte does not make up for the second.
INSTANTIATE_TEST_SUITE_P(
    Systems, DependencyProbe,
    ::testing::Values(ProbeCase{"Modular2And20", SystemKind::Modular, 2, 20, 1},
                      ProbeCase{"Modular3And10", SystemKind::Modular, 3, 10, 0},
                      ProbeCase{"Modular1And30", SystemKind::Modular, 1, 30, 0},
                      ProbeCase{"Monolithic1And30", SystemKind::Monolithic, 1, 30, 1},
                      ProbeCase{"Monolithic2And29", SystemKind::Monolithic, 2, 29, 0},
                      // Without an answer to the generation query the system is judged as monolithic.
                      ProbeCase{"Silent1And30", SystemKind::Silent, 1, 30, 1},
                      ProbeCase{"Silent2And20", SystemKind::Silent, 2, 20, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class Probes : public KobalFixture {
protected:
    Probes() { maintenance().reset(); }
};

TEST_F(Probes, IsMonolithicTellsTheSystemByTheGenerationQuerysCompletionCode) {
    // Modular is what the simulated controller is after a reset, so no system is set for this
    // first part.
    EXPECT_EQ(kobal_->isMonolithic(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": Modular Orlix System\n"));
    maintenance().set_system(SystemKind::Monolithic);
    EXPECT_EQ(kobal_->isMonolithic(), 1);
    EXPECT_THAT(debugLog(), HasSubstr(": Monolithic Orlix System\n"));
    maintenance().set_system(SystemKind::Silent);
    // Without an answer the function reports -1. Its callers must not treat the result as a plain
    // true or false, as -1 would then read as monolithic.
    EXPECT_EQ(kobal_->isMonolithic(), -1);
    EXPECT_THAT(debugLog(), HasSubstr(": IPMI Command ERROR\n"));
    for (const auto& request : bmc_sim::controller().requests_for(0x30, 0xBD)) EXPECT_THAT(request.data, IsEmpty());
}

TEST_F(Probes, TheCapabilityProbeWithoutAUsableAnswer) {
    // Refused: the controller has no such check.
    maintenance().set_dependency_check(0xC1, 0, 0);
    EXPECT_EQ(kobal_->isDepCheckSupported(), 0);
    // After a refusal the kind of system no longer matters, so the generation query is not sent.
    EXPECT_THAT(bmc_sim::controller().requests_for(0x30, 0xBD), IsEmpty());
    // An answer too short for both bytes is no answer, never a "not supported".
    maintenance().reset();
    // One byte where two are needed. Taking the missing one as 0 would give "not supported", and
    // doDepCheck would then report success without having checked anything.
    bmc_staging::staging().set_data(0x30, 0xBF, {2});
    EXPECT_EQ(kobal_->isDepCheckSupported(), -1);
    // No answer at all.
    bmc_sim::controller().on(0x30, 0xBF, [](const bmc_sim::Request&) { return bmc_sim::Response{0, {}, true}; });
    EXPECT_EQ(kobal_->isDepCheckSupported(), -1);
    EXPECT_THAT(debugLog(), HasSubstr(": IPMI Command ERROR\n"));
    // The line with return code 0 belongs to a complete answer, so it must be absent after the
    // refusal, the short answer and the silence alike.
    EXPECT_THAT(debugLog(), Not(HasSubstr("Return Code 0")));
}

}  // namespace
