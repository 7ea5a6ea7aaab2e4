// The secure update by a signed archive against the simulated controller, which provides and attaches the drop box
// itself after the begin, takes it back at the process request and checks the handed-over MD5 against the
// manifest it finds there: the three requests byte for byte, the drop box's content (checked with xmllint and
// md5sum), the size rules, and every refusal or silence with what the library closes and unmounts after it. Then
// the drop box filled and left for a later request, and its deletion.
#include "test_support/fs_helpers.h"
#include "test_support/kobal_disks/secure_update.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/mount_partition.h"
#include "yrsa_Trako/tests/attach_partition_fixture.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Bytes = std::vector<uint8_t>;

// The numbers are decimal here but appear in hex as the first data byte of a request: 32 is 0x20,
// 34 is 0x22 and 35 is 0x23.
constexpr uint8_t kBegin = 32;
constexpr uint8_t kProcess = 34;
constexpr uint8_t kEnd = 35;
// What a small archive, its signature and package.xml need: 64 KiB plus the signed archive's 5 MiB.
constexpr uint32_t kSmallPayload = 5308416;

// Puts an UpdRollbackWrapper in the place of the base fixture's kobal_, so that the base's helpers
// and these tests work on one object and one session. A test lists the archive, may set up a
// fault, runs CompleteSignedUnzip and then compares the simulator's records with the debug log.
class SignedUnzip : public AttachFixture {
protected:
    // archive_ can be used in the body because it is initialized from the base's work_ before the
    // body runs. The session is opened later, in SetUp, where a skip by the base can still be
    // honoured.
    SignedUnzip() {
        kobal_disks::secure_update().reset();
        // The old object's destruction closes the debug log: it goes before the new one opens it.
        kobal_.reset();
        kobal_ = std::make_unique<UpdRollbackWrapper>(kTrakoNoStartUp);
        // kobal_ stays the owner and wrapper_ is only a typed view of the same object, so
        // replacing or resetting kobal_ leaves wrapper_ dangling unless it is set again.
        wrapper_ = static_cast<UpdRollbackWrapper*>(kobal_.get());
        // This is 292 MiB, far above the 5308416 bytes the small archive needs, so the limit
        // refuses nothing until a test lowers it.
        wrapper_->m_maxPayloadSize = 306184192;
        // The space after \x04 ends the hex escape: without it the following 'a' would be read as
        // a third hex digit.
        zpkg_test::write_file(archive_, "PK\x03\x04 a signed archive of the update");
        // The signature is found by name, as the archive's path with ".sig" appended, and
        // package.xml by lying in the archive's folder. Neither is put on the copy list, yet both
        // are expected in the drop box.
        zpkg_test::write_file(archive_ + ".sig", "detached signature of the archive");
        zpkg_test::write_file(work_ / "package.xml", "<?xml version=\"1.0\"?><SoftwareComponent vendorVersion=\"A05\"/>\n");
    }

    void SetUp() override {
        AttachFixture::SetUp();
        // A skip in the base's SetUp returns only from that function, so it has to be asked for
        // here before a session is opened on a fixture that was not set up.
        if (IsSkipped()) return;
        openSession();
    }

    // The copy list of a secure update: the archive alone.
    void listTheArchive(const std::string& destination = "payload/pkg.zip") {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
        // an incomplete copy list and reports further failures. The first failure is the one to
        // read.
        ASSERT_TRUE(wrapper_->StartCopyFile());
        ASSERT_TRUE(wrapper_->AddFile(archive_, destination, XML_MODE_SIGNEDUNZIP, DIGEST_MD5)) << wrapper_->getTrakoError();
    }

    // Sub-command numbers in the order they were sent, so a comparison with it checks the sequence
    // and also that nothing else went out under command 0xA2. Requests with another command are
    // left out.
    std::vector<uint8_t> subs() const {
        std::vector<uint8_t> out;
        for (const auto& r : requests()) {
            if (r.cmd == 0xA2) out.push_back(r.sub());
        }
        return out;
    }

