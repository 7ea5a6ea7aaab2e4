// The rollback wrapper's construction and destruction: the library's start-up, initialisation and shutdown as the
// simulated controller sees them, on a fixture host whose udev rule folders are scratch folders.
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/scsi_sim/scsi_sim.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_Trako/udev_hal.h"
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using zpkg_test::CommandCall;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::SleepRecorder;

namespace {

using Bytes = std::vector<uint8_t>;
// A request as the test names it: command and data bytes (for 0xA2 from the sub-command on). Requests carry zeros up
// to their length; trailing zeros are left out on both sides of a comparison.
using Sent = std::pair<uint8_t, Bytes>;

Sent S(uint8_t command, Bytes data) {
    while (!data.empty() && data.back() == 0) data.pop_back();
    return {command, std::move(data)};
}

const char* const kRuleFiles[] = {SecUpdUsbRules, SecUpdZorvRules};
constexpr uint8_t kH0 = bmc_kobal::kDefaultHandle & 0xFF;
constexpr uint8_t kH1 = bmc_kobal::kDefaultHandle >> 8;

void sigintDisposition(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

bool sigintIgnored() {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

class RollbackWrapper : public TrakoFixture {
protected:
    explicit RollbackWrapper(std::optional<std::string> release = std::nullopt)
        : host_(root_, std::move(release), std::string("Linux")) {
        bmc_kobal::kobal_store().reset(store_.path());
        zpkg_test::ScsiSim::instance().reset();
        kobal_disks::kobal_disks().reset(root_.path(), store_.path());
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
        std::filesystem::create_directories(root_.path() + RHatUdevLibDir);
        for (const char* file : kRuleFiles) {
            std::filesystem::copy_file(std::string(ZPKG_TRAKO_UDEV_DIR) + "/" + file, work_ / file);
        }
        // The rule files are really copied into the fixture host; every other command is only recorded.
        runner_.respond([](const CommandCall& call) {
            if (call.text.rfind("cp -fH ", 0) == 0 || call.text.rfind("chmod 755 ", 0) == 0) {
                return CSystemCommandRunner().RunShell(call.text);
            }
            return 0;
        });
        enableDebugLog();
        sigintDisposition(SIG_DFL);
        CLinuxImpl::bUSBDriverLoadedByQulm = false;
    }
    ~RollbackWrapper() override {
        sigintDisposition(SIG_DFL);
        CLinuxImpl::bUSBDriverLoadedByQulm = false;
        CLinuxImpl::bUSBBlocklistCheckDone = false;
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
    }

    // The requests the controller received since `from`, as (command, data).
    static std::vector<Sent> sent(size_t from = 0) {
        std::vector<Sent> out;
        const auto journal = bmc_staging::staging().journal();
        for (size_t i = from; i < journal.size(); ++i) out.push_back(S(journal[i].cmd, journal[i].data));
        return out;
    }
    bool ruleFileInstalled(const char* file) const {
        return zpkg_test::exists(root_.path() + RHatUdevLibDir + file);
    }
    // Constructs the wrapper; the number it threw, if any.
    std::optional<unsigned> construct() {
        try {
            wrapper_ = std::make_unique<UpdRollbackWrapper>();
        } catch (unsigned char number) {
            return number;
        }
        return std::nullopt;
    }

    zpkg_test::ScratchDir store_;
    zpkg_test::ScratchDir root_;
    zpkg_test::FixtureHost host_;
    std::unique_ptr<UpdRollbackWrapper> wrapper_;
};

TEST_F(RollbackWrapper, OnAQuorvinControllerItOpensTheSessionAndCleansUpAndItsDestructionEndsIt) {
    bmc_kobal::kobal_store().set_static_slot(0, "KOV022");
    ASSERT_EQ(construct(), std::nullopt);

    EXPECT_THAT(sent(), ElementsAre(S(0xAD, {0x00}), S(0xBD, {}), S(0xAD, {0x00}), S(0xAE, {0x00}),
                                    S(0xA2, {0x12, 0x02, 0xB0, 0x04}), S(0xA2, {0x03, kH0, kH1}),
                                    S(0xA2, {0x04, kH0, kH1, 0x00, 0x00}),
                                    S(0xA2, {0x06, kH0, kH1, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}),
                                    S(0xA2, {0x03, kH0, kH1})));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Kobal Session Handle(17, 5a)\n"));
    EXPECT_THAT(log, HasSubstr(": Secure Kobal initialized successfully\n"));
    EXPECT_THAT(log, HasSubstr(": secureKobalInit dynamic parition doesn't exists.\n"));
    for (const char* file : kRuleFiles) EXPECT_TRUE(ruleFileInstalled(file)) << file;
    EXPECT_TRUE(wrapper_->m_bReady);
    EXPECT_EQ(wrapper_->m_rollbackMethod, 0);
    EXPECT_EQ(wrapper_->m_maxPayloadSize, 306184192u);
    EXPECT_EQ(kobalPartInfo[22].isPresent, 1);
    EXPECT_TRUE(sigintIgnored());

    // This run loaded the USB storage driver: the shutdown unloads it, once.
    CLinuxImpl::bUSBDriverLoadedByQulm = true;
    const size_t mark = bmc_staging::staging().journal().size();
    const size_t commands = runner_.texts().size();
    wrapper_.reset();
    EXPECT_THAT(sent(mark), ElementsAre(S(0xA2, {0x01, kH0, kH1})));
    EXPECT_EQ(pWexoIPMILibHandle, nullptr);
    EXPECT_EQ(bmc_sim::controller().open_descriptors(), 0u);
    for (const char* file : kRuleFiles) EXPECT_FALSE(ruleFileInstalled(file)) << file;
    std::vector<std::string> after = runner_.texts();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(commands));
    EXPECT_EQ(std::count(after.begin(), after.end(), "rmmod usb_storage  > /dev/null 2>&1"), 1);
    EXPECT_TRUE(sigintIgnored()) << "SIGINT stays ignored for the rest of the process";
    EXPECT_FALSE(bmc_kobal::kobal_store().session_open());
}

// The start-up keeps an interrupt from ending the process mid-session, but never by replacing a handler the host
// program installed: the device module records a Ctrl-C and ends on it once its end steps are done, and a SIGINT
// ignored in its place would be lost (the module would exit 0 as if never stopped). An interrupt the program was
// started with ignored stays ignored.
volatile sig_atomic_t g_hostInterrupts = 0;
void hostRecordsInterrupt(int) { g_hostInterrupts = g_hostInterrupts + 1; }

struct InterruptCase {
    const char* name;
    void (*before)(int);
    void (*after)(int);
    int interruptsRecorded;  // by the host's handler, for a SIGINT raised during the session
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class RollbackWrapperInterrupt : public RollbackWrapper, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(RollbackWrapperInterrupt, TheSessionIsNotEndedBySigintAndAHostHandlerStaysInPlace) {
    const InterruptCase& c = GetParam();
    g_hostInterrupts = 0;
    sigintDisposition(c.before);
    bmc_kobal::kobal_store().set_static_slot(0, "KOV022");
    ASSERT_EQ(construct(), std::nullopt);
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, c.after);
    // Reaches the host's handler, or nothing, but never ends the test process.
    ::raise(SIGINT);
    EXPECT_EQ(g_hostInterrupts, c.interruptsRecorded);
    wrapper_.reset();
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, c.after);
    EXPECT_THAT(debugLog(), HasSubstr(": Inside CSignalHandler::setupSignalHandlers()\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, RollbackWrapperInterrupt,
    ::testing::Values(InterruptCase{"DefaultBecomesIgnored", SIG_DFL, SIG_IGN, 0},
                      InterruptCase{"HostHandlerStays", hostRecordsInterrupt, hostRecordsInterrupt, 1},
                      InterruptCase{"InheritedIgnoreStays", SIG_IGN, SIG_IGN, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A shutdown step that throws is logged and skips none of the later ones: here the udev reload of the rule files'
// removal and then the USB storage unload both meet a command runner that throws.
TEST_F(RollbackWrapper, AShutdownStepThatThrowsLeavesTheLaterStepsToRun) {
    ASSERT_EQ(construct(), std::nullopt);
    zpkg_test::write_file(root_.path() + UdevAdmTool, "");
    runner_.respond([](const CommandCall& call) -> int { throw std::runtime_error("cannot run " + call.text); });
    CLinuxImpl::bUSBDriverLoadedByQulm = true;
    const size_t mark = bmc_staging::staging().journal().size();
    const size_t commands = runner_.texts().size();
    wrapper_.reset();

    EXPECT_THAT(sent(mark), ElementsAre(S(0xA2, {0x01, kH0, kH1})));
    EXPECT_FALSE(bmc_kobal::kobal_store().session_open());
    EXPECT_EQ(pWexoIPMILibHandle, nullptr);
    for (const char* file : kRuleFiles) EXPECT_FALSE(ruleFileInstalled(file)) << file;
    std::vector<std::string> after = runner_.texts();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(commands));
    EXPECT_THAT(after, ElementsAre(root_.path() + UdevAdmTool + " control --reload-rules > /dev/null 2>&1",
                                   "rmmod usb_storage  > /dev/null 2>&1"))
        << "the unload still ran after the reload threw";
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": secureKobal::~secureKobal() caught excepton occured \n"), 2u);
}

TEST_F(RollbackWrapper, ATarselServerNeedsNoSession) {
    bmc_kobal::kobal_store().set_generation_code(0x60);
    ASSERT_EQ(construct(), std::nullopt);
    EXPECT_THAT(sent(), ElementsAre(S(0xAD, {0x00}), S(0xBD, {})));
    EXPECT_THAT(debugLog(), HasSubstr(": INFO - This is >Tarsel server. SecureKobal IPMI calls are not supported.\n"));
    EXPECT_EQ(wrapper_->m_maxPayloadSize, 0u);
    const size_t mark = bmc_staging::staging().journal().size();
    wrapper_.reset();
    EXPECT_THAT(sent(mark), IsEmpty());
}

struct ThrowCase {
    const char* name;
    std::function<void()> setUp;
    unsigned thrown;
    std::vector<std::string> lines;
    bool rulesInstalled;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class RollbackWrapperThrows : public RollbackWrapper, public ::testing::WithParamInterface<ThrowCase> {
protected:
    RollbackWrapperThrows()
        : RollbackWrapper(std::string(GetParam().name) == std::string("UsbArbitratorOnEsx")
                              ? std::optional<std::string>("VMware ESX 4.1.0 (Kinkaid)\n")
                              : std::nullopt) {}
};

TEST_P(RollbackWrapperThrows, ThrowsTheStagingNumberAndLogsWhy) {
    const ThrowCase& c = GetParam();
    c.setUp();
    EXPECT_EQ(construct(), std::optional<unsigned>(c.thrown));
    const std::string log = debugLog();
    for (const std::string& line : c.lines) EXPECT_THAT(log, HasSubstr(line));
    for (const char* file : kRuleFiles) EXPECT_EQ(ruleFileInstalled(file), c.rulesInstalled) << file;
    // What the failed construction set up was shut down again.
    EXPECT_EQ(pWexoIPMILibHandle, nullptr);
    EXPECT_FALSE(bmc_kobal::kobal_store().session_open());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RollbackWrapperThrows,
    ::testing::Values(
        ThrowCase{"NoIpmiDevice", [] { bmc_sim::controller().set_nodes({}); }, 46,
                  {": Loading or Intialization of Wexo IPMI Library Failed\n",
                   ": TRAKO Library initialization failed\n", ": Could not create Secure Kobal object\n"},
                  false},
        ThrowCase{"NoKobal", [] { bmc_staging::staging().script(0x30, 0xAD, {1, 1}); }, 20,
                  {": There is no kobal present on this system.\n"}, false},
        ThrowCase{"KobalTypeByteThree", [] { bmc_kobal::kobal_store().set_kobal_type(3); }, 0,
                  {" Error in Update Rollback Wrapper Constructor Could not initialize Secure Kobal error code 0\n"},
                  false},
        ThrowCase{"KobalDisabled", [] { bmc_kobal::kobal_store().set_access_state(1); }, 55,
                  {": Kobal is disabled.\n",
                   ":  Error in Update Rollback Wrapper Constructor Could not initialize Secure Kobal error code 55\n"},
                  false},
        ThrowCase{"UsbArbitratorOnEsx", [] {}, 56, {": usbarbitrator serice is running.. please stop it\n"}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(RollbackWrapper, ASessionRefusedThirtySixTimesThrows63) {
    bmc_staging::staging().script_kobal(0x12, std::vector<uint8_t>(36, 1));
    bmc_staging::staging().script_kobal(0x00, std::vector<uint8_t>(36, 1));
    EXPECT_EQ(construct(), std::optional<unsigned>(63));
    std::vector<uint8_t> begins;
    for (const auto& entry : bmc_staging::staging().journal()) {
        if (entry.cmd == 0xA2 && (entry.sub() == 0x12 || entry.sub() == 0x00)) begins.push_back(entry.sub());
    }
    ASSERT_EQ(begins.size(), 72u);
    for (size_t i = 0; i < begins.size(); ++i) EXPECT_EQ(begins[i], i % 2 == 0 ? 0x12 : 0x00) << i;
    EXPECT_EQ(SleepRecorder::waits_ms(), std::vector<uint64_t>(36, 2000));
    EXPECT_THAT(debugLog(), HasSubstr(": Begin Kobal Session Failed.\n"));
}

TEST_F(RollbackWrapper, ADropBoxAnEarlierRunLeftIsDeleted) {
    bmc_kobal::kobal_store().set_dynamic_slot(2, "SECUPD");
    ASSERT_EQ(construct(), std::nullopt);
    const std::vector<Sent> requests = sent();
    const auto query = std::find(requests.begin(), requests.end(), S(0xA2, {0x04, kH0, kH1, 0x80, 0x02}));
    ASSERT_NE(query, requests.end());
    EXPECT_NE(std::find(query, requests.end(), S(0xA2, {0x08, kH0, kH1, 0x00, 0x04})), requests.end())
        << "the drop box is deleted after its slot was asked about";
    EXPECT_THAT(debugLog(), HasSubstr(": secureKobalInit some dynamic paritions exists.\n"));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
}

// Something of an earlier run's drop box is still mounted at start-up: its own mount that the host cannot let go of,
// a mount of the same disk somewhere else, its own mount with something else mounted over it, or a container's
// mount of it that no mount table here shows. The start-up sends no detach and deletes no drop box under the mount,
// and the library does not become ready (23).
struct StandingAtStartUpCase {
    const char* name;
    const char* folder;  // where the drop box's disk is mounted, below the host root
    bool unmountRefused;  // the host cannot let go of the mount
    bool mountedOver;     // something else is mounted over it
    const char* logged;   // the line that names the mount, before its folder (the disk for a container's)
    bool inAContainer = false;  // the mount is bound into a container and taken off here
};

void PrintTo(const StandingAtStartUpCase& c, std::ostream* os) { *os << c.name; }

class StandingAtStartUp : public RollbackWrapper, public ::testing::WithParamInterface<StandingAtStartUpCase> {};

TEST_P(StandingAtStartUp, NothingIsDetachedOrDeletedUnderTheMount) {
    const StandingAtStartUpCase& c = GetParam();
    if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    bmc_kobal::kobal_store().set_dynamic_slot(2, "SECUPD");
    ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(2));
    const std::string link = root_.path() + "/dev/seckovupd-SECUPD";
    std::filesystem::create_symlink(kobal_disks::kobal_disks().attached().at(0).node, link);
    const std::string folder = root_.path() + c.folder;
    std::filesystem::create_directories(folder);
    ASSERT_EQ(kobal_disks::kobal_disks().mount(link.c_str(), folder.c_str(), "vfat", 0, "shortname=mixed"), 0);
    zpkg_test::ScratchDir over;
    if (c.mountedOver) {
        ASSERT_TRUE(kobal_disks::kobal_disks().mount_again(over.path(), folder));
    }
    if (c.unmountRefused) kobal_disks::kobal_disks().fail_unmounts({EPERM});
    std::string named = std::filesystem::canonical(folder).string();
    std::optional<zpkg_test::MountNamespaceHolder> container;
    if (c.inAContainer) {
        const std::string inside = root_.path() + "/container/data";
        std::filesystem::create_directories(inside);
        container.emplace(std::vector{std::pair{folder, inside}});
        if (container->why()) GTEST_SKIP() << "no other mount namespace: " << *container->why();
        ASSERT_EQ(kobal_disks::kobal_disks().umount2(folder.c_str(), 0), 0);
        named = kobal_disks::kobal_disks().attached().at(0).node + " (SECUPD)";
    }

    EXPECT_EQ(construct(), std::optional<unsigned>(23));
    for (const Sent& request : sent()) {
        const bool detachOrDelete = request.first == 0xA2 && !request.second.empty() &&
                                    (request.second[0] == 0x06 || request.second[0] == 0x08);
        EXPECT_FALSE(detachOrDelete) << "sub-command " << unsigned{request.second[0]};
    }
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), Not(IsEmpty()));
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), Not(IsEmpty()));
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(std::string(": ") + c.logged + named + "\n"));
    EXPECT_THAT(log, HasSubstr(": secureKobalInit could not detach what an earlier run left; nothing deleted\n"));
    EXPECT_FALSE(bmc_kobal::kobal_store().session_open()) << "the failed construction ended the session";
    kobal_disks::kobal_disks().unmount_all();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandingAtStartUp,
    ::testing::Values(
        StandingAtStartUpCase{"ALeftOverMountThatStays", "/tmp/SECUPD.Ab12Cd", true, false,
                              "Left-over mount folder still mounted: "},
        StandingAtStartUpCase{"AMountElsewhere", "/mnt/other", false, false, "Still mounted on "},
        StandingAtStartUpCase{"ALeftOverMountUnderAnother", "/tmp/SECUPD.Ab12Cd", false, true, "Still mounted on "},
        StandingAtStartUpCase{"AContainersMount", "/mnt/other", false, false, "Still in use: ", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The drop box an earlier run left becomes held between the start-up's detach and its deletion: the controller
// attaches it on its own and a container mounts it. Its deletion is refused (23) though deleteDynPartWithName
// reports the session open; the start-up reads the refusal and does not become ready, rather than begin a copy
// beside a drop box it could not remove.
TEST_F(RollbackWrapper, ADropBoxHeldWhenTheStartUpDeletesItKeepsTheLibraryFromBecomingReady) {
    if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    bmc_kobal::kobal_store().set_dynamic_slot(2, "SECUPD");
    std::optional<zpkg_test::MountNamespaceHolder> container;
    std::string disk;
    // The query of the drop box's slot, which comes right before its deletion.
    bmc_staging::staging().before_kobal(KOBAL_GET_PARTITION_INFO, [&](const bmc_sim::Request& request) {
        if (container || request.data.size() < 4 || request.data[3] != 0x80) return;
        ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(2));
        disk = kobal_disks::kobal_disks().attached().at(0).node;
        const std::string folder = root_.path() + "/mnt/other";
        const std::string inside = root_.path() + "/container/data";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(inside);
        ASSERT_EQ(kobal_disks::kobal_disks().mount(disk.c_str(), folder.c_str(), "vfat", 0, "shortname=mixed"), 0);
        container.emplace(std::vector{std::pair{folder, inside}});
        ASSERT_EQ(kobal_disks::kobal_disks().umount2(folder.c_str(), 0), 0);
    });
    if (const auto why = zpkg_test::MountNamespaceHolder().why()) GTEST_SKIP() << "no other mount namespace: " << *why;

    EXPECT_EQ(construct(), std::optional<unsigned>(23));
    ASSERT_TRUE(container.has_value());
    for (const Sent& request : sent()) {
        EXPECT_FALSE(request.first == 0xA2 && !request.second.empty() && request.second[0] == 0x08) << "a deletion";
    }
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), Not(IsEmpty()));
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": The drop box is still in use: " + disk + " (SECUPD): it is not deleted\n"));
    EXPECT_THAT(log, HasSubstr(": deleteDynPartWithName DeleteDropBox failed\n"));
    EXPECT_THAT(log, HasSubstr(": secureKobalInit could not delete the drop box an earlier run left: the host still "
                               "holds it\n"));
    container.reset();
    kobal_disks::kobal_disks().unmount_all();
}

