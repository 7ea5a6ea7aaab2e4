/*
 * Tests the public calls for discovery, drive information, driver and device names, log pages and
 * telemetry export against simulated controllers. A test describes controllers, adds them, makes
 * the call, mostly by PCI address, and checks the result along with the recorded admin commands.
 * Results the library allocates, the discovery list and the log page, go back through its own
 * delete calls. Error cases also check what the outputs hold afterwards, which differs between
 * functions: some leave the caller's value, others clear it. Case tables cover capacity, log types
 * and telemetry sizes.
 */
#include "libhollin/nvmeapi.h"

#include "libhollin/tests/sim_fixture.h"
#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using hollin_test::SimTest;
using nvme_sim::Bytes;
using nvme_sim::Controller;

namespace {

using hollin_test::kGeneralFailure;
using hollin_test::kNullArgument;
using hollin_test::kOpenFailed;
using hollin_test::kBadAddress;

// Bounded by the width because a fixed field that is full has no terminator.
std::string field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

// Owns one discovery result for the length of a test, so an assertion that returns early still
// releases the list.
struct Discovered {
    // Starts at -1 so that a count left unwritten differs from the valid result 0.
    int count = -1;
    NVME_DISCOVERED_DRIVE** list = nullptr;
    uint32_t rc = 0;
    Discovered() { rc = NVMEDiscoverDrives(&count, &list); }
    ~Discovered() {
        // Deletes on success alone, where even a count of 0 comes with an array to release.
        if (rc == 0) NVMEDeleteDrives(static_cast<uint32_t>(count), &list);
    }
};

// ---- discovery ------------------------------------------------------------------------------------------------

class Discovery : public SimTest {};

TEST_F(Discovery, ControllerFailingIdentifyIsLeftOutAndTheNextTakesItsRecord) {
    Controller first = drive(0);
    first.ver = 0x00010201;
    first.vendor_id = 0x1c5c;
    first.device_id = 0x2849;
    first.subsystem_vendor_id = 0x1028;
    first.subsystem_device_id = 0x1fa6;
    sim().add_controller(first);
    sim().add_controller(drive(1));
    Controller third = drive(2);
    third.address = "0001:3d:02.3";
    third.ver = 0x00020000;
    sim().add_controller(third);
    // Hits Identify Controller on nvme1, with no limit on uses, and leaves the other two alone.
    sim().add_fault({.node = "nvme1", .opcode = 0x06, .cdw10_low = 1, .status = 0x4002});

    Discovered found;
    ASSERT_EQ(found.rc, 0u);
    ASSERT_EQ(found.count, 2);
    const NVME_DISCOVERED_DRIVE& a = *found.list[0];
    EXPECT_EQ(a.subsystemVendorId, 0x1028);
    EXPECT_EQ(a.subsystemDeviceId, 0x1fa6);
    EXPECT_EQ(a.vendorId, 0x1c5c);
    EXPECT_EQ(a.deviceId, 0x2849);
    EXPECT_EQ(a.bdf.domain, 0);
    EXPECT_EQ(a.bdf.bus, 0x3b);
    EXPECT_EQ(a.field16, 1u);
    EXPECT_EQ(a.field24, 1u);
    EXPECT_EQ(a.specVersionMajor, 1);
    // VER 0x00010201 is version 1.2.1; its last two digits are joined to 21.
    EXPECT_EQ(a.specVersionMinor, 21);
    // Fixed-width fields as the drive reports them: blank padded, no terminator.
    EXPECT_EQ(std::string(a.modelNumber, 40), "Model 0" + std::string(33, ' '));
    EXPECT_EQ(std::string(a.serialNumber, 20), "SN0" + std::string(17, ' '));

    const NVME_DISCOVERED_DRIVE& b = *found.list[1];
    EXPECT_EQ(b.bdf.domain, 1);
    EXPECT_EQ(b.bdf.bus, 0x3d);
    EXPECT_EQ(b.bdf.device, 2);
    EXPECT_EQ(b.bdf.function, 3);
    EXPECT_EQ(std::string(b.serialNumber, 3), "SN2");
    EXPECT_EQ(b.specVersionMajor, 2);
    EXPECT_EQ(b.specVersionMinor, 0);
    // The third record was not used: it is released rather than handed over unaccounted for.
    EXPECT_EQ(found.list[2], nullptr);
}

// A machine without drives is not an error, but the array is still allocated, so the caller has to
// delete it even with a count of 0.
TEST_F(Discovery, NoControllerGivesSuccessWithCountZero) {
    Discovered found;
    EXPECT_EQ(found.rc, 0u);
    EXPECT_EQ(found.count, 0);
    EXPECT_NE(found.list, nullptr);
    EXPECT_TRUE(sim().commands().empty());
}

TEST_F(Discovery, OnlyPciControllersAreListedInNameOrder) {
    Controller fabric = drive(0);
    fabric.fabrics = true;
    sim().add_controller(fabric);
    sim().add_controller(drive(10));
    sim().add_controller(drive(2));
    // Not controllers: a folder named like one, a block node named like one.
    sim().add_node({.name = "nvme7", .type = "dir"});
    sim().add_node({.name = "nvme8", .type = "block", .major = 259, .minor = 9});

    Discovered found;
    ASSERT_EQ(found.rc, 0u);
    ASSERT_EQ(found.count, 2);
    EXPECT_EQ(found.list[0]->bdf.bus, 0x3b + 10);  // "nvme10" sorts before "nvme2"
    EXPECT_EQ(found.list[1]->bdf.bus, 0x3b + 2);
    // The fabrics controller is dropped before any command is sent to it.
    for (const auto& c : sim().commands()) EXPECT_NE(c.node, "/dev/nvme0");
    // An address taken from discovery has to pass the address check, as both must agree on what is
    // a drive.
    EXPECT_EQ(is_valid_bdf(&found.list[0]->bdf), 0u);
    // The fabrics controller has no PCI address; its would-be address is not a drive.
    NVME_ZORV_BDF fabric_bdf = bdf(0, 0x3b);
    EXPECT_EQ(is_valid_bdf(&fabric_bdf), kBadAddress);
}

// The domain is hexadecimal: both its last four digits and its low sixteen bits are zero, so loose
// text matching or a narrowed number would take this controller for domain 0. It is left out of
// discovery instead.
TEST_F(Discovery, DomainAboveFourDigitsNeverAliasesDomainZero) {
    Controller wide = drive(0);
    wide.address = "10000:3b:00.0";  // e.g. behind a volume management device
    sim().add_controller(wide);

    Discovered alone;
    ASSERT_EQ(alone.rc, 0u);
    EXPECT_EQ(alone.count, 0);
    NVME_ZORV_BDF zero = bdf(0, 0x3b);
    EXPECT_EQ(is_valid_bdf(&zero), kBadAddress);

    // With a real domain 0 drive present as well, lookups must land on nvme1 and not on the
    // look-alike nvme0.
    Controller real = drive(1);
    real.address = "0000:3b:00.0";
    real.serial = "REAL";
    sim().add_controller(real);
    Discovered both;
    ASSERT_EQ(both.count, 1);
    EXPECT_EQ(std::string(both.list[0]->serialNumber, 4), "REAL");
    char path[256] = {};
    ASSERT_EQ(NVMEGetDriveCharDeviceName(&zero, path), 0u);
    EXPECT_STREQ(path, "/dev/nvme1");
}

// Unlike a failed Identify, which drops one controller, a missing PCIe capability ends the whole
// call with 249. The count goes from 5 to 0, so a caller looping over it does nothing.
TEST_F(Discovery, MissingPcieCapabilityFailsTheWholeDiscovery) {
    sim().add_controller(drive(0));
    Controller odd = drive(1);
    odd.pcie_capability = false;
    sim().add_controller(odd);
    int count = 5;
    NVME_DISCOVERED_DRIVE** list = nullptr;
    EXPECT_EQ(NVMEDiscoverDrives(&count, &list), 249u);
    EXPECT_EQ(count, 0);
}

TEST_F(Discovery, NullArgumentsAreAGeneralFailure) {
    int count = 0;
    NVME_DISCOVERED_DRIVE** list = nullptr;
    EXPECT_EQ(NVMEDiscoverDrives(nullptr, &list), kGeneralFailure);
    EXPECT_EQ(NVMEDiscoverDrives(&count, nullptr), kGeneralFailure);
}

// The count governs how many records are freed; the array goes in either case.
TEST_F(Discovery, DeleteReleasesTheCountedRecordsAndTheArray) {
    sim().add_controller(drive(0));
    sim().add_controller(drive(1));
    int count = 0;
    NVME_DISCOVERED_DRIVE** list = nullptr;
    ASSERT_EQ(NVMEDiscoverDrives(&count, &list), 0u);
    ASSERT_EQ(count, 2);
    // With a count of 0 only the array goes: records released here first would otherwise be freed twice, and
    // the sanitizer build reports that.
    free(list[0]);
    free(list[1]);
    NVMEDeleteDrives(0, &list);

    ASSERT_EQ(NVMEDiscoverDrives(&count, &list), 0u);
    NVME_DISCOVERED_DRIVE** kept = list;
    NVMEDeleteDrives(static_cast<uint32_t>(count), &list);
    EXPECT_EQ(list, kept);  // the caller's pointer is left as it was
    NVMEDeleteDrives(0, nullptr);
}

// ---- drive information ----------------------------------------------------------------------------------------

class DriveInfo : public SimTest {};

TEST_F(DriveInfo, FillsEveryFieldFromPciIdentifyAndSysfs) {
    Controller c = drive(0);
    c.firmware = "FW12345X";
    c.subsystem_device_id = 0x1fa6;
    c.max_link_speed = 4;
    c.max_link_width = 8;
    c.current_link_speed = 3;
    c.negotiated_link_width = 4;
    // Crypto erase by format (FNA bit 2) and by sanitize (SANICAP bit 0) are both offered, which
    // makes eraseSupport 3.
    c.fna = 0x04;
    c.sanicap = 0x01;
    c.lpa = 0x08;
    c.slot_label = "Disk.Bay.3\n";
    c.nn = 1;
    c.namespaces[0].nsze = 1000;
    // Selects the second format, whose block is 1 << 12 = 4096 bytes. Taking the first by mistake
    // would give 1000 * 512.
    c.namespaces[0].flbas = 1;
    c.namespaces[0].lba_formats = {{.ms = 0, .lbads = 9}, {.ms = 0, .lbads = 12}};
    sim().add_controller(c);

    NVME_DRIVE_INFO info{};
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    ASSERT_EQ(NVMEGetDriveInfo(&where, &info), 0u);
    EXPECT_EQ(std::string(info.firmwareRevision, 8), "FW12345X");
    EXPECT_EQ(info.capacity, 1000u * 4096u);
    EXPECT_EQ(info.eraseSupport, 3u);
    EXPECT_EQ(info.telemetrySupport, 1u);
    EXPECT_EQ(info.maxLinkSpeed, 4u);
    EXPECT_EQ(info.maxLinkWidth, 8u);
    EXPECT_EQ(info.currentLinkSpeed, 3u);
    EXPECT_EQ(info.negotiatedLinkWidth, 4u);
    EXPECT_EQ(info.formFactor, 2u);
    EXPECT_EQ(field(info.slotLabel, 40), "Disk.Bay.3\n");

    // Identify Controller, then Identify Namespace 1, both on the controller's character device.
    auto identify = with_opcode(0x06);
    ASSERT_EQ(identify.size(), 2u);
    EXPECT_EQ(identify[0].node, "/dev/nvme0");
    EXPECT_EQ(identify[0].cdw10, 1u);
    EXPECT_EQ(identify[0].nsid, 0u);
    EXPECT_EQ(identify[0].data_len, 4096u);
    EXPECT_EQ(identify[0].access, O_RDONLY);
    EXPECT_EQ(identify[1].cdw10, 0u);
    EXPECT_EQ(identify[1].nsid, 1u);
}

struct CapacityCase {
    const char* name;
    uint32_t nn;
    // In bytes, and used as it is, while nsze counts blocks.
    uint64_t tnvmcap;
    uint64_t nsze;
    // Block size as a power of two: 9 is 512 bytes, 12 is 4096.
    uint8_t lbads;
    uint32_t rc;
    uint64_t capacity;
};

// Cases print as their names in test listings.
void PrintTo(const CapacityCase& k, std::ostream* out) { *out << k.name; }

class Capacity : public SimTest, public ::testing::WithParamInterface<CapacityCase> {};

// Total capacity is used when the drive reports at least two namespaces and a non-zero total;
// otherwise the size is that of namespace 1, blocks times block size.
TEST_P(Capacity, FromTotalCapacityOrNamespaceSize) {
    const CapacityCase& k = GetParam();
    Controller c = drive(0);
    c.nn = k.nn;
    c.tnvmcap = k.tnvmcap;
    c.namespaces[0].nsze = k.nsze;
    c.namespaces[0].lba_formats = {{.ms = 0, .lbads = k.lbads}};
    sim().add_controller(c);
    NVME_DRIVE_INFO info{};
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    EXPECT_EQ(NVMEGetDriveInfo(&where, &info), k.rc);
    if (k.rc == 0) {
        EXPECT_EQ(info.capacity, k.capacity);
    }
    // The total comes with Identify Controller, so a second Identify for the namespace is sent
    // just when it is needed, also in the two rows that end in an error.
    EXPECT_EQ(with_opcode(0x06).size(), k.nn >= 2 && k.tnvmcap != 0 ? 1u : 2u);
}

// The first three rows give the unused source a misleading value: 7 blocks where the total counts,
// a total of 555 where the namespace does. In the last row 2^60 blocks of 2^12 bytes would be
// 2^72, beyond 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Capacity,
    ::testing::Values(
        CapacityCase{"TwoNamespacesUseTotalCapacity", 2, 960197124096ull, 7, 9, 0, 960197124096ull},
        CapacityCase{"OneNamespaceUsesBlocksTimesBlockSize", 1, 555, 1875385008ull, 9, 0, 1875385008ull * 512},
        CapacityCase{"NoNamespaceCountStillReadsNamespaceOne", 0, 555, 100, 12, 0, 409600},
        // Emulated controllers and drives without namespace management: NN 256, TNVMCAP 0.
        CapacityCase{"ManyNamespacesWithoutTotalCapacityReadNamespaceOne", 256, 0, 2097152, 9, 0, 2097152ull * 512},
        // A drive answering garbage gets an error, not a shifted-out or wrapped figure.
        CapacityCase{"ImpossibleBlockSizeIsAnError", 1, 0, 100, 200, kGeneralFailure, 0},
        CapacityCase{"OverflowingProductIsAnError", 1, 0, 1ull << 60, 12, kGeneralFailure, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriveInfo, FormFactorWrittenOnlyForMappedIds) {
    Controller c = drive(0);
    c.subsystem_device_id = 0x1f98;
    sim().add_controller(c);
    NVME_DRIVE_INFO info{};
    // An unmapped ID is not an error for the whole call: it returns 0 and leaves formFactor alone,
    // so callers have to preset the field to notice.
    info.formFactor = 77;
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    ASSERT_EQ(NVMEGetDriveInfo(&where, &info), 0u);
    EXPECT_EQ(info.formFactor, 77u);

    struct {
        uint16_t id;
        uint32_t rc;
        int code;
    } table[] = {{0x1F95, 0, 1}, {0x1F96, 0, 1}, {0x1F97, 0, 1}, {0x1FA4, 0, 1}, {0x1FA5, 0, 1}, {0x1FA6, 0, 2},
                 {0x1FA7, 0, 2}, {0x1FBA, 0, 1}, {0x1FBB, 0, 1}, {0x1FBC, 0, 2}, {0x1F98, 1, -5}, {0x0000, 1, -5}};
    for (const auto& row : table) {
        int code = -5;
        EXPECT_EQ(MapSubDevIdToFormFactor(row.id, &code), row.rc) << std::hex << row.id;
        EXPECT_EQ(code, row.code) << std::hex << row.id;
    }
}

// Link values are written before Identify runs, so after a failure the structure is partly filled
// and the return code has to be checked first.
TEST_F(DriveInfo, FailedIdentifyKeepsTheLinkFieldsAlreadyWritten) {
    sim().add_controller(drive(0));
    sim().add_fault({.opcode = 0x06, .cdw10_low = 1, .os_error = EIO});
    NVME_DRIVE_INFO info{};
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    EXPECT_EQ(NVMEGetDriveInfo(&where, &info), kGeneralFailure);
    EXPECT_EQ(info.maxLinkWidth, 4u);
    EXPECT_EQ(info.firmwareRevision[0], '\0');
}

// The address is possible but unlisted. It passes the range check, then the PCI step finds no
// capability, hence the same 249 as for a drive without one.
TEST_F(DriveInfo, UnlistedAddressReportsTheMissingCapability) {
    sim().add_controller(drive(0));
    NVME_DRIVE_INFO info{};
    NVME_ZORV_BDF elsewhere = bdf(0, 0x50);
    EXPECT_EQ(NVMEGetDriveInfo(&elsewhere, &info), 249u);
    EXPECT_TRUE(sim().commands().empty());
}

// ---- argument checks --------------------------------------------------------------------------------------------

class Arguments : public SimTest {};

TEST_F(Arguments, NullOutputsAreRefusedBeforeAnyDeviceAccess) {
    sim().add_controller(drive(0));
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    void* page = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(NVMEGetDriveInfo(&where, nullptr), kNullArgument);
    EXPECT_EQ(NVMEGetDriverInfo(&where, nullptr), kNullArgument);
    EXPECT_EQ(NVMEGetDriveDeviceName(&where, nullptr), kNullArgument);
    EXPECT_EQ(NVMEGetDriveCharDeviceName(&where, nullptr), kNullArgument);
    EXPECT_EQ(NVMEGetLogPage(&where, 2, nullptr, &size), kNullArgument);
    EXPECT_EQ(NVMEGetLogPage(&where, 2, &page, nullptr), kNullArgument);
    EXPECT_EQ(sim().node_accesses(), 0);
}

TEST_F(Arguments, ImpossibleDeviceOrFunctionIsRefusedBeforeAnyDeviceAccess) {
    sim().add_controller(drive(0));
    // The first two lie just past the limits of a PCI address, which has five bits for the device
    // (0 to 31) and three for the function (0 to 7).
    NVME_ZORV_BDF addresses[] = {bdf(0, 0x3b, 32, 0), bdf(0, 0x3b, 0, 8), bdf(0, 0x3b, 255, 255)};
    for (const NVME_ZORV_BDF& a : addresses) {
        NVME_DRIVE_INFO info{};
        NVME_DRIVER_INFO driver{};
        char path[256] = {};
        void* page = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(is_valid_bdf(&a), kBadAddress);
        EXPECT_EQ(NVMEGetDriveInfo(&a, &info), kBadAddress);
        EXPECT_EQ(NVMEGetDriverInfo(&a, &driver), kBadAddress);
        EXPECT_EQ(NVMEGetDriveDeviceName(&a, path), kBadAddress);
        EXPECT_EQ(NVMEGetDriveCharDeviceName(&a, path), kBadAddress);
        EXPECT_EQ(NVMEGetLogPage(&a, 2, &page, &size), kBadAddress);
    }
    EXPECT_EQ(is_valid_bdf(nullptr), kBadAddress);
    EXPECT_EQ(sim().node_accesses(), 0);
}

// ---- driver and device names ------------------------------------------------------------------------------------

class Names : public SimTest {};

TEST_F(Names, DriverNameAndVersion) {
    sim().add_controller(drive(0));
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    NVME_DRIVER_INFO info;
    // Filling with x means the strings compare equal only if the call writes the terminators
    // itself.
    memset(&info, 'x', sizeof info);
    EXPECT_EQ(NVMEGetDriverInfo(&where, &info), 0x200000F1u);  // the module has no version file

    // The line end from sysfs must not reach the version string.
    sim().set_driver_version("1.0.9-k\n");
    ASSERT_EQ(NVMEGetDriverInfo(&where, &info), 0u);
    EXPECT_STREQ(info.name, "nvme");
    EXPECT_STREQ(info.version, "1.0.9-k");

    NVME_ZORV_BDF unlisted = bdf(0, 0x3c);
    EXPECT_EQ(NVMEGetDriverInfo(&unlisted, &info), kBadAddress);
}

TEST_F(Names, CharacterDeviceOfEachController) {
    sim().add_controller(drive(0));
    sim().add_controller(drive(1));
    char path[256] = {};
    NVME_ZORV_BDF second = bdf(0, 0x3c);
    ASSERT_EQ(NVMEGetDriveCharDeviceName(&second, path), 0u);
    EXPECT_STREQ(path, "/dev/nvme1");
    // Same bus and device as nvme1; the function number counts in the match too.
    NVME_ZORV_BDF other_function = bdf(0, 0x3c, 0, 1);
    EXPECT_EQ(NVMEGetDriveCharDeviceName(&other_function, path), kBadAddress);
}

TEST_F(Names, NamespaceBlockDevice) {
    sim().add_controller(drive(0));
    Controller bare = drive(1);
    bare.namespaces.clear();
    sim().add_controller(bare);
    // Same bus, device and function in another domain: must not be taken for nvme0's namespace.
    Controller twin = drive(2);
    twin.address = "0001:3b:00.0";
    sim().add_controller(twin);

    char path[256] = "untouched";
    NVME_ZORV_BDF first = bdf(0, 0x3b);
    ASSERT_EQ(NVMEGetDriveDeviceName(&first, path), 0u);
    EXPECT_STREQ(path, "/dev/nvme0n1");
    NVME_ZORV_BDF in_domain_one = bdf(1, 0x3b);
    ASSERT_EQ(NVMEGetDriveDeviceName(&in_domain_one, path), 0u);
    EXPECT_STREQ(path, "/dev/nvme2n1");

    // Success with an untouched buffer is how a drive without a namespace shows, so the caller
    // must preset the path to tell it from a result.
    strcpy(path, "untouched");
    NVME_ZORV_BDF no_namespace = bdf(0, 0x3c);
    EXPECT_EQ(NVMEGetDriveDeviceName(&no_namespace, path), 0u);
    EXPECT_STREQ(path, "untouched");
}

TEST_F(Names, MultipathControllerPathNamesTheSharedNamespace) {
    Controller c = drive(0);
    // Keeps the simulator from adding a plain nvme0n1 that would answer instead.
    c.namespaces.clear();
    sim().add_controller(c);
    // Native multipath: the block entry is nvme0c0n1 below the controller, the user-visible node nvme0n1.
    const std::string sys = sim().sysfs_root();
    std::filesystem::create_directories(sys + "/devices/pci0000:00/0000:00:01.0/0000:3b:00.0/nvme/nvme0/nvme0c0n1");
    std::filesystem::create_directories(sys + "/block");
    // The link target carries the PCI address. The entry's name has the controller part c0, which
    // has to be dropped to get the node nvme0n1.
    std::filesystem::create_directory_symlink("../devices/pci0000:00/0000:00:01.0/0000:3b:00.0/nvme/nvme0/nvme0c0n1",
                                              sys + "/block/nvme0c0n1");
    char path[256] = {};
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    ASSERT_EQ(NVMEGetDriveDeviceName(&where, path), 0u);
    EXPECT_STREQ(path, "/dev/nvme0n1");
}

// ---- log pages --------------------------------------------------------------------------------------------------

struct LogCase {
    const char* name;
    // The library's own number; 1 to 3 equal the log identifier, but 4 stands for 0x81.
    uint32_t type;
    uint8_t lid;
    uint32_t length;
    // True for the types that send Identify Controller first; the error log takes its number of
    // entries from there.
    bool reads_identify;
};

// Cases print as their names in test listings.
void PrintTo(const LogCase& k, std::ostream* out) { *out << k.name; }

class LogPage : public SimTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogPage, RequestsTheLogWithItsLengthInDwords) {
    const LogCase& k = GetParam();
    Controller c = drive(0);
    c.elpe = 3;  // four error entries
    Bytes content(k.length);
    // The first byte of each 64-byte entry comes out non-zero (1, 193, 129, 65), so the error log
    // is not cut short as having unused entries.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
    c.logs[k.lid] = content;
    sim().add_controller(c);

