// The SMBIOS reader run as the package runs it: the tables are served at their production paths (sysfs, /dev/mem,
// the ESXi device) inside the namespace harness, and the smbios_query tool prints what the reader made of them.
#include "yrsa_YrsaBaseUtils/smbios/tests/smbios_test_run.h"

#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

using namespace zpkg_test;

// The tool answers in the order asked. The texts in maker_getters and kNoValues follow this list,
// so a change here has to be made there too.
const std::vector<std::string> kGetters = {"get:BiosVersion",  "get:VendorName",   "get:ManufacturerName",
                                           "get:ProductName",  "get:SerialNumber", "get:OEMName",
                                           "get:SystemID"};

// The load comes first, as the getters read from the table it leaves behind.
std::vector<std::string> load_and_getters() {
    std::vector<std::string> ops = {"load"};
    ops.insert(ops.end(), kGetters.begin(), kGetters.end());
    return ops;
}

// The manufacturer is the full "Zorv Inc." here; the getter does not shorten it as
// get_system_manufacturer does.
std::string maker_getters(const std::string& system_id) {
    return "BiosVersion: [2.19.1]\nVendorName: [Zorv Inc.]\nManufacturerName: [Zorv Inc.]\n"
           "ProductName: [PowerServe R760]\nSerialNumber: [7XK2QF3]\nOEMName: [Zorv System]\nSystemID: [" +
           system_id + "]\n";
}

// A getter without a value still prints its line, with nothing between the brackets.
const char* kNoValues =
    "BiosVersion: []\nVendorName: []\nManufacturerName: []\nProductName: []\nSerialNumber: []\nOEMName: []\n"
    "SystemID: []\n";

// Changes a fresh maker_system(), so a case states just what sets it apart.
SmbiosFixture shaped(const std::function<void(SmbiosFixture&)>& shape) {
    SmbiosFixture f = maker_system();
    shape(f);
    return f;
}

TEST(SmbiosReader, LoadsFromTheFirstSourceThatServesAValidTable) {
    struct Case {
        const char* name;
        SmbiosFixture fixture;
        // Names the source as well as the values, since the values are the same from sysfs,
        // /dev/mem and the ESXi device. In the last case the bytes 5F 53 4D 5F 83 1F add up to
        // 200h, so the checksum alone would accept them and the declared length of 1Fh has to
        // refuse them.
        std::string expected;
    } cases[] = {
        {"sysfs", maker_system(), "load: 1 source=sysfs\n" + maker_getters("0x0C7A")},
        {"SMBIOS 3.0 entry point in sysfs", shaped([](auto& f) { f.smbios3 = true; }),
         "load: 1 source=sysfs\n" + maker_getters("0x0C7A")},
        {"no sysfs: /dev/mem", shaped([](auto& f) { f.sysfs = false, f.mem = true; }),
         "load: 1 source=mem\n" + maker_getters("0x0C7A")},
        {"checksum wrong in sysfs: /dev/mem",
         shaped([](auto& f) { f.sysfs_entry_point_hex = "5F534D5F00", f.mem = true; }),
         "load: 1 source=mem\n" + maker_getters("0x0C7A")},
        {"no sysfs, no /dev/mem: the ESXi device", shaped([](auto& f) { f.sysfs = false, f.esxi = true; }),
         "load: 1 source=esxi\n" + maker_getters("0x0C7A")},
        // The memory path checks the anchor and the checksum only.
        {"intermediate anchor wrong: sysfs refused, /dev/mem taken",
         shaped([](auto& f) { f.corrupt = "dmi_anchor", f.mem = true; }),
         "load: 1 source=mem\n" + maker_getters("0x0C7A")},
        {"checksum wrong everywhere", shaped([](auto& f) { f.corrupt = "checksum", f.mem = true; }),
         std::string("load: 0 source=none\n") + kNoValues},
        {"no source at all", shaped([](auto& f) { f.sysfs = false; }),
         std::string("load: 0 source=none\n") + kNoValues},
        {"3-byte entry point", shaped([](auto& f) { f.sysfs_entry_point_hex = "5F534D"; }),
         std::string("load: 0 source=none\n") + kNoValues},
        {"empty entry point", shaped([](auto& f) { f.sysfs_entry_point_hex = ""; }),
         std::string("load: 0 source=none\n") + kNoValues},
        // "_SM_" declaring 1Fh bytes, only 8 present, adding up to 0.
        {"entry point shorter than it declares", shaped([](auto& f) { f.sysfs_entry_point_hex = "5F534D5F831F0000"; }),
         std::string("load: 0 source=none\n") + kNoValues},
    };
    ScratchDir scratch;
    std::vector<SmbiosCase> runs;
    // The marker is set for these runs because the checks at the end read their logs.
    for (const auto& c : cases) runs.push_back(query_case(c.fixture, load_and_getters(), true));
    run_clean(scratch, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].out, cases[i].expected);
    }

    // What the log says about each refusal.
    auto log_of = [&](size_t i) { return read_file_or_empty(runs[i].work + "/baseutils.log"); };
    // The numbers are positions in `cases`: 3 is the wrong checksum in sysfs, 4 the ESXi device, 5
    // the wrong intermediate anchor and 6 the wrong checksum everywhere. A case added before them
    // shifts them.
    EXPECT_NE(log_of(3).find("Entry point buffer checksum validation failed."), std::string::npos);
    EXPECT_NE(log_of(5).find("Failed to find intermediate anchor string as _DMI_"), std::string::npos);
    EXPECT_NE(log_of(6).find("Found Linux System"), std::string::npos);
    EXPECT_NE(log_of(6).find("Checksum Failure"), std::string::npos);
    EXPECT_NE(log_of(4).find("Found ESXi System"), std::string::npos);
}

