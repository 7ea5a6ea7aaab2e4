#include "RedfishLib/redfish_ffi.h"

#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_software_update.h"
#include "RedfishLib/tests/slow_transfers.h"
#include "RedfishLib/tests/software_update_fixture.h"
#include "RedfishLib/tests/usbnic_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kKindOrlix;

using redfish_test::kMakersUpdateService;
constexpr const char* kInventory = redfish_test::kInventoryPath;
constexpr const char* kInstall = redfish_test::kMakersInstallPath;
constexpr const char* kAvailable = "/redfish/v1/UpdateService/FirmwareInventory/Available-1";
constexpr const char* kJob = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001";
constexpr const char* kReadyPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";
const nlohmann::json kReady = {{"status", 200}, {"json", {{"Status", "Ready"}}}};

nlohmann::json Located(int status, const std::string& location) {
    return {{"status", status}, {"headers", {{"Location", location}}}, {"json", nlohmann::json::object()}};
}

nlohmann::json Job(const std::string& state, const std::string& messageId, const std::string& message) {
    return {{"status", 200},
            {"json",
             {{"TaskState", state},
              {"TaskStatus", "OK"},
              {"Name", "Firmware Update: NVMe drive"},
              {"Oem", {{"Zorv", {{"JobState", state}, {"MessageId", messageId}, {"Message", message}}}}}}}};
}

// A caller's text buffer: filled with '#' so that what the library wrote, and where it stopped, shows.
template <size_t N>
struct Buffer {
    std::array<char, N> bytes;
    Buffer() { bytes.fill('#'); }
    char* data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data(), ::strnlen(bytes.data(), N)); }
    bool untouched() const {
        for (char c : bytes)
            if (c != '#') return false;
        return true;
    }
};

class FfiTest : public redfish_test::UpdateFixture {
protected:
    void TearDown() override {
        redfish_ffi_usbnic_disable();
        redfish_ffi_finalize();
        UpdateFixture::TearDown();
    }

    int32_t Initialize() {
        return WithHostCommands([this] { return redfish_ffi_initialize(log_.path().c_str()); });
    }

    struct Endpoint {
        int32_t code = 0;
        std::string address;
        int32_t port = 0;
        std::string name;
    };
    Endpoint Enable() {
        Buffer<64> address, name;
        Endpoint out;
        out.code = redfish_ffi_usbnic_enable(address.data(), 64, &out.port, name.data(), 64);
        out.address = address.text();
        out.name = name.text();
        return out;
    }

    int32_t Install(const char* path, char* message, int32_t messageSize, char* id, int32_t idSize) {
        return redfish_ffi_install_package(path, "127.0.0.1", sim->port(), "lo", message, messageSize, id, idSize);
    }

    void ClassicRoad(const std::string& messageId, const std::string& message) {
        Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}},
                {"POST", kReadyPath, {kReady}},
                {"GET", kInventory, {{{"status", 200}, {"headers", {{"ETag", "\"inv-1\""}}}, {"json", {{"Members", nlohmann::json::array()}}}}}},
                {"POST", kInventory, {Located(201, kAvailable)}},
                {"POST", kInstall, {Located(202, kJob)}},
                {"GET", kJob, {Job("Completed", messageId, message)}}});
    }
};

