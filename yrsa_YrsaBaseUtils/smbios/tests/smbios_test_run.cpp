/*
 * Builds cases for the smbios_query tool and runs them as one batch. Results come back in the same
 * case objects, so a test collects cases from query_case, hands the vector to run_clean and then
 * reads each case's output.
 */
#include "yrsa_YrsaBaseUtils/smbios/tests/smbios_test_run.h"

#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

namespace zpkg_test {

SmbiosCase query_case(const SmbiosFixture& fixture, std::vector<std::string> ops, bool debug_marker) {
    SmbiosCase c;
    c.fixture = fixture;
    c.command = {std::string(kBinDir) + "/smbios_query"};
    c.command.insert(c.command.end(), ops.begin(), ops.end());
    if (debug_marker) c.files["qulmdebuglog"] = "";
    return c;
}

void run_clean(const ScratchDir& scratch, std::vector<SmbiosCase>& cases, const IsolatedRun& base) {
    IsolatedResult r = run_smbios_cases(scratch, cases, base);
    // ASSERT_EQ leaves only this function, so after a harness failure the calling test still goes
    // on with the cases as they are.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].exit_code, 0) << "case " << i << ": " << cases[i].err;
        EXPECT_EQ(cases[i].err.find("Sanitizer"), std::string::npos) << "case " << i << ": " << cases[i].err;
    }
}

SmbiosFixture maker_system() {
    SmbiosFixture f;
    f.structures = {bios_structure("Zorv Inc.", "2.19.1"),
                    system_structure("Zorv Inc.", "PowerServe R760", "7XK2QF3"),
                    oem_strings_structure({"Zorv System", "abc"}), maker_id_structure(0xFE, 0x0C7A)};
    return f;
}

}  // namespace zpkg_test
