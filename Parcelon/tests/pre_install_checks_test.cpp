// The steps before a package touches a device. The signature-metadata and update-permission checks run
// in-process against fixture folders and scripted controller answers; the pre-install step, which extracts the
// running package and changes the process's working folder, runs black-box in a private namespace.
#include "Parcelon/pre_install_checks.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

using namespace parcelon;
using namespace zpkg_test;

namespace {

SupportedDevice flagged(std::vector<SignatureInfo> signatures, bool pqc = true) {
    SupportedDevice d;
    d.pqc_validation_required = pqc;
    d.signature_infos = std::move(signatures);
    return d;
}

// A package description of the given type and category, as the payload stores it.
std::string package_text(const std::string& component_type, const std::string& category = "SF") {
    PackageXml p;
    p.componentType = component_type;
    p.devices.push_back(DeviceXml("104106").display("Drive").pci({"0A54", "4002", "8086", "1028"}));
    std::string doc = p.document();
    const std::string from = "<Category value=\"SF\">";
    doc.replace(doc.find(from), from.size(), "<Category value=\"" + category + "\">");
    return utf16le_with_bom(doc);
}

IdentityBridgeScript controller(bool tarsel, uint32_t pm_flags) {
    IdentityBridgeScript s;
    s.ipmi_available = true;
    s.tarsel_or_higher = tarsel;
    s.pm_update_flags = pm_flags;
    return s;
}

RedfishScript redfish_answering(uint32_t pm_update_flags) {
    RedfishScript s;
    s.pm_update_flags = pm_update_flags;
    return s;
}

size_t redfish_pm_update_flag_calls() {
    const auto calls = redfish_calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "get_redfish_pm_update_flags"));
}

size_t count_text(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

bool has_text(const std::vector<std::string>& texts, const std::string& text) { return count_text(texts, text) > 0; }

const std::regex kTempFolder("/tmp/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

}  // namespace

TEST(PqcMetadata, EveryFlaggedImageNeedsBothFilesInTheExtractionFolder) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extracted");
    write_file(folder + "/package.xml.mldsa87.sign", "sig");
    write_file(folder + "/keys/store.pem", "key");
    std::filesystem::create_symlink("missing-target", folder + "/dangling.sign");
    const SignatureInfo good{"package.xml.mldsa87.sign", "keys/store.pem"};
    struct Case {
        const char* what;
        std::vector<SupportedDevice> devices;
        bool fails;
        std::string folder_suffix = "";
    };
    const Case cases[] = {
        {"no device", {}, false},
        {"unflagged devices are not looked at", {flagged({}, false), flagged({{"", ""}}, false)}, false},
        {"flagged with both files", {flagged({good})}, false},
        {"folder given with a trailing slash", {flagged({good})}, false, "/"},
        {"flagged without SignatureInfo", {flagged({})}, true},
        {"empty sign file", {flagged({{"", "keys/store.pem"}})}, true},
        {"sign file missing", {flagged({{"other.sign", "keys/store.pem"}})}, true},
        {"sign file a broken link", {flagged({{"dangling.sign", "keys/store.pem"}})}, true},
        {"empty key store", {flagged({{"package.xml.mldsa87.sign", ""}})}, true},
        {"key store missing", {flagged({{"package.xml.mldsa87.sign", "keys/none.pem"}})}, true},
        // An absolute name in package.xml still names a path below the extraction folder.
        {"absolute name outside", {flagged({{scratch / "extracted/package.xml.mldsa87.sign", "keys/store.pem"}})}, true},
        {"second signature of a device fails", {flagged({good, {"other.sign", "keys/store.pem"}})}, true},
        {"second flagged device fails", {flagged({good}), flagged({})}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunController controller;
        controller.extraction_folder = folder + c.folder_suffix;
        controller.package.devices = c.devices;
        EXPECT_EQ(validate_pqc_required_metadata(controller), c.fails);
    }
}

class PmData : public testing::Test {
protected:
    void SetUp() override {
        reset_identity_bridge();
        reset_redfish();
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(start_);
        reset_identity_bridge();
        reset_redfish();
    }

    ScratchDir scratch_;
    std::filesystem::path start_;
};

TEST_F(PmData, OlderServersAskTheStagingFlags) {
    struct Case {
        const char* what;
        uint32_t flags;
        std::optional<std::string> package;  // bytes of ./package.xml; none: no file
        uint8_t expected;
    };
    const Case cases[] = {
        {"everything allowed", 0xF, package_text("FRMW"), 0},
        // Bit 0 decides before package.xml is read.
        {"host updates not allowed", 0x0, std::nullopt, 173},
        {"host updates not allowed, others allowed", 0xE, package_text("FRMW"), 173},
        {"BIOS package, BIOS bit clear", 0xD, package_text("BIOS"), 173},
        {"BIOS package, BIOS bit set", 0xF, package_text("BIOS"), 0},
        {"lower-case bios is another type", 0xD, package_text("bios"), 0},
        {"firmware package, BIOS bit clear", 0xD, package_text("FRMW"), 0},
        {"controller package, Orlix bit clear", 0xB, package_text("FRMW", "Orlix with Tessarin"), 173},
        {"controller package, Qoro bit clear", 0x7, package_text("FRMW", "Orlix with Tessarin"), 173},
        {"controller package, all bits set", 0xF, package_text("FRMW", "Orlix with Tessarin"), 0},
        {"other category, Orlix and Qoro bits clear", 0x3, package_text("FRMW"), 0},
        // The standard-error redirection failed: every bit set.
        {"flags 255", 255, package_text("BIOS", "Orlix with Tessarin"), 0},
        // Without package.xml the per-type checks cannot be made and the update may proceed.
        {"no package.xml", 0x1, std::nullopt, 1},
        {"package.xml unreadable as UTF-16", 0x1, std::string("\xff\xfe<", 3), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_identity_bridge();
        set_identity_bridge_script(controller(false, c.flags));
        std::filesystem::remove(scratch_ / "package.xml");
        if (c.package) write_file(scratch_ / "package.xml", *c.package);
        EXPECT_EQ(validate_pm_data(), c.expected);
        const auto calls = identity_bridge_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "get_pm_update_flags"), calls.end());
        EXPECT_EQ(redfish_pm_update_flag_calls(), 0u);
    }
}

