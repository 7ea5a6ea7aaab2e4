// The interactive update in black-box runs of the package executable with its real front end: the release notes
// through the pager, the device listing, the question and its answers typed on standard input, the update run
// and the reboot question.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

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
    std::string module_start = "";  // shell the update module runs before it writes its document
    std::string inventory_start = "";  // shell the inventory module runs before it writes its document
    // Shell of the PreInstall and PostInstall plug-in commands; the package has none when empty.
    std::string pre_install = "";
    std::string post_install = "";
    // The Execution plug-in's forced command in place of "Drivesmith -u -f -o update.xml": one that redirects the
    // module's standard output, where the module prints its document rather than writing update.xml itself.
    std::string update_command = "";
    std::string tmp_size = "";  // the size of the namespace's /tmp, where the package extracts, as mount takes it
    // Shell of the payload's rollback executable (updaterollback/UpdRollBack, beside a payload image). With it the
    // server answers as one of the Tarsel generation, where the package (RedfishRollbackRequired, as shipped) hands
    // its payload to that executable after an update.
    std::string rollback_executable = "";
};

class InteractiveUpdate : public testing::Test {
protected:
    // The payload of an update for the drive above, whose module notes each start in the scratch folder and
    // writes the documents of the payload, and the run of the package over it with the answers of the case on its
    // standard input.
    IsolatedResult run(const Case& c) {
        write_file(scratch_ / "answers.txt", c.answers);
        PackageRun run = package_run(c);
        run.launcher = {"/bin/sh", "-c", "f=$0; exec \"$@\" < \"$f\"", scratch_ / "answers.txt"};
        return run.run(scratch_);
    }

    PackageRun package_run(const Case& c) {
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
        std::string config = pieconfig_with_phase_scripts(kShippedPieConfig, dir, c.pre_install, c.post_install);
        if (!c.update_command.empty()) {
            const std::string shipped = "<Command>Drivesmith -u -f -o update.xml</Command>";
            config.replace(config.find(shipped), shipped.size(), "<Command>" + c.update_command + "</Command>");
        }
        write_file(dir + "/PIEConfig.xml", config);
        write_file(dir + "/inv.src", kInventory);
        write_file(dir + "/update.src", update_document(c.reboot));
        write_script(dir + "/l64/Drivesmith", "echo \"$*\" >> " + (scratch_ / "module.args") +
                                                  "\nif [ \"$1\" = -i ]; then " +
                                                  (c.inventory_start.empty() ? ":" : c.inventory_start) +
                                                  "\ncp inv.src inv.xml\nfi\n"
                                                  "if [ \"$1\" = -u ]; then " +
                                                  (c.module_start.empty() ? ":" : c.module_start) +
                                                  (c.update_command.empty() ? "\ncp update.src update.xml && "
                                                                            : "\ncat update.src && ") +
                                                  (c.module_end.empty() ? ":" : c.module_end) + "\nfi\nexit 0");
        IdentityBridgeScript bridge;
        bridge.smbios = {{"BiosVersion", "1.0"}, {"SystemId", "0A6B"}, {"ProductName", "R760"}};
        if (!c.rollback_executable.empty()) {
            write_script(dir + "/updaterollback/UpdRollBack", c.rollback_executable);
            write_file(dir + "/payload/fw.bin", "image");
            bridge.ipmi_available = true;
            bridge.tarsel_or_higher = true;
        }
        write_file(scratch_ / "bridge.txt", identity_bridge_script_text(bridge));

        PackageRun run;
        run.built = "parcelon_frontend_probe";
        run.payload_dir = dir;
        run.args = c.args;
        run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch_ / "bridge.txt")};
        run.isolation.stubs["less"] = "cat > " + (scratch_ / "pager.txt");
        run.isolation.timeout = std::chrono::seconds(60);
        if (!c.tmp_size.empty()) run.isolation.setup = "mount -o remount,size=" + c.tmp_size + " /tmp";
        return run;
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

