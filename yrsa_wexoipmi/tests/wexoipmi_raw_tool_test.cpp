// The built tool, run as a user would, in the namespace harness: its /dev holds no IPMI node whatever this
// machine has, or the simulated management controller's (test_support/bmc_node), and the module tools are stubs,
// so the run neither depends on nor changes the host.
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

#include <string>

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

// Requests through the kernel's device interface of the node, answered by the controller served there: what the
// tool prints is what came back through the library's send, poll and truncating receive.
struct ThroughTheNode {
    std::string name;
    std::string request;
    std::string controller;  // the controller's set-up lines
    int exit_code;
    std::string out;
    std::string err;
    std::string journal;     // what the controller received and answered
};

// " 4E" (the letter N) `count` times.
std::string hex_letters(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += " 4E";
    return text;
}

class WexoIpmiRawToolThroughTheNode : public ::testing::TestWithParam<ThroughTheNode> {};

TEST_P(WexoIpmiRawToolThroughTheNode, PrintsWhatTheControllerAnswered) {
    const ThroughTheNode& c = GetParam();
    zpkg_test::ScratchDir scratch;
    zpkg_test::write_file(scratch / "controller.txt", c.controller);
    const std::string node_support = std::string(zpkg_test::kSourceDir) + "/test_support/bmc_node";
    zpkg_test::IsolatedRun run;
    run.command = {std::string(zpkg_test::kBinDir) + "/wexoipmi-raw", c.request};
    run.cwd = scratch.path();
    run.keep = {node_support};
    run.setup = std::string(kPrivateDev) + "bash '" + node_support + "/serve-at-ipmi0.sh' /tmp/realdev '" +
                zpkg_test::kBinDir + "/zpkg-bmc-node' '" + (scratch / "controller.txt") + "' '" +
                (scratch / "journal") + "' '" + (scratch / "server.log") + "' $PPID\n";
    run.stubs["lsmod"] = "printf 'ipmi_si 1 0\\nipmi_devintf 1 0\\nipmi_msghandler 1 2 ipmi_si,ipmi_devintf\\n'";

    zpkg_test::IsolatedResult result = run.run(scratch);

    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(zpkg_test::read_file_or_empty(scratch / "journal"), c.journal);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WexoIpmiRawToolThroughTheNode,
    ::testing::Values(
        ThroughTheNode{"GetDeviceIdByDefault", "", "", 0,
                       "netfn 0x07 cmd 0x01 completion code 0x00\n"
                       "data 20 01 02 10 02 bf a2 02 00 00 01 00 00 00 00\n",
                       "",
                       "send wexoipmi-raw 06 01\n"
                       "answer wexoipmi-raw 07 01 00 20 01 02 10 02 BF A2 02 00 00 01 00 00 00 00\n"},
        ThroughTheNode{"GenerationTheControllerIsSetUpWith", "30 bd", "state generation=60\n", 0,
                       "netfn 0x31 cmd 0xbd completion code 0x00\ndata 00 00 00 00 00 60\n", "",
                       "send wexoipmi-raw 30 BD\nanswer wexoipmi-raw 31 BD 00 00 00 00 00 00 60\n"},
        // The controller refuses a lockdown query of the wrong length, and that code ends the library's attempts.
        ThroughTheNode{"CompletionCodeOfARefusal", "30 d0 01", "", 0, "netfn 0x31 cmd 0xd0 completion code 0xc7\n", "",
                       "send wexoipmi-raw 30 D0 01\nanswer wexoipmi-raw 31 D0 C7\n"},
        // A product name longer than the library's room for an answer (253 bytes after network function and command):
        // the receive cuts it and fails with EMSGSIZE, and the library reports no usable answer.
        ThroughTheNode{"AnswerLongerThanTheRoom", "30 a9 14 00 00 00", "state product_name=" + std::string(300, 'N') + "\n",
                       1, "", "wexoipmi-raw: no usable response (code 320)\n",
                       "send wexoipmi-raw 30 A9 14 00 00 00\nanswer wexoipmi-raw 31 A9 00 14 00" + hex_letters(250) +
                           " (cut)\n"}),
    [](const ::testing::TestParamInfo<ThroughTheNode>& info) { return info.param.name; });

}  // namespace
