// The runner's three entry points, called from a black-box run of the package probe built over the real engine,
// in folders holding package.xml (UTF-16LE, as the payload carries it) and validation.xml. One run evaluates
// several folders in turn, so that what the entry points keep between calls shows.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/activation_rules/activation_rules_fixture.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <regex>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

const char* kLog = "activationre.log";
const std::string kDrivePci = pci_attributes("1A2B", "C3D4", "0E5F", "7A8B");
const std::string kDriveValidation = validation_xml({{kDrivePci, "FRMW", "1.0.0", "2.0.0"}});
// Gives the same four identifiers as kDrivePci in lower case, so a rule built on it holds only if
// the comparison ignores the case of hex letters: "1a2b" must match "1A2B".
const std::string kMatchingDrive =
    R"(<ComponentRule version="1.0.0"><ComponentType value="FRMW"/><Device vendorID="1a2b" deviceID="c3d4" )"
    R"(subVendorID="0e5f" subDeviceID="7a8b"/></ComponentRule>)";

// One step of a run. The ops are separated by commas and carried out in order: "details" prints
// the evaluation's number, "message" the stored text or null, "free" drops that text, and
// "log=name" opens a log beforehand.
struct Folder {
    std::string name;
    std::string ops;  // see probe_activation_ops.cpp
};

// Runs the probe over the folders (below the scratch folder) and gives the lines the operations printed.
Texts RunFolders(const ScratchDir& scratch, const std::vector<Folder>& folders) {
    // All folders go into one environment variable as path:ops entries joined by ";", for instance
    // "/s/hold:details;/s/none:message". One process works through them from left to right, so the
    // order of the vector is part of what a test checks: an earlier folder's message is still
    // there for a later one.
    std::string script;
    for (const Folder& f : folders) script += (script.empty() ? "" : ";") + (scratch / f.name) + ":" + f.ops;
    PackageRun run;
    run.built = "parcelon_probe_rules";
    run.isolation.env = {"ZPKG_PROBE_ACTIVATION_RULES=" + script};
    IsolatedResult r = run.run(scratch);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Texts lines;
    for (const std::string& line : lines_of(r.out)) {
        if (line.starts_with("rules ")) lines.push_back(line.substr(6));
    }
    return lines;
}

// The texts of the module log's timed lines.
Texts LogTexts(const std::string& path) {
    // Takes a line such as "[time] : source: 12: Update done" and keeps "Update done". The part
    // before the number may hold no colon, while the text itself may, so "Error: either ..." comes
    // through whole. Lines without this head, like the empty ones that a message's line feeds
    // leave behind, do not match and are dropped.
    static const std::regex kLine(R"(^\[[^\]]+\] : +[^:]+: *\d+: (.*)$)");
    Texts texts;
    for (const std::string& line : lines_of(read_file_or_empty(path))) {
        std::smatch m;
        if (std::regex_match(line, m, kLine)) texts.push_back(m[1]);
    }
    return texts;
}

std::string Rule(const std::string& attributes, const std::string& body) {
    return "<Rule " + attributes + ">" + body + "</Rule>";
}

