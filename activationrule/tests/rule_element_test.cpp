// What each rule element computes and how it describes itself.
#include "activationrule/rule_element.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// The packaged version comes first because the comparison rule reads packaged, operator,
// installed: Versions("1.2.3", "1.1.9") with GreaterThan at part "b" asks whether 2 is greater
// than 1. Identifier and type are only filler here.
DeviceComponentDetails Versions(const std::string& packaged, const std::string& installed) {
    DeviceComponentDetails d;
    d.componentID = "101";
    d.componentType = "FRMW";
    d.packagedVersion = packaged;
    d.installedVersion = installed;
    return d;
}

DeviceComponentDetails Pci(std::vector<PCIInfoEntry> entries) {
    DeviceComponentDetails d;
    d.isPCI = true;
    d.pciList = std::move(entries);
    d.componentType = "FRMW";
    d.installedVersion = "1.0.0";
    return d;
}

DeviceComponentDetails NonPci(const std::string& id, const std::string& type, const std::string& version) {
    DeviceComponentDetails d;
    d.componentID = id;
    d.componentType = type;
    d.installedVersion = version;
    return d;
}

// Throws when evaluated: shows whether an operation looked at a child at all.
class Exploding final : public KlyvRuleLeafElement {
public:
    bool Evaluate() const override { throw std::logic_error("evaluated"); }
    std::string Describe() const override { return ""; }
};

struct ComparisonCase {
    const char* name;
    std::string attributeName, format, op, part;
    DeviceList devices;
    bool holds;
};

class ComparisonRuleTest : public testing::TestWithParam<ComparisonCase> {};

TEST_P(ComparisonRuleTest, Holds) {
    const ComparisonCase& c = GetParam();
    KlyvRuleElementComparisonRule rule(c.attributeName, c.format, c.op, c.part, c.devices);
    EXPECT_EQ(rule.Evaluate(), c.holds);
}

const std::string kVV = "vendorVersion";

// The rule splits format and versions at the dots, drops empty pieces and uses the place of the
// wanted part in the format as the place to read in both versions. With ".a..b." the part "b" is
// the second, "1..3" gives "1" and "3", "1.2" gives "1" and "2", so 3 is compared with 2. An
// unknown attribute, operator or part makes the rule false instead of failing, and one satisfying
// device is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, ComparisonRuleTest,
    testing::Values(
        ComparisonCase{"GreaterMinorHolds", kVV, "a.b.c", "GreaterThan", "b", {Versions("1.2.3", "1.1.9")}, true},
        // Parts compare as bytes: "10" sorts before "9".
        ComparisonCase{"TenIsNotGreaterThanNine", kVV, "a.b.c", "GreaterThan", "b", {Versions("1.10.0", "1.9.0")},
                       false},
        ComparisonCase{"TenIsLessThanNine", kVV, "a.b.c", "LessThan", "b", {Versions("1.10.0", "1.9.0")}, true},
        ComparisonCase{"EqualPart", kVV, "a.b.c", "Equal", "b", {Versions("2.4.1", "1.4.7")}, true},
        ComparisonCase{"NotEqualOnEqualPart", kVV, "a.b.c", "NotEqualTo", "b", {Versions("2.4.1", "1.4.7")}, false},
        ComparisonCase{"GreaterOrEqualOnEqual", kVV, "a.b.c", "GreaterThanOrEqualTo", "c", {Versions("1.1.5", "1.2.5")},
                       true},
        ComparisonCase{"LessOrEqualOnGreater", kVV, "a.b.c", "LessThanOrEqualTo", "a", {Versions("3.0.0", "2.9.9")},
                       false},
        // Empty parts do not count, in the format as in the versions.
        ComparisonCase{"DoubledDotsSkipped", kVV, ".a..b.", "GreaterThan", "b", {Versions("1..3", "1.2")}, true},
        ComparisonCase{"OperatorCaseMatters", kVV, "a.b.c", "greaterThan", "b", {Versions("1.2.3", "1.1.9")}, false},
        ComparisonCase{"AttributeCaseMatters", "VendorVersion", "a.b.c", "GreaterThan", "b",
                       {Versions("1.2.3", "1.1.9")}, false},
        ComparisonCase{"PartNotInFormat", kVV, "a.b.c", "Equal", "d", {Versions("1.2.3", "1.2.3")}, false},
        ComparisonCase{"EmptyPartNeverMatches", kVV, "a..c", "Equal", "", {Versions("1.2.3", "1.2.3")}, false},
        ComparisonCase{"NoDevices", kVV, "a.b.c", "NotEqualTo", "a", {}, false},
        // A device with too few parts is passed over; a later one can still satisfy the rule.
        ComparisonCase{"LaterDeviceSatisfies", kVV, "a.b.c", "GreaterThan", "b",
                       {Versions("1", "1.1"), Versions("1.2.0", "1.1.0")}, true}),
    [](const testing::TestParamInfo<ComparisonCase>& info) { return info.param.name; });

