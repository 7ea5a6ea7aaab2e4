// The staging entry as the update driver calls it: a wrapper built with the library's full start-up over the
// simulated controller, doRollbackAndUpdate with the payload entry as a full path, then the wrapper's destruction.
// Each test checks what the controller saw (request journal, drop box at each detach, KOV022's backing folder),
// the debug log and the marker file, and that nothing of the run stays on the host or the controller.
#include "test_support/bmc_kobal/stage_update.h"
#include "test_support/kobal_disks/older_copy.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_commands.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_Trako/tests/kov022_fixture.h"
#include "yrsa_Trako/udev_hal.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zpkg_test::CommandCall;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::SleepRecorder;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kCopySuccess[] = ": Payload copied and copy verified successfully\n";
const char* const kRuleFiles[] = {SecUpdUsbRules, SecUpdZorvRules};
constexpr uint8_t kH0 = bmc_kobal::kDefaultHandle & 0xFF;
constexpr uint8_t kH1 = bmc_kobal::kDefaultHandle >> 8;
constexpr uint8_t kNotOffered = 1;  // capability byte of a controller without the single-command method
constexpr uint64_t kMiB = 1048576;

std::string patternBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    return bytes;
}

std::string toolDigest(const char* tool, const std::string& path, size_t length) {
    return zpkg_test::run_tool({tool, path}).substr(0, length);
}
std::string sha256sum(const std::string& path) { return toolDigest("sha256sum", path, 64); }
std::string md5sum(const std::string& path) { return toolDigest("md5sum", path, 32); }

