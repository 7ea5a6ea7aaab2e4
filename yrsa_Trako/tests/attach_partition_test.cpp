// Attaching and detaching staging partitions against the simulated controller's disks: the requests on the wire,
// the mounts in this test's own mount namespace, the folders and links on the fixture host, and what is left
// behind when things fail.
#include "test_support/fs_helpers.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/mount_ops.h"
#include "yrsa_Trako/mount_partition.h"
#include "yrsa_Trako/tests/attach_partition_fixture.h"
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::SleepRecorder;

namespace {

using Bytes = std::vector<uint8_t>;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class AttachPartition : public AttachFixture {
protected:
    // The drop box's mount point as the copy operations get it, without the trailing slash.
    std::string dropBoxFolder() {
        char path[1024] = {};
        kobal_->getDynPartDrive(dynDriveName, path);
        std::string folder = path;
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        return folder;
    }
};

TEST_F(AttachPartition, TheDropBoxIsAttachedAndMountedReadWriteOnAFreshFolderOfRoots) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));

    const auto attaches = requests(5);
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].data, (Bytes{0x05, kH0, kH1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(attaches[0].request_length, 13u);

    const std::string folder = dropBoxFolder();
    EXPECT_THAT(folder, MatchesRegex(".*/tmp/SECUPD\\.[A-Za-z0-9]{6}"));
    EXPECT_EQ(folder.rfind(host("/tmp/"), 0), 0u) << folder;
    EXPECT_TRUE(isMountPoint(folder));
    const std::string options = findmnt(folder);
    EXPECT_THAT(options, AllOf(HasSubstr("rw"), HasSubstr("nosuid"), HasSubstr("nodev"), HasSubstr("noexec")));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    // The mounted volume's root as its mount options make it: root's, closed to every other user.
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const auto disks = kobal_disks::kobal_disks().attached();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(std::filesystem::read_symlink(host("/dev/seckovupd-SECUPD")).string(), disks[0].node);
    EXPECT_EQ(kobal_->m_mountedDevice, "/dev/seckovupd-SECUPD");
    const auto mounts = kobal_disks::kobal_disks().mounts();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].source, host("/dev/seckovupd-SECUPD"));
    EXPECT_EQ(mounts[0].fstype, "vfat");
    EXPECT_EQ(mounts[0].data, "shortname=mixed,uid=0,gid=0,umask=077");
    EXPECT_EQ(mounts[0].flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOEXEC));

    const std::string log = debugLog();
    const size_t mounted = log.find("Dynamic Partition Mounted");
    ASSERT_NE(mounted, std::string::npos);
    EXPECT_NE(log.find("AttachPartition succeeded", mounted), std::string::npos);
    ASSERT_FALSE(SleepRecorder::waits_ms().empty());
    EXPECT_EQ(SleepRecorder::waits_ms().back(), 10000u);

    // The folder, the link and the mount are system calls: no command line names the label, the node or a folder.
    EXPECT_THAT(commands(), Each(AllOf(Not(HasSubstr("SECUPD")), Not(HasSubstr("seckovupd")), Not(HasSubstr("/tmp")),
                                       Not(HasSubstr(disks[0].node)))));

    // What the library writes lands in the drop box's storage.
    zpkg_test::write_file(folder + "/input_secupd.xml", "<manifest/>");
    EXPECT_EQ(zpkg_test::read_file(bmc_kobal::kobal_store().dynamic_slot(0)->folder + "/input_secupd.xml"),
              "<manifest/>");
}

TEST_F(AttachPartition, TheMountFolderIsMadeMode700BeforeTheMount) {
    dropBox(0);
    openSession();
    // The first attempt's mounts all fail: its folder must be gone again.
    kobal_disks::kobal_disks().fail_mounts(std::vector<int>(60, EIO));
    struct stat seen {};
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string target = kobal_disks::kobal_disks().mounts().front().target;
    // The failed attempt's folder is gone; the successful one's is mounted.
    EXPECT_FALSE(zpkg_test::exists(target));
    const std::string folder = dropBoxFolder();
    EXPECT_NE(folder, target) << "every mount gets a fresh folder";
    kobal_disks::kobal_disks().unmount_all();
    ASSERT_EQ(::lstat(folder.c_str(), &seen), 0);
    EXPECT_TRUE(S_ISDIR(seen.st_mode));
    EXPECT_EQ(seen.st_mode & 07777, 0700u);
    EXPECT_EQ(seen.st_uid, 0u);
}

TEST_F(AttachPartition, MountsThatFailTwiceAreRetriedWithADetachBetween) {
    dropBox(0);
    openSession();
    kobal_disks::kobal_disks().fail_mounts(std::vector<int>(120, EIO));
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    EXPECT_THAT(attachDetachOrder(), ElementsAre(5, 6, 5, 6, 5));
    for (const auto& detach : requests(6)) {
        EXPECT_EQ(detach.data, (Bytes{0x06, kH0, kH1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
    }
    EXPECT_TRUE(isMountPoint(dropBoxFolder()));
    EXPECT_EQ(countOf(debugLog(), "mountDynPartition did not succeed. Detaching partition and Retrying"), 2u);
    // Each failed mount tried 60 times, one second before every try.
    const std::vector<uint64_t> waits = SleepRecorder::waits_ms();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000u), 121);
}

TEST_F(AttachPartition, EveryMountFailingEndsIn27WithNothingLeftBehind) {
    dropBox(0);
    openSession();
    kobal_disks::kobal_disks().fail_mounts(std::vector<int>(300, EIO));
    EXPECT_FALSE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    EXPECT_EQ(kobal_->getTrakoError(), 27);
    EXPECT_THAT(attachDetachOrder(), ElementsAre(5, 6, 5, 6, 5, 6, 5, 6, 5, 6, 6));
    EXPECT_THAT(tmpEntries(), IsEmpty());
    EXPECT_THAT(deviceLinks(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": mount failed\n"));
}

TEST_F(AttachPartition, DetachingUnmountsRemovesTheFolderAndTheLinksAndKeepsTheDropBoxContent) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string folder = dropBoxFolder();
    zpkg_test::write_file(folder + "/FileChunk1", "chunk");
    ASSERT_EQ(syncAll(folder + "/"), 0);

    ASSERT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_EQ(findmnt(folder), "");
    EXPECT_FALSE(zpkg_test::exists(folder));
    EXPECT_THAT(deviceLinks(), IsEmpty());
    EXPECT_TRUE(kobal_->m_mountedDevice.empty());
    EXPECT_EQ(requests(6).size(), 1u);
    const auto snapshots = kobal_disks::kobal_disks().snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].files, (std::map<std::string, std::string>{{"FileChunk1", "chunk"}}));
    EXPECT_THAT(runner_.texts(), Contains("sync"));
    EXPECT_THAT(commands(), Each(AllOf(Not(HasSubstr("SECUPD")), Not(HasSubstr("seckovupd")), Not(HasSubstr("/tmp")))))
        << "the unmount and the removals are system calls";
    // Not mounted any more: the caller gets the plain path, which nothing was mounted on.
    EXPECT_EQ(dropBoxFolder(), "/tmp/SECUPD");
}

// A detach request makes the controller take the disk away from the host: while the host still holds the partition
// mounted, none may go out. A busy unmount is tried again first.
struct MountedDetachCase {
    const char* name;
    bool dropBox;
    std::vector<int> unmountErrors;  // what the unmount calls answer before they work again
    bool detached;
};

void PrintTo(const MountedDetachCase& c, std::ostream* os) { *os << c.name; }

