// The Execution action's module road, run in-process against a fake device module in an extraction folder.
#include "yrsa_action_invoker/execution_action.h"

#include "test_support/fs_helpers.h"
#include "test_support/main_process/as_main_process.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/tests/action_folder.h"
#include "yrsa_action_invoker/update_result_reader.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <optional>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Lines = std::vector<std::string>;

using zpkg_test::kPqcImage;

PackageXml package(bool pqc) {
    PackageXml p;
    DeviceXml device("0");
    device.display("Ent NVMe E3.s 1.6TB").pci({"A826", "221C", "144D", "1F2E"});
    if (pqc) device.child(kPqcImage);
    p.devices.push_back(device);
    return p;
}

ExecutionOutcome run_update(ExecutionActionContext& context, const ActionFolder& folder, bool forced = false) {
    return execute_update(context, forced, folder.path(), {}, "FRMW");
}

const std::string kSummaryOk = "Return code: 30\t,IE Exit code: exit status: 0\tResultant String: ";

class ExecutionAction : public testing::Test {
protected:
    void SetUp() override { reset_redfish(); }
};

}  // namespace

TEST_F(ExecutionAction, ForceChoosesTheCommandLineAndTheModuleWritesItsDocument) {
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "not forced");
        ActionFolder folder;
        write_package_xml(folder.path(), package(false));
        folder.fake_module(device_test::kSampleUpdate);
        ExecutionActionContext context;
        ExecutionOutcome outcome = run_update(context, folder, forced);
        EXPECT_EQ(folder.module_starts(), Lines{forced ? "-u -f -o update.xml" : "-u -o update.xml"});
        EXPECT_EQ(outcome, (ExecutionOutcome{kSummaryOk, "update.xml", 0}));
        EXPECT_EQ(context.execution_status, 30u);
        EXPECT_EQ(read_file(folder / "update.xml"), device_test::kSampleUpdate);
        EXPECT_FALSE(exists(folder / "Output.xml"));
        EXPECT_TRUE(redfish_calls().empty());
    }
}

TEST_F(ExecutionAction, RedirectionInTheCommandGoesToTheOutputFile) {
    struct Case {
        const char* command;
        const char* args;  // what the module was started with
    };
    const Case cases[] = {
        {"Drivesmith -u > result.xml", "-u"},
        // ">" is tried first, so ">>" is cut at its first ">".
        {"Drivesmith -u -v >> result.xml", "-u -v"},
        {"Drivesmith -u | tee result.xml", "-u"},
    };
    const std::string printed = "<SVMExecution lang=\"en\"></SVMExecution>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml", pieconfig_with("Drivesmith -i", "inv.xml", c.command, "result.xml"));
        folder.fake_module("", printed);
        ExecutionActionContext context;
        ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(folder.module_starts(), Lines{c.args});
        EXPECT_EQ(read_file(folder / "result.xml"), printed);
        EXPECT_EQ(outcome, (ExecutionOutcome{kSummaryOk + printed, "result.xml", 0}));
    }

    // A module that prints nothing leaves no file behind, and no document: said, with how it ended.
    ActionFolder folder;
    write_file(folder / "PIEConfig.xml", pieconfig_with("Drivesmith -i", "inv.xml", "Drivesmith -u > r.xml", "r.xml"));
    folder.fake_module("");
    ExecutionActionContext context;
    EXPECT_EQ(run_update(context, folder),
              (ExecutionOutcome{kSummaryOk, "r.xml", 0, false,
                                "the device module left no result document: exit status: 0"}));
    EXPECT_FALSE(exists(folder / "r.xml"));
}

