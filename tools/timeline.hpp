// The time of each sample of a recording, from its sidecar's segments.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstdint>
#include <vector>

namespace wavetool {

// The time of each sample since the stream began, lost samples counted, from
// the segments' stream indices and rates. After an inexact loss the times are
// lower bounds, as the stream indices are.
struct Timeline {
    struct Span {
        uint64_t start; // first sample
        double rate;    // samples per second
        double t0;      // seconds, of the first sample
    };
    std::vector<Span> spans; // sorted by start; the first starts at 0
    bool known = false;      // every span has a rate

    double time_of(uint64_t sample) const;
    // The one rate that covers samples [from, to), or 0 when it changes there.
    double rate_over(uint64_t from, uint64_t to) const;
};

// `rate` overrides the sidecar's rates when it is not 0; without a sidecar
// (sc null) the samples are one unbroken run at `rate`.
Timeline make_timeline(const recording::SidecarData* sc, double rate);

} // namespace wavetool