bool startsWith(const Bytes& data, const Bytes& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

class StagingEntry : public Kov022Fixture {
protected:
    StagingEntry() {
        bmc_kobal::stage_update().reset();
        kobal_disks::older_copy().reset();
        // The wrapper brings the IPMI library and the debug log up itself, as in the device module.
        kobal_.reset();
        wrapper_ = nullptr;
        ReleaseWexoIPMILibrary();
        std::filesystem::create_directories(host(RHatUdevLibDir));
        for (const char* file : kRuleFiles) {
            std::filesystem::copy_file(std::string(ZPKG_TRAKO_UDEV_DIR) + "/" + file, work_ / file);
        }
        // The rule files are really copied into the fixture host; every other command is only recorded.
        runner_.respond([this](const CommandCall& call) {
            if (blocklisted_ && (call.text.find("usb[-_]storage.ko") != std::string::npos ||
                                 call.text.rfind("lsmod | grep usb_storage", 0) == 0 ||
                                 call.text.rfind("modprobe usb_storage", 0) == 0)) {
                return RecordingCommandRunner::exited(1);
            }
            if (call.text.rfind("cp -fH ", 0) == 0 || call.text.rfind("chmod 755 ", 0) == 0) {
                return CSystemCommandRunner().RunShell(call.text);
            }
            return 0;
        });
        resetProcessState();
        zpkg_test::write_file(image_, patternBytes(100 * 1024, 1));
    }
    ~StagingEntry() override {
        entry_.reset();
        resetProcessState();
    }

    // No session of the fixture's own: the wrapper opens it.
    void SetUp() override {
        AttachFixture::SetUp();
        if (IsSkipped()) return;
        bmc_kobal::kobal_store().set_static_slot(3, "KOV022");
    }

    // What a fresh device-module process starts with.
    static void resetProcessState() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        CLinuxImpl::bUSBDriverLoadedByQulm = false;
        CLinuxImpl::bUSBBlocklistCheckDone = false;
        CLinuxImpl::bUSBDriverNotLoaded = false;
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
    }

    // Builds the wrapper with the library's start-up; the journal mark follows it.
    void construct() {
        try {
            entry_ = std::make_unique<UpdRollbackWrapper>();
        } catch (unsigned char number) {
            FAIL() << "the wrapper threw " << unsigned{number} << "\n" << debugLog();
        }
        mark_ = bmc_staging::staging().journal().size();
        waitsMark_ = SleepRecorder::waits_ms().size();
    }
    // The call as the update driver makes it, with package.xml named (the executable's folder holds none here).
    // `singleFile` clear: each path names a payload folder to walk.
    int32_t stage(std::vector<std::string> files, bool singleFile = true) {
        return entry_->doRollbackAndUpdate(std::move(files), nullptr, nullptr, singleFile, errorText_, false, true,
                                           package_);
    }
    int32_t stage() { return stage({image_}); }
    // Destroys the wrapper as the update driver does; its shutdown ends the session.
    void finish() { entry_.reset(); }

    std::vector<uint64_t> waitsSinceConstruction() const {
        std::vector<uint64_t> waits = SleepRecorder::waits_ms();
        waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(std::min(waitsMark_, waits.size())));
        return waits;
    }
    std::vector<bmc_sim::Request> maintenanceQueries() const {
        return bmc_sim::controller().requests_for(0x30, 0xA9);
    }
    bool markerIsEmpty() const {
        struct stat info {};
        return ::lstat((work_ / "rollback_attempt.txt").c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               info.st_size == 0;
    }

    // After the wrapper's destruction: no mount of this run, no device link, no rule file, every attach matched by
    // a later detach, nothing attached, no drop box and the session ended last.
    void expectNothingLeft() const {
        const std::string mounts = zpkg_test::read_file("/proc/self/mountinfo");
        for (const std::string& folder : {root_.path(), store_.path(), work_.path()}) {
            EXPECT_THAT(mounts, Not(HasSubstr(" " + folder))) << folder;
        }
        EXPECT_THAT(deviceLinks(), IsEmpty());
        for (const char* file : kRuleFiles) EXPECT_FALSE(zpkg_test::exists(host(RHatUdevLibDir) + file)) << file;
        EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
        EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
        EXPECT_FALSE(bmc_kobal::kobal_store().session_open());
        const auto journal = bmc_staging::staging().journal();
        for (size_t i = 0; i < journal.size(); ++i) {
            if (journal[i].cmd != 0xA2 || journal[i].sub() != 5) continue;
            const Bytes& attach = journal[i].data;
            bool detached = false;
            for (size_t j = i + 1; j < journal.size() && !detached; ++j) {
                if (journal[j].cmd != 0xA2 || journal[j].sub() != 6) continue;
                detached = true;
                for (size_t k = 3; k <= 10 && k < attach.size(); ++k) {
                    if (k >= journal[j].data.size() || (journal[j].data[k] & attach[k]) != attach[k]) detached = false;
                }
            }
            EXPECT_TRUE(detached) << "attach request " << i << " has no detach";
        }
        std::vector<bmc_staging::JournalEntry> kobal;
        for (const auto& entry : journal) {
            if (entry.cmd == 0xA2) kobal.push_back(entry);
        }
        // A shell command carrying a package path or the component ID could be made to run anything they spell.
        for (const std::string& command : runner_.texts()) {
            EXPECT_THAT(command, Not(HasSubstr(work_.path()))) << command;
            EXPECT_THAT(command, Not(HasSubstr("1234"))) << command;
        }
        ASSERT_FALSE(kobal.empty());
        EXPECT_TRUE(startsWith(kobal.back().data, {0x01, kH0, kH1})) << "the session's end comes last";
    }

    // No drop box the controller took back holds a byte of `bytes`, and no older-method hand-over was made.
    static void expectNotStaged(const std::string& bytes) {
        for (const auto& snapshot : kobal_disks::kobal_disks().snapshots()) {
            for (const auto& [name, content] : snapshot.files) {
                EXPECT_EQ(content.find(bytes.substr(0, 64)), std::string::npos) << name;
            }
        }
        EXPECT_THAT(kobal_disks::older_copy().hand_overs(), IsEmpty());
    }

    // Kobal requests since the wrapper was built, as sub-command and the data after it.
    std::vector<bmc_staging::JournalEntry> kobalSinceConstruction() const {
        std::vector<bmc_staging::JournalEntry> out = requests();
        std::erase_if(out, [](const auto& e) { return e.cmd != 0xA2; });
        return out;
    }

    std::unique_ptr<UpdRollbackWrapper> entry_;
    std::string errorText_;
    size_t waitsMark_ = 0;
    bool blocklisted_ = false;
    // The payload folder's one entry, as the update driver lists it: a full path.
    const std::string image_ = work_ / "payload/NVMe_fw_1.2.bin";
};

