// The rule trees built from an ActivationRules text: which condition a Rule ends up with, the reset type the
// restart elements leave on it, the order of the rules and what the leaves are built from.
#include "activationrule/rule_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

// The device of every case below: one PCI drive, installed 1.0.0, packaged 2.0.0.
DeviceList Drive() {
    DeviceComponentDetails d;
    d.isPCI = true;
    d.pciList.push_back({"1A2B", "0E5F", "C3D4", "7A8B", "0"});
    d.componentType = "FRMW";
    d.installedVersion = "1.0.0";
    d.packagedVersion = "2.0.0";
    return {d};
}

const std::string kMatchingComponent =
    R"(<ComponentRule version="1.0.0"><ComponentType value="FRMW"/>)"
    R"(<Device><PCIInfo vendorID="1A2B" subVendorID="0E5F" deviceID="C3D4" subDeviceID="7A8B"/></Device>)"
    R"(</ComponentRule>)";

std::optional<RuleList> Parse(const std::string& rules, const DeviceList& devices = Drive()) {
    return ParseActivationRules("<ActivationRules>" + rules + "</ActivationRules>", devices);
}

struct ShapeCase {
    const char* name;
    std::string body;  // the children of one Rule
    bool holds;
    int32_t resetType;
};

class RuleShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(RuleShapeTest, ConditionAndResetType) {
    const ShapeCase& c = GetParam();
    auto rules = Parse(R"(<Rule index="1" name="r">)" + c.body + "</Rule>");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 1u);
    const KlyvRuleRootElement& rule = *rules->front();
    EXPECT_EQ(rule.Evaluate(), c.holds) << rule.Describe();
    EXPECT_EQ(rule.GetResetType(), c.resetType);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RuleShapeTest,
    testing::Values(
        // The last condition child replaces the earlier ones.
        ShapeCase{"LastConditionWins", R"(<Message text="m"/><AND><ContextLabel/></AND><RebootRequiredRule/>)", true,
                  kResetReboot},
        ShapeCase{"LastRestartSetsTheType", "<ContainerPowerCycleRequiredRule/><BMCResetRequiredRule/>", true,
                  kResetBMC},
        ShapeCase{"RestartInsideAndCountsTrue", "<AND>" + kMatchingComponent + "<RebootRequiredRule/></AND>", true,
                  kResetReboot},
        ShapeCase{"RestartInsideFalseAnd", "<AND><OSRule/><ContainerPowerCycleRequiredRule/></AND>", false,
                  kResetPowerCycle},
        ShapeCase{"EmptyAndHolds", "<AND/>", true, kResetNone},
        ShapeCase{"EmptyOrFails", "<OR>\n  <!-- nothing -->\n</OR>", false, kResetNone},
        ShapeCase{"NotWithoutChild", "<NOT/>", false, kResetNone},
        ShapeCase{"NotOfContextLabel", "<NOT><ContextLabel/></NOT>", true, kResetNone},
        ShapeCase{"NotKeepsItsLastChild", "<NOT><SystemRule/><RebootRequiredRule/></NOT>", false, kResetReboot},
        ShapeCase{"NoConditionFails", R"(<Message text="only a message"/>)", false, kResetNone},
        // A dropped child leaves the AND empty, and an empty AND holds.
        ShapeCase{"VersionRuleWithoutVersionDropped", "<AND><VersionRule/></AND>", true, kResetNone},
        ShapeCase{"VersionRuleMatches", R"(<VersionRule version="1.0.0"/>)", true, kResetNone},
        ShapeCase{"ComparisonRuleBuilt",
                  R"(<ComparisonRule attributeName="vendorVersion" format="a.b.c" operator="GreaterThan" )"
                  R"(formatPartForComparison="a"/>)",
                  true, kResetNone},
        // Names are matched exactly; an unknown element hides everything under it.
        ShapeCase{"UnknownNameHidesSubtree", "<Foo><RebootRequiredRule/></Foo>", false, kResetNone},
        ShapeCase{"NamesAreCaseSensitive", "<and/><rebootRequiredRule/>", false, kResetNone},
        ShapeCase{"MessageHidesSubtree", R"(<Message text="m"><BMCResetRequiredRule/></Message>)", false,
                  kResetNone},
        // Elements under a leaf are built (restarts take effect) but attached nowhere.
        ShapeCase{"RestartUnderLeaf", "<ContextLabel><BMCResetRequiredRule/></ContextLabel>", false, kResetBMC},
        ShapeCase{"LeafChildNotAttached", "<OSRule><AND/></OSRule>", false, kResetNone},
        // A nested Rule becomes the current one: later restarts set its type, not the outer Rule's.
        ShapeCase{"NestedRuleTakesLaterRestarts",
                  R"(<AND><Rule index="7"><RebootRequiredRule/></Rule><RebootRequiredRule/></AND>)", true,
                  kResetNone},
        // The nested Rule is replaced as the condition and restarts keep going to it afterwards.
        ShapeCase{"ReplacedNestedRuleStillCurrent",
                  R"(<Rule index="2"/><RebootRequiredRule/><ContextLabel/><BMCResetRequiredRule/>)", true,
                  kResetNone}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

TEST(RuleParser, IndexAsStrtolReadsIt) {
    const std::pair<const char*, int32_t> cases[] = {
        {"12abc", 12}, {"abc", 0}, {"", 0}, {" -3", -3}, {"+7", 7}, {"\t 5", 5},
        {"4294967297", 1},             // low 32 bits of 2^32 + 1
        {"99999999999999999999", -1},  // saturates at LLONG_MAX, whose low 32 bits are all ones
        {"-2147483649", INT32_MAX},
    };
    for (const auto& [text, index] : cases) EXPECT_EQ(RuleIndexFromText(text), index) << '"' << text << '"';

    auto rules = Parse(R"(<Rule name="no index"><AND/></Rule><Rule index=" -3" name="minus"><AND/></Rule>)");
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0]->GetIndex(), -3);
    EXPECT_EQ((*rules)[1]->GetIndex(), 0);
}

