// The Inventory action run in-process against a fake device module: the verdict, the run status and sp_inv.xml.
#include "yrsa_action_invoker/inventory_action.h"

#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"
#include "test_support/main_process/as_main_process.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_action_invoker/module_runner.h"
#include "yrsa_action_invoker/tests/action_folder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>

#include <functional>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Lines = std::vector<std::string>;

const std::string kEnd = "</SVMInventory>";
const std::string kDebian = R"(<OperatingSystem osVendor="Debian" osArch="64-bit" osMajorVersion="12.0.0" )"
                            R"(majorVersion="12" minorVersion="0" spMajorVersion="0" spMinorVersion="0"/>)";
const std::string kBios = R"(<Device componentID="159" display="BIOS"><Display>"BIOS"</Display>)"
                          R"(<Application componentType="BIOS" version="2.19.1" display="BIOS" )"
                          R"(impactsTPMmeasurements="TRUE" /></Device>)";
const std::string kSummary = "Return code: 30\tExit code: exit status: 0";

// The text with `fragment` inserted before its closing root tag.
std::string inserted(const std::string& text, const std::string& fragment) {
    std::string out = text;
    out.insert(out.rfind(kEnd), fragment);
    return out;
}

// One attribute read back by xmllint's own XPath.
std::string xpath(const std::string& file, const std::string& expression) {
    auto r = sysio::spawn({"xmllint", "--nonet", "--xpath", expression, file});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string value = r.out;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// An extraction folder with the shipped configuration, a firmware package, a Debian 12 host on x86_64 and an
// SMBIOS table with BIOS 2.19.1 on system 0A6B.
class InventoryAction : public testing::Test {
protected:
    void SetUp() override {
        reset_identity_bridge();
        IdentityBridgeScript script;
        script.smbios = {{"BiosVersion", "2.19.1"}, {"SystemId", "0A6B"}};
        set_identity_bridge_script(script);
        folder_.host("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n");
        package("FRMW");
    }

    void package(const std::string& kind) {
        PackageXml p;
        p.componentType = kind;
        write_package_xml(folder_.path(), p);
    }

    InventoryOutcome run() { return execute_inventory(context_, folder_.path()); }
    std::string sp_inv() { return read_file(folder_ / "sp_inv.xml"); }

    ActionFolder folder_;
    InventoryActionContext context_;
};

}  // namespace

TEST_F(InventoryAction, TwoDrivesGetTheOperatingSystemAndTheBios) {
    struct Case {
        const char* os_release;
        std::string os_fragment;
        const char* major;  // as the inventory reader takes it from sp_inv.xml
        const char* minor;
    };
    const Case cases[] = {
        {"ID=debian\nVERSION_ID=12\n", kDebian, "12", "0"},
        {"ID=\"rocky\"\nVERSION_ID=\"8.6\"\n",
         R"(<OperatingSystem osVendor="Rocky Linux" osArch="64-bit" osMajorVersion="8.6.0" majorVersion="8" )"
         R"(minorVersion="6" spMajorVersion="0" spMinorVersion="0"/>)",
         "8", "6"},
        {"ID=arch\n",
         R"(<OperatingSystem osVendor="Arch Linux" osArch="64-bit" osMajorVersion="Rolling Release" majorVersion="" )"
         R"(minorVersion="" spMajorVersion="0" spMinorVersion="0"/>)",
         "", ""},
    };
    const std::string inventory = two_drive_inventory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os_release);
        folder_.host(c.os_release);
        ::unlink((folder_ / "module.args").c_str());
        folder_.fake_module(inventory);
        context_ = InventoryActionContext{};
        EXPECT_EQ(run(), (InventoryOutcome{kSummary, 0}));
        EXPECT_EQ(context_.inventory_status, 30u);
        EXPECT_EQ(folder_.module_starts(), Lines{"-i -o inv.xml"});
        EXPECT_EQ(read_file(folder_ / "inv.xml"), inventory);
        EXPECT_EQ(sp_inv(), inserted(inventory, c.os_fragment + kBios));

        std::string complaint;
        EXPECT_TRUE(xmllint_accepts(folder_ / "sp_inv.xml", &complaint)) << complaint;
        auto load = read_inventory_xml(folder_ / "sp_inv.xml");
        ASSERT_TRUE(load.ok());
        ASSERT_EQ(load.model.devices.size(), 3u);
        const InventoryDevice& bios = load.model.devices[2];
        EXPECT_EQ(bios.component_id, 159u);
        ASSERT_EQ(bios.applications.size(), 1u);
        EXPECT_EQ(bios.applications[0].version, "2.19.1");
        // "TRUE" is not the reader's "true".
        EXPECT_FALSE(bios.applications[0].impacts_tpm_measurements);
        ASSERT_EQ(load.model.operating_systems.size(), 1u);
        const OperatingSystemInfo& os = load.model.operating_systems[0];
        EXPECT_EQ(os.os_arch, "64-bit");
        // Where the validation compares the package's entries.
        EXPECT_EQ(os.major_version, c.major);
        EXPECT_EQ(os.minor_version, c.minor);
        EXPECT_EQ(os.sp_major_version, "0");
        EXPECT_EQ(os.sp_minor_version, "0");
    }
}

