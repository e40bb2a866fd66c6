// The min/max summary of one recording: what the viewer keeps of a stream
// file so that any window of it reduces to an envelope without reading it
// again, in memory that does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wv {

// Minimum and maximum of both channels over a run of samples.
struct minmax {
    int16_t amin = INT16_MAX, amax = INT16_MIN, bmin = INT16_MAX, bmax = INT16_MIN;

    bool empty() const { return amin > amax; }
    void add(const minmax& o)
    {
        amin = o.amin < amin ? o.amin : amin;
        amax = o.amax > amax ? o.amax : amax;
        bmin = o.bmin < bmin ? o.bmin : bmin;
        bmax = o.bmax > bmax ? o.bmax : bmax;
    }
};

// Samples of a stream file are 4-byte words: channel A, then channel B, each
// a little-endian int16.
constexpr uint64_t word_bytes = 4;
minmax reduce_words(const uint8_t* p, size_t words);

// Reads `words` sample words from sample index `first`; false when the file
// no longer has them.
using raw_reader = std::function<bool(uint64_t first, size_t words, uint8_t* out)>;

// Levels of buckets over the samples seen so far, each bucket the min/max of
// its samples:
//  - ring level k has buckets of 64 * 4^k samples and keeps the newest
//    ring_cap of them, so the recent part of a recording (where a live view
//    looks) reduces at any resolution down to 64 samples per point;
//  - the top level covers the whole recording in at most top_cap buckets,
//    doubling its bucket size when it fills.
// Anything finer or older than the levels hold is read from the file.
class summary {
public:
    static constexpr uint64_t base = 64;
    static constexpr int ring_levels = 6;
    static constexpr size_t ring_cap = 16384;
    static constexpr size_t top_cap = 32768;

    summary();
    void clear();
    // Appends whole sample words, in order.
    void ingest(const uint8_t* p, size_t words);
    uint64_t samples() const { return n_; }
    uint64_t top_bucket() const { return top_.size; }
    size_t memory() const;

    // Min/max over samples [a, b), b <= samples(). Counts the words it had
    // to read from the file in `raw_words`; false when the reader failed.
    bool range(uint64_t a, uint64_t b, const raw_reader& rd, minmax& out, uint64_t& raw_words) const;

    // Samples of [a, b) that no level with buckets of at most `step` samples
    // covers, and so would be read from the file for a grid of that step.
    uint64_t uncovered(uint64_t a, uint64_t b, uint64_t step) const;

private:
    struct level {
        uint64_t size = 0;  // samples per bucket
        uint64_t done = 0;  // complete buckets so far
        std::vector<minmax> v;
        minmax part;        // the bucket being filled
        uint64_t part_children = 0;
        bool has(uint64_t idx, size_t cap) const { return idx < done && idx + cap >= done; }
    };
    void push_base(const minmax& m);
    void push_ring(int k, const minmax& m);
    void push_top(const minmax& m);

    uint64_t n_ = 0;       // samples ingested
    minmax base_part_;     // samples since the last complete base bucket
    level ring_[ring_levels];
    level top_;
};

} // namespace wv
