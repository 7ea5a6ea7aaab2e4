/*
 * Exercises the library's factories against a simulated Redfish service and a simulated IPMI
 * controller, from initialise through making and using an object to finalise. The first tests fix
 * what a factory needs: an initialised library, a valid connection record, the URIs named by the
 * update service and a reachable IPMI gateway. The remote tests count generation queries to show
 * that what one factory learnt serves the later objects of the run, is held apart by controller
 * and is dropped between runs. The log grows during a test, so checks for an absent or repeated
 * line depend on their place.
 */
#include "RedfishLib/klyv_redfish_if_builder.h"

#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_service_info.h"
#include "RedfishLib/klyv_redfish_software_inventory.h"
#include "RedfishLib/klyv_redfish_software_update.h"
#include "RedfishLib/klyv_redfish_system_action.h"
#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/klyv_redfish_system_info.h"
#include "RedfishLib/klyv_usbnic_interface.h"
#include "RedfishLib/tests/software_update_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kKindOrlix;

using redfish_test::kInventoryPath;
using redfish_test::kMakersInstallPath;
using redfish_test::kMakersUpdateService;
using redfish_test::kMultipartPushPath;

class FrameTest : public redfish_test::UpdateFixture {
protected:
    // Finalises before the base fixture goes, so a test may end with the library up. It also runs
    // after tests that did not initialise the library.
    void TearDown() override {
        API_KLYV_REDFISH::Finalize();
        UpdateFixture::TearDown();
    }

    uint32_t Initialize() {
        // The log goes to the path that log_ reads back, which is what lets LogHas and Count see
        // the library's lines.
        return WithHostCommands([this] { return API_KLYV_REDFISH::Initialize(log_.path()); });
    }

    size_t Count(const std::string& text) const {
        const std::string log = log_.text();
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    bool Logged(const std::string& name, uint32_t code) const {
        // The newline closes the number, so that a code of 5735 would not match a line ending in
        // 57354.
        return LogHas(name + " Ret Code = " + std::to_string(code) + "\n");
    }
};

// Each factory that makes an object under the library mutex: its call with or without an output, and the name
// its result line carries.
struct Factory {
    // Not unique: two entries of the table below share one name, so a line found under it does not
    // tell which of them wrote it.
    const char* logName;
    // With output false the factory is handed a null output pointer in place of the address of a
    // local one.
    std::function<uint32_t(FrameTest*, KlyvRedfishConnectionInfo&, bool output)> call;
};

// Checks a factory's result against its output and disposes of the object, so the table's calls
// leave nothing to free. The check works both ways: an object with an error code fails, and so
// does code 0 with the pointer still null.
template <typename Interface>
uint32_t Made(uint32_t code, Interface* object) {
    // A factory hands its object out with result 0 only.
    EXPECT_EQ(object != nullptr, code == 0) << code;
    // Deleting a null pointer does nothing, so refused calls can take the same way through here.
    delete object;
    return code;
}

// Every entry starts from a null pointer of its own, so an output the factory did not write shows
// up as null in Made. The order matters at one place: the first test takes the last entry, the USB
// NIC factory, to show that a second initialise works.
const std::vector<Factory> kFactories = {
    {"CreateRedfishBasicAuthIF",
     [](FrameTest*, KlyvRedfishConnectionInfo&, bool output) {
         IKlyvRedfishBasicAuthMethod* method = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateRedfishBasicAuthIF("root", "calvin", output ? &method : nullptr);
         return Made(code, method);
     }},
    {"CreateRedfishOAuthAuthIF",
     [](FrameTest*, KlyvRedfishConnectionInfo&, bool output) {
         IKlyvRedfishOAuthMethod* method = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(output ? &method : nullptr);
         return Made(code, method);
     }},
    {"CreateRedfishSystemInfoIF",
     [](FrameTest*, KlyvRedfishConnectionInfo& connection, bool output) {
         IKlyvRedfishSystemInfo* info = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateRedfishSystemInfoIF(connection, output ? &info : nullptr);
         return Made(code, info);
     }},
    {"CreateRedfishUpdateIF",
     [](FrameTest*, KlyvRedfishConnectionInfo& connection, bool output) {
         IKlyvRedfishSoftwareUpdate* update = nullptr;
         const uint32_t code = API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, output ? &update : nullptr);
         return Made(code, update);
     }},
    {"CreateRedfishInventoryIF",
     [](FrameTest*, KlyvRedfishConnectionInfo& connection, bool output) {
         IKlyvRedfishSoftwareInventory* inventory = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateRedfishInventoryIF(connection, output ? &inventory : nullptr);
         return Made(code, inventory);
     }},
    // The system action's factory carries the system information factory's result line.
    {"CreateRedfishSystemInfoIF",
     [](FrameTest*, KlyvRedfishConnectionInfo& connection, bool output) {
         IKlyvRedfishSystemAction* action = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateRedfishSystemActionIF(connection, output ? &action : nullptr);
         return Made(code, action);
     }},
    {"CreateUsbnicInterface",
     [](FrameTest*, KlyvRedfishConnectionInfo&, bool output) {
         IKlyvUsbnicInterface* nic = nullptr;
         const uint32_t code = API_KLYV_REDFISH::CreateUsbnicInterface(output ? &nic : nullptr);
         return Made(code, nic);
     }},
};