    NVME_ZORV_BDF where = bdf(0, 0x3b);
    void* page = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(NVMEGetLogPage(&where, k.type, &page, &size), 0u);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(size, k.length);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(page), static_cast<uint8_t*>(page) + size), content);
    EXPECT_EQ(NVMEDeleteLogPage(&page), 0u);

    auto logs = with_opcode(0x02);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].nsid, 0xFFFFFFFFu);
    // The dword count is zero-based and sits in the upper half: 512 bytes give 127, so SMART is
    // 0x007F0002.
    EXPECT_EQ(logs[0].cdw10, k.lid | (k.length / 4 - 1) << 16);
    EXPECT_EQ(logs[0].cdw11, 0u);
    EXPECT_EQ(logs[0].data_len, k.length);
    EXPECT_EQ(logs[0].node, "/dev/nvme0");
    EXPECT_EQ(with_opcode(0x06).size(), k.reads_identify ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Types, LogPage,
                         ::testing::Values(LogCase{"ErrorInformation", 1, 0x01, 256, true},
                                           LogCase{"SmartHealth", 2, 0x02, 512, true},
                                           LogCase{"FirmwareSlots", 3, 0x03, 512, false},
                                           LogCase{"Vendor", 4, 0x81, 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reported size includes the first unused entry, whose zero error count marks the end: two
// used entries give 3 * 64 = 192. With all four used there is none, and the size stays 256.
TEST_F(LogPage, ErrorLogEndsAtItsFirstUnusedEntry) {
    struct {
        int used;
        uint32_t size;
    } table[] = {{0, 64}, {1, 128}, {2, 192}, {3, 256}, {4, 256}};
    for (const auto& row : table) {
        sim().reset(dir_.path());
        Controller c = drive(0);
        c.elpe = 3;
        Bytes log(256, 0);
        for (int i = 0; i < row.used; ++i) log[i * 64] = static_cast<uint8_t>(10 - i);  // error counts
        c.logs[1] = log;
        sim().add_controller(c);
        NVME_ZORV_BDF where = bdf(0, 0x3b);
        void* page = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(NVMEGetLogPage(&where, 1, &page, &size), 0u);
        EXPECT_EQ(size, row.size) << row.used << " entries used";
        NVMEDeleteLogPage(&page);
    }
}

TEST_F(LogPage, UnknownTypeAndFailures) {
    sim().add_controller(drive(0));
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    // A made-up pointer to tell apart two outcomes: an unknown type leaves it as it was, whereas a
    // failed log command or open sets it to null.
    void* page = reinterpret_cast<void*>(0x1);
    uint32_t size = 0;
    EXPECT_EQ(NVMEGetLogPage(&where, 5, &page, &size), 265u);
    EXPECT_EQ(page, reinterpret_cast<void*>(0x1));
    EXPECT_TRUE(sim().commands().empty());

    sim().add_fault({.opcode = 0x02, .cdw10_low = 0x03, .status = 0x0109, .times = 1});
    EXPECT_EQ(NVMEGetLogPage(&where, 3, &page, &size), kGeneralFailure);
    EXPECT_EQ(page, nullptr);

    sim().add_fault({.opcode = 0x06, .os_error = EIO, .times = 1});
    EXPECT_EQ(NVMEGetLogPage(&where, 2, &page, &size), kGeneralFailure);

    sim().add_node_fault({.node = "nvme0", .open_error = EACCES, .times = 1});
    page = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(NVMEGetLogPage(&where, 4, &page, &size), kOpenFailed);
    EXPECT_EQ(page, nullptr);
}

// ---- telemetry --------------------------------------------------------------------------------------------------

Bytes telemetry_log(uint16_t area1, uint16_t area2, uint16_t area3, size_t blocks) {
    Bytes log(blocks * 512);
    // i * 13 repeats every 256 bytes; adding the block number makes neighbouring blocks differ, so
    // a chunk read from the wrong offset is noticed.
    for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<uint8_t>(i * 13 + i / 512);
    // Bytes 8 to 13 hold the last block of each of the three data areas, little-endian.
    log[8] = static_cast<uint8_t>(area1);
    log[9] = static_cast<uint8_t>(area1 >> 8);
    log[10] = static_cast<uint8_t>(area2);
    log[11] = static_cast<uint8_t>(area2 >> 8);
    log[12] = static_cast<uint8_t>(area3);
    log[13] = static_cast<uint8_t>(area3 >> 8);
    return log;
}

struct TelemetryCase {
    const char* name;
    // Numbers of the last block of each area, with the header as block 0, so a log whose highest
    // value is 20 is 21 * 512 = 10752 bytes long.
    uint16_t area1, area2, area3;
    std::vector<std::pair<uint64_t, uint32_t>> reads;  // (offset, length), header first
};

// Cases print as their names in test listings.
void PrintTo(const TelemetryCase& k, std::ostream* out) { *out << k.name; }

class Telemetry : public SimTest, public ::testing::WithParamInterface<TelemetryCase> {};

TEST_P(Telemetry, ExportsHeaderThenDataInChunks) {
    const TelemetryCase& k = GetParam();
    Controller c = drive(0);
    // Forty blocks are more than the longest case reads (21), so running past the end would give
    // real data and show in the sizes.
    c.telemetry = telemetry_log(k.area1, k.area2, k.area3, 40);
    sim().add_controller(c);
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    const std::string out = dir_ / "telemetry.bin";
    ASSERT_EQ(NVMEGetTelemetryLogPage(&where, out.c_str()), 0u);

    auto logs = with_opcode(0x02);
    ASSERT_EQ(logs.size(), k.reads.size());
    uint64_t end = 0;
    for (size_t i = 0; i < logs.size(); ++i) {
        const auto& [offset, length] = k.reads[i];
        SCOPED_TRACE("read " + std::to_string(i));
        const uint32_t numd = length / 4 - 1;
        EXPECT_EQ(logs[i].nsid, 0xFFFFFFFFu);
        // Bit 8 tells the drive to capture a new log and is set for the header read alone; setting
        // it again would replace the data between chunks. Bit 15 keeps the asynchronous event. The
        // low half of the dword count goes into the upper sixteen bits.
        EXPECT_EQ(logs[i].cdw10, (i == 0 ? 0x8107u : 0x8007u) | (numd & 0xFFFF) << 16);
        EXPECT_EQ(logs[i].cdw11, numd >> 16);
        EXPECT_EQ(logs[i].cdw12, static_cast<uint32_t>(offset));
        EXPECT_EQ(logs[i].cdw13, static_cast<uint32_t>(offset >> 32));
        EXPECT_EQ(logs[i].data_len, length);
        end = offset + length;
    }
    // The file is the log itself, from its header to the last block of the last data area.
    const std::string written = zpkg_test::read_file(out);
    EXPECT_EQ(written, std::string(c.telemetry.begin(), c.telemetry.begin() + static_cast<long>(end)));
    EXPECT_EQ(sim().telemetry_captures("nvme0"), 1);
    // The export creates the file with the usual 0666, cut by the process umask.
    EXPECT_EQ(zpkg_test::mode_of(out), 0666 & ~sysio::current_umask());
}

// After the header the data goes in pieces of at most 4096 bytes. The order of smaller ones is
// fixed too: 5 blocks, 2560 bytes, are read as 512 and then 2048, whereas 20 blocks are 4096, 4096
// and 2048.
INSTANTIATE_TEST_SUITE_P(
    Headers, Telemetry,
    ::testing::Values(TelemetryCase{"NoDataIsHeaderOnly", 0, 0, 0, {{0, 512}}},
                      TelemetryCase{"AreaOneOnlySmall", 5, 0, 0, {{0, 512}, {512, 512}, {1024, 2048}}},
                      TelemetryCase{"AreaTwoEndsTheLog", 3, 20, 0, {{0, 512}, {512, 4096}, {4608, 4096}, {8704, 2048}}},
                      TelemetryCase{"AreaThreeEndsTheLog", 3, 7, 16, {{0, 512}, {512, 4096}, {4608, 4096}}},
                      TelemetryCase{"SingleDataBlock", 1, 0, 0, {{0, 512}, {512, 512}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Telemetry, ExportsOnSeveralThreadsAtOnceEachGetTheirWholeLog) {
    // Hosts export the logs of several drives side by side; the library's one telemetry lock must keep every
    // read whole (the thread sanitizer suite runs this too).
    Controller a = drive(0), b = drive(1);
    a.telemetry = telemetry_log(0, 30, 0, 31);
    b.telemetry = telemetry_log(12, 0, 0, 13);
    // Makes the two logs differ, so mixed-up data fails the comparison. The XOR also alters the
    // area numbers, which the next two lines put back to 12, 0 and 0.
    for (auto& byte : b.telemetry) byte = static_cast<uint8_t>(byte ^ 0xA5);
    b.telemetry[8] = 12;
    b.telemetry[9] = b.telemetry[10] = b.telemetry[11] = b.telemetry[12] = b.telemetry[13] = 0;
    sim().add_controller(a);
    sim().add_controller(b);
    constexpr int kThreads = 4, kRounds = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads export nvme0 and odd ones nvme1, so two threads compete for each drive.
            const NVME_ZORV_BDF where = bdf(0, static_cast<uint8_t>(0x3b + t % 2));
            const Bytes& expected = t % 2 == 0 ? a.telemetry : b.telemetry;
            for (int round = 0; round < kRounds; ++round) {
                // One file per thread and round, so exports do not overwrite each other.
                const std::string out = dir_ / ("t" + std::to_string(t) + "_" + std::to_string(round));
                if (NVMEGetTelemetryLogPage(&where, out.c_str()) != 0 ||
                    zpkg_test::read_file(out) != std::string(expected.begin(), expected.end()))
                    ++failures;
            }
        });
    }
    // The threads use the counter and the logs by reference, so they have to be joined before the
    // result is read and those locals go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Two threads of five rounds make 10 captures: one per export.
    EXPECT_EQ(sim().telemetry_captures("nvme0"), kThreads / 2 * kRounds);
}

TEST_F(Telemetry, FailedReadLeavesThePartialFile) {
    Controller c = drive(0);
    c.telemetry = telemetry_log(0, 20, 0, 21);
    sim().add_controller(c);
    // The header and the first chunk arrive; the second chunk fails.
    sim().add_fault({.node = "nvme0", .opcode = 0x02, .cdw10_low = 0x07, .os_error = EIO, .after = 2});
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    const std::string out = dir_ / "partial.bin";
    EXPECT_EQ(NVMEGetTelemetryLogPage(&where, out.c_str()), kGeneralFailure);
    // What was read before the error stays on disk, 512 + 4096 = 4608 bytes, so the file's
    // presence does not mean a complete log.
    EXPECT_EQ(zpkg_test::read_file(out), std::string(c.telemetry.begin(), c.telemetry.begin() + 512 + 4096));
    EXPECT_EQ(with_opcode(0x02).size(), 3u);
}

TEST_F(Telemetry, OutputFileThatCannotBeCreatedReturnsItsErrno) {
    sim().add_controller(drive(0));
    NVME_ZORV_BDF where = bdf(0, 0x3b);
    const std::string out = dir_ / "missing/folder/t.bin";
    // The errno value comes back directly as the return code.
    EXPECT_EQ(NVMEGetTelemetryLogPage(&where, out.c_str()), static_cast<uint32_t>(ENOENT));
    NVME_ZORV_BDF unlisted = bdf(0, 0x40);
    EXPECT_EQ(NVMEGetTelemetryLogPage(&unlisted, (dir_ / "t.bin").c_str()), kGeneralFailure);
    // The address is resolved before the file is created, so a wrong one leaves nothing behind.
    EXPECT_FALSE(zpkg_test::exists(dir_ / "t.bin"));
}

TEST_F(Telemetry, SingleReadReportsAFailedCloseByItsErrno) {
    Controller c = drive(0);
    c.telemetry = telemetry_log(1, 0, 0, 2);
    sim().add_controller(c);
    uint8_t buffer[512];
    // Offset 512 skips the header block, so the result is block 1 of the two-block log.
    EXPECT_EQ(nvme_get_telemetry_log(nullptr, buffer, sizeof buffer, 512, "/dev/nvme0"), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + 512), Bytes(c.telemetry.begin() + 512, c.telemetry.end()));

    sim().add_node_fault({.node = "nvme0", .close_error = EIO, .times = 1});
    testing::internal::CaptureStderr();
    // Here a failed close decides the result although the read itself went through, so a non-zero
    // code does not mean the buffer was left unfilled.
    EXPECT_EQ(nvme_get_telemetry_log(nullptr, buffer, sizeof buffer, 0, "/dev/nvme0"), static_cast<uint32_t>(EIO));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "close errno: 5\n");

    EXPECT_EQ(nvme_get_telemetry_log(nullptr, buffer, sizeof buffer, 0, "/dev/nvme9"), kOpenFailed);
    // A length the request cannot carry is refused before the drive sees it.
    EXPECT_EQ(nvme_get_telemetry_log(nullptr, buffer, 0, 0, "/dev/nvme0"), kGeneralFailure);
    EXPECT_EQ(nvme_get_telemetry_log(nullptr, buffer, 1ull << 32, 0, "/dev/nvme0"), kGeneralFailure);
    // The successful read and the one whose close failed; the three later calls stop before
    // sending a command.
    EXPECT_EQ(with_opcode(0x02).size(), 2u);
}

}  // namespace
