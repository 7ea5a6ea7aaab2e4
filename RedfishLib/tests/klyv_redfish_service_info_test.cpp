/*
 * Checks how KlyvImplRedfishServiceInfo turns the update service's JSON into the inventory,
 * upload, install and rollback URLs, and what it does when the service does not answer properly.
 * The form table serves one body per row, runs the query once and compares the URLs, the returned
 * enabled byte and the multipart flag, which lives outside the object and is set before the query.
 * Two further tests take the failing roads: repeated 503 answers, which end in an error code and a
 * recorded message, and transfers without an answer, which make the object refresh its connection
 * and try again.
 */
#include "RedfishLib/klyv_redfish_service_info.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/tests/software_update_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kGenerationByteTavik;
using redfish_test::kKindNimbo;
using redfish_test::kKindOrlix;

// Has neither of the push URIs, which is what makes the inventory path serve for uploads too. The
// JSON library keeps object members sorted by key, so the "first" Oem action is the first by name:
// "Install" comes before "Other" however the two are written here.
const nlohmann::json kMakersService = {
    {"ServiceEnabled", false},
    {"FirmwareInventory", {{"@odata.id", "/redfish/v1/UpdateService/FirmwareInventory"}}},
    {"Actions",
     {{"#UpdateService.SimpleUpdate", {{"target", "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"}}},
      {"Oem",
       {{"#ZorvUpdateService.Install", {{"target", "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install"}}},
        {"#ZorvUpdateService.Other", {{"target", "/other"}}}}}}}};

// Offers both push URIs, so the rows can show that the multipart one wins. It has no
// ServiceEnabled member, and the rows built on it expect 0 for that.
const nlohmann::json kPushService = {
    {"FirmwareInventory", {{"@odata.id", "/redfish/v1/UpdateService/FirmwareInventory"}}},
    {"HttpPushUri", "/redfish/v1/UpdateService/update"},
    {"MultipartHttpPushUri", "/redfish/v1/UpdateService/update-multipart"}};

struct FormCase {
    const char* name;
    uint8_t kind;
    uint8_t generation;
    nlohmann::json body;
    // Chosen so that a change shows: false where the multipart URI must set the flag, true where
    // its absence must clear it. The maker's form must leave the flag alone, so its rows have the
    // same value before and after.
    bool flagBefore;
    std::string inventory, upload, install, rollback;
    bool flagAfter;
    // The query's return value: 1 when ServiceEnabled is true, 0 when it is false or absent.
    uint8_t enabled;
};

class ServiceFormTest : public redfish_test::UpdateFixture, public ::testing::WithParamInterface<FormCase> {};

TEST_P(ServiceFormTest, UrlsFollowControllerKindAndGeneration) {
    const FormCase& c = GetParam();
    Controller(c.kind, c.generation);
    SetMultipartPushUpload(c.flagBefore);
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", c.body}}}}});
    KlyvImplRedfishServiceInfo info(kUpdateServicePath, connection);
    EXPECT_EQ(info.sendQuerytoRedfishService(), c.enabled);
    EXPECT_EQ(info.GetInventoryURL(), c.inventory);
    EXPECT_EQ(info.GetUploadURL(), c.upload);
    EXPECT_EQ(info.GetInstallURL(), c.install);
    EXPECT_EQ(IsMultipartPushUpload(), c.flagAfter);
    // A URL the query left empty stays so: no getter asks the service again.
    EXPECT_EQ(info.GetRollbackURL(), c.rollback);
    // One request in all, the query's own, although four getters ran after it and some of them
    // returned an empty URL.
    EXPECT_THAT(RequestLines(), ElementsAre("GET /redfish/v1/UpdateService"));
}