TEST_F(StagingEntry, TheSingleCommandMethodStagesThePackageThroughOneDropBoxAndLeavesNothing) {
    // The stage request is answered "pending": its status is polled until it is done.
    bmc_kobal::stage_update().script_stage_answers({2});
    bmc_kobal::stage_update().script_statuses({0, 2, 2, 0});
    zpkg_test::write_file(work_ / "rollback_attempt.txt", "left by an earlier run");
    construct();
    EXPECT_EQ(stage(), 0) << debugLog();
    EXPECT_EQ(errorText_, "");
    EXPECT_EQ(entry_->m_rollbackMethod, 2);
    EXPECT_TRUE(markerIsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Going Through Quorvin Path\n"));
    EXPECT_THAT(log, HasSubstr(": Return Value of rollbackUsingQuorvinMethod: 0\n"));
    EXPECT_THAT(log, HasSubstr(kCopySuccess));
    EXPECT_THAT(log, HasSubstr(": DeleteDropBox Success\n"));

    // The drop box as the controller found it at its detach: the package under payload/ with the image under its
    // own name, and a manifest whose hashes are those of the files.
    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    const auto& files = snapshots[0].files;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("input_secupd.xml", "payload/NVMe_fw_1.2.bin", "payload/package.xml"));
    EXPECT_EQ(files.at("payload/NVMe_fw_1.2.bin"), zpkg_test::read_file(image_));
    EXPECT_EQ(files.at("payload/package.xml"), zpkg_test::read_file(package_));
    const std::string manifest = work_ / "manifest.xml";
    zpkg_test::write_file(manifest, files.at("input_secupd.xml"));
    auto lint = sysio::spawn({"xmllint", "--noout", manifest});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
    const auto xpath = [&](const std::string& expression) {
        std::string out = zpkg_test::run_tool({"xmllint", "--xpath", expression, manifest});
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    EXPECT_EQ(xpath("string(//File[Source='payload/package.xml']/Hash)"), sha256sum(package_));
    EXPECT_EQ(xpath("string(//File[Source='payload/NVMe_fw_1.2.bin']/Hash)"), sha256sum(image_));

    // The journal: the digest in a header and seven parts, the copy's poll, the stage request (stage only, SHA-256)
    // with its polls, the drop box's deletion; the session's end comes with the destruction.
    const auto kobal = kobalSinceConstruction();
    std::string joined;
    size_t lastPart = 0;
    for (size_t i = 0; i < kobal.size(); ++i) {
        const Bytes& d = kobal[i].data;
        if (d.size() >= 5 && d[0] == 0x26 && d[3] == 0x10 && d[4] == 0x01) {
            for (size_t c = 5; c < d.size() && c < 15 && d[c] != 0; ++c) joined += static_cast<char>(d[c]);
            lastPart = i;
        }
    }
    EXPECT_EQ(joined, sha256sum(manifest));
    ASSERT_EQ(kobal.size(), lastPart + 7);
    EXPECT_EQ(kobal[lastPart + 1].data, (Bytes{0x26, kH0, kH1, 0x08, 0x00, 0x00}));
    EXPECT_EQ(kobal[lastPart + 2].data, (Bytes{0x26, kH0, kH1, 0x02, 0x00, 0x00}));
    for (size_t i = lastPart + 3; i < lastPart + 6; ++i) {
        EXPECT_EQ(kobal[i].data, (Bytes{0x26, kH0, kH1, 0x08, 0x00, 0x00})) << i;
    }
    const uint8_t slotBit = 0x01;  // the drop box took dynamic slot 0
    EXPECT_TRUE(startsWith(kobal[lastPart + 6].data, {0x08, kH0, kH1, 0x00, slotBit})) << debugLog();
    const std::vector<uint64_t> waits = waitsSinceConstruction();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 2) << "the stage polls' pauses";

    finish();
    expectNothingLeft();
    EXPECT_TRUE(markerIsEmpty());
}

// Three runs of the older method into KOV022, each its own wrapper as in three update runs: the first makes the
// component's current and previous, another version moves current to previous, the same version again refreshes
// current and keeps previous.
TEST_F(StagingEntry, TheOlderMethodKeepsCurrentAndPreviousInKov022AcrossRuns) {
    bmc_kobal::stage_update().set_capability(kNotOffered);
    struct Round {
        const char* version;
        unsigned seed;
    };
    const std::vector<Round> rounds{{"A05", 1}, {"A06", 2}, {"A06", 3}};
    std::map<unsigned, std::string> packages;  // package.xml bytes by round seed
    const std::string component = kov022() + "/1234";
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.seed);
        writePackage(work_.path(), "1234", round.version);
        zpkg_test::write_file(image_, patternBytes(64 * 1024, round.seed));
        packages[round.seed] = zpkg_test::read_file(package_);
        resetProcessState();
        construct();
        const size_t handOversBefore = kobal_disks::older_copy().hand_overs().size();
        EXPECT_EQ(stage(), 0) << debugLog();
        EXPECT_EQ(entry_->m_rollbackMethod, 1);
        EXPECT_THAT(debugLog(), HasSubstr(": Going via older mechanism\n"));
        EXPECT_THAT(debugLog(), HasSubstr(": Return Value of rollbackUsingPellowMethod: 0\n"));
        EXPECT_THAT(debugLog(), HasSubstr(kCopySuccess));
        EXPECT_TRUE(markerIsEmpty());
        // Every round's manifest is well formed and its MD5 is what was handed over.
        const auto handOvers = kobal_disks::older_copy().hand_overs();
        ASSERT_GT(handOvers.size(), handOversBefore);
        for (size_t i = handOversBefore; i < handOvers.size(); ++i) {
            const std::string file = work_ / "update.xml";
            zpkg_test::write_file(file, handOvers[i].manifest);
            EXPECT_EQ(sysio::spawn({"xmllint", "--noout", file}).exit_code(), 0);
            EXPECT_EQ(md5sum(file), handOvers[i].digest);
            EXPECT_TRUE(handOvers[i].carried_out);
        }
        finish();
        expectNothingLeft();

        EXPECT_EQ(md5sum(component + "/current/NVMe_fw_1.2.bin"), md5sum(image_));
        EXPECT_EQ(zpkg_test::read_file(component + "/current/package.xml"), packages[round.seed]);
    }
    // The first package stays in previous through the third run.
    EXPECT_EQ(zpkg_test::read_file(component + "/previous/NVMe_fw_1.2.bin"), patternBytes(64 * 1024, 1));
    EXPECT_EQ(zpkg_test::read_file(component + "/previous/package.xml"), packages[1]);
    EXPECT_EQ(listing(component + "/current").size(), 2u);
    EXPECT_EQ(listing(component + "/previous").size(), 2u);
}