TEST_F(FfiTest, TheGroupWorksOnlyBetweenInitializeAndFinalize) {
    Buffer<16> message, id;
    EXPECT_EQ(redfish_ffi_finalize(), 0) << "nothing to finalise";
    EXPECT_EQ(redfish_ffi_create_usbnic_interface(), -3);
    EXPECT_EQ(redfish_ffi_create_oauth(), -3);
    EXPECT_EQ(Install(Package().c_str(), message.data(), 16, id.data(), 16), -3);
    EXPECT_TRUE(message.untouched() && id.untouched());
    EXPECT_EQ(redfish_ffi_usbnic_enable(nullptr, 0, nullptr, nullptr, 0), -3) << "no interface object";
    EXPECT_EQ(redfish_ffi_usbnic_disable(), 0) << "nothing to restore";

    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(Initialize(), 0) << "the second initialise leaves the library alone";
    const std::string log = log_.text();
    EXPECT_EQ(log.find("CURL_LIB_NAME"), log.rfind("CURL_LIB_NAME")) << "libcurl loaded once";

    // The token object is what the install runs with; without it, and without an archive, nothing is asked.
    EXPECT_EQ(Install(Package().c_str(), message.data(), 16, id.data(), 16), -3);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);
    EXPECT_EQ(redfish_ffi_create_oauth(), 0) << "the object made stays";
    EXPECT_EQ(Install(nullptr, message.data(), 16, id.data(), 16), -6);
    EXPECT_TRUE(message.untouched() && id.untouched());
    EXPECT_TRUE(sim->Requests().empty());

    ASSERT_EQ(redfish_ffi_create_usbnic_interface(), 0);
    EXPECT_EQ(redfish_ffi_create_usbnic_interface(), 0);

    EXPECT_EQ(redfish_ffi_finalize(), 0);
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), nullptr);
    EXPECT_EQ(redfish_ffi_create_usbnic_interface(), -3);
    EXPECT_EQ(redfish_ffi_create_oauth(), -3);
    EXPECT_EQ(redfish_ffi_usbnic_enable(nullptr, 0, nullptr, nullptr, 0), -3) << "the finalise deleted it";
    EXPECT_EQ(redfish_ffi_finalize(), 0);
}

TEST_F(FfiTest, WithoutLibcurlInTheLoaderCacheTheGroupStaysUninitialised) {
    LdconfigWithoutLibcurl();
    EXPECT_EQ(Initialize(), 57345);
    EXPECT_EQ(redfish_ffi_create_usbnic_interface(), -3);
    EXPECT_EQ(redfish_ffi_create_oauth(), -3);
    EXPECT_EQ(redfish_ffi_finalize(), 0) << "nothing was initialised";
}

TEST_F(FfiTest, AControllerWithoutTokenServiceGetsNoTokenObject) {
    ASSERT_EQ(Initialize(), 0);
    bmc_usbnic::State state;
    state.token_service = false;
    bmc_usbnic::install(Accepting(state));
    EXPECT_EQ(redfish_ffi_create_oauth(), -5);
    EXPECT_TRUE(LogHas("CreateRedfishOAuthAuthIF Ret Code = 57360\n"));
    Buffer<16> message, id;
    EXPECT_EQ(Install(Package().c_str(), message.data(), 16, id.data(), 16), -3) << "still no token object";
}

TEST_F(FfiTest, AnUpdateServiceWithoutInstallUriEndsTheInstallBeforeAnyUpload) {
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);
    nlohmann::json noInstall = kMakersUpdateService;
    noInstall["Actions"].erase("Oem");
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", noInstall}}}}});
    Buffer<16> message, id;
    EXPECT_EQ(Install(Package().c_str(), message.data(), 16, id.data(), 16), -6);
    EXPECT_TRUE(LogHas("CreateRedfishUpdateIF Ret Code = 57349\n"));
    for (const std::string& line : RequestLines()) EXPECT_EQ(line, "GET /redfish/v1/UpdateService");
}

TEST_F(FfiTest, TheJobMessageIsCutToTheCallersBuffers) {
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);
    ClassicRoad("PR39", "Job completed; virtual AC cycle pending.");

    // Longer than its buffer: size - 1 bytes and a NUL. A buffer of size 0 is left alone.
    Buffer<8> shortMessage;
    Buffer<4> idNotToTouch;
    EXPECT_EQ(Install(Package().c_str(), shortMessage.data(), 8, idNotToTouch.data(), 0), 0);
    EXPECT_EQ(std::string(shortMessage.data(), 8), std::string("Job com\0", 8));
    EXPECT_TRUE(idNotToTouch.untouched());

    Buffer<64> message;
    Buffer<5> id;
    EXPECT_EQ(Install(Package().c_str(), message.data(), 64, id.data(), 5), 0);
    EXPECT_EQ(message.text(), "Job completed; virtual AC cycle pending.");
    EXPECT_EQ(std::string(id.data(), 5), std::string("PR39\0", 5)) << "a text that fits exactly";
    EXPECT_EQ(Install(Package().c_str(), nullptr, 64, nullptr, 5), 0) << "null buffers are skipped";

    // Every request carried the token the controller handed out over IPMI, which no log line shows.
    for (const auto& request : sim->Requests())
        EXPECT_THAT(zpkg_test::HeaderValues(request, "Authorization"), ElementsAre("bearer stand-in-token"))
            << request["method"] << " " << request["path"];
    EXPECT_EQ(log_.text().find("stand-in-token"), std::string::npos);
}

