// The single-command staging copy against the simulated controller: the copy list, the drop box as the controller
// finds it at the detach (checked with xmllint and sha256sum), the digest hand-over byte for byte, the controller's
// own check of that digest, and every failure's clean-up. doCopy, the chunked rounds and the hand-over's parts are
// also shown on their own.
#include "yrsa_Trako/complete_copy_file.h"

#include "test_support/bmc_kobal/stage_update.h"
#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "yrsa_Trako/copy_manifest.h"
#include "yrsa_Trako/tests/attach_partition_fixture.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kVerified[] = "SecureKobalCopy succeeded and hash check verification passed";

std::string patternBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return bytes;
}

class SingleCommandCopy : public AttachFixture {
protected:
    SingleCommandCopy() {
        bmc_kobal::stage_update().reset();
        // The old object's destruction closes the debug log: it goes before the new one opens it.
        kobal_.reset();
        kobal_ = std::make_unique<UpdRollbackWrapper>(kTrakoNoStartUp);
        wrapper_ = static_cast<UpdRollbackWrapper*>(kobal_.get());
        wrapper_->m_rollbackMethod = 2;
        wrapper_->m_maxPayloadSize = 306184192;
        zpkg_test::write_file(package_, "<?xml version=\"1.0\"?><SoftwareComponent vendorVersion=\"A05\"/>\n");
        zpkg_test::write_file(package_ + ".sign", "detached signature");
        zpkg_test::write_file(fw_, patternBytes(100 * 1024, 1));
    }

    void SetUp() override {
        AttachFixture::SetUp();
        if (IsSkipped()) return;
        openSession();
    }

    // The sub-command 38 requests of one function byte since the session was opened.
    std::vector<bmc_staging::JournalEntry> stageRequests(uint8_t function) const {
        std::vector<bmc_staging::JournalEntry> out = requests(38);
        std::erase_if(out, [&](const auto& r) { return r.data.size() < 4 || r.data[3] != function; });
        return out;
    }

    std::string sha256sum(const std::string& path) const {
        return zpkg_test::run_tool({"sha256sum", path}).substr(0, 64);
    }
    std::string sha256sumOfBytes(const std::string& bytes) {
        const std::string path = work_ / "bytes.bin";
        zpkg_test::write_file(path, bytes);
        return sha256sum(path);
    }
    static std::string xpath(const std::string& path, const std::string& expression) {
        auto r = sysio::spawn({"xmllint", "--xpath", expression, path});
        EXPECT_EQ(r.exit_code(), 0) << expression << ": " << r.err;
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // The files of the drop box at its last detach.
    std::map<std::string, std::string> dropBoxAtDetach() const {
        const auto snapshots = kobal_disks::kobal_disks().snapshots();
        return snapshots.empty() ? std::map<std::string, std::string>{} : snapshots.back().files;
    }
    static std::vector<std::string> namesOf(const std::map<std::string, std::string>& files) {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) names.push_back(name);
        return names;
    }

    std::vector<std::tuple<int32_t, exmlMode, std::string, std::string>> copyList() const {
        std::vector<std::tuple<int32_t, exmlMode, std::string, std::string>> out;
        for (const cfgEntry& e : wrapper_->m_cfgList) out.emplace_back(e.seqNum, e.mode, e.source, e.destination);
        return out;
    }

    UpdRollbackWrapper* wrapper_ = nullptr;
    const std::string package_ = work_ / "pkg/package.xml";
    const std::string fw_ = work_ / "x/fw.bin";
};

