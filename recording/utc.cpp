/*
 * Converts between day counts since 1970-01-01 and proleptic Gregorian dates, and formats a time
 * in seconds and nanoseconds as a UTC text with microseconds. utc_datetime splits the seconds into
 * whole days and the second of the day, then gets the date from civil_from_days.
 */
#include "recording/utc.hpp"

#include <cinttypes>
#include <cstdio>

namespace recording {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls last.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468
    // gives 0.
    return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool utc_datetime(int64_t sec, uint32_t nsec, char* out, size_t size)
{
    if (sec < -62167219200 || sec > 253402300799) // 0000-01-01 .. 9999-12-31
        return false;
    // Floor division, so times before 1970 land on the day before. For sec=-1: days=-1, rem=86399,
    // giving 1969-12-31T23:59:59.
    const int64_t days = (sec >= 0 ? sec : sec - 86399) / 86400;
    const int64_t rem = sec - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::snprintf(out, size, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02u.%06uZ", y, m, d, unsigned(rem / 3600),
                  unsigned(rem / 60 % 60), unsigned(rem % 60), unsigned(nsec / 1000));
    return true;
}

} // namespace recording