TEST_F(FfiTest, WithoutAJobMessageBothBuffersHoldEmptyTexts) {
    // A Tarsel-or-newer controller of the maker's kind takes the push road, which hands out no job message.
    Controller(kKindOrlix, kGenerationByteTarsel);
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);
    Routes({{"GET", kUpdateServicePath,
             {{{"status", 200}, {"json", redfish_test::kMultipartUpdateService}}}},
            {"POST", kReadyPath, {kReady}},
            {"POST", redfish_test::kMultipartPushPath, {Located(202, "/redfish/v1/TaskService/TaskMonitors/9")}},
            {"GET", "/redfish/v1/TaskService/Tasks/9", {Job("Completed", "", "")}}});
    Buffer<16> message, id;
    EXPECT_EQ(Install(Package().c_str(), message.data(), 16, id.data(), 16), 0);
    EXPECT_EQ(std::string(message.data(), 1), std::string("\0", 1));
    EXPECT_EQ(std::string(id.data(), 1), std::string("\0", 1));
}

TEST_F(FfiTest, TheStagingRoadSwitchesTheInterfaceOffOnlyWhenItSwitchedItOn) {
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_usbnic_interface(), 0);
    const Endpoint endpoint = Enable();
    ASSERT_EQ(endpoint.code, 0);
    EXPECT_EQ(endpoint.address, "127.0.0.1");
    EXPECT_EQ(endpoint.port, sim->port());
    EXPECT_EQ(endpoint.name, "lo");
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15));
    EXPECT_EQ(redfish_ffi_usbnic_disable(), 0);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15, 0x00));
    EXPECT_EQ(redfish_ffi_finalize(), 0);

    // A controller whose interface was on already is left on.
    bmc_sim::controller().reset();
    // The host has its end of the link already.
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {}}, {7, "orlix", 0, {}}}});
    bmc_usbnic::State on;
    on.pass_through_mode = 0x15;
    on.address_text = "127.0.0.1";
    on.https_port = static_cast<uint16_t>(sim->port());
    bmc_usbnic::install(Accepting(on));
    ReportAddress("127.0.0.1");
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_usbnic_interface(), 0);
    const Endpoint again = Enable();
    ASSERT_EQ(again.code, 0);
    EXPECT_EQ(again.name, "orlix");
    EXPECT_EQ(redfish_ffi_usbnic_disable(), 0);
    EXPECT_THAT(ModeSwitches(), IsEmpty());
}

TEST_F(FfiTest, AnEnableThatFailsAfterTheSwitchOnIsStillUndone) {
    // The host lacks the USB network driver: the enable switches the controller side on, then fails.
    Lsmod(redfish_test::kLsmodWithoutUsbnet);
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_usbnic_interface(), 0);
    Buffer<32> address;
    EXPECT_EQ(redfish_ffi_usbnic_enable(address.data(), 32, nullptr, nullptr, 0), kRedfishUsbNetMissing);
    EXPECT_TRUE(address.untouched()) << "outputs are written only on success";
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15));
    EXPECT_EQ(redfish_ffi_usbnic_disable(), 0);
    EXPECT_THAT(ModeSwitches(), ElementsAre(0x15, 0x00));
    EXPECT_EQ(redfish_ffi_finalize(), 0);
}

// ---- the usbnic group ----

// The group keeps one interface object for the whole process, so its story is told in one test, in order.

