// The recording sidecar: NAME.sigmf-meta, the SigMF metadata that server
// writes beside NAME.bin (rate, segments with their stream index and time,
// one annotation per loss). One SigMF sample is one word: both channels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wavetool {

struct Segment {
    uint64_t sample_start = 0;
    bool has_global_index = false;
    uint64_t global_index = 0; // the stream index of its first sample, lost samples counted
    std::string datetime;      // UTC, ISO 8601; empty when not given
    double sample_rate = 0;    // wavepath:sample_rate; 0 when not given
};

// An annotation that carries wavepath:lost; other annotations are not ours
// to judge and are left out.
struct Loss {
    uint64_t sample_start = 0; // the first sample after the loss
    uint64_t lost = 0;
    bool exact = true; // false: lost is a lower bound (possibly 0)
    std::string cause;
    uint64_t events = 1; // wavepath:events: losses folded into this one, at one position
};

struct Sidecar {
    double sample_rate = 0; // core:sample_rate; 0 when not known (raw stream)
    bool has_trailing_bytes = false;
    uint64_t trailing_bytes = 0;
    std::string stream;            // wavepath:stream: "raw", "framed" or empty
    bool complete = false;         // wavepath:complete
    uint64_t decimation = 0;       // wavepath:decimation; 0 when not given
    uint64_t annotations = 0;      // all of them, losses or not
    std::vector<Segment> segments; // sorted by sample_start
    std::vector<Loss> losses;      // sorted by sample_start
    // wavepath:unannotated: from this sample on the losses are only counted
    // (a sidecar that reached its bound), not placed
    bool has_unannotated = false;
    uint64_t unannotated_from = 0, unannotated_events = 0, unannotated_lost = 0;
    bool unannotated_exact = true;
};

// Reads the JSON text of a sidecar. On any input it returns: true with the
// sidecar, or false with `err` naming what is wrong and where.
bool parse_sidecar(std::string_view text, Sidecar& out, std::string& err);

// Where the sidecar of a stream file would be: NAME.sigmf-meta beside
// NAME.bin (or NAME.sigmf-data); empty when the name has neither ending.
std::string sidecar_path(const std::string& data_path);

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
Timeline make_timeline(const Sidecar* sc, double rate);

} // namespace wavetool
