// The Execution action's staging road: the upload archive, the scripted Redfish library and the result document.
#include "yrsa_action_invoker/redfish_staging.h"

#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/python3.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_action_invoker/inventory_reader.h"
#include "yrsa_action_invoker/tests/action_folder.h"
#include "yrsa_context_evaluator/package_loader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Lines = std::vector<std::string>;

using zpkg_test::kPqcImage;

// Compared byte for byte, so the spaces around "=" and before ">" are part of the expectation. The
// status stands directly under the root, with no Device element: a failed staging reports no drive
// at all.
const std::string kFailureDocument =
    R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><SPStatus result = "false" >)"
    R"(<Message id="0" >The Operation failed</Message></SPStatus></SVMExecution>)";

// An extraction folder of a package that asks for post-quantum validation: the drive of the sample inventory in
// package.xml, its signatures and the payload.
class Staging : public testing::Test {
protected:
    // Runs before each test, not before each turn of a loop inside one. Tests that stage several
    // times therefore call reset_redfish() themselves, or the calls recorded in one turn would
    // show up in the next.
    void SetUp() override {
        reset_redfish();
        PackageXml p;
        // The four identifiers go in as device, subdevice, vendor, subvendor. The staged document
        // below shows the mapping: "A826" comes out as deviceID 0xa826, "221C" as subDeviceID,
        // "144D" as vendorID and "1F2E" as subVendorID, in lower case with a 0x prefix.
        p.devices.push_back(
            DeviceXml("0").display("Ent NVMe E3.s 1.6TB").pci({"A826", "221C", "144D", "1F2E"}).child(kPqcImage));
        write_package_xml(folder_.path(), p);
        write_file(folder_ / "package.xml.sign", "classic signature");
        write_file(folder_ / "package.xml.mldsa87.sign", "post-quantum signature");
        write_file(folder_ / "payload/fw.bin", "firmware image");
        // A device module is put in place so that an empty module_starts() tells something: the
        // staging road left a module alone that it could have started.
        folder_.fake_module(device_test::kSampleUpdate);

        // The package goes through the real reader instead of being built by hand, so the pair
        // holds what an actual run would get from this package.xml.
        PackageXmlLoad package = read_package_xml(folder_ / "package.xml");
        EXPECT_TRUE(package.ok()) << package.error;
        InventoryModel inventory = parse_inventory_text(two_drive_inventory());
        EXPECT_EQ(inventory.devices.size(), 2u);
        // The checks above are EXPECTs and do not stop the set-up, so this guard keeps [0] from
        // reading past an empty list. The inventory has two drives; the first one alone is paired
        // with the package's device.
        if (!package.model.devices.empty() && !inventory.devices.empty())
            applicable_.push_back({package.model.devices[0], inventory.devices[0]});
    }

    // The caller owns the context and passes a new one for each staging, because execution_status
    // is written into it and read after the call. The folder and the pairs are the same for every
    // call within a test.
    ExecutionOutcome stage(ExecutionActionContext& context) {
        return execute_update(context, false, folder_.path(), applicable_, "FRMW");
    }

    void script(RedfishScript s) { set_redfish_script(s); }

    // The archive's members as Python's zipfile reads them: name and compression method.
    std::string members(const std::string& archive) {
        // Python's zipfile serves as a second opinion on the archive, independent of the code that
        // wrote it. A file it cannot open raises an exception, which shows here as a non-zero exit
        // code with the traceback in r.err. The entries come in the order of the archive's
        // directory, so tests can check member order as well.
        auto r = sysio::spawn({zpkg_test::python3(), "-c",
                               "import sys, zipfile\n"
                               "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.compress_type)\n",
                               archive});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        return r.out;
    }

    ActionFolder folder_;
    // Pairs of a package device and the installed drive it applies to. It stays empty if either
    // document failed to load in SetUp.
    std::vector<ApplicableDevice> applicable_;
};

// Leaves every other field at its default, so the roads under test differ in the install status
// alone.
RedfishScript with_status(int32_t status) {
    RedfishScript s;
    s.install_status = status;
    return s;
}

}  // namespace

