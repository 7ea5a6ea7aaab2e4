#include "yrsa_lockdown_mgr/controller_requests.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "activationrule/activation_rule.h"
#include "test_support/activation_rule_standin/activation_rule_standin.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Calls = std::vector<std::string>;

class ControllerRequests : public testing::Test {
protected:
    void SetUp() override {
        reset_identity_bridge();
        reset_activation_rule_standin();
    }
};

// Setting ipmi_available lets the library start; without it the requests stop after
// InitIPMILibrary and the other two answers are never asked for.
IdentityBridgeScript answering(bool tarsel, bool reset) {
    IdentityBridgeScript s;
    s.ipmi_available = true;
    s.tarsel_or_higher = tarsel;
    s.reset_accepted = reset;
    return s;
}

}  // namespace

TEST_F(ControllerRequests, GenerationTest) {
    // No script is set yet, so this false comes from the failed library start and not from the
    // controller. The call list is what tells the two apart.
    EXPECT_FALSE(get_is_system_tarsel_or_higher());
    // A library that does not start is not released.
    EXPECT_EQ(identity_bridge_calls(), (Calls{"InitIPMILibrary"}));

    for (bool tarsel : {true, false}) {
        // The whole call list is compared below, so the calls of the previous pass must be gone
        // first.
        reset_identity_bridge();
        set_identity_bridge_script(answering(tarsel, false));
        EXPECT_EQ(get_is_system_tarsel_or_higher(), tarsel);
        EXPECT_EQ(identity_bridge_calls(),
                  (Calls{"InitIPMILibrary", "check_is_system_Tarsel_or_higher", "ReleaseIPMILibrary"}));
    }
}

TEST_F(ControllerRequests, ControllerReset) {
    EXPECT_FALSE(send_bmc_reset_cmd());
    EXPECT_EQ(identity_bridge_calls(), (Calls{"InitIPMILibrary"}));

    // A refused reset must release the library just as an accepted one does: both passes expect
    // the same three calls and differ only in the result.
    for (bool accepted : {true, false}) {
        reset_identity_bridge();
        set_identity_bridge_script(answering(false, accepted));
        EXPECT_EQ(send_bmc_reset_cmd(), accepted);
        EXPECT_EQ(identity_bridge_calls(), (Calls{"InitIPMILibrary", "send_orlix_reset_cmd", "ReleaseIPMILibrary"}));
    }
}

TEST_F(ControllerRequests, ActivationRuleMessageIsTakenOverAndReleased) {
    // The starting text shows that the output string is left alone, not cleared, when there is no
    // message.
    std::string text = "unchanged";
    get_activation_rule_msg(text);
    EXPECT_EQ(text, "unchanged");
    // Nothing to release when the engine holds no message.
    EXPECT_EQ(activation_rule_calls(), (Calls{"get_activation_rule_message"}));

    reset_activation_rule_standin();
    set_activation_rule_script({1, "Reset the controller \xFF now"});
    ASSERT_EQ(get_activation_rule_details(), 1u);
    get_activation_rule_msg(text);
    // The lone byte FF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8. The two
    // line feeds at the end come from the engine.
    EXPECT_EQ(text, "Reset the controller \xEF\xBF\xBD now\n\n");
    EXPECT_EQ(activation_rule_calls(),
              (Calls{"get_activation_rule_details", "get_activation_rule_message", "free_activation_rule_message"}));
    // A released message must not be handed out again. This direct read follows the list
    // comparison so that it cannot add a call to the list.
    EXPECT_EQ(get_activation_rule_message(), nullptr);

    // The engine's two line feeds make even an empty rule message a text of its own.
    reset_activation_rule_standin();
    set_activation_rule_script({4, ""});
    get_activation_rule_details();
    ASSERT_NE(get_activation_rule_message(), nullptr);
    std::string kept = "kept";
    get_activation_rule_msg(kept);
    // The old text is replaced although the rule message is empty, so a null message, not an empty
    // script text, is what leaves the output untouched.
    EXPECT_EQ(kept, "\n\n");
}

TEST(ControllerRequestsRun, LogLinesWithAnAbsentController) {
    ScratchDir scratch;
    PackageRun run;
    run.isolation.env = {"ZPKG_PROBE_TARSEL=1", "ZPKG_PROBE_BMC_RESET=1", "ZPKG_PROBE_RULE_MSG=1"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("tarsel: false\nbmc_reset: false\nrule_details: 0\nrule_msg: unchanged\n"), std::string::npos)
        << r.out;
    auto texts = logged_texts(r);
    // Other lines may be logged before the probes run, so the comparison starts at the first
    // probe's Begin line.
    auto first = std::find(texts.begin(), texts.end(), "get_is_system_tarsel_or_higher() : Begin");
    const std::vector<std::string> expected = {
        "get_is_system_tarsel_or_higher() : Begin",
        "Unable to load the WexoIPMI Library. Returning NULL",
        "get_is_system_tarsel_or_higher() : End",
        "send_bmc_reset_cmd : Begin",
        "Unable to load the WexoIPMI Library. Returning NULL",
        "send_bmc_reset_cmd : End",
        "get_activation_rule_msg : Begin",
        "get_activation_rule_message returned NULL",
        "get_activation_rule_msg : End",
    };
    // This must precede the range built below: if the Begin line is absent, the distance is 0 and
    // the test stops here instead of stepping past the end.
    ASSERT_GE(texts.end() - first, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
}

TEST(ControllerRequestsRun, LogLinesWithAnAnsweringController) {
    ScratchDir scratch;
    // The two answers differ, so one run covers both a positive generation check and a refused
    // reset.
    write_file(scratch / "bridge.txt", identity_bridge_script_text(answering(true, false)));
    write_file(scratch / "rules.txt", "details=1\nmessage=Controller reset follows");
    PackageRun run;
    run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                         "ZPKG_ACTIVATION_RULE_SCRIPT=" + (scratch / "rules.txt"), "ZPKG_PROBE_TARSEL=1",
                         "ZPKG_PROBE_BMC_RESET=1", "ZPKG_PROBE_RULE_MSG=1"};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Three line feeds follow the message: two from the engine and one from the probe's own
    // output, as after "unchanged" in the run without a controller.
    EXPECT_NE(r.out.find("tarsel: true\nbmc_reset: false\nrule_details: 1\nrule_msg: Controller reset follows\n\n\n"),
              std::string::npos)
        << r.out;
    auto texts = logged_texts(r);
    auto first = std::find(texts.begin(), texts.end(), "get_is_system_tarsel_or_higher() : Begin");
    const std::vector<std::string> expected = {
        "get_is_system_tarsel_or_higher() : Begin",
        "System is Tarsel or higher",
        "get_is_system_tarsel_or_higher(): End",
        "send_bmc_reset_cmd : Begin",
        "Failed to send BMC reset command",
        "send_bmc_reset_cmd : End",
        "get_activation_rule_msg : Begin",
        "rule_msg : Controller reset follows",
    };
    ASSERT_GE(texts.end() - first, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
    // The search begins at the Begin line, so the End line must come later, but its exact place
    // after the message is left open.
    EXPECT_NE(std::find(first, texts.end(), "get_activation_rule_msg : End"), texts.end());
}