class DetachWhileMounted : public AttachPartition, public ::testing::WithParamInterface<MountedDetachCase> {
protected:
    std::string label() const { return GetParam().dropBox ? dynDriveName : "KOV022"; }
    // The partition in place on the controller and a session open.
    void partition() {
        if (GetParam().dropBox) {
            dropBox(0);
            openSession();
        } else {
            bmc_kobal::kobal_store().set_static_slot(3, "KOV022");
            openSession();
            ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));
        }
    }
    bool attach() {
        return GetParam().dropBox ? kobal_->AttachPartition(0, dropBoxMask(), 0)
                                  : kobal_->AttachKobalPartition(uint16_t{22});
    }
    bool detach() {
        return GetParam().dropBox ? kobal_->DetachPartition(0, dropBoxMask(), 0, false)
                                  : kobal_->DetachKobalPartition(uint16_t{22});
    }
};

TEST_P(DetachWhileMounted, SendsNoDetachUntilTheHostLetsGo) {
    const MountedDetachCase& c = GetParam();
    const std::string label = this->label();
    partition();
    ASSERT_TRUE(attach());
    const std::string folder = kobal_->mountFolderOf(label);
    ASSERT_TRUE(isMountPoint(folder));
    mark_ = bmc_staging::staging().journal().size();
    kobal_disks::kobal_disks().fail_unmounts(c.unmountErrors);

    EXPECT_EQ(detach(), c.detached);
    EXPECT_EQ(requests(6).size(), c.detached ? 1u : 0u);
    EXPECT_EQ(isMountPoint(folder), !c.detached);
    EXPECT_EQ(kobal_disks::kobal_disks().attached().empty(), c.detached);
    EXPECT_EQ(kobal_->mountFolderOf(label).empty(), c.detached);
    if (!c.dropBox) {
        EXPECT_EQ(kobal_->m_session.partMask & KobalSlotWireMask(3), c.detached ? 0 : KobalSlotWireMask(3));
    }
    if (c.detached) return;
    EXPECT_EQ(kobal_->getTrakoError(), 23);
    EXPECT_THAT(debugLog(), HasSubstr(": The host still holds the partition mounted: no detach request sent\n"));

    // Once the host lets go, the detach goes out.
    EXPECT_TRUE(detach());
    EXPECT_EQ(requests(6).size(), 1u);
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
}

