// getsmbiosinventory and get_system_manufacturer as the runner calls them, through the identity probe, with
// SMBIOS fixtures served at the production paths; dmidecode, run on the same mounts and on the fixture's dump,
// checks that the fixtures say what the tests think they say.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"
#include "test_support/fs_helpers.h"
#include "test_support/smbios_fixture/smbios_fixture.h"
#include "yrsa_YrsaBaseUtils/smbios/tests/smbios_test_run.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace zpkg_test;

// One call of the identity probe over one fixture.
struct ProbeCase {
    // Copied into the SmbiosCase, so a test may go on changing its own fixture afterwards.
    SmbiosFixture fixture;
    // Function names separated by commas, called in this order within one process.
    std::string calls;  // ZPKG_PROBE_IDENTITY
    // Puts "qulmdebuglog" into the working folder, so that the run leaves a baseutils.log to look
    // at.
    bool marker = false;
    // Shell commands run after the probe in the same case; what they print follows the probe's
    // lines in `out`.
    std::string after;
    std::string earlier_document;  // smbios_inv.xml left in the working folder from before
};

// The probe, packed once, run for each case in one namespace; the identity functions run in the case's working
// folder. A case's `out` holds the probe's result lines (and what `after` printed); document() its smbios_inv.xml.
std::vector<SmbiosCase> RunProbe(const ScratchDir& scratch, const std::vector<ProbeCase>& probes) {
    const std::string payload = scratch.mkdir("payload");
    write_file(payload + "/Version.txt", kDefaultVersionText);
    const std::string package_dir = scratch.mkdir("pkg");
    const std::string package = package_dir + "/PKG.BIN";
    pack(std::string(kBinDir) + "/parcelon_identity_probe", payload, package);
    // The cases start the package directly as their command, so it needs the execute bits.
    std::filesystem::permissions(package, std::filesystem::perms(0755));

    std::vector<SmbiosCase> cases;
    for (const auto& p : probes) {
        SmbiosCase c;
        c.fixture = p.fixture;
        c.command = {package};
        c.cwd = package_dir;
        // The process starts in the package's folder, while the identity functions work in the
        // case's own folder. That keeps smbios_inv.xml and baseutils.log of one case apart from
        // those of the next, although they share one package.
        c.env = {"ZPKG_PROBE_IDENTITY=" + p.calls, "ZPKG_PROBE_CHDIR=@WORK@"};
        c.after = p.after;
        // An empty file will do, as the marker counts by being there.
        if (p.marker) c.files["qulmdebuglog"] = "";
        if (!p.earlier_document.empty()) c.files["smbios_inv.xml"] = p.earlier_document;
        cases.push_back(std::move(c));
    }
    // Fills in exit_code, out, err and work of each case in place; the returned result is that of
    // the run as a whole.
    IsolatedResult r = run_smbios_cases(scratch, cases);
    // EXPECT_ rather than ASSERT_, because ASSERT_ returns without a value and cannot be used in a
    // function that returns the cases.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].exit_code, 0) << "case " << i << ": " << cases[i].err;
        // A sanitizer names itself in its report on stderr, so a report shows up here even if the
        // process still ended with 0.
        EXPECT_EQ(cases[i].err.find("Sanitizer"), std::string::npos) << "case " << i << ": " << cases[i].err;
    }
    return cases;
}

std::string document(const SmbiosCase& c) { return read_file_or_empty(c.work + "/smbios_inv.xml"); }

// The tests compare whole documents byte for byte. `attributes` has to bring its own trailing
// space, as the ">" follows at once; an empty text gives "<SMBIOSInventory >".
std::string Document(const std::string& attributes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory " + attributes + "></SMBIOSInventory>\n";
}

// The order and the space after each "=" are part of the expected text. ServiceTag carries the
// serial number of the system structure.
const std::string kMakerAttributes =
    "BiosVersion= \"2.19.1\" SystemId= \"0x0C7A\" ServiceTag= \"7XK2QF3\" ProductName= \"PowerServe R760\" "
    "VendorName= \"Zorv Inc.\" OEMName= \"Zorv System\" ";

