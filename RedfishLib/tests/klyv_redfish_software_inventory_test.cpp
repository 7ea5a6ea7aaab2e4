/*
 * Checks which requests the software inventory sends to a simulated controller and which device
 * records it builds from the answers. Each Redfish test scripts the simulator's routes first,
 * since the inventory call sends its requests at once, and then compares the returned device list,
 * the simulator's request list or the log. Table rows cover the layouts by controller kind and
 * generation, and small helpers turn records into text so that they compare by value. The caller
 * owns the result it is handed, and the device pointers in it are valid only while that result
 * lives.
 */
#include "RedfishLib/klyv_redfish_software_inventory.h"

#include "RedfishLib/klyv_redfish_status.h"
#include "RedfishLib/tests/software_update_fixture.h"
#include "test_support/redfish_sim/redfish_sim_resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using redfish_test::kGenerationByteTarsel;
using redfish_test::kGenerationByteTavik;
using redfish_test::kKindNimbo;
using redfish_test::kKindOrlix;
namespace res = zpkg_test::redfish_resources;
using Json = nlohmann::json;

// Must stay above the member paths built from it further down: namespace-scope objects of one file
// are initialised in the order they are defined.
const std::string kCollection = res::kFirmwareInventoryPath;

// A device record as the test expects it: name, element name, version, component id and type, identifier kind,
// PCI device id.
struct Device {
    std::string name;
    std::string elementName;
    std::string version;
    std::string componentId;
    std::string componentType;
    // The rows expect 1 for a record with a PCI device id, even if it has a component id too, and
    // 2 for one with a component id alone.
    int kind;
    std::string deviceId;
};

// Copies the values out through the interface's getters. A null entry is legal in a device list,
// so it becomes an empty optional instead of being dereferenced.
std::optional<Device> Seen(IKlyvDeviceInfo* device) {
    if (device == nullptr) return std::nullopt;
    return Device{device->GetName(),          device->GetElementName(),     device->GetVersion(),
                  device->GetComponentID(),   device->GetComponentType(),   device->GetIdentifierKind(),
                  device->GetPCIInfo().deviceId};
}

// One string per record lets a failed match print readable text. A BIOS record without a PCI id
// reads "BIOS|BIOS|2.1.0|159|BIOS|2|", and a null entry reads "null".
std::string Describe(const std::optional<Device>& d) {
    if (!d) return "null";
    std::ostringstream out;
    out << d->name << "|" << d->elementName << "|" << d->version << "|" << d->componentId << "|" << d->componentType
        << "|" << d->kind << "|" << d->deviceId;
    return out.str();
}

// An empty argument leaves its key out of the JSON altogether instead of sending an empty string,
// so a row can show a member that has no identifiers.
Json ZorvMember(const std::string& elementName, const std::string& status, const std::string& version,
                const std::string& componentId, const std::string& componentType, const std::string& deviceId = "") {
    Json member = {{"ElementName", elementName}, {"Status", status}, {"Version", version}};
    if (!componentId.empty()) member["ComponentID"] = componentId;
    if (!componentType.empty()) member["ComponentType"] = componentType;
    // The four PCI ids come as a group: without a device id none of them is sent.
    if (!deviceId.empty()) {
        member["DeviceID"] = deviceId;
        member["SubDeviceID"] = "1f9a";
        member["VendorID"] = "144d";
        member["SubVendorID"] = "1028";
    }
    return member;
}

// The Tarsel collection padded to exactly `length` characters as the service sends it.
std::vector<Json> PaddedZorvCollection(std::vector<Json> members, size_t length) {
    // The padding goes into a member of its own with status "Available", which gives no device
    // record, so the installed members stay as the test wrote them.
    members.push_back(ZorvMember("Padding", "Available", "0", "", "", ""));
    const size_t bare = res::ZorvInventory(members).dump().size();
    // Adding the key itself costs 17 characters (comma, quoted key, colon, two quotes), so the
    // filler is length - bare - 17. Each 'x' is one character in the dump, as it needs no
    // escaping. The length asked for must be at least bare + 17, because the subtraction is
    // unsigned.
    members.back()["Description"] = std::string(length - bare - std::string(",\"Description\":\"\"").size(), 'x');
    return members;
}