// A packaged version of one part against an installed one of two cannot be compared at part "b", whatever the
// operator.
TEST(ComparisonRule, ShortVersionSatisfiesNoOperator) {
    // A missing part must not be treated as an empty text: "" differs from "1" and sorts before
    // it, so NotEqualTo, LessThan and LessThanOrEqualTo would hold with the short version
    // packaged, and the greater operators with it installed.
    for (const char* op : {"Equal", "NotEqualTo", "GreaterThan", "LessThan", "GreaterThanOrEqualTo",
                           "LessThanOrEqualTo"}) {
        KlyvRuleElementComparisonRule rule(kVV, "a.b.c", op, "b", {Versions("1", "1.1")});
        EXPECT_FALSE(rule.Evaluate()) << op;
        KlyvRuleElementComparisonRule reversed(kVV, "a.b.c", op, "b", {Versions("1.1", "1")});
        EXPECT_FALSE(reversed.Evaluate()) << op;
    }
}

TEST(VersionRule, HoldsOnExactInstalledVersionOfSomeDevice) {
    DeviceList devices = {NonPci("1", "FRMW", "1.0"), NonPci("2", "FRMW", "2.3.4")};
    EXPECT_TRUE(KlyvRuleElementVersionRule("2.3.4", devices).Evaluate());
    // The versions are compared as whole texts: "1.0.0" does not match the installed "1.0", and
    // the trailing space in the next check is not trimmed.
    EXPECT_FALSE(KlyvRuleElementVersionRule("1.0.0", devices).Evaluate());
    EXPECT_FALSE(KlyvRuleElementVersionRule("2.3.4 ", devices).Evaluate());
    EXPECT_FALSE(KlyvRuleElementVersionRule("2.3.4", {}).Evaluate());
}

// The order of the fields is vendor, sub-vendor, device and sub-device, then a fifth value that
// takes no part in the match. The device identifier therefore stands third, behind the sub-vendor.
const PCIInfoEntry kDevicePci{"1A2B", "0E5F", "C3D4", "7A8B", "1"};

struct IdentityCase {
    const char* name;
    DeviceList devices;
    DeviceComponentDetails criteria;
    bool holds;
};

class ComponentRuleTest : public testing::TestWithParam<IdentityCase> {};

TEST_P(ComponentRuleTest, Matches) {
    const IdentityCase& c = GetParam();
    EXPECT_EQ(KlyvRuleElementComponentRule(c.criteria, c.devices).Evaluate(), c.holds);
}

