// The interactive update in black-box runs of the package executable with its real front end: the release notes
// through the pager, the device listing, the question and its answers typed on standard input, the update run
// and the reboot question.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zpkg_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The drive (firmware 2.0.1) on the operating system the package supports.
const std::string kInventory =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMInventory lang="en">)"
    R"(<OperatingSystem osVendor="Linux" osArch="x64" majorVersion="5" minorVersion="0"/>)"
    R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe E3.s 1.6TB">)"
    R"(<Application componentType="FRMW" version="2.0.1" display="MODEL 1600"/></Device></SVMInventory>)";

// The drive updated; `reboot` is placed in the document (a RebootRequired element asks for a restart).
std::string update_document(const std::string& reboot) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en">)"
           R"(<Device vendorID="144d" deviceID="a826" subVendorID="1f2e" subDeviceID="221c" display="Ent NVMe A" >)"
           R"(<Application componentType="FRMW" version="2.1.0" display="MODEL A" ><SPStatus result = "true" >)"
           R"(<Message id="0" >The update was successful</Message></SPStatus></Application></Device>)" +
           reboot + "</SVMExecution>";
}

void expect_in_order(const std::string& out, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& part : parts) {
        size_t found = out.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: [" << part << "]\nin:\n" << out;
        if (found != std::string::npos) at = found + part.size();
    }
}

const std::string kListing =
    "\nDevice: Ent NVMe E3.s 1.6TB\n\nThe version of this Update Package is greater than the currently installed "
    "version. \nSoftware application name: MODEL 1600\nPackage version: 2.1.0\nInstalled version: 2.0.1\n";

struct Case {
    const char* name;
    std::string answers;  // typed on standard input, then its end
    std::string reboot;   // in the update document
    int exit_code;
    std::vector<std::string> shown;      // on standard output, in this order
    std::vector<std::string> not_shown;
    std::string module_starts;
    bool rebooted;
    std::vector<std::string> args = {};
    std::string package_log = "";  // a part of the package log
    std::string module_end = "";   // shell the update module runs after writing its document
    std::string os_display = "";   // display text of the package's operating system; empty: none
};

class InteractiveUpdate : public testing::Test {
protected:
    // The payload of an update for the drive above, whose module notes each start in the scratch folder and
    // writes the documents of the payload.
    IsolatedResult run(const Case& c) {
        const std::string dir = scratch_.mkdir("payload");
        PackageXml package;
        package.devices.push_back(DeviceXml("15468").display("Drive 1.6TB").pci({"A826", "221C", "144D", "1F2E"}));
        std::string description = package.document();
        if (!c.os_display.empty()) {
            const std::string os_end = R"(minorVersion="0"/>)";
            description.replace(description.find(os_end), os_end.size(),
                                R"(minorVersion="0"><Display lang="en"><![CDATA[)" + c.os_display +
                                    "]]></Display></OperatingSystem>");
        }
        write_file(dir + "/package.xml", utf16le_with_bom(description));
        write_file(dir + "/Version.txt", "Firmware 2.1.0\n");
        write_file(dir + "/PIEInfo.txt", "built for tests\n");
        write_file(dir + "/PIEConfig.xml", kShippedPieConfig);
        write_file(dir + "/inv.src", kInventory);
        write_file(dir + "/update.src", update_document(c.reboot));
        write_script(dir + "/l64/Drivesmith", "echo \"$*\" >> " + (scratch_ / "module.args") +
                                                  "\n[ \"$1\" = -i ] && cp inv.src inv.xml\n"
                                                  "[ \"$1\" = -u ] && cp update.src update.xml && " +
                                                  (c.module_end.empty() ? ":" : c.module_end) + "\nexit 0");
        IdentityBridgeScript bridge;
        bridge.smbios = {{"BiosVersion", "1.0"}, {"SystemId", "0A6B"}, {"ProductName", "R760"}};
        write_file(scratch_ / "bridge.txt", identity_bridge_script_text(bridge));
        write_file(scratch_ / "answers.txt", c.answers);

        PackageRun run;
        run.built = "parcelon_frontend_probe";
        run.payload_dir = dir;
        run.args = c.args;
        run.launcher = {"/bin/sh", "-c", "f=$0; exec \"$@\" < \"$f\"", scratch_ / "answers.txt"};
        run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch_ / "bridge.txt")};
        run.isolation.stubs["less"] = "cat > " + (scratch_ / "pager.txt");
        run.isolation.timeout = std::chrono::seconds(60);
        return run.run(scratch_);
    }

    ScratchDir scratch_;

    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ::unlink((scratch_ / "module.args").c_str());
            ::unlink((scratch_ / "pager.txt").c_str());
            auto r = run(c);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
            expect_in_order(r.out, c.shown);
            for (const auto& text : c.not_shown) EXPECT_THAT(r.out, Not(HasSubstr(text)));
            EXPECT_EQ(read_file_or_empty(scratch_ / "module.args"), c.module_starts);
            EXPECT_EQ(r.stub_calls.find("systemctl reboot") != std::string::npos, c.rebooted) << r.stub_calls;
            // The release notes went to the pager first.
            const std::string notes = read_file_or_empty(scratch_ / "pager.txt");
            EXPECT_THAT(notes, HasSubstr("\n\nRelease Title\nNVMe SSD firmware\n\nRelease Date\nMarch 04, 2024\n\n"
                                         "Reboot Required\nNO\n\nDescription\nFirmware update for NVMe drives\n\n"
                                         "Supported Device(s)\nDrive 1.6TB\n\n\nSupported Systems\nServer R760\n"));
            EXPECT_THAT(notes, HasSubstr("\n\nPIE Information\nbuilt for tests\n"));
            // The heading stands only over something to list.
            if (c.os_display.empty()) EXPECT_THAT(notes, Not(HasSubstr("Supported Operating System(s)")));
            else EXPECT_THAT(notes, HasSubstr("\n\nSupported Operating System(s)\n" + c.os_display + "\n"));
            EXPECT_THAT(collected(r, std::string(kLogRoot) + "/PKG.txt"), HasSubstr(c.package_log));
        }
    }
};

}  // namespace

