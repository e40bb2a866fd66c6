// The one way a time is written into the files: UTC with microseconds, as
// SigMF's core:datetime has it. Without time_t, whose width is 32 bits on the
// board, so that the board's capture tool writes its times the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace recording {

// "2026-12-17T03:04:05.123456Z" for `sec` seconds and `nsec` nanoseconds
// since 1970 (the nanoseconds cut to microseconds); false, and nothing
// written, when the year is outside 0..9999. `size` of at least 28 holds it.
bool utc_datetime(int64_t sec, uint32_t nsec, char* out, size_t size);

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

} // namespace recording
