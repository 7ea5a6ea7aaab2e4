// What a session learns of the partitions (slot masks and names) and the removal of a dynamic partition by name,
// against the simulated controller's staging storage.
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/tests/kobal_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using bmc_kobal::kobal_store;
using bmc_staging::staging;

namespace {

using PartitionQueries = KobalFixture;

using Learnt = std::vector<std::pair<uint16_t, uint8_t>>;
// Parentheses matter here: this is kKobalPartRows copies of the pair {0, 0}. With such a pair a
// row has neither a mask nor a presence mark.
const Learnt kNothingLearnt(kKobalPartRows, {0, 0});

// The learnt fields of every row, to show what a query touched.
Learnt learnt() {
    // kobalPartInfo is shared by the queries, so the rows are copied out and a test can blank the
    // expected ones before comparing the rest.
    Learnt rows;
    for (const kobalPartInfoEntry& e : kobalPartInfo) rows.emplace_back(e.partMask, e.isPresent);
    return rows;
}

TEST_F(PartitionQueries, MasksAreReadHighByteFirstAndBothAreKeptByEitherQuery) {
    kobal_store().set_static_slot(0, "KOV001");
    kobal_store().set_static_slot(3, "KOV022");
    kobal_store().set_static_slot(9, "KOV023");
    kobal_store().set_dynamic_slot(1, "SECUPD");
    openSession();
    // Bit n stands for slot n: static slots 0, 3 and 9 give 0x0001 + 0x0008 + 0x0200 = 0x0209. The
    // dynamic mask came with the same answer and is kept in the session, as the next check shows.
    EXPECT_EQ(kobal_->getPartIndexInfo(), 0x0209);
    EXPECT_EQ(kobal_->m_session.dynPartMask, 0x0002);
    auto asked = requests(KOBAL_GET_PARTITION_INDEX_INFO);
    ASSERT_THAT(asked, SizeIs(1));
    EXPECT_THAT(asked[0].data, ElementsAre(0x03, kH0, kH1, 0, 0));
    // The counted length is two more than the data bytes shown: 7 for these five, and 9 for the
    // seven of a partition query.
    EXPECT_EQ(asked[0].request_length, 7u);

    // Slots 1 and 4 now give 0x0002 + 0x0010 = 0x0012. The return value is the dynamic mask, while
    // the static one in the session stays as it was.
    kobal_store().set_dynamic_slot(4, "OTHER1");
    EXPECT_EQ(kobal_->getDynPartIndexInfo(), 0x0012);
    EXPECT_EQ(kobal_->m_session.partMask, 0x0209);

    // A failed query hands back what the last successful one stored.
    kobal_store().set_dynamic_slot(5, "OTHER2");
    // Slot 5 is in the store already, so a successful query would give 0x0032. The 0x0012 below
    // therefore comes from the session, and a caller cannot tell it from a fresh answer.
    staging().script_kobal(KOBAL_GET_PARTITION_INDEX_INFO, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->getDynPartIndexInfo(), 0x0012);
}

// With no earlier success there is no stored mask to hand back, so the result is 0 although slot 1
// is occupied.
TEST_F(PartitionQueries, FailedFirstMaskQueryGivesZero) {
    kobal_store().set_dynamic_slot(1, "SECUPD");
    openSession();
    staging().script_kobal(KOBAL_GET_PARTITION_INDEX_INFO, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->getDynPartIndexInfo(), 0);
}

TEST_F(PartitionQueries, StaticSlotsAreAskedInOrderAndRecordedInTheirRows) {
    kobal_store().set_static_slot(0, "KOV001");
    kobal_store().set_static_slot(3, "KOV022");
    openSession();
    // 0x0009 has bits 0 and 3 set, hence two requests, the lower slot first.
    ASSERT_TRUE(kobal_->getPartInfo(0x0009));
    auto asked = requests(KOBAL_GET_PARTITION_INFO);
    ASSERT_THAT(asked, SizeIs(2));
    // The fourth byte tells static slots (0x00) from dynamic ones (0x80), and the fifth is the
    // slot number, not a mask.
    EXPECT_THAT(asked[0].data, ElementsAre(0x04, kH0, kH1, 0x00, 0x00, 0, 0));
    EXPECT_THAT(asked[1].data, ElementsAre(0x04, kH0, kH1, 0x00, 0x03, 0, 0));
    EXPECT_EQ(asked[1].request_length, 9u);

    // The row comes from the number in the name, so KOV022 goes to row 22 whatever its slot. The
    // mask is 1 << 3 = 0x0008 kept high byte first, which a little-endian machine reads back as
    // 0x0800.
    EXPECT_EQ(kobalPartInfo[22].partMask, 0x0800) << "slot 3 as its wire bytes 00 08";
    EXPECT_EQ(kobalPartInfo[22].isPresent, 1);
    EXPECT_EQ(kobalPartInfo[1].partMask, 0x0100);
    EXPECT_EQ(kobalPartInfo[1].isPresent, 1);
    auto rows = learnt();
    // Blanking the two rows that should have changed lets one comparison cover the rest of the
    // table.
    rows[1] = rows[22] = {0, 0};
    EXPECT_EQ(rows, kNothingLearnt) << "no other row changed";
}

TEST_F(PartitionQueries, NoSlotAmongTheLowEightSendsNothing) {
    kobal_store().set_static_slot(8, "KOV001");
    kobal_store().set_dynamic_slot(8, "SECUPD");
    openSession();
    // 0xFF00 names slots 8 to 15, which neither query looks at. Both then return true without a
    // request, so true does not mean that anything was learnt.
    for (uint16_t mask : {0x0000, 0xFF00}) {
        EXPECT_TRUE(kobal_->getPartInfo(mask));
        EXPECT_TRUE(kobal_->getDynPartInfo(mask));
    }
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_EQ(learnt(), kNothingLearnt);
}

struct ReportedNameCase {
    const char* name;
    const char* reported;
};

// TEST_P needs a class that also carries the parameter, so the plain alias used by the other tests
// would not do.
class InconsistentName : public KobalFixture, public ::testing::WithParamInterface<ReportedNameCase> {};

TEST_P(InconsistentName, IsLoggedAndTouchesNoRow) {
    kobal_store().set_static_slot(2, GetParam().reported);
    kobal_store().set_static_slot(5, "KOV023");
    openSession();
    // 0x0024 covers slot 2 with the odd name and slot 5 with a good one. The good one shows that
    // the loop goes on after a rejected name.
    ASSERT_TRUE(kobal_->getPartInfo(0x0024));
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": The partition name [") + GetParam().reported +
                                      "]is inconsistent with the standard.\n"));
    EXPECT_EQ(kobalPartInfo[23].partMask, 0x2000) << "the next slot is still asked";
    int changed = 0;
    // Counts rows with either field set. One row, that of KOV023, proves that the rejected name
    // wrote to no other row.
    for (const kobalPartInfoEntry& e : kobalPartInfo) changed += e.partMask != 0 || e.isPresent != 0;
    EXPECT_EQ(changed, 1);
}

