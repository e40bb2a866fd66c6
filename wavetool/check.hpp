// Proof of a counter-pattern stream: every sample word carries the low 28 bits
// of its sample number (channel A bits 0-13, channel B bits 14-27), so a
// receiver can show that the words are in order and find every gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recording {
struct SidecarData;
}

namespace wavetool {

struct Fault {
    uint64_t offset; // byte offset of the word in the file
    std::string what;
};

struct CheckResult {
    uint64_t words = 0;
    uint64_t gaps = 0;
    uint64_t missing = 0; // samples missing inside the stream (sum of the gaps)
    uint64_t fault_count = 0;
    uint64_t trailing = 0;     // bytes after the last whole word
    std::vector<Fault> faults; // the first few, for the report
    // Well-formed words set against the well-formed word before them, and
    // those of them that carry the next number.
    uint64_t compared = 0, in_order = 0;
    bool sound() const { return fault_count == 0 && trailing == 0; }
    // Counter-pattern data keep their order between losses: at least half of
    // their words follow the word before them. Other data (a sine, zeros,
    // capture records) have next to none that do.
    bool counter_pattern() const { return in_order >= compared - in_order; }
    // Not counter-pattern data however the `more` words still to come read.
    bool never_counter_pattern(uint64_t more) const { return 2 * in_order + more < compared; }
};

// A gap as the counter shows it: `missing` samples before word `index`.
struct Gap {
    uint64_t index;
    uint64_t missing;
};

// Feeds whole words in file order; `raw` for raw sample words (bits 14-15 and
// 30-31 zero) instead of the stream file's sign-extended words.
class StreamChecker {
public:
    explicit StreamChecker(bool raw = false) : raw_(raw) {}
    void feed(const uint32_t* w, size_t n);
    void finish(uint64_t trailing_bytes) { r_.trailing = trailing_bytes; }
    const CheckResult& result() const { return r_; }
    // Also lists every gap where it is, for proving a sidecar's positions.
    void log_gaps(std::vector<Gap>* gaps) { gap_log_ = gaps; }

private:
    bool raw_;
    bool have_prev_ = false, have_prev2_ = false;
    uint32_t prev_ = 0, prev2_ = 0; // the last word in order, and the one before it
    uint32_t prev_gap_ = 0;         // samples missing between those two
    uint64_t prev_index_ = 0;
    CheckResult r_;
    std::vector<Gap>* gap_log_ = nullptr;
    template <bool raw> void feed_slow(const uint32_t* w, size_t n);
    [[gnu::cold, gnu::noinline]] void keep_fault(uint64_t word_index, std::string what);
};

// The 28-bit sample number a word carries, or -1 when its halves are not
// well-formed sample words of the given kind.
int64_t sample_number(uint32_t w, bool raw);

// What a stream file's sidecar says, against what its counter pattern shows.
struct Mismatch {
    uint64_t sample; // where in the file (byte offset 4 times that), or where the sidecar says
    std::string what;
};

struct PositionProof {
    uint64_t mismatch_count = 0;
    std::vector<Mismatch> mismatches;       // the first few, in file order
    uint64_t unprovable = 0;                // annotations at either end of the file, where no gap can show
    uint64_t unannotated_from = UINT64_MAX; // from this sample on the sidecar only counts losses: not proven
    uint64_t undescribed = 0;               // the file's last samples, which the sidecar does not describe yet
};

// Every gap must be annotated at its first sample after it, with its count
// (exact) or at most its count (lower bound); an annotation must have a gap,
// unless it is a lower bound of 0; every gap starts a segment; and each
// segment's stream index must be its sample's index plus the samples lost
// before it (at most that after an inexact loss). Annotations that fold
// several losses at one position are proven by their sum, as several
// annotations there are. From the sample on which a sidecar only counts its
// losses (wavepath:unannotated) gaps and segments are not proven, and
// neither are they past the samples that a sidecar written while the stream
// ran describes (wavepath:described_samples). `gaps` as logged by
// StreamChecker over the file's `words` whole words.
PositionProof prove_positions(const recording::SidecarData& sc, const std::vector<Gap>& gaps, uint64_t words,
                              uint64_t trailing_bytes);

} // namespace wavetool