TEST_F(ExecutionAction, PassThroughAndInstallPathRunsAnswerThroughOutputXml) {
    // What a completed run that printed nothing leaves, byte for byte.
    const std::string substitute =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMExecution lang=\"en\"><SPStatus result = \"true\">"
        "<Message id=\"0\">\"Update Execution: Return code: 30\t,IE Exit code: exit status: 0\tResultant String: "
        "\"</Message></SPStatus></SVMExecution>";
    const std::string printed = "<SVMExecution lang=\"en\"><SPStatus result = \"true\"/></SVMExecution>";
    struct Case {
        const char* what;
        std::string passthrough;
        std::string install_path;
        std::string stdout_text;
        const char* args;
        std::string document;
    };
    const Case cases[] = {
        {"pass-through printing nothing", "-u -o pt.xml", "", "", "-u -o pt.xml", substitute},
        {"pass-through printing its document", "-u", "", printed, "-u", printed},
        {"install path", "", "Drivesmith -u -o update.xml --path=/opt/fw", "", "-u -o update.xml --path=/opt/fw",
         substitute},
        // The pass-through wins over the install-path command.
        {"both", "-u -x", "Drivesmith -u --path=/opt/fw", "", "-u -x", substitute},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml",
                   pieconfig_with("Drivesmith -i -o inv.xml", "inv.xml", "Drivesmith -u -o update.xml", "update.xml"));
        folder.fake_module(device_test::kSampleUpdate, c.stdout_text);
        ExecutionActionContext context;
        context.passthrough_command = c.passthrough;
        context.install_path_command = c.install_path;
        ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(folder.module_starts(), Lines{c.args});
        EXPECT_EQ(outcome, (ExecutionOutcome{c.document, "Output.xml", 0}));
        EXPECT_EQ(read_file(folder / "Output.xml"), c.document);
        // The document also replaces the plug-in's own output file.
        EXPECT_EQ(read_file(folder / "update.xml"), c.document);
    }
}

// Where the module's standard output is the result document, the logs keep only its start and end, but every file
// it goes to gets it whole, byte for byte, and reads as the update result it is.
TEST_F(ExecutionAction, ResultDocumentLargerThanTheLogBoundReachesItsFilesWhole) {
    struct Case {
        const char* what;
        std::string command;  // the plug-in's, with its output file result.xml
        std::string passthrough;
        std::string install_path;
        std::vector<std::string> files;  // every file that gets the document
    };
    const Case cases[] = {
        {"to a file", "Drivesmith -u > result.xml", "", "", {"result.xml"}},
        {"appended to a file", "Drivesmith -u >> result.xml", "", "", {"result.xml"}},
        {"through a pipe", "Drivesmith -u | tee result.xml", "", "", {"result.xml"}},
        {"passed through", "Drivesmith -u -o result.xml", "-u", "", {"Output.xml", "result.xml"}},
        {"install path", "Drivesmith -u -o result.xml", "", "Drivesmith -u --path=/opt/fw",
         {"Output.xml", "result.xml"}},
    };
    const std::string printed = padded_document(device_test::kSampleUpdate, 2 * kModuleOutputKept + (256 << 10));
    ASSERT_GT(printed.size(), 2 * kModuleOutputKept + 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml", pieconfig_with("Drivesmith -i", "inv.xml", c.command, "result.xml"));
        write_file(folder / "unpadded.xml", device_test::kSampleUpdate);
        folder.fake_module("", printed);
        ExecutionActionContext context;
        context.passthrough_command = c.passthrough;
        context.install_path_command = c.install_path;
        ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.result_file, c.files.front());
        EXPECT_EQ(context.execution_status, 30u);
        for (const std::string& file : c.files) {
            SCOPED_TRACE(file);
            const std::string written = read_file(folder / file);
            EXPECT_EQ(written.size(), printed.size());
            EXPECT_TRUE(written == printed);  // not printed in full when they differ
        }
        DocumentLoad<UpdateResultModel> load = load_update_xml(folder / outcome.result_file);
        ASSERT_TRUE(load.ok()) << load.error;
        EXPECT_EQ(load.model, load_update_xml(folder / "unpadded.xml").model);
        EXPECT_FALSE(load.model.ended_in_fault);
        // The summary goes into the logs: the start and the end only.
        EXPECT_NE(outcome.summary.find(" bytes left out ...]"), std::string::npos);
        EXPECT_LT(outcome.summary.size(), 2 * kModuleOutputKept + 1024);
    }
}