// An update module ended by a stop signal has not finished the update, whatever its document says, and makes the run
// an interrupted one, whoever sent the signal (here the module itself): what its document names as updated is
// reported as such, on the console and in the footer, with the run's ending as a failure. (This package's operating
// system has a display text, which the release notes list.)
TEST_F(InteractiveUpdate, ModuleEndedBySignalIsAnInterruptedUpdateReportedFromItsDocument) {
    check({
        {"module ended by a signal", "y\n", "", 1,
         {"Executing update...\n", "Updated before the stop: Ent NVMe A, MODEL A\n",
          "\nDevice: Ent NVMe A\n\tApplication: MODEL A\n\tThe update was successful\n",
          "\nInterrupted by SIGTERM, the run ends as a failure.\n"},
         {"The update completed successfully", "The update failed to complete"},
         "-i -o inv.xml\n-u -f -o update.xml\n", false, {},
         "Update was interrupted by SIGTERM and did not complete\n\nDevices that took the new firmware before the "
         "stop:\n\nDevice: Ent NVMe A, MODEL A\n",
         "kill -TERM $$", "Debian GNU/Linux 12"},
    });
}

// An update module that prints its result document onto a full disk may well have flashed the drive: the update
// fails, and the user learns that its result could not be kept, and why, rather than that it was not applied.
TEST_F(InteractiveUpdate, UpdateResultThatCouldNotBeKeptFailsTheUpdate) {
    const std::string lost = "the device module's result could not be kept: No space left on device (in /tmp/";
    Case c{"result printed onto a full disk", "y\n", "", 1,
           {"Executing update...\n", "\nThe update failed to complete: " + lost},
           {"The update completed successfully", "Device: Ent NVMe A"}, "-i -o inv.xml\n-u -f\n", false};
    c.package_log = "Update execution failed: " + lost;
    c.module_start = "cat /dev/zero > filler 2>/dev/null";
    c.update_command = "Drivesmith -u -f > update.xml";
    c.tmp_size = "16m";
    check({c});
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

namespace {

// Shell of an update module that notes it is flashing (the file `flashing`), then, as the real module does with a
// drive in flight, holds a stop the package passes on (SIGINT, SIGTERM or SIGHUP) until its work is done, and
// notes in `finished` whether it was told.
std::string module_holding_a_stop(const std::string& flashing, const std::string& finished) {
    return "told=; for s in INT TERM HUP; do trap \"[ -n \\\"\\$told\\\" ] || told=$s\" $s; done; touch " + flashing +
           "; i=0; while [ -z \"$told\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; echo \"told "
           "${told:-nothing}\" >> " + finished;
}

// Once its document is written, the module ends on the signal it was told, as the real module does.
const char* kModuleEndingOnItsStop = "trap - INT TERM HUP; [ -z \"$told\" ] || kill -$told $$";

// The interactive run on a terminal, as an administrator starts it from a shell; the terminal's steps (zpkg-pty-run:
// what is typed, a signal sent to the package, the terminal hung up) come with each case.
struct TerminalCase {
    const char* name;
    std::vector<std::string> steps;
    std::string reboot = "";  // in the update document
    int exit_code = 1;
    std::string module_starts = "-i -o inv.xml\n";
    const char* interrupted_by = nullptr;  // the signal the run says it ended on; none: the run's result stands
    bool flashed_and_told = false;         // the module was flashing and learned of the stop
    std::string pager = "";                // the pager's stand-in; empty: it keeps the notes and ends
    // In place of the module that holds a stop (flashed_and_told) or of the plain one: shell the update module runs
    // before it writes its document (FLASHING and FINISHED stand for the two files), and the PreInstall plug-in.
    std::string module_start = "";
    std::string pre_install = "";
    std::string inventory_start = "";  // see Case
    // Shell PostInstall runs before it notes that it ran, and the rollback executable's (see Case).
    std::string post_install = "";
    std::string rollback_executable = "";
    // Programs the package is started through on the terminal (e.g. to set the terminal up first).
    std::vector<std::string> through = {};
    // Shown on the terminal in this order (carriage returns left out), and lines of the package log.
    std::vector<std::string> shown = {};
    std::vector<std::string> logged = {};
};

class InteractiveUpdateOnATerminal : public InteractiveUpdate {
protected:
    // The usual ending of a run: the package log's closing lines, the message file, no lock, no temporary folder;
    // and never a reboot.
    static void expect_usual_ending(const IsolatedResult& r, int exit_code) {
        const std::string log = collected(r, std::string(kLogRoot) + "/PKG.txt");
        std::vector<std::string> lines;
        for (const std::string& line : lines_of(log)) {
            if (!line.empty()) lines.push_back(line);
        }
        ASSERT_GE(lines.size(), 2u) << log;
        EXPECT_EQ(lines[lines.size() - 2], "Update Package finished.  Exit code = " + std::to_string(exit_code));
        const std::string messages = collected(r, std::string(kLogRoot) + "/support/Ulvo_messages.json");
        EXPECT_THAT(messages, HasSubstr(exit_code == 1 ? "\"messageId\": \"1\"" : "\"messageId\": \"0\""))
            << messages;
        EXPECT_FALSE(exists(r.root + "/var/log/zorv/updatepackage/.lock"));
        EXPECT_TRUE(!exists(r.root + "/tmp") || std::filesystem::is_empty(r.root + "/tmp"));
        EXPECT_EQ(r.stub_calls.find("systemctl reboot"), std::string::npos) << r.stub_calls;
    }

    void check_terminal(const std::vector<TerminalCase>& cases) {
        for (const TerminalCase& t : cases) {
            SCOPED_TRACE(t.name);
            const std::string flashing = scratch_ / "flashing", finished = scratch_ / "finished";
            const std::string pre_marker = scratch_ / "pre.ran", post_marker = scratch_ / "post.ran";
            for (const std::string& file :
                 {flashing, finished, pre_marker, post_marker, scratch_ / "module.args", scratch_ / "pager.txt"})
                ::unlink(file.c_str());
            Case c{};
            c.name = t.name;
            c.reboot = t.reboot;
            if (t.flashed_and_told) {
                c.module_start = module_holding_a_stop(flashing, finished);
                c.module_end = kModuleEndingOnItsStop;
            }
            if (!t.module_start.empty()) {
                c.module_start = t.module_start;
                for (const auto& [name, path] : {std::pair{"FLASHING", flashing}, std::pair{"FINISHED", finished}}) {
                    for (size_t at; (at = c.module_start.find(name)) != std::string::npos;)
                        c.module_start.replace(at, std::string(name).size(), path);
                }
            }
            c.inventory_start = t.inventory_start;
            c.pre_install = t.pre_install + "echo pre > " + pre_marker;
            c.post_install = t.post_install + "echo post > " + post_marker;
            c.rollback_executable = t.rollback_executable;
            PackageRun run = package_run(c);
            if (!t.pager.empty()) run.isolation.stubs["less"] = t.pager;
            run.launcher = {std::string(kBinDir) + "/zpkg-pty-run", "--timeout", "50"};
            for (const std::string& step : t.steps) run.launcher.push_back(step);
            run.launcher.push_back("--");
            run.launcher.insert(run.launcher.end(), t.through.begin(), t.through.end());
            auto r = run.run(scratch_);

            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_code, t.exit_code) << r.err << r.out;
            EXPECT_EQ(read_file_or_empty(scratch_ / "module.args"), t.module_starts);
            const std::string log = collected(r, std::string(kLogRoot) + "/PKG.txt");
            if (t.interrupted_by) {
                EXPECT_THAT(log, HasSubstr(std::string("Interrupted by ") + t.interrupted_by +
                                           ", the run ends as a failure.\n"));
            } else {
                EXPECT_THAT(log, Not(HasSubstr("Interrupted by")));
            }
            expect_usual_ending(r, t.exit_code);
            std::string screen;
            for (char ch : r.out)
                if (ch != '\r') screen += ch;
            expect_in_order(screen, t.shown);
            for (const std::string& line : t.logged) EXPECT_THAT(log, HasSubstr("\n" + line + "\n"));
            // A stop during the flash: the module finished its drive and was told; PreInstall's work was put back
            // by PostInstall; what the module did is listed and offered to the rollback step.
            if (t.flashed_and_told) {
                EXPECT_THAT(read_file_or_empty(finished), testing::StartsWith("told ")) << read_file_or_empty(finished);
                EXPECT_THAT(read_file_or_empty(finished), Not(HasSubstr("nothing")));
                EXPECT_TRUE(exists(pre_marker));
                EXPECT_TRUE(exists(post_marker));
                EXPECT_THAT(log, HasSubstr("Device name : Ent NVMe A"));
                const auto texts = logged_texts(r);
                EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                        [](const std::string& x) { return x.starts_with("UpdRollBack through"); }));
            }
        }
    }
};

}  // namespace

