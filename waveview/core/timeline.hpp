// The time of each sample of a recording as the viewer shows it: the
// recording library's convention (recording/timeline.hpp: a sample's time is
// its segment's start plus its place in the segment, and a loss moves time
// on), with what the viewer's replies and ranges need around it: the spans
// over a window, the place of a time among the samples, and a recording's end.
#pragma once

#include "recording/sidecar_reader.hpp"
#include "recording/timeline.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wv {

class Timeline {
public:
    using span = recording::Timeline::Span;

    // From a sidecar as the lenient reader gives it; without one (null) the
    // samples are one unbroken run at no known rate.
    static Timeline make(const recording::SidecarData* sc);
    // The same, with the times of file samples [unknown_from, unknown_to)
    // not known (losses there not placed: a loss file's records between the
    // first and the last ones a timeline keeps, or past those it could read).
    static Timeline make(const recording::SidecarData* sc, uint64_t unknown_from, uint64_t unknown_to);

    // Seconds since the stream began of file sample `s`; NaN when the rate of
    // its span is not known. After an inexact loss it is a lower bound, as the
    // stream index is.
    double time_of(uint64_t s) const { return tl_.time_of(s); }
    // Where time `t` falls among the samples, as a fractional sample index:
    // `s` + f for a time f of a period after sample s; a time in the gap that
    // a loss left is at the first sample after the gap, one before the first
    // sample at 0. NaN when the rate there is not known.
    double position_of(double t) const;
    // The end of the first `n` samples: the time of the last plus one of its
    // periods (0 for none); NaN when its rate is not known.
    double end_of(uint64_t n) const;
    // The spans that cover samples [from, to), `most` at most; `omitted` the
    // number left out after them.
    std::vector<span> spans_over(uint64_t from, uint64_t to, size_t most, size_t& omitted) const;
    // The one rate over samples [from, to), or 0 when it is not known or changes.
    double rate_over(uint64_t from, uint64_t to) const;
    // All of them, in order; the first starts at 0.
    const std::vector<span>& spans() const { return tl_.spans; }

private:
    recording::Timeline tl_;
};

} // namespace wv
