// The engine over a validation document and a rule text: which devices it reads, what it logs when it cannot be
// built, and which rule's result it reports.
#include "activationrule/rule_engine.h"

#include "test_support/activation_rules/activation_rules_fixture.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gtest/gtest.h>

#include <regex>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

// Builds an engine with the module log open on a scratch file and gives the texts of the lines it wrote.
struct Built {
    // Placeholder until Build stores what CreateActivationRuleEngine returns.
    int status = -1;
    // Owns the engine; the failing cases below expect it to stay null. Everything reached through
    // impl(), such as the device list, lives only as long as this Built does.
    std::unique_ptr<IKlyvActivationRuleEngine> engine;
    // Message texts alone, in the order they were written, without the prefix of each log line.
    Texts log;

    // The tests need the concrete class for Devices(), DescribeDevices() and DescribeRules(). The
    // cast gives null for a missing engine, so check the status or the pointer before using it.
    KlyvImplActivationRuleEngine* impl() const { return dynamic_cast<KlyvImplActivationRuleEngine*>(engine.get()); }
};

// The rules come first and the validation document second; both are plain strings, so the compiler
// will not notice a swap.
Built Build(const std::string& rules, const std::string& validation) {
    // Has to stay in scope until the log has been read back, because the log path lies inside it.
    ScratchDir scratch;
    const std::string log = scratch / "engine.log";
    // The logger is one shared instance, so each build points it at its own file and two builds
    // must not overlap.
    CLogger::GetInstance()->Initialize(log);
    Built built;
    built.status = CreateActivationRuleEngine(rules, validation, built.engine);
    // Closed before the file is read, so the text is complete. Whatever the engine logs later, for
    // instance during Evaluate, is not in built.log.
    CLogger::GetInstance()->CloseHandle();
    // Captures the text after the bracketed part, the name and the number: "[t] : a.cpp: 12:
    // Error: x" gives "Error: x". Colons inside the message survive because only the name part
    // excludes them.
    static const std::regex kLine(R"(^\[[^\]]+\] : +[^:]+: *\d+: (.*)$)");
    for (const std::string& line : lines_of(read_file_or_empty(log))) {
        std::smatch m;
        // A line without the full prefix is skipped, so the second line of a multi-line message
        // would not show up in the log.
        if (std::regex_match(line, m, kLine)) built.log.push_back(m[1]);
    }
    return built;
}

// The arguments run vendor, device, subvendor, subdevice, while the engine's description prints
// the subvendor second.
const std::string kDrivePci = pci_attributes("1A2B", "C3D4", "0E5F", "7A8B");
// A usable rule whose empty AND holds, so a build that fails with it failed because of the
// validation document.
const std::string kAnyRule = activation_rules(R"(<Rule index="1"><AND/></Rule>)");

TEST(RuleEngineBuild, UnusableValidationDocuments) {
    // The lines expected when the document itself is unusable. Cases that get as far as a Device
    // add their own lines in front of these.
    const Texts rootLines = {"Leaving KlyvImplActivationRuleEngine::Initialize().",
                             "Error occured during parsing the validation XML data.",
                             "Error occurred during initialize activation rule engine."};
    struct Case {
        const char* name;
        std::string validation;
        Texts log;
    } cases[] = {
        {"OtherRoot", validation_xml({{kDrivePci}}, "SVMInventory"), rootLines},
        {"NotWellFormed", "<SVMValidation><Device", rootLines},
        {"Empty", "", rootLines},
        {"DeviceWithoutDeviceID",
         validation_xml({{pci_attributes("1A2B", "", "0E5F", "7A8B")}}),
         {"Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.",
          "Did not find any device information from validation xml file.",
          "Leaving KlyvImplActivationRuleEngine::Initialize().",
          "Error occured during parsing the validation XML data.",
          "Error occurred during initialize activation rule engine."}},
        {"NonPciWithoutComponentID",
         validation_xml({{R"(display2="x")"}}),
         {"Error: Component ID is NULL in validation xml file for Non-PCI device.",
          "Did not find any device information from validation xml file.",
          "Leaving KlyvImplActivationRuleEngine::Initialize().",
          "Error occured during parsing the validation XML data.",
          "Error occurred during initialize activation rule engine."}},
        // A Device without an Application stops the reading without a line of its own.
        {"NoApplication",
         validation_xml({ValidationDevice{kDrivePci, "FRMW", "1.0", std::nullopt, false}}),
         {"Did not find any device information from validation xml file.",
          "Leaving KlyvImplActivationRuleEngine::Initialize().",
          "Error occured during parsing the validation XML data.",
          "Error occurred during initialize activation rule engine."}},
    };
    for (const Case& c : cases) {
        Built built = Build(kAnyRule, c.validation);
        EXPECT_EQ(built.status, kRuleEngineBadInput) << c.name;
        EXPECT_EQ(built.engine, nullptr) << c.name;
        // Compares whole lists, so an extra, missing or reordered line fails the case too.
        EXPECT_EQ(built.log, c.log) << c.name;
    }
}

