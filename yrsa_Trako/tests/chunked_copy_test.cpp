// The older method's chunked staging copy against the simulated controller: every round's drop box as the
// controller finds it at the detach, the sub-command 9 hand-over byte for byte, KOV022 as the controller leaves it
// after carrying out the manifests (compared with md5sum), the verification, and every failure's clean-up.
#include "test_support/kobal_disks/older_copy.h"
#include "yrsa_Trako/tests/kov022_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <regex>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// The payload limit of generation type 0, which every drop box of these tests is sized by at most.
constexpr uint32_t kGeneration0Limit = 29 * 1048576;
constexpr uint64_t kMiB = 1048576;

// Moves on by one character after each hit, so overlapping occurrences count too. The tests use it
// to prove how many log lines of one kind were written, where HasSubstr would accept one or more.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Fixture for the older method's tests. A test builds a copy list, through startList or
// addPayloadFiles, runs the copy on wrapper_, then compares three records: the snapshots of the
// drop box, the hand-overs the simulator carried out, and the journal of requests.
class ChunkedCopy : public Kov022Fixture {
protected:
    void SetUp() override {
        Kov022Fixture::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for
        // again here before wrapper_ is used.
        if (IsSkipped()) return;
        // The simulator's object is shared by the tests of the process: without the reset, a
        // corruption or left-out copy arranged by one test, and its recorded hand-overs, could
        // reach the next.
        kobal_disks::older_copy().reset();
        // Set before a copy starts, since the rounds are cut to this size. A test that needs
        // smaller rounds lowers it again before it builds its list.
        wrapper_->m_maxPayloadSize = kGeneration0Limit;
        enableDebugLog();
    }

    std::string md5sum(const std::string& path) const {
        // The tool prints the digest, then the file name; the first 32 characters are the MD5 in
        // hex.
        return zpkg_test::run_tool({"md5sum", path}).substr(0, 32);
    }
    // md5sum of bytes (a drop box's file as the controller found it).
    std::string md5sumOf(const std::string& bytes) const {
        const std::string scratch = work_ / "scratch.bin";
        zpkg_test::write_file(scratch, bytes);
        const std::string sum = md5sum(scratch);
        ::unlink(scratch.c_str());
        return sum;
    }
    // Evaluates one expression on manifest text held in memory. The same scratch file is
    // overwritten on each call. The single newline that ends the tool's output is dropped so that
    // results compare equal to plain strings such as "filecopy" or "3".
    std::string xpath(const std::string& xml, const std::string& expression) const {
        const std::string file = work_ / "manifest.xml";
        zpkg_test::write_file(file, xml);
        std::string out = zpkg_test::run_tool({"xmllint", "--xpath", expression, file});
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A list of the component's folder, its current folder and file copies into it.
    void startList(const std::vector<std::pair<std::string, std::string>>& copies) {
        // These assertions leave only this helper when they fail, not the test that called it, so
        // the test goes on with a shorter list. The two folders take indexes 0 and 1 of m_cfgList,
        // and the given copies follow from index 2 in their order.
        ASSERT_TRUE(wrapper_->StartCopyFile());
        ASSERT_TRUE(wrapper_->AddFile("", "kov022/1234", XML_MODE_DIRMAKE, DIGEST_MD5));
        ASSERT_TRUE(wrapper_->AddFile("", kKov022Current, XML_MODE_DIRMAKE, DIGEST_MD5));
        for (const auto& [source, destination] : copies) {
            ASSERT_TRUE(wrapper_->AddFile(source, destination, XML_MODE_FILECOPY, DIGEST_MD5));
        }
    }


    // The hand-over's requests in sending order: for each round one start request, then the parts
    // of the digest, five in all when nothing is refused.
    std::vector<bmc_staging::JournalEntry> subCommand9() const { return requests(9); }
    uint8_t error() const { return static_cast<uint8_t>(wrapper_->getTrakoError()); }
};

TEST_F(ChunkedCopy, OneRoundStagesTheOlderListIntoKov022AndVerifiesEveryCopy) {
    // One payload file and the package become four file copies, since each goes into both the
    // current and the previous folder.
    ASSERT_EQ(wrapper_->addPayloadFiles({fw_}, true, true, package_), 0);
    ASSERT_TRUE(wrapper_->CompleteCopyFile());
    EXPECT_EQ(error(), 0);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);