TEST_F(FrameTest, FactoriesWorkOnlyBetweenInitializeAndFinalize) {
    // The update and inventory factories read this resource before they can hand out an object, so
    // without the route their calls with an output could not return 0.
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}}});
    for (const Factory& f : kFactories) {
        EXPECT_EQ(f.call(this, connection, true), kRedfishNotInitialised) << f.logName;
        EXPECT_TRUE(Logged(f.logName, 57354)) << f.logName;
    }

    ASSERT_EQ(Initialize(), 0u);
    // The refusal must leave the first initialise in force, since the factories are called right
    // after it and have to succeed.
    EXPECT_EQ(Initialize(), kRedfishGeneralFailure) << "a second initialise changes nothing";
    EXPECT_TRUE(LogHas("CURL_LIB_NAME = libcurl.so.4"));
    for (const Factory& f : kFactories) {
        // The null output is tried on an initialised library, because before that the
        // not-initialised code would hide the bad argument.
        EXPECT_EQ(f.call(this, connection, false), kRedfishBadArgument) << f.logName;
        EXPECT_TRUE(Logged(f.logName, kRedfishBadArgument)) << f.logName;
        EXPECT_EQ(f.call(this, connection, true), 0u) << f.logName;
        EXPECT_TRUE(Logged(f.logName, 0)) << f.logName;
    }

    EXPECT_EQ(API_KLYV_REDFISH::Finalize(), 0u);
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), nullptr) << "the finalise drops the IPMI gateway";
    // Taken after the successful calls, which did send requests, so that only what the refused
    // factories might send can change the number.
    const size_t served = sim->Requests().size();
    for (const Factory& f : kFactories) {
        const std::string line = std::string(f.logName) + " Ret Code = 57354\n";
        // The same line was already logged before the initialise, so finding it again would prove
        // nothing; the count has to rise by exactly one.
        const size_t before = Count(line);
        EXPECT_EQ(f.call(this, connection, true), kRedfishNotInitialised) << f.logName;
        EXPECT_EQ(Count(line), before + 1) << f.logName;
    }
    EXPECT_EQ(sim->Requests().size(), served) << "a refused factory asks nothing";

    // The log stays open across the finalise, and a new initialise brings the factories back.
    ASSERT_EQ(Initialize(), 0u);
    // One factory is enough here, and this one needs no route or connection record.
    EXPECT_EQ(kFactories.back().call(this, connection, true), 0u);
}