// A controller that refuses the detach of every slot while the host holds nothing of the staging storage mounted
// leaves no hazard behind: the refusal is logged and the start-up goes on, run after run, a drop box left by an
// earlier run deleted all the same. Only a mount that still stands fails the start-up (above).
struct RefusedDetachCase {
    const char* name;
    bool leftOverDropBox;
    bool leftOverMount;  // the earlier run's drop box was left mounted; the host lets go of it now
};

void PrintTo(const RefusedDetachCase& c, std::ostream* os) { *os << c.name; }

class RefusedDetachAtStartUp : public RollbackWrapper, public ::testing::WithParamInterface<RefusedDetachCase> {};

TEST_P(RefusedDetachAtStartUp, IsLoggedAndTheStartUpGoesOnWhileNothingIsMounted) {
    const RefusedDetachCase& c = GetParam();
    if (c.leftOverMount) {
        if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    }
    constexpr int kRuns = 3;
    bmc_staging::staging().script_kobal(KOBAL_DETACH_PARTITIONS, std::vector<uint8_t>(kRuns, bmc_kobal::kRefused));
    std::string folder;
    if (c.leftOverDropBox) {
        bmc_kobal::kobal_store().set_dynamic_slot(2, "SECUPD");
        ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(2));
    }
    if (c.leftOverMount) {
        const std::string link = root_.path() + "/dev/seckovupd-SECUPD";
        std::filesystem::create_symlink(kobal_disks::kobal_disks().attached().at(0).node, link);
        folder = root_.path() + "/tmp/SECUPD.Ab12Cd";
        std::filesystem::create_directories(folder);
        ASSERT_EQ(kobal_disks::kobal_disks().mount(link.c_str(), folder.c_str(), "vfat", 0, "shortname=mixed"), 0);
    }

    for (int run = 1; run <= kRuns; ++run) {
        const size_t mark = bmc_staging::staging().journal().size();
        ASSERT_EQ(construct(), std::nullopt) << "run " << run << "\n" << debugLog();
        EXPECT_TRUE(wrapper_->m_bReady);
        EXPECT_TRUE(wrapper_->IsSessionActive());
        EXPECT_THAT(sent(mark), Contains(S(0xA2, {0x06, kH0, kH1, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF})));
        wrapper_.reset();
    }
    const std::string log = debugLog();
    EXPECT_EQ(zpkg_test::count_of(log, ": secureKobalInit: the controller refused to detach every slot; nothing is "
                                       "mounted, so the start-up goes on\n"),
              static_cast<size_t>(kRuns));
    EXPECT_THAT(log, Not(HasSubstr("could not detach what an earlier run left")));
    if (c.leftOverMount) {
        EXPECT_THAT(log, HasSubstr(": Unmounting a mount folder an earlier run left behind: " + folder + "\n"));
        EXPECT_FALSE(zpkg_test::exists(folder));
    }
    // The drop box the first run found is deleted by it: no detach took it from under a mount, none stands.
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDetachAtStartUp,
                         ::testing::Values(RefusedDetachCase{"NothingLeft", false, false},
                                           RefusedDetachCase{"ADropBoxLeft", true, false},
                                           RefusedDetachCase{"ADropBoxLeftMountedThatComesOff", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RollbackWrapper, ThePayloadLimitFollowsTheGeneration) {
    bmc_kobal::kobal_store().set_generation_code(0x05);
    ASSERT_EQ(construct(), std::nullopt);
    EXPECT_EQ(wrapper_->m_maxPayloadSize, 30408704u);
}

TEST_F(RollbackWrapper, AFailedGenerationRequestCountsAsTheOldestGeneration) {
    bmc_staging::staging().script(0x30, 0xBD, {1});
    ASSERT_EQ(construct(), std::nullopt);
    EXPECT_EQ(GenerationType, 0);
    EXPECT_EQ(wrapper_->m_maxPayloadSize, 30408704u);
    EXPECT_TRUE(bmc_kobal::kobal_store().session_open());
}

}  // namespace
