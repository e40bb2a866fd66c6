// The min/max summary of one recording: what the viewer keeps of a stream
// file so that any window of it reduces to an envelope without reading it
// again, in memory that does not grow with the file.
#pragma once

#include <bit>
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
        // the four fields as one vector: its minimum and maximum, and the
        // minimum fields taken from the one, the maximum fields from the other
        typedef int16_t i16x4 __attribute__((vector_size(8)));
        const i16x4 x = std::bit_cast<i16x4>(*this), y = std::bit_cast<i16x4>(o);
        const i16x4 lo = y < x ? y : x, hi = y > x ? y : x, mins = {-1, 0, -1, 0};
        *this = std::bit_cast<minmax>((lo & mins) | (hi & ~mins));
    }
};
static_assert(sizeof(minmax) == 8);

// Samples of a stream file are 4-byte words: channel A, then channel B, each
// a little-endian int16.
constexpr uint64_t word_bytes = 4;

// The reductions, in vector registers (on x86-64 with AVX2 where the
// processor has it): min/max of `words` sample words;
minmax reduce_words(const uint8_t* p, size_t words);
// of each of `buckets` runs of `bucket_words` words that follow one another
// from `p`, into out[0..buckets);
constexpr size_t bucket_words = 64;
void reduce_buckets(const uint8_t* p, size_t buckets, minmax* out);
// of each four of in[0..4 * groups), into out[0..groups);
void reduce_fours(const minmax* in, size_t groups, minmax* out);
// of in[0..n).
minmax reduce_minmax(const minmax* in, size_t n);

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
    static constexpr uint64_t base = bucket_words;
    static constexpr int ring_levels = 6;
    static constexpr size_t ring_cap = 16384;
    static constexpr size_t top_cap = 32768;

    summary();
    void clear();
    // Appends whole sample words, in order.
    void ingest(const uint8_t* p, size_t words);
    // Appends base buckets already reduced (a summary file's records), when
    // samples() is a whole number of them.
    void ingest_buckets(const minmax* v, size_t n);
    uint64_t samples() const { return n_; }
    uint64_t top_bucket() const { return top_.size(); }
    size_t memory() const;

    // Min/max over samples [a, b), b <= samples(); false when the reader
    // failed.
    bool range(uint64_t a, uint64_t b, const raw_reader& rd, minmax& out) const;

    // Min/max of each point of a grid over [start, end): point i covers
    // [start + i * step, min(start + (i + 1) * step, end)), into out[i]; `step`
    // a power of two and `start` a multiple of it, end <= samples(). Fails as
    // range() does.
    bool grid(uint64_t start, uint64_t step, uint64_t end, const raw_reader& rd, minmax* out) const;

    // Samples of [a, b) that no level with buckets of at most `step` samples
    // covers, and so would be read from the file for a grid of that step.
    uint64_t uncovered(uint64_t a, uint64_t b, uint64_t step) const;

private:
    // Bucket sizes are powers of two, so that positions are shifts and masks:
    // a division is tens of cycles, and a reply asks for thousands of buckets.
    struct level {
        int shift = 0;     // log2 of the samples per bucket
        uint64_t done = 0; // complete buckets so far
        std::vector<minmax> v;
        minmax part; // the bucket being filled
        uint64_t part_children = 0;
        uint64_t size() const { return uint64_t(1) << shift; }
        bool has(uint64_t idx, size_t cap) const { return idx < done && idx + cap >= done; }
    };
    void push_base(const minmax& m);
    void carry(uint64_t from);
    void feed_top(const minmax* v, size_t n);
    void push_top();

    uint64_t n_ = 0;   // samples ingested
    minmax base_part_; // samples since the last complete base bucket
    level ring_[ring_levels];
    level top_;
};

} // namespace wv
