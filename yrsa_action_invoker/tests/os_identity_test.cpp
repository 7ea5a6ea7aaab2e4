/*
 * Checks what identify_operating_system makes of made-up os-release files and kernel names,
 * comparing the whole OsIdentity it returns. Each case writes its files into a fresh ScratchDir
 * and then builds a Host over that tree. The function takes no arguments, so the Host has to be
 * installed before the call and stay alive during it. When a Host goes out of scope the facts
 * installed before it come back, so cases do not affect one another.
 */
#include "yrsa_action_invoker/os_identity.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <optional>

using namespace parcelon;
using namespace zpkg_test;

namespace {

// A host made of a fixture tree, with the kernel names given (nullopt: uname fails).
class Host {
public:
    // The lambda copies both names because facts_ keeps it after the constructor's parameters are
    // gone; captured references would dangle.
    Host(const ScratchDir& tree, std::optional<std::string> sysname, std::string machine)
        : facts_(tree.path(), [sysname, machine](struct utsname* names) {
              if (!sysname) return -1;
              // strncpy fills the rest of the range with zeros, so a name shorter than the field
              // ends up terminated. The last byte is never written.
              std::strncpy(names->sysname, sysname->c_str(), sizeof names->sysname - 1);
              std::strncpy(names->machine, machine.c_str(), sizeof names->machine - 1);
              return 0;
          }) {
        previous_ = InstallHostFacts(&facts_);
    }
    // The body runs before facts_ is destroyed, so the installed pointer is switched back while
    // its target still exists. Hosts must therefore end in the reverse order of their creation.
    ~Host() { InstallHostFacts(previous_); }

private:
    WexoHostFacts facts_;
    const WexoHostFacts* previous_ = nullptr;
};

}  // namespace

TEST(OsIdentity, DistributionAndVersionFromOsRelease) {
    struct Case {
        const char* what;
        const char* os_release;  // nullptr: no file
        const char* vendor;
        const char* version;
        const char* major = "";  // the release's first two numbers; empty when it is no numbers
        const char* minor = "";
    };
    const Case cases[] = {
        {"debian", "ID=debian\nVERSION_ID=12\n", "Debian", "12.0.0", "12", "0"},
        {"rocky", "NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION_ID=\"8.6\"\n", "Rocky Linux", "8.6.0", "8", "6"},
        {"leading zeros vanish", "ID=ubuntu\nVERSION_ID=\"22.04\"\n", "Ubuntu", "22.4.0", "22", "4"},
        {"display name of its own", "ID='rhel'\nVERSION_ID='9.4.1'\n", "Red Hat Enterprise Linux", "9.4.1", "9", "4"},
        {"sles", "ID=\"sles\"\nVERSION_ID=\"15.5\"\n", "SUSE Linux Enterprise Server", "15.5.0", "15", "5"},
        {"comments and blanks", "# written by hand\n\n  ID=almalinux\nVERSION_ID=9\r\n", "AlmaLinux", "9.0.0", "9",
         "0"},
        {"four numbers are kept", "ID=fedora\nVERSION_ID=1.2.3.4\n", "Fedora", "1.2.3.4"},
        {"text kept", "ID=debian\nVERSION_ID=\"trixie/sid\"\n", "Debian", "trixie/sid"},
        {"number too large is kept", "ID=debian\nVERSION_ID=99999999999999999999\n", "Debian",
         "99999999999999999999"},
        {"escaped quote", "ID=debian\nVERSION_ID=\"1\\\"2\"\n", "Debian", "1\"2"},
        {"no version", "ID=debian\n", "Debian", "Unknown"},
        {"rolling", "ID=arch\nBUILD_ID=rolling\n", "Arch Linux", "Rolling Release"},
        {"rolling with code name", "ID=gentoo\nVERSION_ID=2.15\nVERSION_CODENAME=current\n", "Gentoo Linux",
         "Rolling Release (current)"},
        {"unknown distribution", "ID=acme\nVERSION_ID=3.1\n", "Linux", "3.1.0", "3", "1"},
        {"no os-release", nullptr, "Linux", "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each row keeps an earlier os-release from showing up in the row that
        // expects none.
        ScratchDir tree;
        if (c.os_release) write_file(tree / "etc/os-release", c.os_release);
        Host host(tree, "Linux", "x86_64");
        EXPECT_EQ(identify_operating_system(), (OsIdentity{c.vendor, "64-bit", c.version, c.major, c.minor}));
    }
}

TEST(OsIdentity, UsrLibOsReleaseWhenEtcHasNone) {
    ScratchDir tree;
    write_file(tree / "usr/lib/os-release", "ID=debian\nVERSION_ID=11\n");
    Host host(tree, "Linux", "aarch64");
    EXPECT_EQ(identify_operating_system(), (OsIdentity{"Debian", "64-bit", "11.0.0", "11", "0"}));
}

TEST(OsIdentity, KernelNames) {
    struct Case {
        std::optional<std::string> sysname;
        const char* machine;
        OsIdentity expected;
    };
    // The os-release is the same in every row, so differences come from the kernel names alone. A
    // failing uname costs only the bitness, while a foreign sysname overrides a readable
    // os-release.
    const Case cases[] = {
        {"Linux", "i686", {"Debian", "32-bit", "12.0.0", "12", "0"}},
        {"Linux", "armv7l", {"Debian", "32-bit", "12.0.0", "12", "0"}},
        {"Linux", "", {"Debian", "unknown bitness", "12.0.0", "12", "0"}},
        {std::nullopt, "", {"Debian", "unknown bitness", "12.0.0", "12", "0"}},
        // The hypervisor's kernel is no distribution the package knows.
        {"VMkernel", "x86_64", {"Unknown", "64-bit", "Unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sysname.value_or("(uname fails)") + " " + c.machine);
        ScratchDir tree;
        write_file(tree / "etc/os-release", "ID=debian\nVERSION_ID=12\n");
        Host host(tree, c.sysname, c.machine);
        EXPECT_EQ(identify_operating_system(), c.expected);
    }
}
