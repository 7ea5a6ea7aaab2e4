/*
 * Runs the GET, POST and upload operations against a simulated controller. Each test scripts the
 * answers it needs, fills an operation through Set and passes it to Execute with the fixture's
 * connection. It then compares the returned code with the requests the controller recorded and
 * with the log text. A code of 0 means success, while a failure comes back as a number from 0xE000
 * up.
 */
#include "RedfishLib/klyv_redfish_crud.h"

#include "RedfishLib/tests/redfish_sim_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using redfish_test::kToken;
using redfish_test::SimulatedControllerTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class CrudTest : public SimulatedControllerTest {};

TEST_F(CrudTest, AFailedGetLogsItsStatusAndKeepsIt) {
    Answer("GET", "/redfish/v1/x", {{"status", 404}, {"body", "gone"}});
    KlyvRedfishGETURI get;
    get.Set("/redfish/v1/x", "", "");
    HTTPResponse response;
    // 57748 is 0xE000 + 404, the same packing as RedfishHttpStatusCode, so the caller can recover
    // the HTTP status from the code.
    EXPECT_EQ(get.Execute(connection, &response), 57748u);
    EXPECT_EQ(response.httpStatus, 404);
    EXPECT_EQ(response.BodyText(), "gone");
    // A single Execute leaves eleven requests here, so a GET answered with 404 is sent again
    // before it gives up. Changing the number of tries breaks this count.
    EXPECT_EQ(sim->Requests().size(), 11u);
    EXPECT_THAT(log->text(), HasSubstr(" GET URI Failed Status: 404"));

    Answer("GET", "/redfish/v1/y", {{"status", 200}});
    // The same operation and response objects are used again: a second Set replaces the path, and
    // the earlier failure must not leak into the new result.
    get.Set("/redfish/v1/y", "", "");
    EXPECT_EQ(get.Execute(connection, &response), 0u);
    EXPECT_THAT(log->text(), HasSubstr(" GET URI Success HTTP Status: 200"));
}

TEST_F(CrudTest, APostIsSentAsJson) {
    Answer("POST", "/redfish/v1/act", {{"status", 200}, {"json", {{"ok", 1}}}});
    KlyvRedfishPOSTURI post;
    post.Set("/redfish/v1/act", "{\"a\":1}", "");
    HTTPResponse response;
    EXPECT_EQ(post.Execute(connection, &response), 0u);
    const auto request = sim->Requests().at(0);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["body"], "{\"a\":1}");
    // libcurl's own form content type is replaced, not sent beside it.
    EXPECT_THAT(zpkg_test::HeaderValues(request, "Content-Type"), ElementsAre("application/json"));
    EXPECT_THAT(log->text(), HasSubstr("PostData : {\"a\":1}"));
    EXPECT_THAT(log->text(), HasSubstr("installFirmware retCode = 0, HttpStatus : 200, response = {\"ok\":1}"));
}

TEST_F(CrudTest, AFileUploadSendsTheForm) {
    sim->SetScenario({{"default", {{"status", 201}}}});
    const std::string image = WriteFile("pkg.bin", "PKG");
    KlyvRedfishFileUpload upload;
    upload.Set("/upload", "ignored", image);
    HTTPResponse response;
    // Success is not limited to status 200: 201 here, and 202 in the next test, also return 0.
    EXPECT_EQ(upload.Execute(connection, &response), 0u);
    const auto request = sim->Requests().at(0);
    // ASSERT rather than EXPECT, so that a shorter form ends the test before its parts are
    // indexed.
    ASSERT_EQ(request["parts"].size(), 3u);
    EXPECT_EQ(request["parts"][0]["name"], "sendfile");
    EXPECT_EQ(request["parts"][0]["data"], "PKG");
    EXPECT_THAT(log->text(), HasSubstr("uploadFileToServer retCode = 0, HttpStatus : 201"));
}

TEST_F(CrudTest, UploadForPostDataChoosesByThePostData) {
    sim->SetScenario({{"default", {{"status", 202}, {"headers", {{"Location", "/redfish/v1/Jobs/1"}}},
                                   {"body", "accepted"}}}});
    const std::string image = WriteFile("pkg.bin", "PKGDATA");
    KlyvRedfishFileUploadForPostData upload;
    HTTPResponse response;

    // Empty post data selects the raw push, where the file's bytes are the whole body. Non-empty
    // post data selects a form with the file first and the JSON second.
    upload.Set("/push", "", image);
    EXPECT_EQ(upload.Execute(connection, &response), 0u);
    upload.Set("/post", "{\"Targets\":[]}", image);
    EXPECT_EQ(upload.Execute(connection, &response), 0u);
    // Without a response object the call fails with the bare 0xE000 and sends nothing, which is
    // why the controller has seen two requests after three calls.
    EXPECT_EQ(upload.Execute(connection, nullptr), 0xE000u);

    const auto requests = sim->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], "PKGDATA");  // raw push: the multipart flag is clear
    EXPECT_FALSE(requests[0].contains("parts"));
    ASSERT_EQ(requests[1]["parts"].size(), 2u);
    EXPECT_EQ(requests[1]["parts"][0]["name"], "UpdateFile");
    EXPECT_EQ(requests[1]["parts"][1]["data"], "{\"Targets\":[]}");

    const std::string text = log->text();
    EXPECT_THAT(text, HasSubstr("KlyvRedfishFileUploadForPost header : Authorization = bearer ***"));
    EXPECT_THAT(text, HasSubstr("KlyvRedfishFileUploadForPost Response : accepted"));
    EXPECT_THAT(text, HasSubstr("KlyvRedfishFileUploadForPost Header Response : HTTP/1.1 202"));
    EXPECT_THAT(text, HasSubstr("Location: /redfish/v1/Jobs/1"));
    // The log shows the authorization header with its token masked; the real token must not turn
    // up anywhere else in the text either.
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
}

TEST_F(CrudTest, RawPushOfAMissingFileFails) {
    KlyvRedfishFileUploadForPostData upload;
    upload.Set("/push", "", dir / "absent.bin");
    HTTPResponse response;
    // The file was never created, so Execute fails before contacting the controller, and no HTTP
    // status is added to 0xE000.
    EXPECT_EQ(upload.Execute(connection, &response), 0xE000u);
    EXPECT_TRUE(sim->Requests().empty());
    EXPECT_THAT(log->text(), Not(HasSubstr(kToken)));
}

}  // namespace