// A result document that cannot be kept whole (a full disk) leaves its files empty rather than holding its start,
// which names the drives it updated as the whole document would; the outcome says why, in the system's words and
// with the folder, whether the module's output could not be kept as it came or the file could not take it.
TEST_F(ExecutionAction, ResultThatCannotBeKeptWholeLeavesItsFilesEmptyAndSaysWhy) {
    struct Case {
        const char* what;
        unsigned long file_size_limit;
        std::string passthrough;
        std::vector<std::string> files;  // every file that would get the document
    };
    // Every byte that is not UTF-8 becomes three in the file: the module's output fits where the file cannot.
    const std::string printed = device_test::kSampleUpdate + "<!--" + std::string(600000, '\xff') + "-->";
    const Case cases[] = {
        {"the result file cannot take it", 1 << 20, "", {"result.xml"}},
        {"the output cannot be kept as it comes", 256 << 10, "", {"result.xml"}},
        {"passed through, the result files cannot take it", 1 << 20, "-u", {"Output.xml", "result.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml",
                   pieconfig_with("Drivesmith -i", "inv.xml", "Drivesmith -u > result.xml", "result.xml"));
        folder.fake_module("", printed);
        ExecutionActionContext context;
        context.passthrough_command = c.passthrough;
        ExecutionOutcome outcome;
        {
            FileSizeLimit limit(c.file_size_limit);
            outcome = run_update(context, folder);
        }
        EXPECT_EQ(outcome.result_file, c.files.front());
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.result_not_kept,
                  "the device module's result could not be kept: File too large (in " + folder.path() + ")");
        for (const std::string& file : c.files) EXPECT_EQ(read_file(folder / file), "") << file;
    }
}

// The copies of a kept document into its result files are bounded as the document is: each byte that is not UTF-8
// becomes three in them, and a document whose copy would pass the bound counts as lost rather than fill the folder
// with thrice its size (here one whose copy would be two bytes past the bound). Its files are left empty.
TEST_F(ExecutionAction, CopyOfAKeptDocumentIsBoundedAsTheDocumentIs) {
    ActionFolder folder;
    write_file(folder / "PIEConfig.xml",
               pieconfig_with("Drivesmith -i -o inv.xml", "inv.xml", "Drivesmith -u > result.xml", "result.xml"));
    const size_t invalid_bytes = kModuleDocumentLimit / 3 + 1;
    write_script(folder / "Drivesmith", "head -c " + std::to_string(invalid_bytes) + " /dev/zero | tr '\\0' '\\377'\n");
    ExecutionActionContext context;
    ExecutionOutcome outcome = run_update(context, folder);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.result_not_kept,
              "the device module's result could not be kept: the module's document is more than 64 MiB, the most kept "
              "of a result document, once its bytes that are not UTF-8 are replaced");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "result.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(ExecutionAction, SelectiveUpdateArgumentEndsTheCommandLine) {
    ActionFolder folder;
    folder.fake_module(device_test::kSampleUpdate);
    ExecutionActionContext context;
    context.selective_update_argument = "-s 144d:a826";
    EXPECT_EQ(run_update(context, folder, true).exit_code, 0);
    EXPECT_EQ(folder.module_starts(), Lines{"-u -f -o update.xml -s 144d:a826"});
}

// A module killed at its time-out did not finish its update, whatever it wrote, and the outcome says so. Passed
// through, what it printed before is its result document all the same (it may name drives it flashed): it is written
// out as Output.xml; one that printed nothing leaves no document (the run summary's stands only for a module that
// completed).
TEST_F(ExecutionAction, ModuleKilledAtItsTimeOutHasNotFinishedAndWhatItPrintedIsKept) {
    struct Case {
        const char* what;
        std::string passthrough;
        std::string printed;
        const char* result_file;
    };
    const Case cases[] = {
        {"writing its own document", "", "", "update.xml"},
        {"passed through, printing its document", "-u", device_test::kSampleUpdate, "Output.xml"},
        {"passed through, printing nothing", "-u", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml", pieconfig_with("Drivesmith -i -o inv.xml", "inv.xml",
                                                            "Drivesmith -u -o update.xml", "update.xml", 1));
        write_file(folder / "printed", c.printed);
        write_file(folder / "document", device_test::kSampleUpdate);
        write_script(folder / "Drivesmith", "cat printed; [ \"$2\" = -o ] && cp document \"$3\"; exec sleep 30\n");
        ExecutionActionContext context;
        context.passthrough_command = c.passthrough;
        ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(context.execution_status, 31u);
        EXPECT_TRUE(outcome.ended_by_signal);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.summary, "");
        EXPECT_EQ(outcome.result_file, c.result_file);
        EXPECT_EQ(read_file_or_empty(folder / "Output.xml"), c.printed);
        if (!c.passthrough.empty()) {
            EXPECT_EQ(read_file_or_empty(folder / "update.xml"), c.printed);
        }
    }
}