    // Evaluates one expression with xmllint. One trailing newline is cut off, so that a result
    // such as "1" compares equal to the plain text. A failing xmllint is reported here with its
    // stderr, and the caller still gets whatever was printed.
    static std::string xpath(const std::string& path, const std::string& expression) {
        auto r = sysio::spawn({"xmllint", "--xpath", expression, path});
        EXPECT_EQ(r.exit_code(), 0) << expression << ": " << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    // md5sum's digest of a file, as bytes.
    static Bytes md5sumBytes(const std::string& path) {
        // md5sum prints the 32 hex digits first and the file name after them, so the cut keeps the
        // digest alone.
        const std::string hex = zpkg_test::run_tool({"md5sum", path}).substr(0, 32);
        Bytes bytes;
        // Two digits make one byte, "a2" giving 0xa2, so 32 digits give the 16 bytes that the
        // process request carries. Shorter output gives fewer bytes and makes the caller's
        // comparison fail.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }
    // The map keeps its keys sorted, so the names come out in alphabetical order whatever order
    // the files were written in. Expected lists must be sorted too: "package.xml" stands before
    // "pkg.zip".
    static std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) names.push_back(name);
        return names;
    }
    // Every folder the drop box was mounted on during the test is mounted no longer, and the library knows of no
    // mount of it.
    void expectNothingMounted() const {
        // Two independent accounts are compared: what the library remembers and what findmnt
        // reports. When no mount was recorded, the loop has nothing to check and only the
        // library's account counts.
        EXPECT_EQ(wrapper_->mountFolderOf(dynDriveName), "");
        for (const auto& call : kobal_disks::kobal_disks().mounts()) {
            EXPECT_EQ(findmnt(call.target), "") << call.target << " is still mounted";
        }
    }

    // Borrowed from kobal_, which deletes the object; it must not be deleted here.
    UpdRollbackWrapper* wrapper_ = nullptr;
    const std::string archive_ = work_ / "pkg.zip";
};