// ---- A whole run against a controller at its slowest ----

// A controller that answers every request only at the end of the request time-out (299 s on the sleeper's clock)
// and that answers each resource a phase reads until it answers well badly (503, or a task still running) for a
// given number of requests, then well. With each number one less than the requests the phase makes against a
// controller that never answers well, every phase ends at its latest and still lets the run go on.
class LateController {
public:
    struct Late {
        std::string method;
        std::string path;
        nlohmann::json bad;
        nlohmann::json good;
    };
    // Answered badly this many times before the good answer; none: never answered well.
    using Patience = std::vector<std::optional<size_t>>;

    LateController(zpkg_test::RedfishSim& sim, std::vector<Late> late, nlohmann::json fixed, Patience patience)
        : sim_(sim), late_(std::move(late)), patience_(std::move(patience)), asked_(late_.size(), 0),
          good_(late_.size(), false), fixed_(std::move(fixed)) {
        Write();
    }

    // Before each transfer: the request it makes counts against its resource's patience.
    void Before(const std::string& method, const std::string& url) {
        const std::string path = redfish_test::PathOf(url);
        for (size_t k = 0; k < late_.size(); ++k) {
            if (late_[k].method != method || late_[k].path != path) continue;
            const bool good = patience_[k] && asked_[k] >= *patience_[k];
            ++asked_[k];
            if (good != good_[k]) {
                good_[k] = good;
                Write();
            }
        }
    }
    size_t asked(size_t k) const { return asked_[k]; }

private:
    void Write() {
        nlohmann::json routes = nlohmann::json::array();
        for (size_t k = 0; k < late_.size(); ++k)
            routes.push_back({{"method", late_[k].method},
                              {"path", late_[k].path},
                              {"responses", {good_[k] ? late_[k].good : late_[k].bad}}});
        for (const auto& route : fixed_) routes.push_back(route);
        sim_.SetScenario({{"routes", routes}});
    }

    zpkg_test::RedfishSim& sim_;
    std::vector<Late> late_;
    Patience patience_;
    std::vector<size_t> asked_;
    std::vector<bool> good_;
    nlohmann::json fixed_;
};

enum class RunRoad { Nimbo, Classic, TarselPush };

// One slow request and the longest pause before it (the readiness poll interval).
constexpr uint64_t kRequestAndPause = 299 + 30;

struct WholeRunCase {
    const char* name;
    RunRoad road;
    // The sum of the road's stated limits (README): the update-service query's 1,800 s; for each of the three
    // upload or push attempts the readiness wait's 600 s and, on the classic road, the inventory read's 1,800 s; the
    // follow-up's 1,800 s and one reset wait of 900 s; each request at most 300 s (the service query's, the
    // readiness wait's, the inventory read's and the follow-up's last ones, the push options, the uploads and the
    // install request); and the pauses of 10 s between attempts.
    uint64_t statedSeconds;
    // Less than the time of the phases this controller stretches to their limits (the service query, the first
    // readiness wait and inventory read, and the follow-up): each is given at least its limit less one request and
    // one pause.
    uint64_t stretchedSeconds;
};

void PrintTo(const WholeRunCase& c, std::ostream* os) { *os << c.name; }

class WholeRunTest : public FfiTest, public ::testing::WithParamInterface<WholeRunCase> {};

