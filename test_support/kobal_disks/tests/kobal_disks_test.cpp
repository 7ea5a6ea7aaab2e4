// The simulated staging disks against what the kernel and a controller that honours the host's removal lock do:
// what holds a disk, as the exclusive open of its node tells it and as a detach request meets it. Driven with raw
// Kobal requests through the IPMI library and the simulation's own mount calls, in this test process's private mount
// namespace (skipped, with the reason, where there is none).
#include "test_support/kobal_disks/kobal_disks.h"

#include "test_support/bmc_kobal/kobal_store.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/scratch_dir.h"
#include "test_support/scsi_sim/scsi_sim.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

constexpr uint8_t kH0 = bmc_kobal::kDefaultHandle & 0xFF;
constexpr uint8_t kH1 = bmc_kobal::kDefaultHandle >> 8;

class KobalDisksSim : public ::testing::Test {
protected:
    KobalDisksSim() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        bmc_staging::staging().reset();
        bmc_kobal::kobal_store().reset(store_.path());
        zpkg_test::ScsiSim::instance().reset();
        kobal_disks::kobal_disks().reset(host_.path(), store_.path());
        EXPECT_EQ(library_.Initialize(&kConfiguration), 0u);
    }
    ~KobalDisksSim() override {
        if (!previousCwd_.empty() && ::chdir(previousCwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back";
        holder_.reset();
        kobal_disks::kobal_disks().unmount_all();
        zpkg_test::ScsiSim::instance().reset();
        library_.Release();
    }

    void SetUp() override {
        if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
        // The drop box of slot 0, attached and mounted as the library mounts it, a file in it.
        ASSERT_EQ(kobal({18, 0, 2, 0xB0, 0x04}), 0) << "session";
        bmc_kobal::kobal_store().set_dynamic_slot(0, "SECUPD");
        ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
        disk_ = kobal_disks::kobal_disks().attached().at(0);
        folder_ = std::filesystem::weakly_canonical(host_.path() + "/tmp/SECUPD.Ab12Cd").string();
        std::filesystem::create_directories(folder_);
        ASSERT_EQ(kobal_disks::kobal_disks().mount(disk_.node.c_str(), folder_.c_str(), "vfat", MS_NOSUID,
                                                   "shortname=mixed,uid=0,gid=0,umask=077"),
                  0)
            << std::strerror(errno);
        zpkg_test::write_file(file(), "in use");
    }

    // The completion code of a raw Kobal request.
    uint8_t kobal(std::initializer_list<uint8_t> data) {
        _WexoIPMICommandData record{};
        record.RequestBuffer[0] = 0x30;
        record.RequestBuffer[1] = 0xA2;
        size_t i = 2;
        for (uint8_t byte : data) record.RequestBuffer[i++] = byte;
        record.RequestLength = static_cast<uint32_t>(i);
        EXPECT_EQ(library_.IPMIRequest(&record), 0u);
        return record.ResponseBuffer[2];
    }
    // DetachPartitions naming the drop box of slot 0.
    uint8_t detach() { return kobal({6, kH0, kH1, 0, 0, 0, 0, 0, 0x01, 0, 0}); }
    // DeleteDynamicPartition naming the drop box of slot 0.
    uint8_t deletion() { return kobal({8, kH0, kH1, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); }

    std::string file() const { return folder_ + "/open.txt"; }
    // Takes the mount off (at once, or lazily) and removes its folder, as the library's detach does.
    void unmountAndRemove(int flags = 0) {
        ASSERT_EQ(kobal_disks::kobal_disks().umount2(folder_.c_str(), flags), 0) << std::strerror(errno);
        ASSERT_EQ(::rmdir(folder_.c_str()), 0) << std::strerror(errno);
    }
    // The disk's node goes elsewhere, with another file in its place when `replaced`.
    void moveTheNode(bool replaced) {
        std::filesystem::rename(disk_.node, disk_.node + ".moved");
        if (replaced) zpkg_test::write_file(disk_.node, "not the disk");
    }

    static constexpr _WexoIPMIConfiguration kConfiguration = {60, 5, 5, 50, 0, 0};
    zpkg_test::ScratchDir host_;
    zpkg_test::ScratchDir store_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    WexoIPMIInterfaceImpl library_;
    kobal_disks::Disk disk_;
    std::string folder_;
    sysio::UniqueFd open_;
    std::optional<zpkg_test::MountNamespaceHolder> holder_;
    std::string previousCwd_;
};

// What holds the disk, and what the kernel then answers the exclusive open of its node: EBUSY while any mount of it
// lives, in any mount namespace and whether or not a tree still shows it, or the node is so opened already;
// otherwise a descriptor of the node, when the node is the disk's. The shared open that reads its label is never
// busy. A controller whose disks honour the lock Linux sets on a removable disk opened by the host refuses to detach
// a held disk, and notes the request; a deletion of the attached drop box, which takes its disk away as well, alike.
struct HoldCase {
    const char* name;
    std::function<void(class WhatHoldsADisk&)> hold;
    int claimError;            // 0: the open succeeds
    const char* noted;         // in mounted_at_detach, or the whole text in locked_at_detach; null: nothing
    bool locked = false;       // noted in locked_at_detach: the host holds the node open
    bool deletes = false;      // the request is the drop box's deletion, not its detach
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class WhatHoldsADisk : public KobalDisksSim, public ::testing::WithParamInterface<HoldCase> {
public:
    using KobalDisksSim::disk_;
    using KobalDisksSim::file;
    using KobalDisksSim::folder_;
    using KobalDisksSim::holder_;
    using KobalDisksSim::moveTheNode;
    using KobalDisksSim::open_;
    using KobalDisksSim::previousCwd_;
    using KobalDisksSim::unmountAndRemove;
};

TEST_P(WhatHoldsADisk, IsWhatTheExclusiveOpenAndTheDetachMeet) {
    const HoldCase& c = GetParam();
    c.hold(*this);
    if (holder_ && holder_->why()) GTEST_SKIP() << "no other mount namespace: " << *holder_->why();

    sysio::UniqueFd claim(kobal_disks::kobal_disks().claim(disk_.node.c_str(), 8, disk_.minor));
    const int error = claim.valid() ? 0 : errno;
    EXPECT_EQ(error, c.claimError) << std::strerror(error);
    // A claim that was granted holds the disk itself: it goes before the detach.
    claim.reset();
    sysio::UniqueFd shared(kobal_disks::kobal_disks().open_for_label(disk_.node.c_str(), 8, disk_.minor));
    const int sharedError = shared.valid() ? 0 : errno;
    EXPECT_EQ(sharedError, c.claimError == EBUSY ? 0 : c.claimError) << std::strerror(sharedError);
    shared.reset();

    const bool refused = c.noted != nullptr;
    EXPECT_EQ(c.deletes ? deletion() : detach(), refused ? bmc_kobal::kRefused : 0);
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), SizeIs(refused ? 1u : 0u));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), SizeIs(c.deletes && !refused ? 0u : 1u));
    // A deleted drop box's content goes with it; the controller takes a detached one's.
    EXPECT_THAT(kobal_disks::kobal_disks().snapshots(), SizeIs(c.deletes || refused ? 0u : 1u));
    const std::vector<std::string> mounted = kobal_disks::kobal_disks().mounted_at_detach();
    const std::vector<std::string> locked = kobal_disks::kobal_disks().locked_at_detach();
    if (!refused) {
        EXPECT_THAT(mounted, IsEmpty());
        EXPECT_THAT(locked, IsEmpty());
        return;
    }
    if (c.locked) {
        EXPECT_THAT(locked, ElementsAre(c.noted));
        EXPECT_THAT(mounted, IsEmpty());
    } else {
        ASSERT_THAT(mounted, SizeIs(1u));
        EXPECT_THAT(mounted[0], HasSubstr(c.noted));
        EXPECT_THAT(locked, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatHoldsADisk,
    ::testing::Values(
        HoldCase{"Nothing", [](WhatHoldsADisk& t) { t.unmountAndRemove(); }, 0, nullptr},
        HoldCase{"ItsMount", [](WhatHoldsADisk&) {}, EBUSY, "SECUPD on "},
        HoldCase{"ItsMountAtItsDeletion", [](WhatHoldsADisk&) {}, EBUSY, "SECUPD on ", false, true},
        HoldCase{"NothingAtItsDeletion", [](WhatHoldsADisk& t) { t.unmountAndRemove(); }, 0, nullptr, false, true},
        HoldCase{"AFileInAMountUnmountedLazily",
                 [](WhatHoldsADisk& t) {
                     t.open_ = sysio::UniqueFd(::open(t.file().c_str(), O_RDONLY | O_CLOEXEC));
                     t.unmountAndRemove(MNT_DETACH);
                 },
                 EBUSY, "(a file open in a mount of it unmounted lazily)"},
        HoldCase{"AWorkingFolderInAMountUnmountedLazily",
                 [](WhatHoldsADisk& t) {
                     t.previousCwd_ = std::filesystem::current_path().string();
                     ASSERT_EQ(::chdir(t.folder_.c_str()), 0);
                     ASSERT_EQ(kobal_disks::kobal_disks().umount2(t.folder_.c_str(), MNT_DETACH), 0);
                 },
                 EBUSY, "(its cwd in a mount of it unmounted lazily)"},
        // Taken off here, it stays in the other namespace's tree while its folder stays.
        HoldCase{"ACopyInAnotherMountNamespace",
                 [](WhatHoldsADisk& t) {
                     t.holder_.emplace();
                     if (!t.holder_->why()) {
                         ASSERT_EQ(kobal_disks::kobal_disks().umount2(t.folder_.c_str(), 0), 0);
                     }
                 },
                 EBUSY, " in mount namespace "},
        // Removing the folder here takes the copy out of the other namespace's tree; the open file keeps it alive.
        HoldCase{"AFileInACopyInAnotherMountNamespaceWhoseFolderWasRemoved",
                 [](WhatHoldsADisk& t) {
                     t.holder_.emplace(std::vector<std::pair<std::string, std::string>>{},
                                       std::vector<std::string>{t.file()});
                     if (!t.holder_->why()) t.unmountAndRemove();
                 },
                 EBUSY, "(a file open in a copy of its mount in another mount namespace, detached lazily)"},
        HoldCase{"ACopyInAnotherMountNamespaceWhoseFolderWasRemoved",
                 [](WhatHoldsADisk& t) {
                     t.holder_.emplace();
                     if (!t.holder_->why()) t.unmountAndRemove();
                 },
                 0, nullptr},
        HoldCase{"AnExclusiveOpen",
                 [](WhatHoldsADisk& t) {
                     t.unmountAndRemove();
                     t.open_ = sysio::UniqueFd(
                         kobal_disks::kobal_disks().claim(t.disk_.node.c_str(), 8, t.disk_.minor));
                     ASSERT_TRUE(t.open_.valid()) << std::strerror(errno);
                 },
                 EBUSY, "SECUPD opened exclusively", true},
        // As the check that reads its label would leave it, were that open not closed at once.
        HoldCase{"AnOpenToReadItsLabel",
                 [](WhatHoldsADisk& t) {
                     t.unmountAndRemove();
                     t.open_ = sysio::UniqueFd(
                         kobal_disks::kobal_disks().open_for_label(t.disk_.node.c_str(), 8, t.disk_.minor));
                     ASSERT_TRUE(t.open_.valid()) << std::strerror(errno);
                 },
                 0, "SECUPD opened", true},
        HoldCase{"AnotherFileInPlaceOfTheNode",
                 [](WhatHoldsADisk& t) {
                     t.unmountAndRemove();
                     t.moveTheNode(true);
                 },
                 ENOTBLK, nullptr},
        HoldCase{"NoNode",
                 [](WhatHoldsADisk& t) {
                     t.unmountAndRemove();
                     t.moveTheNode(false);
                 },
                 ENOENT, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Both opens ask for the disk by its number and take its node only: another disk's number, or a link to the node,
// is not this disk's node.
TEST_F(KobalDisksSim, TheOpensAreOfTheNodeOfTheDiskOfTheNumberAsked) {
    unmountAndRemove();
    const std::string link = host_.path() + "/dev/seckovupd-SECUPD";
    std::filesystem::create_symlink(disk_.node, link);
    for (const auto open : {&kobal_disks::KobalDisks::claim, &kobal_disks::KobalDisks::open_for_label}) {
        errno = 0;
        EXPECT_EQ((kobal_disks::kobal_disks().*open)(disk_.node.c_str(), 8, disk_.minor + 16), -1);
        EXPECT_EQ(errno, ENOTBLK);
        EXPECT_EQ((kobal_disks::kobal_disks().*open)(disk_.node.c_str(), 9, disk_.minor), -1);
        EXPECT_EQ(errno, ENOTBLK);
        EXPECT_EQ((kobal_disks::kobal_disks().*open)(link.c_str(), 8, disk_.minor), -1);
        EXPECT_EQ(errno, ENOTBLK);
    }
    const sysio::UniqueFd claim(kobal_disks::kobal_disks().claim(disk_.node.c_str(), 8, disk_.minor));
    EXPECT_TRUE(claim.valid()) << std::strerror(errno);
    EXPECT_EQ(kobal_disks::kobal_disks().mount(disk_.node.c_str(), host_.path().c_str(), "vfat", 0, ""), -1);
    EXPECT_EQ(errno, EBUSY) << "no mount of a disk opened exclusively";
}

}  // namespace