TEST(RuleParser, RulesSortedByIndexKeepingDocumentOrderOnTies) {
    auto rules = Parse(R"(<Rule index="2" name="A"/><Rule index="1" name="B"/><AND/><Rule index="1" name="C"/>)"
                       R"(<Rule index="-1" name="D"/><Rule index="1" name="E"/>)");
    ASSERT_TRUE(rules);
    std::vector<std::string> names;
    for (const auto& rule : *rules) names.push_back(rule->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"D", "B", "C", "E", "A"}));
}

// A package may carry thousands of rules: their order is settled once, so the parse grows with the text. Indexes
// repeat (ties keep document order) and run against document order, as hand-merged rule sets do.
TEST(RuleParser, ThousandsOfRulesKeepTheOrderAndParseInLinearTime) {
    auto rules_text = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            const size_t index = (count - i) % 97;
            text += "<Rule index=\"" + std::to_string(index) + "\" name=\"" + std::to_string(i) + "\"><AND/></Rule>";
        }
        return text;
    };
    auto parse_seconds = [&](size_t count) {
        const std::string text = rules_text(count);
        double best = 1e9;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            auto rules = Parse(text);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            EXPECT_TRUE(rules && rules->size() == count);
            best = std::min(best, took.count());
        }
        return best;
    };

    constexpr size_t kCount = 1000;
    auto rules = Parse(rules_text(kCount));
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), kCount);
    // The expected order: by index, and by document position among equal indexes.
    std::vector<std::pair<int32_t, size_t>> expected;
    for (size_t i = 0; i < kCount; ++i) expected.emplace_back(static_cast<int32_t>((kCount - i) % 97), i);
    std::sort(expected.begin(), expected.end());
    for (size_t k = 0; k < kCount; ++k) {
        ASSERT_EQ((*rules)[k]->GetIndex(), expected[k].first) << "position " << k;
        ASSERT_EQ((*rules)[k]->GetName(), std::to_string(expected[k].second)) << "position " << k;
    }

    // Four times the rules may take about four times as long; sorting after every rule took sixteen times or more.
    const double small = parse_seconds(kCount);
    const double large = parse_seconds(4 * kCount);
    EXPECT_LT(large, 8 * small) << "1000 rules: " << small << " s, 4000 rules: " << large << " s";
}

