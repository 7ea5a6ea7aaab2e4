/*
 * Converts between a count of seconds and local calendar values, and renders them as text. Setting
 * a calendar time goes through mktime, while reading and formatting both go through local_time, so
 * the two directions follow the same time zone rules. The readers test mTime for 0 before
 * converting anything. The text methods empty their target before that test, so a failed call
 * leaves no earlier text behind.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace {

bool local_time(uint64_t seconds, std::tm& out) {
    // Times before the epoch are kept as the two's complement of their negative count.
    std::time_t value = static_cast<std::time_t>(seconds);
    return ::localtime_r(&value, &out) != nullptr;
}

// The target is assigned only after both the conversion and strftime succeed. strftime returns 0
// when the text and its terminating zero do not fit, and the buffer's content is then unspecified.
bool format_local(uint64_t seconds, const char* pattern, WexoString& target) {
    std::tm parts{};
    if (!local_time(seconds, parts)) return false;
    char text[256];
    size_t length = std::strftime(text, sizeof text, pattern, &parts);
    if (length == 0) return false;
    target = WexoString::FromUTF8(std::string_view(text, length));
    return true;
}

}  // namespace

uint64_t WexoTime::CurrentTime() { return static_cast<uint64_t>(std::time(nullptr)); }

bool WexoTime::SetTime(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59) {
        return false;
    }
    std::tm parts{};
    // tm counts years from 1900 and months from 0, so 5 March 2024 is stored as 124, 2, 5.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving applies; a fixed 0 would
    // shift summer times.
    parts.tm_isdst = -1;
    errno = 0;
    std::time_t value = std::mktime(&parts);
    // -1 is also the last second of 1969; only a reported overflow means the moment has no representation.
    if (value == static_cast<std::time_t>(-1) && errno == EOVERFLOW) return false;
    mTime = static_cast<uint64_t>(value);
    return true;
}

bool WexoTime::GetTime(int* year, int* month, int* day, int* hour, int* minute, int* second, int* weekday) const {
    if (mTime == 0) return false;
    std::tm parts{};
    if (!local_time(mTime, parts)) return false;
    if (year != nullptr) *year = parts.tm_year + 1900;
    if (month != nullptr) *month = parts.tm_mon + 1;
    if (day != nullptr) *day = parts.tm_mday;
    if (hour != nullptr) *hour = parts.tm_hour;
    if (minute != nullptr) *minute = parts.tm_min;
    if (second != nullptr) *second = parts.tm_sec;
    if (weekday != nullptr) *weekday = parts.tm_wday + 1;
    return true;
}

bool WexoTime::DateToString(WexoString& target, bool shortForm) const {
    target.clear();
    if (mTime == 0) return false;
    if (!shortForm) return format_local(mTime, "%A, %B %d, %G", target);
    std::tm parts{};
    if (!local_time(mTime, parts)) return false;
    char text[64];
    // snprintf returns the length the full text needs, so a result of 64 or more means it was cut.
    int length = std::snprintf(text, sizeof text, "%d/%d/%d", parts.tm_mon + 1, parts.tm_mday, parts.tm_year + 1900);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) return false;
    target = WexoString::FromUTF8(std::string_view(text, static_cast<size_t>(length)));
    return true;
}

bool WexoTime::TimeToString(WexoString& target) const {
    target.clear();
    if (mTime == 0) return false;
    return format_local(mTime, "%I:%M%p", target);
}
