// The partition table's content and the partition-name rule.
#include "yrsa_Trako/kobal_part_info.h"

#include "yrsa_Trako/tests/kobal_fixture.h"
#include "test_support/case_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One expected row. The values are written out as literals instead of being derived from the
// table, so a changed row in the library shows up as a failing field.
struct RowCase {
    uint16_t row;
    const char* partName;
    const char* label;
    uint16_t sizeMB;
    uint64_t sizeBytes;
    uint32_t partType;
    uint8_t accessFlag;
    const char* generation;
};

// A plain TEST without a fixture: the table is built here by KobalPartInfoAtStart and needs
// neither a controller nor a log. Chosen rows are compared field by field first, then each row is
// checked against the rules that all rows share.
TEST(KobalPartInfoTable, StartsWithTheControllersLayout) {
    const KobalPartTable table = KobalPartInfoAtStart();
    const RowCase rows[] = {
        {0, "Reserved", "SECUPD", 0, 0, 0, 1, "N/A"},
        {1, "UEFI", "KOV001", 25, 26214400, 1, 1, "Nestra"},
        {2, "Service_Diags", "KOV002", 15, 15728640, 2, 1, "Nestra"},
        {3, "VESK", "KOV003", 100, 104857600, 3, 1, "Nestra"},
        {4, "Online_Diags", "KOV004", 35, 36700160, 1, 1, "Nestra"},
        {5, "WinPE", "KOV005", 200, 209715200, 1, 1, "Nestra"},
        {6, "Reserved", "KOV006", 0, 0, 0, 1, "N/A"},
        {20, "Reserved", "KOV020", 0, 0, 0, 1, "N/A"},
        {21, "DriverStore", "KOV021", 150, 157286400, 1, 0, "Nestra"},
        {22, "FirmwareImages", "KOV022", 160, 167772160, 1, 0, "Nestra"},
        {23, "TessarinLog", "KOV023", 2, 2097152, 1, 0, "Nestra"},
        {24, "Reserved", "KOV024", 0, 0, 0, 0, "N/A"},
        {99, "Reserved", "KOV099", 0, 0, 0, 0, "N/A"},
        {256, "Reserved", "KOV256", 0, 0, 0, 0, "N/A"},
    };
    for (const RowCase& r : rows) {
        SCOPED_TRACE("row " + std::to_string(r.row));
        const kobalPartInfoEntry& e = table[r.row];
        EXPECT_EQ(e.partName, r.partName);
        EXPECT_EQ(e.volumeLabel, r.label);
        EXPECT_EQ(e.sizeMB, r.sizeMB);
        EXPECT_EQ(e.sizeBytes, r.sizeBytes);
        EXPECT_EQ(e.partType, r.partType);
        EXPECT_EQ(e.accessFlag, r.accessFlag);
        EXPECT_EQ(e.generation, r.generation);
    }
    // Every row: its own number, valid, nothing learnt yet, and the label the controller gives that number.
    for (uint16_t row = 0; row < kKobalPartRows; ++row) {
        const kobalPartInfoEntry& e = table[row];
        ASSERT_EQ(e.partIndex, row);
        EXPECT_EQ(e.isValid, 1u);
        EXPECT_TRUE(e.mountPoint.empty());
        EXPECT_EQ(e.partMask, 0);
        EXPECT_EQ(e.isPresent, 0);
        // The two sizes are stored separately and must agree: row 1 has 25 MB, and 25 * 1048576 =
        // 26214400. Reserved rows have 0 in both.
        EXPECT_EQ(e.sizeBytes, e.sizeMB * 1048576ull);
        // Row 0 is labelled SECUPD, which holds no number. The name rule reads it as 0, the same
        // result it gives for a name it cannot read, so a match there would prove nothing.
        if (row > 0) {
            EXPECT_EQ(secureKobal::getPartIndex(e.volumeLabel), row) << e.volumeLabel;
        }
    }
    EXPECT_EQ(kobalPartInfo[22].volumeLabel, "KOV022") << "the process-wide table is built before main";
    // The table of dynamic partitions starts blank, with isValid 0, while the fixed rows start
    // with isValid 1.
    for (const kobalPartInfoEntry& e : kobalDynPartInfo) {
        EXPECT_EQ(e.partIndex, 0);
        EXPECT_TRUE(e.volumeLabel.empty());
        EXPECT_EQ(e.isValid, 0u);
    }
}

struct NameCase {
    const char* name;
    uint16_t number;
    bool lengthError;
};

// KobalFixture is needed although getPartIndex is static: the test also reads the lines it writes
// to the debug log.
class PartitionName : public KobalFixture, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PartitionName, IsReadFromCharactersFourToSix) {
    const NameCase& c = GetParam();
    EXPECT_EQ(secureKobal::getPartIndex(c.name), c.number);
    // The name is logged whether or not it can be read; an empty one appears as [].
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": TRAKO info : PartName = [") + c.name + "]\n"));
    const std::string lengthError = ": TRAKO error : PartName length is lesser than expected!!!\n";
    if (c.lengthError) {
        EXPECT_THAT(debugLog(), HasSubstr(lengthError));
    } else {
        EXPECT_THAT(debugLog(), Not(HasSubstr(lengthError)));
    }
}

// Characters after the sixth are ignored, so KOV0221 gives 22, while five characters are too few
// and log the length error. A character that is no digit makes the whole number 0 without that
// error: "KOV 22" gives 0, not 22, so blanks are not skipped. The result 0 alone therefore does
// not tell a short name from an unreadable one.
INSTANTIATE_TEST_SUITE_P(Names, PartitionName,
                         ::testing::Values(NameCase{"KOV022", 22, false}, NameCase{"ABC123", 123, false},
                                           NameCase{"KOV0221", 22, false}, NameCase{"KOV02", 0, true},
                                           NameCase{"", 0, true}, NameCase{"KOV0A2", 0, false},
                                           NameCase{"KOV 22", 0, false}, NameCase{"KOV999", 999, false},
                                           NameCase{"SECUPD", 0, false}),
                         [](const auto& info) { return zpkg_test::identifier_case_name(info.param.name); });

}  // namespace