TEST_F(SingleCommandCopy, TheDropBoxHoldsThePackageAndAManifestWhoseDigestTheControllerAccepts) {
    // What an earlier round or run left: gone before the round writes.
    kobal_disks::kobal_disks().plant_on_attach("FileChunk3", "an old chunk");
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SHA256), 0);
    EXPECT_THAT(copyList(), ElementsAre(std::tuple{1, XML_MODE_DIRMAKE, "", "/payload"},
                                        std::tuple{2, XML_MODE_FILECOPY, package_, "/payload/package.xml"},
                                        std::tuple{3, XML_MODE_FILECOPY, fw_, "/payload/fw.bin"}));
    ASSERT_TRUE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SHA256)) << debugLog();
    EXPECT_EQ(wrapper_->getTrakoError(), 0);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);

    // The drop box as the controller found it at the detach.
    const auto files = dropBoxAtDetach();
    EXPECT_THAT(namesOf(files), ElementsAre("input_secupd.xml", "payload/fw.bin", "payload/package.xml"));
    EXPECT_EQ(files.at("payload/fw.bin"), zpkg_test::read_file(fw_));
    EXPECT_EQ(files.at("payload/package.xml"), zpkg_test::read_file(package_));
    const std::string manifest = work_ / "manifest.xml";
    zpkg_test::write_file(manifest, files.at("input_secupd.xml"));
    auto lint = sysio::spawn({"xmllint", "--noout", manifest});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
    EXPECT_EQ(xpath(manifest, "count(/KOBAL_Update/File)"), "2");
    EXPECT_EQ(xpath(manifest, "count(//Destination)"), "0");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[1]/@order)"), "2");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[2]/@order)"), "3");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[1]/Source)"), "payload/package.xml");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[2]/Source)"), "payload/fw.bin");
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[1]/Hash)"), sha256sum(package_));
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[2]/Hash)"), sha256sum(fw_));
    EXPECT_EQ(xpath(manifest, "string(/KOBAL_Update/File[2]/Algorithm)"), "SHA256");

    // The requests: drop box, attach, detach, the digest's header and seven parts, then the status poll.
    std::vector<uint8_t> expected{3, 7, 3, 4, 5, 6};
    expected.insert(expected.end(), 9, 38);
    EXPECT_THAT(subCommands(), ElementsAreArray(expected));
    EXPECT_EQ(requests(4).at(0).data.at(3), 0x80) << "the drop box's name is asked from a dynamic slot";
    const auto hash = stageRequests(0x10);
    ASSERT_EQ(hash.size(), 8u);
    EXPECT_EQ(hash[0].data, (Bytes{0x26, kH0, kH1, 0x10, 0x00, 0x00}));
    EXPECT_EQ(hash[0].request_length, 8u);
    std::string joined;
    for (size_t j = 1; j < hash.size(); ++j) {
        SCOPED_TRACE(j);
        ASSERT_EQ(hash[j].data.size(), 16u);
        EXPECT_EQ(hash[j].request_length, 18u);
        EXPECT_EQ(Bytes(hash[j].data.begin(), hash[j].data.begin() + 5), (Bytes{0x26, kH0, kH1, 0x10, 0x01}));
        const size_t characters = j < 7 ? 10 : 4;
        for (size_t c = 0; c < 10; ++c) {
            if (c < characters) {
                joined += static_cast<char>(hash[j].data[5 + c]);
            } else {
                EXPECT_EQ(hash[j].data[5 + c], 0) << "part " << j << " byte " << c;
            }
        }
    }
    EXPECT_EQ(joined, sha256sum(manifest));
    EXPECT_EQ(bmc_kobal::stage_update().hash_text(), joined);
    const auto polls = stageRequests(0x08);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(Bytes(polls[0].data.begin(), polls[0].data.begin() + 4), (Bytes{0x26, kH0, kH1, 0x08}));

    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_EQ(wrapper_->mountFolderOf(dynDriveName), "");
    EXPECT_EQ(bmc_kobal::kobal_store().dynamic_slots().size(), 1u) << "the drop box stays for the stage request";
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(std::string(": ") + kVerified + "\n"));
    EXPECT_THAT(log, HasSubstr(": Cmd: /bin/cp " + fw_ + " "));
    EXPECT_THAT(log, HasSubstr("payload/fw.bin > /dev/null\n"));
    EXPECT_THAT(log, HasSubstr("payload > /dev/null 2>&1\n"));
    EXPECT_THAT(log, HasSubstr(": Executing command /bin/mkdir -p "));
    EXPECT_THAT(log, HasSubstr(": update.xml Hash: " + joined + "\n"));
}

TEST_F(SingleCommandCopy, WithTheSignatureDigestTheSignatureGoesAlongAndNoManifestOrDigest) {
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SIGNATURE), 0);
    ASSERT_TRUE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SIGNATURE)) << debugLog();
    EXPECT_THAT(namesOf(dropBoxAtDetach()),
                ElementsAre("payload/fw.bin", "payload/package.xml", "payload/package.xml.sign"));
    EXPECT_EQ(dropBoxAtDetach().at("payload/package.xml.sign"), "detached signature");
    EXPECT_THAT(bmc_kobal::stage_update().functions(), IsEmpty());
}

