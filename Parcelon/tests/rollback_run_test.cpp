// What the USB NIC session, the framework rollback and the payload relocation write to the package's logs, seen
// after black-box runs of the probe with the controller scripted through the stand-ins. Each run serves a table
// of cases (see probe_rollback_ops.cpp); the log is split at the probe's "probe: " lines.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace zpkg_test;

namespace {

using Texts = std::vector<std::string>;

// The texts logged after the probe's line for `item`, up to its next line.
Texts section(const Texts& texts, const std::string& item) {
    // The match is on the whole line and the first hit wins, so an item must be unique within a
    // run; that is why the tests below use folder paths as items.
    auto it = std::find(texts.begin(), texts.end(), "probe: " + item);
    // A placeholder rather than an empty list: some cases expect no lines at all, and with an
    // empty result they would pass even if the probe had not reached them.
    if (it == texts.end()) return {"(no probe line for " + item + ")"};
    Texts found;
    for (++it; it != texts.end() && !it->starts_with("probe: "); ++it) found.push_back(*it);
    return found;
}

// The texts of a section that the steps under test write; the run's other lines (the generation query, the
// fix-up of the folder, the end of the run) are left out.
Texts own_lines(const Texts& texts) {
    // Matching is by prefix and case-sensitive, so "restore" and "Restoring" need an entry each,
    // while "UpdRollBack through" covers both spellings of the word after it. A log line that
    // starts with none of these is dropped silently: new texts in the steps under test need their
    // prefix here before a case can check them.
    static const char* const kPrefixes[] = {
        "UpdRollBack through", "Parsing PIEConfig.xml", "vector::", "move_payload_dir", "System is Tarsel Copying",
        "Copy the contents", "Moving the contents", "copy_dir", "begin_usbnic_session", "end_usbnic_session",
        "UsbNicStateGuard", "USBNIC", "restore", "Restoring", "checkRedfishModuleExists"};
    // The order of the log is kept, so comparing the result with an expected list also checks the
    // order of the steps.
    Texts found;
    for (const auto& t : texts)
        if (std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](const char* p) { return t.starts_with(p); }))
            found.push_back(t);
    return found;
}

// A run of the probe with the given variables, the identity bridge answering as a server of the given
// generation and the Redfish entry points' calls journalled in scratch/redfish.calls.
IsolatedResult probe_run(const ScratchDir& scratch, std::vector<std::string> env, bool tarsel) {
    // The generation holds for the whole run of the probe. Cases for both generations therefore
    // need two runs, as in the relocation test.
    write_file(scratch / "bridge.script", std::string("ipmi=1\ntarsel=") + (tarsel ? "1" : "0") + "\n");
    // The slash binds tighter than the plus, so the path is put together first and then appended
    // to the variable name.
    env.push_back("ZPKG_IDENTITY_BRIDGE_SCRIPT=" + scratch / "bridge.script");
    env.push_back("ZPKG_REDFISH_CALLS=" + scratch / "redfish.calls");
    PackageRun run;
    run.isolation.env = std::move(env);
    return run.run(scratch);
}

// Records its argument count and the list it found, then exits with the code in ./exit_code or kills itself.
constexpr const char* kStubRollback =
    "echo \"$#\" > args.txt\n"
    "cp UpdRollBack.lst seen.lst\n"
    "code=$(cat exit_code 2>/dev/null || echo 0)\n"
    "[ \"$code\" = kill ] && kill -KILL $$\n"
    "exit \"$code\"\n";

// The category is compared letter for letter, so the capital N matters; the "category in lower
// case" row below shows the refusal.
const std::string kNetworkWithRollback =
    "<LUCategory value=\"Network\"/><FMPWrappers><FMPWrapperInformation><Update supported=\"true\" "
    "rollback=\"true\"/></FMPWrapperInformation></FMPWrappers>";

void package_with(const std::string& folder, const std::string& children) {
    PackageXml package;
    package.extraRootChildren = children;
    write_package_xml(folder, package);
}

}  // namespace

