#pragma once

// Set-up of the tests of sessions, partition tables and drop boxes: the shared staging fixture, the simulated
// controller's staging storage (sessions, slots, drop boxes backed by folders under a scratch folder), the
// library's process-wide tables back at their start, the debug log on and one secureKobal with the IPMI library
// up.

#include "test_support/bmc_kobal/kobal_store.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_session.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"

#include <memory>
#include <vector>

class KobalFixture : public TrakoFixture {
protected:
    KobalFixture() {
        bmc_kobal::kobal_store().reset(store_.path());
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
        enableDebugLog();
        kobal_ = std::make_unique<secureKobal>(kTrakoNoStartUp);
        EXPECT_EQ(InitWexoIPMILibrary(), 0);
    }
    ~KobalFixture() override {
        kobal_.reset();
        kobalPartInfo = KobalPartInfoAtStart();
        GenerationType = -1;
    }

    // Opens a session as the library's initialisation does, then marks the journal: requests() shows only what
    // came after.
    void openSession() {
        ASSERT_TRUE(kobal_->BeginKobalSessionExtended(1200));
        mark_ = bmc_staging::staging().journal().size();
    }

    // Requests since the last mark (openSession), in order.
    std::vector<bmc_staging::JournalEntry> requests() const {
        std::vector<bmc_staging::JournalEntry> all = bmc_staging::staging().journal();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
    }
    // Kobal requests of one sub-command since the mark.
    std::vector<bmc_staging::JournalEntry> requests(uint8_t sub) const {
        std::vector<bmc_staging::JournalEntry> entries = requests();
        std::erase_if(entries, [sub](const auto& e) { return e.cmd != 0xA2 || e.sub() != sub; });
        return entries;
    }

    // Sub-commands of the Kobal requests since the mark, in order.
    std::vector<uint8_t> subCommands() const {
        std::vector<uint8_t> subs;
        for (const auto& r : requests()) {
            if (r.cmd == 0xA2) subs.push_back(r.sub());
        }
        return subs;
    }

    static constexpr uint8_t kH0 = bmc_kobal::kDefaultHandle & 0xFF;
    static constexpr uint8_t kH1 = bmc_kobal::kDefaultHandle >> 8;

    zpkg_test::ScratchDir store_;
    std::unique_ptr<secureKobal> kobal_;
    size_t mark_ = 0;
};