// The full run that succeeds. It checks the three requests in sending order, and between them the
// copy of the drop box that the simulator took at the process request, because the box itself is
// gone by the end of the run.
TEST_F(SignedUnzip, HandsTheArchiveWithItsSignatureAndPackageXmlOverAndClosesTheUpdate) {
    listTheArchive();
    ASSERT_TRUE(wrapper_->CompleteSignedUnzip()) << debugLog();
    EXPECT_EQ(wrapper_->getTrakoError(), 0);
    // The flag has to be back at zero after the run; the failing runs below expect the same.
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    EXPECT_THAT(subs(), ElementsAre(kBegin, kProcess, kEnd));

    const auto begin = requests(kBegin);
    ASSERT_EQ(begin.size(), 1u);
    // Bytes 6 and 7 hold the size in units of 32768 bytes, low byte first: 5308416 / 32768 is 162,
    // or 0xA2, which gives A2 00. Bytes 1 and 2 are the session's.
    EXPECT_EQ(begin[0].data, (Bytes{0x20, kH0, kH1, 0xB0, 0x04, 0x00, 0xA2, 0x00, 0x00, 0x00}));
    // The request length is two more than the data bytes: 10 and 12 here, 27 and 29 for the
    // process request, 7 and 9 for the end.
    EXPECT_EQ(begin[0].request_length, 12u);

    // The drop box as the controller took it at the process request.
    const auto updates = kobal_disks::secure_update().updates();
    // Stops the test here, since the lines below index the first update.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].units, kSmallPayload / 32768);
    const auto& box = updates[0].drop_box;
    // The archive was listed as "payload/pkg.zip" but lies at the top of the drop box, with its
    // signature and package.xml beside it.
    ASSERT_THAT(namesOf(box), ElementsAre("package.xml", "pkg.zip", "pkg.zip.sig", "update.xml"));
    EXPECT_EQ(box.at("pkg.zip"), zpkg_test::read_file(archive_));
    EXPECT_EQ(box.at("pkg.zip.sig"), zpkg_test::read_file(archive_ + ".sig"));
    EXPECT_EQ(box.at("package.xml"), zpkg_test::read_file(work_ / "package.xml"));
    // The tools need a file, so the manifest is written out unchanged. The same bytes go to md5sum
    // further down: altering them here would break the digest comparison.
    const std::string manifest = work_ / "update-taken.xml";
    zpkg_test::write_file(manifest, box.at("update.xml"));
    auto lint = sysio::spawn({"xmllint", "--noout", manifest});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
    // The manifest names the archive alone; the signature and package.xml travel in the drop box
    // without an entry of their own.
    EXPECT_EQ(xpath(manifest, "count(/KOBAL_Update/File)"), "1");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File/Mode)"), "signedunzip");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File/Source)"), "pkg.zip");

    const auto process = requests(kProcess);
    ASSERT_EQ(process.size(), 1u);
    // The 27 bytes are 5 of header, 16 of digest and 6 zeros. The length is asserted because the
    // iterator ranges below would run past the end of shorter data.
    ASSERT_EQ(process[0].data.size(), 27u);
    EXPECT_EQ(process[0].request_length, 29u);
    EXPECT_EQ(Bytes(process[0].data.begin(), process[0].data.begin() + 5), (Bytes{0x22, kH0, kH1, 0x00, 0x00}));
    // The digest sent is that of update.xml, not of the archive, and it goes out as raw bytes
    // instead of hex text.
    EXPECT_EQ(Bytes(process[0].data.begin() + 5, process[0].data.begin() + 21), md5sumBytes(manifest));
    EXPECT_THAT(Bytes(process[0].data.begin() + 21, process[0].data.end()), Each(0));
    EXPECT_TRUE(updates[0].processed) << "the controller found the digest right";

    const auto end = requests(kEnd);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].data, (Bytes{0x23, kH0, kH1, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(end[0].request_length, 9u);
    EXPECT_TRUE(kobal_disks::secure_update().updates()[0].ended);

    // Three things have to be gone after the end request: the mount on the host, the attached disk
    // and the controller's slot for the drop box.
    expectNothingMounted();
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    const std::string log = debugLog();
    // The log gives the size in units of 32768 bytes, the same 162 that the begin request
    // announces.
    EXPECT_THAT(log, HasSubstr(": beginSecureUpdate : Payload Size : 162\n"));
    EXPECT_THAT(log, HasSubstr(": beginSecureUpdate Succeeded\n"));
    EXPECT_THAT(log, HasSubstr(": EndSecureUpdate succeeded\n"));
    EXPECT_THAT(log, Not(HasSubstr("copyPayload failed")));
}

// The destination's folder makes no difference to the result: "pkg.zip" gives the same four files
// as "payload/pkg.zip" does in the test above.
TEST_F(SignedUnzip, AnArchiveAtTheTopOfTheDropBoxHasPackageXmlBesideIt) {
    listTheArchive("pkg.zip");
    ASSERT_TRUE(wrapper_->CompleteSignedUnzip()) << debugLog();
    EXPECT_THAT(namesOf(kobal_disks::secure_update().updates().at(0).drop_box),
                ElementsAre("package.xml", "pkg.zip", "pkg.zip.sig", "update.xml"));
}

// One size decision: the inputs are the system, the archive's size and the limit, the rest is what
// must come of them. An error of 0 means that the whole update succeeds.
struct SizeCase {
    const char* name;
    int32_t osType;
    uint64_t archiveBytes;  // 0: the small archive
    uint32_t limit;
    eTrakoErrorCode error;
    uint16_t units;  // announced; 0: no request at all
    bool resetForEsxi;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PayloadSize : public SignedUnzip, public ::testing::WithParamInterface<SizeCase> {};

// Follows the size from the files to the begin request. Either it fits and is announced in units,
// or it is refused while no request has gone out yet.
TEST_P(PayloadSize, DecidesWhatTheBeginAnnounces) {
    const SizeCase& c = GetParam();
    if (c.archiveBytes != 0) {
        // resize_file extends the archive with zero bytes. It is done before the archive is
        // listed, so that listing and copying both see the final size.
        std::filesystem::resize_file(archive_, c.archiveBytes);
    }
    wrapper_->m_osType = c.osType;
    wrapper_->m_maxPayloadSize = c.limit;
    // No ESXi host here to mount the drop box on: its USB device never shows, so such a run ends after the begin.
    runner_.respond_to(ESXi_IS_SECUPD_ATTACHED_COMMAND, zpkg_test::RecordingCommandRunner::exited(1));
    listTheArchive();
    EXPECT_EQ(wrapper_->CompleteSignedUnzip(), c.error == 0);
    EXPECT_EQ(wrapper_->getTrakoError(), c.error);
    const std::string log = debugLog();
    EXPECT_EQ(log.find("Resetting PayloadSize for ESXi") != std::string::npos, c.resetForEsxi);
    // A refused size leaves no begin to examine and nothing to close, so the checks stop here.
    if (c.units == 0) {
        EXPECT_THAT(subs(), IsEmpty());
        EXPECT_THAT(log, HasSubstr(": Payload size exceeds Maximum Dynamic partition size.\n"));
        return;
    }
    const auto begin = requests(kBegin);
    ASSERT_EQ(begin.size(), 1u);
    // The count is split low byte first: 1441 is 0x05A1 and goes out as A1 05, while 1024 goes out
    // as 00 04.
    EXPECT_EQ(begin[0].data.at(6), c.units & 0xFF);
    EXPECT_EQ(begin[0].data.at(7), c.units >> 8);
    // Whatever happened after the begin, the update is closed.
    EXPECT_EQ(requests(kEnd).size(), 1u);
}

// A need equal to the limit passes; one byte less of limit refuses it. On ESXi the small need of
// 5308416 is raised to 32 MiB, 33554432 bytes or 1024 units, and the raised value is the one held
// against the limit: 33554431 refuses it although the files themselves would fit. For the large
// archive the sum is 1280 + 1 + 160 = 1441 units.
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadSize,
    ::testing::Values(SizeCase{"EqualToTheLimit", REDHAT, 0, kSmallPayload, 0, 162, false},
                      SizeCase{"OneByteAboveTheLimit", REDHAT, 0, kSmallPayload - 1, TRAKO_PAYLOADTOOLARGE, 0, false},
                      SizeCase{"RaisedTo32MiBOnEsxi", ESXi, 0, 306184192, TRAKO_DROPBOXFAILED, 1024, true},
                      SizeCase{"RaisedOnEsxiAboveTheLimit", ESXi, 0, 33554431, TRAKO_PAYLOADTOOLARGE, 0, true},
                      // 40 MiB, one unit for signature and package.xml, 5 MiB: left alone.
                      SizeCase{"LargeOnEsxiIsLeftAlone", ESXi, 40 * 1048576, 306184192, TRAKO_DROPBOXFAILED, 1441, false}),
    [](const auto& info) { return info.param.name; });

// One fault and its outcome. subs holds the expected sequence including the request that failed,
// and logged is the message without the leading ": " and the newline, which the test adds.
struct FaultCase {
    const char* name;
    std::function<void(const std::string& archive)> arrange;
    eTrakoErrorCode error;
    std::vector<uint8_t> subs;
    const char* logged;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SecureUpdateFault : public SignedUnzip, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the fault, the run must report the specific error, reset the copy flag and leave no
// mount behind. The expected sequence then shows whether an end request was due.
TEST_P(SecureUpdateFault, FailsClosesWhatWasBegunAndLeavesNothingMounted) {
    const FaultCase& c = GetParam();
    listTheArchive();
    // The fault is set up after listing, so AddFile still finds its files and the failure falls
    // into CompleteSignedUnzip. Removing the signature earlier would test another path.
    c.arrange(archive_);
    EXPECT_FALSE(wrapper_->CompleteSignedUnzip());
    EXPECT_EQ(wrapper_->getTrakoError(), c.error);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    EXPECT_THAT(subs(), ElementsAreArray(c.subs));
    expectNothingMounted();
    const std::string log = debugLog();
    // The log must hold the general line and the one naming the step, so that a failure can be
    // traced to its cause.
    EXPECT_THAT(log, HasSubstr(": copyPayload failed\n"));
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
}

// Two ways to fail a request: silent leaves it without an answer, refuse has it answered with code
// 1, which the log shows as "Return Code - 0x0001".
void silent(uint8_t sub) { kobal_disks::secure_update().set_silent(sub); }
void refuse(uint8_t sub) { bmc_staging::staging().script_kobal(sub, {1}); }

// A begin that fails is not followed by an end, because no update was opened. After a begin that
// worked the end is sent even if a later step fails, and the error of that earlier step is the one
// kept: ProcessRefused reports TRAKO_PROCESSSECUPDFAILED although its end request succeeds. The
// list of a hundred mount errors outlasts the library's repeated tries.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecureUpdateFault,
    ::testing::Values(
        FaultCase{"BeginRefused", [](const std::string&) { refuse(kBegin); }, TRAKO_BEGINSECUPDFAILED, {kBegin},
                  "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x0001"},
        FaultCase{"BeginUnanswered", [](const std::string&) { silent(kBegin); }, TRAKO_BEGINSECUPDFAILED, {kBegin},
                  "Begin Secure Update failed."},
        FaultCase{"ProcessRefused", [](const std::string&) { refuse(kProcess); }, TRAKO_PROCESSSECUPDFAILED,
                  {kBegin, kProcess, kEnd}, "processSecureUpdate : pfnProcessSecureUpdate failed : Return Code - 0x0001"},
        FaultCase{"ProcessUnanswered", [](const std::string&) { silent(kProcess); }, TRAKO_PROCESSSECUPDFAILED,
                  {kBegin, kProcess, kEnd}, "processSecureUpdate : pfnProcessSecureUpdate failed : no response"},
        FaultCase{"EndRefused", [](const std::string&) { refuse(kEnd); }, TRAKO_ENDSECUPDFAILED, {kBegin, kProcess, kEnd},
                  "endSecureUpdate : pfnEndSecureUpdate failed : Return Code - 0x0001"},
        FaultCase{"EndUnanswered", [](const std::string&) { silent(kEnd); }, TRAKO_ENDSECUPDFAILED,
                  {kBegin, kProcess, kEnd}, "EndSecureUpdate Failed"},
        FaultCase{"SignatureGoneBeforeTheFill",
                  [](const std::string& archive) { std::filesystem::remove(archive + ".sig"); }, TRAKO_DROPBOXFAILED,
                  {kBegin, kEnd}, "doCopy of Signature file failed"},
        // The host lets go of the drop box only at the second try: nothing is handed over, the update is closed.
        FaultCase{"DropBoxStaysMountedAtTheFirstUnmount",
                  [](const std::string&) { kobal_disks::kobal_disks().fail_unmounts({EPERM}); }, TRAKO_DETACHFAILED,
                  {kBegin, kEnd}, "umountDynPartition failed."},
        FaultCase{"DropBoxNotMountable", [](const std::string&) { kobal_disks::kobal_disks().fail_mounts(std::vector<int>(100, EIO)); },
                  TRAKO_DROPBOXFAILED, {kBegin, kEnd}, "mountDynPartition did not succeed."}),
    [](const auto& info) { return info.param.name; });

// Unlike a drop box that cannot be mounted, this one is mounted and then fails while being filled.
// The fault is package.xml, deleted after the archive was listed.
TEST_F(SignedUnzip, AfterAFailedFillTheDropBoxIsUnmountedAndTheUpdateClosed) {
    listTheArchive();
    std::filesystem::remove(work_ / "package.xml");
    EXPECT_FALSE(wrapper_->CompleteSignedUnzip());
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DROPBOXFAILED);
    // The mount happened, and it is gone by findmnt's account.
    const auto mounts = kobal_disks::kobal_disks().mounts();
    // Exactly one mount is required, since the lines below look at the first one; with none the
    // checks for its removal would mean nothing.
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(findmnt(mounts[0].target), "");
    EXPECT_THAT(kobal_disks::kobal_disks().unmounts(), Contains(mounts[0].target));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": doCopy of Package XML file failed\n"));
    EXPECT_THAT(log, HasSubstr(": EndSecureUpdate succeeded\n"));
    // The end request names the session; the controller then deleted its drop box.
    EXPECT_EQ(requests(kEnd).at(0).data, (Bytes{0x23, kH0, kH1, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
}

// The end request makes the controller take its drop box back: while the host cannot let go of it, nothing more is
// sent, and the next start-up finds the mount.
TEST_F(SignedUnzip, ADropBoxThatStaysMountedIsNeitherProcessedNorTakenBack) {
    listTheArchive();
    // Each entry fails one unmount. A single EPERM, as in the fault cases above, lets the second
    // try succeed; three outlast the library's tries, so the drop box really stays mounted.
    kobal_disks::kobal_disks().fail_unmounts({EPERM, EPERM, EPERM});
    EXPECT_FALSE(wrapper_->CompleteSignedUnzip());
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DETACHFAILED);
    // Neither the process nor the end request may follow, since either would take the disk away
    // from under a mounted file system.
    EXPECT_THAT(subs(), ElementsAre(kBegin));
    const auto mounts = kobal_disks::kobal_disks().mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_NE(findmnt(mounts[0].target), "") << "still mounted";
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), Not(IsEmpty()));
    const auto updates = kobal_disks::secure_update().updates();
    ASSERT_EQ(updates.size(), 1u);
    // The simulator's own record confirms it from the controller's side: the update is still open.
    EXPECT_FALSE(updates[0].processed);
    EXPECT_FALSE(updates[0].ended);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": umountDynPartition failed.\n"));
    EXPECT_THAT(log, HasSubstr(": The drop box stays mounted: the update is not closed\n"));
}