TEST_F(Staging, StagedPackageInTheUploadArchiveAndTheStagedDocument) {
    ExecutionActionContext context;
    ExecutionOutcome outcome = stage(context);
    // The three values are the return text, the name of the result document relative to the
    // folder, and the exit code.
    EXPECT_EQ(outcome, (ExecutionOutcome{"Redfish Staging Return code: 0", "update.xml", 0}));
    EXPECT_EQ(context.execution_status, 30u);
    EXPECT_TRUE(folder_.module_starts().empty());

    // Method 8 is deflate in the ZIP format. The order is fixed too: package.xml, its signatures,
    // then the payload with its path relative to the package folder.
    EXPECT_EQ(members(folder_ / "temp.exe"),
              "package.xml 8\npackage.xml.sign 8\npackage.xml.mldsa87.sign 8\npayload/fw.bin 8\n");
    const std::string update = read_file(folder_ / "update.xml");
    EXPECT_TRUE(update.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><Device )"))
        << update;
    // The row of the staged drive: its PCI identifiers from package.xml, version and names from the inventory.
    EXPECT_EQ(update,
              R"(<?xml version="1.0" encoding="UTF-8"?><SVMExecution lang="en"><Device vendorID="0x144d" )"
              R"(deviceID="0xa826" subVendorID="0x1f2e" subDeviceID="0x221c" display="Ent NVMe E3.s 1.6TB" )"
              R"(enum="Serial Number: S4ABC123"><Application componentType="FRMW" version="2.0.1" )"
              R"(display="MODEL 1600"><SPStatus result = "true" ><Message id="0" >The Operation was successful)"
              R"(</Message></SPStatus></Application></Device></SVMExecution>)");

    // The whole list is compared, so an extra, missing or moved call fails the test. The interface
    // has to exist before it is enabled, the token is fetched over the enabled link, and the link
    // is switched off before the library is closed. The install is handed the archive and the
    // interface's address, port and name.
    EXPECT_EQ(redfish_calls(),
              (Lines{"redfish_ffi_initialize log=" + (folder_ / "debug_status.log"),
                     "redfish_ffi_create_usbnic_interface",
                     "redfish_ffi_usbnic_enable",
                     "redfish_ffi_create_oauth",
                     "redfish_ffi_install_package zip=" + (folder_ / "temp.exe") +
                         " nic=169.254.0.1 port=443 inf=usb0",
                     "redfish_ffi_usbnic_disable",
                     "redfish_ffi_finalize"}));
}

