// Drop boxes against the simulated controller's staging storage, whose dynamic partitions are folders.
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/tests/kobal_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using bmc_kobal::kobal_store;
using bmc_staging::staging;

namespace {

using DropBox = KobalFixture;

// A requested size in bytes and the number of 32 KiB units that must go out for it. The units
// field has 16 bits, like the two bytes that carry it in the request.
struct SizeCase {
    const char* name;
    uint32_t size;
    uint16_t units;
};

class DropBoxSize : public KobalFixture, public ::testing::WithParamInterface<SizeCase> {};

// Sizes are rounded up to whole units and the caller is told the rounded size: 32769 bytes need 2
// units, so 65536 bytes are granted. The test then follows the creation through the requests sent,
// the simulated controller's slot and the drop-box row of kobalPartInfo.
TEST_P(DropBoxSize, IsAskedInWhole32KiBUnitsAndGrantedAsSuch) {
    const SizeCase& c = GetParam();
    openSession();
    // An arbitrary starting value that no case expects, so a result that was never written would
    // be noticed.
    uint32_t granted = 12345;
    ASSERT_TRUE(kobal_->CreateDropBox(dynDriveName, c.size, &granted));
    EXPECT_EQ(granted, c.units * 32768u);

    auto created = requests(KOBAL_CREATE_DYNAMIC_PARTITION);
    ASSERT_THAT(created, SizeIs(1));
    // The unit count travels low byte first: 2 units are sent as 02 00. The partition name follows
    // as six separate characters.
    EXPECT_THAT(created[0].data, ElementsAre(0x07, kH0, kH1, c.units & 0xFF, c.units >> 8, 'S', 'E', 'C', 'U', 'P',
                                             'D', 0x40));
    EXPECT_EQ(created[0].request_length, 14u);
    // Mask queries before and after, then the new slot's name.
    auto asked = requests();
    // The new slot is found by comparing the mask from before the creation with the one from after
    // it, so both queries are needed around the creation request.
    ASSERT_THAT(asked, SizeIs(4));
    EXPECT_EQ(asked[0].sub(), KOBAL_GET_PARTITION_INDEX_INFO);
    EXPECT_EQ(asked[2].sub(), KOBAL_GET_PARTITION_INDEX_INFO);
    EXPECT_THAT(asked[3].data, ElementsAre(0x04, kH0, kH1, 0x80, 0x00, 0, 0));

    auto box = kobal_store().dynamic_slot(0);
    // Checked with ASSERT because the lines below dereference the optional.
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->units, c.units);
    EXPECT_TRUE(std::filesystem::is_directory(box->folder));
    // Slot 0 is bit 0x0001, but the row keeps the mask with its two bytes swapped, hence 0x0100.
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0x0100);
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].isPresent, 1);
    EXPECT_EQ(kobal_->m_mountedDevice, "SECUPD");
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": CreateDynamicPartition succeeded\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": getDynPartIndexInfo BitMap != 0. Partition is Valid\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": CreateDropBox succeeded\n"));
}