TEST_F(SingleCommandCopy, WithoutPackageXmlBesideTheExecutableTheListFailsWith85) {
    ASSERT_FALSE(zpkg_test::exists(CPlatformLayer::getCurrentProcessDirectory() + "package.xml"));
    EXPECT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, false, "", DIGEST_SHA256), 85);
    EXPECT_THAT(requests(7), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Leaving addPayloadandPackageFiles because of file list error\n"));
    // Only the payload folder made it into the list, which stays open.
    EXPECT_EQ(wrapper_->m_cfgList.size(), 1u);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 1);
}

// A payload file that links out of the payload folder is refused before anything is created; one that becomes such
// a link after the list was made is not read through it. Either way the drop box never holds a byte of what the
// link names.
TEST_F(SingleCommandCopy, ALinkedPayloadFileLeavesNoByteOfWhatItNamesInTheDropBox) {
    const std::string secret = patternBytes(4096, 9);
    zpkg_test::write_file(work_ / "outside/secret.bin", secret);
    std::filesystem::create_directories(work_ / "payload");
    const std::string linked = work_ / "payload/fw.bin";
    std::filesystem::create_symlink(work_ / "outside/secret.bin", linked);
    EXPECT_EQ(wrapper_->addPayloadandPackageFiles({linked}, true, true, package_, DIGEST_SHA256), 86);
    EXPECT_THAT(debugLog(), HasSubstr(": Refusing " + linked + ": it links outside the payload folder\n"));
    wrapper_->EndCopyFile();

    std::filesystem::remove(linked);
    zpkg_test::write_file(linked, patternBytes(4096, 3));
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({linked}, true, true, package_, DIGEST_SHA256), 0);
    std::filesystem::remove(linked);
    std::filesystem::create_symlink(work_ / "outside/secret.bin", linked);
    EXPECT_FALSE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SHA256));
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DROPBOXFAILED);
    EXPECT_EQ(stageRequests(0x10).size(), 0u) << "no digest handed over";

    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    EXPECT_FALSE(snapshots.empty()) << "the drop box was filled and taken back";
    for (const auto& snapshot : snapshots) {
        for (const auto& [name, bytes] : snapshot.files) {
            EXPECT_EQ(bytes.find(secret.substr(0, 64)), std::string::npos) << name;
        }
    }
}

// A folder on the way from the payload folder to a listed file, or the payload folder itself, is swapped after the
// file was judged and listed: for a link, or for another folder under the same name. The copy opens the payload
// folder through no link and only while it is the folder judged, and the folders below it one by one through no
// link, so it copies what was judged or nothing, never what now stands there. Every copy of a file's bytes into the
// drop box: a whole file and a chunk, by either method's round, of a file named on its own or met by the walk.
struct SwappedFolderCase {
    const char* name;
    uint64_t dropBox;  // a drop box smaller than the file cuts it into chunks
    bool older;        // the older method's round
    bool top = false;       // the payload folder is swapped, not the folder below it
    bool replaced = false;  // swapped for another folder, not for a link
    bool walk = false;      // the payload folder was walked, not the file named
};

void PrintTo(const SwappedFolderCase& c, std::ostream* os) { *os << c.name; }

class CopyThroughASwappedFolder : public SingleCommandCopy, public ::testing::WithParamInterface<SwappedFolderCase> {};