// SIGTERM sent to the package, or the terminal hung up, while the question waits for an answer: the question is
// left at once and the run ends as a failure through its usual ending.
TEST_F(InteractiveUpdateOnATerminal, StopAtTheQuestionEndsTheRun) {
    check_terminal({
        {"SIGTERM at the question", {"--signal-when", "text:Continue? Y/N", "TERM"}, "", 1, "-i -o inv.xml\n",
         "SIGTERM"},
        {"hang-up at the question", {"--hangup-when", "text:Continue? Y/N"}, "", 1, "-i -o inv.xml\n", "SIGHUP"},
    });
}

// SIGTERM, or Ctrl-C typed at the terminal, while the release notes are shown (before anything else of the run):
// the pager is ended (told SIGTERM: like less, the stand-in takes Ctrl-C as no reason to quit), and the run ends
// through its usual ending before it has done anything.
TEST_F(InteractiveUpdateOnATerminal, StopWhileTheNotesAreShownEndsThePagerAndTheRun) {
    const std::string told = scratch_ / "pager.told";
    const std::string shown = "file:" + (scratch_ / "pager.txt");
    TerminalCase term{"SIGTERM while the pager shows the notes", {"--signal-when", shown, "TERM"}, "", 1, "", "SIGTERM"};
    TerminalCase ctrl_c{"Ctrl-C while the pager shows the notes", {"--interrupt-when", shown}, "", 1, "", "SIGINT"};
    for (TerminalCase c : {term, ctrl_c}) {
        ::unlink(told.c_str());
        c.pager = "trap '' INT; trap 'echo told > " + told + "; exit 0' TERM; cat > " + (scratch_ / "pager.txt") +
                  "; i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
        check_terminal({c});
        EXPECT_EQ(read_file_or_empty(told), "told\n") << c.name;
    }
}

