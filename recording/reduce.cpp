#include "recording/reduce.hpp"

#include <cstring>

namespace recording {

namespace {

inline int16_t le16(const uint8_t* p) { return int16_t(uint16_t(p[0] | uint16_t(p[1]) << 8)); }

typedef int16_t i16x16 __attribute__((vector_size(32)));
typedef int16_t i16x4 __attribute__((vector_size(8)));

// Each reduction is built twice on x86-64, for AVX2 and for any x86-64
// processor, and the one for this processor is chosen when the program
// starts. The versions stay inside this file, behind plain functions: clang
// calls multiversioned functions of other files wrongly.
#if defined(__x86_64__) && defined(__GNUC__)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif

// Lane-wise minimum and maximum into x. By reference: a vector passed by value
// would take a different ABI in the clone built without AVX.
template <class V> inline void take_min(V& x, const V& y) { x = y < x ? y : x; }
template <class V> inline void take_max(V& x, const V& y) { x = y > x ? y : x; }

// Lanes 8..15 of the minima `lo` and maxima `hi` folded onto lanes 0..7, then
// 4..7 onto 0..3; with `words`, 2..3 onto 0..1 too. Whole pairs of lanes
// move, so a lane's channel (or MinMax field) stays the same.
inline void fold(i16x16& lo, i16x16& hi, bool words)
{
    i16x16 s;
    s = __builtin_shufflevector(lo, lo, 8, 9, 10, 11, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15);
    take_min(lo, s);
    s = __builtin_shufflevector(hi, hi, 8, 9, 10, 11, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13, 14, 15);
    take_max(hi, s);
    s = __builtin_shufflevector(lo, lo, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7);
    take_min(lo, s);
    s = __builtin_shufflevector(hi, hi, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7);
    take_max(hi, s);
    if (!words)
        return;
    s = __builtin_shufflevector(lo, lo, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
    take_min(lo, s);
    s = __builtin_shufflevector(hi, hi, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3);
    take_max(hi, s);
}

// A MinMax of sample words from lanes 0 (A) and 1 (B) of folded minima and maxima.
inline MinMax words_of(const i16x16& lo, const i16x16& hi)
{
    return std::bit_cast<MinMax>(i16x4(__builtin_shufflevector(lo, hi, 0, 16, 1, 17)));
}

// A MinMax of MinMax records from lanes 0..3 of folded minima and maxima.
inline MinMax fields_of(const i16x16& lo, const i16x16& hi)
{
    return std::bit_cast<MinMax>(i16x4(__builtin_shufflevector(lo, hi, 0, 17, 2, 19)));
}

VECTOR_CLONES MinMax words_kernel(const uint8_t* p, size_t words)
{
    // 16 lanes of int16, channels alternating: lane-wise minimum and maximum
    // in vector registers, then even lanes are channel A and odd lanes B.
    constexpr size_t lanes = 16;
    i16x16 vlo, vhi;
    for (size_t j = 0; j < lanes; ++j) {
        vlo[j] = INT16_MAX;
        vhi[j] = INT16_MIN;
    }
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + lanes / 2 <= words; i += lanes / 2) {
            i16x16 v;
            std::memcpy(&v, p + 4 * i, sizeof v);
            take_min(vlo, v);
            take_max(vhi, v);
        }
    }
    fold(vlo, vhi, true);
    MinMax m = words_of(vlo, vhi);
    for (; i < words; ++i) {
        const int16_t a = le16(p + 4 * i), b = le16(p + 4 * i + 2);
        m.amin = a < m.amin ? a : m.amin;
        m.amax = a > m.amax ? a : m.amax;
        m.bmin = b < m.bmin ? b : m.bmin;
        m.bmax = b > m.bmax ? b : m.bmax;
    }
    return m;
}

VECTOR_CLONES void buckets_kernel(const uint8_t* p, size_t buckets, MinMax* out)
{
    constexpr size_t bucket_bytes = bucket_words * word_bytes;
    static_assert(bucket_bytes == 8 * sizeof(i16x16));
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t k = 0; k < buckets; ++k)
            out[k] = words_kernel(p + k * bucket_bytes, bucket_words);
        return;
    }
    // A bucket is 8 vectors of 16 int16 lanes, channels alternating: a tree of
    // lane-wise minima and maxima, then halves folded onto each other a whole
    // sample word at a time, so that even lanes stay channel A, until lane 0
    // holds A and lane 1 B. Named vectors rather than arrays: they stay in
    // registers.
    for (size_t k = 0; k < buckets; ++k, p += bucket_bytes) {
        i16x16 v0, v1, v2, v3, v4, v5, v6, v7;
        std::memcpy(&v0, p, sizeof v0);
        std::memcpy(&v1, p + 32, sizeof v1);
        std::memcpy(&v2, p + 64, sizeof v2);
        std::memcpy(&v3, p + 96, sizeof v3);
        std::memcpy(&v4, p + 128, sizeof v4);
        std::memcpy(&v5, p + 160, sizeof v5);
        std::memcpy(&v6, p + 192, sizeof v6);
        std::memcpy(&v7, p + 224, sizeof v7);
        i16x16 l0 = v0, l1 = v1, l2 = v2, l3 = v3, h0 = v0, h1 = v1, h2 = v2, h3 = v3;
        take_min(l0, v4), take_min(l1, v5), take_min(l2, v6), take_min(l3, v7);
        take_max(h0, v4), take_max(h1, v5), take_max(h2, v6), take_max(h3, v7);
        take_min(l0, l2), take_min(l1, l3), take_max(h0, h2), take_max(h1, h3);
        take_min(l0, l1), take_max(h0, h1);
        fold(l0, h0, true);
        out[k] = words_of(l0, h0);
    }
}

VECTOR_CLONES void fours_kernel(const MinMax* in, size_t groups, MinMax* out)
{
    // four MinMax are one vector: folded in halves, then the minimum fields
    // from the lane-wise minimum, the maximum fields from the maximum
    for (size_t k = 0; k < groups; ++k) {
        i16x16 lo;
        std::memcpy(&lo, in + 4 * k, sizeof lo);
        i16x16 hi = lo;
        fold(lo, hi, false);
        out[k] = fields_of(lo, hi);
    }
}

VECTOR_CLONES MinMax minmax_kernel(const MinMax* in, size_t n)
{
    i16x16 lo, hi, s;
    for (size_t j = 0; j < 16; ++j) {
        lo[j] = INT16_MAX;
        hi[j] = INT16_MIN;
    }
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::memcpy(&s, in + i, sizeof s);
        take_min(lo, s);
        take_max(hi, s);
    }
    fold(lo, hi, false);
    MinMax m = fields_of(lo, hi);
    for (; i < n; ++i)
        m.add(in[i]);
    return m;
}

} // namespace

MinMax reduce_words(const uint8_t* p, size_t words) { return words_kernel(p, words); }

void reduce_buckets(const uint8_t* p, size_t buckets, MinMax* out) { buckets_kernel(p, buckets, out); }

void reduce_fours(const MinMax* in, size_t groups, MinMax* out) { fours_kernel(in, groups, out); }

MinMax reduce_minmax(const MinMax* in, size_t n) { return minmax_kernel(in, n); }

} // namespace recording