TEST_F(StagingEntry, OnTheOldestGenerationALargeImageGoesInChunkedRounds) {
    bmc_kobal::stage_update().set_capability(kNotOffered);
    bmc_kobal::kobal_store().set_generation_code(0x05);
    sparseFile(image_, 40 * kMiB);
    construct();
    EXPECT_EQ(stage(), 0) << debugLog();
    EXPECT_GT(kobal_disks::older_copy().hand_overs().size(), 2u) << "chunked rounds";
    EXPECT_EQ(md5sum(kov022() + "/1234/current/NVMe_fw_1.2.bin"), md5sum(image_));
    EXPECT_EQ(md5sum(kov022() + "/1234/previous/NVMe_fw_1.2.bin"), md5sum(image_));
    finish();
    expectNothingLeft();
}

TEST_F(StagingEntry, TheOlderMethodCopiesNothingOnEsxiAndSucceeds) {
    bmc_kobal::stage_update().set_capability(kNotOffered);
    construct();
    entry_->m_osType = ESXi;
    EXPECT_EQ(stage(), 0);
    EXPECT_EQ(errorText_, "");
    EXPECT_TRUE(markerIsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Rollback Is not Supported On ESXi. Exiting\n"));
    EXPECT_THAT(log, HasSubstr(": Return Value of rollbackUsingPellowMethod: 0\n"));
    EXPECT_THAT(log, Not(HasSubstr(kCopySuccess)));
    EXPECT_THAT(requests(5), IsEmpty());
    EXPECT_THAT(requests(7), IsEmpty());
    EXPECT_THAT(listing(kov022()), IsEmpty());
}

TEST_F(StagingEntry, OnATarselServerNothingIsAskedAndTheMarkerIsStillMade) {
    bmc_kobal::kobal_store().set_generation_code(0x60);
    zpkg_test::write_file(work_ / "rollback_attempt.txt", "left by an earlier run");
    construct();
    errorText_ = "untouched";
    EXPECT_EQ(stage(), 20);
    EXPECT_EQ(errorText_, "untouched");
    EXPECT_TRUE(markerIsEmpty());
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_THAT(maintenanceQueries(), IsEmpty());
    EXPECT_EQ(entry_->getTrakoError(), 0);
    EXPECT_THAT(debugLog(),
                HasSubstr(": Exiting doRollbackAndUpdate - this is Tarsel server [TRAKO_NOKOBALPRESENT]\n"));
    finish();
    EXPECT_THAT(deviceLinks(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().snapshots(), IsEmpty());
}

struct MaintenanceCase {
    const char* name;
    std::vector<uint8_t> states;
    bool emptyList;
    int32_t result;
    size_t queries;
    const char* logged;
};

void PrintTo(const MaintenanceCase& c, std::ostream* os) { *os << c.name; }

class MaintenanceWait : public StagingEntry, public ::testing::WithParamInterface<MaintenanceCase> {};

TEST_P(MaintenanceWait, PollsEveryFiveSecondsUpToAHundredTimesBeforeAnythingElse) {
    const MaintenanceCase& c = GetParam();
    bmc_kobal::stage_update().script_maintenance_states(c.states);
    construct();
    const int32_t result = c.emptyList ? stage({}) : stage();
    EXPECT_EQ(result, c.result) << debugLog();
    EXPECT_TRUE(markerIsEmpty());
    const auto queries = maintenanceQueries();
    ASSERT_EQ(queries.size(), c.queries);
    for (const auto& query : queries) EXPECT_EQ(query.data, (Bytes{0x1E}));
    std::vector<uint64_t> waits = waitsSinceConstruction();
    if (c.result == 0) waits.resize(std::min(waits.size(), c.queries - 1));  // the copy's own pauses follow
    EXPECT_EQ(waits, std::vector<uint64_t>(c.result == 69 ? 100 : c.queries - 1, 5000));
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n"));
    if (c.result != 0) {
        EXPECT_THAT(requests(7), IsEmpty()) << "no drop box";
        EXPECT_EQ(entry_->getTrakoError(), 0) << "the result is no staging error number";
    }
    if (c.emptyList) {
        EXPECT_EQ(errorText_, "Payload list is empty");
        EXPECT_THAT(requests(38), IsEmpty()) << "the method is not asked";
    }
    finish();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceWait,
    ::testing::Values(
        MaintenanceCase{"StuckNotReady", {1}, false, 69, 100, "Not able to update.Please make the Qoro available"},
        MaintenanceCase{"InUseCountsAsReady", {1, 5}, false, 0, 2, "Return Value of rollbackUsingQuorvinMethod: 0"},
        MaintenanceCase{"EmptyListOnlyAfterTheWait", {3, 4, 0}, true, -1, 3, "Payload list is empty"},
        MaintenanceCase{"ReloadingIsWaitedOut", {2, 0}, false, 0, 2, "Qoro is Reloading..."}),
    [](const auto& info) { return info.param.name; });

TEST_F(StagingEntry, ARastelServerWithoutTheSingleCommandMethodIsRefused) {
    bmc_kobal::kobal_store().set_generation_code(0x30);
    bmc_kobal::stage_update().set_capability(kNotOffered);
    construct();
    EXPECT_EQ(stage(), -1);
    EXPECT_EQ(entry_->m_rollbackMethod, 0);
    EXPECT_EQ(entry_->getTrakoError(), 0);
    EXPECT_THAT(requests(7), IsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Either checkIfQuorvinPlusIPMISupported() or QuerySupportedSecurtyMethod() failed. "
                               "Single IPMI command is not supported\n"));
    EXPECT_THAT(log, HasSubstr(": Single IPMI command failed and system is Rastel. So Qulm can't proceed with "
                               "rollback/staging\n"));
    finish();
    expectNothingLeft();
}

TEST_F(StagingEntry, APendingColdPowerCycleIsRegisteredWithStateFlagFive) {
    construct();
    EXPECT_EQ(entry_->regPowerCycle(), 0);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_TRUE(startsWith(requests()[0].data, {0x11, kH0, kH1, 0x00, 0x05}));
    EXPECT_THAT(bmc_kobal::kobal_store().state_flags(), ElementsAre(5));
    EXPECT_THAT(debugLog(), HasSubstr(": Setting the SSM flag succeeded\n"));
    finish();
}

TEST_F(StagingEntry, ARefusedPowerCycleFlagFailsAloneAndTheCopyStillRuns) {
    bmc_staging::staging().script_kobal(0x11, {1});
    construct();
    EXPECT_EQ(entry_->regPowerCycle(), -1);
    EXPECT_THAT(debugLog(), HasSubstr(": Setting the SSM flag failed\n"));
    EXPECT_EQ(stage(), 0) << debugLog();
    EXPECT_THAT(debugLog(), HasSubstr(kCopySuccess));
    finish();
    expectNothingLeft();
}

struct FailureCase {
    const char* name;
    bool olderMethod;
    std::function<void(StagingEntry&)> setUp;
    bool missingPayload;
    int32_t result;
    const char* errorText;
    bool copyVerified;  // "Payload copied and copy verified successfully" belongs in the log
    const char* logged;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StagingFailure : public StagingEntry, public ::testing::WithParamInterface<FailureCase> {
public:
    void blocklistUsbStorage() { blocklisted_ = true; }
};

TEST_P(StagingFailure, FailsWithTheMethodsNumberAndLeavesNothing) {
    const FailureCase& c = GetParam();
    if (c.olderMethod) bmc_kobal::stage_update().set_capability(kNotOffered);
    construct();
    c.setUp(*this);
    const int32_t result = c.missingPayload ? stage({work_ / "payload/missing.bin"}) : stage();
    EXPECT_EQ(result, c.result) << debugLog();
    EXPECT_EQ(errorText_, c.errorText);
    EXPECT_TRUE(markerIsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(std::string(": Return Value of ") +
                               (c.olderMethod ? "rollbackUsingPellowMethod: " : "rollbackUsingQuorvinMethod: ") +
                               std::to_string(c.result) + "\n"));
    EXPECT_EQ(log.find(kCopySuccess) != std::string::npos, c.copyVerified);
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + "\n"));
    finish();
    expectNothingLeft();
}

