/*
 * Checks WexoTime's conversion between calendar fields, stored seconds and text, and its behaviour
 * on refused or unset values. Tests that depend on local time put a fixed zone in force before
 * they touch a WexoTime, so the expected seconds hold on any host. The zone belongs to the whole
 * process, so such tests can't share it with threads that use another one.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Puts a time zone in force for one test and restores the one before.
class ScopedTimeZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv gave. tzset
    // then makes the C library take up the new zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all; the destructor then removes the variable instead of
    // leaving an empty one.
    std::optional<std::string> previous_;
};

// The result of DateToString is dropped, so a refused conversion shows up as a mismatch in the
// text.
std::string date_of(const WexoTime& t, bool shortForm) {
    WexoString text;
    t.DateToString(text, shortForm);
    return text.GetUTF8String();
}

std::string time_of(const WexoTime& t) {
    WexoString text;
    t.TimeToString(text);
    return text.GetUTF8String();
}

TEST(WexoTime, CalendarValuesAreReadAndWrittenAsLocalTime) {
    ScopedTimeZone utc("UTC");
    WexoTime t;
    ASSERT_TRUE(t.SetTime(2025, 1, 1, 0, 0, 0));
    EXPECT_EQ(t.GetTime(), 1735689600u);
    EXPECT_EQ(date_of(t, true), "1/1/2025");
    // Midnight is hour 0 but reads as 12 on the twelve-hour clock, as noon does further down.
    EXPECT_EQ(time_of(t), "12:00AM");

    ASSERT_TRUE(t.SetTime(2025, 3, 7, 14, 5, 9));
    EXPECT_EQ(date_of(t, true), "3/7/2025");
    EXPECT_EQ(date_of(t, false), "Friday, March 07, 2025");
    EXPECT_EQ(time_of(t), "02:05PM");
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, weekday = 0;
    ASSERT_TRUE(t.GetTime(&year, &month, &day, &hour, &minute, &second, &weekday));
    EXPECT_EQ(year, 2025);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 7);
    EXPECT_EQ(hour, 14);
    EXPECT_EQ(minute, 5);
    EXPECT_EQ(second, 9);
    EXPECT_EQ(weekday, 6);  // Friday; Sunday is 1

    // The long form's year is the ISO week-based one: 29 December 2025 belongs to week 1 of 2026.
    ASSERT_TRUE(t.SetTime(2025, 12, 29, 11, 59, 0));
    EXPECT_EQ(date_of(t, false), "Monday, December 29, 2026");
    EXPECT_EQ(time_of(t), "11:59AM");

    // A day past the month's end rolls over.
    ASSERT_TRUE(t.SetTime(2025, 2, 31, 12, 0, 0));
    // February 2025 has 28 days, so day 31 lies three days past its end and becomes 3 March.
    EXPECT_EQ(date_of(t, true), "3/3/2025");
    EXPECT_EQ(time_of(t), "12:00PM");
}

TEST(WexoTime, ZoneOfTheHostDecidesTheSeconds) {
    // In POSIX notation this is a zone five hours behind UTC without daylight saving, so local
    // midnight comes 5 * 3600 seconds after UTC midnight.
    ScopedTimeZone eastern("EST5");
    WexoTime t;
    ASSERT_TRUE(t.SetTime(2025, 1, 1, 0, 0, 0));
    EXPECT_EQ(t.GetTime(), 1735689600u + 5 * 3600);
    EXPECT_EQ(date_of(t, true), "1/1/2025");
    EXPECT_EQ(date_of(WexoTime(1735689600u), true), "12/31/2024");
    EXPECT_EQ(time_of(WexoTime(1735689600u)), "07:00PM");
}

TEST(WexoTime, InvalidCalendarValuesAreRefusedAndKeepTheValue) {
    ScopedTimeZone utc("UTC");
    struct Case {
        int year, month, day, hour, minute, second;
    };
    // Each row puts one field just outside its range and keeps the rest valid, so a refusal can be
    // traced to that field.
    const Case cases[] = {
        {1600, 1, 1, 0, 0, 0},  {2025, 13, 1, 0, 0, 0}, {2025, 0, 1, 0, 0, 0},  {2025, 1, 0, 0, 0, 0},
        {2025, 1, 32, 0, 0, 0}, {2025, 1, 1, 24, 0, 0}, {2025, 1, 1, -1, 0, 0}, {2025, 1, 1, 0, 60, 0},
        {2025, 1, 1, 0, 0, 60}, {2025, 1, 1, 0, 0, -1},
    };
    for (const Case& c : cases) {
        WexoTime t(1735689600u);
        EXPECT_FALSE(t.SetTime(c.year, c.month, c.day, c.hour, c.minute, c.second))
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
        EXPECT_EQ(t.GetTime(), 1735689600u);
    }
    WexoTime early;
    // The lowest year accepted. It lies before the epoch, so reading the year back also covers a
    // time before 1970.
    EXPECT_TRUE(early.SetTime(1601, 1, 1, 0, 0, 0));
    int year = 0;
    ASSERT_TRUE(early.GetTime(&year));
    EXPECT_EQ(year, 1601);
}

TEST(WexoTime, UnsetValueIsRefusedEverywhere) {
    WexoTime unset;
    EXPECT_FALSE(unset.IsValid());
    // The old text proves that a refused conversion clears its output and doesn't just leave it
    // alone.
    WexoString text("stale");
    EXPECT_FALSE(unset.DateToString(text, true));
    EXPECT_TRUE(text.empty());
    text = WexoString("stale");
    EXPECT_FALSE(unset.TimeToString(text));
    EXPECT_TRUE(text.empty());
    int year = -7, weekday = -7;
    EXPECT_FALSE(unset.GetTime(&year, nullptr, nullptr, nullptr, nullptr, nullptr, &weekday));
    EXPECT_EQ(year, -7);
    EXPECT_EQ(weekday, -7);
}

TEST(WexoTime, ComparisonsAndCopies) {
    WexoTime a(100), b(200), c(b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(b < c);
    EXPECT_FALSE(b > c);
    EXPECT_TRUE(b == c);
    EXPECT_TRUE(b.Equals(c));
    EXPECT_TRUE(a != b);
    a = b;
    EXPECT_EQ(a.GetTime(), 200u);
    // Stored values compare as unsigned numbers, so times before the epoch sort above every later one.
    WexoTime before(static_cast<uint64_t>(-1));
    EXPECT_TRUE(before > b);
    uint64_t now = WexoTime::CurrentTime();
    // The clock is read after CurrentTime, so the difference is 0, or 1 when a second ticks over
    // between. A value ahead of the clock would wrap to a huge unsigned number and fail.
    EXPECT_LE(static_cast<uint64_t>(std::time(nullptr)) - now, 1u);
}

}  // namespace