TEST_F(InventoryAction, NoDrivesFailsAFirmwarePackageButNotABiosPackage) {
    const std::string empty = device_test::kEmptyInventory;
    const std::string with_system = inserted(empty, R"(<System systemID="0A6B"></System>)");
    struct Case {
        const char* kind;  // nullptr: no package.xml
        InventoryOutcome outcome;
        uint32_t status;
        std::string sp_inv;
    };
    const Case cases[] = {
        {"FRMW", {"", 1}, 1, with_system},
        {"DRVR", {"", 1}, 1, with_system},
        {nullptr, {"", 1}, 1, with_system},
        // The operating-system fragment rebuilds the file from inv.xml, so the System fragment goes.
        {"BIOS", {kSummary, 0}, 30, inserted(empty, kDebian + kBios)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind ? c.kind : "no package.xml");
        if (c.kind) package(c.kind);
        else ::unlink((folder_ / "package.xml").c_str());
        ::unlink((folder_ / "sp_inv.xml").c_str());
        folder_.fake_module(empty);
        context_ = InventoryActionContext{};
        EXPECT_EQ(run(), c.outcome);
        EXPECT_EQ(context_.inventory_status, c.status);
        EXPECT_EQ(sp_inv(), c.sp_inv);
    }
}

TEST_F(InventoryAction, FailedDriveRecordFailsTheInventoryWithItsMessage) {
    folder_.fake_module(device_test::kSampleInventory);
    EXPECT_EQ(run(), (InventoryOutcome{"failure text of the record", 1}));
    EXPECT_EQ(context_.inventory_status, 1u);
    EXPECT_FALSE(exists(folder_ / "sp_inv.xml"));
}