TEST_F(FrameTest, WithoutLibcurlInTheLoaderCacheTheLibraryStaysUninitialised) {
    LdconfigWithoutLibcurl();
    EXPECT_EQ(Initialize(), 57345u);
    IKlyvUsbnicInterface* nic = nullptr;
    // A failed initialise must not count as one: the factory answers as it does on a library that
    // was not started at all.
    EXPECT_EQ(API_KLYV_REDFISH::CreateUsbnicInterface(&nic), kRedfishNotInitialised);
    EXPECT_EQ(nic, nullptr);

    // Once the cache lists it again, the library starts.
    ASSERT_EQ(::unlink((bin_ + "/ldconfig").c_str()), 0);
    // The same process can try again, so the earlier failure is not remembered.
    EXPECT_EQ(Initialize(), 0u);
}

TEST_F(FrameTest, ARecordThatIsNotValidIsRefusedBeforeAnyRequest) {
    ASSERT_EQ(Initialize(), 0u);
    struct Case {
        const char* name;
        // Breaks one field of a record that is otherwise usable, so the refusal can be put down to
        // that field.
        std::function<void(KlyvRedfishConnectionInfo&)> spoil;
    };
    const Case cases[] = {
        {"NoAuthenticationMethod", [](KlyvRedfishConnectionInfo& c) { c.authMethod = nullptr; }},
        {"EmptyAddress", [](KlyvRedfishConnectionInfo& c) { c.address.clear(); }},
        {"UnresolvableAddress", [](KlyvRedfishConnectionInfo& c) { c.address = "no such host.invalid"; }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case; otherwise the missing method of the first case would still
        // be there when the address is tested.
        KlyvRedfishConnectionInfo record = connection;
        c.spoil(record);
        IKlyvRedfishSoftwareUpdate* update = nullptr;
        EXPECT_EQ(API_KLYV_REDFISH::localCreateRedfishUpdateIF(record, &update), kRedfishBadArgument) << c.name;
        EXPECT_EQ(update, nullptr);
        IKlyvRedfishSystemInfo* info = nullptr;
        EXPECT_EQ(API_KLYV_REDFISH::CreateRedfishSystemInfoIF(record, &info), kRedfishBadArgument) << c.name;
        EXPECT_EQ(info, nullptr);
    }
    // Checked once for all the cases: even the name that does not resolve is turned down without a
    // request reaching the service.
    EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(FrameTest, TheUpdateFactoryNeedsInventoryInstallAndUploadUris) {
    ASSERT_EQ(Initialize(), 0u);
    nlohmann::json noInstall = kMakersUpdateService;
    // The install URI of this form sits under the Oem actions, so removing them leaves the
    // inventory and upload URIs in place and only the install URI missing. The factory then
    // returns kRedfishUrlMissing, logged as 57349.
    noInstall["Actions"].erase("Oem");
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", noInstall}}}}});
    IKlyvRedfishSoftwareUpdate* update = nullptr;
    EXPECT_EQ(API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, &update), kRedfishUrlMissing);
    // Still null after the refusal, so the same variable can be handed to the next call.
    EXPECT_EQ(update, nullptr);
    EXPECT_TRUE(LogHas("localCreateRedfishUpdateIF start\n"));
    EXPECT_TRUE(LogHas("CreateRedfishUpdateIF Ret Code = 57349\n"));

    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}}});
    EXPECT_EQ(API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, &update), 0u);
    ASSERT_NE(update, nullptr);
    delete update;
    // The upload and inventory URIs are the same path in this form, which is why kInventoryPath is
    // expected twice.
    EXPECT_TRUE(LogHas(std::string("localCreateRedfishUpdateIF  \n inventoryURL= ") + kInventoryPath +
                       " \n installURL=" + kMakersInstallPath + " \n uploadURL=" + kInventoryPath + "\n"));
    // Has to stand before the multipart controller below, whose factory call writes a RollbackURL
    // line into the same log.
    EXPECT_FALSE(LogHas("RollbackURL=")) << "the maker's form before Tarsel names no rollback";
    // The fields after the colon and the comma are empty, since no rollback members were found.
    EXPECT_TRUE(LogHas("Rollback member URL : , \n m_eConnectedBMCType:"));

    // A Tarsel-or-newer controller of the maker's kind names one multipart URI, which also takes rollbacks.
    Controller(kKindOrlix, kGenerationByteTarsel);
    Routes({{"GET", kUpdateServicePath,
             {{{"status", 200},
               {"json", redfish_test::kMultipartUpdateService}}}}});
    EXPECT_EQ(API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, &update), 0u);
    ASSERT_NE(update, nullptr);
    delete update;
    EXPECT_TRUE(LogHas(std::string("localCreateRedfishUpdateIF  \n RollbackURL= ") + kMultipartPushPath + " \n \n"));
}