// All cases share one run of the probe: the first loop lays out a folder and a controller script
// per case and strings the steps together, the second cuts the log apart again. The calls to the
// Redfish entry points are compared once, for the whole run.
TEST(UsbNicSessionRun, EachStateTheInterfaceIsFoundIn) {
    struct Case {
        const char* what;
        std::optional<std::string> config;  // config.xml bytes; none: no file
        std::string redfish;
        Texts lines;  // from the begin to the second end
        // Entry points expected in the journal for this case, in order and with repeats; empty
        // when the session must not touch the controller at all.
        Texts calls;
    };
    // A marker, not file content: the set-up loop compares against it first and creates a folder
    // named config.xml instead of writing a file.
    const std::string kFolderInstead = "(a folder)";
    const std::string usb_nic = utf16le_with_bom("<Config><Item>USB_NIC</Item></Config>");
    // The first end discards the session, so a second one only enters and leaves, without any
    // restore line. This holds for every case, including those where no session was opened.
    const Texts no_session_end = {"end_usbnic_session() entry", "end_usbnic_session() exit"};
    // One end restores twice: once explicitly and once when the guard is discarded. A successful
    // switch-off clears the changed flag, so the second attempt is skipped; after a failed one the
    // flag stays true, and usbnic_disable appears twice in the calls. With an unknown initial
    // state the flag stays false even though the enable worked, so the interface is left on. The
    // scripted 0xE000 is logged in decimal, as 57344. Without a readable config.xml that names
    // USB_NIC, no entry point is called.
    const Case cases[] = {
        {"found off, switched on and off again",
         usb_nic,
         "usbnic_status=0\n",
         {"begin_usbnic_session() entry", "UsbNicStateGuard::capture_usbnic_status initial usbnic status =0",
          "USBNIC disabled; enabling...", "USBNIC enabled successfully; will restore to disabled after Qulm.",
          "begin_usbnic_session() exit", "end_usbnic_session() entry", "restore() initial_status0, changed status =true",
          "Restoring USBNIC back to disabled...", "restore: usbnic_disable() rc=0",
          "restore() initial_status0, changed status =false", "restore skipped (no state change to undo).",
          "end_usbnic_session() exit"},
         {"usbnic_get_status", "usbnic_enable", "usbnic_disable"}},
        {"found on",
         usb_nic,
         "usbnic_status=1\n",
         {"begin_usbnic_session() entry", "UsbNicStateGuard::capture_usbnic_status initial usbnic status =1",
          "USBNIC already enabled; no action.", "begin_usbnic_session() exit", "end_usbnic_session() entry",
          "restore() initial_status1, changed status =false", "restore skipped (no state change to undo).",
          "restore() initial_status1, changed status =false", "restore skipped (no state change to undo).",
          "end_usbnic_session() exit"},
         {"usbnic_get_status"}},
        {"state unknown, left on",
         usb_nic,
         "usbnic_status=2\n",
         {"begin_usbnic_session() entry", "UsbNicStateGuard::capture_usbnic_status initial usbnic status =2",
          "USBNIC initial state unknown (raw=2); attempting enable...", "USBNIC enable (unknown initial) rc=0",
          "begin_usbnic_session() exit", "end_usbnic_session() entry",
          "restore() initial_status2, changed status =false", "restore skipped (no state change to undo).",
          "restore() initial_status2, changed status =false", "restore skipped (no state change to undo).",
          "end_usbnic_session() exit"},
         {"usbnic_get_status", "usbnic_enable"}},
        {"switch-on fails",
         usb_nic,
         "usbnic_status=0\nusbnic_enable_rc=0xE000\n",
         {"begin_usbnic_session() entry", "UsbNicStateGuard::capture_usbnic_status initial usbnic status =0",
          "USBNIC disabled; enabling...", "USBNIC enable failed rc=57344", "begin_usbnic_session() exit",
          "end_usbnic_session() entry", "restore() initial_status0, changed status =false",
          "restore skipped (no state change to undo).", "restore() initial_status0, changed status =false",
          "restore skipped (no state change to undo).", "end_usbnic_session() exit"},
         {"usbnic_get_status", "usbnic_enable"}},
        {"switch-off fails: the discard tries again",
         usb_nic,
         "usbnic_status=0\nusbnic_disable_rc=0xE000\n",
         {"begin_usbnic_session() entry", "UsbNicStateGuard::capture_usbnic_status initial usbnic status =0",
          "USBNIC disabled; enabling...", "USBNIC enabled successfully; will restore to disabled after Qulm.",
          "begin_usbnic_session() exit", "end_usbnic_session() entry", "restore() initial_status0, changed status =true",
          "Restoring USBNIC back to disabled...", "restore: usbnic_disable() rc=57344",
          "restore() initial_status0, changed status =true", "Restoring USBNIC back to disabled...",
          "restore: usbnic_disable() rc=57344", "end_usbnic_session() exit"},
         {"usbnic_get_status", "usbnic_enable", "usbnic_disable", "usbnic_disable"}},
        {"no config.xml",
         std::nullopt,
         "usbnic_status=0\n",
         {"begin_usbnic_session() entry", "checkRedfishModuleExists(): config.xml file not found -> return false",
          "end_usbnic_session() entry", "end_usbnic_session() exit"},
         {}},
        // A folder opens but cannot be read.
        {"config.xml that cannot be read",
         kFolderInstead,
         "usbnic_status=0\n",
         {"begin_usbnic_session() entry", "checkRedfishModuleExists(): failed to read/parse config.xml: Is a directory",
          "end_usbnic_session() entry", "end_usbnic_session() exit"},
         {}},
        {"config.xml without USB_NIC",
         utf16le_with_bom("<Config><Item>SOL</Item></Config>"),
         "usbnic_status=0\n",
         {"begin_usbnic_session() entry", "end_usbnic_session() entry", "end_usbnic_session() exit"},
         {}},
    };
    ScratchDir scratch;
    std::string steps;
    // Gathered across the cases in the order they run, because the journal is one file for the
    // whole run.
    Texts all_calls;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string folder = scratch.mkdir("case" + std::to_string(i));
        // An empty optional compares unequal to the marker and is false in the second test, so the
        // "no config.xml" case falls through both branches and its folder stays empty.
        if (c.config == kFolderInstead) scratch.mkdir("case" + std::to_string(i) + "/config.xml");
        else if (c.config) write_file(folder + "/config.xml", *c.config);
        // The controller script lies beside the case folder, not in it, so the folder holds
        // nothing but what the case is about.
        write_file(scratch / ("redfish" + std::to_string(i)), c.redfish);
        // Each case adds five steps, for example "cd:<folder>,redfish:<script>,begin,end,end",
        // with a comma in front from the second case on. The std::string is needed because two
        // character pointers cannot be added.
        steps += (i ? "," : "") + std::string("cd:") + folder + ",redfish:" + scratch / ("redfish" + std::to_string(i)) +
                 ",begin,end,end";
        all_calls.insert(all_calls.end(), c.calls.begin(), c.calls.end());
    }
    auto r = probe_run(scratch, {"ZPKG_PROBE_USBNIC=" + steps}, false);
    // Stops here on failure: after a probe that ended early, the comparisons below would only
    // report missing lines.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Texts texts = logged_texts(r);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = scratch / ("case" + std::to_string(i));
        // Between the probe's lines: begin, first end, second end (which finds no session).
        auto find_step = [&](size_t nth) {
            // The begin and end lines read the same in all cases, so the search starts at the cd
            // line, which carries the folder of this case. If that line is missing the result is
            // empty.
            auto it = std::find(texts.begin(), texts.end(), "probe: cd:" + folder);
            size_t seen = 0;
            Texts found;
            for (; it != texts.end(); ++it) {
                if (*it == "probe: begin" || *it == "probe: end") {
                    // The old count is compared before it is raised: 0 is the begin, 1 the first
                    // end, 2 the second end. A larger number would run on into the begin of the
                    // next case.
                    if (seen++ == nth) {
                        // This moves the outer loop's iterator too, which is harmless only because
                        // the function returns right after it.
                        for (++it; it != texts.end() && !it->starts_with("probe: "); ++it) found.push_back(*it);
                        return own_lines(found);
                    }
                }
            }
            return found;
        };
        // The begin and the first end are joined, since the expected lines of a case cover both as
        // one list.
        Texts lines = find_step(0);
        for (const auto& t : find_step(1)) lines.push_back(t);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(find_step(2), no_session_end);
    }
    // Checks that no extra call was made anywhere: a single surplus usbnic_disable in one case
    // would shift or lengthen the whole list.
    EXPECT_EQ(lines_of(read_file_or_empty(scratch / "redfish.calls")), all_calls);
}