// On ESX the drop box's SCSI entries are removed after its unmount, which takes the disk from the host: never while
// something of that disk is still mounted, here or elsewhere, with the drop box's mask set as the start-up or an
// earlier drop box leaves it. The failure is 23 and nothing more is sent.
struct EsxStillMountedCase {
    const char* name;
    // An empty list lets the library's unmount succeed.
    std::vector<int> unmountErrors;  // the library's own unmount
    const char* elsewhere;           // a second mount of the drop box below the host root, made with the library's
};

void PrintTo(const EsxStillMountedCase& c, std::ostream* os) { *os << c.name; }

class EsxDropBoxStillMounted : public SignedUnzip, public ::testing::WithParamInterface<EsxStillMountedCase> {};

// The SCSI table is a file below the test's host root, so a removal would show as a change in it.
// It must read the same after the run, with the disk still attached and the begin as the only
// request.
TEST_P(EsxDropBoxStillMounted, KeepsItsScsiEntries) {
    const EsxStillMountedCase& c = GetParam();
    wrapper_->m_osType = ESX;
    // The mask is set by hand because no start-up or earlier drop box in this test has left one.
    kobalPartInfo[kDropBoxRow].partMask = KobalSlotWireMask(0);
    const std::string table = "Attached devices:\n"
                              "Host: scsi3 Channel: 00 Id: 00 Lun: 00\n"
                              "  Vendor: Zorv     Model: SECUPD           Rev: 0100\n";
    zpkg_test::write_file(host("/proc/scsi/scsi"), table);
    kobal_disks::kobal_disks().fail_unmounts(c.unmountErrors);
    // This has to be arranged before the run, since it acts on the library's next mount and
    // repeats it at the second folder.
    if (c.elsewhere != nullptr) kobal_disks::kobal_disks().mount_next_again(host(c.elsewhere));
    listTheArchive();

    EXPECT_FALSE(wrapper_->CompleteSignedUnzip());
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DETACHFAILED);
    EXPECT_EQ(zpkg_test::read_file(host("/proc/scsi/scsi")), table);
    EXPECT_THAT(subs(), ElementsAre(kBegin));
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), Not(IsEmpty()));
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, Not(HasSubstr("scsi remove-single-entry")));
    EXPECT_THAT(log, HasSubstr(": The drop box stays mounted: the update is not closed\n"));
    if (c.elsewhere != nullptr) {
        // The log names the resolved path, so the expected one is resolved as well. canonical
        // throws if the folder does not exist.
        const std::string other = std::filesystem::canonical(host(c.elsewhere)).string();
        EXPECT_THAT(log, HasSubstr(": The drop box is still mounted on " + other + ": its SCSI entries stay\n"));
    }
}