// The largest case is 65535 times 32768, or 2147450880 bytes. A size of 0 is accepted as well and
// asks for 0 units.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DropBoxSize,
    ::testing::Values(SizeCase{"OneByte", 1, 1}, SizeCase{"OneUnit", 32768, 1}, SizeCase{"OneUnitAndAByte", 32769, 2},
                      SizeCase{"Nothing", 0, 0}, SizeCase{"LargestUnitCount", 2147450880u, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

struct TooLargeCase {
    const char* name;
    uint32_t size;
    // Both limits give error 36, so only this log text tells which of the two refused the size.
    const char* logged;
};

class DropBoxTooLarge : public KobalFixture, public ::testing::WithParamInterface<TooLargeCase> {};

// The size is checked after the first mask query but before anything is created, so one request is
// seen and no slot is in use afterwards.
TEST_P(DropBoxTooLarge, IsRefusedWith36BeforeAnyCreationRequest) {
    const TooLargeCase& c = GetParam();
    openSession();
    uint32_t granted = 12345;
    EXPECT_FALSE(kobal_->CreateDropBox(dynDriveName, c.size, &granted));
    // A refused call must set the granted size to 0 and not leave the caller's old value standing.
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(kobal_->getTrakoError(), 36);
    auto asked = requests();
    ASSERT_THAT(asked, SizeIs(1)) << "the mask query only";
    EXPECT_EQ(asked[0].sub(), KOBAL_GET_PARTITION_INDEX_INFO);
    EXPECT_EQ(kobal_store().dynamic_mask(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + c.logged + "\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": CreateDropBox failed\n"));
}

// The first limit applies only above 2147483648 bytes. Exactly that size passes it but needs 65536
// units. One byte more than 65535 full units also rounds up to 65536, so both are caught by the
// second limit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DropBoxTooLarge,
    ::testing::Values(TooLargeCase{"AboveTwoGiB", 2147483649u, "TRAKO size greater than 2GB"},
                      TooLargeCase{"Largest", 0xFFFFFFFFu, "TRAKO size greater than 2GB"},
                      // 65,536 units: the 16-bit field would carry 0.
                      TooLargeCase{"ExactlyTwoGiB", 2147483648u, "TRAKO size needs more than 65535 units of 32 KiB"},
                      TooLargeCase{"JustAboveTheLargestUnitCount", 2147450881u,
                                   "TRAKO size needs more than 65535 units of 32 KiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// Slot 0 is occupied by a partition of the same name, so the new one must be recognised by its
// slot and not by its name.
TEST_F(DropBox, LandsInTheFirstFreeSlotBesideALeftOver) {
    kobal_store().set_dynamic_slot(0, "SECUPD");
    openSession();
    kobalPartInfo[kDropBoxRow].partMask = 0x0100;  // the left-over, learnt earlier
    uint32_t granted = 0;
    ASSERT_TRUE(kobal_->CreateDropBox(dynDriveName, 4096, &granted));
    // Slot 1 is bit 0x0002, stored byte-swapped as 0x0200. The old value for slot 0 must have been
    // replaced.
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0x0200);
    // The fifth byte is the slot being asked about: 0x01 here, where the size cases above have
    // 0x00 for slot 0.
    EXPECT_THAT(requests(KOBAL_GET_PARTITION_INFO).at(0).data, ElementsAre(0x04, kH0, kH1, 0x80, 0x01, 0, 0));
}

TEST_F(DropBox, ControllerShowingNoNewSlotGives35AndOneCleanUpNamingNothing) {
    // Makes the simulated controller accept the creation while its mask shows no additional slot.
    kobal_store().set_create_shows_no_slot(true);
    openSession();
    // An older value is placed in the row so that the test can tell a cleared mask from one that
    // was never touched.
    kobalPartInfo[kDropBoxRow].partMask = 0x0100;
    uint32_t granted = 12345;
    EXPECT_FALSE(kobal_->CreateDropBox(dynDriveName, 1, &granted));
    EXPECT_EQ(granted, 0u);
    // The clean-up deletion fails too, but the error stays 35: a failed clean-up must not hide why
    // the creation failed.
    EXPECT_EQ(kobal_->getTrakoError(), 35);
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0);
    auto deletes = requests(KOBAL_DELETE_DYNAMIC_PARTITION);
    ASSERT_THAT(deletes, SizeIs(1));
    // No new slot is known, so both mask bytes are 0 and the request cannot hit the partition
    // recorded earlier.
    EXPECT_THAT(deletes[0].data, ElementsAre(0x08, kH0, kH1, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(deletes[0].request_length, 14u);
    const std::string log = debugLog();
    EXPECT_THAT(log, HasSubstr(": getDynPartIndexInfo BitMap = 0. Partition Invalid\n"));
    EXPECT_THAT(log, HasSubstr(": CreateDropBox failed\n"));
    EXPECT_THAT(log, HasSubstr(": Deleting created partition\n"));
    EXPECT_THAT(log, HasSubstr(": DeleteDynamicPartition failed\n")) << "the controller knows no partition 0";
    // The failure has to be logged before the clean-up begins.
    EXPECT_LT(log.find("CreateDropBox failed"), log.find("Deleting created partition"));
}

TEST_F(DropBox, FailedLookupOfTheNewSlotNeverPassesOffAnEarlierDropBox) {
    openSession();
    kobalPartInfo[kDropBoxRow].partMask = 0x0100;  // an earlier drop box, deleted since
    kobalPartInfo[kDropBoxRow].isPresent = 1;
    // Only the lookup of the new slot is refused. The creation and both mask queries work, so a
    // partition really exists and has to be removed again.
    staging().script_kobal(KOBAL_GET_PARTITION_INFO, {bmc_kobal::kRefused});
    uint32_t granted = 12345;
    EXPECT_FALSE(kobal_->CreateDropBox(dynDriveName, 1, &granted));
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(kobal_->getTrakoError(), 35);
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0);
    EXPECT_THAT(debugLog(), HasSubstr(": DynPartInfo bitmap = 0\n"));

    // The clean-up names the partition that appeared, and the controller removes it.
    auto deletes = requests(KOBAL_DELETE_DYNAMIC_PARTITION);
    ASSERT_THAT(deletes, SizeIs(1));
    // The mask of the slot that appeared, 0x0001, goes out high byte first as 00 01.
    EXPECT_THAT(deletes[0].data, ElementsAre(0x08, kH0, kH1, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0);
    EXPECT_THAT(debugLog(), Not(HasSubstr("DeleteDynamicPartition failed")));
}

// The controller created nothing, so no deletion may follow, unlike the two failures with 35
// above.
TEST_F(DropBox, RefusedCreationGives22WithoutCleanUp) {
    openSession();
    staging().script_kobal(KOBAL_CREATE_DYNAMIC_PARTITION, {bmc_kobal::kRefused});
    uint32_t granted = 12345;
    EXPECT_FALSE(kobal_->CreateDropBox(dynDriveName, 1, &granted));
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(kobal_->getTrakoError(), 22);
    // One failed creation writes this line twice, so the count is part of what is checked.
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": CreateDropBox failed\n"), 2u);
    EXPECT_THAT(requests(KOBAL_DELETE_DYNAMIC_PARTITION), IsEmpty());
}

TEST_F(DropBox, WithoutASessionNothingIsSent) {
    uint32_t granted = 12345;
    EXPECT_FALSE(kobal_->CreateDropBox(dynDriveName, 1, &granted));
    EXPECT_EQ(granted, 0u);
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_THAT(debugLog(), HasSubstr(": CreateDropBox called with NO active session\n"));

    // Clears the 2 left by CreateDropBox, so the next check shows that DeleteDropBox sets it
    // itself.
    kobal_->storeErrorInfo(0);
    EXPECT_FALSE(kobal_->DeleteDropBox(0x0001));
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox called with NO active session\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox failed\n"));
    // Checked after both calls, so neither the creation nor the deletion sent a request.
    EXPECT_THAT(staging().journal(), IsEmpty());
}

// A nonzero argument is the slot mask in normal order, and 0 means the mask stored in the drop-box
// row, which is already byte-swapped. The two forms must not be mixed: 0x0400 from the row stands
// for slot 2, but as an argument it would go out as 04 00 instead of 00 04.
TEST_F(DropBox, DeletionNamesTheMaskHighByteFirstOrRowZeroAsItStands) {
    kobal_store().set_dynamic_slot(0, "SECUPD");
    kobal_store().set_dynamic_slot(2, "SECUPD");
    openSession();
    // The folder name is read before the deletion, because the slot no longer holds it afterwards.
    const std::string slot0 = kobal_store().dynamic_slot(0)->folder;
    ASSERT_TRUE(kobal_->DeleteDropBox(0x0001));
    auto deletes = requests(KOBAL_DELETE_DYNAMIC_PARTITION);
    ASSERT_THAT(deletes, SizeIs(1));
    EXPECT_THAT(deletes[0].data, ElementsAre(0x08, kH0, kH1, 0x00, 0x01, 0, 0, 0, 0));
    // The length is two more than the nine data bytes. The clean-up inside CreateDropBox sends
    // three more zero bytes and so has a length of 14.
    EXPECT_EQ(deletes[0].request_length, 11u);
    EXPECT_FALSE(std::filesystem::exists(slot0));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox 0 != iBitMap \n"));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDynamicPartition succeeded\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox succeeded\n"));

    kobalPartInfo[kDropBoxRow].partMask = 0x0400;  // slot 2 in wire order
    kobalPartInfo[kDropBoxRow].isPresent = 1;
    ASSERT_TRUE(kobal_->DeleteDropBox(0));
    // Index 1 is the second deletion of this test. The stored 0x0400 leaves as 00 04, the same
    // form that 0x0004 as an argument would take.
    EXPECT_THAT(requests(KOBAL_DELETE_DYNAMIC_PARTITION).at(1).data, ElementsAre(0x08, kH0, kH1, 0x00, 0x04, 0, 0, 0, 0));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox 0 == iBitMap \n"));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0);
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].partMask, 0x0400) << "row 0 keeps the deleted drop box";
    EXPECT_EQ(kobalPartInfo[kDropBoxRow].isPresent, 1);
}