// The second device has an empty component type. Reading ends there, so the complete third device
// is never listed, yet the first is kept and the build succeeds. Only a document that yields no
// device at all fails.
TEST(RuleEngineBuild, ReadingStopsAtTheFirstUnreadableDevice) {
    Built built = Build(kAnyRule, validation_xml({{kDrivePci, "FRMW", "1.0.0", "2.0.0"},
                                                  {R"(componentID="7011")", "", "3.0"},
                                                  {R"(componentID="7012")", "APAC", "4.0"}}));
    // ASSERT rather than EXPECT, because the lines below dereference the engine and its list.
    ASSERT_EQ(built.status, kRuleEngineOk);
    ASSERT_NE(built.impl(), nullptr);
    ASSERT_NE(built.impl()->Devices(), nullptr);
    ASSERT_EQ(built.impl()->Devices()->size(), 1u);
    const DeviceComponentDetails& first = built.impl()->Devices()->front();
    EXPECT_EQ(first.packagedVersion, "2.0.0");
    // The description shows the installed version 1.0.0; the packaged 2.0.0 does not appear in it.
    EXPECT_EQ(built.impl()->DescribeDevices(),
              "PCI Device Details: VendorID: 1A2B, SubVendorID: 0E5F, DeviceID: C3D4, SubDeviceID: 7A8B; , "
              "ComponentType: FRMW, Version: 1.0.0\n");
    EXPECT_EQ(built.log, (Texts{"Error: either inventory version or component type is NULL.",
                                "Leaving KlyvImplActivationRuleEngine::Initialize()."}));
}

TEST(RuleEngineBuild, DeviceRecords) {
    // A vendorID makes a PCI device even beside a componentID; the enum is kept; a missing Package leaves the
    // packaged version empty; only the first Application and its first Package count.
    std::string validation = validation_xml({{kDrivePci + R"( enum="2" componentID="55")", "FRMW", "1.0"},
                                             {R"(componentID="7011")", "APAC", "4.0", "4.1"}});
    const std::string extra = R"(<Application componentType="X" version="9"><Package version="9"/></Application>)";
    // 14 is the length of "</Application>", so the extra Application lands right behind the first
    // device's own one.
    validation.insert(validation.find("</Application>") + 14, extra);
    // 24 is the length of the searched Package element, which puts version 5 directly after 4.1.
    // The search relies on the fixture writing the element exactly this way.
    validation.insert(validation.find(R"(<Package version="4.1"/>)") + 24, R"(<Package version="5"/>)");
    Built built = Build(kAnyRule, validation);
    ASSERT_EQ(built.status, kRuleEngineOk);
    const DeviceList& devices = *built.impl()->Devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].isPCI);
    // The componentID 55 in the document is ignored once the device counts as PCI.
    EXPECT_EQ(devices[0].componentID, "");
    ASSERT_EQ(devices[0].pciList.size(), 1u);
    EXPECT_EQ(devices[0].pciList[0].enumValue, "2");
    EXPECT_EQ(devices[0].componentType, "FRMW");
    EXPECT_EQ(devices[0].installedVersion, "1.0");
    // Stays empty although the second Application carries a Package with version 9.
    EXPECT_EQ(devices[0].packagedVersion, "");
    EXPECT_FALSE(devices[1].isPCI);
    EXPECT_EQ(devices[1].componentID, "7011");
    EXPECT_EQ(devices[1].packagedVersion, "4.1");
}

TEST(RuleEngineBuild, ValidationDeclaredInAnotherEncodingIsReadAsTheUtf8ItNowIs) {
    std::string validation = validation_xml({{R"(componentID="Zł🚀")", "FRMW", "1.0"}});
    // Changes only the declared name; the bytes remain UTF-8. A reader that obeyed the declaration
    // would garble the two-byte and four-byte characters in the ID.
    validation.replace(validation.find("UTF-8"), 5, "UTF-16");
    Built built = Build(kAnyRule, validation);
    ASSERT_EQ(built.status, kRuleEngineOk);
    EXPECT_EQ(built.impl()->Devices()->front().componentID, "Zł🚀");
}

TEST(RuleEngineBuild, NoRuleGivesBothRuleLines) {
    // An empty root, a root with only an unknown child, and a wrong root element all end in the
    // same four lines.
    for (const std::string& rules : {activation_rules(""), activation_rules("<Rules/>"), std::string("<Rule/>")}) {
        Built built = Build(rules, validation_xml({{kDrivePci}}));
        EXPECT_EQ(built.status, kRuleEngineBadInput) << rules;
        EXPECT_EQ(built.log, (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().",
                                    "Error occured during parsing the Activation rule data.",
                                    "Error occured during parsing the activtion rule node from package.xml file.",
                                    "Error occurred during initialize activation rule engine."}))
            << rules;
    }
}