// The names fail in different ways: a number beyond the table, the number zero, too few digits, or
// no KOV prefix. The number serves as a row index, so a name accepted wrongly could write outside
// the table.
INSTANTIATE_TEST_SUITE_P(Names, InconsistentName,
                         ::testing::Values(ReportedNameCase{"AboveTheTable", "KOV300"},
                                           ReportedNameCase{"Largest", "KOV999"},
                                           ReportedNameCase{"NumberZero", "KOV000"}, ReportedNameCase{"Short", "KOV1"},
                                           ReportedNameCase{"Letters", "SECUPD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PartitionQueries, RefusedSlotIsSkipped) {
    kobal_store().set_static_slot(1, "KOV021");
    kobal_store().set_static_slot(2, "KOV022");
    openSession();
    // One scripted refusal meets the first request, for slot 1; slot 2 is answered normally. Row
    // 21 stays blank and row 22 gets 0x0004 with its bytes swapped, 0x0400.
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {bmc_kobal::kRefused});
    EXPECT_TRUE(kobal_->getPartInfo(0x0006));
    EXPECT_EQ(kobalPartInfo[21].partMask, 0);
    EXPECT_EQ(kobalPartInfo[22].partMask, 0x0400);
}

TEST_F(PartitionQueries, DynamicMaskAsksItsLowestSlotForTheDropBoxRow) {
    kobal_store().set_dynamic_slot(1, "SECUPD");
    kobal_store().set_dynamic_slot(2, "SECUPD");
    openSession();
    // Bits 1 and 2 are set but one request is sent, for slot 1. Its mask 0x0002 is stored
    // byte-swapped as 0x0200 in the drop box row.
    ASSERT_TRUE(kobal_->getDynPartInfo(0x0006));
    auto asked = requests(KOBAL_GET_PARTITION_INFO);
    ASSERT_THAT(asked, SizeIs(1));
    EXPECT_THAT(asked[0].data, ElementsAre(0x04, kH0, kH1, 0x80, 0x01, 0, 0));
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0x0200);
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].isPresent, 1);

    // A refused answer changes nothing and still counts as done.
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {bmc_kobal::kRefused});
    // Had slot 2 been recorded, the row would hold 0x0400. The return value does not reveal the
    // refusal; callers must look at the row.
    EXPECT_TRUE(kobal_->getDynPartInfo(0x0004));
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0x0200);
}

