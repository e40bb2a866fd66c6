#include "waveview/summary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wv {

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
// move, so a lane's channel (or minmax field) stays the same.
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

// A minmax of sample words from lanes 0 (A) and 1 (B) of folded minima and maxima.
inline minmax words_of(const i16x16& lo, const i16x16& hi)
{
    return std::bit_cast<minmax>(i16x4(__builtin_shufflevector(lo, hi, 0, 16, 1, 17)));
}

// A minmax of minmax from lanes 0..3 of folded minima and maxima.
inline minmax fields_of(const i16x16& lo, const i16x16& hi)
{
    return std::bit_cast<minmax>(i16x4(__builtin_shufflevector(lo, hi, 0, 17, 2, 19)));
}

VECTOR_CLONES minmax words_kernel(const uint8_t* p, size_t words)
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
    minmax m = words_of(vlo, vhi);
    for (; i < words; ++i) {
        const int16_t a = le16(p + 4 * i), b = le16(p + 4 * i + 2);
        m.amin = a < m.amin ? a : m.amin;
        m.amax = a > m.amax ? a : m.amax;
        m.bmin = b < m.bmin ? b : m.bmin;
        m.bmax = b > m.bmax ? b : m.bmax;
    }
    return m;
}

VECTOR_CLONES void buckets_kernel(const uint8_t* p, size_t buckets, minmax* out)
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

VECTOR_CLONES void fours_kernel(const minmax* in, size_t groups, minmax* out)
{
    // four minmax are one vector: folded in halves, then the minimum fields
    // from the lane-wise minimum, the maximum fields from the maximum
    for (size_t k = 0; k < groups; ++k) {
        i16x16 lo;
        std::memcpy(&lo, in + 4 * k, sizeof lo);
        i16x16 hi = lo;
        fold(lo, hi, false);
        out[k] = fields_of(lo, hi);
    }
}

VECTOR_CLONES minmax minmax_kernel(const minmax* in, size_t n)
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
    minmax m = fields_of(lo, hi);
    for (; i < n; ++i)
        m.add(in[i]);
    return m;
}

} // namespace

minmax reduce_words(const uint8_t* p, size_t words) { return words_kernel(p, words); }

void reduce_buckets(const uint8_t* p, size_t buckets, minmax* out) { buckets_kernel(p, buckets, out); }

void reduce_fours(const minmax* in, size_t groups, minmax* out) { fours_kernel(in, groups, out); }

minmax reduce_minmax(const minmax* in, size_t n) { return minmax_kernel(in, n); }

summary::summary() { clear(); }

void summary::clear()
{
    n_ = 0;
    base_part_ = {};
    int shift = std::countr_zero(base);
    for (auto& l : ring_) {
        l = {};
        l.shift = shift;
        l.v.assign(ring_cap, minmax{});
        shift += 2;
    }
    top_ = {};
    top_.shift = std::countr_zero(base);
    top_.v.reserve(top_cap);
}

size_t summary::memory() const { return (ring_levels * ring_cap + top_.v.capacity()) * sizeof(minmax); }

void summary::ingest(const uint8_t* p, size_t words)
{
    // finish the base bucket in progress
    const uint64_t fill = n_ % base;
    if (fill) {
        const size_t take = std::min<uint64_t>(words, base - fill);
        base_part_.add(reduce_words(p, take));
        n_ += take;
        p += take * word_bytes;
        words -= take;
        if (n_ % base)
            return;
        push_base(base_part_);
        base_part_ = {};
    }
    // whole base buckets, reduced straight into the finest ring in runs that
    // stop at its end, then carried up the levels
    level& l0 = ring_[0];
    while (words >= base) {
        const size_t at = size_t(l0.done % ring_cap);
        const size_t run = std::min<size_t>(words / base, ring_cap - at);
        reduce_buckets(p, run, &l0.v[at]);
        const uint64_t from = l0.done;
        l0.done += run;
        n_ += run * base;
        p += run * base * word_bytes;
        words -= run * base;
        carry(from);
    }
    if (words) {
        base_part_ = reduce_words(p, words);
        n_ += words;
    }
}

void summary::ingest_buckets(const minmax* v, size_t n)
{
    level& l0 = ring_[0];
    while (n) {
        const size_t at = size_t(l0.done % ring_cap);
        const size_t run = std::min<size_t>(n, ring_cap - at);
        std::copy(v, v + run, &l0.v[at]);
        const uint64_t from = l0.done;
        l0.done += run;
        n_ += run * base;
        v += run;
        n -= run;
        carry(from);
    }
}

void summary::push_base(const minmax& m)
{
    level& l0 = ring_[0];
    l0.v[l0.done % ring_cap] = m;
    carry(l0.done++);
}

