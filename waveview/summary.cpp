#include "waveview/summary.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wv {

namespace {

inline int16_t le16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | uint16_t(p[1]) << 8));
}

} // namespace

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
minmax reduce_words(const uint8_t* p, size_t words)
{
    // 16 lanes of int16, channels alternating: lane-wise minimum and maximum
    // in vector registers, then even lanes are channel A and odd lanes B.
    constexpr size_t lanes = 16;
    typedef int16_t i16x16 __attribute__((vector_size(32)));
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
            vlo = v < vlo ? v : vlo;
            vhi = v > vhi ? v : vhi;
        }
    }
    int16_t lo[lanes], hi[lanes];
    std::memcpy(lo, &vlo, sizeof lo);
    std::memcpy(hi, &vhi, sizeof hi);
    for (; i < words; ++i) {
        const int16_t a = le16(p + 4 * i), b = le16(p + 4 * i + 2);
        lo[0] = a < lo[0] ? a : lo[0];
        hi[0] = a > hi[0] ? a : hi[0];
        lo[1] = b < lo[1] ? b : lo[1];
        hi[1] = b > hi[1] ? b : hi[1];
    }
    minmax m;
    for (size_t j = 0; j < lanes; j += 2) {
        m.amin = lo[j] < m.amin ? lo[j] : m.amin;
        m.amax = hi[j] > m.amax ? hi[j] : m.amax;
        m.bmin = lo[j + 1] < m.bmin ? lo[j + 1] : m.bmin;
        m.bmax = hi[j + 1] > m.bmax ? hi[j + 1] : m.bmax;
    }
    return m;
}

summary::summary()
{
    clear();
}

void summary::clear()
{
    n_ = 0;
    base_part_ = {};
    uint64_t size = base;
    for (auto& l : ring_) {
        l = {};
        l.size = size;
        l.v.assign(ring_cap, minmax{});
        size *= 4;
    }
    top_ = {};
    top_.size = base;
    top_.v.reserve(top_cap);
}

size_t summary::memory() const
{
    return (ring_levels * ring_cap + top_.v.capacity()) * sizeof(minmax);
}

void summary::ingest(const uint8_t* p, size_t words)
{
    // finish the base bucket in progress, then whole buckets straight from the data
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
    for (; words >= base; words -= base, p += base * word_bytes) {
        n_ += base;
        push_base(reduce_words(p, base));
    }
    if (words) {
        base_part_ = reduce_words(p, words);
        n_ += words;
    }
}

void summary::push_base(const minmax& m)
{
    push_ring(0, m);
    push_top(m);
}

void summary::push_ring(int k, const minmax& m)
{
    level& l = ring_[k];
    l.v[l.done % ring_cap] = m;
    ++l.done;
    if (k + 1 < ring_levels) {
        level& up = ring_[k + 1];
        up.part.add(m);
        if (++up.part_children == 4) {
            const minmax full = up.part;
            up.part = {};
            up.part_children = 0;
            push_ring(k + 1, full);
        }
    }
}

void summary::push_top(const minmax& m)
{
    top_.part.add(m);
    if (++top_.part_children < top_.size / base)
        return;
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
    top_.size *= 2;
}

uint64_t summary::uncovered(uint64_t a, uint64_t b, uint64_t step) const
{
    if (b <= a)
        return 0;
    if (step >= top_.size)
        return 0;  // the top level covers everything but the newest partial bucket, which the rings hold
    for (int k = ring_levels - 1; k >= 0; --k) {
        const level& l = ring_[k];
        if (l.size > step)
            continue;
        const uint64_t lo = (l.done > ring_cap ? l.done - ring_cap : 0) * l.size;
        return lo > a ? std::min(lo, b) - a : 0;
    }
    return b - a;
}

bool summary::range(uint64_t a, uint64_t b, const raw_reader& rd, minmax& out, uint64_t& raw_words) const
{
    // Greedy from the left: the largest bucket that starts at `a` and fits,
    // else the file up to the next base boundary (or the samples of the base
    // bucket being filled).
    uint8_t buf[base * word_bytes];
    while (a < b) {
        // the largest bucket of any level that starts at `a`, ends by `b` and is held
        const minmax* best = nullptr;
        uint64_t size = 0;
        if (a % top_.size == 0 && a + top_.size <= b && top_.has(a / top_.size, top_cap)) {
            best = &top_.v[a / top_.size];
            size = top_.size;
        }
        for (int k = ring_levels - 1; k >= 0; --k) {
            const level& l = ring_[k];
            if (l.size > size && a % l.size == 0 && a + l.size <= b && l.has(a / l.size, ring_cap)) {
                best = &l.v[(a / l.size) % ring_cap];
                size = l.size;
                break;
            }
        }
        if (best) {
            out.add(*best);
            a += size;
            continue;
        }
        const uint64_t full = n_ - n_ % base;  // end of the complete base buckets
        if (a == full && b == n_ && full < n_) {
            out.add(base_part_);
            break;
        }
        const uint64_t end = std::min(b, (a / base + 1) * base);
        if (!rd(a, size_t(end - a), buf))
            return false;
        raw_words += end - a;
        out.add(reduce_words(buf, size_t(end - a)));
        a = end;
    }
    return true;
}

} // namespace wv