TEST_F(InventoryAction, WhatTheModuleDocumentAlreadyHoldsIsNotAddedAgain) {
    const std::string inventory = two_drive_inventory();
    const std::string module_os = R"(<OperatingSystem osVendor="Module" osArch="x" osMajorVersion="1"/>)";
    const std::string bios_app = R"(<Device componentID="159" display="BIOS"><Application componentType="BIOS" )"
                                 R"(version="1.0" display="BIOS"/></Device>)";
    struct Case {
        const char* what;
        std::string document;
        std::string sp_inv;
    };
    const Case cases[] = {
        // Validation still finds sp_inv.xml, with the BIOS added.
        {"operating system present", inserted(inventory, module_os), inserted(inventory, module_os + kBios)},
        {"BIOS present", inserted(inventory, bios_app), inserted(inventory, bios_app + kDebian)},
        {"both present", inserted(inventory, module_os + bios_app), inserted(inventory, module_os + bios_app)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((folder_ / "sp_inv.xml").c_str());
        folder_.fake_module(c.document);
        EXPECT_EQ(run(), (InventoryOutcome{kSummary, 0}));
        EXPECT_EQ(sp_inv(), c.sp_inv);
    }
}

TEST_F(InventoryAction, HostileValuesAreEscapedInSpInv) {
    // smbios_inv.xml already in the folder (the bridge escapes what it writes).
    write_file(folder_ / "smbios_inv.xml",
               R"(<SMBIOSInventory BiosVersion="1&quot;&amp;2" SystemId="&lt;S&amp;&quot;1"></SMBIOSInventory>)");
    folder_.host("ID=debian\nVERSION_ID=\"1&<2\"\n");

    // Drives: the BIOS version and the operating system's texts.
    folder_.fake_module(two_drive_inventory());
    EXPECT_EQ(run().result_code, 0);
    std::string complaint;
    EXPECT_TRUE(xmllint_accepts(folder_ / "sp_inv.xml", &complaint)) << complaint;
    auto load = read_inventory_xml(folder_ / "sp_inv.xml");
    ASSERT_TRUE(load.ok());
    ASSERT_EQ(load.model.devices.size(), 3u);
    ASSERT_EQ(load.model.devices[2].applications.size(), 1u);
    EXPECT_EQ(load.model.devices[2].applications[0].version, "1\"&2");
    EXPECT_EQ(xpath(folder_ / "sp_inv.xml", "string(//OperatingSystem/@osMajorVersion)"), "1&<2");

    // No drives on a firmware package: the system id.
    folder_.fake_module(device_test::kEmptyInventory);
    EXPECT_EQ(run().result_code, 1);
    EXPECT_TRUE(xmllint_accepts(folder_ / "sp_inv.xml", &complaint)) << complaint;
    EXPECT_EQ(xpath(folder_ / "sp_inv.xml", "string(//System/@systemID)"), "<S&\"1");
}

TEST_F(InventoryAction, BiosVersionUnknownWhenSmbiosHasNone) {
    write_file(folder_ / "smbios_inv.xml", R"(<SMBIOSInventory SystemId="0A6B"></SMBIOSInventory>)");
    const std::string inventory = two_drive_inventory();
    folder_.fake_module(inventory);
    EXPECT_EQ(run().result_code, 0);
    std::string bios = kBios;
    bios.replace(bios.find("2.19.1"), 6, "unknown");
    EXPECT_EQ(sp_inv(), inserted(inventory, kDebian + bios));
}

TEST_F(InventoryAction, PassThroughReadsOutputXml) {
    const std::string substitute =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SVMInventory lang=\"en\"><SPStatus result = \"true\">"
        "<Message id=\"0\">\"Inventory Execution: Return code: 30\tExit code: exit status: 0\"</Message>"
        "</SPStatus></SVMInventory>";
    // A module that prints its document: the action reads that, not the plug-in's inv.xml.
    {
        const std::string printed = two_drive_inventory();
        folder_.fake_module(device_test::kEmptyInventory, printed);
        context_.check_passthrough = "-i";
        EXPECT_EQ(run(), (InventoryOutcome{printed, 0}));
        EXPECT_EQ(folder_.module_starts(), Lines{"-i"});
        EXPECT_EQ(read_file(folder_ / "Output.xml"), printed);
        EXPECT_EQ(sp_inv(), inserted(printed, kDebian + kBios));
    }
    // A module that prints nothing: the substitute reads as a successful inventory without drives.
    {
        ::unlink((folder_ / "sp_inv.xml").c_str());
        folder_.fake_module(device_test::kEmptyInventory, "");
        context_ = InventoryActionContext{};
        context_.check_passthrough = "-i -q";
        EXPECT_EQ(run(), (InventoryOutcome{"", 1}));
        EXPECT_EQ(read_file(folder_ / "Output.xml"), substitute);
        EXPECT_EQ(sp_inv(), inserted(substitute, R"(<System systemID="0A6B"></System>)"));
    }
}

TEST_F(InventoryAction, RedirectedCommandWritesTheOutputFile) {
    const std::string printed = two_drive_inventory();
    write_file(folder_ / "PIEConfig.xml",
               pieconfig_with("Drivesmith -i > inv.xml", "inv.xml", "Drivesmith -u -o update.xml", "update.xml"));
    folder_.fake_module("", printed);
    EXPECT_EQ(run(), (InventoryOutcome{kSummary + "\tResultant String: " + printed, 0}));
    EXPECT_EQ(folder_.module_starts(), Lines{"-i"});
    EXPECT_EQ(read_file(folder_ / "inv.xml"), printed);
    EXPECT_EQ(sp_inv(), inserted(printed, kDebian + kBios));
}

// Where the module's standard output is the inventory, the logs and the message keep only its start and end, but the
// file gets it whole, byte for byte, and the inventory goes on to sp_inv.xml as with any other document.
TEST_F(InventoryAction, InventoryLargerThanTheLogBoundReachesItsFileWhole) {
    struct Case {
        const char* what;
        std::string command;  // the plug-in's, with its output file inv.xml
        std::string passthrough;
        std::string file;  // the file that gets the document
    };
    const Case cases[] = {
        {"to a file", "Drivesmith -i > inv.xml", "", "inv.xml"},
        {"appended to a file", "Drivesmith -i >> inv.xml", "", "inv.xml"},
        {"through a pipe", "Drivesmith -i | tee inv.xml", "", "inv.xml"},
        {"passed through", "Drivesmith -i -o inv.xml", "-i", "Output.xml"},
    };
    const std::string printed = padded_document(two_drive_inventory(), 2 * kModuleOutputKept + (256 << 10));
    ASSERT_GT(printed.size(), 2 * kModuleOutputKept + 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((folder_ / "sp_inv.xml").c_str());
        write_file(folder_ / "PIEConfig.xml",
                   pieconfig_with(c.command, "inv.xml", "Drivesmith -u -o update.xml", "update.xml"));
        folder_.fake_module("", printed);
        context_ = InventoryActionContext{};
        context_.check_passthrough = c.passthrough;
        InventoryOutcome outcome = run();
        EXPECT_EQ(outcome.result_code, 0);
        EXPECT_EQ(context_.inventory_status, 30u);
        const std::string written = read_file(folder_ / c.file);
        EXPECT_EQ(written.size(), printed.size());
        EXPECT_TRUE(written == printed);  // not printed in full when they differ
        EXPECT_TRUE(sp_inv() == inserted(printed, kDebian + kBios));
        EXPECT_NE(outcome.message.find(" bytes left out ...]"), std::string::npos);
        EXPECT_LT(outcome.message.size(), 2 * kModuleOutputKept + 1024);
    }
}

// A document that cannot be kept whole (a full disk) fails the inventory, even of a BIOS package that takes an
// inventory without drives, leaves its file empty rather than holding the document's start, and the outcome's
// message (which the flows show) says why, in the system's words and with the folder.
TEST_F(InventoryAction, InventoryThatCannotBeKeptWholeFailsAndSaysWhy) {
    struct Case {
        const char* what;
        unsigned long file_size_limit;
        std::string passthrough;
        std::string file;  // the file that would get the document
    };
    // Every byte that is not UTF-8 becomes three in the file: the module's output fits where the file cannot.
    const std::string printed = two_drive_inventory() + "<!--" + std::string(600000, '\xff') + "-->";
    const Case cases[] = {
        {"the inventory file cannot take it", 1 << 20, "", "inv.xml"},
        {"the output cannot be kept as it comes", 256 << 10, "", "inv.xml"},
        {"passed through, Output.xml cannot take it", 1 << 20, "-i", "Output.xml"},
    };
    package("BIOS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder_ / "PIEConfig.xml",
                   pieconfig_with("Drivesmith -i > inv.xml", "inv.xml", "Drivesmith -u -o update.xml", "update.xml"));
        folder_.fake_module("", printed);
        context_ = InventoryActionContext{};
        context_.check_passthrough = c.passthrough;
        InventoryOutcome outcome;
        {
            FileSizeLimit limit(c.file_size_limit);
            outcome = run();
        }
        EXPECT_EQ(outcome.result_code, 1);
        EXPECT_EQ(context_.inventory_status, 1u);
        EXPECT_EQ(outcome.message, "Inventory collection failed: the device module's inventory could not be kept: "
                                   "File too large (in " + folder_.path() + ")");
        EXPECT_EQ(read_file(folder_ / c.file), "");
        EXPECT_FALSE(exists(folder_ / "sp_inv.xml"));
    }
}

