#include "tools/check.hpp"

#include <cstdio>

namespace wavetool {

namespace {
constexpr uint32_t seq_mask = 0x0FFFFFFF;  // 28 bits of sample number
constexpr uint32_t half_ring = 0x08000000; // forward steps below this are gaps
constexpr size_t faults_kept = 20;
} // namespace

int64_t sample_number(uint32_t w, bool raw)
{
    // Bits 14-15 of each half: 0 in a raw word; copies of bit 13 once the
    // receiver has sign-extended it.
    const uint32_t a_top = (w >> 14) & 3, b_top = (w >> 30) & 3;
    const uint32_t a_sign = (w >> 13) & 1, b_sign = (w >> 29) & 1;
    if (raw ? (a_top | b_top) != 0 : (a_top != a_sign * 3 || b_top != b_sign * 3))
        return -1;
    return int64_t((w & 0x3FFF) | (((w >> 16) & 0x3FFF) << 14));
}

void StreamChecker::fault(uint64_t word_index, std::string what)
{
    ++r_.fault_count;
    if (r_.faults.size() < faults_kept)
        r_.faults.push_back({word_index * 4, std::move(what)});
}

namespace {

// Sample number without the checks, for the fast path.
inline uint32_t number_of(uint32_t x) { return (x & 0x3FFF) | ((x >> 2) & 0x0FFFC000); }

// True when every word of w[0..n) is well-formed and carries the number after
// the one before it, the first following `prev`. Branch-free, so that the
// compiler can vectorise it: almost every block of a sound stream is clean.
bool clean_block(const uint32_t* w, size_t n, uint32_t prev, bool raw)
{
    uint32_t bad = (number_of(w[0]) - prev - 1) & seq_mask;
    for (size_t i = 1; i < n; ++i)
        bad |= (number_of(w[i]) - number_of(w[i - 1]) - 1) & seq_mask;
    if (raw) {
        for (size_t i = 0; i < n; ++i)
            bad |= w[i] & 0xC000C000u;
    } else {
        // bits 13-15 of each half: all clear or all set
        for (size_t i = 0; i < n; ++i)
            bad |= ((((w[i] >> 13) & 7) + 1) & 6) | ((((w[i] >> 29) & 7) + 1) & 6);
    }
    return bad == 0;
}

constexpr size_t block_len = 1024;

} // namespace

void StreamChecker::feed(const uint32_t* w, size_t n)
{
    while (n > 0) {
        const size_t k = n < block_len ? n : block_len;
        if (have_prev_ && clean_block(w, k, prev_, raw_)) {
            prev2_ = k > 1 ? number_of(w[k - 2]) : prev_;
            have_prev2_ = true;
            prev_gap_ = 0;
            prev_ = number_of(w[k - 1]);
            prev_index_ = r_.words + k - 1;
            r_.words += k;
        } else {
            feed_slow(w, k);
        }
        w += k;
        n -= k;
    }
}

void StreamChecker::feed_slow(const uint32_t* w, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint64_t index = r_.words + i;
        const int64_t v = sample_number(w[i], raw_);
        if (v < 0) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "word 0x%08x is not a %s sample word", w[i],
                          raw_ ? "raw" : "sign-extended");
            fault(index, msg);
            have_prev_ = false; // resume the proof from the next good word
            continue;
        }
        const uint32_t cur = uint32_t(v);
        if (!have_prev_) {
            have_prev_ = true;
            have_prev2_ = false;
            prev_gap_ = 0;
            prev_ = cur;
            prev_index_ = index;
            continue;
        }
        const uint32_t d = (cur - prev_) & seq_mask;
        if (d != 0 && d < half_ring) {
            if (d > 1) {
                ++r_.gaps;
                r_.missing += d - 1;
            }
            prev2_ = prev_;
            have_prev2_ = true;
            prev_gap_ = d - 1;
            prev_ = cur;
            prev_index_ = index;
            continue;
        }
        // A step back. When this word carries on from the one before the last
        // and the last had jumped ahead, the last is the word out of place
        // (corrupted, or one of two swapped); otherwise this one is (stale).
        const uint32_t from2 = (cur - prev2_) & seq_mask;
        if (have_prev2_ && prev_gap_ > 0 && from2 != 0 && from2 < half_ring) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "sample %u out of place between %u and %u (corrupted or reordered)",
                          prev_, prev2_, cur);
            fault(prev_index_, msg);
            --r_.gaps;
            r_.missing -= prev_gap_;
            if (from2 > 1) {
                ++r_.gaps;
                r_.missing += from2 - 1;
            }
            prev_gap_ = from2 - 1;
            prev_ = cur;
            prev_index_ = index;
            continue;
        }
        char msg[128];
        std::snprintf(msg, sizeof msg, "sample %u after %u: %s", cur, prev_,
                      d == 0 ? "repeated (stale)" : "older than its predecessor (stale or reordered)");
        fault(index, msg); // the proof goes on from the last word in order
    }
    r_.words += n;
}

} // namespace wavetool
