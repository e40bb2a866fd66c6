// Reading NAME.sigmf-meta: one reader for every program, in two modes.
//
// strict (wavetool): the sidecar is held to what the receiver writes and to
// SigMF's rules; the first thing wrong is named, with where it is, and
// nothing is read from a file that has one.
//
// lenient (waveview): a sidecar is a file in a folder anybody may write, read
// while the receiver rewrites it; whatever can be used is used, and the
// reading is bounded whatever the file holds: nesting (max_sidecar_depth),
// the texts kept (max_sidecar_text), the losses kept (max_losses_kept, those
// beyond only counted).
//
// Either way the text is read as it is parsed, never built into a document
// (which costs some 30 times its size), with a stack of one frame per level;
// a key that appears twice in one object counts with its last value,
// wherever it stands, as a lookup in the whole document would have it. It
// never throws.
#pragma once

#include "board/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace recording {

// The sample rates a reader takes, in either mode (SigMF's bounds): any rate
// a board streams at lies within them (wire::min_stream_rate and
// max_stream_rate), and a time or a density from one is a finite number. In
// lenient mode another rate is not known; strict mode refuses it.
inline constexpr double min_sample_rate = 1;
inline constexpr double max_sample_rate = 1e12;
// Stream indices and counts of lost samples a reader takes at most: as far
// as a stream gets (wire::max_stream_index, 2^53). In lenient mode a
// larger stream index is not known, and a larger count of lost samples is
// taken as an unknown count (0, not exact); strict mode refuses them.
inline constexpr uint64_t max_stream_count = wire::max_stream_index;

// Arrays and objects inside each other at most, in lenient mode; the
// receiver's are 4 deep.
inline constexpr int max_sidecar_depth = 64;
// Characters of a text (a cause, a time, the stream's kind) kept at most, in
// lenient mode: no longer than any the receiver writes. They go into every
// reply that shows them.
inline constexpr size_t max_sidecar_text = 64;
// Loss annotations kept at most, in lenient mode: twice as many as the
// receiver ever writes. Those beyond are counted in the totals only.
inline constexpr size_t max_losses_kept = 16384;
// Segments kept at most, in lenient mode (twice the receiver's bound); those
// beyond, and any out of order, are left out.
inline constexpr size_t max_segments_kept = 16384;

// A run of samples (a SigMF capture segment). One SigMF sample is one word:
// both channels.
struct Segment {
    uint64_t sample_start = 0;
    bool has_global_index = false;
    uint64_t global_index = 0; // the stream index of its first sample, lost samples counted
    std::string datetime;      // UTC, ISO 8601; empty when not given
    double sample_rate = 0;    // wavepath:sample_rate; 0 when not given
    // wavepath:time: seconds from the stream's first sample (stream index 0)
    // to this segment's first sample; wavepath:time_source: what measured
    // them ("samples" or "board clock")
    bool has_time = false;
    double time = 0;
    std::string time_source;
};

// An annotation of a loss: one that carries wavepath:lost (or, in lenient
// mode, the label "loss"). Other annotations are not ours to judge and are
// left out.
struct Loss {
    uint64_t sample_start = 0; // the first sample after the loss
    uint64_t lost = 0;
    bool exact = true; // false: lost is a lower bound (possibly 0)
    std::string cause;
    uint64_t events = 1; // wavepath:events: losses folded into this one, at one position
    // Seconds without samples at it, where the count is a lower bound and the
    // board's clock timed the segment after it (set by the reader); NaN
    // elsewhere.
    double measured = std::numeric_limits<double>::quiet_NaN();
};

struct SidecarData {
    bool present = false; // read from a file (set by the reader)
    std::string error;    // why it could not be read; empty when it was

    // global
    double sample_rate = 0; // core:sample_rate; 0 when not known (raw stream)
    bool has_trailing_bytes = false;
    uint64_t trailing_bytes = 0;
    std::string stream;      // wavepath:stream: "raw", "framed" or empty
    int complete = -1;       // wavepath:complete: -1 absent, else 0 or 1
    uint64_t decimation = 0; // wavepath:decimation; 0 when not given
    // wavepath:part: the recording is this part (from 1) of a stream stored
    // in parts; 0 when it is a whole stream
    uint64_t part = 0;
    // wavepath:described_samples: a sidecar written while the stream ran
    // describes the stream file's first described_samples samples only (its
    // losses, segments and kind); what lies beyond is not described
    bool has_described = false;
    uint64_t described_samples = 0;
    // wavepath:unannotated: from this sample on the losses are only counted
    // (a sidecar that reached its bound), not placed
    bool has_unannotated = false;
    uint64_t unannotated_from = 0, unannotated_events = 0, unannotated_lost = 0;
    bool unannotated_exact = true;
    // wavepath:loss_file and wavepath:loss_records: the losses past the
    // bound, placed in a loss file beside the sidecar (read_loss_file in
    // recording/loss_file.hpp adds them); empty and 0 when there is none
    std::string loss_file;
    uint64_t loss_records = 0;
    // core:collection: the base name of the collection this part belongs to
    // (as written; unchecked); empty when none
    std::string collection;

    // captures: every segment in strict mode, sorted by sample_start; in
    // lenient mode those that can be used, in order, at most
    // max_segments_kept
    std::vector<Segment> segments;
    std::string start; // core:datetime of the first segment
    // The one rate of every sample of the file, for an axis in seconds: the
    // global rate (else the first segment's), or 0 when not known or when the
    // segments carry rates that differ from it (a decimation change).
    double rate = 0;

    // annotations
    uint64_t annotations = 0; // all of them, losses or not (strict mode)
    std::vector<Loss> losses; // sorted by sample_start
    uint64_t lost = 0;        // samples lost in all, counted ones included (saturating)
    uint64_t events = 0;      // losses in all, each folded one and each counted one (saturating)
};

enum class Mode { strict, lenient };

// Reads the JSON text of a sidecar. True with what was read in `out`; false
// with `err` saying why it cannot be read. In strict mode `out` is left as it
// was on false; in lenient mode `out` is always replaced (present, and error
// set to err on false).
bool read_sidecar(std::string_view text, Mode mode, SidecarData& out, std::string& err);

// The lenient reading of `text`, as a value.
SidecarData read_sidecar(std::string_view text);

} // namespace recording
