// The one comparison of version texts: installed text first, package text second, 1 when the installed is older.
#include "yrsa_action_invoker/version_compare.h"

#include <gtest/gtest.h>

using namespace parcelon;

TEST(VersionCompare, Table) {
    struct Case {
        const char* installed;
        const char* package;
        int expected;
    };
    const Case cases[] = {
        {"1.2", "1.2", 0},
        {"", "", 0},
        // Equal part by part but written differently is never "the same".
        {"1.2", "1.2.0", -1},
        {"1.0", "1_0", -1},
        {"1.2.0", "1.2", -1},
        // Parts of digits compare as numbers, leading zeros included.
        {"1.2", "1.10", 1},
        {"1.10", "1.2", -1},
        {"1.02", "1.2", -1},
        {"2.0", "10.0", 1},
        {"1-2", "1.3", 1},
        // Other parts compare byte by byte, a prefix counting as lower.
        {"A07", "A08", 1},
        {"A08", "A07", -1},
        {"1.a", "1.ab", 1},
        {"1.b", "1.10", -1},
        {"GDC5302Q", "GDC5602Q", 1},
        // An empty part is a number (0) and so is a part too large for 64 bits.
        {"1..2", "1.0.3", 1},
        {"99999999999999999999", "1", 1},
        // A part of another script's digits is numeric but counts as 0.
        {"1.\u0663", "1.2", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_compare(c.installed, c.package), c.expected) << c.installed << " vs " << c.package;
    }
}
