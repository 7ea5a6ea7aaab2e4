// The simulated staging storage, driven through the IPMI library with raw Kobal requests.
#include "test_support/bmc_kobal/kobal_store.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/scratch_dir.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using bmc_kobal::kobal_store;

namespace {

// Gives a test a freshly reset simulation with no session open and an initialized library, and
// sends raw Kobal requests through that library, so that the answers are seen as its callers get
// them.
class KobalStoreSim : public ::testing::Test {
protected:
    KobalStoreSim() : runner_guard_(runner_) {
        // The resets go from the bottom layer up, because the store registers its answers on the
        // staging set. root_ is already built here, as the store needs an existing folder.
        bmc_sim::controller().reset();
        bmc_staging::staging().reset();
        kobal_store().reset(root_.path());
        EXPECT_EQ(library_.Initialize(&kConfiguration), 0u);
    }
    ~KobalStoreSim() override { library_.Release(); }

    struct Answer {
        uint8_t code = 0;
        bmc_sim::Bytes data;  // after the completion code
    };

    // Data byte n of the request lands in RequestBuffer[n + 2], behind the network function and
    // the command, so the first value given is the sub-command.
    Answer kobal(std::initializer_list<uint8_t> data) {
        _WexoIPMICommandData record{};
        record.RequestBuffer[0] = 0x30;
        record.RequestBuffer[1] = 0xA2;
        size_t i = 2;
        for (uint8_t byte : data) record.RequestBuffer[i++] = byte;
        record.RequestLength = static_cast<uint32_t>(i);
        EXPECT_EQ(library_.IPMIRequest(&record), 0u);
        // The completion code sits at index 2 and data starts at 3; a response length of 3 gives
        // empty data.
        Answer answer{record.ResponseBuffer[2], {}};
        for (uint32_t j = 3; j < record.ResponseLength; ++j) answer.data.push_back(record.ResponseBuffer[j]);
        return answer;
    }

    static constexpr _WexoIPMIConfiguration kConfiguration = {60, 5, 5, 50, 0, 0};
    zpkg_test::ScratchDir root_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    WexoIPMIInterfaceImpl library_;
};

TEST_F(KobalStoreSim, SessionHandleIsEchoedUntilTheSessionEndsAndForeignHandlesAreRefused) {
    kobal_store().set_next_handle(0x0B0A);
    EXPECT_THAT(kobal({18, 0, 2, 0xB0, 0x04}).data, ElementsAre(0x0A, 0x0B, 0, 0, 0, 0));
    EXPECT_EQ(kobal({0, 0, 0, 0xB0, 0x04}).code, bmc_kobal::kRefused) << "one session at a time";
    EXPECT_EQ(kobal({3, 0x0B, 0x0A}).code, bmc_kobal::kRefused) << "handle bytes swapped";
    EXPECT_EQ(kobal({3, 0x0A, 0x0B}).code, 0);

    Answer ended = kobal({1, 0x0A, 0x0B});
    EXPECT_EQ(ended.code, 0);
    // The session is closed by the time this answer gets its handle bytes, so they are 0.
    EXPECT_THAT(ended.data, ElementsAre(0, 0));
    EXPECT_FALSE(kobal_store().session_open());
    EXPECT_EQ(kobal({3, 0x0A, 0x0B}).code, bmc_kobal::kRefused) << "the session is over";
}

TEST_F(KobalStoreSim, StaticSlotsReportMasksHighByteFirstAndNames) {
    kobal_store().set_static_slot(3, "KOV022");
    kobal_store().set_static_slot(9, "KOV001");
    kobal({0, 0, 0, 60, 0});
    const uint8_t h0 = 0x17, h1 = 0x5A;  // the default handle, low byte first
    // Slot 3 is bit 0x0008 and slot 9 is bit 0x0200, together 0x0208, sent as 0x02, 0x08.
    EXPECT_THAT(kobal({3, h0, h1}).data, ElementsAre(h0, h1, 0x02, 0x08, 0, 0, 0, 0, 0, 0));
    // Six characters fill data bytes 4-9, leaving no padding; the last 0 is byte 10.
    EXPECT_THAT(kobal({4, h0, h1, 0x00, 3}).data, ElementsAre(h0, h1, 0, 0, 'K', 'O', 'V', '0', '2', '2', 0));
    EXPECT_EQ(kobal({4, h0, h1, 0x00, 4}).code, bmc_kobal::kRefused) << "empty slot";
    EXPECT_EQ(kobal({4, h0, h1, 0x80, 3}).code, bmc_kobal::kRefused) << "no dynamic partition there";
}

TEST_F(KobalStoreSim, DropBoxesGetTheLowestFreeSlotAFreshFolderAndLoseItOnDeletion) {
    kobal_store().set_dynamic_slot(0, "OLDBOX");
    kobal({0, 0, 0, 60, 0});
    const uint8_t h0 = 0x17, h1 = 0x5A;
    // The size bytes 0x02, 0x01 come low byte first: 0x0102 is 258 units of 32 KiB.
    EXPECT_EQ(kobal({7, h0, h1, 0x02, 0x01, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}).code, 0);

    auto created = kobal_store().dynamic_slot(1);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->name, "SECUPD");
    EXPECT_EQ(created->units, 0x0102);
    EXPECT_TRUE(std::filesystem::is_directory(created->folder));
    EXPECT_TRUE(std::filesystem::is_empty(created->folder));
    EXPECT_NE(created->folder, kobal_store().dynamic_slot(0)->folder);
    EXPECT_THAT(kobal({3, h0, h1}).data, ElementsAre(h0, h1, 0, 0, 0, 0, 0x00, 0x03, 0, 0));
    EXPECT_THAT(kobal({4, h0, h1, 0x80, 1}).data, ElementsAre(h0, h1, 0, 0, 'S', 'E', 'C', 'U', 'P', 'D', 0));

    EXPECT_EQ(kobal({8, h0, h1, 0x00, 0x00}).code, bmc_kobal::kRefused) << "a mask naming nothing";
    // The mask is high byte first, unlike the size above: 0x0002 names slot 1 and spares slot 0.
    EXPECT_EQ(kobal({8, h0, h1, 0x00, 0x02}).code, 0);
    // The optional holds a copy of the slot, so the folder's path is still at hand after the
    // deletion.
    EXPECT_FALSE(std::filesystem::exists(created->folder));
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0001);

    // Success alone does not prove that a partition was made; the unchanged mask shows that none
    // was.
    kobal_store().set_create_shows_no_slot(true);
    EXPECT_EQ(kobal({7, h0, h1, 1, 0, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}).code, 0);
    EXPECT_EQ(kobal_store().dynamic_mask(), 0x0001);
    EXPECT_THAT(kobal_store().state_flags(), IsEmpty());
}

TEST_F(KobalStoreSim, CreationIsRefusedOnceTheEightSlotsAreTaken) {
    // Slots up to 15 can be set from a test, but creation looks no further than slot 7.
    for (unsigned slot = 0; slot < 8; ++slot) kobal_store().set_dynamic_slot(slot, "BOX");
    kobal({0, 0, 0, 60, 0});
    EXPECT_EQ(kobal({7, 0x17, 0x5A, 1, 0, 'S', 'E', 'C', 'U', 'P', 'D', 0x40}).code, bmc_kobal::kRefused);
    // The refusal leaves the session open, so the same handle still works; data byte 4 is the flag
    // recorded.
    EXPECT_EQ(kobal({17, 0x17, 0x5A, 0, 5}).code, 0);
    EXPECT_THAT(kobal_store().state_flags(), ElementsAre(5));
}

}  // namespace
