/*
 * Gathers, per channel, the minimum, maximum, sum and sum of squares of signed sample words, and
 * the index of the first word with a half outside -8192..8191. feed splits each piece into blocks
 * of 65536 words. It sums each block with accumulate into fresh block figures and merges those
 * into a and b.
 */
#include "wavetool/stats.hpp"

#include "board/sample.hpp"

#include <algorithm>

namespace wavetool {

namespace {

constexpr int32_t code_min = -8192, code_max = 8191;

// One pass over a block short enough that its sums cannot overflow.
void accumulate(const uint32_t* w, size_t n, ChannelStats& a, ChannelStats& b)
{
    int32_t amin = INT32_MAX, amax = INT32_MIN, bmin = INT32_MAX, bmax = INT32_MIN;
    int64_t asum = 0, bsum = 0;
    uint64_t asq = 0, bsq = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t x = board::signed_word_a(w[i]);
        const int32_t y = board::signed_word_b(w[i]);
        amin = std::min(amin, x);
        amax = std::max(amax, x);
        bmin = std::min(bmin, y);
        bmax = std::max(bmax, y);
        asum += x;
        bsum += y;
        asq += uint64_t(int64_t(x) * x);
        bsq += uint64_t(int64_t(y) * y);
    }
    a = {amin, amax, asum, asq};
    b = {bmin, bmax, bsum, bsq};
}

void merge(ChannelStats& into, const ChannelStats& c)
{
    into.min = std::min(into.min, c.min);
    into.max = std::max(into.max, c.max);
    into.sum += c.sum;
    into.sumsq += c.sumsq;
}

bool outside(int32_t v) { return v < code_min || v > code_max; }

} // namespace

void Stats::feed(const uint32_t* w, size_t k)
{
    constexpr size_t block = 1 << 16;
    for (size_t off = 0; off < k; off += block) {
        const size_t m = std::min(block, k - off);
        ChannelStats ba, bb;
        accumulate(w + off, m, ba, bb);
        // A block is rescanned word by word only when its extremes show an outside half and none
        // has been found before. first_outside counts from the first word ever fed, because n
        // still holds only the words of earlier calls.
        if (first_outside == UINT64_MAX &&
            (ba.min < code_min || ba.max > code_max || bb.min < code_min || bb.max > code_max)) {
            for (size_t i = off; i < off + m; ++i)
                if (outside(board::signed_word_a(w[i])) || outside(board::signed_word_b(w[i]))) {
                    first_outside = n + i;
                    outside_word = w[i];
                    break;
                }
        }
        merge(a, ba);
        merge(b, bb);
    }
    n += k;
}

} // namespace wavetool