// Without the post-quantum signature the staging still succeeds and simply leaves that member out,
// unlike package.xml.sign, whose absence stops the run in a later test.
TEST_F(Staging, ArchiveWithoutTheOptionalSignatureAndWithAPayloadTree) {
    ::unlink((folder_ / "package.xml.mldsa87.sign").c_str());
    write_file(folder_ / "payload/sub/notes.txt", "notes");
    ExecutionActionContext context;
    EXPECT_EQ(stage(context).exit_code, 0);
    const std::string listing = members(folder_ / "temp.exe");
    EXPECT_TRUE(listing.starts_with("package.xml 8\npackage.xml.sign 8\n")) << listing;
    // Four lines are package.xml, its one signature and two payload files. The count thus also
    // rules out separate entries for the folders payload/ and payload/sub/.
    EXPECT_EQ(count_of(listing, "\n"), 4u) << listing;
    // The payload members are searched for one by one, which leaves their order among themselves
    // open.
    EXPECT_NE(listing.find("payload/fw.bin 8\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("payload/sub/notes.txt 8\n"), std::string::npos) << listing;
}

TEST_F(Staging, InstallOutcomeDecidesWhetherTheUpdateCountsAsStaged) {
    struct Case {
        int32_t status;
        bool staged;
        const char* message;  // of the staged row, when staged
    };
    // Failing is the rule and success the exception: 0, 0xE00D and 2 count as staged, and of these
    // 2 alone changes the message. SCOPED_TRACE prints the status in decimal, so a failure for
    // 0xE00D is reported as 57357.
    const Case cases[] = {
        {0, true, "The Operation was successful"},
        {0xE00D, true, "The Operation was successful"},
        {2, true, "The Operation was successful. Server reboot pending"},
        // A virtual AC cycle still pending counts as failed.
        {88, false, nullptr},
        {0xE009, false, nullptr},
        {0xE008, false, nullptr},
        {57, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        reset_redfish();
        script(with_status(c.status));
        ExecutionActionContext context;
        ExecutionOutcome outcome = stage(context);
        // The status itself does not reach the outcome: 88, 57 and 0xE009 all become return code 1
        // in the text and in the exit code.
        EXPECT_EQ(outcome, (ExecutionOutcome{c.staged ? "Redfish Staging Return code: 0"
                                                      : "Redfish Staging Return code: 1",
                                             "update.xml", static_cast<uint8_t>(c.staged ? 0 : 1)}));
        EXPECT_EQ(context.execution_status, c.staged ? 30u : 0u);
        const std::string update = read_file(folder_ / "update.xml");
        if (c.staged) {
            // The ">" and "</Message>" pin the full text. Without the closing tag the plain
            // success message would also be found inside the longer one for status 2, "The
            // Operation was successful. Server reboot pending".
            EXPECT_NE(update.find(std::string(">") + c.message + "</Message>"), std::string::npos) << update;
        } else {
            EXPECT_EQ(update, kFailureDocument);
        }
        // The link is switched off and the library closed on every road.
        auto calls = redfish_calls();
        // Has to be an ASSERT: with fewer than two calls, size() - 2 would wrap around to a huge
        // index.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2], "redfish_ffi_usbnic_disable");
        EXPECT_EQ(calls.back(), "redfish_ffi_finalize");
    }
}

TEST_F(Staging, BackendFailuresStopTheRoadAndLeaveTheFailureDocument) {
    struct Case {
        const char* what;
        RedfishScript script;
        Lines calls;  // entry names, arguments cut off
    };
    // Starts from the default script and lets the case change one return code, so the first
    // failure on the road is the one named by the case.
    auto failing = [](auto field) {
        RedfishScript s;
        field(s);
        return s;
    };
    // Each step that was reached adds its own undoing. A failed initialize is followed by nothing,
    // a failed interface by finalize alone, and from the enable onwards the link is switched off
    // before finalize. No case gets as far as the install.
    const Case cases[] = {
        {"initialize", failing([](RedfishScript& s) { s.initialize_rc = -1; }), {"redfish_ffi_initialize"}},
        {"interface",
         failing([](RedfishScript& s) { s.create_usbnic_interface_rc = -2; }),
         {"redfish_ffi_initialize", "redfish_ffi_create_usbnic_interface", "redfish_ffi_finalize"}},
        // An enable can fail after it switched the controller side on: the switch-off follows every enable tried.
        {"enable",
         failing([](RedfishScript& s) { s.ffi_usbnic_enable_rc = -4; }),
         {"redfish_ffi_initialize", "redfish_ffi_create_usbnic_interface", "redfish_ffi_usbnic_enable",
          "redfish_ffi_usbnic_disable", "redfish_ffi_finalize"}},
        {"token",
         failing([](RedfishScript& s) { s.create_oauth_rc = -5; }),
         {"redfish_ffi_initialize", "redfish_ffi_create_usbnic_interface", "redfish_ffi_usbnic_enable",
          "redfish_ffi_create_oauth", "redfish_ffi_usbnic_disable", "redfish_ffi_finalize"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_redfish();
        script(c.script);
        ExecutionActionContext context;
        EXPECT_EQ(stage(context), (ExecutionOutcome{"Redfish Staging Return code: 1", "update.xml", 1}));
        EXPECT_EQ(read_file(folder_ / "update.xml"), kFailureDocument);
        Lines names;
        // Cuts at the first blank: "redfish_ffi_initialize log=..." becomes
        // "redfish_ffi_initialize". For an entry without arguments find() gives npos, and substr()
        // then returns the whole name.
        for (const auto& call : redfish_calls()) names.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(names, c.calls);
    }
}

TEST_F(Staging, MissingPackageFilesStopBeforeTheLibraryIsCalled) {
    struct Case {
        const char* what;
        const char* remove;
    };
    const Case cases[] = {
        {"no payload", "payload/fw.bin"},
        {"no signature", "package.xml.sign"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_redfish();
        // A new folder for every case, since each one deletes a file that the next case needs.
        ActionFolder folder;
        write_package_xml(folder.path(), PackageXml{});
        write_file(folder / "package.xml.sign", "signature");
        write_file(folder / "payload/fw.bin", "firmware");
        ::unlink((folder / c.remove).c_str());
        // rmdir() removes empty folders only, so it has to follow the unlink() above. The case
        // then has no payload folder at all, rather than an empty one.
        if (std::string(c.remove).starts_with("payload")) ::rmdir((folder / "payload").c_str());
        write_file(folder / "update.xml", "stale");
        // Calls the staging directly with no pairs, because execute_update() would turn the error
        // into a return code and hide its kind.
        auto run = run_redfish_staging(folder.path(), {}, folder / "update.xml");
        ASSERT_TRUE(std::holds_alternative<RedfishOrchestratorError>(run));
        // One side is made a std::string so that the texts are compared and not the addresses of
        // two literals.
        EXPECT_EQ(std::get<RedfishOrchestratorError>(run).kind,
                  c.remove == std::string("package.xml.sign") ? RedfishOrchestratorError::Kind::MissingPackageXmlArtifacts
                                                              : RedfishOrchestratorError::Kind::MissingPayload);
        EXPECT_TRUE(redfish_calls().empty());
        EXPECT_FALSE(exists(folder / "temp.exe"));
    }
}

TEST_F(Staging, PayloadFileTheArchiveCannotCarryLeavesNoHalfWrittenArchive) {
    // A member of 4 GiB or more needs ZIP64 records; the file is sparse, so nothing of it is read or written.
    write_file(folder_ / "payload/zz-huge.bin", "");
    // 0x100000001 is 4294967297, one byte more than 4 GiB, while a plain ZIP size field of 32 bits
    // ends at 4294967295.
    std::filesystem::resize_file(folder_ / "payload/zz-huge.bin", 0x100000001ull);
    // The failing build has to remove this file as well. If it stayed, an archive of other content
    // would lie under the name that the install is given.
    write_file(folder_ / "temp.exe", "an archive of an earlier run");
    auto failure = build_upload_archive(folder_.path(), folder_ / "temp.exe");
    // The returned optional holds the error, so having a value means failure and being empty means
    // the archive was written.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, RedfishOrchestratorError::Kind::ZipCreationFailed);
    EXPECT_FALSE(exists(folder_ / "temp.exe"));

    // Through the action: the library is never called and the document says the staging failed.
    ExecutionActionContext context;
    EXPECT_EQ(stage(context), (ExecutionOutcome{"Redfish Staging Return code: 1", "update.xml", 1}));
    EXPECT_TRUE(redfish_calls().empty());
    EXPECT_EQ(read_file(folder_ / "update.xml"), kFailureDocument);
}

TEST_F(Staging, PackageThatCannotBeReadAgainFailsAfterTheInstall) {
    // The install runs, and then package.xml is gone: the document is the failure row, the link still closed.
    RedfishScript s;
    ::unlink((folder_ / "package.xml.mldsa87.sign").c_str());
    set_redfish_script(s);
    // package.xml is needed for the archive; make it unreadable as UTF-16 (odd length) for the second reading.
    write_file(folder_ / "package.xml", std::string("\xFF\xFE<\0x", 5));
    // The post-quantum test keeps the package the context already holds.
    ExecutionActionContext context;
    // A default device is enough here, as the flag set on the next line is what the test needs
    // from it.
    context.package.devices.resize(1);
    context.package.devices[0].pqc_validation_required = true;
    EXPECT_EQ(stage(context), (ExecutionOutcome{"Redfish Staging Return code: 1", "update.xml", 1}));
    EXPECT_EQ(read_file(folder_ / "update.xml"), kFailureDocument);
    // The last call tells this failure from the one for missing files: there the library was never
    // opened, here it was opened and closed again before the result turned into a failure.
    EXPECT_EQ(redfish_calls().back(), "redfish_ffi_finalize");
}

TEST(StagedRows, FieldsFromBothHalvesOfThePair) {
    InventoryDevice installed;
    installed.component_id = 104106;
    installed.display = "Drive A";
    installed.enum_id = "Serial Number: X";
    // The wanted application stands second, so a row that took the first one would show version
    // "9" and "other".
    installed.applications = {{.component_type = "BIOS", .version = "9", .display = "other"},
                              {.component_type = "FRMW", .version = "2.0.1", .display = "MODEL"}};
    SupportedDevice with_pci;
    with_pci.is_pci = true;
    // The package lists device, vendor, subdevice, subvendor, while StagedPciIds holds vendor,
    // device, subvendor, subdevice, so the values change places on the way. Only the first entry
    // of the list reaches the row; 0xffff must not appear.
    with_pci.pci_infos = {{"0xa826", "0x144d", "0x221c", "0x1f2e"}, {"0xffff", "0xffff", "0xffff", "0xffff"}};
    SupportedDevice pci_flag_without_list;
    pci_flag_without_list.is_pci = true;

    auto rows = staged_rows({{with_pci, installed}, {pci_flag_without_list, installed}}, "FRMW");
    ASSERT_EQ(rows.size(), 2u);
    StagedDeviceResult expected;
    expected.component_id = "104106";
    expected.component_type = "FRMW";
    expected.version = "2.0.1";
    expected.device_display = "Drive A";
    expected.application_display = "MODEL";
    expected.device_enum = "Serial Number: X";
    expected.pci_ids = StagedPciIds{"0x144d", "0xa826", "0x1f2e", "0x221c"};
    EXPECT_EQ(rows[0], expected);
    // The flag alone gives no identifiers: with an empty list the row has no pci_ids, and all its
    // other fields equal those of the first row.
    expected.pci_ids.reset();
    EXPECT_EQ(rows[1], expected);

    // No application of the package's type: version and application name stay empty.
    auto other = staged_rows({{with_pci, installed}}, "DRVR");
    EXPECT_EQ(other[0].version, "");
    EXPECT_EQ(other[0].application_display, "");
}

TEST(StagedRows, KeptWhenTheyMatchAPackageDevice) {
    auto row = [](const char* component_id, std::optional<StagedPciIds> pci) {
        StagedDeviceResult r;
        r.component_id = component_id;
        r.pci_ids = std::move(pci);
        return r;
    };
    const StagedPciIds drive{"0x144d", "0xa826", "0x1f2e", "0x221c"};
    // One row for each way of matching: by component id without PCI identifiers, by identifiers
    // with component id 0, and a third that none of the devices below match.
    const std::vector<StagedDeviceResult> rows = {row("104106", std::nullopt), row("0", drive),
                                                  row("7", StagedPciIds{"0x1", "0x2", "0x3", "0x4"})};
    SupportedDevice by_id;
    by_id.component_id = 104106;
    SupportedDevice by_pci;  // componentID 0: matched by the four identifiers, letters in any case
    // The matching entry is the second one, so the whole list has to be searched and not just its
    // head.
    by_pci.pci_infos = {{"0xFFFF", "0xFFFF", "0xFFFF", "0xFFFF"}, {"0xA826", "0x144D", "0x221C", "0x1F2E"}};
    SupportedDevice nobody;
    nobody.component_id = 99;

    auto ids = [](const std::vector<StagedDeviceResult>& kept) {
        std::vector<std::string> out;
        for (const auto& r : kept) out.push_back(r.component_id);
        return out;
    };
    auto with = [](std::vector<SupportedDevice> devices) {
        PackageModel p;
        p.devices = std::move(devices);
        return p;
    };
    EXPECT_EQ(ids(rows_matching_package(rows, with({by_id}))), (Lines{"104106"}));
    EXPECT_EQ(ids(rows_matching_package(rows, with({by_pci}))), (Lines{"0"}));
    // The package names by_pci first, yet the result keeps the order of the rows.
    EXPECT_EQ(ids(rows_matching_package(rows, with({by_pci, by_id}))), (Lines{"104106", "0"}));
    // No match, or no device at all: every row.
    EXPECT_EQ(ids(rows_matching_package(rows, with({nobody}))), (Lines{"104106", "0", "7"}));
    EXPECT_EQ(ids(rows_matching_package(rows, with({}))), (Lines{"104106", "0", "7"}));
}