TEST_P(CopyThroughASwappedFolder, CopiesNoByteOfWhatTheLinkLeadsTo) {
    const SwappedFolderCase& c = GetParam();
    const std::string outside = patternBytes(4096, 9);
    zpkg_test::write_file(work_ / "outside/fw.bin", outside);
    zpkg_test::write_file(work_ / "outside/sub/fw.bin", outside);
    zpkg_test::write_file(work_ / "payload/sub/fw.bin", patternBytes(4096, 5));
    const std::string named = c.walk ? work_ / "payload" : work_ / "payload/sub/fw.bin";
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({named}, !c.walk, true, package_, DIGEST_SHA256), 0);
    const std::string swapped = c.top ? work_ / "payload" : work_ / "payload/sub";
    std::filesystem::rename(swapped, work_ / "judged");
    if (c.replaced) {
        std::filesystem::rename(work_ / "outside", swapped);
    } else {
        std::filesystem::create_directory_symlink(work_ / "outside", swapped);
    }

    const std::string box = work_ / "box/";
    std::filesystem::create_directories(box);
    std::ostringstream manifest;
    AddCfgHdr(manifest);
    uint64_t position = 0;
    bool copied = true;
    // Rounds until the file's entry, the last, failed or was placed whole.
    for (int round = 0; copied && position < wrapper_->m_cfgList.size() && round < 8; ++round) {
        copied = c.older ? wrapper_->populateDynPart(box, &manifest, position, c.dropBox)
                         : wrapper_->populateDynPartQuorvinPlus(box, manifest, position, c.dropBox);
    }
    EXPECT_FALSE(copied);
    const std::string source = work_ / "payload/sub/fw.bin";
    const std::string folder = work_ / "payload";
    EXPECT_THAT(debugLog(), HasSubstr(c.replaced ? ": Not copied: " + folder + " is no longer the folder " + source +
                                                       " was judged from\n"
                                                 : ": Could not open " + source + " from " + folder +
                                                       ": Not a directory\n"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box)) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(zpkg_test::read_file(entry.path()).find(outside.substr(0, 64)), std::string::npos) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyThroughASwappedFolder,
                         ::testing::Values(SwappedFolderCase{"WholeFile", 8 * eps, false},
                                           SwappedFolderCase{"Chunk", eps + 1000, false},
                                           SwappedFolderCase{"OlderMethodWholeFile", 8 * eps, true},
                                           SwappedFolderCase{"OlderMethodChunk", eps + 1000, true},
                                           SwappedFolderCase{"PayloadFolderWholeFile", 8 * eps, false, true},
                                           SwappedFolderCase{"PayloadFolderChunk", eps + 1000, false, true},
                                           SwappedFolderCase{"PayloadFolderOlderMethod", 8 * eps, true, true},
                                           SwappedFolderCase{"PayloadFolderOfAWalk", 8 * eps, false, true, false, true},
                                           SwappedFolderCase{"PayloadFolderForAnother", 8 * eps, false, true, true},
                                           SwappedFolderCase{"PayloadFolderOfAWalkForAnother", 8 * eps, true, true, true,
                                                             true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload folder that is itself a link is taken where it led when the payload was judged: the copy reads the
// folder recorded then, though the link now leads elsewhere, by either method's round, of a file named on its own
// or met by the walk.
struct LinkedPayloadFolderCase {
    const char* name;
    bool older;
    bool walk;
};

void PrintTo(const LinkedPayloadFolderCase& c, std::ostream* os) { *os << c.name; }

class CopyFromALinkedPayloadFolder : public SingleCommandCopy,
                                     public ::testing::WithParamInterface<LinkedPayloadFolderCase> {};

TEST_P(CopyFromALinkedPayloadFolder, ReadsTheFolderItLedToAtTheJudgement) {
    const LinkedPayloadFolderCase& c = GetParam();
    const std::string inside = patternBytes(4096, 5);
    const std::string outside = patternBytes(4096, 9);
    zpkg_test::write_file(work_ / "real/sub/fw.bin", inside);
    zpkg_test::write_file(work_ / "outside/sub/fw.bin", outside);
    std::filesystem::create_directory_symlink("real", work_ / "payload");
    const std::string named = c.walk ? work_ / "payload" : work_ / "payload/sub/fw.bin";
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({named}, !c.walk, true, package_, DIGEST_SHA256), 0) << debugLog();
    std::filesystem::remove(work_ / "payload");
    std::filesystem::create_directory_symlink("outside", work_ / "payload");

    const std::string box = work_ / "box/";
    std::filesystem::create_directories(box);
    std::ostringstream manifest;
    AddCfgHdr(manifest);
    uint64_t position = 0;
    for (int round = 0; position < wrapper_->m_cfgList.size() && round < 8; ++round) {
        ASSERT_TRUE(c.older ? wrapper_->populateDynPart(box, &manifest, position, 8 * eps)
                            : wrapper_->populateDynPartQuorvinPlus(box, manifest, position, 8 * eps))
            << debugLog();
    }
    EXPECT_EQ(position, wrapper_->m_cfgList.size());
    const std::string copied = box + (c.walk ? "payload/sub/fw.bin" : "payload/fw.bin");
    ASSERT_TRUE(zpkg_test::exists(copied)) << debugLog();
    EXPECT_EQ(zpkg_test::read_file(copied), inside);
    EXPECT_THAT(debugLog(), HasSubstr(": The payload folder " + work_ / "payload" + " is a link: taken from " +
                                      std::filesystem::canonical(work_ / "real").string() + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFromALinkedPayloadFolder,
                         ::testing::Values(LinkedPayloadFolderCase{"NamedFile", false, false},
                                           LinkedPayloadFolderCase{"NamedFileOlderMethod", true, false},
                                           LinkedPayloadFolderCase{"Walk", false, true},
                                           LinkedPayloadFolderCase{"WalkOlderMethod", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    std::function<void(const std::string& fw, UpdRollbackWrapper& wrapper)> afterTheList;
    eTrakoErrorCode error;
    std::vector<uint8_t> subs;  // Kobal sub-commands after the session was opened
    bool dropBoxDeleted;
    const char* logged;
    bool stillMounted = false;  // the host could not let go of the drop box
    bool heldOpen = false;      // a program holds the drop box open from its sync on
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> handOver(size_t requestsOf38, std::vector<uint8_t> after) {
    std::vector<uint8_t> out{3, 7, 3, 4, 5, 6};
    out.insert(out.end(), requestsOf38, 38);
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

class CopyFault : public SingleCommandCopy, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CopyFault, FailsTheCopyAndLeavesNothingAttached) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SHA256), 0);
    c.afterTheList(fw_, *wrapper_);
    sysio::UniqueFd held;
    if (c.heldOpen) {
        runner_.respond([&](const zpkg_test::CommandCall& call) {
            const std::string folder = wrapper_->mountFolderOf(dynDriveName);
            if (call.text == "sync" && !held.valid() && !folder.empty()) {
                held = sysio::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            }
            return 0;
        });
    }
    EXPECT_FALSE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SHA256));
    EXPECT_EQ(wrapper_->getTrakoError(), c.error);
    EXPECT_EQ(wrapper_->m_bCopyStarted, 0);
    EXPECT_THAT(subCommands(), ElementsAreArray(c.subs));
    EXPECT_EQ(bmc_kobal::kobal_store().dynamic_slots().empty(), c.dropBoxDeleted);
    // A disk the host still holds stays attached, and mounted, for a later detach.
    EXPECT_EQ(kobal_disks::kobal_disks().attached().empty(), !c.stillMounted);
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_EQ(wrapper_->mountFolderOf(dynDriveName).empty(), !c.stillMounted);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": copyPayload failed\n"));
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
    EXPECT_THAT(log, Not(HasSubstr(kVerified)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFault,
    ::testing::Values(
        FaultCase{"PayloadRemovedAfterTheList", [](const std::string& fw, UpdRollbackWrapper&) { std::filesystem::remove(fw); },
                  TRAKO_DROPBOXFAILED, {3, 7, 3, 4, 5, 6, 8}, true, "populateDynPart failed"},
        FaultCase{"PayloadChangedAfterTheList",
                  [](const std::string& fw, UpdRollbackWrapper&) { zpkg_test::write_file(fw, patternBytes(100 * 1024, 2)); },
                  TRAKO_DIGESTMISMATCH, handOver(9, {8}), true, "DeleteDropBox succeeded"},
        FaultCase{"HashHeaderRefused", [](const std::string&, UpdRollbackWrapper&) { bmc_staging::staging().script_kobal(38, {1}); },
                  TRAKO_COPYREQUESTFAILED, handOver(1, {8}), true, "HASH header IPMI Command Failed"},
        FaultCase{"ThirdPartRefused", [](const std::string&, UpdRollbackWrapper&) { bmc_staging::staging().script_kobal(38, {0, 0, 0, 1}); },
                  TRAKO_COPYREQUESTFAILED, handOver(4, {8}), true, "SecureKobalCopy failed"},
        FaultCase{"ControllerFailsTheStaging", [](const std::string&, UpdRollbackWrapper&) { bmc_kobal::stage_update().script_statuses({1}); },
                  TRAKO_COPYREQUESTFAILED, handOver(9, {8}), true, "DeleteDropBox succeeded"},
        FaultCase{"PayloadAboveTheStagingLimit", [](const std::string&, UpdRollbackWrapper& w) { w.m_maxPayloadSize = 1024 * 1024; },
                  TRAKO_PAYLOADTOOLARGE, {}, true, "copyPayload failed"},
        FaultCase{"DropBoxStaysMounted",
                  [](const std::string&, UpdRollbackWrapper&) { kobal_disks::kobal_disks().fail_unmounts({EPERM}); },
                  TRAKO_DETACHFAILED, {3, 7, 3, 4, 5, 6, 8}, true, "DeleteDropBox succeeded"},
        FaultCase{"DropBoxRefused", [](const std::string&, UpdRollbackWrapper&) { bmc_staging::staging().script_kobal(7, {1}); },
                  TRAKO_CREATEDROPBOXFAILED, {3, 7}, true, "create drop box failed"},
        // A program keeps the drop box open from the copy's sync on: no unmount goes through, no detach or deletion
        // is sent under it, and the copy is no success.
        FaultCase{"DropBoxHeldOpenThroughTheCopy", [](const std::string&, UpdRollbackWrapper&) {},
                  TRAKO_DETACHFAILED, {3, 7, 3, 4, 5}, false,
                  "The host still holds the partition mounted: no detach request sent", true, true}),
    [](const auto& info) { return info.param.name; });

// The host could not let go of the first copy's drop box, so it stays attached and mounted. The next copy on the same
// object gets a drop box of its own in another slot, with the same label: the standing mount is not its mount, so
// nothing is attached for it and nothing written, rather than its files going into the first drop box and its
// digest being checked against its own, empty one. Once the host lets go, both are given back.
TEST_F(SingleCommandCopy, ANextCopyIsNotWrittenIntoTheDropBoxOfAnEarlierOneThatStaysMounted) {
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SHA256), 0);
    // The detach of the copy, its clean-up's and the attachment's last one.
    kobal_disks::kobal_disks().fail_unmounts({EPERM, EPERM, EPERM});
    EXPECT_FALSE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SHA256));
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DETACHFAILED);
    const std::string standing = wrapper_->mountFolderOf(dynDriveName);
    ASSERT_NE(standing, "");
    ASSERT_TRUE(isMountPoint(standing));
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(standing)) {
            names.push_back(entry.path().string() + " " +
                            (entry.is_regular_file() ? zpkg_test::read_file(entry.path().string()) : ""));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> firstCopy = listed();
    ASSERT_EQ(bmc_kobal::kobal_store().dynamic_slots().size(), 1u);

    mark_ = bmc_staging::staging().journal().size();
    zpkg_test::write_file(fw_, patternBytes(100 * 1024, 2));
    ASSERT_EQ(wrapper_->addPayloadandPackageFiles({fw_}, true, true, package_, DIGEST_SHA256), 0);
    EXPECT_FALSE(wrapper_->CompleteCopyFileQuorvinPlus(DIGEST_SHA256));
    EXPECT_EQ(wrapper_->getTrakoError(), TRAKO_DETACHFAILED);
    // Its drop box (slot 1) is made, never attached, and deleted again; no digest goes out.
    EXPECT_THAT(subCommands(), ElementsAre(3, 7, 3, 4, 8));
    EXPECT_EQ(requests(8).at(0).data.at(4), 0x02);
    EXPECT_EQ(listed(), firstCopy);
    EXPECT_EQ(wrapper_->mountFolderOf(dynDriveName), standing);
    EXPECT_THAT(debugLog(),
                HasSubstr(": SECUPD is still mounted on " + standing + " for another partition: that mount is not used\n"));

    ASSERT_TRUE(wrapper_->DetachAll());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    ASSERT_TRUE(wrapper_->DeleteDropBox(0x0001));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    EXPECT_THAT(tmpEntries(), IsEmpty());
}

