#include "RedfishLib/klyv_host_os.h"

#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct KernelCase {
    const char* name;
    std::optional<std::string> sysname;
    bool esxi;
};

class EsxiKernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(EsxiKernelTest, DecidesByTheKernelsSystemName) {
    zpkg_test::ScratchDir tree;
    zpkg_test::FixtureHost host(tree, std::nullopt, GetParam().sysname);
    EXPECT_EQ(HostOSInfo::IsESXiKernel(CurrentHostFacts()), GetParam().esxi);
}

INSTANTIATE_TEST_SUITE_P(Cases, EsxiKernelTest,
                         ::testing::Values(KernelCase{"VMkernel", "VMkernel", true},
                                           KernelCase{"LowerCase", "vmkernel", true},
                                           KernelCase{"Linux", "Linux", false},
                                           KernelCase{"LongerName", "VMkernel2", false},
                                           KernelCase{"QueryFails", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer of the first use, and the log lines, from a process that has not asked before.
bool FirstAnswerHolds(const std::optional<std::string>& first, const std::string& later, bool esxi,
                      const std::string& name) {
    zpkg_test::ScratchDir tree;
    redfish_test::ModuleLog log(tree);
    bool ok = true;
    {
        zpkg_test::FixtureHost host(tree, std::nullopt, first);
        ok = ok && IsESXiHost() == esxi && GetInterfaceName() == name;
    }
    zpkg_test::FixtureHost changed(tree, std::nullopt, later);
    ok = ok && IsESXiHost() == esxi && GetInterfaceName() == name;
    const std::string text = log.text();
    return ok && text.find("Interface name assigned as " + name) != std::string::npos &&
           (text.find("Found ESXi Kernel") != std::string::npos) == esxi;
}

// The process-wide answer is taken at the first use, so each case needs a process that has not asked yet. A forked
// child would inherit the answer of any case that ran before it in this process: the child is a new run of this
// executable instead, which runs this case alone.
void ExpectFirstAnswerHolds(const std::optional<std::string>& first, const std::string& later, bool esxi,
                            const std::string& name) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(FirstAnswerHolds(first, later, esxi, name) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(HostOsTest, ESXiAnswerOfTheFirstUseHoldsForTheProcess) {
    ExpectFirstAnswerHolds("vmkernel", "Linux", true, "vmk1");
}

TEST(HostOsTest, LinuxAnswerOfTheFirstUseHoldsForTheProcess) {
    ExpectFirstAnswerHolds("Linux", "VMkernel", false, "orlix");
}

TEST(HostOsTest, AFailingQueryAtTheFirstUseMeansLinuxForTheProcess) {
    ExpectFirstAnswerHolds(std::nullopt, "VMkernel", false, "orlix");
}

}  // namespace