// The index of the first Kobal request of sub-command `sub` (and sub-command 38 function `function`) since the
// wrapper was built; the journal's size when there is none.
size_t firstRequest(const std::vector<bmc_staging::JournalEntry>& kobal, uint8_t sub, int function = -1) {
    for (size_t i = 0; i < kobal.size(); ++i) {
        if (kobal[i].sub() == sub && (function < 0 || (kobal[i].data.size() > 3 && kobal[i].data[3] == function))) {
            return i;
        }
    }
    return kobal.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagingFailure,
    ::testing::Values(
        FailureCase{"StageNotSupported", false, [](StagingEntry&) { bmc_kobal::stage_update().script_stage_answers({5}); },
                    false, 67, "TRAKO updateFirmwarePartition failed", true, "DeleteDropBox Success"},
        FailureCase{"ControllerFindsTheDigestWrong", false,
                    [](StagingEntry&) { bmc_kobal::stage_update().script_statuses({38}); }, false, 47,
                    "TRAKO updateFirmwarePartition failed", false, "CompleteCopyFile Error :  with error code 47"},
        FailureCase{"HandOverRefused", false,
                    // The method and security queries pass; the digest's header is refused.
                    [](StagingEntry&) { bmc_staging::staging().script_kobal(38, {0, 0, 1}); }, false, 24,
                    "TRAKO updateFirmwarePartition failed", false, "TRAKO updateFirmwarePartitionQuorvin failed"},
        FailureCase{"UsbStorageBlocklisted", false, [](StagingEntry& t) { static_cast<StagingFailure&>(t).blocklistUsbStorage(); },
                    false, 65, "TRAKO updateFirmwarePartition failed", false, "USB is blocklisted so stop the Qulm update"},
        FailureCase{"DropBoxUnmountFailsOnce", false,
                    [](StagingEntry&) { kobal_disks::kobal_disks().fail_unmounts({EPERM}); }, false, 23,
                    "TRAKO updateFirmwarePartition failed", false, "DeleteDropBox succeeded"},
        FailureCase{"PayloadMissingSingleCommand", false, [](StagingEntry&) {}, true, 86, "TRAKO addPayloadFiles failed",
                    false, "TRAKO addPayloadandPackageFiles failed"},
        FailureCase{"PayloadMissingOlderMethod", true, [](StagingEntry&) {}, true, 86, "TRAKO addPayloadFiles failed",
                    false, "Return Value of rollbackUsingPellowMethod: 86"},
        FailureCase{"OlderCopyDiffers", true,
                    [](StagingEntry&) { kobal_disks::older_copy().corrupt_one_byte("kov022/1234/current/NVMe_fw_1.2.bin"); },
                    false, 47, "TRAKO updateFirmwarePartition failed", false, "CompleteCopyFile Error :  with error code 47"},
        FailureCase{"OlderHandOverRefused", true, [](StagingEntry&) { bmc_staging::staging().script_kobal(9, {0, 1}); },
                    false, 24, "TRAKO updateFirmwarePartition failed", false, "DeleteDropBox succeeded"},
        FailureCase{"OlderUsbStorageBlocklisted", true,
                    [](StagingEntry& t) { static_cast<StagingFailure&>(t).blocklistUsbStorage(); }, false, 86,
                    "TRAKO addPayloadFiles failed", false, "USB is blocklisted so stop the Qulm update"}),
    [](const auto& info) { return info.param.name; });