// In the first case the library's own unmount fails. In the second it succeeds and only the other
// mount holds the disk. Both must end in the same error.
INSTANTIATE_TEST_SUITE_P(Cases, EsxDropBoxStillMounted,
                         ::testing::Values(EsxStillMountedCase{"ItsOwnMountStays", {EPERM, EPERM, EPERM}, nullptr},
                                           EsxStillMountedCase{"MountedElsewhereToo", {}, "/mnt/other"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting the copy without adding a file is enough for the failure, and it comes before the
// begin, so there is no update to close.
TEST_F(SignedUnzip, AnEmptyCopyListSendsNothing) {
    ASSERT_TRUE(wrapper_->StartCopyFile());
    EXPECT_FALSE(wrapper_->CompleteSignedUnzip());
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DROPBOXFAILED);
    EXPECT_THAT(subs(), IsEmpty());
}

// Calls the step directly to check how the hex text is turned into bytes. Upper and lower case
// count the same: "B0" becomes 0xb0.
TEST_F(SignedUnzip, ProcessSendsTheDigestTextAsItsSixteenBytesAndRefusesAnythingElse) {
    // No update was begun: the controller refuses, but the request went out as it should.
    EXPECT_FALSE(wrapper_->processSecureUpdate(wrapper_->m_session, "00ff10a9B0c1d2e3f4a5b6c7d8e9fa0b"));
    const auto sent = requests(kProcess);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].data.begin() + 5, sent[0].data.begin() + 21),
              (Bytes{0x00, 0xff, 0x10, 0xa9, 0xb0, 0xc1, 0xd2, 0xe3, 0xf4, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xfa, 0x0b}));
    // In turn: 31 digits, a 'g' as the last of 32 characters, a '+' at the start, which common
    // number parsers accept as a sign, and an empty text. The middle two have the right length, so
    // a length check alone would not stop them.
    for (const std::string bad : {"00ff10a9b0c1d2e3f4a5b6c7d8e9fa0", "00ff10a9b0c1d2e3f4a5b6c7d8e9fa0g",
                                  "+0ff10a9b0c1d2e3f4a5b6c7d8e9fa0b", ""}) {
        EXPECT_FALSE(wrapper_->processSecureUpdate(wrapper_->m_session, bad)) << bad;
    }
    EXPECT_EQ(requests(kProcess).size(), 1u) << "a malformed digest is never sent";
}

