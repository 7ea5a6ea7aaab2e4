/*
 * Puts host facts read from a scratch tree and a scripted uname in force, and hands back the
 * earlier ones on destruction.
 */
#include "test_support/host_facts/fixture_host.h"

#include "test_support/fs_helpers.h"

#include <sys/utsname.h>

#include <cstring>

namespace zpkg_test {

FixtureHost::FixtureHost(const ScratchDir& tree, std::optional<std::string> release,
                         std::optional<std::string> sysname)
    : facts_(tree.path(), [sysname](struct utsname* names) {
          if (!sysname) return -1;
          std::strncpy(names->sysname, sysname->c_str(), sizeof names->sysname - 1);
          std::strncpy(names->release, "4.1.0", sizeof names->release - 1);
          return 0;
      }) {
    if (release) write_file(tree / "etc/vmware-release", *release);
    previous_ = InstallHostFacts(&facts_);
}

// Nested fixtures must end in reverse order, since each puts back the pointer it replaced.
FixtureHost::~FixtureHost() { InstallHostFacts(previous_); }

}  // namespace zpkg_test