// A stop while the module flashes is passed on to it; it ends after the drive in flight, and the run goes through
// the tail of a failed update before it ends as interrupted.
TEST_F(InteractiveUpdateOnATerminal, StopDuringTheFlashEndsThroughTheFailedUpdatesTail) {
    const std::string flashing = "file:" + (scratch_ / "flashing");
    check_terminal({
        {"SIGTERM during the flash",
         {"--type-when", "text:Continue? Y/N", "y\\n", "--signal-when", flashing, "TERM"}, "", 1,
         "-i -o inv.xml\n-u -f -o update.xml\n", "SIGTERM", true},
        {"hang-up during the flash", {"--type-when", "text:Continue? Y/N", "y\\n", "--hangup-when", flashing}, "", 1,
         "-i -o inv.xml\n-u -f -o update.xml\n", "SIGHUP", true},
    });
}

// After a successful update, a stop at the reboot question records that success (exit 2: a restart is still
// needed) and never restarts the server.
TEST_F(InteractiveUpdateOnATerminal, StopAtTheRebootQuestionKeepsTheUpdatesResult) {
    check_terminal({
        {"SIGTERM at the reboot question",
         {"--type-when", "text:Continue? Y/N", "y\\n", "--signal-when", "text:Would you like to reboot", "TERM"},
         "<RebootRequired>1</RebootRequired>", 2, "-i -o inv.xml\n-u -f -o update.xml\n"},
        {"hang-up at the reboot question",
         {"--type-when", "text:Continue? Y/N", "y\\n", "--hangup-when", "text:Would you like to reboot"},
         "<RebootRequired>1</RebootRequired>", 2, "-i -o inv.xml\n-u -f -o update.xml\n"},
    });
}

