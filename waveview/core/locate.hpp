// Recordings by wall-clock time: which recording of the folder holds a moment
// (UTC), and at which sample, from the core:datetime of its segments: each
// segment's first sample was taken at its datetime, and the samples after it
// follow at its rate until the next segment (a loss, a rate change) or the
// end of the file.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace wv {

// A moment in UTC: whole seconds since 1970 and the fraction of the next.
struct Instant {
    int64_t sec = 0;
    double frac = 0;
};

// "YYYY-MM-DDTHH:MM:SS[.f…]Z", or with a space for the T (what a person
// types); false for anything else (no other zone: the page converts local
// times to UTC itself).
bool parse_instant(const std::string& s, Instant& t);
// Seconds from `a` to `b`.
double seconds_between(const Instant& a, const Instant& b);

struct Located {
    std::string name;
    uint64_t sample = 0;          // the sample taken at or just before the moment
    size_t segment = 0;           // the segment that holds it
    std::string segment_datetime; // its core:datetime
};

// A sidecar read for its segments' datetimes: strictly, as wavetool reads
// it; one the strict reading refuses as far as it can be used (only the
// first segment's datetime is then known).
recording::SidecarData read_for_clock(const std::string& text);

// The sample of a recording with these segments and `words` samples that was
// taken at `t`, or false when none was (before it, after it, in a gap).
bool locate_in(const recording::SidecarData& sc, uint64_t words, const Instant& t, uint64_t& sample, size_t& segment);

// The folder's recording that holds `t`, newest first where several do:
// false when none does. Only recordings that began (by their name, local time)
// at most a day after `t` have their sidecars read, `most_read` of them at
// most; `read` says how many were.
bool locate(int dirfd, const Instant& t, Located& out, size_t most_read, size_t& read);

} // namespace wv
