#pragma once

// Black-box runs of the smbios_query test tool over SMBIOS fixtures served at the production paths.

#include "test_support/scratch_dir.h"
#include "test_support/smbios_fixture/smbios_fixture.h"

#include <string>
#include <vector>

namespace zpkg_test {

// A case that runs smbios_query with these operations (see smbios_query.cpp) over the fixture, with the debug
// marker in its working folder when asked.
SmbiosCase query_case(const SmbiosFixture& fixture, std::vector<std::string> ops, bool debug_marker = false);

// Runs the cases in one namespace and checks that the harness and every case ran clean: exit status 0 and no
// sanitizer report.
void run_clean(const ScratchDir& scratch, std::vector<SmbiosCase>& cases, const IsolatedRun& base = {});

// The maker's system as the tests know it: BIOS "Zorv Inc." 2.19.1, system "Zorv Inc." "PowerServe R760"
// serial "7XK2QF3", OEM strings "Zorv System" and "abc", type 208 with the two-byte id 0C7Ah.
SmbiosFixture maker_system();

}  // namespace zpkg_test
