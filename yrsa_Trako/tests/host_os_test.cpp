// Detection of the host's operating system over fixture hosts.
#include "yrsa_Trako/host_os.h"

#include "test_support/host_facts/fixture_host.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One simulated host and the answer expected for it. The file paths start with a slash because
// they are appended directly to the root of the scratch tree.
struct OsCase {
    const char* name;
    std::map<std::string, std::string> files;  // host path -> content
    std::string sysname;
    int32_t type;
    std::string line;  // the detection line, or empty: none at all
};

class OsDetection : public TrakoFixture, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsDetection, FindsTheTypeAndLogsItsLine) {
    const OsCase& c = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "the detection needs root";
    zpkg_test::ScratchDir tree;
    // The tree is filled before the fixture host is set up and before detection runs, so the files
    // are in place when they are looked for.
    for (const auto& [path, content] : c.files) zpkg_test::write_file(tree.path() + path, content);
    zpkg_test::FixtureHost host(tree, std::nullopt, c.sysname);
    enableDebugLog();
    secureKobal kobal{kTrakoNoStartUp};

    EXPECT_TRUE(kobal.getLinuxOSVer());
    // REDHAT is also the answer when nothing was recognised. The type alone cannot tell the two
    // apart, which is why the log line is checked as well.
    EXPECT_EQ(kobal.m_osType, c.type);
    const std::string log = debugLog();
    if (c.line.empty()) {
        EXPECT_THAT(log, Not(HasSubstr("getLinuxOSVer")));
    } else {
        // The leading colon and the closing line break pin down both ends of the message, so a
        // longer text that merely contains it does not pass.
        EXPECT_THAT(log, HasSubstr(": " + c.line + "\n"));
    }
}

const std::string kRedHat = "Red Hat Enterprise Linux release 9.2 (Plow)\n";

