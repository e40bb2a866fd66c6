#include "waveview/core/levels.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace wv {

Levels::Levels() { clear(); }

void Levels::clear()
{
    n_ = 0;
    base_part_ = {};
    int shift = std::countr_zero(base);
    for (auto& l : ring_) {
        l = {};
        l.shift = shift;
        l.v.assign(ring_cap, recording::MinMax{});
        shift += 2;
    }
    top_ = {};
    top_.shift = std::countr_zero(base);
    top_.v.reserve(top_cap);
}

size_t Levels::memory() const { return (ring_levels * ring_cap + top_.v.capacity()) * sizeof(recording::MinMax); }

void Levels::ingest(const uint8_t* p, size_t words)
{
    // finish the base bucket in progress
    const uint64_t fill = n_ % base;
    if (fill) {
        const size_t take = std::min<uint64_t>(words, base - fill);
        base_part_.add(recording::reduce_words(p, take));
        n_ += take;
        p += take * recording::word_bytes;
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
        recording::reduce_buckets(p, run, &l0.v[at]);
        const uint64_t from = l0.done;
        l0.done += run;
        n_ += run * base;
        p += run * base * recording::word_bytes;
        words -= run * base;
        carry(from);
    }
    if (words) {
        base_part_ = recording::reduce_words(p, words);
        n_ += words;
    }
}

void Levels::ingest_buckets(const recording::MinMax* v, size_t n)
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

void Levels::push_base(const recording::MinMax& m)
{
    level& l0 = ring_[0];
    l0.v[l0.done % ring_cap] = m;
    carry(l0.done++);
}

// Base buckets [from, ring_[0].done) are new, and lie in one piece in the
// finest ring: into the top level, and each four of a level into the level
// above, a piece at a time that stops at either ring's end.
void Levels::carry(uint64_t from)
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
            recording::reduce_fours(&c.v[ci], n, &up.v[ui]);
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

void Levels::feed_top(const recording::MinMax* v, size_t n)
{
    while (n) {
        const uint64_t per = top_.size() / base; // base buckets in a top bucket
        const size_t take = size_t(std::min<uint64_t>(n, per - top_.part_children));
        top_.part.add(recording::reduce_minmax(v, take));
        top_.part_children += take;
        v += take;
        n -= take;
        if (top_.part_children == per)
            push_top();
    }
}

void Levels::push_top()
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
        recording::MinMax x = top_.v[2 * i];
        x.add(top_.v[2 * i + 1]);
        top_.v[i] = x;
    }
    top_.v.resize(top_cap / 2);
    top_.done = top_cap / 2;
    ++top_.shift;
}

uint64_t Levels::uncovered(uint64_t a, uint64_t b, uint64_t step) const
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

bool Levels::grid(uint64_t start, uint64_t step, uint64_t end, const RawReader& rd, recording::MinMax* out) const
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
            const recording::MinMax* run = &l->v[(a >> l->shift) % ring_cap];
            const size_t n = size_t(step >> l->shift);
            if (n >= 8) {
                out[i] = recording::reduce_minmax(run, n);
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

bool Levels::range(uint64_t a, uint64_t b, const RawReader& rd, recording::MinMax& out) const
{
    // Greedy from the left: the largest bucket that starts at `a` and fits,
    // else the file up to the next base boundary (or the samples of the base
    // bucket being filled).
    uint8_t buf[base * recording::word_bytes];
    while (a < b) {
        // the largest bucket of any level that starts at `a`, ends by `b` and
        // is held: at most 2^fit samples, from the ring level of that size down
        const int fit = std::min(a ? int(std::countr_zero(a)) : 63, int(std::bit_width(b - a)) - 1);
        const recording::MinMax* best = nullptr;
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
        out.add(recording::reduce_words(buf, size_t(end - a)));
        a = end;
    }
    return true;
}

} // namespace wv
