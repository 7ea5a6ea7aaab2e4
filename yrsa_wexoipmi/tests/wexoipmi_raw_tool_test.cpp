// The built tool, run as a user would, in the namespace harness: its /dev holds no IPMI node whatever this
// machine has, and the module tools are stubs, so the run neither depends on nor changes the host.
#include "test_support/isolated_run.h"
#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kPrivateDev = R"(set -e
mkdir -p /tmp/realdev
mount --bind /dev /tmp/realdev
mount -t tmpfs -o mode=755 zpkg-dev /dev
for node in null zero full random urandom; do
  touch /dev/$node
  mount --bind /tmp/realdev/$node /dev/$node
done
)";

TEST(WexoIpmiRawTool, WithoutAControllerReportsTheInitialisationFailureAndExitsNonZero) {
    zpkg_test::ScratchDir scratch;
    zpkg_test::IsolatedRun run;
    run.command = {std::string(zpkg_test::kBinDir) + "/wexoipmi-raw", "06 01"};
    run.cwd = scratch.path();
    run.setup = kPrivateDev;
    // Every module already loaded: the check costs three lsmod runs and nothing is loaded or unloaded.
    run.stubs["lsmod"] = "printf 'ipmi_si 1 0\\nipmi_devintf 1 0\\nipmi_msghandler 1 2 ipmi_si,ipmi_devintf\\n'";

    zpkg_test::IsolatedResult result = run.run(scratch);

    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Can't open IPMI device\n"
              "wexoipmi-raw: IPMI library initialisation failed (code 257): no IPMI device could be opened\n");
    EXPECT_EQ(result.stub_calls, "lsmod \nlsmod \nlsmod \n");
}

}  // namespace
