/*
 * Takes one wrapper object through whole Redfish calls against the simulated service and checks
 * what a call leaves behind as well as what it answers. A call brings the library up, switches the
 * controller's USB NIC mode on, sends its request and then undoes the set-up, and the cases break
 * this path at different points. The mode switches, the log and the recorded requests show how far
 * a call got. The fixture's tear-down adds a last check by initialising the library again, which
 * succeeds only when the library is down.
 */
#include "RedfishLib/klyv_redfish_crud_wrapper.h"

#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"
#include "RedfishLib/tests/software_update_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using redfish_test::kGenerationByteTavik;
using redfish_test::kKindOrlix;
using Json = nlohmann::json;

using zpkg_test::redfish_resources::kRemoteServicesStatusPath;
constexpr const char* kResource = "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvAttributes/Orlix.Embedded.1";
const Json kReady = {{"status", 200}, {"json", {{"Status", "Ready"}}}};

class CallWrapperTest : public redfish_test::UpdateFixture {
protected:
    void SetUp() override {
        UpdateFixture::SetUp();
        // The IPMI library's module check still runs nothing; the library's loader-cache query is real.
        runner_.respond_output([](const zpkg_test::CommandCall& call, std::string& output) {
            // The empty list is tested first because argv[0] would not exist; commands other than
            // ldconfig report success and leave the output untouched.
            if (call.argv.empty() || call.argv[0] != "ldconfig") return 0;
            CSystemCommandRunner host;
            return host.RunProgramOutput(call.argv, output);
        });
    }
    void TearDown() override {
        // The result 0 proves the finalise, since a library that is still up answers 0xE000. The
        // check itself brings the library up, so it has to be finalised again before the base
        // fixture goes.
        EXPECT_EQ(API_KLYV_REDFISH::Initialize("debug_status.log"), 0u) << "a call leaves the library finalised";
        API_KLYV_REDFISH::Finalize();
        UpdateFixture::TearDown();
    }
};

struct AnswerCase {
    const char* name;
    Json answer;
    // Expected both as the call's return value and from GetHttpStatus(): the HTTP status, or -1
    // when no answer came.
    int status;
    // What the caller's string holds afterwards; without an answer that is what it held before.
    std::string body;
};

class CallAnswerTest : public CallWrapperTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CallAnswerTest, OneGetWithSetUpAndTearDown) {
    Routes({{"POST", kRemoteServicesStatusPath, {kReady}}, {"GET", kResource, {GetParam().answer}}});
    KlyvRedfishCRUDOperation call;
    EXPECT_EQ(call.GetBMCType(), 1);
    std::string body = "as the caller passed it";
    EXPECT_EQ(call.ExecuteRedfishCall(kRedfishCallGet, kResource, body, "second text %s%n", ""), GetParam().status)
        << log_.text();
    EXPECT_EQ(body, GetParam().body);
    EXPECT_EQ(call.GetHttpStatus(), GetParam().status);
    EXPECT_TRUE(LogHas(": second text %s%n\n")) << "the second text is logged as it is";
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15, 0x00)) << "switched on for the call and off after it";
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), nullptr) << "the finalise dropped the IPMI gateway";
    if (GetParam().status > 0) {
        EXPECT_EQ(call.GetResponseBody(), body);
        // The spaces pin the number as a field of the status line, as in "HTTP/1.1 400 Bad
        // Request".
        EXPECT_THAT(call.GetResponseHeader(), ::testing::HasSubstr(" " + std::to_string(GetParam().status) + " "));
        EXPECT_TRUE(LogHas("RESPONSE :" + body + "\n")) << "the body is logged as it is";
        // The loop takes in whatever the service recorded, so a readiness POST must carry the same
        // single bearer header as the GET.
        for (const auto& r : sim->Requests())
            EXPECT_THAT(zpkg_test::HeaderValues(r, "Authorization"), ElementsAre(std::string("bearer stand-in-token")));
    } else {
        EXPECT_TRUE(LogHas("reponse body not initialized error code =-1"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CallAnswerTest,
    ::testing::Values(AnswerCase{"AnsweredWithABody", {{"status", 200}, {"body", "{\"v\":\"%s%n\"}"}}, 200,
                                 "{\"v\":\"%s%n\"}"},
                      AnswerCase{"AnErrorStatusIsTheResult", {{"status", 400}, {"body", "%s%n"}}, 400, "%s%n"},
                      AnswerCase{"NoAnswerLeavesTheBody", {{"drop", true}}, -1, "as the caller passed it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallWrapperTest, AKindWithoutRequestObjectGivesTheStatusAsItStood) {
    Routes({{"POST", kRemoteServicesStatusPath, {kReady}}});
    KlyvRedfishCRUDOperation call;
    std::string body;
    // No request object exists for kind 5, so the 0 is the status the wrapper started with and not
    // a success.
    EXPECT_EQ(call.ExecuteRedfishCall(5, kResource, body, "", ""), 0);
    EXPECT_TRUE(LogHas("KlyvRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Failed"));
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15, 0x00));
}

TEST_F(CallWrapperTest, AnEnableThatFailsAfterTheSwitchOnIsStillUndone) {
    Lsmod(redfish_test::kLsmodWithoutUsbnet);
    Routes({{"POST", kRemoteServicesStatusPath, {kReady}}, {"GET", kResource, {{{"status", 200}, {"body", "{}"}}}}});
    KlyvRedfishCRUDOperation call;
    std::string body;
    EXPECT_EQ(call.ExecuteRedfishCall(kRedfishCallGet, kResource, body, "", ""), 0);
    EXPECT_TRUE(sim->Requests().empty()) << "no request without the host's usbnet driver";
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15, 0x00)) << "the controller side went on, so it is switched off";
    // The log carries the code in decimal: 0xE013 is 57363.
    EXPECT_TRUE(LogHas("USB NIC enable:return:" + std::to_string(0xE013)));
}

TEST_F(CallWrapperTest, ALibraryAlreadyUpIsNeitherUsedNorFinalised) {
    ASSERT_EQ(API_KLYV_REDFISH::Initialize("debug_status.log"), 0u);
    Routes({{"POST", kRemoteServicesStatusPath, {kReady}}, {"GET", kResource, {{{"status", 200}, {"body", "{}"}}}}});
    KlyvRedfishCRUDOperation call;
    std::string body;
    // An initialise is refused while the library is up, so the call stops before the NIC and the
    // request and returns its starting status.
    EXPECT_EQ(call.ExecuteRedfishCall(kRedfishCallGet, kResource, body, "", ""), 0);
    EXPECT_TRUE(sim->Requests().empty());
    EXPECT_TRUE(ModeSwitches().empty());
    EXPECT_EQ(API_KLYV_REDFISH::Initialize("debug_status.log"), 0xE000u) << "still up: the call did not finalise it";
    // The call left the library up, and the fixture's tear-down expects its own initialise to
    // return 0.
    API_KLYV_REDFISH::Finalize();
}

}  // namespace
