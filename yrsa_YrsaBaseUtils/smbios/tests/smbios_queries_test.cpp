// The further SMBIOS queries (chassis classification, maker tokens, OEM strings, structure counts, slots by PCI
// address) over fixture tables served at the production paths.
#include "yrsa_YrsaBaseUtils/smbios/tests/smbios_test_run.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>

namespace {

using namespace zpkg_test;

// Each entry: the structures of one table and the operations run on it after loading it.
struct Table {
    std::vector<SmbiosStructure> structures;
    std::vector<std::string> ops;
    bool end_of_table = true;
};

// The outputs of the tables' runs (all in one namespace), without the "load" line.
std::vector<std::string> Query(const std::vector<Table>& tables) {
    ScratchDir scratch;
    std::vector<SmbiosCase> runs;
    for (const auto& t : tables) {
        SmbiosFixture f;
        f.structures = t.structures;
        f.end_of_table = t.end_of_table;
        std::vector<std::string> ops = {"load"};
        ops.insert(ops.end(), t.ops.begin(), t.ops.end());
        runs.push_back(query_case(f, ops));
    }
    run_clean(scratch, runs);
    std::vector<std::string> outs;
    for (const auto& r : runs) {
        EXPECT_TRUE(r.out.starts_with("load: 1 source=sysfs\n")) << r.out;
        outs.push_back(r.out.substr(r.out.find('\n') + 1));
    }
    return outs;
}

// Type 3: manufacturer string 1, enclosure byte at offset 5, then version, serial and asset tag strings.
SmbiosStructure enclosure(uint8_t type) { return {3, {1, type, 0, 0, 0}, {"Zorv Inc."}, {}, {}}; }

// Type 212 with token entries (token, unread byte, AND mask, OR value) from offset 0Ch.
SmbiosStructure tokens(std::vector<std::array<uint8_t, 5>> entries, bool terminated = true) {
    std::vector<uint8_t> data = {0x70, 0x00, 0x71, 0x00, 0x00, 0xF0, 0xF0, 0xF0};  // offsets 4-0Bh
    for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
    if (terminated) data.insert(data.end(), {0xFF, 0xFF, 0x00, 0x00, 0x00});
    return {212, data, {}, {}, {}};
}

TEST(SmbiosQueries, ChassisTypeClassifiesTheOperatingSystem) {
    struct Case {
        const char* name;
        SmbiosStructure structure;
        const char* expected;
    } cases[] = {
        {"desktop with the lock bit", enclosure(0x83), "enclosure: 131\nOSType: [ClientOS]\n"},
        {"rack mount chassis", enclosure(0x17), "enclosure: 23\nOSType: [ServerOS]\n"},
        {"laptop (chassis 10)", enclosure(0x0A), "enclosure: 10\nOSType: [ClientOS]\n"},
        {"blade (chassis 1Ch)", enclosure(0x1C), "enclosure: 28\nOSType: [ServerOS]\n"},
        {"formatted length 5: no enclosure byte", {3, {1}, {"Zorv Inc."}, {}, {}},
         "enclosure: none\nOSType: []\n"},
    };
    std::vector<Table> tables;
    for (const auto& c : cases) tables.push_back({{c.structure}, {"enclosure", "get:OSType"}});
    tables.push_back({{}, {"enclosure", "get:OSType"}});
    std::vector<std::string> outs = Query(tables);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outs[i], cases[i].expected);
    }
    EXPECT_EQ(outs.back(), "enclosure: none\nOSType: []\n") << "no type 3 structure";
}