TEST_F(FrameTest, TheInventoryFactoryReadsItsCollectionFromTheUpdateService) {
    ASSERT_EQ(Initialize(), 0u);
    nlohmann::json noInventory = kMakersUpdateService;
    // The one URI this factory cannot do without; the install and upload entries that remain do
    // not make up for it.
    noInventory.erase("FirmwareInventory");
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", noInventory}}}}});
    IKlyvRedfishSoftwareInventory* inventory = nullptr;
    EXPECT_EQ(API_KLYV_REDFISH::CreateRedfishInventoryIF(connection, &inventory), kRedfishUrlMissing);
    EXPECT_EQ(inventory, nullptr);
    EXPECT_TRUE(LogHas("CreateRedfishInventoryIF Ret Code = 57349\n"));

    // The object made reads the collection the service named.
    const std::string collection = "/redfish/v1/UpdateService/FirmwareInventory";
    // The member's path repeats the component 159 and version 2.1.0 from its body, but the version
    // checked below is the one the body gives.
    const std::string installed = collection + "/Installed-159-2.1.0";
    // Three steps that depend on each other: the service names the collection, the collection
    // lists one member, and the member carries the name, version and component. A break in the
    // chain would leave the device list empty.
    Routes({{"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}},
            {"GET", collection, {{{"status", 200}, {"json", {{"Members", {{{"@odata.id", installed}}}}}}}}},
            {"GET", installed, {{{"status", 200}, {"json", {{"Name", "BIOS"}, {"Version", "2.1.0"},
                                                            {"Oem", {{"Zorv", {{"ZorvSoftwareInventory",
                                                                                {{"ComponentID", "159"}}}}}}}}}}}}});
    ASSERT_EQ(API_KLYV_REDFISH::CreateRedfishInventoryIF(connection, &inventory), 0u);
    // The caller owns what the factory hands out, and likewise the result of Inventory(). The
    // result is declared later and so destroyed first, while the inventory object still exists.
    std::unique_ptr<IKlyvRedfishSoftwareInventory> owned(inventory);
    IKlyvRedfishInventoryResult* result = nullptr;
    EXPECT_EQ(owned->Inventory(&result), 0u);
    std::unique_ptr<IKlyvRedfishInventoryResult> ownedResult(result);
    ASSERT_NE(result, nullptr);
    // An assertion, because the next line indexes the list.
    ASSERT_EQ(result->GetDeviceList().size(), 1u);
    EXPECT_EQ(result->GetDeviceList()[0]->GetVersion(), "2.1.0");
}

TEST_F(FrameTest, TheTokenFactoryRefusesAControllerWithoutTokenService) {
    ASSERT_EQ(Initialize(), 0u);
    bmc_usbnic::State state;
    // Takes the token service away while the IPMI gateway keeps working, which sets this refusal
    // apart from that of a missing gateway.
    state.token_service = false;
    bmc_usbnic::install(Accepting(state));
    IKlyvRedfishOAuthMethod* method = nullptr;
    EXPECT_EQ(API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(&method), kRedfishTokenServiceMissing);
    EXPECT_EQ(method, nullptr);
    EXPECT_TRUE(LogHas("CreateRedfishOAuthAuthIF Ret Code = 57360\n"));
    // The length query is the probe for the service: one is sent, and its failure decides the
    // result without a second try.
    EXPECT_EQ(bmc_usbnic::sent(bmc_usbnic::Query::TokenLength).size(), 1u);

    // A controller with a token service: one length check, then the method reads tokens afresh on each ask.
    bmc_usbnic::install(Accepting({.tokens = {"first-token"}}));
    // The count is taken after the new controller is installed, so the check below holds whether
    // or not installing clears the record.
    const size_t asked = bmc_usbnic::sent(bmc_usbnic::Query::TokenLength).size();
    ASSERT_EQ(API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(&method), 0u);
    std::unique_ptr<IKlyvRedfishOAuthMethod> owned(method);
    // Checked before GetToken() is called, so that only the factory's own query can be counted.
    EXPECT_EQ(bmc_usbnic::sent(bmc_usbnic::Query::TokenLength).size(), asked + 1) << "one length check";
    EXPECT_EQ(owned->GetToken(), "first-token");
}

TEST_F(FrameTest, WithoutTheIpmiGatewayNoObjectNeedingItIsMade) {
    ASSERT_EQ(Initialize(), 0u);
    KlyvUsbnicIPMIHelper::DestroyInstance();
    // With the existing gateway dropped and the simulated controller left without nodes, a new
    // gateway cannot be opened. Either step is there for the other: an instance that lived on
    // would not need the nodes.
    bmc_sim::controller().set_nodes({});
    IKlyvUsbnicInterface* nic = nullptr;
    EXPECT_EQ(API_KLYV_REDFISH::CreateUsbnicInterface(&nic), kRedfishIpmiHelperUnavailable);
    EXPECT_EQ(nic, nullptr);
    IKlyvRedfishOAuthMethod* method = nullptr;
    EXPECT_EQ(API_KLYV_REDFISH::CreateRedfishOAuthAuthIF(&method), kRedfishIpmiHelperUnavailable);
    EXPECT_EQ(method, nullptr);
    // The generation query has no output parameter and reports the failure in its return value:
    // 57359 here, where a working controller gives its generation.
    EXPECT_EQ(API_KLYV_REDFISH::GetHostSystemGeneration(), kRedfishIpmiHelperUnavailable);
    EXPECT_TRUE(LogHas("CreateUsbnicInterface Ret Code = 57359\n"));
}

// A remote controller (basic authentication): the first factory's service query learns the server generation over
// Redfish, and every object of the run takes that one instead of asking again with a job time limit of its own.
struct RemoteGenerationCase {
    const char* name;
    // The scripted response of the generation resource, status and body together, so that a case
    // can also be a failure.
    nlohmann::json generation;
    // The generation the object goes on with.
    int32_t learnt;
};

// GoogleTest picks this up when it prints a parameter, and so shows the case's name instead of the
// bytes of the struct.
void PrintTo(const RemoteGenerationCase& c, std::ostream* os) { *os << c.name; }

class RemoteGenerationTest : public FrameTest, public ::testing::WithParamInterface<RemoteGenerationCase> {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        // The colon belongs to the password: basic authentication splits the pair at the first
        // colon, so the user stays "admin". The same pair is given to the member basic and must
        // match it.
        sim->AcceptUser("admin", "pa:ss");
        connection.authKind = kRedfishAuthBasic;
        // The record holds a plain pointer to the fixture's member, which lives as long as the
        // test does.
        connection.authMethod = &basic;
    }
    size_t GenerationQueries() const {
        size_t n = 0;
        for (const auto& line : RequestLines())
            if (line == std::string("GET ") + kGenerationPath) ++n;
        return n;
    }
    static constexpr const char* kGenerationPath =
        "/redfish/v1/Systems/System.Embedded.1/Oem/Zorv/ZorvSystem/System.Embedded.1";
    KlyvImplRedfishBasicAuthMethod basic{"admin", "pa:ss"};
};