struct InventoryCase {
    const char* name;
    uint8_t kind;
    uint8_t generation;
    std::vector<Json> routes;
    // The whole expected traffic as "METHOD path", in the order sent.
    std::vector<std::string> gets;
    // An empty optional stands for a null entry at that place in the list, which is not the same
    // as no entry.
    std::vector<std::optional<Device>> devices;
};

class InventoryTest : public redfish_test::UpdateFixture, public ::testing::WithParamInterface<InventoryCase> {};

TEST_P(InventoryTest, ReadsTheControllersLayout) {
    const InventoryCase& c = GetParam();
    Controller(c.kind, c.generation);
    sim->SetScenario({{"routes", c.routes}});
    KlyvImplRedfishSoftwareInventory inventory(connection, kCollection);
    IKlyvRedfishInventoryResult* raw = nullptr;
    EXPECT_EQ(inventory.Inventory(&raw), 0u);
    // Takes ownership before the assertion below, which would otherwise leave the test without
    // freeing the result.
    const std::unique_ptr<IKlyvRedfishInventoryResult> result(raw);
    ASSERT_NE(result, nullptr);
    std::vector<std::string> seen;
    for (IKlyvDeviceInfo* device : result->GetDeviceList()) seen.push_back(Describe(Seen(device)));
    std::vector<std::string> expected;
    for (const auto& device : c.devices) expected.push_back(Describe(device));
    EXPECT_THAT(seen, ElementsAreArray(expected));
    std::vector<std::string> gets;
    for (const auto& r : sim->Requests()) gets.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // Compares the full list in order, so one request too many fails the row just as a missing one
    // does.
    EXPECT_THAT(gets, ElementsAreArray(c.gets));
}

const std::string kInstalled = kCollection + "/Installed-25227-1.0.4";
const std::string kPrevious = kCollection + "/Previous-25227-1.0.2";
// The element name differs from the component name "NVMe drive" used in the rows, so a record that
// mixed up the two would be noticed.
const Json kNvmeDetails = {{"ElementName", "NVMe PCIe SSD"}, {"ComponentType", "FRMW"}, {"ComponentID", "25227"},
                           {"DeviceID", "a80a"}, {"SubDeviceID", "1f9a"}, {"VendorID", "144d"},
                           {"SubVendorID", "1028"}};

