#pragma once

#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <optional>
#include <string>

namespace zpkg_test {

// Puts a host made of a fixture tree and a kernel with the given system name (nullopt: uname fails) in force for
// its lifetime. `release`, when given, becomes the first bytes of <tree>/etc/vmware-release.
class FixtureHost {
public:
    FixtureHost(const ScratchDir& tree, std::optional<std::string> release, std::optional<std::string> sysname);
    ~FixtureHost();
    FixtureHost(const FixtureHost&) = delete;
    FixtureHost& operator=(const FixtureHost&) = delete;

private:
    WexoHostFacts facts_;
    const WexoHostFacts* previous_ = nullptr;
};

}  // namespace zpkg_test