// Base buckets [from, ring_[0].done) are new, and lie in one piece in the
// finest ring: into the top level, and each four of a level into the level
// above, a piece at a time that stops at either ring's end.
void summary::carry(uint64_t from)
{
    feed_top(&ring_[0].v[from % ring_cap], size_t(ring_[0].done - from));
    for (int k = 1; k < ring_levels; ++k) {
        const level& c = ring_[k - 1];
        level& up = ring_[k];
        const uint64_t before = up.done;
        uint64_t i = from;
        auto one = [&] {
            up.part.add(c.v[i++ % ring_cap]);
            if (++up.part_children == 4) {
                up.v[up.done++ % ring_cap] = up.part;
                up.part = {};
                up.part_children = 0;
            }
        };
        while (up.part_children && i < c.done)
            one();
        // now on a parent's first child
        while (c.done - i >= 4) {
            const size_t ci = size_t(i % ring_cap), ui = size_t(up.done % ring_cap);
            const size_t n = std::min({size_t(c.done - i) / 4, (ring_cap - ci) / 4, ring_cap - ui});
            reduce_fours(&c.v[ci], n, &up.v[ui]);
            i += 4 * n;
            up.done += n;
        }
        while (i < c.done)
            one();
        if (up.done == before)
            break;
        from = before;
    }
}

void summary::feed_top(const minmax* v, size_t n)
{
    while (n) {
        const uint64_t per = top_.size() / base; // base buckets in a top bucket
        const size_t take = size_t(std::min<uint64_t>(n, per - top_.part_children));
        top_.part.add(reduce_minmax(v, take));
        top_.part_children += take;
        v += take;
        n -= take;
        if (top_.part_children == per)
            push_top();
    }
}

void summary::push_top()
{
    top_.v.push_back(top_.part);
    ++top_.done;
    top_.part = {};
    top_.part_children = 0;
    if (top_.done < top_cap)
        return;
    // full: pairs merge into buckets twice the size; the position of the
    // next bucket stays where it was
    for (size_t i = 0; i < top_cap / 2; ++i) {
        minmax x = top_.v[2 * i];
        x.add(top_.v[2 * i + 1]);
        top_.v[i] = x;
    }
    top_.v.resize(top_cap / 2);
    top_.done = top_cap / 2;
    ++top_.shift;
}

uint64_t summary::uncovered(uint64_t a, uint64_t b, uint64_t step) const
{
    if (b <= a)
        return 0;
    if (step >= top_.size())
        return 0; // the top level covers everything but the newest partial bucket, which the rings hold
    for (int k = ring_levels - 1; k >= 0; --k) {
        const level& l = ring_[k];
        if (l.size() > step)
            continue;
        const uint64_t lo = (l.done > ring_cap ? l.done - ring_cap : 0) << l.shift;
        return lo > a ? std::min(lo, b) - a : 0;
    }
    return b - a;
}

bool summary::grid(uint64_t start, uint64_t step, uint64_t end, const raw_reader& rd, minmax* out) const
{
    // Points that the ring level with the largest buckets that fit a step
    // holds whole are a run of its buckets each (a run never wraps: both are
    // powers of two); the rest go the general way.
    const level* l = nullptr;
    uint64_t held_from = 0, held_to = 0;
    if (step >= base) {
        l = &ring_[std::min(ring_levels - 1, (int(std::countr_zero(step)) - ring_[0].shift) / 2)];
        held_from = (l->done > ring_cap ? l->done - ring_cap : 0) << l->shift;
        held_to = l->done << l->shift;
    }
    for (uint64_t a = start, i = 0; a < end; a += step, ++i) {
        const uint64_t b = std::min(a + step, end);
        if (l && a >= held_from && b == a + step && b <= held_to) {
            // a few buckets (the usual case) are cheaper merged in place than
            // through the vector reduction's call
            const minmax* run = &l->v[(a >> l->shift) % ring_cap];
            const size_t n = size_t(step >> l->shift);
            if (n >= 8) {
                out[i] = reduce_minmax(run, n);
            } else {
                out[i] = run[0];
                for (size_t j = 1; j < n; ++j)
                    out[i].add(run[j]);
            }
        } else if (!range(a, b, rd, out[i])) {
            return false;
        }
    }
    return true;
}

bool summary::range(uint64_t a, uint64_t b, const raw_reader& rd, minmax& out) const
{
    // Greedy from the left: the largest bucket that starts at `a` and fits,
    // else the file up to the next base boundary (or the samples of the base
    // bucket being filled).
    uint8_t buf[base * word_bytes];
    while (a < b) {
        // the largest bucket of any level that starts at `a`, ends by `b` and
        // is held: at most 2^fit samples, from the ring level of that size down
        const int fit = std::min(a ? int(std::countr_zero(a)) : 63, int(std::bit_width(b - a)) - 1);
        const minmax* best = nullptr;
        int shift = -1;
        if (fit >= top_.shift && top_.has(a >> top_.shift, top_cap)) {
            best = &top_.v[a >> top_.shift];
            shift = top_.shift;
        }
        const int top_ring = fit < ring_[0].shift ? -1 : std::min(ring_levels - 1, (fit - ring_[0].shift) / 2);
        for (int k = top_ring; k >= 0 && ring_[k].shift > shift; --k) {
            const level& l = ring_[k];
            if (l.has(a >> l.shift, ring_cap)) {
                best = &l.v[(a >> l.shift) % ring_cap];
                shift = l.shift;
                break;
            }
        }
        if (best) {
            out.add(*best);
            a += uint64_t(1) << shift;
            continue;
        }
        const uint64_t full = n_ - n_ % base; // end of the complete base buckets
        if (a == full && b == n_ && full < n_) {
            out.add(base_part_);
            break;
        }
        const uint64_t end = std::min(b, (a / base + 1) * base);
        if (!rd(a, size_t(end - a), buf))
            return false;
        out.add(reduce_words(buf, size_t(end - a)));
        a = end;
    }
    return true;
}

} // namespace wv