// A drop box the host keeps busy through the final detach's minute of unmount tries fails the copy with 23 and stays,
// attached and mounted, for the next start-up. The failed copy's clean-up detaches it again, and so does the guard
// that hands back whatever is still attached: each tries the unmount once more, without waiting, rather than wait
// another minute for the holder that just kept it a minute. The next start-up, the holder gone, hands it back.
TEST_F(StagingEntry, ADropBoxHeldThroughTheDetachCostsOneMinuteOfUnmountTries) {
    construct();
    kobal_disks::kobal_disks().fail_unmounts(std::vector<int>(200, EBUSY));
    const size_t unmountsBefore = kobal_disks::kobal_disks().unmounts().size();
    EXPECT_EQ(stage(), 23) << debugLog();
    EXPECT_EQ(kobal_disks::kobal_disks().unmounts().size() - unmountsBefore, 62u);
    const std::string log = debugLog();
    EXPECT_EQ(zpkg_test::count_of(log, " stays mounted\n"), 3u);
    EXPECT_EQ(zpkg_test::count_of(log, ": Umount still busy after 60 tries: "), 1u);
    EXPECT_EQ(zpkg_test::count_of(log, ": Umount still busy after 1 try: "), 2u);
    const std::vector<uint64_t> waits = waitsSinceConstruction();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000u), 59 + 1) << "the unmount's and the mount's waits";
    EXPECT_THAT(requests(KOBAL_DETACH_PARTITIONS), IsEmpty());
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), Not(IsEmpty()));
    finish();

    kobal_disks::kobal_disks().fail_unmounts({});
    construct();
    finish();
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    expectNothingLeft();
}

// One refused unmount of KOV022 holds its detach back: the partition stays mounted and attached, so the copy is not
// built over it nor reported complete, and no detach request goes out while the host still has it mounted.
TEST_F(StagingEntry, AKov022UnmountRefusedOnceFailsTheOlderCopyAndNoDetachGoesOutUnderItsMount) {
    bmc_kobal::stage_update().set_capability(kNotOffered);
    construct();
    kobal_disks::kobal_disks().fail_unmounts({EPERM});
    EXPECT_EQ(stage(), 86) << debugLog();
    EXPECT_EQ(errorText_, "TRAKO addPayloadFiles failed");
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": The host still holds the partition mounted: no detach request sent\n"));
    EXPECT_THAT(log, Not(HasSubstr(kCopySuccess)));
    EXPECT_THAT(kobal_disks::older_copy().hand_overs(), IsEmpty());
    finish();
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
}