TEST_F(PmData, TarselServersAskTheControllerOverRedfish) {
    struct Case {
        const char* what;
        uint32_t bits;
        const char* package_type;
        uint8_t expected;
    };
    const Case cases[] = {
        // Not the maker's controller: allowed whatever the other bits say.
        {"other controller kind", 0x00, "BIOS", 0},
        {"other controller kind, ready bit set", 0x20, "BIOS", 0},
        // The maker's controller that did not answer: the bits go back unchanged.
        {"not ready", 0x1F, "FRMW", 0x1F},
        {"not ready, nothing allowed", 0x10, "FRMW", 0x10},
        {"ready, everything allowed", 0x3F, "FRMW", 0},
        {"ready, host updates not allowed", 0x3E, "FRMW", 173},
        {"ready, BIOS bit clear", 0x3D, "BIOS", 173},
    };
    write_file(scratch_ / "FRMW.xml", package_text("FRMW"));
    write_file(scratch_ / "BIOS.xml", package_text("BIOS"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_identity_bridge();
        reset_redfish();
        // The staging flags would refuse everything: only the Redfish answer may count.
        set_identity_bridge_script(controller(true, 0));
        set_redfish_script(redfish_answering(c.bits));
        std::filesystem::copy_file(scratch_ / (std::string(c.package_type) + ".xml"), scratch_ / "package.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        const uint8_t result = validate_pm_data();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(pm_data_not_ready(result), (c.bits & 0x30u) == 0x10u);
        EXPECT_EQ(redfish_pm_update_flag_calls(), 1u);
        const auto calls = identity_bridge_calls();
        EXPECT_EQ(std::find(calls.begin(), calls.end(), "get_pm_update_flags"), calls.end());
    }
}

// One package as the project's builder makes it: package.xml, PIEInfo.txt, the module files below "l64".
class PreInstallRun : public testing::Test {
protected:
    void SetUp() override {
        payload_ = scratch_.mkdir("payload");
        PackageXml p;
        p.componentType = "BIOS";
        // A payload image that asks for post-quantum signature validation but names no signature files.
        p.devices.push_back(DeviceXml("104106").display("Drive").child(
            "<PayloadConfiguration><Image type=\"FRMW\" id=\"0\" filename=\"fw.bin\" "
            "PQCValidationRequired=\"true\"/></PayloadConfiguration>"));
        write_package_xml(payload_, p);
        write_file(payload_ + "/PIEInfo.txt", "PIE version 3.1");
        write_file(payload_ + "/Version.txt", "Version 2.1.0\n");
        write_file(payload_ + "/l64/Drivesmith", "#!/bin/sh\nexit 0\n", 0644);
        write_file(payload_ + "/l64/libhollin.so", "not really a library", 0644);
    }

    PackageRun run_with(const IdentityBridgeScript& bridge, std::vector<std::string> env) {
        write_file(scratch_ / "bridge.txt", identity_bridge_script_text(bridge));
        PackageRun run;
        run.payload_dir = payload_;
        env.push_back("ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch_ / "bridge.txt"));
        run.isolation.env = env;
        return run;
    }

    ScratchDir scratch_;
    std::string payload_;
};

TEST_F(PreInstallRun, ExtractsOnceIntoTheWorkingFolderAndLogsTheRun) {
    // Older server whose identity module refuses BIOS updates (bit 1 clear).
    PackageRun run = run_with(controller(false, 0xD),
                              {"ZPKG_PROBE_PRE_INSTALL=1", "ZPKG_PROBE_PQC=1", "ZPKG_PROBE_PM_DATA=1"});
    auto r = run.run(scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, kTempFolder)) << r.out;
    const std::string folder = m[0];
    const std::string start = scratch_ / "pkg";
    EXPECT_EQ(r.out, "release_id: K7P2M\n"
                     "devices: 1\n"
                     "pieinfo: [PIE version 3.1]\n"
                     "pre_install: code=0 done=1 folder=" + folder + " cwd_changed=1\n"
                     "cwd: " + folder + "\n"
                     // The module files moved up out of "l64", every entry executable for its owner.
                     "top: Drivesmith* PIEInfo.txt* Version.txt* l64* libhollin.so* package.xml*\n"
                     "pre_install again: code=0 folder=" + folder + "\n"
                     "pqc_failed: 1\n"
                     "pm_data: 173\n");

    const auto texts = logged_texts(r);
    const std::string tail = "/packagename=\"PKG.BIN\" /supportlog_dir=\"/var/log/zorv/updatepackage/log/support/\" "
                             "/currentpath=\"" + start + "\"";
    // The second call did nothing at all.
    EXPECT_EQ(count_text(texts, "pre_install_check() - Begin"), 1u);
    EXPECT_EQ(count_text(texts, "extract() - Begin"), 1u);
    for (const std::string& line : std::vector<std::string>{
             "pre_install_check() - In release mode",
             "pre_install_check() - Temp location is: " + folder,
             "<< PACKAGE LOG >>Extraction success.",
             "pre_install_check() - Qulm extraction success",
             "Extraction Success",
             "Invoking " + folder + tail,
             "pre_install_check() - Execution permission successfully added.",
             "<< PACKAGE LOG >>Release ID: K7P2M",
             "<< PACKAGE LOG >>Release ID: Update Package version : 26.07.00.70",
             "Command Line: " + tail,
             "<< PACKAGE LOG >>User: root",
             "<< PACKAGE LOG >>Package Source : " + folder,
             "pre_install_check() - End",
             "validate_pqc_required_metadata(): SignatureInfo tag is missing",
             "<< PACKAGE LOG >>PQC metadata validation failed: SignatureInfo is missing",
             "Found BIOS update package.. Update not allowed!!!",
             "validate_pm_data() - end 173",
         }) {
        EXPECT_TRUE(has_text(texts, line)) << line;
    }
    const std::string package_log = collected(r, std::string(kLogRoot) + "/PKG.txt");
    for (const char* line : {"Extraction Success\n", "Release ID: K7P2M\n", "Update Package version : 26.07.00.70\n",
                             "User: root\n"}) {
        EXPECT_NE(package_log.find(line), std::string::npos) << line << package_log;
    }
    // Support-only lines stay out of the package log.
    EXPECT_EQ(package_log.find("Invoking "), std::string::npos);
    EXPECT_EQ(package_log.find("Command Line: "), std::string::npos);
}

TEST_F(PreInstallRun, OlderServerWithoutHostUpdatesRefusesEveryPackage) {
    PackageRun run = run_with(controller(false, 0), {"ZPKG_PROBE_PM_DATA=1"});
    auto r = run.run(scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "pm_data: 173\n");
    const auto texts = logged_texts(r);
    EXPECT_TRUE(has_text(texts, "updates are not allowed!!!"));
    EXPECT_TRUE(has_text(texts, "validate_pm_data() - end 173"));
}

TEST_F(PreInstallRun, TarselControllerNotReadyIsReportedInThePackageLog) {
    write_file(scratch_ / "redfish.txt", redfish_script_text(redfish_answering(0x1F)));
    PackageRun run =
        run_with(controller(true, 0xF), {"ZPKG_PROBE_PM_DATA=1", "ZPKG_REDFISH_SCRIPT=" + (scratch_ / "redfish.txt")});
    auto r = run.run(scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "pm_data: 31\n");
    const auto texts = logged_texts(r);
    EXPECT_TRUE(has_text(texts, "get_redfish_pm_details for Tarsel: Start"));
    EXPECT_TRUE(has_text(texts, "Connected BMC Type is Orlix!!!"));
    EXPECT_TRUE(has_text(texts, "Connected BMC Type is Orlix && is not ready!!!"));
    EXPECT_NE(collected(r, std::string(kLogRoot) + "/PKG.txt")
                  .find("Failed to retrieve PM data since orlix is not in ready state\n"),
              std::string::npos);
}

// The executable's own update-control collector, in the identity probe against the simulated controller: on an
// older server whose identity module is absent no staging session is opened and every update stays allowed.
TEST_F(PreInstallRun, OlderServerAsksTheControllersIdentityModuleThroughTheCollector) {
    write_file(scratch_ / "bmc.txt", "state pm_status=0\n");
    PackageRun run;
    run.payload_dir = payload_;
    run.built = "parcelon_identity_probe";
    run.isolation.env = {"ZPKG_PROBE_PM_DATA=1", "ZPKG_BMC_SCRIPT=" + (scratch_ / "bmc.txt"),
                         "ZPKG_BMC_REQUESTS=" + (scratch_ / "requests.txt")};
    // Every IPMI module already loaded: the library's check runs lsmod only.
    run.isolation.stubs["lsmod"] = "printf 'ipmi_si 1 0\\nipmi_devintf 1 0\\nipmi_msghandler 1 2 ipmi_si,ipmi_devintf\\n'";
    auto r = run.run(scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Updates allowed (a refusal would end the check with 173 first); the package's own record is not read here,
    // as no pre-install step ran.
    const auto texts = logged_texts(r);
    EXPECT_TRUE(has_text(texts, "System is Pre Tarsel"));
    EXPECT_FALSE(has_text(texts, "updates are not allowed!!!"));
    EXPECT_EQ(r.out, "pm_data: 1\n");
    const std::string requests = read_file_or_empty(scratch_ / "requests.txt");
    // The collector's identity-module status and lockdown requests, and no staging sub-command.
    EXPECT_NE(requests.find("30 A9 12 00 00 00\n30 D0 01 29 08 00 00 00\n"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("30 A2"), std::string::npos) << requests;
}

// The folder cannot be entered (the system call made to fail): the step fails rather than leaving the run in
// the folder the user started from.
TEST_F(PreInstallRun, AFolderThatCannotBeEnteredFailsTheStep) {
    PackageRun run = run_with(controller(false, 0xF), {"ZPKG_PROBE_PRE_INSTALL=1"});
    // Only the first chdir of the package process fails: the one into the extraction folder.
    run.launcher = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=chdir", "-e", "inject=chdir:error=EACCES:when=1"};
    // The leak checker cannot run under a tracer.
    run.isolation.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto r = run.run(scratch_);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, kTempFolder)) << r.out;
    const std::string folder = m[0];
    EXPECT_NE(r.out.find("pre_install: code=1 done=0 folder=" + folder + " cwd_changed=0\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("cwd: " + (scratch_ / "pkg") + "\n"), std::string::npos) << r.out;
    const auto texts = logged_texts(r);
    EXPECT_TRUE(has_text(texts, "<< PACKAGE LOG >>pre_install_check() - Failed to change the working directory to " +
                                    folder + ": Permission denied"));
    EXPECT_FALSE(has_text(texts, "pre_install_check() - Qulm extraction success"));
    EXPECT_FALSE(has_text(texts, "Extraction Success"));
}
