/*
 * Checks which fields `sameRecordAs` compares by copying one filled record, changing a single
 * field of the copy and comparing it with the original. Two tables of named change functions drive
 * the test: a change from the first must make the records differ, one from the second must not. A
 * field that joins or leaves the comparison has to be added to or moved between the tables by
 * hand.
 */
#include "yrsa_YrsaBaseUtils/swcomponent/package_records.h"

#include <gtest/gtest.h>

using swcomponent::SDependencyInfo;

namespace {

// Each distinguishing field, changed on its own, makes two dependency records differ; the others do not.
TEST(DependencyRecord, SameRecordComparesTheDistinguishingFieldsOnly) {
    // Fields not set here keep their defaults; the dependencyType row works only because the
    // default is not the soft kind.
    SDependencyInfo base;
    base.componentType = "BIOS";
    base.componentID = "159";
    base.version = "2.3.1";
    base.display = "System BIOS";
    base.detail = "d";
    base.filePath = "F\\B.EXE";
    base.pciInfo = {"c", "10", "20", "1000", "1028", "n"};

    // The lambdas capture nothing, so they convert to plain function pointers. Several changes are
    // minimal: "BIOS" to "bios", "2.3.1" to "2.3.1 " and a backslash to a slash must each count as
    // a difference, so text is compared exactly.
    const std::vector<std::pair<const char*, void (*)(SDependencyInfo&)>> distinguishing = {
        {"componentType", [](SDependencyInfo& d) { d.componentType = "bios"; }},
        {"componentID", [](SDependencyInfo& d) { d.componentID = "160"; }},
        {"dependencyType", [](SDependencyInfo& d) { d.dependencyType = swcomponent::kSoftDependency; }},
        {"version", [](SDependencyInfo& d) { d.version = "2.3.1 "; }},
        {"display", [](SDependencyInfo& d) { d.display = ""; }},
        {"detail", [](SDependencyInfo& d) { d.detail = "D"; }},
        {"filePath", [](SDependencyInfo& d) { d.filePath = "F/B.EXE"; }},
        {"pci componentID", [](SDependencyInfo& d) { d.pciInfo.componentID = "x"; }},
        {"deviceID", [](SDependencyInfo& d) { d.pciInfo.deviceID = "11"; }},
        {"subDeviceID", [](SDependencyInfo& d) { d.pciInfo.subDeviceID = "21"; }},
        {"vendorID", [](SDependencyInfo& d) { d.pciInfo.vendorID = "1001"; }},
        {"subVendorID", [](SDependencyInfo& d) { d.pciInfo.subVendorID = "1029"; }},
    };
    for (const auto& [name, change] : distinguishing) {
        // A new copy for each row keeps an earlier change from hiding the effect of this one.
        SDependencyInfo other = base;
        change(other);
        EXPECT_FALSE(base.sameRecordAs(other)) << name;
    }

    const std::vector<std::pair<const char*, void (*)(SDependencyInfo&)>> ignored = {
        {"pci display", [](SDependencyInfo& d) { d.pciInfo.display = "other"; }},
        {"releaseID", [](SDependencyInfo& d) { d.releaseID = "R"; }},
        {"context", [](SDependencyInfo& d) { d.dependencyContext = "PRE"; }},
        {"platforms", [](SDependencyInfo& d) { d.dependencyPlatforms = {"0x0A6B"}; }},
        {"deviceType", [](SDependencyInfo& d) { d.deviceType = swcomponent::kDeviceTypePCI; }},
        {"parent", [](SDependencyInfo& d) { d.parentComponentID = "9"; }},
    };
    for (const auto& [name, change] : ignored) {
        SDependencyInfo other = base;
        change(other);
        EXPECT_TRUE(base.sameRecordAs(other)) << name;
    }
}

}  // namespace