// A shell started with a package path could be made to run anything the path spells; and a background "rm" would
// race the round's own files. The copy starts no program at all: strace watches a whole copy for it.
TEST_F(SingleCommandCopy, TheCopyStartsNoShellAndNoCopyProgram) {
    int status = -1;
    zpkg_test::run_tool({"strace", "-f", "-qq", "-e", "trace=execve", "-o", "/dev/null", "true"}, &status);
    if (status != 0) GTEST_SKIP() << "strace cannot trace here";
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string trace = work_ / "execve.trace";
    // The leak checker cannot work under ptrace: the traced run goes without it.
    auto r = sysio::spawn({"strace", "-f", "-qq", "-e", "trace=execve", "-o", trace, "-E", "ASAN_OPTIONS=detect_leaks=0",
                           std::string(self, length),
                           "--gtest_filter=SingleCommandCopy.TheDropBoxHoldsThePackageAndAManifestWhoseDigestTheControllerAccepts"});
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
    ASSERT_THAT(r.out, HasSubstr("[  PASSED  ] 1 test"));
    const std::string calls = zpkg_test::read_file(trace);
    ASSERT_THAT(calls, HasSubstr("execve(\"" + std::string(self, length) + "\""));
    // The test's own oracles (xmllint, sha256sum, mountpoint, findmnt) run as programs; nothing else may.
    const std::regex forbidden("execve\\(\"[^\"]*/(sh|bash|dash|cp|mkdir|rm|sync)\"");
    std::smatch found;
    EXPECT_FALSE(std::regex_search(calls, found, forbidden)) << found.str();
}

