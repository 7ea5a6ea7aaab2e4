#include "RedfishLib/redfish_ffi.h"

#include "RedfishLib/klyv_redfish_if_builder.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_software_update.h"
#include "RedfishLib/tests/software_update_fixture.h"
#include "RedfishLib/tests/usbnic_fixture.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kKindOrlix;

constexpr const char* kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
constexpr const char* kInstall = "/redfish/v1/UpdateService/Actions/Oem/ZorvUpdateService.Install";
constexpr const char* kAvailable = "/redfish/v1/UpdateService/FirmwareInventory/Available-1";
constexpr const char* kJob = "/redfish/v1/Managers/Orlix.Embedded.1/Jobs/JID_001";
constexpr const char* kMultipart = "/redfish/v1/UpdateService/update-multipart";
constexpr const char* kReadyPath =
    "/redfish/v1/Managers/Orlix.Embedded.1/Oem/Zorv/ZorvQoroService/Actions/ZorvQoroService.GetRemoteServicesAPIStatus";
const nlohmann::json kReady = {{"status", 200}, {"json", {{"Status", "Ready"}}}};

const nlohmann::json kMakersService = {
    {"FirmwareInventory", {{"@odata.id", kInventory}}},
    {"Actions", {{"Oem", {{"#ZorvUpdateService.Install", {{"target", kInstall}}}}}}}};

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

    // The entry point as the package calls it: host commands (the loader-cache query) for real, with the
    // fixture's stubs first on PATH.
    int32_t Initialize() {
        CSystemCommandRunner host;
        zpkg_test::ScopedCommandRunner scoped(host);
        return redfish_ffi_initialize(log_.path().c_str());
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
        Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersService}}}},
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
    // As Debian's ldconfig prints its cache, without any libcurl.
    const std::string stub = bin_ + "/ldconfig";
    ASSERT_EQ(sysio::write_file(stub, "#!/bin/sh\nprintf '1 libs found in cache `/etc/ld.so.cache'\"'\"'\\n'\n"
                                      "printf '\\tlibz.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libz.so.1\\n'\n"),
              0);
    ASSERT_EQ(::chmod(stub.c_str(), 0755), 0);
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
    nlohmann::json noInstall = kMakersService;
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
}

TEST_F(FfiTest, WithoutAJobMessageBothBuffersHoldEmptyTexts) {
    // A Tarsel-or-newer controller of the maker's kind takes the push road, which hands out no job message.
    Controller(kKindOrlix, kGenerationByteTarsel);
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(redfish_ffi_create_oauth(), 0);
    Routes({{"GET", kUpdateServicePath,
             {{{"status", 200},
               {"json", {{"FirmwareInventory", {{"@odata.id", kInventory}}}, {"MultipartHttpPushUri", kMultipart}}}}}},
            {"POST", kReadyPath, {kReady}},
            {"POST", kMultipart, {Located(202, "/redfish/v1/TaskService/TaskMonitors/9")}},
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