// Ctrl-\ typed at the reboot question is a stop like any other there: no reboot, the update's result recorded, and
// the run says so right after the key's echo rather than leaving it the last thing on the terminal.
TEST_F(InteractiveUpdateOnATerminal, CtrlBackslashAtTheRebootQuestionIsSaid) {
    TerminalCase c{"Ctrl-\\ at the reboot question",
                   {"--type-when", "text:Continue? Y/N", "y\\n", "--type-when",
                    "text:Would you like to reboot your system now?\\n\\nContinue? Y/N", "\x1c"},
                   "<RebootRequired>1</RebootRequired>",
                   2,
                   "-i -o inv.xml\n-u -f -o update.xml\n"};
    c.shown = {"Would you like to reboot your system now?\n\nContinue? Y/N\n",
               "^\\\nStopped by SIGQUIT: the system is not rebooted.\n"};
    c.logged = {"Stopped by SIGQUIT: the system is not rebooted."};
    check_terminal({c});
}

// A key typed while the update's tail runs (PostInstall, then the rollback hand-off of a Tarsel server's package)
// reaches the package alone, never the step: each runs to its end. Ctrl-C ends nothing in an interactive run, and
// Ctrl-\ is a stop that came after the update had ended, which leaves the update's result standing and is said.
TEST_F(InteractiveUpdateOnATerminal, KeyTypedDuringTheUpdatesTailNeverCutsIt) {
    const std::string ready = scratch_ / "ready", typed = scratch_ / "typed", handed = scratch_ / "handed";
    // The step goes on once the terminal has echoed the key: its signal has been sent by then.
    const std::string step = ": > " + ready + "; while [ ! -e " + typed + " ]; do sleep 0.01; done; ";
    const std::string stood = "SIGQUIT came after the update had ended: its result stands.";
    struct KeyCase {
        const char* name;
        bool during_post_install;
        const char* key;
        const char* echo;  // how the terminal echoes it
    };
    for (const KeyCase& k : {KeyCase{"Ctrl-\\ during PostInstall", true, "\x1c", "^\\"},
                             KeyCase{"Ctrl-C during PostInstall", true, "\x03", "^C"},
                             KeyCase{"Ctrl-\\ during the hand-off", false, "\x1c", "^\\"}}) {
        for (const std::string& file : {ready, typed, handed}) ::unlink(file.c_str());
        TerminalCase c{k.name,
                       {"--type-when", "text:Continue? Y/N", "y\\n", "--type-when", "file:" + ready, k.key,
                        "--touch-when", std::string("text:") + k.echo, typed},
                       "",
                       0,
                       "-i -o inv.xml\n-u -f -o update.xml\n"};
        // PostInstall notes its end after this (see check_terminal).
        if (k.during_post_install) c.post_install = step;
        c.rollback_executable = (k.during_post_install ? "" : step) + "echo finished > " + handed;
        const bool stop = std::string(k.key) == "\x1c";
        c.shown = {"Executing postinstall...\n"};
        if (stop) {
            c.shown.push_back("\n" + stood + "\n");
            c.logged = {stood};
        }
        c.shown.push_back("\nThe update completed successfully\n");
        check_terminal({c});
        EXPECT_EQ(read_file_or_empty(scratch_ / "post.ran"), "post\n") << k.name;
        EXPECT_EQ(read_file_or_empty(handed), "finished\n") << k.name;
    }
}

// A rollback hand-off that fails on its own leaves the update's result as it is, but is said: the run never reads as
// a plain success.
TEST_F(InteractiveUpdateOnATerminal, FailedHandOffIsSaid) {
    TerminalCase c{"the rollback executable exits with 3", {"--type-when", "text:Continue? Y/N", "y\\n"}, "", 0,
                   "-i -o inv.xml\n-u -f -o update.xml\n"};
    c.rollback_executable = "exit 3";
    const std::string said = "Handing the payload to UpdRollBack failed: UpdRollBack ended with exit status: 3";
    c.shown = {"\n" + said + "\n", "\nThe update completed successfully\n"};
    c.logged = {said};
    check_terminal({c});
}

// Ctrl-C typed at the question does not end the run (an interrupt only ever reaches the device module while it
// runs): the question still takes its answer.
TEST_F(InteractiveUpdateOnATerminal, CtrlCAtTheQuestionLeavesItWaiting) {
    check_terminal({
        {"Ctrl-C, then no",
         {"--interrupt-when", "text:Continue? Y/N", "--type-when", "after:500", "n\\n"}, "", 0, "-i -o inv.xml\n"},
    });
}