TEST(SmbiosReader, WalkFindsInstancesInOrderAndStopsAtTheEndOfTable) {
    SmbiosFixture f = maker_system();
    // Four header bytes and four data bytes make the length of 8 expected below. The first data
    // byte, at offset 4, is the string number.
    SmbiosStructure slot{9, {1, 0xA5, 0x0D, 4}, {"SLOT1"}, {}, {}};
    SmbiosStructure second = slot;
    // Same type and data with another string, so that the text tells which instance was returned.
    second.strings = {"SLOT2"};
    f.structures.push_back(slot);
    f.structures.push_back(second);
    // The end-of-table structure is placed by hand, with one more structure behind it that the
    // lookup must not reach.
    f.structures.push_back({127, {}, {}, {}, {}});
    f.structures.push_back({200, {1, 2}, {"hidden"}, {}, {}});
    // Keeps the fixture from adding an end-of-table structure of its own.
    f.end_of_table = false;
    ScratchDir scratch;
    // "struct" takes type and instance; "data" takes type, offset, length and instance. The length
    // matters for type 208 alone: two bytes at offset 8 fit its formatted area, three do not.
    std::vector<SmbiosCase> runs = {query_case(f, {"load", "struct:9:0", "struct:9:1", "struct:9:2", "data:9:4:0:1",
                                                   "struct:200:0", "data:0:8:0:0", "data:1:6:0:0", "data:208:8:2:0",
                                                   "data:208:8:3:0"})};
    run_clean(scratch, runs);
    // The maker's system brings four structures with handles 0 to 3, so the slots get 4 and 5.
    // Instance 2 of type 9 and the type-200 structure behind the end are both missing.
    EXPECT_EQ(runs[0].out,
              "load: 1 source=sysfs\n"
              "struct 9 0: length=8 handle=4\n"
              "struct 9 1: length=8 handle=5\n"
              "struct 9 2: missing\n"
              "data 9 4: true [SLOT2]\n"
              "struct 200 0: missing\n"
              "data 0 8: true [01/01/2024]\n"
              "data 1 6: true [Not Specified]\n"
              "data 208 8: true [7A 0C]\n"
              "data 208 8: false\n");
}