// ---- the pieces on their own, over a plain folder standing for the mounted drop box

struct DoCopyCase {
    const char* name;
    std::string destination;
    exmlMode mode;
    std::vector<std::string> folders;  // made below the mount point
    std::string file;                  // the copy below the mount point; empty: none
    const char* command;               // the logged command, "@" standing for the mount point, "%" for the source
};

void PrintTo(const DoCopyCase& c, std::ostream* os) { *os << c.name; }

class DoCopy : public SingleCommandCopy, public ::testing::WithParamInterface<DoCopyCase> {};

std::string expand(std::string text, const std::string& mountPoint, const std::string& source) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) text.replace(at, 1, mountPoint);
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) text.replace(at, 1, source);
    return text;
}

TEST_P(DoCopy, MakesTheFoldersAndTheCopyInProcess) {
    const DoCopyCase& c = GetParam();
    const std::string mountPoint = work_ / "box/";
    std::filesystem::create_directories(mountPoint);
    EXPECT_EQ(doCopy(mountPoint, c.destination, fw_, c.mode), 0);
    for (const std::string& folder : c.folders) EXPECT_TRUE(std::filesystem::is_directory(mountPoint + folder)) << folder;
    if (!c.file.empty()) {
        EXPECT_EQ(zpkg_test::read_file(mountPoint + c.file), zpkg_test::read_file(fw_));
    }
    EXPECT_THAT(debugLog(), HasSubstr(": Cmd: " + expand(c.command, mountPoint, fw_) + "\n"));
    // Running it again over what is there is fine.
    EXPECT_EQ(doCopy(mountPoint, c.destination, fw_, c.mode), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoCopy,
    ::testing::Values(
        DoCopyCase{"PayloadSubFolder", "/payload/sub/fw.bin", XML_MODE_FILECOPY, {"payload", "payload/sub"},
                   "payload/sub/fw.bin", "/bin/cp % @payload/sub/fw.bin > /dev/null"},
        DoCopyCase{"PartitionComponentIsLeftOut", "kov022/123/current/fw.bin", XML_MODE_FILECOPY,
                   {"123", "123/current"}, "123/current/fw.bin", "/bin/cp % @123/current/fw.bin > /dev/null"},
        DoCopyCase{"DirMake", "/payload", XML_MODE_DIRMAKE, {"payload"}, "", "/bin/mkdir -p @payload > /dev/null 2>&1"},
        DoCopyCase{"DirMakeDeep", "/payload/a/b", XML_MODE_DIRMAKE, {"payload", "payload/a", "payload/a/b"}, "",
                   "/bin/mkdir -p @payload/a/b > /dev/null 2>&1"},
        DoCopyCase{"SsibKeepsTheNameAtTheTop", "", XML_MODE_SSIB, {}, "fw.bin", "/bin/cp % @ > /dev/null"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SingleCommandCopy, DoCopyFailsForAMissingSourceOrAFolderItCannotMake) {
    const std::string mountPoint = work_ / "box/";
    EXPECT_EQ(doCopy(mountPoint, "/payload/fw.bin", work_ / "missing.bin", XML_MODE_FILECOPY), -1);
    EXPECT_FALSE(zpkg_test::exists(mountPoint + "payload/fw.bin"));
    zpkg_test::write_file(mountPoint + "blocked", "a file where a folder should be");
    EXPECT_EQ(doCopy(mountPoint, "/blocked/fw.bin", fw_, XML_MODE_FILECOPY), -1);
    EXPECT_EQ(doCopy(mountPoint, "/blocked/x", "", XML_MODE_DIRMAKE), -1);
}

TEST_F(SingleCommandCopy, AFileLargerThanTheDropBoxGoesInAsOneChunkPerRoundEachWithItsSha256) {
    const std::string big = work_ / "big.bin";
    const std::string bytes = patternBytes(2500, 3);
    zpkg_test::write_file(big, bytes);
    ASSERT_TRUE(wrapper_->StartCopyFile());
    ASSERT_TRUE(wrapper_->AddFile("", "/payload", XML_MODE_DIRMAKE, DIGEST_SHA256));
    ASSERT_TRUE(wrapper_->AddFile(big, "/payload/big.bin", XML_MODE_FILECOPY, DIGEST_SHA256));
    const std::string mountPoint = work_ / "box/";
    std::filesystem::create_directories(mountPoint);
    const uint64_t dropBox = eps + 1000;

    uint64_t position = 0;
    const std::vector<std::pair<uint64_t, const char*>> rounds{{1, "filecopy"}, {1, "fileappend"}, {2, "fileappend"}};
    for (size_t k = 0; k < rounds.size(); ++k) {
        SCOPED_TRACE(k);
        std::ostringstream manifest;
        AddCfgHdr(manifest);
        ASSERT_TRUE(wrapper_->populateDynPartQuorvinPlus(mountPoint, manifest, position, dropBox));
        manifest << "</KOBAL_Update>\n\n";
        EXPECT_EQ(position, rounds[k].first);
        const std::string chunk = mountPoint + "FileChunk" + std::to_string(k);
        EXPECT_EQ(zpkg_test::read_file(chunk), bytes.substr(k * 1000, 1000));
        const std::string manifestFile = work_ / "round.xml";
        zpkg_test::write_file(manifestFile, manifest.str());
        EXPECT_EQ(xpath(manifestFile, "count(/KOBAL_Update/File)"), "1");
        EXPECT_EQ(xpath(manifestFile, "string(/KOBAL_Update/File/Source)"), "FileChunk" + std::to_string(k));
        EXPECT_EQ(xpath(manifestFile, "string(/KOBAL_Update/File/Destination)"), "/payload/big.bin");
        EXPECT_EQ(xpath(manifestFile, "string(/KOBAL_Update/File/Mode)"), rounds[k].second);
        // The element names the algorithm of the digest it carries.
        EXPECT_EQ(xpath(manifestFile, "string(/KOBAL_Update/File/Hash)"), sha256sum(chunk));
        EXPECT_EQ(xpath(manifestFile, "string(/KOBAL_Update/File/Algorithm)"), "SHA256");
    }
    EXPECT_EQ(wrapper_->m_cfgList[1].readOffset, 2500);
    EXPECT_THAT(debugLog(), HasSubstr(": Last Split File Chunk\n"));
}

TEST_F(SingleCommandCopy, AFailedRoundKeepsItsPositionAndSaysSo) {
    ASSERT_TRUE(wrapper_->StartCopyFile());
    ASSERT_TRUE(wrapper_->AddFile(fw_, "/payload/fw.bin", XML_MODE_FILECOPY, DIGEST_SHA256));
    std::filesystem::remove(fw_);
    std::ostringstream manifest;
    uint64_t position = 0;
    EXPECT_FALSE(wrapper_->populateDynPartQuorvinPlus(work_ / "box/", manifest, position, 8 * eps));
    EXPECT_EQ(position, 0u);
    EXPECT_THAT(debugLog(), HasSubstr(": populateDynPart failed with error code 31\n"));
}

struct PartsCase {
    size_t length;
    std::vector<size_t> characters;  // characters per part request
};

class HashParts : public SingleCommandCopy, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(HashParts, GoOutTenCharactersAtATimeWithOneMorePartThanWholeTens) {
    const PartsCase& c = GetParam();
    std::string digest;
    for (size_t i = 0; i < c.length; ++i) digest += "0123456789abcdef"[i % 16];
    ASSERT_TRUE(wrapper_->SendHashPart(wrapper_->m_session, digest));
    const auto parts = stageRequests(0x10);
    ASSERT_EQ(parts.size(), c.characters.size());
    std::string joined;
    for (size_t j = 0; j < parts.size(); ++j) {
        EXPECT_EQ(parts[j].data.at(4), 0x01);
        size_t n = 0;
        while (n < 10 && parts[j].data.at(5 + n) != 0) joined += static_cast<char>(parts[j].data.at(5 + n++));
        EXPECT_EQ(n, c.characters[j]) << "part " << j;
    }
    EXPECT_EQ(joined, digest);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HashParts,
                         ::testing::Values(PartsCase{64, {10, 10, 10, 10, 10, 10, 4}}, PartsCase{20, {10, 10, 0}},
                                           PartsCase{3, {3}}, PartsCase{0, {0}}),
                         [](const auto& info) { return "Length" + std::to_string(info.param.length); });

}  // namespace
