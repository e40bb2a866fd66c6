// The time of each sample of a recording: its segment's start on the stream's
// clock plus its place in the segment. A loss starts a new segment whose
// stream index counts the samples lost, so time moves on over a gap, as it
// did on the board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wv {

// A segment of a recording as its sidecar's "captures" give it.
struct segment {
    uint64_t sample = 0;     // core:sample_start: its first sample in the file
    bool has_stream = false; // core:global_index given
    uint64_t stream = 0;     // the stream index of that sample, lost samples counted
    double rate = 0;         // wavepath:sample_rate; 0 when not given
};

struct sidecar_segments {
    bool parsed = false;
    bool complete = true; // false: more segments than are kept, the rest left out
    double rate = 0;      // core:sample_rate; 0 when not known
    std::vector<segment> segments;
};
// The segments of a sidecar's text (any text: a file anybody may have written).
sidecar_segments parse_segments(const std::string& text);

class timeline {
public:
    struct span {
        uint64_t sample; // its first sample in the file
        double rate;     // samples per second; 0 when not known
        double t0;       // seconds since the stream began, of that sample
    };

    // From a sidecar's segments, in any order and of any values; a recording
    // without segments runs at `rate` from 0.
    static timeline make(std::vector<segment> segs, double rate);

    // Seconds since the stream began of file sample `s`; NaN when the rate of
    // its span is not known. After an inexact loss it is a lower bound, as the
    // stream index is.
    double time_of(uint64_t s) const;
    // The spans that cover samples [from, to), `most` at most; `omitted` the
    // number left out after them.
    std::vector<span> spans_over(uint64_t from, uint64_t to, size_t most, size_t& omitted) const;
    // Every span has a rate.
    bool known() const { return known_; }
    // The one rate over samples [from, to), or 0 when it is not known or changes.
    double rate_over(uint64_t from, uint64_t to) const;

private:
    std::vector<span> spans_; // sorted by sample, the first at 0
    bool known_ = false;
};

} // namespace wv
