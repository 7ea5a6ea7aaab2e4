#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <cstdint>

// A point in time as seconds since the epoch; 0 stands for "no time set". Calendar values are local time.
class WexoTime {
public:
    WexoTime() = default;
    explicit WexoTime(uint64_t seconds) : mTime(seconds) {}
    WexoTime(const WexoTime&) = default;
    WexoTime& operator=(const WexoTime&) = default;
    virtual ~WexoTime() = default;

    static uint64_t CurrentTime();

    void SetTime(uint64_t seconds) { mTime = seconds; }
    // Local calendar time; a day beyond the month's end rolls into the next month. False, and the value kept,
    // for a year before 1601, a month outside 1..12, a day outside 1..31, an hour outside 0..23, a minute or
    // second outside 0..59, or a moment the platform cannot represent.
    bool SetTime(int year, int month, int day, int hour, int minute, int second);

    uint64_t GetTime() const { return mTime; }
    // Fills each place given (weekday 1 = Sunday .. 7 = Saturday) from the local time; false, filling nothing,
    // when no time is set.
    bool GetTime(int* year, int* month = nullptr, int* day = nullptr, int* hour = nullptr, int* minute = nullptr,
                 int* second = nullptr, int* weekday = nullptr) const;

    bool IsValid() const { return mTime != 0; }

    bool Equals(const WexoTime& other) const { return mTime == other.mTime; }
    bool operator==(const WexoTime& other) const { return mTime == other.mTime; }
    bool operator!=(const WexoTime& other) const { return mTime != other.mTime; }
    bool operator<(const WexoTime& other) const { return mTime < other.mTime; }
    bool operator>(const WexoTime& other) const { return mTime > other.mTime; }

    // Short form "M/D/YYYY" without leading zeros; long form "%A, %B %d, %G". The target is emptied first; false
    // when no time is set.
    bool DateToString(WexoString& target, bool shortForm) const;
    // "%I:%M%p", e.g. "02:05PM". The target is emptied first; false when no time is set.
    bool TimeToString(WexoString& target) const;

private:
    uint64_t mTime = 0;
};