// ---- the drop box filled and left for a later request

class DropBoxPopulation : public SignedUnzip {
protected:
    // Runs after the SignedUnzip constructor, which has already created wrapper_. The package file
    // and the payload lie in different folders, so package.xml has to be named by its path.
    DropBoxPopulation() {
        wrapper_->m_rollbackMethod = 2;
        zpkg_test::write_file(package_, "<?xml version=\"1.0\"?><SoftwareComponent vendorVersion=\"A05\"/>\n");
        zpkg_test::write_file(fw_, std::string(100 * 1024, 'f'));
    }

    // The files as they were at the last detach. The drop box can no longer be read from the host
    // by then, so the simulator's snapshot is the only source. Without a snapshot the map is empty
    // and the comparison of names fails.
    std::map<std::string, std::string> dropBoxAtDetach() const {
        const auto snapshots = kobal_disks::kobal_disks().snapshots();
        return snapshots.empty() ? std::map<std::string, std::string>{} : snapshots.back().files;
    }

    const std::string package_ = work_ / "pkg/package.xml";
    const std::string fw_ = work_ / "x/fw.bin";
    std::string errorText_;
};

// The other way to use a drop box: fill it, detach it and keep it on the controller until
// deleteDynPartition is called. No begin, process or end request belongs to it.
TEST_F(DropBoxPopulation, LeavesTheDropBoxFilledAndDetachedUntilItIsDeleted) {
    EXPECT_EQ(wrapper_->populateDynamicPartition({fw_}, true, errorText_, true, true, package_, DIGEST_SHA256), 0)
        << debugLog();
    EXPECT_EQ(errorText_, "");
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    // Sub-command 7 creates the drop box, and 8, absent here, is the one that the deletion below
    // adds.
    EXPECT_THAT(subs(), ElementsAre(3, 7, 3, 4, 5, 6)) << "nothing is handed over";
    const auto files = dropBoxAtDetach();
    // Here package.xml lies under payload/ with the firmware and the manifest is called
    // input_secupd.xml, unlike the layout of a signed archive.
    ASSERT_THAT(namesOf(files), ElementsAre("input_secupd.xml", "payload/fw.bin", "payload/package.xml"));
    EXPECT_EQ(files.at("payload/fw.bin"), zpkg_test::read_file(fw_));
    const std::string manifest = work_ / "input.xml";
    zpkg_test::write_file(manifest, files.at("input_secupd.xml"));
    // XPath counts from 1, so File[2] is the second entry, the firmware. A SHA-256 digest is 64
    // hex digits, which sha256sum prints before the file name.
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[2]/Hash)"),
              zpkg_test::run_tool({"sha256sum", fw_}).substr(0, 64));
    // The hash of the manifest itself is only logged here; no request carries it.
    EXPECT_THAT(debugLog(), HasSubstr(": update.xml Hash: " + zpkg_test::run_tool({"sha256sum", manifest}).substr(0, 64) + "\n"));
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    expectNothingMounted();
    ASSERT_EQ(bmc_kobal::kobal_store().dynamic_slots().size(), 1u) << "the drop box stays for a later request";

    EXPECT_TRUE(wrapper_->deleteDynPartition());
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    EXPECT_THAT(subs(), ElementsAre(3, 7, 3, 4, 5, 6, 8));
    EXPECT_THAT(debugLog(), HasSubstr(": SECUPD delete Successful\n"));
}