TEST_P(WholeRunTest, ARunAtItsSlowestStillEndsWithinTheStatedSum) {
    const WholeRunCase& c = GetParam();
    namespace res = zpkg_test::redfish_resources;
    const nlohmann::json busy = {{"status", 503}, {"json", {{"error", {{"code", "Base.1.8.ServiceUnavailable"}}}}}};
    const nlohmann::json ready = {{"status", 200}, {"json", {{"Status", "Ready"}}}};
    const nlohmann::json nimboReady = {{"status", 200}, {"json", {{"Oem", {{"Zorv", {{"BMCReady", "Ready"}}}}}}}};
    const nlohmann::json running = {{"status", 200}, {"json", {{"TaskState", "Running"}, {"TaskStatus", "OK"}}}};
    const nlohmann::json completed = {{"status", 200}, {"json", {{"TaskState", "Completed"}, {"TaskStatus", "OK"}}}};
    auto route = [](const std::string& method, const std::string& path, std::vector<nlohmann::json> answers) {
        return nlohmann::json{{"method", method}, {"path", path}, {"responses", answers}};
    };
    constexpr const char* kMonitor = "/redfish/v1/TaskService/TaskMonitors/5";
    constexpr const char* kTask = "/redfish/v1/TaskService/Tasks/5";
    constexpr const char* kPush = "/redfish/v1/UpdateService/update";
    const nlohmann::json pushService = {
        {"status", 200}, {"json", {{"FirmwareInventory", {{"@odata.id", kInventory}}}, {"HttpPushUri", kPush}}}};
    const nlohmann::json makersService = {{"status", 200}, {"json", kMakersUpdateService}};
    const nlohmann::json multipartService = {{"status", 200}, {"json", redfish_test::kMultipartUpdateService}};
    const nlohmann::json inventory = {
        {"status", 200}, {"headers", {{"ETag", "\"inv-1\""}}}, {"json", {{"Members", nlohmann::json::array()}}}};
    std::vector<LateController::Late> late;
    nlohmann::json fixed = nlohmann::json::array();
    switch (c.road) {
    case RunRoad::Nimbo:
        Controller(redfish_test::kKindNimbo, redfish_test::kGenerationByteTavik);
        late = {{"GET", kUpdateServicePath, busy, pushService},
                {"GET", "/redfish/v1/Managers/bmc", busy, nimboReady},
                {"GET", kMonitor, running, completed}};
        fixed = {route("PATCH", kUpdateServicePath, {{{"status", 200}, {"json", nlohmann::json::object()}}}),
                 route("POST", kPush, {redfish_test::Repeat(busy, 2), Located(202, kMonitor)})};
        break;
    case RunRoad::Classic:
        late = {{"GET", kUpdateServicePath, busy, makersService},
                {"POST", kReadyPath, busy, ready},
                {"GET", kInventory, busy, inventory},
                {"GET", kJob, Job("Running", "", ""), Job("Completed", "", "")}};
        fixed = {route("POST", kInventory, {redfish_test::Repeat(busy, 2), Located(201, kAvailable)}),
                 route("POST", kInstall, {Located(202, kJob)})};
        break;
    case RunRoad::TarselPush:
        Controller(kKindOrlix, kGenerationByteTarsel);
        late = {{"GET", kUpdateServicePath, busy, multipartService},
                {"POST", kReadyPath, busy, ready},
                {"GET", kTask, Job("Running", "", ""), Job("Completed", "", "")}};
        fixed = {route("POST", res::kMultipartUploadPath, {redfish_test::Repeat(busy, 2), Located(202, kMonitor)})};
        break;
    }
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);

    // Each phase in turn is first met by a controller that never answers it well, to learn how many requests it
    // makes then; the next run answers well the last of them. The run that goes on to the end is the one measured.
    LateController::Patience patience(late.size());
    for (size_t round = 0; round <= late.size(); ++round) {
        ASSERT_TRUE(sim->Restart(sim->identity())) << "answer sequences start afresh";
        LateController controller(*sim, late, fixed, patience);
        // Installed after the library's initialise, which fills libcurl's slots anew.
        redfish_test::SlowTransfers slow(299, [&](const std::string& method, const std::string& url) {
            controller.Before(method, url);
        });
        const uint64_t start = sysio::now_ms();
        Buffer<64> message, id;
        const int32_t result = Install(Package().c_str(), message.data(), 64, id.data(), 64);
        const uint64_t took = sysio::now_ms() - start;
        EXPECT_LE(took, c.statedSeconds * 1000) << "within the sum the README states, round " << round;
        if (result == 0) {
            for (size_t k = 0; k < late.size(); ++k)
                EXPECT_TRUE(patience[k].has_value()) << late[k].path << " was never asked";
            EXPECT_GE(took, c.stretchedSeconds * 1000) << "each phase was given about its whole time";
            return;
        }
        // The phase that failed: the first resource asked that was never answered well.
        size_t failed = late.size();
        for (size_t k = 0; k < late.size() && failed == late.size(); ++k)
            if (!patience[k] && controller.asked(k) > 0) failed = k;
        ASSERT_LT(failed, late.size()) << "the run failed in no phase this controller stretches: " << result;
        patience[failed] = controller.asked(failed) - 1;
    }
    ADD_FAILURE() << "no run went on to the end";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, WholeRunTest,
    ::testing::Values(
        // 1,800 + 3 x 600 + 1,800 + 900, eleven requests (query, three times readiness, push options and push,
        // the follow-up's last) and two pauses.
        WholeRunCase{"Nimbo", RunRoad::Nimbo, 6300 + 11 * 300 + 2 * 10,
                     1800 + 600 + 1800 - 3 * kRequestAndPause},
        // 1,800 + 3 x (600 + 1,800) + 1,800 + 900, twelve requests (query, three times readiness, inventory and
        // upload, the install request, the follow-up's last) and two pauses.
        WholeRunCase{"Classic", RunRoad::Classic, 11700 + 12 * 300 + 2 * 10,
                     1800 + 600 + 1800 + 1800 - 4 * kRequestAndPause},
        // 1,800 + 3 x 600 + 1,800 + 900, eight requests (query, three times readiness and push, the follow-up's
        // last) and two pauses.
        WholeRunCase{"TarselPush", RunRoad::TarselPush, 6300 + 8 * 300 + 2 * 10,
                     1800 + 600 + 1800 - 3 * kRequestAndPause}),
    [](const auto& info) { return std::string(info.param.name); });


