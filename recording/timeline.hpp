// The time of each sample of a recording, from its sidecar's segments: one
// convention for every reader of a stream file. A sample's time is its
// segment's start plus its place in the segment over the segment's rate. A
// segment starts at its wavepath:time when the sidecar gives one (measured by
// the sample count, or after a loss counted only as a lower bound, by the
// board's clock); otherwise at the time its stream index gives (the samples
// and those lost before it over the rate), as sidecars without that key have
// it. A loss moves time on; time never runs back.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace recording {

struct Timeline {
    struct Span {
        uint64_t start;       // first sample
        double rate;          // samples per second
        double t0;            // seconds from the stream's first sample, of the first sample
        bool clocked = false; // t0 measured by the board's clock after a loss counted as a lower bound
    };
    std::vector<Span> spans; // sorted by start; the first starts at 0
    bool known = false;      // every span has a rate

    // Seconds from the stream's first sample (stream index 0); NaN where
    // the rate is not known.
    double time_of(uint64_t sample) const;
    // The one rate that covers samples [from, to), or 0 when it changes there.
    double rate_over(uint64_t from, uint64_t to) const;
    // The first span that starts after `sample`, or spans.size(): the
    // samples up to its start run on without a break in time.
    size_t next_break(uint64_t sample) const;
    // The seconds without samples at the loss before `sample` where the
    // board's clock measured them (a span starts there, timed by it): from
    // one sample period after the last sample before it to `sample`; NaN
    // elsewhere.
    double measured_gap(uint64_t sample) const;
};

// `rate` overrides the sidecar's rates when it is not 0 (and its times with
// them, which that rate did not measure: the stream indices give them);
// without a sidecar (sc null) the samples are one unbroken run at `rate`.
Timeline make_timeline(const SidecarData* sc, double rate);

// The time a loss took, as every reader words it: "0.52 s without samples"
// (three significant digits, no exponent).
std::string gap_text(double seconds);

// A loss as every reader words it: "N lost (CAUSE)" when N is exact, "at
// least N lost (CAUSE)" when it is a lower bound (no parentheses without a
// cause). A lower bound whose time the board's clock measured (`measured`
// seconds without samples, NaN where not) says the time too: "0.52 s without
// samples (CAUSE)" for a bound of 0, "at least N lost, 0.52 s without samples
// (CAUSE)" for more.
std::string loss_label(uint64_t lost, bool exact, const std::string& cause);
std::string loss_label(uint64_t lost, bool exact, const std::string& cause, double measured);

// The seconds without samples at a loss between two runs: from one sample
// period after the last sample of the run before (starting at `start_prev`,
// at `t_prev` s, `rate_prev` samples/s) to the first of the run at `start`,
// `t` s.
double gap_before(double t_prev, uint64_t start_prev, double rate_prev, double t, uint64_t start);

} // namespace recording