TEST_F(DropBoxPopulation, ARefusedDeletionSaysSo) {
    // The drop box must exist first, so that the single slot counted below shows it was kept after
    // the refusal.
    dropBox();
    refuse(8);
    EXPECT_FALSE(wrapper_->deleteDynPartition());
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DELETEDYNPARTFAILED);
    EXPECT_EQ(bmc_kobal::kobal_store().dynamic_slots().size(), 1u);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": DeleteDropBox Failed\n"));
    EXPECT_THAT(log, HasSubstr(": SECUPD delete Unsuccessful\n"));
}

TEST_F(DropBoxPopulation, WithoutPackageXmlTheListFailsAndNoDropBoxIsMade) {
    // The expected failure depends on there being no package.xml in the process's own folder
    // either, so this is checked before the call.
    ASSERT_FALSE(zpkg_test::exists(CPlatformLayer::getCurrentProcessDirectory() + "package.xml"));
    // A list that cannot be built returns 85 and sends nothing. A failure while filling the drop
    // box returns -1 instead, as the last test shows.
    EXPECT_EQ(wrapper_->populateDynamicPartition({fw_}, true, errorText_, false, false, "", DIGEST_SHA256), 85);
    EXPECT_EQ(errorText_, "TRAKO addPayloadFiles failed");
    EXPECT_THAT(subs(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": TRAKO addPayloadandPackageFiles failed\n"));
}