// A deletion refused by the controller gives 44, and the slot stays in use.
TEST_F(DropBox, RefusedDeletionGives44) {
    kobal_store().set_dynamic_slot(0, "SECUPD");
    openSession();
    staging().script_kobal(KOBAL_DELETE_DYNAMIC_PARTITION, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->DeleteDropBox(0x0001));
    EXPECT_EQ(kobal_->getTrakoError(), 44);
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDynamicPartition failed\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": DeleteDropBox failed\n"));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0001);
}

// Runs creation and deletion together: CreateDropBox leaves the mask in the row, and
// DeleteDropBox(0) picks it up from there. Slot 0 holds another partition, so a deletion aimed at
// the wrong slot would show.
TEST_F(DropBox, CreatedDropBoxIsWhatDeletionOfRowZeroRemoves) {
    kobal_store().set_dynamic_slot(0, "OTHER1");
    openSession();
    uint32_t granted = 0;
    ASSERT_TRUE(kobal_->CreateDropBox(dynDriveName, 10 * 1048576, &granted));
    // 10 MiB are exactly 320 units, so nothing is rounded and the granted size equals the
    // requested one.
    EXPECT_EQ(granted, 10u * 1048576u);
    const std::string folder = kobal_store().dynamic_slot(1)->folder;
    ASSERT_TRUE(kobal_->DeleteDropBox(0));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0001) << "the other partition stays";

    // A second drop box gets a folder of its own.
    ASSERT_TRUE(kobal_->CreateDropBox(dynDriveName, 1, &granted));
    // Slot 1 was freed and is used again, while the row still held the deleted drop box's mask
    // when this creation began.
    EXPECT_NE(kobal_store().dynamic_slot(1)->folder, folder);
}

}  // namespace