// One run walks through all folders. Each case is judged by its log section and by the files the
// stub leaves, so a decision not to run is seen from both sides.
TEST(FrameworkRollbackRun, OlderServers) {
    struct Case {
        const char* what;
        std::optional<std::string> package;  // extra package.xml children; none: no package.xml
        const char* exit_code;                // of the stub; nullptr: exits 0
        // Puts an empty rollback_attempt.txt in the folder, the sign that the module has already
        // tried its own rollback.
        bool attempt_file = false;
        // Names the folder to the probe as staged. Only one folder can be passed, so at most one
        // row may set this.
        bool staged = false;
        Texts lines = {};
        // Whether the stub is expected to start, which is not the same as success: it is true for
        // the rows with exit 3 and with the kill as well.
        bool runs = false;
    };
    // The two lines logged before the executable starts, common to every row that runs it. The log
    // shows the entries as stored, whereas the list file has "./" in front of each. Texts are
    // compared letter for letter, spelling included.
    const Texts handed = {
        "UpdRollBack through framework: Module is NIC and rollback supported but not attempted by IE.",
        R"(UpdRollBack through framework: containt of lst file : ["payload/a.bin", "payload/sub/b.bin"])"};
    // The head is taken by value, so the shared lines stay unchanged for the next row.
    auto then = [](Texts head, const Texts& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Exit code 3 and a kill both end as 12 in the log; the kill adds a line with signal 9, which
    // is SIGKILL. The staged row also has an attempt file and a suitable package.xml, yet expects
    // no lines, which shows that the staged check comes before the other two. The package.xml
    // value "\x01" is a marker that the loop below replaces.
    const Case cases[] = {
        {"network module, rollback succeeds", kNetworkWithRollback, nullptr, false, false,
         then(handed, {"UpdRollBack through framework: Sucessful with exit code: 0"}), true},
        {"network module, rollback exits 3", kNetworkWithRollback, "3", false, false,
         then(handed, {"UpdRollBack through framework: Command Failed with exit Code:  12"}), true},
        {"network module, rollback killed", kNetworkWithRollback, "kill", false, false,
         then(handed, {"UpdRollBack through framework: Command ended by signal 9",
                       "UpdRollBack through framework: Command Failed with exit Code:  12"}),
         true},
        {"fibre channel module", "<LUCategory value=\"Fibre Channel\"/><FMPWrappers><FMPWrapperInformation>"
                                 "<Update rollback=\"true\"/></FMPWrapperInformation></FMPWrappers>",
         nullptr, false, false, then(handed, {"UpdRollBack through framework: Sucessful with exit code: 0"}), true},
        {"module rolled back itself", kNetworkWithRollback, nullptr, true, false,
         {"UpdRollBack through framework: UpdRollBack done by IE module, framework need not rollback."}},
        {"staged through Redfish", kNetworkWithRollback, nullptr, true, true, {}},
        {"no package.xml", std::nullopt, nullptr, false, false,
         {"UpdRollBack through Framework:  Package.xml is absent."}},
        {"package.xml that is not UTF-16", "\x01", nullptr, false, false,
         {"UpdRollBack through Framework: isRollbackSupported(): XML parsing error."}},
        {"category in lower case", "<LUCategory value=\"network\"/><FMPWrappers><FMPWrapperInformation>"
                                   "<Update rollback=\"true\"/></FMPWrapperInformation></FMPWrappers>",
         nullptr, false, false,
         {"UpdRollBack through Framework:  Module is NOT-NIC, hence framework not attempting rollback."}},
        {"network module without rollback", "<LUCategory value=\"Network\"/>", nullptr, false, false,
         {"UpdRollBack through Framework:  Rollback is not supported, hence not needed by framework."}},
    };
    ScratchDir scratch;
    std::string folders;
    std::string staged;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string folder = scratch.mkdir("case" + std::to_string(i));
        if (c.package && *c.package == "\x01") {
            // The byte order mark FF FE and then half of a two-byte unit, which no UTF-16 reader
            // can complete.
            write_file(folder + "/package.xml", std::string("\xff\xfe<", 3));  // an odd number of bytes
        } else if (c.package) {
            package_with(folder, *c.package);
        }
        // Placed in updaterollback/ and not in the folder itself, so a row can only run it after
        // it has been brought up one level.
        write_script(folder + "/updaterollback/UpdRollBack", kStubRollback);
        if (c.exit_code) write_file(folder + "/exit_code", c.exit_code);
        // Only the presence of the file counts, so it is left empty.
        if (c.attempt_file) write_file(folder + "/rollback_attempt.txt", "");
        if (c.staged) staged = folder;
        // Folders are joined with colons, while the payload files below are separated by
        // semicolons.
        folders += (i ? ":" : "") + folder;
    }
    auto r = probe_run(scratch,
                       {"ZPKG_PROBE_FRAMEWORK_ROLLBACK=" + folders, "ZPKG_PROBE_STAGED=" + staged,
                        "ZPKG_PROBE_PAYLOAD_FILES=payload/a.bin;payload/sub/b.bin"},
                       false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Texts texts = logged_texts(r);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = scratch / ("case" + std::to_string(i));
        const Texts lines = own_lines(section(texts, folder));
        EXPECT_EQ(lines, c.lines);
        // The stub writes args.txt as its first act, before it looks at its exit code, so the file
        // exists even when the stub then fails or kills itself.
        EXPECT_EQ(exists(folder + "/args.txt"), c.runs);
        if (c.runs) {
            // Started without arguments, with the list in its folder.
            EXPECT_EQ(read_file(folder + "/args.txt"), "0\n");
            // The copy was taken while the stub ran and the list is read after it ended. Together
            // they show that the list was complete before the start and is not removed afterwards.
            EXPECT_EQ(read_file(folder + "/seen.lst"), "./payload/a.bin\n./payload/sub/b.bin\n");
            EXPECT_EQ(read_file(folder + "/UpdRollBack.lst"), "./payload/a.bin\n./payload/sub/b.bin\n");
        } else {
            // A refusal comes before the list is written, so none may be left in the folder.
            EXPECT_FALSE(exists(folder + "/UpdRollBack.lst"));
        }
    }
    // The redirect to the staged road is decided before anything else: not even the executable moved up.
    EXPECT_FALSE(exists(staged + "/UpdRollBack"));
}