// Every request operation needs a session: without one it stores 2 and sends nothing.
TEST_F(PartitionQueries, WithoutASessionNothingIsSent) {
    // The mask queries return a number and the others a bool; the lambdas turn both into a bool,
    // with false for failure, so that one loop can check them.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
        {"getPartIndexInfo", [&] { return kobal_->getPartIndexInfo() != 0; }},
        {"getDynPartIndexInfo", [&] { return kobal_->getDynPartIndexInfo() != 0; }},
        {"getPartInfo", [&] { return kobal_->getPartInfo(0x0001); }},
        {"getDynPartInfo", [&] { return kobal_->getDynPartInfo(0x0001); }},
        {"deleteDynPartWithName", [&] { return kobal_->deleteDynPartWithName(0x0001, dynDriveName); }},
    };
    // Both slots are filled, so an operation that went ahead without a session would find
    // something to ask for or delete.
    kobal_store().set_static_slot(0, "KOV001");
    kobal_store().set_dynamic_slot(0, "SECUPD");
    kobal_->m_session.partMask = 0x0001;  // what a closed session would still show
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // Cleared before each operation, so that the 2 found afterwards was stored by this one and
        // not by its predecessor.
        kobal_->storeErrorInfo(0);
        EXPECT_FALSE(operation());
        EXPECT_EQ(kobal_->getTrakoError(), 2);
    }
    EXPECT_THAT(staging().journal(), IsEmpty());
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": KOBAL session not started\n"), operations.size());
}

// ---- deleteDynPartWithName

TEST_F(PartitionQueries, DeletesOnlyTheFirstSlotWhoseNameMatchesIgnoringCase) {
    kobal_store().set_dynamic_slot(0, "OTHER1");
    kobal_store().set_dynamic_slot(1, "SECUPD");
    kobal_store().set_dynamic_slot(2, "SECUPD");
    openSession();
    // Taken before the deletion, to show later that the folder of the second SECUPD was left
    // alone.
    const std::string second = kobal_store().dynamic_slot(2)->folder;
    ASSERT_TRUE(kobal_->deleteDynPartWithName(0x0007, "secupd"));

    auto asked = requests(KOBAL_GET_PARTITION_INFO);
    // The mask names slots 0, 1 and 2, but the search ends at the match in slot 1, so slot 2 is
    // not asked.
    ASSERT_THAT(asked, SizeIs(2));
    EXPECT_THAT(asked[0].data, ElementsAre(0x04, kH0, kH1, 0x80, 0x00, 0, 0));
    EXPECT_THAT(asked[1].data, ElementsAre(0x04, kH0, kH1, 0x80, 0x01, 0, 0));
    auto deletes = requests(KOBAL_DELETE_DYNAMIC_PARTITION);
    ASSERT_THAT(deletes, SizeIs(1));
    // Deletion names its slot by a mask, high byte first: slot 1 is 00 02. The partition query
    // above names the same slot by its number, 01; mixing up the two would hit another slot.
    EXPECT_THAT(deletes[0].data, ElementsAre(0x08, kH0, kH1, 0x00, 0x02, 0, 0, 0, 0));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0005);
    EXPECT_TRUE(std::filesystem::is_directory(second));
    EXPECT_THAT(debugLog(), HasSubstr(": deleteDynPartWithName partition name = OTHER1\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": deleteDynPartWithName DeleteDropBox successful\n"));
}

TEST_F(PartitionQueries, SlotThatCannotBeAskedIsPassedOver) {
    kobal_store().set_dynamic_slot(0, "SECUPD");
    kobal_store().set_dynamic_slot(3, "SECUPD");
    openSession();
    // Slot 0 also holds SECUPD, but the refusal keeps its name unknown. The search goes on and
    // deletes slot 3, whose mask is 1 << 3 = 0x08.
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {bmc_kobal::kRefused});
    ASSERT_TRUE(kobal_->deleteDynPartWithName(0x0009, dynDriveName));
    EXPECT_THAT(debugLog(), HasSubstr(": secureKobal::deleteDynPartWithName GetPartitionInfo failed\n"));
    auto deletes = requests(KOBAL_DELETE_DYNAMIC_PARTITION);
    ASSERT_THAT(deletes, SizeIs(1));
    EXPECT_THAT(deletes[0].data, ElementsAre(0x08, kH0, kH1, 0x00, 0x08, 0, 0, 0, 0));
}

TEST_F(PartitionQueries, NoMatchOrAFailedDeletionStillCountsAsDone) {
    kobal_store().set_dynamic_slot(0, "SECUP");
    kobal_store().set_dynamic_slot(1, "SECUPD");
    openSession();
    // The whole name has to match; a shared beginning is not enough.
    EXPECT_TRUE(kobal_->deleteDynPartWithName(0x0001, dynDriveName)) << "SECUP is not SECUPD";
    EXPECT_THAT(requests(KOBAL_DELETE_DYNAMIC_PARTITION), IsEmpty());

    staging().script_kobal(KOBAL_DELETE_DYNAMIC_PARTITION, {bmc_kobal::kRefused});
    // True is returned although the deletion was refused. The failure shows in the stored error 44
    // and in the log, and slots 0 and 1 both remain, giving 0x0003.
    EXPECT_TRUE(kobal_->deleteDynPartWithName(0x0002, dynDriveName));
    EXPECT_EQ(kobal_->getTrakoError(), 44);
    EXPECT_THAT(debugLog(), HasSubstr(": deleteDynPartWithName DeleteDropBox failed\n"));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0003);
}

}  // namespace