// PCI identifiers are padded with zeros on the left to four characters and compared without regard
// to case: "1d" becomes "001D" and matches, while "3D4" becomes "03D4" and does not match "C3D4".
// Devices without PCI data are compared by component identifier, type and version, all exactly. A
// PCI device does not match criteria without PCI data, and an empty device list gives false even
// for empty criteria.
INSTANTIATE_TEST_SUITE_P(
    Table, ComponentRuleTest,
    testing::Values(
        IdentityCase{"LowerCaseCriteria", {Pci({kDevicePci})}, Pci({{"1a2b", "0e5f", "c3d4", "7a8b", ""}}), true},
        IdentityCase{"ShortCriteriaPadsOnTheLeft", {Pci({kDevicePci})}, Pci({{"1A2B", "0E5F", "3D4", "7A8B", ""}}),
                     false},
        IdentityCase{"PaddedBothSides", {Pci({{"1A2B", "0E5F", "001D", "7A8B", ""}})},
                     Pci({{"1a2b", "e5f", "1d", "7a8b", ""}}), true},
        IdentityCase{"EmptyIsFourZeros", {Pci({{"1A2B", "0000", "C3D4", "7A8B", ""}})},
                     Pci({{"1A2B", "", "C3D4", "7A8B", ""}}), true},
        IdentityCase{"EnumIgnored", {Pci({kDevicePci})}, Pci({{"1A2B", "0E5F", "C3D4", "7A8B", "9"}}), true},
        IdentityCase{"SubVendorDiffers", {Pci({kDevicePci})}, Pci({{"1A2B", "0E5E", "C3D4", "7A8B", ""}}), false},
        // Every device entry is tried against every criteria entry.
        IdentityCase{"SecondEntryMatchesThirdCriteria",
                     {Pci({}), Pci({{"1111", "2222", "3333", "4444", ""}, kDevicePci})},
                     Pci({{"9999", "2222", "3333", "4444", ""}, {"1111", "2222", "3333", "4445", ""}, kDevicePci}),
                     true},
        IdentityCase{"PciDeviceAgainstCriteriaWithoutPci", {Pci({kDevicePci})}, NonPci("", "FRMW", "1.0.0"), false},
        // A too-long identifier is harmless when an earlier one already differs.
        IdentityCase{"LongVendorBehindDifferentDevice", {Pci({kDevicePci})},
                     Pci({{"11A2B", "0E5F", "C3D5", "7A8B", ""}}), false},
        IdentityCase{"NonPciExact", {NonPci("7011", "FRMW", "2.1")}, NonPci("7011", "FRMW", "2.1"), true},
        IdentityCase{"NonPciTypeCase", {NonPci("7011", "FRMW", "2.1")}, NonPci("7011", "frmw", "2.1"), false},
        IdentityCase{"NonPciVersionDiffers", {NonPci("7011", "FRMW", "2.1")}, NonPci("7011", "FRMW", "2.1.0"), false},
        // A rule without version never matches a device that has one.
        IdentityCase{"NonPciRuleWithoutVersion", {NonPci("7011", "FRMW", "2.1")}, NonPci("7011", "FRMW", ""), false},
        IdentityCase{"NoDevices", {}, NonPci("", "", ""), false}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// An identifier of more than four characters cannot be padded, and the rule throws when it reaches
// one instead of answering false. The exception leaves Evaluate, so a caller has to be ready for
// it.
TEST(ComponentRule, LongIdentifierReachedFails) {
    // deviceID and subDeviceID agree, so the five-character vendorID is reached.
    KlyvRuleElementComponentRule criteriaSide(Pci({{"11A2B", "0E5F", "C3D4", "7A8B", ""}}), {Pci({kDevicePci})});
    EXPECT_THROW(criteriaSide.Evaluate(), std::length_error);
    KlyvRuleElementComponentRule deviceSide(Pci({kDevicePci}), {Pci({{"1A2B", "0E5F", "C3D4", "07A8B", ""}})});
    EXPECT_THROW(deviceSide.Evaluate(), std::length_error);
    // Characters, not bytes: four letters with accents are four.
    KlyvRuleElementComponentRule accented(Pci({{"ÄÖÜß", "0E5F", "C3D4", "7A8B", ""}}),
                                          {Pci({{"ÄÖÜß", "0E5F", "C3D4", "7A8B", ""}})});
    // In UTF-8 the four letters take eight bytes, so a length check on bytes would throw here.
    EXPECT_TRUE(accented.Evaluate());
}

TEST(LogicalOperations, EmptyAndFixedChildren) {
    // Without children AND is true, as nothing contradicts it, and OR is false, as nothing
    // supports it. NOT without a child is false as well: a missing child does not count as a false
    // one to be negated.
    EXPECT_TRUE(KlyvRuleElementANDOperation().Evaluate());
    EXPECT_FALSE(KlyvRuleElementOROperation().Evaluate());
    EXPECT_FALSE(KlyvRuleElementNOTOperation().Evaluate());

    for (int which = 0; which < 3; ++which) {
        auto falseLeaf = [which]() -> RuleElementPtr {
            if (which == 0) return std::make_unique<KlyvRuleElementContextLabel>();
            if (which == 1) return std::make_unique<KlyvRuleElementSystemRule>();
            return std::make_unique<KlyvRuleElementOSRule>();
        };
        KlyvRuleElementOROperation orOp;
        // AddChild hands back the element it did not keep or had to give up. For a real element,
        // null means that it was taken and replaced nothing.
        EXPECT_EQ(orOp.AddChild(falseLeaf()), nullptr);
        EXPECT_FALSE(orOp.Evaluate()) << which;
        KlyvRuleElementNOTOperation notOp;
        EXPECT_EQ(notOp.AddChild(falseLeaf()), nullptr);
        EXPECT_TRUE(notOp.Evaluate()) << which;
        KlyvRuleElementANDOperation andOp;
        EXPECT_EQ(andOp.AddChild(std::make_unique<KlyvRebootRequiredRule>()), nullptr);
        EXPECT_EQ(andOp.AddChild(falseLeaf()), nullptr);
        EXPECT_FALSE(andOp.Evaluate()) << which;
    }
    // These three hold without testing anything. Inside an AND they leave the outcome to the other
    // children and contribute the kind of reset.
    EXPECT_TRUE(KlyvRebootRequiredRule().Evaluate());
    EXPECT_TRUE(KlyvPowerCycleRequiredRule().Evaluate());
    EXPECT_TRUE(KlyvBMCResetRequiredRule().Evaluate());
}

// Children are evaluated in the order added and no further than needed. Going past the deciding
// child could raise an exception, such as the one for a long identifier, from a condition that no
// longer matters.
TEST(LogicalOperations, StopAtTheDecidingChild) {
    KlyvRuleElementANDOperation andOp;
    (void)andOp.AddChild(std::make_unique<KlyvRuleElementOSRule>());
    (void)andOp.AddChild(std::make_unique<Exploding>());
    EXPECT_FALSE(andOp.Evaluate());

    KlyvRuleElementOROperation orOp;
    (void)orOp.AddChild(std::make_unique<KlyvBMCResetRequiredRule>());
    (void)orOp.AddChild(std::make_unique<Exploding>());
    EXPECT_TRUE(orOp.Evaluate());

    KlyvRuleElementANDOperation reached;
    (void)reached.AddChild(std::make_unique<Exploding>());
    // The counter-check: a child that is reached does throw, so the two results above prove that
    // theirs was skipped.
    EXPECT_THROW(reached.Evaluate(), std::logic_error);
}

TEST(LogicalOperations, SingleChildElementsKeepTheLatest) {
    KlyvRuleElementNOTOperation notOp;
    auto label = std::make_unique<KlyvRuleElementContextLabel>();
    IKlyvRuleElement* first = label.get();
    EXPECT_EQ(notOp.AddChild(std::move(label)), nullptr);
    RuleElementPtr replaced = notOp.AddChild(std::make_unique<KlyvRebootRequiredRule>());
    EXPECT_EQ(replaced.get(), first);
    // The new child is true and so NOT is false; with the old label still in place it would be
    // true.
    EXPECT_FALSE(notOp.Evaluate());
    EXPECT_EQ(notOp.AddChild(nullptr), nullptr);  // an absent element changes nothing
    EXPECT_FALSE(notOp.Evaluate());

    KlyvRuleRootElement rule(4, "r", "m");
    EXPECT_FALSE(rule.Evaluate());
    EXPECT_EQ(rule.AddChild(std::make_unique<KlyvRuleElementSystemRule>()), nullptr);
    EXPECT_FALSE(rule.Evaluate());
    EXPECT_NE(rule.AddChild(std::make_unique<KlyvRuleElementANDOperation>()), nullptr);
    // The earlier element came back and the empty AND, which is true, now decides. The rule holds
    // but has no reset element in it, hence kResetNone below.
    EXPECT_TRUE(rule.Evaluate());
    EXPECT_EQ(rule.GetResetType(), kResetNone);

    // Leaves keep nothing.
    KlyvRuleElementOSRule leaf;
    auto offered = std::make_unique<KlyvRebootRequiredRule>();
    IKlyvRuleElement* raw = offered.get();
    // The offered element comes straight back, so the caller owns it again and decides what
    // becomes of it.
    EXPECT_EQ(leaf.AddChild(std::move(offered)).get(), raw);
}

TEST(Describe, Texts) {
    // The fifth value of an entry, here "1" and "5", is left out of the text. Each entry ends with
    // "; ", the last one included, which is why a comma follows directly after it.
    const DeviceComponentDetails pci = Pci({kDevicePci, {"1", "2", "3", "4", "5"}});
    EXPECT_EQ(pci.Describe(),
              "PCI Device Details: VendorID: 1A2B, SubVendorID: 0E5F, DeviceID: C3D4, SubDeviceID: 7A8B; "
              "VendorID: 1, SubVendorID: 2, DeviceID: 3, SubDeviceID: 4; , ComponentType: FRMW, Version: 1.0.0");
    DeviceComponentDetails other = NonPci("7011", "APAC", "2.1");
    other.packagedVersion = "9.9";
    EXPECT_EQ(other.Describe(), "Non-PCI Device Details: ComponentID: 7011, ComponentType: APAC, Version: 2.1");

    EXPECT_EQ(KlyvRuleElementContextLabel().Describe(),
              "\nKlyvRuleElementContextLabel -- To be implemented -- returning as false.");
    EXPECT_EQ(KlyvRuleElementSystemRule().Describe(),
              "\nKlyvRuleElementSystemRule -- To be implemented -- returning as false.");
    EXPECT_EQ(KlyvRuleElementOSRule().Describe(), "\nKlyvRuleElementOSRule -- To be implemented -- returning as false.");
    // Several of these texts carry a name other than that of the class, so renaming a class must
    // not change them.
    EXPECT_EQ(KlyvRebootRequiredRule().Describe(), "\nKlyvRuleElementRebootRequiredRule with reboot flag as True.");
    EXPECT_EQ(KlyvPowerCycleRequiredRule().Describe(),
              "\nKlyvContainerPowerCycleRequiredRuleElement with container power cycle flag as True.");
    EXPECT_EQ(KlyvBMCResetRequiredRule().Describe(), "\nKlyvBMCResetRequiredRule with BMCReset flag as True.");
    // Without a child NOT gives just this dash and no start and end lines, while the empty OR
    // further down still prints both.
    EXPECT_EQ(KlyvRuleElementNOTOperation().Describe(), " - ");

    // Each installed version is followed by a comma and a space, the last one included, and one
    // more space comes before "Activation"; hence the two spaces there.
    EXPECT_EQ(KlyvRuleElementVersionRule("3.0", {NonPci("1", "T", "1.0"), NonPci("2", "T", "2.0")}).Describe(),
              "\nKlyvRuleElementVersionRule with details Installed version: 1.0, 2.0,  Activation Rule Version: 3.0");
    EXPECT_EQ(KlyvRuleElementComparisonRule(kVV, "a.b", "Equal", "b", {Versions("1.2", "1.1")}).Describe(),
              "\nKlyvRuleElementComparisonRule with details AttributeName: vendorVersion, Format: a.b, Operator: "
              "Equal, FormatPartForComparison: b, Installed version : 1.1, Packaged version : 1.2");
    EXPECT_EQ(KlyvRuleElementComponentRule(NonPci("7011", "FRMW", "2.1"), {NonPci("5", "APAC", "1")}).Describe(),
              "\nKlyvRuleElementComponentRule with details: Non-PCI Device Details: ComponentID: 5, ComponentType: "
              "APAC, Version: 1,  Activation Rule details: Non-PCI Device Details: ComponentID: 7011, "
              "ComponentType: FRMW, Version: 2.1");

    KlyvRuleRootElement rule(-3, "Reset", "Done");
    // Each operation gets its children before it is moved into its parent, because the moved
    // pointer is empty afterwards.
    auto andOp = std::make_unique<KlyvRuleElementANDOperation>();
    (void)andOp->AddChild(std::make_unique<KlyvBMCResetRequiredRule>());
    auto notOp = std::make_unique<KlyvRuleElementNOTOperation>();
    (void)notOp->AddChild(std::make_unique<KlyvRuleElementOSRule>());
    (void)andOp->AddChild(std::move(notOp));
    (void)andOp->AddChild(std::make_unique<KlyvRuleElementOROperation>());
    (void)rule.AddChild(std::move(andOp));
    // Children appear in the order added, between the start and end lines of their operation and
    // without indentation. Each piece brings its own line feed in front, so the text does not end
    // with one. A negative index is printed as it is.
    EXPECT_EQ(rule.Describe(),
              "KlyvRuleRootElement with details Index: -3, Name: Reset, Message: Done"
              "\n----------Root Rule Start--------"
              "\n----------AND Operator Start--------"
              "\nKlyvBMCResetRequiredRule with BMCReset flag as True."
              "\n----------NOT Operator Start--------"
              "\nKlyvRuleElementOSRule -- To be implemented -- returning as false."
              "\n----------NOT Operator End--------"
              "\n----------OR Operator Start--------\n----------OR Operator End--------"
              "\n----------AND Operator End--------"
              "\n----------Root Rule End--------");
}

}  // namespace