// A partition whose detach was held back is still attached and mounted. Attached again, it is not mounted on a
// second folder (which the next detach would forget, leaving the first mounted under the detach): the standing
// mount is used, and the detach that follows goes out only once nothing of it is mounted any more.
TEST_P(DetachWhileMounted, AnAttachWhileStillMountedUsesThatMount) {
    const MountedDetachCase& c = GetParam();
    partition();
    ASSERT_TRUE(attach());
    const std::string folder = kobal_->mountFolderOf(label());
    kobal_disks::kobal_disks().fail_unmounts(c.unmountErrors);
    ASSERT_EQ(detach(), c.detached);

    ASSERT_TRUE(attach());
    EXPECT_EQ(kobal_disks::kobal_disks().mounts().size(), c.detached ? 2u : 1u);
    if (!c.detached) {
        EXPECT_EQ(kobal_->mountFolderOf(label()), folder);
        EXPECT_THAT(debugLog(), HasSubstr(": Partition still mounted on " + folder + ": that mount is used\n"));
    }
    if (!c.dropBox) {
        EXPECT_EQ(kobalPartInfo[22].mountPoint, kobal_->mountFolderOf(label()) + "/");
    }

    EXPECT_TRUE(detach());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_EQ(requests(6).size(), c.detached ? 2u : 1u);
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_EQ(kobal_->mountFolderOf(label()), "");
    EXPECT_THAT(tmpEntries(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetachWhileMounted,
    ::testing::Values(MountedDetachCase{"StaticBusyForAWhile", false, {EBUSY, EBUSY}, true},
                      MountedDetachCase{"StaticStaysMounted", false, {EPERM}, false},
                      MountedDetachCase{"DropBoxBusyForAWhile", true, {EBUSY, EBUSY}, true},
                      MountedDetachCase{"DropBoxStaysMounted", true, {EPERM}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A drop box whose detach was held back stays attached and mounted. The same label on another partition, or on the
// disk the controller presents after taking the first one back, is not that mount's: it fails with 23 before
// anything is attached or mounted, naming the mount that stands, so that nothing meant for it is written into the
// other one. Once the host lets go, everything is given back.
struct StandingMountCase {
    const char* name;
    unsigned slot;       // the drop box asked for
    bool diskTakenBack;  // the controller took the first drop box back on its own and presents it anew
    bool named;          // the caller names the partition (an attach), or the controller attached it on its own
    const char* why;
};

void PrintTo(const StandingMountCase& c, std::ostream* os) { *os << c.name; }

class AttachOverAStandingMount : public AttachPartition, public ::testing::WithParamInterface<StandingMountCase> {};

TEST_P(AttachOverAStandingMount, FailsWith23BeforeAnythingIsAttachedOrMounted) {
    const StandingMountCase& c = GetParam();
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string folder = kobal_->mountFolderOf(dynDriveName);
    kobal_disks::kobal_disks().fail_unmounts({EPERM});
    ASSERT_FALSE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    if (c.diskTakenBack) {
        kobal_disks::kobal_disks().detach_dynamic(0);
        if (!c.named) {
            ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
        }
    }
    if (c.slot != 0) bmc_kobal::kobal_store().set_dynamic_slot(c.slot, dynDriveName);
    mark_ = bmc_staging::staging().journal().size();

    std::optional<unsigned> thrown;
    try {
        if (c.named) {
            kobal_->AttachPartition(0, KobalSlotWireMask(c.slot), 0);
        } else {
            kobal_->mountDynPartition();
        }
    } catch (unsigned char number) {
        thrown = number;
    }
    EXPECT_EQ(thrown, std::optional<unsigned>(23));
    if (c.named) {
        EXPECT_EQ(kobal_->getTrakoError(), 23);
    }
    EXPECT_THAT(requests(5), IsEmpty());
    EXPECT_EQ(kobal_disks::kobal_disks().mounts().size(), 1u);
    EXPECT_EQ(kobal_->mountFolderOf(dynDriveName), folder);
    EXPECT_TRUE(isMountPoint(folder));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(std::string(": SECUPD is still mounted on ") + folder + " " + c.why + "\n"));
    EXPECT_THAT(log, Not(HasSubstr("USB Blocklisted")));

    ASSERT_TRUE(kobal_->DetachAll());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_THAT(tmpEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AttachOverAStandingMount,
    ::testing::Values(
        StandingMountCase{"AnotherDropBox", 1, false, true, "for another partition: that mount is not used"},
        StandingMountCase{"TheSameDropBoxOnAnotherDisk", 0, true, true,
                          "from a disk that is gone: that mount is not used"},
        StandingMountCase{"ADropBoxTheControllerAttached", 0, true, false, "for another partition: that mount is not used"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttachPartition, AStaticPartitionIsMountedReadOnlyAndItsRowFollowsTheAttachment) {
    bmc_kobal::kobal_store().set_static_slot(3, "KOV022");
    openSession();
    ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));
    zpkg_test::write_file(kobal_disks::kobal_disks().static_folder("KOV022") + "/comp/current/package.xml", "<pkg/>");
    mark_ = bmc_staging::staging().journal().size();

    ASSERT_TRUE(kobal_->AttachKobalPartition(uint16_t{22}));
    const auto attaches = requests(5);
    ASSERT_EQ(attaches.size(), 1u);
    EXPECT_EQ(attaches[0].data, (Bytes{0x05, kH0, kH1, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    const std::string mountPoint = kobalPartInfo[22].mountPoint;
    EXPECT_THAT(mountPoint, MatchesRegex(".*/tmp/KOV022\\.[A-Za-z0-9]{6}/"));
    EXPECT_EQ(kobal_->m_session.partMask & KobalSlotWireMask(3), KobalSlotWireMask(3));
    EXPECT_EQ(zpkg_test::read_file(mountPoint + "comp/current/package.xml"), "<pkg/>");
    EXPECT_THAT(findmnt(mountPoint.substr(0, mountPoint.size() - 1)), HasSubstr("ro"));
    struct stat root {};
    ASSERT_EQ(::lstat(mountPoint.c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 07777, 0700u) << "closed to every other user";
    EXPECT_EQ(kobal_disks::kobal_disks().mounts().back().data, "shortname=mixed,uid=0,gid=0,umask=077");
    std::ofstream out(mountPoint + "new.txt");
    EXPECT_FALSE(out.is_open()) << "a static partition is read-only";
    EXPECT_THAT(debugLog(), HasSubstr(": Partition Mounted\n"));

    ASSERT_TRUE(kobal_->DetachKobalPartition(uint16_t{22}));
    EXPECT_EQ(kobalPartInfo[22].mountPoint, "");
    EXPECT_EQ(kobal_->m_session.partMask & KobalSlotWireMask(3), 0);
    EXPECT_FALSE(zpkg_test::exists(mountPoint));
    EXPECT_THAT(deviceLinks(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Kobal partition got detached.\n"));
}

TEST_F(AttachPartition, PlantedNamesUnderTmpAreNeverTouched) {
    zpkg_test::ScratchDir victim;
    zpkg_test::write_file(victim / "keep.txt", "victim");
    std::filesystem::create_directories(host("/tmp"));
    std::filesystem::create_directory_symlink(victim.path(), host("/tmp/SECUPD"));
    zpkg_test::write_file(host("/tmp/KOV001/keep.txt"), "planted");
    bmc_kobal::kobal_store().set_static_slot(0, "KOV001");
    dropBox(1);
    openSession();
    ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));

    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    zpkg_test::write_file(dropBoxFolder() + "/x", "x");
    ASSERT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    ASSERT_TRUE(kobal_->AttachKobalPartition(uint16_t{1}));
    ASSERT_TRUE(kobal_->DetachAll());

    EXPECT_EQ(std::filesystem::read_symlink(host("/tmp/SECUPD")), victim.path());
    EXPECT_EQ(zpkg_test::read_file(victim / "keep.txt"), "victim");
    EXPECT_FALSE(zpkg_test::exists(victim / "x"));
    EXPECT_EQ(zpkg_test::read_file(host("/tmp/KOV001/keep.txt")), "planted");
    EXPECT_FALSE(isMountPoint(host("/tmp/KOV001")));
    EXPECT_THAT(tmpEntries(), ::testing::UnorderedElementsAre("SECUPD", "KOV001"));
}

TEST_F(AttachPartition, ASymbolicLinkInPlaceOfTmpIsRefused) {
    zpkg_test::ScratchDir elsewhere;
    std::filesystem::remove(host("/tmp"));
    std::filesystem::create_directory_symlink(elsewhere.path(), host("/tmp"));
    dropBox(0);
    openSession();
    EXPECT_FALSE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    EXPECT_EQ(kobal_->getTrakoError(), 27);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_THAT(kobal_disks::kobal_disks().mounts(), IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": mkdir failed\n"));
}

TEST_F(AttachPartition, ABlocklistedUsbStorageDriverThrows65BeforeAnyAttach) {
    runner_.respond_to("grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1",
                       RecordingCommandRunner::exited(1));
    runner_.respond_to("lsmod | grep usb_storage  > /dev/null 2>&1", RecordingCommandRunner::exited(1));
    runner_.respond_to("modprobe usb_storage  > /dev/null 2>&1", RecordingCommandRunner::exited(1));
    dropBox(0);
    openSession();
    try {
        kobal_->AttachPartition(0, dropBoxMask(), 0);
        ADD_FAILURE() << "no exception";
    } catch (unsigned char number) {
        EXPECT_EQ(number, 65);
    }
    EXPECT_EQ(kobal_->getTrakoError(), 65);
    EXPECT_THAT(requests(5), IsEmpty());
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": USB is blocklisted so stop the Qulm update\n"));
    EXPECT_THAT(log, HasSubstr(": USB Blocklisted. Update failure\n"));
    // By index it is thrown on; by name it is stored and reported as false.
    bmc_kobal::kobal_store().set_static_slot(0, "KOV022");
    ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));
    EXPECT_THROW(kobal_->AttachKobalPartition(uint16_t{22}), unsigned char);
    EXPECT_FALSE(kobal_->AttachKobalPartition(std::string("KOV022")));
    EXPECT_EQ(kobal_->getTrakoError(), 65);
    CLinuxImpl::bUSBBlocklistCheckDone = false;
    CLinuxImpl::bUSBDriverNotLoaded = false;
}

// The all-slots detach takes every partition away: while the host still holds one mounted, this run's own or what a
// killed run left, none goes out; once the host lets go, it does.
struct DetachAllCase {
    const char* name;
    bool leftOver;  // a drop box a killed run left mounted, else KOV022 mounted by this object
    std::vector<int> unmountErrors;
};

class DetachAllWhileMounted : public AttachPartition, public ::testing::WithParamInterface<DetachAllCase> {};

TEST_P(DetachAllWhileMounted, SendsNoDetachWhileAMountStands) {
    const DetachAllCase& c = GetParam();
    const bool heldBack = !c.unmountErrors.empty();
    std::string folder;
    if (c.leftOver) {
        dropBox(0);
        ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
        const std::string link = host("/dev/seckovupd-SECUPD");
        std::filesystem::create_symlink(kobal_disks::kobal_disks().attached().at(0).node, link);
        folder = host("/tmp/SECUPD.Ab12Cd");
        std::filesystem::create_directories(folder);
        ASSERT_EQ(kobal_disks::kobal_disks().mount(link.c_str(), folder.c_str(), "vfat", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                                   "shortname=mixed"),
                  0)
            << std::strerror(errno);
        openSession();
    } else {
        bmc_kobal::kobal_store().set_static_slot(3, "KOV022");
        openSession();
        ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));
        ASSERT_TRUE(kobal_->AttachKobalPartition(uint16_t{22}));
        folder = kobal_->mountFolderOf("KOV022");
        mark_ = bmc_staging::staging().journal().size();
    }
    kobal_disks::kobal_disks().fail_unmounts(c.unmountErrors);

    EXPECT_EQ(kobal_->DetachAll(), !heldBack);
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_EQ(requests(6).size(), heldBack ? 0u : 1u);
    EXPECT_EQ(isMountPoint(folder), heldBack);
    if (heldBack) {
        EXPECT_EQ(kobal_->getTrakoError(), 23);
        EXPECT_THAT(kobal_disks::kobal_disks().attached(), Not(IsEmpty()));
        const std::string log = debugLog();
        EXPECT_THAT(log, HasSubstr(c.leftOver ? ": Left-over mount folder still mounted: " + folder + "\n"
                                              : ": Partition still mounted on " + folder + "\n"));
        EXPECT_THAT(log, HasSubstr(": The host still holds the partition mounted: no detach request sent\n"));
        EXPECT_TRUE(kobal_->DetachAll());
        EXPECT_EQ(requests(6).size(), 1u);
        EXPECT_FALSE(isMountPoint(folder));
    }
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    EXPECT_EQ(kobal_->mountFolderOf("KOV022"), "");
    EXPECT_THAT(tmpEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DetachAllWhileMounted,
                         ::testing::Values(DetachAllCase{"LeftOverStaysMounted", true, {EPERM}},
                                           DetachAllCase{"OwnMountComesOffFirst", false, {}},
                                           DetachAllCase{"OwnMountStaysMounted", false, {EPERM}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A partition counts as mounted while any mount of the host comes from its disk, whoever made it and wherever it
// is, or while anything else holds its disk: a file held open in its volume, a mount of it in another mount
// namespace (a container's), a volume of it unmounted lazily under a file still open, none of which the last two
// leave in this namespace's mount table. Then no detach request and no deletion reaches the controller (23, naming
// the mount or the disk). Once the host lets go, they do.
// Beside them, a staging disk whose node is not where the kernel's list of block devices says (moved away, or
// another file in its place: another staging disk's node, as a /dev whose numbering has moved shows it, a character
// device): its label cannot be read, nor can it be opened to tell whether anything holds it. Whatever stands in its
// place is not opened, and another staging disk's label does not name it. It is the partition its model names, and
// it counts as held, mounted here, in a container, or seemingly by nothing.
struct Holder {
    std::string named;         // what the log names: the mount point here, or "<disk node> (<label>)"
    bool mountedHere = true;   // `named` is a mount point of this namespace
    std::function<void()> letGo;  // the host lets go (none: every mount on `named` comes off)
    std::string neverOpened;   // a file that no check may open (none: empty)
};

struct MountElsewhereCase {
    const char* name;
    // Sets the holder up (the session is open).
    std::function<Holder(class DetachUnderAMountElsewhere&)> hold;
};

void PrintTo(const MountElsewhereCase& c, std::ostream* os) { *os << c.name; }

class DetachUnderAMountElsewhere : public AttachPartition, public ::testing::WithParamInterface<MountElsewhereCase> {
public:
    using AttachPartition::dropBox;
    using AttachPartition::dropBoxMask;
    using AttachPartition::dropBoxFolder;
    using AttachPartition::host;
    using AttachPartition::isMountPoint;
    using AttachPartition::kobal_;

    // The drop box of slot 0 as the controller attaches it on its own (as a killed run leaves it), with its
    // device link.
    std::string attachedByTheController() {
        dropBox(0);
        EXPECT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
        const std::string node = kobal_disks::kobal_disks().attached().at(0).node;
        std::filesystem::create_symlink(node, host("/dev/seckovupd-SECUPD"));
        return node;
    }
    std::string mountDisk(const std::string& source, const std::string& folder) {
        std::filesystem::create_directories(folder);
        EXPECT_EQ(kobal_disks::kobal_disks().mount(source.c_str(), folder.c_str(), "vfat", MS_NOSUID | MS_NODEV,
                                                   "shortname=mixed"),
                  0)
            << folder << ": " << std::strerror(errno);
        return folder;
    }
    // The drop box of slot 0 attached and mounted by the library, a file of it held open.
    std::string attachedWithAFileOpen() {
        dropBox(0);
        EXPECT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
        const std::string folder = dropBoxFolder();
        zpkg_test::write_file(folder + "/open.txt", "held");
        open_ = sysio::UniqueFd(::open((folder + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(open_.valid()) << std::strerror(errno);
        return folder;
    }
    // What the held disk is named by.
    static std::string heldDisk() { return kobal_disks::kobal_disks().attached().at(0).node + " (SECUPD)"; }
    // The drop box of slot 0 attached and mounted by the library, and bound into a container until it ends.
    Holder attachedIntoAContainer() {
        dropBox(0);
        EXPECT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
        const std::string inside = host("/container/data");
        std::filesystem::create_directories(inside);
        container_.emplace(std::vector{std::pair{dropBoxFolder(), inside}});
        return Holder{heldDisk(), false, [this] { container_->end(); }};
    }
    // What stands at the name of a disk's node that went elsewhere.
    enum class InPlace { kNothing, kAFile, kAnotherStagingDisksNode, kACharacterDevice };
    // The disk's node goes elsewhere, with `inPlace` at its name; `letGo` brings it back first.
    Holder withoutTheNode(Holder holder, InPlace inPlace = InPlace::kNothing) {
        const std::string node = kobal_disks::kobal_disks().attached().at(0).node;
        std::filesystem::rename(node, node + ".moved");
        switch (inPlace) {
        case InPlace::kNothing:
            break;
        case InPlace::kAFile:
            zpkg_test::write_file(node, "not the disk");
            break;
        case InPlace::kAnotherStagingDisksNode:
            // KOV001, left attached by a killed run; a second name of its node is what a node of its number is here.
            bmc_kobal::kobal_store().set_static_slot(0, "KOV001");
            EXPECT_TRUE(kobal_disks::kobal_disks().attach_static(0));
            std::filesystem::create_hard_link(kobal_disks::kobal_disks().attached().at(1).node, node);
            break;
        case InPlace::kACharacterDevice:
            // The null device, harmless to open, for nothing else tells whether a check opened it.
            EXPECT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
            holder.neverOpened = node;
            break;
        }
        holder.letGo = [node, letGo = std::move(holder.letGo), named = holder.named, here = holder.mountedHere] {
            if (letGo) {
                letGo();
            } else if (here) {
                while (::umount2(named.c_str(), MNT_DETACH) == 0) {
                }
            }
            std::filesystem::rename(node + ".moved", node);
        };
        return holder;
    }

    zpkg_test::ScratchDir unrelated_;
    sysio::UniqueFd open_;
    std::optional<zpkg_test::MountNamespaceHolder> container_;
};

TEST_P(DetachUnderAMountElsewhere, SendsNoDetachAndNoDeletionWhileItStands) {
    openSession();
    Holder holder = GetParam().hold(*this);
    if (container_ && container_->why()) GTEST_SKIP() << "no other mount namespace: " << *container_->why();
    if (holder.mountedHere) {
        holder.named = std::filesystem::canonical(holder.named).string();
        ASSERT_TRUE(isMountPoint(holder.named));
    }
    mark_ = bmc_staging::staging().journal().size();
    sysio::UniqueFd opens;
    if (!holder.neverOpened.empty()) {
        opens = sysio::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_GE(::inotify_add_watch(opens.get(), holder.neverOpened.c_str(), IN_OPEN), 0) << std::strerror(errno);
    }

    EXPECT_FALSE(kobal_->DetachAll());
    EXPECT_EQ(kobal_->getTrakoError(), 23) << debugLog();
    EXPECT_FALSE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    EXPECT_EQ(kobal_->getTrakoError(), 23) << debugLog();
    EXPECT_FALSE(kobal_->DeleteDropBox(0));
    EXPECT_EQ(kobal_->getTrakoError(), 23) << debugLog();
    if (opens.valid()) {
        alignas(inotify_event) char events[4096];
        EXPECT_LE(::read(opens.get(), events, sizeof events), 0) << holder.neverOpened << " was opened";
    }
    EXPECT_THAT(requests(6), IsEmpty());
    EXPECT_THAT(requests(8), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), Not(IsEmpty()));
    EXPECT_THAT(bmc_kobal::kobal_store().dynamic_slots(), Not(IsEmpty()));
    const std::string log = debugLog();
    if (holder.mountedHere) {
        EXPECT_TRUE(isMountPoint(holder.named));
        EXPECT_THAT(log, HasSubstr(": Still mounted on " + holder.named + "\n"));
        EXPECT_THAT(log, HasSubstr(": The drop box is still mounted on " + holder.named + ": it is not deleted\n"));
    } else {
        EXPECT_THAT(log, HasSubstr(": Still in use: " + holder.named + "\n"));
        EXPECT_THAT(log, HasSubstr(": The drop box is still in use: " + holder.named + ": it is not deleted\n"));
    }

    // The host lets go: what stood over the disk and the disk's own mount there come off.
    if (holder.letGo) {
        holder.letGo();
    } else {
        while (::umount2(holder.named.c_str(), MNT_DETACH) == 0) {
        }
    }
    EXPECT_TRUE(kobal_->DetachAll()) << debugLog();
    EXPECT_TRUE(kobal_->DeleteDropBox(0)) << debugLog();
    EXPECT_EQ(requests(6).size(), 1u);
    EXPECT_EQ(requests(8).size(), 1u);
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetachUnderAMountElsewhere,
    ::testing::Values(
        // The library's own mount, and an administrator's second mount of the volume in another folder.
        MountElsewhereCase{"AnotherFolder",
                           [](DetachUnderAMountElsewhere& t) {
                               t.dropBox(0);
                               EXPECT_TRUE(t.kobal_->AttachPartition(0, t.dropBoxMask(), 0));
                               const std::string other = t.host("/mnt/other");
                               EXPECT_TRUE(kobal_disks::kobal_disks().mount_again(t.kobal_->mountFolderOf("SECUPD"), other));
                               return Holder{other};
                           }},
        // Mounted from its node by someone else before the library starts.
        MountElsewhereCase{"AnotherMountAtStartUp",
                           [](DetachUnderAMountElsewhere& t) {
                               return Holder{t.mountDisk(t.attachedByTheController(), t.host("/mnt/other"))};
                           }},
        // A killed run's mount on a folder of the library's naming, with something else mounted over it.
        MountElsewhereCase{"ABindMountOverALeftOver",
                           [](DetachUnderAMountElsewhere& t) {
                               t.attachedByTheController();
                               const std::string left = t.mountDisk(t.host("/dev/seckovupd-SECUPD"), t.host("/tmp/SECUPD.Ab12Cd"));
                               EXPECT_TRUE(kobal_disks::kobal_disks().mount_again(t.unrelated_.path(), left));
                               return Holder{left};
                           }},
        // A program keeps a file of the library's own mount open: every unmount is busy, and the mount stays.
        MountElsewhereCase{"AFileHeldOpen",
                           [](DetachUnderAMountElsewhere& t) {
                               return Holder{t.attachedWithAFileOpen(), true, [&t] { t.open_.reset(); }};
                           }},
        // A container started while the library had the drop box mounted, with the drop box bound into it: its
        // mount, which no mount table here shows, outlives the library's unmount.
        MountElsewhereCase{"AMountInAContainer",
                           [](DetachUnderAMountElsewhere& t) { return t.attachedIntoAContainer(); }},
        // An administrator's lazy unmount of the library's mount while a program keeps a file of it open: the mount
        // table shows nothing, and the volume lives on under the file.
        MountElsewhereCase{"ALazyUnmountUnderAFileHeldOpen",
                           [](DetachUnderAMountElsewhere& t) {
                               const std::string folder = t.attachedWithAFileOpen();
                               int status = -1;
                               zpkg_test::run_tool({"umount", "-l", folder}, &status);
                               EXPECT_EQ(status, 0);
                               EXPECT_FALSE(t.isMountPoint(folder));
                               return Holder{DetachUnderAMountElsewhere::heldDisk(), false, [&t] { t.open_.reset(); }};
                           }},
        // A container started while the library had the drop box mounted, a file open in its copy of that mount:
        // the library's unmount and the removal of its folder take the copy out of the container's tree, and the
        // volume lives on under the file.
        MountElsewhereCase{"AFileOpenInAContainersCopyOfTheMount",
                           [](DetachUnderAMountElsewhere& t) {
                               const std::string folder = t.attachedWithAFileOpen();
                               t.open_.reset();
                               t.container_.emplace(std::vector<std::pair<std::string, std::string>>{},
                                                    std::vector<std::string>{folder + "/open.txt"});
                               return Holder{DetachUnderAMountElsewhere::heldDisk(), false,
                                             [&t] { t.container_->end(); }};
                           }},
        // Mounted from its node by someone else, and the node moved away: the mount table still names the disk.
        MountElsewhereCase{"ANodeMovedAwayUnderAMountHere",
                           [](DetachUnderAMountElsewhere& t) {
                               return t.withoutTheNode(
                                   Holder{t.mountDisk(t.attachedByTheController(), t.host("/mnt/other"))});
                           }},
        MountElsewhereCase{"ANodeMovedAwayUnderAMountInAContainer",
                           [](DetachUnderAMountElsewhere& t) { return t.withoutTheNode(t.attachedIntoAContainer()); }},
        // Nothing may hold it, but nothing can tell.
        MountElsewhereCase{"ANodeMovedAway",
                           [](DetachUnderAMountElsewhere& t) {
                               t.attachedByTheController();
                               return t.withoutTheNode(Holder{DetachUnderAMountElsewhere::heldDisk(), false});
                           }},
        MountElsewhereCase{"AnotherFileInPlaceOfTheNode",
                           [](DetachUnderAMountElsewhere& t) {
                               t.attachedByTheController();
                               return t.withoutTheNode(Holder{DetachUnderAMountElsewhere::heldDisk(), false},
                                                       DetachUnderAMountElsewhere::InPlace::kAFile);
                           }},
        // Its label would name KOV001, which none of the requests but DetachAll's names.
        MountElsewhereCase{"AnotherStagingDisksNodeInPlaceOfTheNode",
                           [](DetachUnderAMountElsewhere& t) {
                               t.attachedByTheController();
                               return t.withoutTheNode(Holder{DetachUnderAMountElsewhere::heldDisk(), false},
                                                       DetachUnderAMountElsewhere::InPlace::kAnotherStagingDisksNode);
                           }},
        MountElsewhereCase{"AnotherStagingDisksNodeInPlaceOfTheNodeUnderAMountHere",
                           [](DetachUnderAMountElsewhere& t) {
                               return t.withoutTheNode(
                                   Holder{t.mountDisk(t.attachedByTheController(), t.host("/mnt/other"))},
                                   DetachUnderAMountElsewhere::InPlace::kAnotherStagingDisksNode);
                           }},
        MountElsewhereCase{"ACharacterDeviceInPlaceOfTheNode",
                           [](DetachUnderAMountElsewhere& t) {
                               t.attachedByTheController();
                               return t.withoutTheNode(Holder{DetachUnderAMountElsewhere::heldDisk(), false},
                                                       DetachUnderAMountElsewhere::InPlace::kACharacterDevice);
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

// The exclusive open that tells whether anything holds a disk is closed before its detach or deletion goes out:
// Linux locks a removable disk against removal at its first open, and the simulated controller, whose disks honour
// that lock, refuses to take away a disk the host holds open. Nothing holds it open at either request.
TEST_F(AttachPartition, NoDiskIsHeldOpenWhenItsDetachOrDeletionGoesOut) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    // At each request, whether the disk could be opened exclusively (0) or why not.
    std::vector<int> openable;
    const auto probe = [&](const bmc_sim::Request&) {
        const kobal_disks::Disk disk = kobal_disks::kobal_disks().attached().at(0);
        const sysio::UniqueFd fd(kobal_disks::kobal_disks().claim(disk.node.c_str(), 8, disk.minor));
        openable.push_back(fd.valid() ? 0 : errno);
    };
    bmc_staging::staging().before_kobal(KOBAL_DETACH_PARTITIONS, probe);
    bmc_staging::staging().before_kobal(KOBAL_DELETE_DYNAMIC_PARTITION, probe);

    EXPECT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false)) << debugLog();
    EXPECT_THAT(kobal_disks::kobal_disks().attached(), IsEmpty());
    // The controller presents the drop box again on its own; its deletion finds it attached.
    ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
    EXPECT_TRUE(kobal_->DeleteDropBox(0)) << debugLog();
    EXPECT_THAT(openable, ElementsAre(0, 0));
    EXPECT_THAT(kobal_disks::kobal_disks().locked_at_detach(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
}

TEST_F(AttachPartition, DetachAllNamesEverySlotOfBothKinds) {
    openSession();
    ASSERT_TRUE(kobal_->DetachAll());
    const auto detaches = requests(6);
    ASSERT_EQ(detaches.size(), 1u);
    EXPECT_EQ(detaches[0].data, (Bytes{0x06, kH0, kH1, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00}));
}

TEST_F(AttachPartition, ADropBoxFolderWithTwoStackedMountsIsFullyUnmounted) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string folder = dropBoxFolder();
    zpkg_test::ScratchDir over;
    ASSERT_EQ(::mount(over.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    EXPECT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    const std::string log = debugLog();
    EXPECT_EQ(countOf(log, ": Umount Successful\n"), 2u);
    EXPECT_THAT(log, HasSubstr(": Umount Error Num = 22\n"));
    EXPECT_LT(log.rfind("Umount Successful"), log.find("Umount Error Num = 22"));
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_FALSE(zpkg_test::exists(folder));
}

// A file held open keeps the volume busy. After 60 tries a second apart the mount stays where the mount table shows
// it: taken out of the tree lazily it would vanish from the table while the volume lived on under the file, and a
// detach would then take the disk from under it. Once the file is closed, the unmount goes through.
TEST_F(AttachPartition, ABusyDropBoxStaysMountedAfterSixtyTries) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string folder = dropBoxFolder();
    zpkg_test::write_file(folder + "/open.txt", "held");
    SleepRecorder::reset();
    const int held = ::open((folder + "/open.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_FALSE(kobal_->unmountDynPartition());
    const std::string log = debugLog();
    EXPECT_EQ(countOf(log, ": Umount Error Num = 16\n"), 60u);
    EXPECT_THAT(log, HasSubstr(": Umount still busy after 60 tries: " + folder + " stays mounted\n"));
    EXPECT_THAT(SleepRecorder::waits_ms(), ElementsAreArray(std::vector<uint64_t>(59, 1000)));
    EXPECT_TRUE(isMountPoint(folder));

    ::close(held);
    EXPECT_TRUE(kobal_->unmountDynPartition());
    EXPECT_FALSE(isMountPoint(folder));
    EXPECT_FALSE(zpkg_test::exists(folder));
}

// A mount that stayed busy through a whole round of tries is tried once more, without waiting, at the next unmount:
// the holder just kept it a minute. Used again by an attach, it gets a whole round again.
TEST_F(AttachPartition, AMountThatStayedBusyIsTriedOnceUntilItIsUsedAgain) {
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const std::string folder = dropBoxFolder();
    kobal_disks::kobal_disks().fail_unmounts(std::vector<int>(200, EBUSY));
    const auto unmountsOf = [&](const auto& call) {
        const size_t before = kobal_disks::kobal_disks().unmounts().size();
        SleepRecorder::reset();
        EXPECT_FALSE(call());
        EXPECT_TRUE(isMountPoint(folder));
        return std::make_pair(kobal_disks::kobal_disks().unmounts().size() - before, SleepRecorder::waits_ms().size());
    };
    const auto unmount = [&] { return kobal_->unmountDynPartition(); };

    EXPECT_EQ(unmountsOf(unmount), std::make_pair(size_t{60}, size_t{59}));
    EXPECT_EQ(unmountsOf(unmount), std::make_pair(size_t{1}, size_t{0}));
    EXPECT_THAT(debugLog(), HasSubstr(": " + folder + " stayed busy through the last round: tried once more\n"));
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    EXPECT_EQ(unmountsOf(unmount), std::make_pair(size_t{60}, size_t{59}));

    kobal_disks::kobal_disks().fail_unmounts({});
    EXPECT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false)) << debugLog();
    EXPECT_FALSE(isMountPoint(folder));
}

// A run killed while a staging disk was mounted leaves the mount on a folder of the library's naming. Whether a
// mount is such a leftover is told by where it is and what the mount table says is mounted there (the FAT volume
// of the label's device link), never by the folder's mode: a volume mounted without a umask shows a 0755 root.
// Mounts of anything else, or elsewhere, are left alone, however alike their paths; those of the staging disk
// hold the detach back, for the disk would go from under them.
TEST_F(AttachPartition, WhatAKilledRunLeftMountedIsFoundByWhereAndWhatIsMounted) {
    struct Umask {
        mode_t previous = ::umask(022);  // a root shell's
        ~Umask() { ::umask(previous); }
    } umask;
    dropBox(0);
    ASSERT_TRUE(kobal_disks::kobal_disks().attach_dynamic(0));
    const std::string link = host("/dev/seckovupd-SECUPD");
    std::filesystem::create_symlink(kobal_disks::kobal_disks().attached().at(0).node, link);
    const auto mountDisk = [&](const std::string& folder) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        // As a run of the library mounted it before the volume got a umask.
        ASSERT_EQ(kobal_disks::kobal_disks().mount(link.c_str(), folder.c_str(), "vfat",
                                                   MS_NOSUID | MS_NODEV | MS_NOEXEC, "shortname=mixed"),
                  0)
            << folder << ": " << std::strerror(errno);
    };
    zpkg_test::ScratchDir unrelated;
    const auto mountUnrelated = [&](const std::string& folder) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        ASSERT_EQ(::mount(unrelated.path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0)
            << folder << ": " << std::strerror(errno);
    };

    const std::string left = host("/tmp/SECUPD.Ab12Cd");
    mountDisk(left);
    struct stat root {};
    ASSERT_EQ(::lstat(left.c_str(), &root), 0);
    ASSERT_EQ(root.st_mode & 07777, 0755u) << "the stand-in shows the root as vfat does without a umask";
    const std::vector<std::string> leftAlone = {
        host("/tmp/SECUPDX.Ab12Cd"),     // a staging disk, but not on a folder of the library's naming
        host("/tmp/nested/SECUPD.Ab12Cd"),  // nor right under /tmp
        host("/tmp/KOV001.Ab12Cd"),      // a label the volume's link does not carry
        host("/tmp/SECUPD.Zz99Yy"),      // the library's naming, mode 0700, but no staging disk
        host("/tmp/SECUPD.Cc33Dd"),      // a staging disk with something else mounted over it
    };
    mountDisk(leftAlone[0]);
    mountDisk(leftAlone[1]);
    mountDisk(leftAlone[2]);
    mountUnrelated(leftAlone[3]);
    mountDisk(leftAlone[4]);
    mountUnrelated(leftAlone[4]);
    openSession();

    EXPECT_THAT(trako::LeftOverMountFolders(), ElementsAre(left));
    EXPECT_FALSE(kobal_->DetachAll());
    EXPECT_EQ(kobal_->getTrakoError(), 23);
    EXPECT_FALSE(isMountPoint(left));
    EXPECT_FALSE(zpkg_test::exists(left));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Unmounting a mount folder an earlier run left behind: " + left + "\n"));
    for (const std::string& folder : leftAlone) {
        EXPECT_TRUE(isMountPoint(folder)) << folder;
        EXPECT_THAT(log, Not(HasSubstr("Unmounting dir -> " + folder))) << folder;
        const bool ofTheDisk = folder != leftAlone[3];
        EXPECT_EQ(zpkg_test::count_of(log, ": Still mounted on " + std::filesystem::canonical(folder).string() + "\n"),
                  ofTheDisk ? 1u : 0u)
            << folder;
    }
    // Not even the mount over the staging disk was taken off to reach it.
    EXPECT_THAT(kobal_disks::kobal_disks().unmounts(), Not(Contains(leftAlone[4])));
    EXPECT_THAT(requests(6), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    for (const std::string& folder : {leftAlone[3], leftAlone[4]}) ::umount2(folder.c_str(), MNT_DETACH);
}

// Every mounted device of the host is in the mount table, its own disks among them: a device-mapper disk (a
// multipath disk queueing without a path, a suspended device) and an SCSI disk of another model, whose reads could
// wait for ever. A detach finds the staging disks by their own identity (an SCSI disk whose model is a staging
// partition's name) and opens no other device, not even one whose volume carries a staging label; the staging disk
// itself is read.
TEST_F(AttachPartition, NoDeviceButAStagingDiskIsOpenedForItsLabel) {
    struct HostDisk {
        std::string name;
        unsigned major, minor;
        const char* model;  // null: none (not an SCSI disk)
    };
    const std::vector<HostDisk> hostDisks = {{"dm-0", 253, 0, nullptr}, {"sda", 8, 0, "QEMU HARDDISK"}};
    const sysio::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch.valid());
    // The watches whose nodes were opened or read since the last call.
    const auto touched = [&] {
        std::vector<int> watches;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                watches.push_back(event->wd);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return watches;
    };
    zpkg_test::ScratchDir data;
    for (const HostDisk& disk : hostDisks) {
        const std::string entry =
            host("/sys/dev/block/" + std::to_string(disk.major) + ":" + std::to_string(disk.minor));
        zpkg_test::write_file(entry + "/uevent", "MAJOR=" + std::to_string(disk.major) + "\nMINOR=" +
                                                     std::to_string(disk.minor) + "\nDEVNAME=" + disk.name +
                                                     "\nDEVTYPE=disk\n");
        if (disk.model != nullptr) zpkg_test::write_file(entry + "/device/model", std::string(disk.model) + "   \n");
        // Its volume carries a staging label: a label does not make a staging disk.
        const std::string node = host("/dev/" + disk.name);
        zpkg_test::make_fat_image(node, 12, 512, "SECUPD");
        ASSERT_GE(::inotify_add_watch(watch.get(), node.c_str(), IN_OPEN | IN_ACCESS), 0) << node;
        const std::string point = host("/mnt/" + disk.name);
        std::filesystem::create_directories(point);
        ASSERT_EQ(::mount(data.path().c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        kobal_disks::kobal_disks().show_as_device(std::filesystem::canonical(point).string(), disk.major, disk.minor);
    }
    dropBox(0);
    openSession();
    ASSERT_TRUE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    const int stagingDisk =
        ::inotify_add_watch(watch.get(), kobal_disks::kobal_disks().attached().at(0).node.c_str(), IN_OPEN);
    ASSERT_GE(stagingDisk, 0);
    touched();

    EXPECT_TRUE(kobal_->DetachAll()) << debugLog();
    EXPECT_EQ(requests(6).size(), 1u);
    EXPECT_THAT(kobal_disks::kobal_disks().mounted_at_detach(), IsEmpty());
    const std::vector<int> watches = touched();
    EXPECT_THAT(watches, Each(stagingDisk)) << "a node of the host's own disks was opened";
    EXPECT_THAT(watches, Contains(stagingDisk)) << "the staging disk is read";
    for (const HostDisk& disk : hostDisks) ::umount2(host("/mnt/" + disk.name).c_str(), MNT_DETACH);
}

// The mount table's lines as the kernel writes them: the device number tells which disk a mount comes from,
// whoever made it; a line whose device is no number pair is no mount the library can judge, and is left out.
struct MountInfoCase {
    const char* name;
    const char* line;
    bool kept;
    unsigned major, minor;
    const char* root;
    const char* point;
    const char* source;
};

void PrintTo(const MountInfoCase& c, std::ostream* os) { *os << c.name; }

class MountInfoLine : public ::testing::TestWithParam<MountInfoCase> {};

TEST_P(MountInfoLine, GivesTheDeviceRootPointAndSource) {
    const MountInfoCase& c = GetParam();
    std::istringstream text(c.line);
    const std::vector<trako::MountEntry> entries = trako::ParseMountInfo(text);
    if (!c.kept) {
        EXPECT_THAT(entries, IsEmpty());
        return;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].major, c.major);
    EXPECT_EQ(entries[0].minor, c.minor);
    EXPECT_EQ(entries[0].root, c.root);
    EXPECT_EQ(entries[0].point, c.point);
    EXPECT_EQ(entries[0].fstype, "vfat");
    EXPECT_EQ(entries[0].source, c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MountInfoLine,
    ::testing::Values(
        MountInfoCase{"LibraryMount",
                      "36 25 8:17 / /tmp/SECUPD.Ab12Cd rw,nosuid,nodev,noexec - vfat /dev/seckovupd-SECUPD rw,umask=077",
                      true, 8, 17, "/", "/tmp/SECUPD.Ab12Cd", "/dev/seckovupd-SECUPD"},
        MountInfoCase{"BindMountOfAFolderInside",
                      "41 25 259:130 /sub\\040dir /mnt/my\\040other rw shared:7 master:2 - vfat /dev/sdc1 rw", true,
                      259, 130, "/sub dir", "/mnt/my other", "/dev/sdc1"},
        // The kernel escapes no carriage return: it is part of the point, not a field's end.
        MountInfoCase{"CarriageReturnInThePoint", "36 25 8:17 / /mnt/a\rb rw - vfat /dev/sdb rw", true, 8, 17, "/",
                      "/mnt/a\rb", "/dev/sdb"},
        // A source given as "" leaves its field empty between two blanks; the fields after it stay in place.
        MountInfoCase{"EmptySource", "36 25 8:17 / /mnt rw shared:1 - vfat  rw", true, 8, 17, "/", "/mnt", ""},
        MountInfoCase{"NoMinor", "36 25 8: / /mnt rw - vfat /dev/sdb rw", false, 0, 0, "", "", ""},
        MountInfoCase{"NoMajor", "36 25 :17 / /mnt rw - vfat /dev/sdb rw", false, 0, 0, "", "", ""},
        MountInfoCase{"NoNumbers", "36 25 a:b / /mnt rw - vfat /dev/sdb rw", false, 0, 0, "", "", ""},
        MountInfoCase{"NoSeparator", "36 25 8:17 / /mnt rw vfat /dev/sdb rw", false, 0, 0, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttachPartition, InvalidIndexAndNoSessionFailBeforeAnyRequest) {
    EXPECT_FALSE(kobal_->AttachPartition(0, 0x0100, 300));
    EXPECT_EQ(kobal_->getTrakoError(), 3);
    EXPECT_FALSE(kobal_->AttachPartition(0, 0x0100, 0));
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_FALSE(kobal_->DetachPartition(0, 0x0100, 0, true));
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_THAT(bmc_staging::staging().kobal_requests(5), IsEmpty());
    EXPECT_THAT(bmc_staging::staging().kobal_requests(6), IsEmpty());
    openSession();
    EXPECT_FALSE(kobal_->DetachPartition(0x0100, 0, 257, false));
    EXPECT_EQ(kobal_->getTrakoError(), 3);
    EXPECT_FALSE(kobal_->AttachKobalPartition(uint16_t{22}));
    EXPECT_EQ(kobal_->getTrakoError(), 3);
    EXPECT_THAT(debugLog(), HasSubstr(": Kobal partition is not present.\n"));
    // A refused attach request is 37, with no further attempt.
    dropBox(0);
    bmc_staging::staging().script_kobal(5, {1});
    EXPECT_FALSE(kobal_->AttachPartition(0, dropBoxMask(), 0));
    EXPECT_EQ(kobal_->getTrakoError(), 37);
    EXPECT_EQ(requests(5).size(), 1u);
}

TEST_F(AttachPartition, ByNameTheIndexComesFromTheName) {
    openSession();
    EXPECT_FALSE(kobal_->AttachKobalPartition(std::string("KOV22")));
    EXPECT_THAT(debugLog(), HasSubstr(": TRAKO error : PartName length is lesser than expected!!!\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": TRAKO info : PartName = [KOV22]\n"));
    // Index 0, the drop box's row, which no static partition query marked present.
    EXPECT_EQ(kobal_->getTrakoError(), 3);
}

// A label no disk carries: 60 search passes 5 seconds apart, then no folder and no mount.
TEST_F(AttachPartition, ALabelNoDiskCarriesIsSearchedSixtyTimes) {
    EXPECT_FALSE(kobal_->mountDynPartition());
    EXPECT_EQ(SleepRecorder::waits_ms(), std::vector<uint64_t>(60, 5000));
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": Could not find the device after all the retries \n"));
    EXPECT_THAT(log, HasSubstr(": Correct Volume Label not found.  Partition Not Mounted\n"));
    EXPECT_EQ(countOf(log, ": Trying to find device \n"), 60u);
    EXPECT_THAT(tmpEntries(), IsEmpty());
    EXPECT_THAT(kobal_disks::kobal_disks().mounts(), IsEmpty());
    const std::vector<std::string> texts = runner_.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "/sbin/blockdev --report /dev/sd* > /dev/null 2>&1"), 60);
}

TEST_F(AttachPartition, MountPointPathsWithoutAMount) {
    std::string path;
    kobal_->m_osType = -1;
    EXPECT_TRUE(kobal_->getPartDrive("KOV022", &path));
    EXPECT_EQ(path, "/tmp/KOV022/");
    kobal_->m_osType = ESXi;
    EXPECT_TRUE(kobal_->getPartDrive("KOV022", &path));
    EXPECT_EQ(path, "/vmfs/volumes/KOV022/");
    char buffer[1024] = {};
    EXPECT_TRUE(kobal_->getDynPartDrive("SECUPD", buffer));
    EXPECT_STREQ(buffer, "/vmfs/volumes/SECUPD/");
}

TEST_F(AttachPartition, ExecuteCmdGivesTheFirst512BytesOfTheOutput) {
    runner_.respond_output([](const zpkg_test::CommandCall&, std::string& output) {
        output = std::string(600, 'a');
        return 0;
    });
    EXPECT_EQ(executeCmd("long"), std::string(512, 'a'));
    runner_.respond_output([](const zpkg_test::CommandCall&, std::string& output) {
        output = "0\n";
        return 0;
    });
    EXPECT_TRUE(kobal_->isSGDriverLoaded());
    EXPECT_THAT(runner_.texts(), Contains("lsmod | grep -w sg >/dev/null;echo $?"));
}

// On ESXi the host mounts the volumes itself: the library rescans and waits for the volume to show.
class AttachPartitionEsxi : public AttachFixture {
protected:
    AttachPartitionEsxi() : AttachFixture(std::string("VMkernel")) {}
};

TEST_F(AttachPartitionEsxi, TheDropBoxMountIsTheHostsAndADetachRescansAtMostFiveTimes) {
    ASSERT_TRUE(kobal_->getLinuxOSVer());
    ASSERT_EQ(kobal_->m_osType, ESXi);
    EXPECT_TRUE(kobal_->mountDynPartition());
    EXPECT_THAT(commands(),
                ElementsAre("esxcli storage filesystem rescan", "lsusb | grep -i 0624:0250 > /dev/null",
                            "esxcli storage filesystem automount", "esxcli storage filesystem rescan",
                            "ls /vmfs/volumes/ | grep SECUPD > /dev/null"));
    EXPECT_THAT(kobal_disks::kobal_disks().mounts(), IsEmpty());
    EXPECT_THAT(tmpEntries(), IsEmpty());
    EXPECT_TRUE(kobal_->mountStatPartition("KOV022"));
    EXPECT_THAT(tmpEntries(), IsEmpty());

    dropBox(0);
    openSession();
    SleepRecorder::reset();
    const size_t before = runner_.texts().size();
    ASSERT_TRUE(kobal_->DetachPartition(0, dropBoxMask(), 0, false));
    std::vector<std::string> texts = runner_.texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "esxcli storage filesystem rescan"), 5);
    EXPECT_EQ(SleepRecorder::waits_ms(), std::vector<uint64_t>(5, 2000));
    EXPECT_THAT(debugLog(), HasSubstr(": Unmount not needed for ESXi\n"));
}

// On ESX the stale /proc/scsi/scsi entry of the detached partition is removed by writing to that file.
class AttachPartitionEsx : public AttachFixture {};

TEST_F(AttachPartitionEsx, TheStaleScsiEntryIsRemovedOnlyWithFourDecimalFields) {
    openSession();
    kobal_->m_osType = ESX;
    const std::string table = "Attached devices:\n"
                              "Host: scsi3 Channel: 00 Id: 00 Lun: 00\n"
                              "  Vendor: Zorv     Model: SECUPD           Rev: 0100\n"
                              "Host: scsi4 Channel: 00 Id: 01 Lun: 0; rm -rf /\n"
                              "  Vendor: Zorv     Model: KOV022           Rev: 0100\n";
    zpkg_test::write_file(host("/proc/scsi/scsi"), table);
    kobal_->ESX_RemoveEntries(0, 0x0100, 0);
    EXPECT_EQ(zpkg_test::read_file(host("/proc/scsi/scsi")), table + "scsi remove-single-entry 3 00 00 00\n");
    EXPECT_THAT(debugLog(), HasSubstr(": HBTL (3, 00, 00, 00)\n"));

    kobalPartInfo[22].volumeLabel = "KOV022";
    kobal_->ESX_RemoveEntries(0x0100, 0, 22);
    EXPECT_EQ(zpkg_test::read_file(host("/proc/scsi/scsi")), table + "scsi remove-single-entry 3 00 00 00\n");
    // No entry at all: nothing is written.
    kobal_->ESX_RemoveEntries(0, 0, 0);
    EXPECT_THAT(commands(), IsEmpty());

    kobal_->m_osType = ESX4;
    kobal_->ESX_RemoveEntries(0, 0x0100, 0);
    EXPECT_THAT(commands(),
                ElementsAre("for i in `/usr/sbin/esxcfg-scsidevs -A | /bin/awk '{print $1}' | uniq` ; do "
                            "/usr/sbin/esxcfg-rescan $i > /dev/null 2>&1 ; done"));
}

}  // namespace