TEST(SmbiosQueries, TokensAreFoundInTheFirstSixteenTokenStructures) {
    std::vector<SmbiosStructure> table;
    for (int i = 0; i < 4; ++i) table.push_back(tokens({{0x10, 0x00, 0x00, 0xFF, 0x00}}));
    // The fifth holds 5Ch (CMOS equals EFI: AND mask 0Fh, OR value 21h) behind another token.
    table.push_back(tokens({{0x11, 0x00, 0x00, 0xFF, 0x00}, {0x5C, 0x00, 0x00, 0x0F, 0x21}}));
    // Behind the list's end marker a token is not listed.
    table.push_back(tokens({{0xFF, 0xFF, 0, 0, 0}, {0x33, 0x00, 0x00, 0xFF, 0x00}}, false));
    // A last entry cut off by the end of the formatted area does not count.
    SmbiosStructure cut = tokens({}, false);
    cut.data.insert(cut.data.end(), {0x44, 0x00});
    table.push_back(cut);
    while (table.size() < 16) table.push_back(tokens({}));
    table.push_back(tokens({{0x99, 0x00, 0x00, 0xFF, 0x00}}));  // the seventeenth: never looked at
    std::vector<std::string> outs =
        Query({{table, {"token:5c", "token:10", "token:33", "token:44", "token:99", "cmos"}},
               {{tokens({{0x10, 0x00, 0x00, 0xFF, 0x00}})}, {"token:5c", "cmos"}}});
    EXPECT_EQ(outs[0],
              "token 5c: true\ntoken 10: true\ntoken 33: false\ntoken 44: false\ntoken 99: false\n"
              "cmos: true flag=33\n");
    EXPECT_EQ(outs[1], "token 5c: false\ncmos: false flag=0\n");
}

TEST(SmbiosQueries, OemStringsAndTheNvmeRaidMarker) {
    // A count that claims more strings than the set holds gives the ones that are there.
    SmbiosStructure claims_five = oem_strings_structure({"one", "26[0]"});
    claims_five.data[0] = 5;
    std::vector<std::string> outs =
        Query({{{oem_strings_structure({"Zorv System", "abc26[1]xyz", "26[0]"})}, {"oem:0", "oem:1", "nvmeraid"}},
               {{claims_five}, {"oem:0", "nvmeraid"}}});
    EXPECT_EQ(outs[0],
              "oem 0: true [Zorv System] [abc26[1]xyz] [26[0]]\n"
              "oem 1: false\n"
              "nvmeraid: true\n");
    EXPECT_EQ(outs[1], "oem 0: true [one] [26[0]]\nnvmeraid: false\n");

    // Without a loaded table the query loads one itself.
    ScratchDir scratch;
    SmbiosFixture f;
    f.structures = {oem_strings_structure({"x26[1]"})};
    std::vector<SmbiosCase> runs = {query_case(f, {"nvmeraid"})};
    run_clean(scratch, runs);
    EXPECT_EQ(runs[0].out, "nvmeraid: true\n");
}

TEST(SmbiosQueries, StructureCountStopsAtTheEndOfTable) {
    SmbiosStructure slot{9, {1, 0xA5, 0x0D, 4}, {"SLOT"}, {}, {}};
    std::vector<std::string> outs =
        Query({{{slot, slot, {127, {}, {}, {}, {}}, slot}, {"count:9", "count:127", "count:4"}, false}});
    EXPECT_EQ(outs[0], "count 9: 2\ncount 127: 0\ncount 4: 0\n");
}

TEST(SmbiosQueries, SlotByPciAddress) {
    // Type 9 slot: designation string at 4, segment word at 0Dh, bus at 0Fh, device-function at 10h.
    auto slot = [](const char* name, uint8_t bus, uint8_t devfn) {
        std::vector<uint8_t> data = {1, 0xB6, 0x0D, 0x03, 0x04, 0x00, 0x0A, 0x0C, 0x01, 0x34, 0x12, bus, devfn};
        return SmbiosStructure{9, data, {name}, {}, {}};
    };
    std::vector<SmbiosStructure> table = {slot("SLOT 1", 0x17, 0x00), slot("SLOT 2", 0x98, 0x08)};
    // type:valueOffset:stringOffset:bus:devfn:busOffset:devfnOffset
    std::vector<std::string> outs =
        Query({{table, {"bdf:9:13:4:23:0:15:16", "bdf:9:13:4:152:8:15:16", "bdf:9:13:4:-104:8:15:16",
                        "bdf:9:13:4:152:9:15:16", "bdf:9:13:4:23:0:15:40"}}});
    EXPECT_EQ(outs[0],
              "bdf: true value=4660 [SLOT 1]\n"
              "bdf: true value=4660 [SLOT 2]\n"
              "bdf: true value=4660 [SLOT 2]\n"
              "bdf: false value=0 []\n"
              "bdf: false value=0 []\n");
}

}  // namespace