// On this generation PIEConfig.xml alone decides. The same run also starts the rollback directly
// in a folder without an executable, past the decision.
TEST(FrameworkRollbackRun, TarselServersAndAMissingExecutable) {
    const std::string required = "<PIEConfig><RedfishRollbackRequired>1</RedfishRollbackRequired></PIEConfig>";
    const std::string not_supported =
        "UpdRollBack through framework: Tarsel Redfish UpdRollBack is not supported, framework need not rollback.";
    const std::string supported =
        "UpdRollBack through framework: Tarsel Redfish UpdRollBack is supported, framework need to do rollback.";
    struct Case {
        const char* what;
        std::optional<std::string> pieconfig;
        // When false, the folder is passed in ZPKG_PROBE_NO_PAYLOAD_FILES, so that this case alone
        // has an empty list while the others share one payload file.
        bool payload_files;
        Texts lines;
        bool runs;
    };
    // A value of 0, a missing file and an unparsable one all end in the same refusal; only the
    // parsing line before it tells them apart. With the flag set but no payload files, the step
    // stops at the list and the executable is not started.
    const Case cases[] = {
        {"required", required, true,
         {"Parsing PIEConfig.xml Success", supported, "UpdRollBack through framework: Sucessful with exit code: 0"},
         true},
        {"not required", "<PIEConfig><RedfishRollbackRequired>0</RedfishRollbackRequired></PIEConfig>", true,
         {"Parsing PIEConfig.xml Success", not_supported}, false},
        {"no PIEConfig.xml", std::nullopt, true, {not_supported}, false},
        {"unparsable PIEConfig.xml", "<PIEConfig>", true,
         {"Parsing PIEConfig.xml Failed with error ()", not_supported}, false},
        {"required, no payload files", required, false,
         {"Parsing PIEConfig.xml Success", supported,
          "UpdRollBack through framework: UpdRollBack.lst file could not be created."},
         false},
    };
    ScratchDir scratch;
    std::string folders;
    std::string no_files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string folder = scratch.mkdir("case" + std::to_string(i));
        // Not looked at on these servers.
        package_with(folder, kNetworkWithRollback);
        if (c.pieconfig) write_file(folder + "/PIEConfig.xml", *c.pieconfig);
        // Here the stub already lies in the folder itself, with no updaterollback/ beside it, so
        // nothing has to be brought up first.
        write_script(folder + "/UpdRollBack", kStubRollback);
        if (!c.payload_files) no_files = folder;
        folders += (i ? ":" : "") + folder;
    }
    // Stays empty on purpose: there is no UpdRollBack to start.
    const std::string empty = scratch.mkdir("no-executable");
    auto r = probe_run(scratch,
                       {"ZPKG_PROBE_FRAMEWORK_ROLLBACK=" + folders, "ZPKG_PROBE_NO_PAYLOAD_FILES=" + no_files,
                        "ZPKG_PROBE_PAYLOAD_FILES=payload/image.bin", "ZPKG_PROBE_RUN_ROLLBACK=" + empty},
                       true);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Texts texts = logged_texts(r);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = scratch / ("case" + std::to_string(i));
        EXPECT_EQ(own_lines(section(texts, folder)), c.lines);
        EXPECT_EQ(exists(folder + "/args.txt"), c.runs);
        if (c.runs) {
            EXPECT_EQ(read_file(folder + "/seen.lst"), "./payload/image.bin\n");
        }
    }
    // The caller gets 12, the same code as for a rollback that ran and failed. The log line
    // checked next carries 35, so only the log tells a failed start from a failed run.
    EXPECT_NE(r.out.find("run_upd_rollback: 12\n"), std::string::npos) << r.out;
    EXPECT_EQ(own_lines(section(texts, empty)), Texts{"UpdRollBack through framework: Command Failed. Return Code:  35"});
}