TEST_P(RemoteGenerationTest, TheUpdateFactoryItsObjectAndAnInventoryOfTheSameRunAskTheGenerationOnce) {
    const RemoteGenerationCase& c = GetParam();
    ASSERT_EQ(Initialize(), 0u);
    Routes({{"GET", kGenerationPath, {c.generation}},
            {"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}},
            {"GET", kInventoryPath,
             {{{"status", 200}, {"headers", {{"ETag", "\"inv-1\""}}}, {"json", {{"Members", nlohmann::json::array()}}}}}},
            // The upload is refused: the road was chosen, and the run ends there.
            {"POST", kInventoryPath, {{{"status", 400}}}}});
    IKlyvRedfishSoftwareUpdate* raw = nullptr;
    ASSERT_EQ(API_KLYV_REDFISH::localCreateRedfishUpdateIF(connection, &raw), 0u);
    const std::unique_ptr<IKlyvRedfishSoftwareUpdate> update(raw);
    // The number is taken as it comes, not fixed at one, because a controller that answers 503 may
    // be asked more than once. The later checks compare with it and demand that nothing is added.
    const size_t byTheFactory = GenerationQueries();
    EXPECT_GE(byTheFactory, 1u);
    // A refused upload gives the HTTP status inside the library's error range: 0xE000 | 400 is
    // 0xE190, or 57744.
    EXPECT_EQ(update->InstallPackage(Package(), nullptr), 0xE000u | 400u);
    EXPECT_EQ(GenerationQueries(), byTheFactory) << "the update object asked the generation again";
    // The cast to a reference throws if the factory made another type, which fails the test
    // instead of reading a wrong object.
    EXPECT_EQ(dynamic_cast<KlyvImplRedfishSoftwareUpdate&>(*update).generation(), c.learnt);
    EXPECT_EQ(update->InstallPackage(Package(), nullptr), 0xE000u | 400u);
    EXPECT_EQ(GenerationQueries(), byTheFactory) << "a second install asked it again";

    // Makes an inventory, runs it once and returns the generation it worked with. It uses EXPECT
    // because the ASSERT macros return void and cannot stand in a function that returns a value.
    // Without an object it gives -1, which neither case expects as a generation.
    const auto inventoryOfThisRun = [&] {
        IKlyvRedfishSoftwareInventory* made = nullptr;
        EXPECT_EQ(API_KLYV_REDFISH::CreateRedfishInventoryIF(connection, &made), 0u);
        const std::unique_ptr<IKlyvRedfishSoftwareInventory> inventory(made);
        if (!inventory) return -1;
        IKlyvRedfishInventoryResult* result = nullptr;
        EXPECT_EQ(inventory->Inventory(&result), 0u);
        delete result;
        return dynamic_cast<KlyvImplRedfishSoftwareInventory&>(*inventory).generation();
    };
    EXPECT_EQ(inventoryOfThisRun(), c.learnt);
    EXPECT_EQ(GenerationQueries(), byTheFactory) << "the inventory of the same run asked the generation again";
    // A new run asks anew.
    ASSERT_EQ(API_KLYV_REDFISH::Finalize(), 0u);
    ASSERT_EQ(Initialize(), 0u);
    EXPECT_EQ(inventoryOfThisRun(), c.learnt);
    // The new run costs as many queries as the first one did: with n in the first run the total is
    // 2n, so the kept answer did not outlive the finalise.
    EXPECT_EQ(GenerationQueries(), 2 * byTheFactory);
}

// The same sharing with the inventory factory first, so that what is kept does not depend on an
// update object having been made before.
TEST_P(RemoteGenerationTest, TheInventoryFactoryAndItsObjectAskTheGenerationOnce) {
    const RemoteGenerationCase& c = GetParam();
    ASSERT_EQ(Initialize(), 0u);
    Routes({{"GET", kGenerationPath, {c.generation}},
            {"GET", kUpdateServicePath, {{{"status", 200}, {"json", kMakersUpdateService}}}},
            {"GET", kInventoryPath, {{{"status", 200}, {"json", {{"Members", nlohmann::json::array()}}}}}}});
    IKlyvRedfishSoftwareInventory* raw = nullptr;
    ASSERT_EQ(API_KLYV_REDFISH::CreateRedfishInventoryIF(connection, &raw), 0u);
    const std::unique_ptr<IKlyvRedfishSoftwareInventory> inventory(raw);
    const size_t byTheFactory = GenerationQueries();
    IKlyvRedfishInventoryResult* result = nullptr;
    EXPECT_EQ(inventory->Inventory(&result), 0u);
    delete result;
    EXPECT_EQ(GenerationQueries(), byTheFactory) << "the inventory object asked the generation again";
    EXPECT_EQ(dynamic_cast<KlyvImplRedfishSoftwareInventory&>(*inventory).generation(), c.learnt);
}

TEST_P(RemoteGenerationTest, EachControllerIsAskedForItsOwn) {
    const RemoteGenerationCase& c = GetParam();
    Routes({{"GET", kGenerationPath, {c.generation}}});
    zpkg_test::RedfishSim second(scratch_, "127.0.0.1", sim->identity());
    second.AcceptUser("admin", "pa:ss");
    ASSERT_TRUE(second.Start());
    // Answers with another generation than either case of the first service, so that a mix-up of
    // the two shows in the value.
    second.SetScenario({{"routes",
                         {{{"method", "GET"}, {"path", kGenerationPath},
                           {"responses", {{{"status", 200}, {"json", {{"SystemGeneration", "17G Tarsel"}}}}}}}}}});
    KlyvRedfishConnectionInfo other = connection;
    // The records differ in the port alone, so an answer kept by address only would be handed to
    // the wrong controller.
    other.port = static_cast<uint64_t>(second.port());
    EXPECT_EQ(LearnRemoteSystemGeneration(connection), c.learnt);
    EXPECT_EQ(LearnRemoteSystemGeneration(other), kGenerationTarsel);
    // The second round comes after both controllers were learnt, so neither answer may have pushed
    // the other out.
    EXPECT_EQ(LearnRemoteSystemGeneration(connection), c.learnt);
    EXPECT_EQ(LearnRemoteSystemGeneration(other), kGenerationTarsel);
    EXPECT_EQ(second.Requests().size(), 1u);
}

// A password the controller refuses decides nothing for the right one asked later in the same run; what the right
// one learnt is then the run's, as for any first ask.
TEST_P(RemoteGenerationTest, WhatRefusedCredentialsMetIsNotKeptForOthers) {
    const RemoteGenerationCase& c = GetParam();
    Routes({{"GET", kGenerationPath, {c.generation}}});
    KlyvImplRedfishBasicAuthMethod refused{"admin", "wrong"};
    KlyvRedfishConnectionInfo wrong = connection;
    wrong.authMethod = &refused;
    // Gives 0 as a failed query does, so the value cannot show that the refusal was treated
    // differently; the log line and the counts below have to.
    EXPECT_EQ(LearnRemoteSystemGeneration(wrong), 0);
    const size_t byTheRefused = GenerationQueries();
    EXPECT_GE(byTheRefused, 1u);
    EXPECT_TRUE(LogHas("The remote system generation was refused to these credentials (HTTP 401): not kept"));

    EXPECT_EQ(LearnRemoteSystemGeneration(connection), c.learnt);
    const size_t byTheRight = GenerationQueries();
    // A further query proves that the 401 was not kept. The next call then adds none, even in the
    // case that answers 503: that failure is kept for the run, while a refusal of credentials is
    // not.
    EXPECT_GT(byTheRight, byTheRefused) << "the right password was answered with the refused one's failure";
    EXPECT_EQ(LearnRemoteSystemGeneration(connection), c.learnt);
    EXPECT_EQ(GenerationQueries(), byTheRight) << "what the right password learnt was not kept";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteGenerationTest,
    ::testing::Values(RemoteGenerationCase{"Answered", {{"status", 200}, {"json", {{"SystemGeneration", "16G Tavik"}}}},
                                           kGenerationTavik},
                      // A query that never answers well costs its time once; the road is the one its failure
                      // chose the addresses for.
                      RemoteGenerationCase{"NeverAnsweredWell", {{"status", 503}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, HostSystemGenerationComesFromTheController) {
    // Asked whether or not the library is initialised.
    EXPECT_EQ(API_KLYV_REDFISH::GetHostSystemGeneration(), kGenerationTavik);
    // The 5 is kGenerationTavik itself, since this line logs the generation in the place where the
    // factories log a result code.
    EXPECT_TRUE(LogHas("Get Host SystemGeneration Ret Code = 5\n"));
}

}  // namespace
