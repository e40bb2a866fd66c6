// The levels of one recording: the min/max pyramid the viewer keeps in memory
// of a stream file so that any window of it reduces to an envelope without
// reading it again, in memory that does not grow with the file.
#pragma once

#include "recording/reduce.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wv {

// Reads `words` sample words from sample index `first`; false when the file
// no longer has them.
using RawReader = std::function<bool(uint64_t first, size_t words, uint8_t* out)>;

// Levels of buckets over the samples seen so far, each bucket the min/max of
// its samples:
//  - ring level k has buckets of 64 * 4^k samples and keeps the newest
//    ring_cap of them, so the recent part of a recording (where a live view
//    looks) reduces at any resolution down to 64 samples per point;
//  - the top level covers the whole recording in at most top_cap buckets,
//    doubling its bucket size when it fills.
// Anything finer or older than the levels hold is read from the file.
class Levels {
public:
    static constexpr uint64_t base = recording::bucket_words;
    static constexpr int ring_levels = 6;
    static constexpr size_t ring_cap = 16384;
    static constexpr size_t top_cap = 32768;

    Levels();
    void clear();
    // Appends whole sample words, in order.
    void ingest(const uint8_t* p, size_t words);
    // Appends base buckets already reduced (a summary file's records), when
    // samples() is a whole number of them.
    void ingest_buckets(const recording::MinMax* v, size_t n);
    uint64_t samples() const { return n_; }
    uint64_t top_bucket() const { return top_.size(); }
    size_t memory() const;

    // Min/max over samples [a, b), b <= samples(); false when the reader
    // failed.
    bool range(uint64_t a, uint64_t b, const RawReader& rd, recording::MinMax& out) const;

    // Min/max of each point of a grid over [start, end): point i covers
    // [start + i * step, min(start + (i + 1) * step, end)), into out[i]; `step`
    // a power of two and `start` a multiple of it, end <= samples(). Fails as
    // range() does.
    bool grid(uint64_t start, uint64_t step, uint64_t end, const RawReader& rd, recording::MinMax* out) const;

    // Samples of [a, b) that no level with buckets of at most `step` samples
    // covers, and so would be read from the file for a grid of that step.
    uint64_t uncovered(uint64_t a, uint64_t b, uint64_t step) const;

private:
    // Bucket sizes are powers of two, so that positions are shifts and masks:
    // a division is tens of cycles, and a reply asks for thousands of buckets.
    struct level {
        int shift = 0;     // log2 of the samples per bucket
        uint64_t done = 0; // complete buckets so far
        std::vector<recording::MinMax> v;
        recording::MinMax part; // the bucket being filled
        uint64_t part_children = 0;
        uint64_t size() const { return uint64_t(1) << shift; }
        bool has(uint64_t idx, size_t cap) const { return idx < done && idx + cap >= done; }
    };
    void push_base(const recording::MinMax& m);
    void carry(uint64_t from);
    void feed_top(const recording::MinMax* v, size_t n);
    void push_top();

    uint64_t n_ = 0;              // samples ingested
    recording::MinMax base_part_; // samples since the last complete base bucket
    level ring_[ring_levels];
    level top_;
};

} // namespace wv