class UsbnicGroupTest : public redfish_test::UsbnicFixture {};

TEST_F(UsbnicGroupTest, OneObjectForTheRunRestoresOnlyWhatItChanged) {
    // The settings writes since `from`.
    const auto writesSince = [](size_t from) {
        const auto all = Writes();
        return std::vector<bmc_sim::Bytes>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    };

    // No IPMI device: no gateway, so no object.
    bmc_usbnic::install(Accepting());
    bmc_sim::controller().set_nodes({});
    EXPECT_EQ(usbnic_get_status(), 2);
    EXPECT_EQ(usbnic_enable(), 0xE000);
    EXPECT_EQ(usbnic_disable(), 0xE000);
    EXPECT_THAT(Writes(), IsEmpty());
    bmc_sim::controller().set_nodes({"/dev/ipmi0"});

    // On already (the host has its end of the link): the enable leaves it, and the disable has nothing to undo.
    usbnic_host::install({.interfaces = {{1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1"}}, {7, "orlix", 0, {}}}});
    bmc_usbnic::install(Accepting({.pass_through_mode = 0x15, .address_text = "169.254.1.1"}));
    EXPECT_EQ(usbnic_get_status(), 1);
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_THAT(Writes(), IsEmpty());

    // Off: the enable switches it on, and the disable at the end of the run switches it off again, also after the
    // library's finalise replaced the IPMI gateway in between (a staging run).
    usbnic_host::install({.usb_link = usbnic_host::Interface{7, "orlix", IFF_BROADCAST, {}}});
    bmc_usbnic::install(Accepting({.address_text = "169.254.1.1"}));
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(usbnic_get_status(), 1);
    ASSERT_FALSE(Writes().empty());
    EXPECT_EQ(Writes().front(), redfish_test::ModeWrite(0x15));
    API_KLYV_REDFISH::Finalize();
    const size_t beforeDisable = Writes().size();
    EXPECT_EQ(usbnic_disable(), 0);
    const auto off = writesSince(beforeDisable);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off.front(), redfish_test::ModeWrite(0x00)) << "switched off as the run found it";
    EXPECT_EQ(usbnic_get_status(), 0);
    const size_t afterDisable = Writes().size();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_THAT(writesSince(afterDisable), IsEmpty()) << "a second disable has nothing left to undo";
}

}  // namespace