// Older servers move the payload's contents up, Tarsel servers copy them. Both leave the files in
// the upper folder, and the difference shows in whether payload/ still has them.
TEST(PayloadRelocationRun, WhatEachServerDoesWithThePayloadFolder) {
    struct Case {
        const char* what;
        bool tarsel;
        const char* relocate;
        bool payload;
        // The file list as the probe prints it after the step. Relocation strips the leading
        // "payload/": "payload/image.bin" becomes "image.bin", and with relocation off the entry
        // stays as it was.
        std::string files;
        Texts lines;
    };
    // A missing payload folder is logged as unreadable but does not count as a failure: the probe
    // still reports failed=0 for that row.
    const Case cases[] = {
        {"relocation off", false, "0", true, R"(["payload/image.bin"])", {}},
        {"older server", false, "1", true, R"(["image.bin"])",
         {"vector::image.bin", "move_payload_dir() - Begin", "move_payload_dir() - End"}},
        {"older server, no payload folder", false, "1", false, "[]",
         {"move_payload_dir() - Begin", "move_payload_dir() - Failed to read the subdir content",
          "move_payload_dir() - End"}},
        {"Tarsel server", true, "1", true, R"(["image.bin"])",
         {"vector::image.bin", "System is Tarsel Copying the contents of the payload directory."}},
    };
    // Two runs, one per generation. Both loops inside skip the rows of the other generation but
    // keep the table index, so the folder names agree between set-up and checks.
    for (bool tarsel : {false, true}) {
        ScratchDir scratch;
        std::string items;
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].tarsel != tarsel) continue;
            const std::string folder = scratch.mkdir("case" + std::to_string(i));
            if (cases[i].payload) write_file(folder + "/payload/image.bin", "image");
            // The separator depends on whether an item was added, not on the index: the Tarsel row
            // is the fourth in the table, so testing i would put a semicolon in front of the first
            // item.
            items += (items.empty() ? "" : ";") + std::string(cases[i].relocate) + "@" + folder;
        }
        auto r = probe_run(scratch, {"ZPKG_PROBE_RELOCATE=" + items}, tarsel);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Texts texts = logged_texts(r);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            if (c.tarsel != tarsel) continue;
            SCOPED_TRACE(c.what);
            const std::string folder = scratch / ("case" + std::to_string(i));
            // Must be built exactly as in the set-up loop, since it is the key both for the line
            // on standard output and for the log section.
            const std::string item = std::string(c.relocate) + "@" + folder;
            EXPECT_NE(r.out.find(item + ": failed=0 files=" + c.files + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(own_lines(section(texts, item)), c.lines);
            const bool relocated = std::string(c.relocate) == "1";
            // The original stays when nothing is relocated or when the server copies; it goes only
            // where an older server moves it.
            EXPECT_EQ(exists(folder + "/payload/image.bin"), c.payload && (tarsel || !relocated));
            EXPECT_EQ(exists(folder + "/image.bin"), c.payload && relocated);
        }
    }
}