// The four folders share one process and build on each other: the first stores a message, the next
// two must leave it alone, and the last replaces it and then frees it. The number from "details"
// tells which reset the holding rule asks for, here 1 for the BMC reset, 2 for the container power
// cycle, 4 for the reboot and 0 when no rule holds.
TEST(ActivationRuleEntryPoints, HoldingRuleStoresItsMessageUntilFreed) {
    ScratchDir scratch;
    write_rule_folder(scratch / "hold",
                      activation_rules(Rule(R"(index="1" name="reset")",
                                            R"(<Message text="Update done"/><AND>)" + kMatchingDrive +
                                                "<BMCResetRequiredRule/></AND>")),
                      kDriveValidation);
    write_rule_folder(scratch / "silent", activation_rules(Rule(R"(index="1")", "<RebootRequiredRule/>")),
                      kDriveValidation);
    // An OR without children is false, so this rule does not hold and its message "no" must not
    // reach the stored text.
    write_rule_folder(scratch / "none", activation_rules(Rule(R"(index="1")", R"(<Message text="no"/><OR/>)")),
                      kDriveValidation);
    // Characters beyond Latin-1, one beyond U+FFFF, in the UTF-16 package and the UTF-8 validation document.
    const std::string id = "Zł-𝄞";
    const std::string message = "Prüfung ✓ 𝄞 abgeschlossen";
    write_rule_folder(scratch / "wide",
                      activation_rules(Rule(R"(index="1")", R"(<Message text=")" + message + R"("/><AND>)" +
                                                                R"(<ComponentRule version="1.0.0"><ComponentType )"
                                                                R"(value="FRMW"/><Device componentID=")" +
                                                                id + R"("/></ComponentRule>)" +
                                                                "<ContainerPowerCycleRequiredRule/></AND>")),
                      validation_xml({{R"(componentID=")" + id + R"(")", "FRMW", "1.0.0"}}));

    // The first "message" runs before any evaluation and so prints null. Two "free" in a row show
    // that a second one is accepted when nothing is left to free.
    Texts lines = RunFolders(scratch, {{"hold", "message,details,message"},
                                       {"silent", "details,message"},
                                       {"none", "details,message"},
                                       {"wide", "details,message,free,free,message"}});
    // The probe prints a line feed as a backslash and an n, so the stored text is the rule's
    // message followed by two line feeds.
    EXPECT_EQ(lines, (Texts{"folder: " + (scratch / "hold"), "message: null", "details: 1",
                            "message: [Update done\\n\\n]",
                            // A holding rule without message keeps the earlier one; so does no holding rule.
                            "folder: " + (scratch / "silent"), "details: 4", "message: [Update done\\n\\n]",
                            "folder: " + (scratch / "none"), "details: 0", "message: [Update done\\n\\n]",
                            "folder: " + (scratch / "wide"), "details: 2", "message: [" + message + "\\n\\n]",
                            "message: null"}));

    // The stored text is written to the module log as one line, line feeds included.
    EXPECT_NE(read_file_or_empty(scratch / "hold" + "/" + kLog).find(": Update done\n\n\n"), std::string::npos);
    // Of the three line feeds searched for above, two belong to the message and one ends the log
    // line. LogTexts drops the empty lines, which leaves the message once.
    EXPECT_EQ(LogTexts(scratch / "hold" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().", "Update done"}));
    EXPECT_EQ(LogTexts(scratch / "silent" + "/" + kLog), (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize()."}));
    EXPECT_EQ(LogTexts(scratch / "wide" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().", message}));
}

TEST(ActivationRuleEntryPoints, NothingToEvaluateLeavesNoTrace) {
    ScratchDir scratch;
    write_rule_folder(scratch / "first",
                      activation_rules(Rule(R"(index="1")", R"(<Message text="Kept"/><RebootRequiredRule/>)")),
                      kDriveValidation);
    scratch.mkdir("empty");
    write_rule_folder(scratch / "plain", "", kDriveValidation);
    // A log from before makes a touch visible: opening the file anew for writing would lose this
    // line, and appending would add to it.
    write_file(scratch / "plain" + "/" + kLog, "an earlier evaluation\n");
    // The ActivationRules element is never closed. As in SPXMLObject, an opening tag without its
    // closing tag is no element, so this counts as having no rules rather than as a parsing error.
    write_rule_folder(scratch / "unclosed", R"(<ActivationRules><Rule index="1"><RebootRequiredRule/></Rule>)",
                      kDriveValidation);
    write_rule_folder(scratch / "novalidation", activation_rules(Rule(R"(index="1")", "<RebootRequiredRule/>")),
                      std::nullopt);

    Texts lines = RunFolders(scratch, {{"first", "details"},
                                       {"empty", "details"},
                                       {"plain", "details"},
                                       {"unclosed", "details"},
                                       {"novalidation", "details,message"}});
    EXPECT_EQ(lines, (Texts{"folder: " + (scratch / "first"), "details: 4", "folder: " + (scratch / "empty"),
                            "details: 0", "folder: " + (scratch / "plain"), "details: 0",
                            "folder: " + (scratch / "unclosed"), "details: 0",
                            "folder: " + (scratch / "novalidation"), "details: 0", "message: [Kept\\n\\n]"}));
    EXPECT_FALSE(exists(scratch / "empty" + "/" + kLog));
    EXPECT_EQ(read_file(scratch / "plain" + "/" + kLog), "an earlier evaluation\n");
    EXPECT_FALSE(exists(scratch / "unclosed" + "/" + kLog));
    EXPECT_FALSE(exists(scratch / "novalidation" + "/" + kLog));
}

// Here the work begins and then breaks off. The result is 0, the same as when no rule holds, so
// only the log tells the two apart.
TEST(ActivationRuleEntryPoints, FailuresEndInZeroWithTheirLogLines) {
    ScratchDir scratch;
    write_rule_folder(scratch / "norule", activation_rules("<AND/>"), kDriveValidation);
    write_rule_folder(scratch / "badroot", activation_rules(Rule(R"(index="1")", "<RebootRequiredRule/>")),
                      validation_xml({{kDrivePci}}, "SVMInventory"));
    // Another part of the process holds the module log open: the lines go there, and the log is closed after.
    write_rule_folder(scratch / "preopened",
                      activation_rules(Rule(R"(index="1")", R"(<Message text="Via the open log"/><BMCResetRequiredRule/>)")),
                      kDriveValidation);
    // deviceID and subDeviceID agree, so the five-character vendorID is reached.
    write_rule_folder(scratch / "longid",
                      activation_rules(Rule(R"(index="1")", R"(<ComponentRule><Device vendorID="01A2B" )"
                                                            R"(deviceID="C3D4" subVendorID="0E5F" subDeviceID="7A8B"/>)"
                                                            R"(</ComponentRule>)")),
                      kDriveValidation);
    // Only the first device is read; the rules still run over it.
    write_rule_folder(scratch / "threedevices",
                      activation_rules(Rule(R"(index="1")", R"(<Message text="third"/><AND><ComponentRule )"
                                                            R"(version="4.0"><ComponentType value="APAC"/><Device )"
                                                            R"(componentID="7012"/></ComponentRule>)"
                                                            "<BMCResetRequiredRule/></AND>") +
                                       Rule(R"(index="2")", R"(<Message text="first"/><AND>)" + kMatchingDrive +
                                                                "<RebootRequiredRule/></AND>")),
                      validation_xml({{kDrivePci, "FRMW", "1.0.0"},
                                      {R"(componentID="7011")", "", "3.0"},
                                      {R"(componentID="7012")", "APAC", "4.0"}}));

    Texts lines = RunFolders(scratch, {{"norule", "details"},
                                       {"badroot", "details"},
                                       {"preopened", "log=other.log,details"},
                                       {"longid", "details"},
                                       {"threedevices", "details,message"}});
    // In the last folder the rule with index 1 asks for the third device, 7012. Had that one been
    // read, the result would be 1 with the message "third"; as only the drive is known, the rule
    // with index 2 decides with 4 and "first".
    EXPECT_EQ(lines, (Texts{"folder: " + (scratch / "norule"), "details: 0", "folder: " + (scratch / "badroot"),
                            "details: 0", "folder: " + (scratch / "preopened"), "details: 1",
                            "folder: " + (scratch / "longid"), "details: 0",
                            "folder: " + (scratch / "threedevices"), "details: 4", "message: [first\\n\\n]"}));

    // The errors come from the innermost step outwards. The "Leaving" line stands before them, so
    // it does not mean that the rules were read.
    EXPECT_EQ(LogTexts(scratch / "norule" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().",
                     "Error occured during parsing the Activation rule data.",
                     "Error occured during parsing the activtion rule node from package.xml file.",
                     "Error occurred during initialize activation rule engine."}));
    EXPECT_EQ(LogTexts(scratch / "badroot" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().",
                     "Error occured during parsing the validation XML data.",
                     "Error occurred during initialize activation rule engine."}));
    EXPECT_FALSE(exists(scratch / "preopened" + "/" + kLog));
    EXPECT_EQ(LogTexts(scratch / "preopened" + "/other.log"),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().", "Via the open log"}));
    // Initialization went through and the long identifier was met only during evaluation, so the
    // failure line is a different one from those above.
    EXPECT_EQ(LogTexts(scratch / "longid" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().", "get_activation_rule_details() failed"}));
    // Each of the last two opened its own log: the one before was closed, also after the failure.
    EXPECT_EQ(LogTexts(scratch / "threedevices" + "/" + kLog),
              (Texts{"Error: either inventory version or component type is NULL.",
                     "Leaving KlyvImplActivationRuleEngine::Initialize().", "first"}));
}

// Rules are tried by rising index, and those of equal index in document order. Rules A, B and C
// ask for different resets, so the number alone tells which of them decided.
TEST(ActivationRuleEntryPoints, FirstHoldingRuleOfTheFirstElementDecides) {
    ScratchDir scratch;
    // Stands first in the document but has the highest index of the three, so a run in plain
    // document order would give 4 and "A".
    const std::string a = Rule(R"(index="2" name="A")", R"(<Message text="A"/><RebootRequiredRule/>)");
    const std::string c = Rule(R"(index="1" name="C")", R"(<Message text="C"/><ContainerPowerCycleRequiredRule/>)");
    const std::string bHolds = Rule(R"(index="1" name="B")", R"(<Message text="B"/><BMCResetRequiredRule/>)");
    // The label evaluates to false, so the AND fails although the BMC reset in it holds, and the
    // search moves on to C, which has the same index.
    const std::string bFails =
        Rule(R"(index="1" name="B")", R"(<Message text="B"/><AND><ContextLabel/><BMCResetRequiredRule/></AND>)");
    write_rule_folder(scratch / "bholds", activation_rules(a + bHolds + c), kDriveValidation);
    write_rule_folder(scratch / "bfails", activation_rules(a + bFails + c), kDriveValidation);
    // Only the first ActivationRules element counts. If both were merged, B with index 1 would
    // come before A with index 2 and the result would be 1 instead of 4.
    write_rule_folder(scratch / "twoelements", activation_rules(a) + activation_rules(bHolds), kDriveValidation);
    // A differing deviceID rejects the pair before the too-long vendorID is reached: nothing fails.
    write_rule_folder(scratch / "longbehind",
                      activation_rules(Rule(R"(index="1")", R"(<Message text="X"/><AND><ComponentRule><Device )"
                                                            R"(vendorID="01A2B" deviceID="C3D5" subVendorID="0E5F" )"
                                                            R"(subDeviceID="7A8B"/></ComponentRule>)"
                                                            "<BMCResetRequiredRule/></AND>") +
                                       Rule(R"(index="3")", R"(<Message text="Y"/><RebootRequiredRule/>)")),
                      kDriveValidation);

    Texts lines = RunFolders(scratch, {{"bholds", "details,message"},
                                       {"bfails", "details,message"},
                                       {"twoelements", "details,message"},
                                       {"longbehind", "details,message"}});
    EXPECT_EQ(lines, (Texts{"folder: " + (scratch / "bholds"), "details: 1", "message: [B\\n\\n]",
                            "folder: " + (scratch / "bfails"), "details: 2", "message: [C\\n\\n]",
                            "folder: " + (scratch / "twoelements"), "details: 4", "message: [A\\n\\n]",
                            "folder: " + (scratch / "longbehind"), "details: 4", "message: [Y\\n\\n]"}));
    // There is no failure line, unlike for "longid", and the gap between index 1 and index 3 does
    // not stop the search.
    EXPECT_EQ(LogTexts(scratch / "longbehind" + "/" + kLog),
              (Texts{"Leaving KlyvImplActivationRuleEngine::Initialize().", "Y"}));
}

}  // namespace