// The root's attribute as an XML reader sees it; nothing when the document does not parse or lacks it.
std::optional<std::string> AttributeOf(const std::string& document, const char* name) {
    // The deleter frees the tree on every way out. A text that does not parse gives a null
    // document, and the options keep the parser quiet about it and off the network.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), "smbios_inv.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) return std::nullopt;
    // Gives a copy with the entities already resolved, so "&amp;" comes back as "&". The copy
    // belongs to the caller, hence the xmlFree once the text has been taken over.
    xmlChar* value = xmlGetProp(root, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// dmidecode's answers to the questions the document answers, from the live tables or from a dump file.
std::string DmidecodeQuestions(const std::string& dump = "") {
    const std::string source = dump.empty() ? "" : " --from-dump '" + dump + "'";
    // The four keywords print one line each, in the order of the loop, and the type-11 section
    // follows; the expected `answers` are laid out the same way.
    return "for k in bios-version bios-vendor system-product-name system-serial-number; do dmidecode -q" + source +
           " -s $k; done\ndmidecode -q" + source + " -t 11\n";
}

// The live tables and the dump must give the same answers, so the block is expected twice, on
// either side of "---". This ties the fixture's two forms to each other and to the document.
TEST(SmbiosIdentity, InventoryOfTheMakersSystemAgreesWithDmidecode) {
    ScratchDir scratch;
    const std::string answers = "2.19.1\nZorv Inc.\nPowerServe R760\n7XK2QF3\n"
                                "OEM Strings\n\tString 1: Zorv System\n\tString 2: abc\n\n";
    SmbiosFixture nothing = maker_system();
    // With sysfs off and no other source turned on, no table can be loaded.
    nothing.sysfs = false;
    std::vector<SmbiosCase> runs =
        RunProbe(scratch, {{maker_system(), "getsmbiosinventory,get_system_manufacturer", false,
                            DmidecodeQuestions() + "echo ---\n" + DmidecodeQuestions("@FIXTURE@/dump.bin")},
                           {nothing, "getsmbiosinventory,get_system_manufacturer"}});
    EXPECT_EQ(document(runs[0]), Document(kMakerAttributes));
    EXPECT_NE(runs[0].out.find("getsmbiosinventory: 1\nget_system_manufacturer: [Zorv ]\n" + answers + "---\n" +
                               answers),
              std::string::npos)
        << runs[0].out;

    // Without a table the call still reports 1 and writes a root element without attributes; the
    // manufacturer is null rather than an empty text.
    EXPECT_EQ(document(runs[1]), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ></SMBIOSInventory>\n");
    EXPECT_NE(runs[1].out.find("getsmbiosinventory: 1\nget_system_manufacturer: null\n"), std::string::npos)
        << runs[1].out;
}

TEST(SmbiosIdentity, SystemIdFromMemoryBehindABrokenSysfsEntryPoint) {
    auto from_memory = [](std::map<uint64_t, std::vector<uint8_t>> pokes) {
        SmbiosFixture f = maker_system();
        f.structures.pop_back();  // no type 208
        // "_SM_" and a zero byte add up to 15Eh, whose low byte is not 0, so the checksum fails
        // and the reader has to turn to /dev/mem.
        f.sysfs_entry_point_hex = "5F534D5F00";
        f.mem = true;
        f.pokes = std::move(pokes);
        return f;
    };
    // Starts behind SystemId, the attribute that comes and goes between the cases.
    const std::string rest = "ServiceTag= \"7XK2QF3\" ProductName= \"PowerServe R760\" VendorName= \"Zorv Inc.\" ";
    SmbiosFixture other = from_memory({{0xFE845, {0x8C}}});
    // The memory byte is still there, so the missing SystemId shows that the OEM string decides
    // whether memory counts.
    other.structures[2] = oem_strings_structure({"Other System"});
    SmbiosFixture no_bios_version = from_memory({{0xFE845, {0x8C}}});
    // The second data byte is the string number of the BIOS version; 0 makes the value empty, and
    // an empty value gets no attribute.
    no_bios_version.structures[0].data[1] = 0;
    struct Case {
        const char* name;
        SmbiosFixture fixture;
        std::string attributes;
    } cases[] = {
        {"byte 8Ch at FE845h", from_memory({{0xFE845, {0x8C}}}),
         "BiosVersion= \"2.19.1\" SystemId= \"0x8c\" " + rest + "OEMName= \"Zorv System\" "},
        {"byte 0 and a zero word", from_memory({}), "BiosVersion= \"2.19.1\" " + rest + "OEMName= \"Zorv System\" "},
        {"another maker's OEM string", other, "BiosVersion= \"2.19.1\" " + rest + "OEMName= \"Other System\" "},
        {"no BIOS version: the next attribute follows the start tag at once", no_bios_version,
         "SystemId= \"0x8c\" " + rest + "OEMName= \"Zorv System\" "},
    };
    ScratchDir scratch;
    std::vector<ProbeCase> probes;
    for (const auto& c : cases) probes.push_back({c.fixture, "getsmbiosinventory"});
    std::vector<SmbiosCase> runs = RunProbe(scratch, probes);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(document(runs[i]), Document(cases[i].attributes));
    }
}

// The probe prints the name in brackets, which makes the space left by the shortening visible:
// "Zorv Inc." becomes "[Zorv ]". A missing full stop or an added space is enough to leave a name
// as it is.
TEST(SmbiosIdentity, ManufacturerOnlyTheExactFullNameIsShortened) {
    struct Case {
        std::string manufacturer;
        const char* expected;
    } cases[] = {
        {"Zorv Inc.", "[Zorv ]"},
        {"Zorv Inc", "[Zorv Inc]"},
        {"Zorv Inc. ", "[Zorv Inc. ]"},
        {"Other Corp", "[Other Corp]"},
    };
    std::vector<ProbeCase> probes;
    for (const auto& c : cases) {
        SmbiosFixture f = maker_system();
        f.structures[1] = system_structure(c.manufacturer, "P", "S");
        probes.push_back({f, "get_system_manufacturer"});
    }
    SmbiosFixture unnamed = maker_system();
    // String number 0 for the manufacturer: the table loads, but there is no name. The marker is
    // set because the test also reads the log of this run.
    unnamed.structures[1].data[0] = 0;
    probes.push_back({unnamed, "get_system_manufacturer", true});
    ScratchDir scratch;
    std::vector<SmbiosCase> runs = RunProbe(scratch, probes);
    // Runs over the named cases; the last run has no Case entry and is checked on its own below.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].manufacturer);
        EXPECT_NE(runs[i].out.find(std::string("get_system_manufacturer: ") + cases[i].expected + "\n"),
                  std::string::npos)
            << runs[i].out;
    }
    EXPECT_NE(runs.back().out.find("get_system_manufacturer: null\n"), std::string::npos) << runs.back().out;
    EXPECT_NE(read_file_or_empty(runs.back().work + "/baseutils.log").find("Failed to retrieve Manufacturer Name"),
              std::string::npos);
}

TEST(SmbiosIdentity, ModuleLogFollowsTheDebugMarker) {
    ScratchDir scratch;
    // The second run calls twice: each call opens the log afresh and rewrites the whole document.
    std::vector<SmbiosCase> runs =
        RunProbe(scratch, {{maker_system(), "getsmbiosinventory"},
                           {maker_system(), "getsmbiosinventory,getsmbiosinventory", true, "",
                            Document(kMakerAttributes + std::string(400, ' ') + "Stale= \"1\" ")}});
    // The two runs differ in the marker, so the log's absence here and its presence below both
    // follow from it.
    EXPECT_FALSE(exists(runs[0].work + "/baseutils.log"));
    EXPECT_EQ(document(runs[0]), Document(kMakerAttributes));

    // The document left from before is longer than the new one, so a rewrite that did not cut the
    // file would leave its tail behind and fail here.
    EXPECT_EQ(document(runs[1]), Document(kMakerAttributes));
    std::vector<std::string> lines = lines_of(read_file_or_empty(runs[1].work + "/baseutils.log"));
    size_t entered = 0;
    // Adds 1 for each line that ends with this text. Two calls but one such line means that the
    // second call started the log anew.
    for (const auto& l : lines) entered += l.ends_with(":  ------- Entered getsmbiosinventory ------------------");
    EXPECT_EQ(entered, 1u) << "the second call truncated the first call's log";
    // ASSERT_ because back() and front() below must not be called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(": CSMBIOSInventory::Terminate() - close baseutils.log")) << lines.back();
    EXPECT_TRUE(lines.front().ends_with(": Entered FetchRawBIOSTable")) << lines.front();
}

TEST(SmbiosIdentity, FirmwareStringsAreEscapedAndReadBackAsTheyWere) {
    // Together with the serial number "it's" this covers the five characters that have predefined
    // XML entities.
    const std::string product = "A&B \"X\" <1>";
    SmbiosFixture f = maker_system();
    f.structures[1] = system_structure("Zorv Inc.", product, "it's");
    ScratchDir scratch;
    std::vector<SmbiosCase> runs = RunProbe(scratch, {{f, "getsmbiosinventory"}});
    const std::string text = document(runs[0]);
    EXPECT_EQ(text, Document("BiosVersion= \"2.19.1\" SystemId= \"0x0C7A\" ServiceTag= \"it&apos;s\" "
                             "ProductName= \"A&amp;B &quot;X&quot; &lt;1&gt;\" VendorName= \"Zorv Inc.\" "
                             "OEMName= \"Zorv System\" "));
    EXPECT_EQ(AttributeOf(text, "ProductName"), product);
    EXPECT_EQ(AttributeOf(text, "ServiceTag"), "it's");
    // A quote left as it is would end the value early. The two checks before show that the
    // document parses, so the missing value here really means that there is no such attribute.
    EXPECT_EQ(AttributeOf(text, "X"), std::nullopt) << "no attribute smuggled in";
    // A second opinion on well-formedness from another program; --noout leaves just its error
    // messages.
    sysio::SpawnResult lint = sysio::spawn({"xmllint", "--noout", runs[0].work + "/smbios_inv.xml"});
    EXPECT_EQ(lint.exit_code(), 0) << lint.err;
}

TEST(SmbiosIdentity, DamagedTablesOnlyLeaveAttributesOut) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing.
        void (*damage)(SmbiosFixture&);
        // Length 2 is less than a structure's 4-byte header and ends the walk at the second
        // structure, so just the BIOS values remain. Product number 9 and serial number 8 point
        // beyond the strings, so those two attributes go missing and the structures behind still
        // answer.
        std::string attributes;
    } cases[] = {
        {"3-byte entry point", [](SmbiosFixture& f) { f.sysfs_entry_point_hex = "5F534D"; }, ""},
        {"formatted length 2 in the middle",
         [](SmbiosFixture& f) { f.structures[1].length = 2; },
         "BiosVersion= \"2.19.1\" VendorName= \"Zorv Inc.\" "},
        {"string numbers beyond the set",
         [](SmbiosFixture& f) { f.structures[1].data = {1, 9, 3, 8}; },
         "BiosVersion= \"2.19.1\" SystemId= \"0x0C7A\" VendorName= \"Zorv Inc.\" OEMName= \"Zorv System\" "},
        {"fields beyond the formatted area",
         [](SmbiosFixture& f) {
             // One data byte leaves the manufacturer's string number alone in the formatted area;
             // product and serial number then lie outside it. The FEh below announces a word that
             // the structure has no room for, which removes SystemId as well.
             f.structures[1].data = {1};
             f.structures[3] = maker_id_structure(0xFE);
         },
         "BiosVersion= \"2.19.1\" VendorName= \"Zorv Inc.\" OEMName= \"Zorv System\" "},
    };
    std::vector<ProbeCase> probes;
    for (const auto& c : cases) {
        SmbiosFixture f = maker_system();
        // Applied to a fresh maker_system(), so what one case damages does not reach the next.
        c.damage(f);
        probes.push_back({f, "getsmbiosinventory"});
    }
    ScratchDir scratch;
    std::vector<SmbiosCase> runs = RunProbe(scratch, probes);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(document(runs[i]), Document(cases[i].attributes));
    }
}

}  // namespace