struct PopulationFault {
    const char* name;
    // Runs between building the list and copying it. It also gets the wrapper, because one fault
    // is a changed limit and not a missing file.
    std::function<void(const std::string& fw, UpdRollbackWrapper& wrapper)> afterTheList;
    eTrakoErrorCode error;
    std::vector<uint8_t> subs;
    const char* logged;
};

void PrintTo(const PopulationFault& c, std::ostream* os) { *os << c.name; }

class DropBoxPopulationFault : public DropBoxPopulation, public ::testing::WithParamInterface<PopulationFault> {};

// Calls listing and copying separately instead of populateDynamicPartition, which leaves a gap for
// the fault. A failed copy must leave no slot, no attached disk and no mount.
TEST_P(DropBoxPopulationFault, FailsWithNoDropBoxLeftAttachedOrBehind) {
    const PopulationFault& c = GetParam();
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SHA256), 0);
    c.afterTheList(fw_, *wrapper_);
    EXPECT_FALSE(wrapper_->copyPayloadtoDynamicPartition());
    EXPECT_EQ(wrapper_->getTrakoError(), c.error);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    EXPECT_THAT(subs(), ElementsAreArray(c.subs));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    expectNothingMounted();
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": copyPayload failed\n"));
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
}

// The sequences show how far each run came. The size is refused before any request: 1179648 is
// 131072 more than the limit. A refused creation stops at 7 with nothing to delete. A missing
// payload is noticed only when the drop box is attached, so the run ends with the deletion, 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropBoxPopulationFault,
    ::testing::Values(
        // A second pass would replace the first one's files: such a list is refused before a drop box exists.
        PopulationFault{"MoreThanOneDropBox", [](const std::string&, UpdRollbackWrapper& w) { w.m_maxPayloadSize = 1048576; },
                        TRAKO_PAYLOADTOOLARGE, {}, "Payload needs 1179648 bytes, more than the staging limit of 1048576"},
        PopulationFault{"DropBoxRefused", [](const std::string&, UpdRollbackWrapper&) { refuse(7); },
                        TRAKO_CREATEDROPBOXFAILED, {3, 7}, "create drop box failed"},
        PopulationFault{"PayloadGoneBeforeTheFill", [](const std::string& fw, UpdRollbackWrapper&) { std::filesystem::remove(fw); },
                        TRAKO_DROPBOXFAILED, {3, 7, 3, 4, 5, 6, 8}, "populateDynPart failed"}),
    [](const auto& info) { return info.param.name; });

// Uses the limit of the MoreThanOneDropBox case, but through the outer call, which turns the
// failure into -1 and a text while the error number keeps the cause.
TEST_F(DropBoxPopulation, AFailedFillIsReportedThroughTheResultAndTheText) {
    ASSERT_TRUE(zpkg_test::exists(package_));
    wrapper_->m_maxPayloadSize = 1048576;
    EXPECT_EQ(wrapper_->populateDynamicPartition({fw_}, true, errorText_, false, true, package_, DIGEST_SHA256), -1);
    EXPECT_EQ(errorText_, "TRAKO populateDynamicPartition failed");
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_PAYLOADTOOLARGE);
    EXPECT_THAT(debugLog(), HasSubstr(": TRAKO populateDynamicPartition failed\n"));
}

}  // namespace