// A key typed while the inventory runs (minutes on a server) answers nothing: the question, once printed, waits for
// an answer typed for it. (Answers given on standard input from a file are kept: the cases of InteractiveUpdate.)
TEST_F(InteractiveUpdateOnATerminal, KeyTypedDuringTheInventoryDoesNotAnswerTheQuestion) {
    const std::string ready = scratch_ / "ready", typed = scratch_ / "typed";
    for (const std::string& file : {ready, typed}) ::unlink(file.c_str());
    // The inventory ends once the terminal has echoed the line typed meanwhile: it is in the terminal's input then.
    TerminalCase c{"y typed during the inventory",
                   {"--type-when", "file:" + ready, "y\\n", "--touch-when", "text:y\\n", typed, "--type-when",
                    "text:Continue? Y/N", "n\\n"},
                   "",
                   0,
                   "-i -o inv.xml\n"};
    c.inventory_start = ": > " + ready + "; i=0; while [ ! -e " + typed + " ] && [ $i -lt 3000 ]; do sleep 0.01; "
                        "i=$((i+1)); done";
    c.shown = {"Collecting inventory...\n", "y\n", kListing, "Continue? Y/N\n",
               "n\nn entered; user chose not to update\n"};
    check_terminal({c});
    EXPECT_TRUE(exists(typed));
}

// -c (no question, no update) sent SIGTERM while its inventory runs: the inventory module is told and waited for,
// and the run ends as a failure through its usual ending.
TEST_F(InteractiveUpdateOnATerminal, CheckStoppedDuringItsInventoryEndsAsAFailure) {
    const std::string finished = scratch_ / "finished";
    Case c{};
    c.name = "SIGTERM during the inventory of -c";
    c.args = {"-c"};
    c.inventory_start = "trap 'told=told' TERM; kill -TERM $PPID; i=0; while [ -z \"$told\" ] && [ $i -lt 200 ]; "
                        "do sleep 0.05; i=$((i+1)); done; echo \"${told:-not told}\" > " + finished;
    auto r = run(c);
    EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
    EXPECT_THAT(lines_of(r.out), Contains("Interrupted by SIGTERM, the run ends as a failure.")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("Verification Result")));
    EXPECT_EQ(read_file_or_empty(finished), "told\n");
    expect_usual_ending(r, 1);
}

// Ctrl-C typed while the module flashes reaches the package alone, which in an interactive run takes it as nothing:
// the module is never told, finishes its whole work, and the update completes.
TEST_F(InteractiveUpdateOnATerminal, CtrlCDuringTheFlashEndsNothing) {
    const std::string flashing = "file:" + (scratch_ / "flashing");
    TerminalCase c{"Ctrl-C during the flash",
                   {"--type-when", "text:Continue? Y/N", "y\\n", "--interrupt-when", flashing},
                   "",
                   0,
                   "-i -o inv.xml\n-u -f -o update.xml\n"};
    c.module_start = "told=; for s in INT TERM HUP; do trap \"[ -n \\\"\\$told\\\" ] || told=$s\" $s; done; "
                     "touch FLASHING; sleep 1.5; echo \"told ${told:-nothing}\" >> FINISHED";
    check_terminal({c});
    EXPECT_EQ(read_file_or_empty(scratch_ / "finished"), "told nothing\n");
}

// A terminal set to stop background writers (`stty tostop`), the package started by a shell with job control (its
// process group the terminal's foreground, and not orphaned: a background write there stops the writer): the
// package writes its progress dots while a plug-in holds the terminal, and never stops itself by doing so.
TEST_F(InteractiveUpdateOnATerminal, TerminalThatStopsBackgroundWritersNeverStopsTheRun) {
    TerminalCase c{"stty tostop", {"--type-when", "text:Continue? Y/N", "y\\n"}, "", 0,
                   "-i -o inv.xml\n-u -f -o update.xml\n"};
    c.pre_install = "sleep 2; ";
    // (Not the last command of the shell, which it would run in its own place rather than as a job.)
    c.through = {"/bin/bash", "-c", "stty tostop; set -m; \"$@\"; exit $?", "bash"};
    check_terminal({c});
}