TEST(RuleParser, MessageIsTheFirstMessageChild) {
    auto rules = Parse(R"(<Rule index="1"><Message text="first &amp; only"/><Message text="second"/></Rule>)"
                       R"(<Rule index="2"><AND/></Rule>)");
    ASSERT_TRUE(rules);
    EXPECT_EQ((*rules)[0]->GetMessage(), "first & only");
    EXPECT_EQ((*rules)[1]->GetMessage(), "");
}

TEST(RuleParser, UnusableTextsGiveNoRules) {
    const DeviceList devices = Drive();
    for (const std::string& text : {std::string("<ActivationRules><Rule index=\"1\"><AND/></Rule>"),
                                    std::string("<Rules><Rule index=\"1\"><AND/></Rule></Rules>"),
                                    std::string("<ActivationRules><AND/><Foo/></ActivationRules>"),
                                    std::string("<ActivationRules/>"), std::string()}) {
        EXPECT_FALSE(ParseActivationRules(text, devices)) << text;
    }
}

TEST(RuleParser, ComponentRuleCriteria) {
    const std::string head = R"(<Rule index="1"><ComponentRule version="1.0.0"><ComponentType value="FRMW"/>)";
    const std::string tail = "</ComponentRule></Rule>";
    struct Case {
        const char* name;
        std::string children;
        bool holds;
        std::string criteriaText;  // the criteria's part of the rule's description
    } cases[] = {
        // PCIInfo children with a vendorID count; one without is skipped; the Device's own IDs are not used then.
        {"PciInfoChildren",
         R"(<Device vendorID="FFFF" deviceID="FFFF" subVendorID="FFFF" subDeviceID="FFFF">)"
         R"(<PCIInfo vendorID="1111" subVendorID="2222" deviceID="3333" subDeviceID="4444"/>)"
         R"(<PCIInfo subVendorID="0e5f" deviceID="c3d4" subDeviceID="7a8b"/>)"
         R"(<PCIInfo vendorID="1a2b" subVendorID="0e5f" deviceID="c3d4" subDeviceID="7a8b"/></Device>)",
         true,
         "PCI Device Details: VendorID: 1111, SubVendorID: 2222, DeviceID: 3333, SubDeviceID: 4444; VendorID: 1a2b, "
         "SubVendorID: 0e5f, DeviceID: c3d4, SubDeviceID: 7a8b; , ComponentType: FRMW, Version: 1.0.0"},
        {"DeviceOwnIds", R"(<Device vendorID="1A2B" deviceID="C3D4" subVendorID="0E5F" subDeviceID="7A8B"/>)", true,
         "PCI Device Details: VendorID: 1A2B, SubVendorID: 0E5F, DeviceID: C3D4, SubDeviceID: 7A8B; , ComponentType: "
         "FRMW, Version: 1.0.0"},
        // The last Device's componentID wins; a PCI device never matches it.
        {"ComponentIdLastWins", R"(<Device componentID="1"/><Device componentID="2"/><ComponentType value="APAC"/>)",
         false, "Non-PCI Device Details: ComponentID: 2, ComponentType: APAC, Version: 1.0.0"},
    };
    for (const Case& c : cases) {
        auto rules = Parse(head + c.children + tail);
        ASSERT_TRUE(rules) << c.name;
        const KlyvRuleRootElement& rule = *rules->front();
        EXPECT_EQ(rule.Evaluate(), c.holds) << c.name;
        const std::string text = rule.Describe();
        const std::string marker = " Activation Rule details: ";
        const size_t at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + marker.size(), text.rfind("\n----------Root Rule End") - at - marker.size()),
                  c.criteriaText)
            << c.name;
    }
}

TEST(RuleParser, LeavesKeepTheirOwnDeviceCopies) {
    DeviceList devices = Drive();
    auto rules = Parse(R"(<Rule index="1"><AND><VersionRule version="1.0.0"/>)" + kMatchingComponent + "</AND></Rule>",
                       devices);
    ASSERT_TRUE(rules);
    devices.clear();
    EXPECT_TRUE(rules->front()->Evaluate());
}

}  // namespace