    // One hand-over: the start request names the drop box's slot, the four parts carry md5sum of its update.xml.
    const auto handOvers = kobal_disks::older_copy().hand_overs();
    ASSERT_EQ(handOvers.size(), 1u);
    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    // The digest is recomputed from the manifest the controller found at the detach, not from
    // anything the wrapper reports, so a manifest changed after it was hashed would show here.
    const std::string manifestSum = md5sumOf(snapshots[0].files.at("update.xml"));
    EXPECT_EQ(handOvers[0].digest, manifestSum);
    EXPECT_TRUE(handOvers[0].carried_out);

    const auto nine = subCommand9();
    // An MD5 in hex has 32 characters and a part carries at most ten, which gives parts of 10, 10,
    // 10 and 2 after the start request.
    ASSERT_EQ(nine.size(), 5u);
    const uint16_t h = bmc_kobal::kobal_store().session_handle();
    // The session handle travels low byte first: 0x1234 would go out as 0x34, 0x12.
    const uint8_t lo = static_cast<uint8_t>(h & 0xFF);
    const uint8_t hi = static_cast<uint8_t>(h >> 8);
    // The slot is the second byte of the drop box's partition mask, so a mask of 0x0100 gives slot
    // 1. The table row is read after the copy, when the drop box itself is already deleted.
    const uint8_t slot = static_cast<uint8_t>(kobalPartInfo[kDropBoxRow].partMask >> 8);
    EXPECT_NE(slot, 0);
    EXPECT_EQ(nine[0].data, (bmc_sim::Bytes{0x09, lo, hi, 0x00, 0x00, slot, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The recorded length is two more than the data bytes: 11 and 13 here, 15 and 17 for the parts
    // below.
    EXPECT_EQ(nine[0].request_length, 13u);
    std::string joined;
    for (size_t p = 1; p < nine.size(); ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(nine[p].request_length, 17u);
        ASSERT_EQ(nine[p].data.size(), 15u);
        EXPECT_EQ(nine[p].data[0], 0x09);
        EXPECT_EQ(nine[p].data[1], lo);
        EXPECT_EQ(nine[p].data[2], hi);
        EXPECT_EQ(nine[p].data[3], 0x01);
        const size_t characters = p < 4 ? 10 : 2;
        // Eleven bytes follow the four leading ones, but at most ten hold characters. The last
        // byte is therefore zero in full parts too, and in the fourth part nine bytes are zero.
        for (size_t c = 0; c < 11; ++c) {
            if (c < characters) {
                joined += static_cast<char>(nine[p].data[4 + c]);
            } else {
                EXPECT_EQ(nine[p].data[4 + c], 0) << c;
            }
        }
    }
    EXPECT_EQ(joined, manifestSum);

    // The drop box is deleted before KOV022 is attached for the check, and nothing stays attached.
    const auto all = requests();
    // Searching backwards and taking base() gives the position just after the last hand-over
    // request, so the deletion looked for next cannot be one sent before the hand-over ended.
    const auto lastNine = std::find_if(all.rbegin(), all.rend(), [](const auto& r) { return r.sub() == 9; }).base();
    const auto deletion = std::find_if(lastNine, all.end(), [](const auto& r) { return r.cmd == 0xA2 && r.sub() == 8; });
    // Must stop the test on failure, because the next search starts from this position.
    ASSERT_NE(deletion, all.end());
    const auto kov022Attach = std::find_if(deletion, all.end(), [](const auto& r) {
        // The size is tested first because some requests are too short to have a byte 4, which is
        // what tells an attach of KOV022 from that of another partition.
        return r.cmd == 0xA2 && r.sub() == 5 && r.data.size() > 4 && r.data[4] == 0x08;
    });
    EXPECT_NE(kov022Attach, all.end()) << "KOV022 is attached for the check after the drop box is gone";
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    const auto [attaches, detaches] = kov022AttachesAndDetaches();
    EXPECT_EQ(attaches, detaches);

    for (const std::string folder : {"current", "previous"}) {
        EXPECT_EQ(md5sum(kov022() + "/1234/" + folder + "/package.xml"), md5sum(package_)) << folder;
        EXPECT_EQ(md5sum(kov022() + "/1234/" + folder + "/fw.bin"), md5sum(fw_)) << folder;
    }
    const std::string log = debugLog();
    // Two files in two folders make four verified copies; the folder entries of the list add no
    // such line.
    EXPECT_EQ(count(log, ": Verify Successful\n"), 4u);
    EXPECT_THAT(log, HasSubstr(": VerifyCopyFiles Succeeded\n"));
    EXPECT_THAT(log, HasSubstr(": Copy verification Succeeded\n"));
}

// Follows one oversized file through two rounds. A round may hold 29 - 1 = 28 MiB of files. The
// small file takes 2 MiB of the first, so the first chunk has at most 26 MiB, and the remaining 14
// MiB or more go into the second.
TEST_F(ChunkedCopy, AFileLargerThanTheDropBoxGoesOverInChunksThatKov022Reassembles) {
    const std::string big = work_ / "x/big.bin";
    sparseFile(big, 40 * kMiB);
    // A file placed first in the round leaves the first chunk less room: together they stay within the margin.
    const std::string small = work_ / "x/small.bin";
    zpkg_test::write_file(small, std::string(2 * kMiB, 's'));
    startList({{small, kKov022Current + "/small.bin"}, {big, kKov022Current + "/fw.bin"}});
    ASSERT_TRUE(wrapper_->CompleteCopyFile());

    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    const auto handOvers = kobal_disks::older_copy().hand_overs();
    ASSERT_EQ(snapshots.size(), 2u);
    ASSERT_EQ(handOvers.size(), 2u);
    // The first chunk creates the target and the second is appended to it. A second "filecopy"
    // would replace the first chunk instead of completing the file.
    const std::vector<std::pair<std::string, std::string>> chunks{{"FileChunk0", "filecopy"},
                                                                  {"FileChunk1", "fileappend"}};
    for (size_t r = 0; r < chunks.size(); ++r) {
        SCOPED_TRACE(r);
        const auto& files = snapshots[r].files;
        uint64_t held = 0;
        for (const auto& [name, bytes] : files) {
            // The manifest is left out of the sum: the bound below concerns the staged files.
            if (name != "update.xml") held += bytes.size();
        }
        EXPECT_LE(held, kGeneration0Limit - kMiB);
        const std::string& manifest = handOvers[r].manifest;
        const std::string chunkPath = "/KOBAL_Update/File[Source='" + chunks[r].first + "']";
        EXPECT_EQ(xpath(manifest, "string(" + chunkPath + "/Mode)"), chunks[r].second);
        // Both chunks keep the number of the one list entry they come from: indexes 0 and 1 are
        // the folders, 2 is the small file and 3 the large one.
        EXPECT_EQ(xpath(manifest, "string(" + chunkPath + "/@order)"), "3") << "the entry's place in the list";
        // The hash is that of the chunk alone, not of the whole file, so each round can be checked
        // by itself.
        EXPECT_EQ(xpath(manifest, "string(" + chunkPath + "/Hash)"), md5sumOf(files.at(chunks[r].first)));
        // The first manifest lists two folders, the small file and the first chunk; the second
        // lists only the remaining chunk, so nothing already carried out is repeated.
        EXPECT_EQ(xpath(manifest, "count(/KOBAL_Update/File)"), r == 0 ? "4" : "1");
    }
    // The second round's drop box no longer holds the first chunk.
    EXPECT_EQ(snapshots[1].files.count("FileChunk0"), 0u);
    // The sizes add up to the file exactly, so no byte is left out or staged twice between the
    // rounds.
    EXPECT_EQ(snapshots[0].files.at("FileChunk0").size() + snapshots[1].files.at("FileChunk1").size(), 40 * kMiB);
    EXPECT_EQ(md5sum(kov022() + "/1234/current/fw.bin"), md5sum(big));
    EXPECT_EQ(md5sum(kov022() + "/1234/current/small.bin"), md5sum(small));
    EXPECT_THAT(debugLog(), HasSubstr(": Last Split File Chunk\n"));
    // The entry's read offset carries the progress from one round to the next and ends at the
    // file's size.
    EXPECT_EQ(wrapper_->m_cfgList[3].readOffset, static_cast<int64_t>(40 * kMiB));
}

// Each file is 2516582 bytes. One fits a drop box of 4194304 bytes, but the two together need
// 5033164. The second file would fit an empty drop box, so it is put off whole to the next round
// and not cut into chunks.
TEST_F(ChunkedCopy, AFileThatNoLongerFitsTheRoundWaitsForTheNext) {
    wrapper_->m_maxPayloadSize = 4 * kMiB;
    const std::string a = work_ / "x/a.bin";
    const std::string b = work_ / "x/b.bin";
    zpkg_test::write_file(a, std::string(4 * kMiB * 6 / 10, 'a'));
    zpkg_test::write_file(b, std::string(4 * kMiB * 6 / 10, 'b'));
    startList({{a, kKov022Current + "/a.bin"}, {b, kKov022Current + "/b.bin"}});
    ASSERT_TRUE(wrapper_->CompleteCopyFile());

    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(kobal_disks::older_copy().hand_overs().size(), 2u);
    // Each round hands over its own manifest: one start request and four parts, twice.
    EXPECT_EQ(subCommand9().size(), 10u);
    EXPECT_EQ(snapshots[0].files.count("1234/current/a.bin"), 1u);
    EXPECT_EQ(snapshots[0].files.count("1234/current/b.bin"), 0u);
    EXPECT_EQ(snapshots[1].files.count("1234/current/a.bin"), 0u) << "an earlier round's file is removed";
    EXPECT_EQ(snapshots[1].files.count("1234/current/b.bin"), 1u);
    EXPECT_THAT(debugLog(), HasSubstr(": FileSize > AvailableSpace\n"));
    EXPECT_EQ(md5sum(kov022() + "/1234/current/a.bin"), md5sum(a));
    EXPECT_EQ(md5sum(kov022() + "/1234/current/b.bin"), md5sum(b));
}

// One way for the copy to fail. The arrange step gets the wrapper after its list is built and
// before the copy runs, so it can script the simulators or change list entries; the check step
// gets the debug log afterwards.
struct FaultCase {
    const char* name;
    std::function<void(UpdRollbackWrapper&, const std::string& fw)> arrange;
    uint8_t error;
    // Sub-command 9 requests sent.
    size_t handOverRequests;
    std::function<void(const std::string& log)> check;
};

// Lets the test framework print a failing case by its name instead of dumping the bytes of the
// struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ChunkedCopyFault : public ChunkedCopy, public ::testing::WithParamInterface<FaultCase> {};

// The clean-up demanded is the same wherever the copy failed: the list closed, no drop box left
// and nothing attached. The number of hand-over requests tells how far the copy got before it
// stopped.
TEST_P(ChunkedCopyFault, FailsWithItsNumberAndLeavesNothingAttached) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(wrapper_->addPayloadFiles({fw_}, true, true, package_), 0);
    c.arrange(*wrapper_, fw_);
    EXPECT_FALSE(wrapper_->CompleteCopyFile());
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    EXPECT_EQ(subCommand9().size(), c.handOverRequests);
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty()) << "the drop box is deleted";
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    const auto [attaches, detaches] = kov022AttachesAndDetaches();
    // Also holds as 0 and 0 when the copy fails before KOV022 is attached for the check.
    EXPECT_EQ(attaches, detaches);
    c.check(debugLog());
}

const char kMismatch[] = ": The file copied to the kobal did not match the original file.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedCopyFault,
    ::testing::Values(
        FaultCase{"OneByteCorrupted",
                  [](UpdRollbackWrapper&, const std::string&) {
                      // The hand-over goes through in full, hence five requests; only the
                      // comparison of the copied file with its original can find the damage.
                      kobal_disks::older_copy().corrupt_one_byte(kKov022Current + "/fw.bin");
                  },
                  47, 5,
                  [](const std::string& log) {
                      EXPECT_THAT(log, HasSubstr(kMismatch));
                      EXPECT_THAT(log, HasSubstr(": Copy verification Failed\n"));
                  }},
        FaultCase{"OneCopyLeftOut",
                  [](UpdRollbackWrapper&, const std::string&) {
                      kobal_disks::older_copy().leave_out(kKov022Previous + "/fw.bin");
                  },
                  47, 5,
                  [](const std::string& log) {
                      // A file that cannot be read shows as the hash "-1". The log writes the path
                      // and the following text with nothing between them.
                      EXPECT_THAT(log, HasSubstr("previous/fw.binTarget File Hash: -1, Payload File Hash: "));
                      // The check stops at the missing copy: the three before it verified, it did not.
                      EXPECT_EQ(count(log, ": Verify Successful\n"), 3u);
                  }},
        FaultCase{"UnreadableOnBothSides",
                  [](UpdRollbackWrapper& w, const std::string&) {
                      kobal_disks::older_copy().leave_out(kKov022Previous + "/fw.bin");
                      for (cfgEntry& e : w.m_cfgList) {
                          // With the recorded hash also "-1", both sides are the same string. A
                          // plain comparison would take the missing copy for a match, so equal
                          // values must still be refused here.
                          if (e.destination == kKov022Previous + "/fw.bin") e.hash = "-1";
                      }
                  },
                  47, 5,
                  [](const std::string& log) {
                      EXPECT_THAT(log, HasSubstr("Target File Hash: -1, Payload File Hash: -1\n"));
                      EXPECT_THAT(log, HasSubstr(kMismatch));
                  }},
        FaultCase{"SecondPartRefused",
                  [](UpdRollbackWrapper&, const std::string&) {
                      // The script answers the requests in order: the start and the first part are
                      // accepted, the second part is refused. That makes three requests sent, and
                      // the third part must not follow.
                      bmc_staging::staging().script_kobal(9, {0, 0, 1});
                  },
                  24, 3,
                  [](const std::string& log) {
                      EXPECT_THAT(log, HasSubstr(": SecureKobalCopy failed\n"));
                      EXPECT_THAT(log, HasSubstr(": DeleteDropBox succeeded\n"));
                      EXPECT_THAT(log, Not(HasSubstr("Part 3 Hash")));
                  }}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChunkedCopy, ADircopyEntryIsNeitherStagedNorVerified) {
    startList({{fw_, kKov022Current + "/fw.bin"}});
    cfgEntry dircopy;
    dircopy.mode = XML_MODE_DIRCOPY;
    dircopy.source = work_ / "x";
    dircopy.destination = kKov022Current + "/x";
    // The entry is put straight into the list, not through AddFile. The round passes over it
    // without failing, so the manifest has just the two folders and one file, and the check counts
    // one verified copy.
    wrapper_->m_cfgList.push_back(dircopy);
    ASSERT_TRUE(wrapper_->CompleteCopyFile());
    const auto handOvers = kobal_disks::older_copy().hand_overs();
    ASSERT_EQ(handOvers.size(), 1u);
    EXPECT_EQ(xpath(handOvers[0].manifest, "count(/KOBAL_Update/File)"), "3");
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Unhandled mode\n"));
    EXPECT_EQ(count(log, ": Verify Successful\n"), 1u);
    EXPECT_FALSE(zpkg_test::exists(kov022() + "/1234/current/x"));
}

TEST_F(ChunkedCopy, VerifyRefusesAPartitionNumberBeyondTheTableWith3AndAttachesNothing) {
    startList({{fw_, kKov022Current + "/fw.bin"}});
    // Calls the check directly, with no copy before it, so the refusal comes from the entry's
    // partition number alone. Cut down to one byte, 257 would become 1, so the number has to be
    // judged at its full width.
    wrapper_->m_cfgList.front().partIndex = 257;
    EXPECT_FALSE(wrapper_->VerifyCopyFiles());
    EXPECT_EQ(error(), 3);
    EXPECT_THAT(requests(5), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Verification failed.\n"));
}

// The check reads KOV022 through a mount; a KOV022 the host cannot unmount afterwards must not be taken away under
// it, and the check must not pass.
TEST_F(ChunkedCopy, Kov022ThatStaysMountedAfterTheCheckFailsItAndStaysAttached) {
    startList({{fw_, kKov022Current + "/fw.bin"}});
    // A complete copy comes first, so KOV022 holds the right files and the second check can fail
    // only because of the unmount.
    ASSERT_TRUE(wrapper_->CompleteCopyFile()) << debugLog();
    // Moves the start of the counted requests past those of the copy, so that the counts below
    // belong to the second check alone.
    mark_ = bmc_staging::staging().journal().size();
    kobal_disks::kobal_disks().fail_unmounts({EPERM});
    EXPECT_FALSE(wrapper_->VerifyCopyFiles());
    EXPECT_EQ(error(), 23);
    EXPECT_EQ(requests(5).size(), 1u);
    // One attach and no detach: after the failed unmount the partition is left attached, even
    // though this makes the check fail.
    EXPECT_THAT(requests(6), IsEmpty());
    const auto disks = kobal_disks::kobal_disks().attached();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].name, "KOV022");
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": The host still holds the partition mounted: no detach request sent\n"));
    EXPECT_THAT(log, HasSubstr(": Verification failed.\n"));
}

}  // namespace