TEST_F(ExecutionAction, ModuleThatDoesNotEndWell) {
    struct Case {
        const char* what;
        int exit_code;  // of the fake module; negative: the signal it dies of
        ExecutionOutcome expected;
    };
    // Whatever its document says, a module whose own end is a failure has not finished the update; one that asks for
    // a virtual AC power cycle has.
    const Case cases[] = {
        {"exit 3",
         3,
         {"Return code: 30\t,IE Exit code: exit status: 3\tResultant String: ", "update.xml", 3, false, "", true}},
        {"killed",
         -9,
         {"Return code: 30\t,IE Exit code: signal: 9 (SIGKILL)\tResultant String: ", "update.xml", 1, true, "",
          true}},
        {"virtual AC power cycle requested", 88,
         {"Return code: 30\t,IE Exit code: exit status: 88\tResultant String: ", "update.xml", 88}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        folder.fake_module(device_test::kSampleUpdate, "", c.exit_code);
        ExecutionActionContext context;
        EXPECT_EQ(run_update(context, folder), c.expected);
        EXPECT_EQ(context.execution_status, 30u);
    }

    // Not started: no module in the folder.
    {
        ActionFolder folder;
        ExecutionActionContext context;
        EXPECT_EQ(run_update(context, folder), (ExecutionOutcome{"", "update.xml", 1}));
        EXPECT_EQ(context.execution_status, 35u);
    }
    // Timed out: a plug-in time-out of 0 ends a module still running at the first check.
    {
        ActionFolder folder;
        write_file(folder / "PIEConfig.xml",
                   pieconfig_with("Drivesmith -i", "inv.xml", "Drivesmith -u -o update.xml", "update.xml", 0));
        write_script(folder / "Drivesmith", "exec sleep 60\n");
        ExecutionActionContext context;
        EXPECT_EQ(run_update(context, folder),
                  (ExecutionOutcome{"", "update.xml", 1, true,
                                    "the device module left no result document: it did not end within its time-out",
                                    true}));
        EXPECT_EQ(context.execution_status, 31u);
    }
}

// However a start script runs the module (in the background, under setsid, under timeout), the module's own end
// decides whether it finished the update, as a module started directly would: one that crashed after its document
// (in its uninstall, a library's unload) has not, and its document's drives are reported as a failed update's.
TEST_F(ExecutionAction, AModulesOwnEndDecidesHoweverAStartScriptRunsIt) {
    struct Case {
        const char* name;
        const char* start;
        bool ended_by_signal;
        int exit_code;
    };
    const Case cases[] = {
        {"in the background", "./module \"$@\" & exit 0\n", true, 1},
        {"under setsid", "exec setsid ./module \"$@\"\n", true, 1},
        {"under timeout", "timeout 60 ./module \"$@\"; exit $?\n", false, 128 + SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionFolder folder;
        write_file(folder / "document", device_test::kSampleUpdate);
        write_script(folder / "module",
                     as_the_module(once_the_package_watches() + "cp document \"$3\"\n" + ending_on("SEGV")));
        write_script(folder / "Drivesmith", c.start);
        ExecutionActionContext context;
        const ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(context.execution_status, 30u);
        EXPECT_EQ(outcome.ended_by_signal, c.ended_by_signal);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_TRUE(outcome.module_failed);
        EXPECT_EQ(outcome.result_not_kept, "");
        EXPECT_EQ(read_file(folder / "update.xml"), device_test::kSampleUpdate);
    }
}

// A module that could not write its document says why on its standard error and exits 1: its last line there is the
// cause the outcome names (with drives maybe updated, what the module did is not known). One that a signal ended said
// nothing of its end: what ended it is the cause, not a line it or a helper wrote before.
TEST_F(ExecutionAction, ModuleThatWroteNoDocumentIsNamedByItsOwnWordsOrByWhatEndedIt) {
    struct Case {
        const char* what;
        const char* ending;
        const char* cause;
    };
    const Case cases[] = {
        {"exits in its own words",
         "echo 'Drivesmith: the result document could not be written: update.xml: No space left on device' >&2\nexit "
         "1\n",
         "Drivesmith: the result document could not be written: update.xml: No space left on device"},
        {"killed", "kill -9 $$\n", "signal: 9 (SIGKILL)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        write_script(folder / "Drivesmith", std::string("echo 'flashing nvme0' >&2\n") + c.ending);
        ExecutionActionContext context;
        const ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.result_not_kept, std::string("the device module left no result document: ") + c.cause);
    }
}

// A module of the update that is gone without its normal end crashed, whoever reaped it (ModuleRunResult::module_crash,
// from its record): the update failed whatever its document says, on every road, and its exit code is never a
// finished update's. The drives its record names as having taken their image go on to the report, which names them
// where no document does; a crash before its document is the cause of the document's want. A module that ended on
// its own keeps today's judgement.
TEST_F(ExecutionAction, ACrashedModuleFailsTheUpdateAndTheDrivesItsRecordNamesGoToTheReport) {
    const std::vector<sysio::RecordedDrive> nvme0 = {
        {"Ent NVMe E3.s 1.6TB", "MODEL 1600", "2.0.1", sysio::RecordedDrive::Reset::Reboot}};
    const std::string helper_line = "qulmtulseninstall.sh: component installed\n";
    struct Case {
        const char* what;
        int wait_status;
        std::string crash;
        bool writes_document;  // else its output is its document
        bool document;         // its document is in place
        bool output_lost;      // its output, its document, could not be kept
        uint8_t exit_code;
        bool module_failed;
        std::string result_not_kept;
    };
    const Case cases[] = {
        {"crashed in its uninstall, reaped by its start script", sysio::kUnreadWaitStatus,
         "its end status could not be read", true, true, false, 1, true, ""},
        {"crashed under a start script that exited 0", 0, "signal: 11 (SIGSEGV)", true, true, false, 1, true, ""},
        {"crashed before its document", SIGABRT, "signal: 6 (SIGABRT)", true, false, false, 1, true,
         "the device module left no result document: signal: 6 (SIGABRT)"},
        {"crashed, reaped by its start script, before its document", sysio::kUnreadWaitStatus,
         "its end status could not be read", true, false, false, 1, true,
         "the device module left no result document: its end status could not be read"},
        {"passed through, crashed after printing its document", 0, "signal: 11 (SIGSEGV)", false, true, false, 1,
         true, ""},
        {"passed through, crashed with its output lost", sysio::kUnreadWaitStatus, "its end status could not be read",
         false, false, true, 1, true, "the device module's result could not be kept: File too large (in /x)"},
        {"ended on its own with its document", 0, "", true, true, false, 0, false, ""},
        // Stopped: an interrupted update, whose report names the drives of its record before the stop.
        {"ended on the stop before its document", SIGTERM, "", true, false, false, 1, false, ""},
        {"killed by a stop before it could record its end", SIGTERM, "signal: 15 (SIGTERM)", true, false, false, 1,
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        if (c.document) write_file(folder / "update.xml", device_test::kSampleUpdate);
        ModuleRunResult run;
        run.status = ModuleRunStatus::Completed;
        run.wait_status = c.wait_status;
        run.module_crash = c.crash;
        run.module_known = true;
        run.stderr_bytes = helper_line;
        run.recorded_drives = nvme0;
        const DocumentLoss loss = c.output_lost ? write_failure(EFBIG, "/x") : DocumentLoss{};
        ExecutionOutcome outcome;
        outcome.result_file = "update.xml";
        outcome.exit_code = static_cast<uint8_t>(normal_exit_code(run.wait_status).value_or(1));
        judge_update_run(run, c.writes_document, folder / "update.xml", loss, outcome);
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.module_failed, c.module_failed);
        EXPECT_EQ(outcome.result_not_kept, c.result_not_kept);
        EXPECT_EQ(outcome.recorded_drives, nvme0);
    }
}

TEST_F(ExecutionAction, NothingRunsWithoutConfigurationOrCommand) {
    {
        ActionFolder folder;
        ::unlink((folder / "PIEConfig.xml").c_str());
        folder.fake_module(device_test::kSampleUpdate);
        ExecutionActionContext context;
        EXPECT_EQ(run_update(context, folder), (ExecutionOutcome{"", "", 1}));
        EXPECT_TRUE(folder.module_starts().empty());
        EXPECT_EQ(context.execution_status, 0u);
    }
    {
        ActionFolder folder;
        // An Execution plug-in without command lines.
        write_file(folder / "PIEConfig.xml", "<PIEConfig><Plugins><Plugin description=\"Execution\" timeout=\"60\">"
                                             "<Startfile>Drivesmith</Startfile></Plugin></Plugins></PIEConfig>");
        folder.fake_module(device_test::kSampleUpdate);
        ExecutionActionContext context;
        EXPECT_EQ(run_update(context, folder), (ExecutionOutcome{"", "", 1}));
        EXPECT_TRUE(folder.module_starts().empty());
    }
}

TEST_F(ExecutionAction, PostQuantumPackagesAreStagedUnlessConfigXmlNamesUsbNic) {
    struct Case {
        const char* what;
        bool pqc;
        std::optional<std::string> config;  // config.xml bytes
        bool module_runs;
    };
    const Case cases[] = {
        {"pqc, no config.xml", true, std::nullopt, false},
        {"pqc, config.xml without USB_NIC", true, utf16le_with_bom("<Config><Item>SOL</Item></Config>"), false},
        {"pqc, usb_nic in lower case", true, utf16le_with_bom("<Config><Item>usb_nic</Item></Config>"), true},
        {"pqc, USB_NIC big-endian", true, utf16be_with_bom("<Config>USB_NIC</Config>"), true},
        {"no pqc, no config.xml", false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_redfish();
        ActionFolder folder;
        write_package_xml(folder.path(), package(c.pqc));
        write_file(folder / "package.xml.sign", "signature");
        write_file(folder / "payload/fw.bin", "firmware");
        if (c.config) write_file(folder / "config.xml", *c.config);
        folder.fake_module(device_test::kSampleUpdate);
        ExecutionActionContext context;
        ExecutionOutcome outcome = run_update(context, folder);
        EXPECT_EQ(folder.module_starts().size(), c.module_runs ? 1u : 0u);
        EXPECT_EQ(redfish_calls().empty(), c.module_runs);
        EXPECT_EQ(outcome.summary, c.module_runs ? kSummaryOk : "Redfish Staging Return code: 0");
        EXPECT_EQ(outcome.result_file, "update.xml");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(context.execution_status, 30u);
        // The test read the package into the context copy.
        ASSERT_EQ(context.package.devices.size(), 1u);
        EXPECT_EQ(context.package.devices[0].pqc_validation_required, c.pqc);
    }
}

TEST_F(ExecutionAction, UnreadablePackageKeepsTheContextPackage) {
    ActionFolder folder;
    ExecutionActionContext context;
    context.package.release_id = "KEPT";
    context.package.devices.resize(1);
    context.package.devices[0].pqc_validation_required = true;
    EXPECT_TRUE(is_pqc_validation_required(context, folder.path()));
    EXPECT_EQ(context.package.release_id, "KEPT");

    write_package_xml(folder.path(), package(false));
    EXPECT_FALSE(is_pqc_validation_required(context, folder.path()));
    EXPECT_EQ(context.package.release_id, "K7P2M");
}