struct Answer {
    bool holds = false;
    std::string message;
    bool powerCycle = false, reboot = false, bmcReset = false;
    // Compares every member, so Answer{true, "newer"} also demands that all three restart flags
    // are false.
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Answer.
void PrintTo(const Answer& a, std::ostream* os) {
    *os << (a.holds ? "holds" : "none") << " [" << a.message << "] pc=" << a.powerCycle << " rb=" << a.reboot
        << " bmc=" << a.bmcReset;
}

// Runs the rules against one drive with 1.0.0 installed and 2.0.0 packaged.
Answer Evaluate(const std::string& rules) {
    Built built = Build(activation_rules(rules), validation_xml({{kDrivePci, "FRMW", "1.0.0", "2.0.0"}}));
    EXPECT_EQ(built.status, kRuleEngineOk) << rules;
    Answer answer;
    // The EXPECT above does not stop the function, so a failed build returns here with the default
    // answer.
    if (!built.engine) return answer;
    std::unique_ptr<IKlyvActivationRuleResult> result;
    answer.holds = built.engine->Evaluate(result);
    // Without a result object, only holds can differ from the defaults.
    if (!result) return answer;
    answer.message = result->GetMessage();
    answer.powerCycle = result->IsPowerCycleRequired();
    answer.reboot = result->IsRebootRequired();
    answer.bmcReset = result->IsBMCResetRequired();
    return answer;
}

TEST(RuleEngineEvaluate, FirstHoldingRuleByIndex) {
    const std::string a = R"(<Rule index="2" name="A"><Message text="A"/><RebootRequiredRule/></Rule>)";
    const std::string c = R"(<Rule index="1" name="C"><Message text="C"/><ContainerPowerCycleRequiredRule/></Rule>)";
    const std::string bHolds = R"(<Rule index="1" name="B"><Message text="B"/><BMCResetRequiredRule/></Rule>)";
    const std::string bFails =
        R"(<Rule index="1" name="B"><Message text="B"/><AND><OSRule/><BMCResetRequiredRule/></AND></Rule>)";
    // A comes first in the text but has index 2. B and C tie at index 1, and document order
    // decides for B.
    EXPECT_EQ(Evaluate(a + bHolds + c), (Answer{true, "B", false, false, true}));
    // The OSRule is false and so is the AND around it; C answers instead, and B's BMC reset does
    // not leak into the result.
    EXPECT_EQ(Evaluate(a + bFails + c), (Answer{true, "C", true, false, false}));
    EXPECT_EQ(Evaluate(a), (Answer{true, "A", false, true, false}));
    // A holding rule without restart element asks for nothing.
    EXPECT_EQ(Evaluate(R"(<Rule index="5"><VersionRule version="1.0.0"/></Rule>)"), (Answer{true, "", false, false, false}));
    // An empty OR and a NOT without a child are both false, so no rule is left to report.
    EXPECT_EQ(Evaluate(R"(<Rule index="1"><OR/></Rule><Rule index="2"><NOT/></Rule>)"), Answer{});
}

TEST(RuleEngineEvaluate, ComparisonAgainstTheValidatedVersions) {
    const std::string rule = R"(<Rule index="1"><Message text="newer"/><ComparisonRule attributeName="vendorVersion" )"
                             R"(format="x.y.z" operator="GreaterThan" formatPartForComparison="x"/></Rule>)";
    // The part x of x.y.z is compared: 2 from the packaged 2.0.0 is greater than 1 from the
    // installed 1.0.0.
    EXPECT_EQ(Evaluate(rule), (Answer{true, "newer"}));
}

TEST(RuleEngineEvaluate, TooLongIdentifierPassesThrough) {
    // The vendorID has five characters where the device's has four.
    Built built = Build(activation_rules(R"(<Rule index="1"><ComponentRule><Device vendorID="11A2B" deviceID="C3D4" )"
                                         R"(subVendorID="0E5F" subDeviceID="7A8B"/></ComponentRule></Rule>)"),
                        validation_xml({{kDrivePci}}));
    // The long identifier does not stop the build; it surfaces only when the rule is evaluated, as
    // an exception the caller receives.
    ASSERT_EQ(built.status, kRuleEngineOk);
    std::unique_ptr<IKlyvActivationRuleResult> result;
    EXPECT_THROW(built.engine->Evaluate(result), std::length_error);
}

TEST(RuleEngineDescribe, RuleList) {
    Built built = Build(activation_rules(R"(<Rule index="2" name="b"><OSRule/></Rule><Rule index="1" name="a"/>)"),
                        validation_xml({{kDrivePci}}));
    ASSERT_EQ(built.status, kRuleEngineOk);
    // Rules are listed by index, not by position in the text, and a Rule without a condition
    // prints nothing between its start and end lines.
    EXPECT_EQ(built.impl()->DescribeRules(),
              "KlyvRuleRootElement with details Index: 1, Name: a, Message: \n----------Root Rule Start--------"
              "\n----------Root Rule End--------\n"
              "KlyvRuleRootElement with details Index: 2, Name: b, Message: \n----------Root Rule Start--------"
              "\nKlyvRuleElementOSRule -- To be implemented -- returning as false.\n----------Root Rule End--------\n\n");
}

}  // namespace