TEST_F(InventoryAction, RunsThatLeaveNoInventory) {
    struct Case {
        const char* what;
        std::function<void(ActionFolder&)> prepare;
        InventoryOutcome outcome;
        size_t starts;
    };
    const Case cases[] = {
        {"no PIEConfig.xml", [](ActionFolder& f) { ::unlink((f / "PIEConfig.xml").c_str()); }, {"", 1}, 0},
        {"no command",
         [](ActionFolder& f) {
             write_file(f / "PIEConfig.xml", "<PIEConfig><Plugins><Plugin description=\"Inventory\" timeout=\"600\">"
                                             "<Startfile>Drivesmith</Startfile></Plugin></Plugins></PIEConfig>");
         },
         {"", 1},
         0},
        {"no module", [](ActionFolder& f) { ::unlink((f / "Drivesmith").c_str()); }, {"", 1}, 0},
        // A module that wrote no document: why, in its own words, or how it ended.
        {"module writes nothing", [](ActionFolder& f) { write_script(f / "Drivesmith", "echo \"$*\" >> module.args\n"); },
         {"Inventory collection failed: the device module left no inventory document: exit status: 0", 1}, 1},
        // Killed, it said nothing of its end: what a helper wrote before is not its cause.
        {"module killed",
         [](ActionFolder& f) {
             write_script(f / "Drivesmith", "echo \"$*\" >> module.args\necho 'qulmtulseninstall.sh: component "
                                            "installed' >&2\nkill -9 $$\n");
         },
         {"Inventory collection failed: the device module left no inventory document: signal: 9 (SIGKILL)", 1},
         1},
        {"module that says why",
         [](ActionFolder& f) {
             write_script(f / "Drivesmith", "echo \"$*\" >> module.args\necho 'Drivesmith: the result document could "
                                            "not be written: inv.xml: Read-only file system' >&2\nexit 1\n");
         },
         {"Inventory collection failed: the device module left no inventory document: Drivesmith: the result document "
          "could not be written: inv.xml: Read-only file system",
          1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFolder folder;
        folder.host("ID=debian\nVERSION_ID=12\n");
        write_package_xml(folder.path(), PackageXml{});
        folder.fake_module(two_drive_inventory());
        c.prepare(folder);
        InventoryActionContext context;
        EXPECT_EQ(execute_inventory(context, folder.path()), c.outcome);
        EXPECT_EQ(context.inventory_status, 1u);
        EXPECT_EQ(folder.module_starts().size(), c.starts);
        EXPECT_FALSE(exists(folder / "sp_inv.xml"));
    }
}

// A module that crashed (a signal ended it, or it is gone without its normal end whoever reaped it) never said its
// work was done: the inventory fails whatever document it left, named by the crash, and nothing is built from it.
TEST_F(InventoryAction, AModuleThatCrashedFailsTheInventoryWhateverItsDocument) {
    write_file(folder_ / "document", two_drive_inventory());
    write_script(folder_ / "Drivesmith", "cp document \"$3\"\n" + ending_on("SEGV"));
    EXPECT_EQ(run(),
              (InventoryOutcome{"Inventory collection failed: the device module failed: signal: 11 (SIGSEGV)", 1}));
    EXPECT_EQ(context_.inventory_status, 1u);
    EXPECT_EQ(read_file(folder_ / "inv.xml"), two_drive_inventory());
    EXPECT_FALSE(exists(folder_ / "sp_inv.xml"));

    // What the module's record tells where the status read is its start script's, or none.
    struct Case {
        const char* what;
        int wait_status;
        std::string crash;
        bool document_missing;
        std::string failure;
    };
    const Case cases[] = {
        {"crashed, reaped by its start script", sysio::kUnreadWaitStatus, "its end status could not be read", false,
         "Inventory collection failed: the device module failed: its end status could not be read"},
        {"crashed under a start script that exited 0", 0, "signal: 6 (SIGABRT)", false,
         "Inventory collection failed: the device module failed: signal: 6 (SIGABRT)"},
        {"crashed before its document", 0, "signal: 6 (SIGABRT)", true,
         "Inventory collection failed: the device module left no inventory document: signal: 6 (SIGABRT)"},
        // The exit code of a module that ended on its own is judged with the package's kind, after the document.
        {"exited 1 with its document", 1 << 8, "", false, ""},
        {"exited 0 with its document", 0, "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleRunResult crashed;
        crashed.status = ModuleRunStatus::Completed;
        crashed.wait_status = c.wait_status;
        crashed.module_crash = c.crash;
        crashed.stderr_bytes = "qulmtulseninstall.sh: component installed\n";
        EXPECT_EQ(inventory_run_failure(crashed, c.document_missing), c.failure);
    }
}

TEST_F(InventoryAction, ExitCodeOneOfADriverPackageIsAPartialFailure) {
    // A driver package's module that exits 1 has still inventoried; a firmware package's run is judged by its file.
    struct Case {
        const char* kind;
        bool writes_document;
        uint8_t result;
    };
    const Case cases[] = {
        {"DRVR", true, 0},
        {"FRMW", true, 0},
        {"FRMW", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.writes_document ? " with inv.xml" : " without inv.xml"));
        ActionFolder folder;
        folder.host("ID=debian\nVERSION_ID=12\n");
        PackageXml p;
        p.componentType = c.kind;
        write_package_xml(folder.path(), p);
        folder.fake_module(two_drive_inventory(), "", 1);
        if (!c.writes_document) write_script(folder / "Drivesmith", "exit 1\n");
        InventoryActionContext context;
        InventoryOutcome outcome = execute_inventory(context, folder.path());
        EXPECT_EQ(outcome.result_code, c.result);
        EXPECT_EQ(context.inventory_status, c.result == 0 ? 30u : 1u);
    }
}

TEST(BuildSpInventory, FragmentBeforeEveryClosingRootTag) {
    ScratchDir scratch;
    ActionFolder folder;  // the working folder, where sp_inv.xml goes
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"one", "<SVMInventory></SVMInventory>", "<SVMInventory><F/></SVMInventory>"},
        {"two", "<SVMInventory></SVMInventory></SVMInventory>",
         "<SVMInventory><F/></SVMInventory><F/></SVMInventory>"},
        // A self-closed root has nothing to insert before: the text is copied unchanged.
        {"self-closed", "<SVMInventory lang=\"en\"/>", "<SVMInventory lang=\"en\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(scratch / "inv.xml", c.text);
        EXPECT_EQ(build_sp_inventory("<F/>", scratch / "inv.xml"), std::nullopt);
        EXPECT_EQ(read_file(folder / "sp_inv.xml"), c.expected);
    }

    // A file that cannot be read leaves sp_inv.xml as it was.
    write_file(folder / "sp_inv.xml", "earlier");
    EXPECT_NE(build_sp_inventory("<F/>", scratch / "missing.xml"), std::nullopt);
    write_file(scratch / "latin1.xml", "<SVMInventory display=\"caf\xe9\"></SVMInventory>");
    EXPECT_NE(build_sp_inventory("<F/>", scratch / "latin1.xml"), std::nullopt);
    EXPECT_EQ(read_file(folder / "sp_inv.xml"), "earlier");
}