// Works on its own copy of the body, so the shared constants stay whole. It walks down to the
// parent of the last key and erases that key there: {"Actions", "Oem"} steps into "Actions" and
// removes "Oem". The path must not be empty, and its members must exist.
nlohmann::json Without(nlohmann::json body, const std::vector<std::string>& path) {
    nlohmann::json* at = &body;
    for (size_t k = 0; k + 1 < path.size(); ++k) at = &(*at)[path[k]];
    at->erase(path.back());
    return body;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceFormTest,
    ::testing::Values(
        FormCase{"MakersFormInventoryTakesUploadsAndTheFirstOemActionInstalls", kKindOrlix, kGenerationByteTavik,
                 kMakersService, true, "/redfish/v1/UpdateService/FirmwareInventory",
                 "/redfish/v1/UpdateService/FirmwareInventory",
                 "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install", "", true, 0},
        FormCase{"MakersFormActionsWithoutOemLeaveTheInstallEmpty", kKindOrlix, kGenerationByteTavik,
                 Without(kMakersService, {"Actions", "Oem"}), false, "/redfish/v1/UpdateService/FirmwareInventory",
                 "/redfish/v1/UpdateService/FirmwareInventory", "", "", false, 0},
        FormCase{"MakersFormOemWithoutMembersLeavesTheInstallEmpty", kKindOrlix, kGenerationByteTavik,
                 [] {
                     // Empties "Oem" instead of removing it, unlike the row above, so there is an
                     // object to look into but no first member to take. This is also the row that
                     // expects the enabled byte to be 1.
                     nlohmann::json b = kMakersService;
                     b["Actions"]["Oem"] = nlohmann::json::object();
                     b["ServiceEnabled"] = true;
                     return b;
                 }(),
                 false, "/redfish/v1/UpdateService/FirmwareInventory", "/redfish/v1/UpdateService/FirmwareInventory",
                 "", "", false, 1},
        FormCase{"TarselOrlixMultipartGivesOneUriForAllAndSetsTheFlag", kKindOrlix, kGenerationByteTarsel,
                 kPushService, false, "/redfish/v1/UpdateService/FirmwareInventory",
                 "/redfish/v1/UpdateService/update-multipart", "/redfish/v1/UpdateService/update-multipart",
                 "/redfish/v1/UpdateService/update-multipart", true, 0},
        FormCase{"NimboMultipartLeavesTheRollbackEmpty", kKindNimbo, kGenerationByteTavik, kPushService, false,
                 "/redfish/v1/UpdateService/FirmwareInventory", "/redfish/v1/UpdateService/update-multipart",
                 "/redfish/v1/UpdateService/update-multipart", "", true, 0},
        FormCase{"NimboWithoutMultipartPushesToHttpPushUriAndClearsTheFlag", kKindNimbo, kGenerationByteTavik,
                 Without(kPushService, {"MultipartHttpPushUri"}), true,
                 "/redfish/v1/UpdateService/FirmwareInventory", "/redfish/v1/UpdateService/update",
                 "/redfish/v1/UpdateService/update", "", false, 0},
        FormCase{"ABodyThatIsNotJsonLeavesEveryUrlEmpty", kKindOrlix, kGenerationByteTavik, "not json", false, "",
                 "", "", "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class ServiceInfoTest : public redfish_test::UpdateFixture {};

TEST_F(ServiceInfoTest, ThreeServiceUnavailableAnswersLeaveTheControllersMessages) {
    // The innermost object sits in an array of one, the shape in which Redfish lists its extended
    // messages.
    const nlohmann::json error = {
        {"error",
         {{"code", "Base.1.8.GeneralError"},
          {"message", "A general error has occurred."},
          {"@Message.ExtendedInfo",
           {{{"MessageId", "SUP0518"}, {"Message", "The update service is busy."}, {"Severity", "Warning"},
             {"Resolution", "Retry the operation later."}}}}}}};
    Routes({{"GET", kUpdateServicePath, {{{"status", 503}, {"json", error}}}}});
    KlyvImplRedfishServiceInfo info(kUpdateServicePath, connection);
    HTTPResponse response;
    // The status of the last attempt is added to the base code: 0xE000 + 503 = 0xE1F7. No URL is
    // known after this, so the getter below has to query again.
    EXPECT_EQ(info.retryQuerytoRedfishService(response), 0xE000u + 503);
    EXPECT_EQ(info.GetInventoryURL(), "") << "the getter ran a second failing query";
    // Each of the two queries makes three attempts, each of which the GET itself repeats 11 times.
    EXPECT_EQ(sim->Requests().size(), 2u * 3 * 11);
    // It is the text of the extended message that must be recorded, not just the general one above
    // it.
    EXPECT_THAT(MessageFile(), HasSubstr("The update service is busy."));

    // Without a body the message is the empty-response one (kind 5).
    Routes({{"GET", kUpdateServicePath, {{{"status", 503}, {"body", ""}}}}});
    // A fresh response, so nothing of the first error's body can be carried into this query.
    HTTPResponse empty;
    EXPECT_EQ(info.retryQuerytoRedfishService(empty), 0xE000u + 503);
    EXPECT_THAT(MessageFile(), HasSubstr("empty response"));
    EXPECT_TRUE(LogHas("retryQuerytoRedfishService HTTP Status: 503, RetryCount = 0, sleepSec = 10")) << "retryQuerytoRedfishService HTTP Status: 503, RetryCount = 0, sleepSec = 10";
}

TEST_F(ServiceInfoTest, ATransferWithoutAnswerRefreshesTheChannelBeforeTheNextAttempt) {
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersService}}}}});
    // Nothing listens there: the transfers end without any HTTP answer.
    connection.address = "127.0.0.2";
    connection.port = 9;
    KlyvImplRedfishServiceInfo info(kUpdateServicePath, connection);
    zpkg_test::SleepRecorder::reset();
    // The getter alone sets everything going: the URL is still empty, so it queries, fails to get
    // through, refreshes the channel and queries again, all within this one call.
    EXPECT_EQ(info.GetInstallURL(), "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install");
    // The address and port set above are gone: the refresh has put the simulator's own endpoint in
    // their place.
    EXPECT_EQ(info.connection().address, "127.0.0.1");
    EXPECT_EQ(info.connection().port, static_cast<uint64_t>(sim->port()));
    // The failed transfers never reached the simulator, so it saw just the attempt made after the
    // refresh.
    EXPECT_THAT(RequestLines(), ElementsAre("GET /redfish/v1/UpdateService"));
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x00, 0x15)) << "switched off, then on";
    EXPECT_TRUE(LogHas("Refreshing the usbnic channel connection.")) << "Refreshing the usbnic channel connection.";
    EXPECT_TRUE(LogHas("USBNIC Connection enabled")) << "USBNIC Connection enabled";
    // Three transfers of the failed attempt 10 s apart, the switch-off's own wait and the refresh's 10 s pause;
    // then the switch-on's own waits.
    const auto waits = zpkg_test::SleepRecorder::waits_seconds();
    // Fatal because the next line reads the first five waits. Later ones are not compared, so
    // their number may vary.
    ASSERT_GE(waits.size(), 5u);
    EXPECT_EQ(std::vector<uint64_t>(waits.begin(), waits.begin() + 5), std::vector<uint64_t>(5, 10));
}

}  // namespace
