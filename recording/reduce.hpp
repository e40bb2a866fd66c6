// The minimum and maximum of both channels over runs of sample words, as the
// receiver writes them into NAME.minmax and as the viewers reduce windows of
// a recording: one record type and the vector loops that make it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace recording {

// Minimum and maximum of both channels over a run of samples, and a record
// of NAME.minmax as it lies on disk (int16 little-endian on a little-endian
// host). An empty one (no sample yet) has each minimum above its maximum.
struct MinMax {
    int16_t amin = INT16_MAX, amax = INT16_MIN, bmin = INT16_MAX, bmax = INT16_MIN;

    bool empty() const { return amin > amax; }
    void add(const MinMax& o)
    {
        // the four fields as one vector: its minimum and maximum, and the
        // minimum fields taken from the one, the maximum fields from the other
        typedef int16_t i16x4 __attribute__((vector_size(8)));
        const i16x4 x = std::bit_cast<i16x4>(*this), y = std::bit_cast<i16x4>(o);
        const i16x4 lo = y < x ? y : x, hi = y > x ? y : x, mins = {-1, 0, -1, 0};
        *this = std::bit_cast<MinMax>((lo & mins) | (hi & ~mins));
    }
};
static_assert(sizeof(MinMax) == 8);

// Samples of a stream file are 4-byte words: channel A, then channel B, each
// a little-endian int16.
constexpr uint64_t word_bytes = 4;
// Sample words per bucket of the bucket reducer, and so per NAME.minmax record.
constexpr size_t bucket_words = 64;

// The reductions, in vector registers (on x86-64 with AVX2 where the
// processor has it): min/max of `words` sample words;
MinMax reduce_words(const uint8_t* p, size_t words);
// of each of `buckets` runs of `bucket_words` words that follow one another
// from `p`, into out[0..buckets);
void reduce_buckets(const uint8_t* p, size_t buckets, MinMax* out);
// of each four of in[0..4 * groups), into out[0..groups);
void reduce_fours(const MinMax* in, size_t groups, MinMax* out);
// of in[0..n).
MinMax reduce_minmax(const MinMax* in, size_t n);

} // namespace recording
