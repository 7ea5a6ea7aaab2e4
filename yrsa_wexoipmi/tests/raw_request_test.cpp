// The raw-request tool's logic against the simulated controller.
#include "yrsa_wexoipmi/tools/raw_request.h"

#include "yrsa_wexoipmi/tests/ipmi_fixture.h"

#include <sstream>

namespace {

// Runs the tool's function with an argument list and checks its exit code, its exact output and a
// piece of its error text. The library writes its own message to the process's stderr, so that is
// captured apart from the err stream. The device node is removed before the run, since the opening
// happens inside it.
struct RawCase {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string errPart;
    bool device = true;  // whether the controller's device node exists
};

class RawRequest : public IpmiFixture, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRequest, PrintsTheResponseOrSaysWhatWentWrong) {
    const RawCase& c = GetParam();
    bmc_sim::controller().on(0x2E, 0x10, [](const bmc_sim::Request& r) { return bmc_sim::Response{0xCC, r.data}; });
    if (!c.device) bmc_sim::controller().set_nodes({});
    std::ostringstream out, err;
    ::testing::internal::CaptureStderr();
    int exit = RunWexoIpmiRaw(c.args, out, err);
    std::string libraryErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(out.str(), c.out);
    // An empty errPart is found in any text, so the rows that succeed do not check the error
    // stream.
    EXPECT_NE(err.str().find(c.errPart), std::string::npos) << err.str();
    if (!c.device) {
        EXPECT_EQ(libraryErr, "Can't open IPMI device\n");
    }
}

// Exit 0 means an answer was printed, even one with completion code 0xcc; 2 stands for bad
// arguments and 1 for a library that could not start.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawRequest,
    ::testing::Values(
        RawCase{"DefaultIsGetDeviceId", {}, 0,
                "netfn 0x07 cmd 0x01 completion code 0x00\ndata 20 01 02 10 02 bf a2 02 00 00 01 00 00 00 00\n", ""},
        RawCase{"BytesInOneArgumentAndOemCode", {"0x2e 10", "ab"}, 0,
                "netfn 0x2f cmd 0x10 completion code 0xcc\ndata ab\n", ""},
        RawCase{"NotHex", {"06", "zz"}, 2, "", "2 to 255 hexadecimal bytes"},
        RawCase{"OneByte", {"06"}, 2, "", "2 to 255 hexadecimal bytes"},
        RawCase{"NoDevice", {"06 01"}, 1, "", "IPMI library initialisation failed (code 257): no IPMI device",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