// A payload file named through a linked folder below the payload folder, as a full path (as the update driver names
// it) or from the working folder: the folder walk would not enter that folder, so neither is the file taken, and not
// a byte of what lies behind the link reaches the staging storage.
struct LinkedFolderCase {
    const char* name;
    bool older;
    bool fullPath;
};

void PrintTo(const LinkedFolderCase& c, std::ostream* os) { *os << c.name; }

class StagingThroughALinkedFolder : public StagingEntry, public ::testing::WithParamInterface<LinkedFolderCase> {};

TEST_P(StagingThroughALinkedFolder, IsRefusedAndNoOutsideByteIsStaged) {
    const LinkedFolderCase& c = GetParam();
    if (c.older) bmc_kobal::stage_update().set_capability(kNotOffered);
    const std::string secret = patternBytes(4096, 9);
    zpkg_test::write_file(work_ / "outside/fw.bin", secret);
    std::filesystem::create_directory_symlink(work_ / "outside", work_ / "payload/sub");
    const std::string path = c.fullPath ? work_ / "payload/sub/fw.bin" : "payload/sub/fw.bin";
    const std::string through = c.fullPath ? work_ / "payload/sub" : "payload/sub";
    construct();
    EXPECT_EQ(stage({path}), 86) << debugLog();
    EXPECT_EQ(errorText_, "TRAKO addPayloadFiles failed");
    EXPECT_THAT(debugLog(),
                HasSubstr(": Refusing " + path + " (through " + through + "): a linked folder is not walked\n"));
    expectNotStaged(secret);
    finish();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Methods, StagingThroughALinkedFolder,
                         ::testing::Values(LinkedFolderCase{"SingleCommandMethod", false, false},
                                           LinkedFolderCase{"OlderMethod", true, false},
                                           LinkedFolderCase{"SingleCommandMethodFullPath", false, true},
                                           LinkedFolderCase{"OlderMethodFullPath", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload file named by a path that climbs out of the payload folder, as a full path through the working folder
// or from it, with the climb right after the working folder or further down, and a payload folder to walk named
// so: refused with 86 before anything is staged, so that no byte of what lies outside reaches the staging storage.
// The same file named plainly is staged, and so is a file whose name only holds dots: as named, never as the file
// the name would spell with its "./" taken out. A payload folder that is itself a link (to a folder beside the
// working folder, next to the outside bytes) is the caller's payload: in every form it is staged from the folder
// it led to at the judgement, and nothing beside that folder.
struct ClimbCase {
    const char* name;
    bool older;
    bool fullPath;     // named through the working folder
    const char* path;  // from the working folder; "@" stands for the name of a folder beside it
    bool refused;
    const char* staged = "payload/fw.bin";  // what the drop box holds of the inside bytes when it is not refused
    bool folderForm = false;                // the path names a folder to walk
    bool linkedTop = false;                 // "payload" is a link to the payload's folder beside the working folder
};

void PrintTo(const ClimbCase& c, std::ostream* os) { *os << c.name; }

class StagingAClimbingPath : public StagingEntry, public ::testing::WithParamInterface<ClimbCase> {
protected:
    zpkg_test::ScratchDir beside_;
};

TEST_P(StagingAClimbingPath, IsRefusedBeforeAnythingIsStaged) {
    const ClimbCase& c = GetParam();
    if (c.older) bmc_kobal::stage_update().set_capability(kNotOffered);
    // Bytes no pattern of the inside file holds anywhere.
    std::string outside;
    while (outside.size() < 4096) outside += "OUTSIDE-";
    const std::string inside = patternBytes(4096, 5);
    zpkg_test::write_file(beside_ / "fw.bin", outside);
    const std::string payload = c.linkedTop ? beside_ / "payload" : work_ / "payload";
    if (c.linkedTop) {
        std::filesystem::create_directories(work_ / "payload");
        std::filesystem::rename(work_ / "payload", payload);
        std::filesystem::create_directory_symlink(payload, work_ / "payload");
    }
    zpkg_test::write_file(payload + "/fw.bin", inside);
    // Files whose names hold dots, beside the files their names would spell with every "./" taken out; a walk
    // stages each of them as the files they are.
    zpkg_test::write_file(payload + "/x./real.bin", inside);
    zpkg_test::write_file(payload + "/.../real.bin", inside);
    if (!c.folderForm) {
        zpkg_test::write_file(payload + "/xreal.bin", outside);
        zpkg_test::write_file(payload + "/.real.bin", outside);
    }
    const std::filesystem::path beside(beside_.path());
    ASSERT_EQ(beside.parent_path(), std::filesystem::path(work_.path()).parent_path());
    std::string path = c.path;
    if (const size_t at = path.find('@'); at != std::string::npos) path.replace(at, 1, beside.filename().string());
    if (c.fullPath) path = work_.path() + "/" + path;
    construct();

    const int32_t result = stage({path}, !c.folderForm);
    if (!c.refused) {
        EXPECT_EQ(result, 0) << debugLog();
        const auto snapshots = kobal_disks::kobal_disks().snapshots();
        ASSERT_FALSE(snapshots.empty());
        const auto& files = snapshots.back().files;
        std::string names;
        for (const auto& [name, bytes] : files) names += " " + name;
        ASSERT_TRUE(files.count(c.staged)) << "the drop box holds" << names;
        EXPECT_EQ(files.at(c.staged), inside);
        expectNotStaged(outside);
        finish();
        expectNothingLeft();
        return;
    }
    EXPECT_EQ(result, 86) << debugLog();
    EXPECT_EQ(errorText_, "TRAKO addPayloadFiles failed");
    EXPECT_THAT(debugLog(), HasSubstr(": Refusing " + path + ": it leads out of the payload folder\n"));
    EXPECT_THAT(requests(KOBAL_CREATE_DYNAMIC_PARTITION), IsEmpty()) << "no drop box was made";
    expectNotStaged(outside);
    finish();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StagingAClimbingPath,
    ::testing::Values(ClimbCase{"FirstStepClimbs", false, true, "../@/fw.bin", true},
                      ClimbCase{"FirstStepClimbsOlderMethod", true, true, "../@/fw.bin", true},
                      ClimbCase{"FirstStepClimbsAfterADot", false, true, "./../@/fw.bin", true},
                      ClimbCase{"ClimbsFurtherDown", false, true, "payload/../../@/fw.bin", true},
                      ClimbCase{"RelativeClimb", false, false, "../@/fw.bin", true},
                      ClimbCase{"RelativeClimbOlderMethod", true, false, "../@/fw.bin", true},
                      ClimbCase{"RelativeClimbFurtherDown", false, false, "payload/../../@/fw.bin", true},
                      ClimbCase{"FolderToWalkClimbs", false, false, "payload/../@", true, "", true},
                      ClimbCase{"FolderToWalkClimbsOlderMethod", true, false, "payload/../@", true, "", true},
                      ClimbCase{"FolderToWalkClimbsFullPath", false, true, "payload/../@", true, "", true},
                      ClimbCase{"PlainFullPath", false, true, "payload/fw.bin", false},
                      ClimbCase{"PlainRelativePath", false, false, "payload/fw.bin", false},
                      ClimbCase{"DotStepsGo", false, false, "./payload/./fw.bin", false},
                      ClimbCase{"DotEndingAFolderName", false, false, "payload/x./real.bin", false, "payload/x./real.bin"},
                      ClimbCase{"FolderNamedByDots", false, false, "payload/...//real.bin", false, "payload/.../real.bin"},
                      ClimbCase{"LinkedPayloadFolder", false, false, "payload/fw.bin", false, "payload/fw.bin",
                                false, true},
                      ClimbCase{"LinkedPayloadFolderFullPath", false, true, "payload/fw.bin", false,
                                "payload/fw.bin", false, true},
                      ClimbCase{"LinkedPayloadFolderToWalk", false, false, "payload", false, "payload/fw.bin", true,
                                true},
                      ClimbCase{"LinkedPayloadFolderToWalkFullPath", false, true, "payload", false, "payload/fw.bin",
                                true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StagingEntry, AStageRequestTheControllerDoesNotSupportStillDeletesTheDropBox) {
    bmc_kobal::stage_update().script_stage_answers({5});
    construct();
    EXPECT_EQ(stage(), 67);
    EXPECT_EQ(entry_->getTrakoError(), 67);
    const auto kobal = kobalSinceConstruction();
    const size_t stageRequest = firstRequest(kobal, 0x26, 0x02);
    ASSERT_LT(stageRequest, kobal.size());
    const size_t deletion = firstRequest(kobal, 0x08);
    ASSERT_LT(deletion, kobal.size());
    EXPECT_GT(deletion, stageRequest);
    EXPECT_TRUE(startsWith(kobal[deletion].data, {0x08, kH0, kH1, 0x00, 0x01}));
    finish();
    expectNothingLeft();
}

TEST_F(StagingEntry, WhenTheSecurityQueryFailsTheCopyStillUsesSha256) {
    // The capability query passes; the security-method query is refused.
    bmc_staging::staging().script_kobal(38, {0, 1});
    construct();
    EXPECT_EQ(stage(), 0) << debugLog();
    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_THAT(snapshots[0].files.at("input_secupd.xml"), HasSubstr("<Algorithm>SHA256</Algorithm>"));
    EXPECT_THAT(snapshots[0].files.at("input_secupd.xml"), Not(HasSubstr("MD5")));
    finish();
    expectNothingLeft();
}

}  // namespace