TEST(SmbiosReader, DamagedTablesOnlyLeaveValuesOut) {
    struct Case {
        const char* name;
        // The fourth member overrides the formatted length, the fifth gives a structure as raw
        // hex. The raw one is a type-1 header of length 8 and handle 1, the string numbers 1 to 4
        // and then "ABC" without a terminator: the table ends inside the first string, so none of
        // its values is handed out.
        std::vector<SmbiosStructure> structures;
        // Off where the damage has to touch the table's end: an end-of-table structure behind it
        // would supply the bytes that are meant to be absent.
        bool end_of_table;
        // A formatted length of 2 in the first structure also hides the second, as the walk cannot
        // tell where it begins. In the two cases with damage at the end, the BIOS structure before
        // it still answers.
        const char* expected;
    } cases[] = {
        {"formatted length 2 ends the walk",
         {{0, {1, 2}, {"V"}, 2, {}}, system_structure("M", "P", "S")},
         true,
         "BiosVersion: []\nVendorName: []\nManufacturerName: []\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
        {"string numbers beyond the set",
         {{0, {7, 9}, {"only"}, {}, {}}, {1, {1, 2, 3, 4}, {"M"}, {}, {}}, {11, {3}, {}, {}, {}}},
         true,
         "BiosVersion: []\nVendorName: []\nManufacturerName: [M]\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
        {"field offsets beyond the formatted area",
         {{0, {1}, {"V", "1.0"}, {}, {}}, {1, {1}, {"M", "P", "S", "T"}, {}, {}}},
         true,
         "BiosVersion: []\nVendorName: [V]\nManufacturerName: [M]\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
        {"formatted area running past the table",
         {{0, {1, 2}, {"V", "B"}, {}, {}}, {1, {1, 2, 3, 4}, {}, 200, {}}},
         false,
         "BiosVersion: [B]\nVendorName: [V]\nManufacturerName: []\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
        {"string set cut off by the table's end",
         {{0, {1, 2}, {"V", "B"}, {}, {}}, {1, {}, {}, {}, "0108010001020304414243"}},
         false,
         "BiosVersion: [B]\nVendorName: [V]\nManufacturerName: []\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
        {"string number 0 is an empty value",
         {{0, {0, 0}, {"V"}, {}, {}}, {1, {1, 0, 0, 0}, {"M"}, {}, {}}},
         true,
         "BiosVersion: []\nVendorName: []\nManufacturerName: [M]\nProductName: []\nSerialNumber: []\nOEMName: []\n"},
    };
    ScratchDir scratch;
    std::vector<SmbiosCase> runs;
    for (const auto& c : cases) {
        // Built from an empty fixture, so no structure of the maker's system can supply a value by
        // chance.
        SmbiosFixture f;
        f.structures = c.structures;
        f.end_of_table = c.end_of_table;
        runs.push_back(query_case(f, {"load", "get:BiosVersion", "get:VendorName", "get:ManufacturerName",
                                      "get:ProductName", "get:SerialNumber", "get:OEMName"}));
    }
    run_clean(scratch, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The load succeeds in each case: the entry point is in order and the damage shows when
        // the structures are read.
        EXPECT_EQ(runs[i].out, std::string("load: 1 source=sysfs\n") + cases[i].expected);
    }
}

TEST(SmbiosReader, SystemIdFromTheMakerStructureOrFromMemory) {
    // Dropping the last structure, type 208, is what sends the lookup to physical memory; the
    // pokes set the bytes it finds there.
    auto without_208 = [](std::map<uint64_t, std::vector<uint8_t>> pokes) {
        SmbiosFixture f = maker_system();
        f.structures.pop_back();
        f.mem = true;
        f.pokes = std::move(pokes);
        return f;
    };
    struct Case {
        const char* name;
        SmbiosFixture fixture;
        // From memory, the byte at FE845h is the identifier unless it is 0 or FEh; then the word
        // at FE840h is used, so 2B 1A gives "0x1a2b", and a word of 0 gives nothing. Memory values
        // have lower-case digits, those of type 208 upper-case ones.
        const char* expected;
    } cases[] = {
        {"single byte 05h", shaped([](auto& f) { f.structures.back() = maker_id_structure(0x05); }), "0x05"},
        {"FEh and the word 0C7Ah", maker_system(), "0x0C7A"},
        {"FEh without room for the word", shaped([](auto& f) { f.structures.back() = maker_id_structure(0xFE); }),
         ""},
        {"another maker's system",
         shaped([](auto& f) {
             // One letter more than the maker's name, enough to fail the exact comparison.
             f.structures[2] = oem_strings_structure({"Zorv Systems"});
             f.mem = true;
             // Memory would offer "0x8c", so the empty result shows that it was not used.
             f.pokes[0xFE845] = {0x8C};
         }),
         ""},
        {"memory byte 8Ch", without_208({{0xFE845, {0x8C}}}), "0x8c"},
        {"memory byte 0, word 0", without_208({}), ""},
        {"memory byte 0, word 1A2Bh", without_208({{0xFE840, {0x2B, 0x1A}}}), "0x1a2b"},
        {"memory byte FEh, word 0C7Ah", without_208({{0xFE845, {0xFE}}, {0xFE840, {0x7A, 0x0C}}}), "0x0c7a"},
        {"no type 208 and no memory", shaped([](auto& f) { f.structures.pop_back(); }), ""},
    };
    ScratchDir scratch;
    std::vector<SmbiosCase> runs;
    for (const auto& c : cases) runs.push_back(query_case(c.fixture, {"load", "get:SystemID"}, true));
    run_clean(scratch, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].out, std::string("load: 1 source=sysfs\nSystemID: [") + cases[i].expected + "]\n");
    }
    // Position 3 is the other maker's system. The first check also proves that there is a log;
    // without it the two searches for absent texts would pass on an empty one.
    const std::string other = read_file_or_empty(runs[3].work + "/baseutils.log");
    EXPECT_NE(other.find("Skipping SystemID on Non-Zorv System"), std::string::npos) << other;
    // The log writes types in lower-case hex, and 208 is d0.
    EXPECT_EQ(other.find("Searching for SMBIOS structure: d0"), std::string::npos) << "type 208 not read";
    EXPECT_EQ(other.find("GetValueByOffset"), std::string::npos) << "memory not read";
}

TEST(SmbiosReader, ModuleLogOnlyWithTheDebugMarker) {
    ScratchDir scratch;
    // The getter after "terminate" would add lines if the log were still open; the check of the
    // last line relies on it.
    const std::vector<std::string> ops = {"load", "get:ProductName", "terminate", "get:VendorName"};
    std::vector<SmbiosCase> runs = {query_case(maker_system(), ops), query_case(maker_system(), ops, true)};
    run_clean(scratch, runs);
    EXPECT_FALSE(exists(runs[0].work + "/baseutils.log"));

    std::vector<std::string> lines = lines_of(read_file_or_empty(runs[1].work + "/baseutils.log"));
    // Stops the test here if there is no log, before front() and back() are used.
    ASSERT_FALSE(lines.empty());
    // "[time] : <source file right-aligned in 25>:<line in 5>: <text>"
    EXPECT_TRUE(std::regex_match(
        lines.front(), std::regex(R"(\[[0-9T:-]+\] : +smbios_inventory\.cpp: +[0-9]+: Entered FetchRawBIOSTable)")))
        << lines.front();
    EXPECT_TRUE(lines.back().ends_with(": CSMBIOSInventory::Terminate() - close baseutils.log"))
        << "nothing is logged once the log is closed: " << lines.back();
    bool product = false;
    // Looks for the line anywhere in the log, as its position depends on how much the load wrote
    // before it.
    for (const auto& l : lines) product |= l.ends_with(": Requested Data Found: PowerServe R760");
    EXPECT_TRUE(product);
}

}  // namespace