TEST_F(InteractiveUpdate, DeclinedOrNoAnswer) {
    check({
        {"no", "n\n", "", 0,
         {"Collecting inventory...\n", "Update Package is valid for this system\n", kListing, "Continue? Y/N\n",
          "n entered; user chose not to update\n"},
         {"Executing update..."}, "-i -o inv.xml\n", false},
        // Nothing more can be typed: the question is not read again without end.
        {"end of input at the question", "", "", 0, {kListing, "Continue? Y/N\n"},
         {"Executing update...", "Invalid input."}, "-i -o inv.xml\n", false},
    });
}

TEST_F(InteractiveUpdate, AcceptedAfterAnUnknownAnswer) {
    check({
        {"an unknown answer, then yes", "ye\ny\n", "", 0,
         {kListing, "Continue? Y/N\nInvalid input.\ny entered; update was forced by user\n",
          "Executing update...\n",
          "\nDevice: Ent NVMe A\n\tApplication: MODEL A\n\tThe update was successful\n",
          "\nThe update completed successfully\n"},
         {"Would you like to reboot"}, "-i -o inv.xml\n-u -f -o update.xml\n", false},
    });
}

// An update module ended by a signal has not finished the update, whatever its document says. (This package's
// operating system has a display text, which the release notes list.)
TEST_F(InteractiveUpdate, ModuleEndedBySignalFailsTheUpdate) {
    check({
        {"module ended by a signal", "y\n", "", 1,
         {"Executing update...\n", "\nDevice: Ent NVMe A\n\tApplication: MODEL A\n\tThe update was successful\n",
          "\nThe update failed to complete\n"},
         {"The update completed successfully"}, "-i -o inv.xml\n-u -f -o update.xml\n", false, {},
         "Update was not applied", "kill -TERM $$", "Debian GNU/Linux 12"},
    });
}

TEST_F(InteractiveUpdate, RebootQuestion) {
    check({
        {"reboot accepted", "Yes\r\ny\n", "<RebootRequired>1</RebootRequired>", 6,
         {"Yes entered; update was forced by user\n",
          "Would you like to reboot your system now?\n\nContinue? Y/N\n"},
         {"The update completed successfully"}, "-i -o inv.xml\n-u -f -o update.xml\n", true},
        {"reboot declined", "y\nno\n", "<RebootRequired>1</RebootRequired>", 2,
         {"Would you like to reboot your system now?\n"}, {}, "-i -o inv.xml\n-u -f -o update.xml\n", false},
    });
}

TEST_F(InteractiveUpdate, EndOfInputAtTheRebootQuestionIsNo) {
    check({
        {"input ends at the reboot question", "y\n", "<RebootRequired>1</RebootRequired>", 2,
         {"Would you like to reboot your system now?\n"}, {}, "-i -o inv.xml\n-u -f -o update.xml\n", false},
    });
}

// -c reports whether the update applies, without a question or an update.
TEST_F(InteractiveUpdate, CheckReportsWithoutAsking) {
    check({
        {"check", "", "", 0, {"Collecting inventory...\n", "Running validation...\n"},
         {"Continue? Y/N", "Executing update..."}, "-i -o inv.xml\n", false, {"-c"},
         "=========================> Verification Result <=========================\n\n"
         "Update Package is valid for this system\n\n" + std::string(73, '=') + "\n"},
    });
}