// The table also fixes the order of the checks. A VMkernel name wins over release files, and a
// gimbo-version file is considered before CentOS. An unrecognised VMware release does not end the
// search: the SuSE file after it still decides. The log does not tell ESX4_1 from ESX4, since both
// write "ESX 4 Found"; the stored type does.
INSTANTIATE_TEST_SUITE_P(
    Hosts, OsDetection,
    ::testing::Values(
        OsCase{"NoReleaseFileIsRedHatSilently", {}, "Linux", REDHAT, ""},
        OsCase{"RedHat", {{"/etc/redhat-release", kRedHat}}, "Linux", REDHAT, "getLinuxOSVer REDHAT found"},
        OsCase{"OnlyTheFirstLineCounts", {{"/etc/redhat-release", "Fedora release 38\nRed Hat\n"}}, "Linux", REDHAT,
               ""},
        OsCase{"XenServer", {{"/etc/redhat-release", "XenServer release 7.1.0\n"}}, "Linux", XENSERVER,
               "getLinuxOSVer Xenserver found"},
        OsCase{"CentOS", {{"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, "Linux", CENTOS,
               "getLinuxOSVer CentOS found"},
        OsCase{"NewVesk",
               {{"/etc/redhat-release", "Rocky Linux release 9\n"}, {"/gimbo-version", "A=1\nGIMBO_MAJOR_VERSION=7\n"}},
               "Linux", VESK_NEW, "getLinuxOSVer: NEW VESK(Moskel) Found"},
        // With a gimbo-version file that does not qualify, CentOS is not looked for any more.
        OsCase{"GimboVersionWithoutItsLineHidesCentOS",
               {{"/etc/redhat-release", "CentOS Linux release 7\n"}, {"/gimbo-version", "nothing\n"}}, "Linux",
               REDHAT, ""},
        OsCase{"Esx41", {{"/etc/vmware-release", "VMware ESX 4.1 (Kandinsky)\n"}}, "Linux", ESX4_1,
               "getLinuxOSVer: ESX 4 Found"},
        OsCase{"Esx4", {{"/etc/vmware-release", "VMware ESX 4.0 (Kandinsky)\n"}}, "Linux", ESX4,
               "getLinuxOSVer: ESX 4 Found"},
        OsCase{"Esx3", {{"/etc/vmware-release", "VMware ESX Server 3 (Dali)\n"}}, "Linux", ESX,
               "getLinuxOSVer: ESX 3 Found"},
        OsCase{"UnknownVmwareGoesOn",
               {{"/etc/vmware-release", "VMware Workstation\n"}, {"/etc/SuSE-release", "SUSE Linux Enterprise\n"}},
               "Linux", SUSE, "getLinuxOSVer: Unrecognized VMWare Found"},
        OsCase{"Suse", {{"/etc/SuSE-release", "SUSE Linux Enterprise Server 11\n"}}, "Linux", SUSE,
               "getLinuxOSVer: SLES Found"},
        OsCase{"Vesk", {{"/VERSION", "BUILD=3\nGIMBO_MAJOR_VERSION=6\n"}}, "Linux", VESK,
               "getLinuxOSVer: VESK(Gimbo) Found"},
        OsCase{"VeskMoskel", {{"/VER_INFO", "MOSKEL_MAJOR_VERSION=5\n"}}, "Linux", VESK,
               "getLinuxOSVer: VESK(Moskel) Found"},
        OsCase{"VersionFileWithoutItsLine", {{"/VERSION", "BUILD=3\n"}}, "Linux", REDHAT, ""},
        OsCase{"EsxiKernelComesFirst", {{"/etc/redhat-release", kRedHat}, {"/etc/vmware-release", "VMware ESX 4.1\n"}},
               "VMkernel", ESXi, "getLinuxOSVer: ESXi Found"},
        OsCase{"EsxiKernelNameInAnyCase", {}, "vmkernel", ESXi, "getLinuxOSVer: ESXi Found"}),
    [](const auto& info) { return std::string(info.param.name); });

using OsDetectionOnce = TrakoFixture;

// The answer is stored in the object and lasts as long as it does; changes to the host's files
// after the first call go unnoticed.
TEST_F(OsDetectionOnce, ASecondCallKeepsTheFirstAnswer) {
    zpkg_test::ScratchDir tree;
    zpkg_test::write_file(tree / "etc/SuSE-release", "SUSE\n");
    zpkg_test::FixtureHost host(tree, std::nullopt, std::string("Linux"));
    enableDebugLog();
    secureKobal kobal{kTrakoNoStartUp};
    ASSERT_TRUE(kobal.getLinuxOSVer());
    // Added after the first detection, so that a second look at the host would have Red Hat to
    // find. The answer staying SUSE, with no REDHAT in the log, shows that no such look takes
    // place.
    zpkg_test::write_file(tree / "etc/redhat-release", kRedHat);
    EXPECT_TRUE(kobal.getLinuxOSVer());
    EXPECT_EQ(kobal.m_osType, SUSE);
    EXPECT_THAT(debugLog(), HasSubstr(": getLinuxOSVer OS Version previously set\n"));
    EXPECT_THAT(debugLog(), Not(HasSubstr("REDHAT")));
}

// isESXiOS is called on new objects without getLinuxOSVer before it, so it has to run the
// detection itself.
TEST_F(OsDetectionOnce, IsEsxiOsDetectsFirst) {
    zpkg_test::ScratchDir tree;
    enableDebugLog();
    {
        // The inner block ends this host before the next one is set up, so the two simulated
        // systems do not overlap.
        zpkg_test::FixtureHost host(tree, std::nullopt, std::string("VMkernel"));
        secureKobal kobal{kTrakoNoStartUp};
        EXPECT_TRUE(kobal.isESXiOS());
        EXPECT_THAT(debugLog(), HasSubstr(": ESXi OS Found\n"));
    }
    zpkg_test::FixtureHost host(tree, std::nullopt, std::string("Linux"));
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_FALSE(kobal.isESXiOS());
    // The type is -1 until a detection succeeds. Finding REDHAT here shows that the false answer
    // came from a completed detection and not from an unset type.
    EXPECT_EQ(kobal.m_osType, REDHAT);
}

// The child gives up root and reports by exit code: 2 if it could not, 1 if the detection
// succeeded or set a type, and 0 if it returned false and left the type at -1. It leaves through
// _Exit, which runs no destructors, so the scratch tree and the fixture host remain for the parent
// to clean up.
TEST_F(OsDetectionOnce, AnUnprivilegedProcessDetectsNothing) {
    zpkg_test::ScratchDir tree;
    zpkg_test::write_file(tree / "etc/redhat-release", kRedHat);
    zpkg_test::FixtureHost host(tree, std::nullopt, std::string("Linux"));
    enableDebugLog();
    secureKobal kobal{kTrakoNoStartUp};
    // In a child, so that this test process keeps root; the child writes through the log the object opened.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && ::seteuid(65534) != 0) std::_Exit(2);
            const bool detected = kobal.getLinuxOSVer();
            std::_Exit(!detected && kobal.m_osType == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Read in the parent after the child has ended; the line is there because both write to the
    // same log.
    EXPECT_THAT(debugLog(), HasSubstr(": getLinuxOSVer:user is not root\n"));
}

}  // namespace