// The older Orlix rows list a previous member that must not be fetched, and a component without
// details that gives no entry at all. On Tarsel the four members give three entries: the available
// BIOS is left out, while the installed backplane without identifiers stays as a null. The Nimbo
// row fetches all its members and drops the backup, whose answer says "Previous"; there component
// id "159" gives type BIOS and "ab12" gives FRMW.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InventoryTest,
    ::testing::Values(
        InventoryCase{"AnOlderMakersControllerFetchesOnlyTheInstalledMember",
                      kKindOrlix, kGenerationByteTavik,
                      res::PerComponentInventory(
                          kCollection, {{kPrevious, res::OlderOrlixComponent("NVMe drive", "1.0.2", kNvmeDetails)},
                                        {kInstalled, res::OlderOrlixComponent("NVMe drive", "1.0.4", kNvmeDetails)}}),
                      {"GET " + kCollection, "GET " + kInstalled},
                      {Device{"NVMe drive", "NVMe PCIe SSD", "1.0.4", "25227", "FRMW", 1, "a80a"}}},
        InventoryCase{"AnInstalledComponentWithoutDetailsGivesNoRecord",
                      kKindOrlix, kGenerationByteTavik,
                      res::PerComponentInventory(
                          kCollection, {{kInstalled, res::OlderOrlixComponent("Backplane", "4.35", nullptr)}}),
                      {"GET " + kCollection, "GET " + kInstalled},
                      {}},
        InventoryCase{"TarselReadsTheMakersCollection",
                      kKindOrlix, kGenerationByteTarsel,
                      {res::Route("GET", kCollection, {res::Ok(Json::object())}),
                       res::ZorvInventoryRoute({ZorvMember("BIOS", "Installed", "2.1.0", "159", "BIOS"),
                                                ZorvMember("BIOS", "Available", "2.2.0", "159", "BIOS"),
                                                ZorvMember("Backplane", "Installed", "4.35", "", ""),
                                                ZorvMember("NVMe", "Installed", "1.0.4", "25227", "FRMW", "a80a")})},
                      {"GET " + kCollection, std::string("GET ") + res::kZorvInventoryPath},
                      {Device{"BIOS", "BIOS", "2.1.0", "159", "BIOS", 2, ""}, std::nullopt,
                       Device{"NVMe", "NVMe", "1.0.4", "25227", "FRMW", 1, "a80a"}}},
        InventoryCase{"NimboComponentsByInstanceType",
                      kKindNimbo, kGenerationByteTavik,
                      res::PerComponentInventory(
                          kCollection,
                          {{kCollection + "/bios_active", res::NimboComponent("Host BIOS", "2.1.0", "159", "Installed")},
                           {kCollection + "/bios_backup", res::NimboComponent("Host BIOS", "2.0.9", "159", "Previous")},
                           {kCollection + "/bmc_active",
                            res::NimboComponent("BMC", "7.10", "ab12", "Installed", /*openBmcForm=*/false)}}),
                      {"GET " + kCollection, "GET " + kCollection + "/bios_active",
                       "GET " + kCollection + "/bios_backup", "GET " + kCollection + "/bmc_active"},
                      {Device{"Host BIOS", "Host BIOS", "2.1.0", "159", "BIOS", 2, ""},
                       Device{"BMC", "BMC", "7.10", "ab12", "FRMW", 2, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

class InventoryLogTest : public redfish_test::UpdateFixture {};

// A body of 4500 characters must appear as pieces of 2000, 2000 and 500 between an opening and a
// closing line. The dump has no indentation and so no line breaks, which is why each piece is
// expected on exactly one log line.
TEST_F(InventoryLogTest, ALongCollectionIsLoggedInPiecesOfTwoThousand) {
    Controller(kKindOrlix, kGenerationByteTarsel);
    const std::vector<Json> members = PaddedZorvCollection({ZorvMember("BIOS", "Installed", "2.1.0", "159", "BIOS")}, 4500);
    const std::string body = res::ZorvInventory(members).dump();
    // The offsets used below hold only for this exact length, so a padding error stops the test
    // here.
    ASSERT_EQ(body.size(), 4500u);
    sim->SetScenario({{"routes", {res::Route("GET", kCollection, {res::Ok(Json::object())}), res::ZorvInventoryRoute(members)}}});
    KlyvImplRedfishSoftwareInventory inventory(connection, kCollection);
    IKlyvRedfishInventoryResult* raw = nullptr;
    EXPECT_EQ(inventory.Inventory(&raw), 0u);
    const std::unique_ptr<IKlyvRedfishInventoryResult> result(raw);

    std::vector<std::string> lines;
    std::istringstream in(log_.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    size_t at = 0;
    while (at < lines.size() && lines[at].find("ZorvSoftwareInventory response : ------[") == std::string::npos) ++at;
    // Also catches a missing opening line: the search then ends with `at` equal to the number of
    // lines.
    ASSERT_LT(at + 4, lines.size());
    // The ": " required just before the tail ties the match to the start of the logged message, so
    // a piece with extra characters in front of it does not pass.
    const auto endsWith = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
               line.compare(line.size() - tail.size() - 2, 2, ": ") == 0;
    };
    EXPECT_TRUE(endsWith(lines[at + 1], body.substr(0, 2000)));
    EXPECT_TRUE(endsWith(lines[at + 2], body.substr(2000, 2000)));
    EXPECT_TRUE(endsWith(lines[at + 3], body.substr(4000)));
    EXPECT_TRUE(endsWith(lines[at + 4], "]------"));
}

TEST_F(InventoryLogTest, AFailedCollectionReadGivesItsStatusAndTheControllersMessage) {
    Controller(kKindOrlix, kGenerationByteTavik);
    // The printf conversions in the message must reach the message file unchanged, which shows
    // that the controller's text is written as data and not used as a format.
    const Json error = {{"error", {{"@Message.ExtendedInfo", {{{"MessageId", "Base.1.8.GeneralError"},
                                                                {"Message", "%s%n inventory unavailable"},
                                                                {"Severity", "Critical"},
                                                                {"Resolution", "Retry."}}}}}}};
    sim->SetScenario({{"routes", {res::Route("GET", kCollection, {{{"status", 400}, {"json", error}}})}}});
    KlyvImplRedfishSoftwareInventory inventory(connection, kCollection);
    // Starts as a non-null pointer that is never dereferenced, so the null check below proves that
    // a failed call clears the output.
    IKlyvRedfishInventoryResult* raw = reinterpret_cast<IKlyvRedfishInventoryResult*>(&inventory);
    // The HTTP status is added to the base code: 0xE000 + 400 is 0xE190.
    EXPECT_EQ(inventory.Inventory(&raw), 0xE000u + 400);
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(MessageFile().find("%s%n inventory unavailable"), std::string::npos) << MessageFile();
    // The lookup by component gives the bare base code, without an HTTP status in it.
    EXPECT_EQ(inventory.InventoryByComponent("159", &raw), 0xE000u);
}

TEST(InventoryResult, OwnsItsDevicesAndKeepsTheirOrder) {
    KlyvImplDeviceInfo record;
    record.name = "NVMe";
    record.componentId = "25227";
    record.deviceId = "a80a";
    record.subVendorId = "1028";
    // Derives the kind from the identifiers already filled in, so it has to come after them.
    record.DecideIdentifierKind();
    EXPECT_EQ(record.GetIdentifierKind(), kDeviceIdentifierPci) << "both identifiers: the PCI kind";
    KlyvImplDeviceInfo componentOnly;
    componentOnly.componentId = "159";
    componentOnly.DecideIdentifierKind();
    EXPECT_EQ(componentOnly.GetIdentifierKind(), kDeviceIdentifierComponent);

    KlyvImplRedfishInventoryResult empty;
    EXPECT_TRUE(empty.GetDeviceList().empty());

    auto* result = new KlyvImplRedfishInventoryResult();
    // The list takes over the raw pointers, so they must come from new and must not be deleted
    // here. A null is accepted and keeps its place.
    result->SetDeviceList({new KlyvImplDeviceInfo(componentOnly), nullptr});
    // Adds a copy of the record, which lives on the stack. The rename on the next line must
    // therefore not show in the list.
    result->AddDevice(record);
    record.name = "changed after the copy";
    const auto devices = result->GetDeviceList();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->GetComponentID(), "159");
    EXPECT_EQ(devices[1], nullptr);
    EXPECT_EQ(devices[2]->GetName(), "NVMe");
    EXPECT_EQ(devices[2]->GetPCIInfo().subVendorId, "1028");
    EXPECT_EQ(devices[2]->GetIdentifierKind(), kDeviceIdentifierPci);
    result->SetText("note");
    EXPECT_EQ(result->GetText(), "note");
    // Deleting through the interface releases every device (the sanitizer build reports any left).
    delete static_cast<IKlyvRedfishInventoryResult*>(result);
}

class InventoryMemberPathTest : public redfish_test::UpdateFixture {};

TEST_F(InventoryMemberPathTest, AMemberLeadingOffTheControllerIsNotAsked) {
    // Same key as the controller: only the path check keeps the request, and its token, from going there.
    zpkg_test::RedfishSim elsewhere(scratch_, "127.0.0.1", sim->identity());
    ASSERT_TRUE(elsewhere.Start());
    const Json component = res::OlderOrlixComponent("NVMe drive", "1.0.4", kNvmeDetails);
    // Any request that did arrive here would get a valid component, so a stray fetch would show up
    // as a second device.
    elsewhere.SetScenario({{"default", {{"status", 200}, {"json", component}}}});
    const std::string stray = "@localhost:" + std::to_string(elsewhere.port()) + kInstalled;
    // The stray member comes first, so the device read after it shows that a refused path skips
    // only that member and does not end the read.
    const Json members = Json::array({{{"@odata.id", stray}}, {{"@odata.id", kInstalled}}});
    sim->SetScenario({{"routes",
                       {{{"method", "GET"}, {"path", kCollection},
                         {"responses", {{{"status", 200}, {"json", {{"Members", members}}}}}}},
                        {{"method", "GET"}, {"path", kInstalled}, {"responses", {{{"status", 200}, {"json", component}}}}}}}});
    KlyvImplRedfishSoftwareInventory inventory(connection, kCollection);
    IKlyvRedfishInventoryResult* raw = nullptr;
    EXPECT_EQ(inventory.Inventory(&raw), 0u);
    const std::unique_ptr<IKlyvRedfishInventoryResult> result(raw);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetDeviceList().size(), 1u) << "only the member on the controller";
    EXPECT_TRUE(elsewhere.Requests().empty());
    EXPECT_TRUE(LogHas("Refused the path \"" + stray + "\""));
}

}  // namespace