// The payload brings a sub folder whose file already exists at the target, so the move of that
// folder must be refused rather than overwrite it.
TEST(PayloadRelocationRun, AFileInTheWayStopsTheMove) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("extract");
    write_file(folder + "/payload/sub/x.bin", "new");
    write_file(folder + "/sub/x.bin", "old");
    auto r = probe_run(scratch, {"ZPKG_PROBE_RELOCATE=1@" + folder}, false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The list has lost its "payload/" prefix although the move failed, so the failure flag is the
    // only sign that the entries were not brought up.
    EXPECT_NE(r.out.find("1@" + folder + R"(: failed=1 files=["sub/x.bin"])"), std::string::npos) << r.out;
    // The expected list stands in parentheses because the preprocessor would otherwise split the
    // braces at their commas into further macro arguments.
    EXPECT_EQ(own_lines(section(logged_texts(r), "1@" + folder)),
              (Texts{"vector::sub/x.bin", "move_payload_dir() - Begin",
                     "move_payload_dir() - Moving " + folder + "/payload/sub",
                     "move_payload_dir() - Move subdir from " + folder + "/payload/sub to " + folder +
                         " failed. Error code is:Path \"" + folder + "/sub/x.bin\" exists",
                     "move_payload_dir() - End", "Moving the contents of the payload directory failed."}));
    EXPECT_EQ(read_file(folder + "/sub/x.bin"), "old");
    // The payload folder is removed after the failed move too, so what remains in the extraction
    // folder is the older file.
    EXPECT_FALSE(exists(folder + "/payload"));
}
