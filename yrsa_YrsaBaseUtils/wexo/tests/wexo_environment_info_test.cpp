/*
 * Probes made-up hosts and checks the operating system codes that come back. A table supplies the
 * release text and kernel name of each FixtureHost, and the probe must give the row's code while
 * the other three values stay 0. Two further tests cover how long a probe result lasts and how the
 * host facts reader finds its files. The FixtureHost has to be in place before Initialize(), which
 * reads the host that is current at that moment.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_environment_info.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <optional>
#include <ostream>

using zpkg_test::FixtureHost;
using zpkg_test::ScratchDir;

namespace {

// An unset optional means the host yields no such text at all, which is not the same as an empty
// text.
struct OsCase {
    const char* name;
    std::optional<std::string> release;
    std::optional<std::string> sysname;
    uint32_t code;
};

// googletest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const OsCase& c, std::ostream* os) { *os << c.name; }

class WexoEnvironmentInfoOs : public ::testing::TestWithParam<OsCase> {};

TEST_P(WexoEnvironmentInfoOs, ProbeGivesTheOsCode) {
    const OsCase& c = GetParam();
    ScratchDir dir;
    FixtureHost host(dir, c.release, c.sysname);
    WexoEnvironmentInfo info;
    EXPECT_TRUE(info.Initialize());
    EXPECT_EQ(info.GetOSName(), c.code);
    EXPECT_EQ(info.GetOSArch(), 0u);
    EXPECT_EQ(info.GetOSType(), 0u);
    EXPECT_EQ(info.GetOSVendorName(), 0u);
}

// The kernel name decides first: with "VMkernel" the ESX release text is ignored and the code is
// 19, not 18. It must match whole but in any case, so "VMkernel2" gives 0. The release text counts
// in its exact case and on its first line.
INSTANTIATE_TEST_SUITE_P(
    Hosts, WexoEnvironmentInfoOs,
    ::testing::Values(
        OsCase{"EsxReleaseFile", "VMware ESX 4.1.0 (Kinkaid)\n", "Linux", 18},
        OsCase{"EsxReleaseWithoutLineFeed", "VMware ESX 4.1.0", "Linux", 18},
        OsCase{"EsxServerRelease", "VMware ESX Server 3 (Dali)\n", "Linux", 18},
        OsCase{"ReleaseNamingEsxInLowerCase", "vmware esx 4.1.0\n", "Linux", 0},
        OsCase{"EsxOnlyOnALaterLine", "Some product\nVMware ESX 4.1.0\n", "Linux", 0},
        OsCase{"VmkernelUname", std::nullopt, "VMkernel", 19},
        OsCase{"VmkernelInAnyCase", std::nullopt, "vmKERNEL", 19},
        OsCase{"VmkernelWinsOverTheReleaseFile", "VMware ESX 4.1.0\n", "VMkernel", 19},
        OsCase{"OrdinaryHost", std::nullopt, "Linux", 0},
        OsCase{"KernelNameMerelyContainingVmkernel", std::nullopt, "VMkernel2", 0},
        OsCase{"UnameFails", "VMware ESX 4.1.0\n", std::nullopt, 18}),
    [](const ::testing::TestParamInfo<OsCase>& info) { return std::string(info.param.name); });

TEST(WexoEnvironmentInfo, HostIsProbedOnceForTheObjectsLife) {
    ScratchDir esx;
    ScratchDir plain;
    WexoEnvironmentInfo info;
    {
        FixtureHost host(esx, std::nullopt, "VMkernel");
        info.Initialize();
        WexoOperatingSystemVersion* first = info.GetOSVersion();
        ASSERT_NE(first, nullptr);
        // A repeated call must keep the version object, so that pointers handed out earlier stay
        // valid.
        info.Initialize();
        EXPECT_EQ(info.GetOSVersion(), first);
    }
    // The current host is now plain Linux, yet info still answers 19 from its first probe, while a
    // fresh object reads the new host and gives 0.
    FixtureHost host(plain, std::nullopt, "Linux");
    EXPECT_TRUE(info.Initialize());
    EXPECT_EQ(info.GetOSName(), 19u);
    WexoEnvironmentInfo fresh;
    fresh.Initialize();
    EXPECT_EQ(fresh.GetOSName(), 0u);
}

TEST(WexoHostFacts, ReadsBelowItsRootAndTheRealKernelByDefault) {
    ScratchDir dir;
    zpkg_test::write_file(dir / "proc/version", "fixture kernel\n");
    // The root's trailing slash and the path's leading one must together still reach the file.
    WexoHostFacts fixture(dir.path() + "/");
    EXPECT_EQ(fixture.ReadFile("/proc/version"), std::optional<std::string>("fixture kernel\n"));
    EXPECT_EQ(fixture.ReadFile("/etc/vmware-release"), std::nullopt);

    struct utsname real {};
    ASSERT_EQ(::uname(&real), 0);
    EXPECT_EQ(WexoHostFacts().SystemName(), real.sysname);
    EXPECT_EQ(&CurrentHostFacts(), &CurrentHostFacts());
    EXPECT_EQ(CurrentHostFacts().Root(), "");
}

}  // namespace
