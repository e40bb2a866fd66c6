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

void StreamChecker::feed(const uint32_t* w, size_t n)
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
