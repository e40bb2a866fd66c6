#include "tools/check.hpp"

#include "tools/sidecar.hpp"

#include <algorithm>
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
                if (gap_log_)
                    gap_log_->push_back({index, d - 1});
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
            if (gap_log_ && !gap_log_->empty() && gap_log_->back().index == prev_index_)
                gap_log_->pop_back();
            if (from2 > 1) {
                ++r_.gaps;
                r_.missing += from2 - 1;
                if (gap_log_)
                    gap_log_->push_back({index, from2 - 1});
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

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The annotations at one sample: several events between the same two samples
// add up, and are exact only when each one is.
struct LossAt {
    uint64_t at = 0, lost = 0;
    bool exact = true;
    std::string causes;
};

std::vector<LossAt> group_losses(const std::vector<Loss>& losses)
{
    std::vector<LossAt> out;
    for (const auto& l : losses) {
        if (out.empty() || out.back().at != l.sample_start)
            out.push_back({l.sample_start, 0, true, {}});
        LossAt& g = out.back();
        g.lost = sat_add(g.lost, l.lost);
        g.exact = g.exact && l.exact;
        if (!l.cause.empty())
            g.causes += (g.causes.empty() ? "" : ", ") + l.cause;
    }
    return out;
}

std::string claim(const LossAt& g)
{
    return std::string("annotation says ") + (g.exact ? "exactly " : "at least ") + std::to_string(g.lost) +
           " samples lost" + (g.causes.empty() ? "" : " (" + g.causes + ")");
}

} // namespace

PositionProof prove_positions(const Sidecar& sc, const std::vector<Gap>& gaps, uint64_t words,
                              uint64_t trailing_bytes)
{
    PositionProof p;
    std::vector<Mismatch> all;
    auto add = [&](uint64_t sample, std::string what) { all.push_back({sample, std::move(what)}); };
    const std::string in_file = " the file's " + std::to_string(words) + " samples";

    // the annotations against the gaps, in file order
    const std::vector<LossAt> losses = group_losses(sc.losses);
    size_t gi = 0;
    auto unannotated = [&](const Gap& g) {
        add(g.index, "gap of " + std::to_string(g.missing) + " samples here has no annotation");
    };
    for (const auto& l : losses) {
        if (l.at > words) {
            add(l.at, claim(l) + ", beyond" + in_file);
            continue;
        }
        // before the first sample or after the last, no counter can show a gap
        if (l.at == 0 || l.at == words) {
            ++p.unprovable;
            continue;
        }
        for (; gi < gaps.size() && gaps[gi].index < l.at; ++gi)
            unannotated(gaps[gi]);
        if (gi < gaps.size() && gaps[gi].index == l.at) {
            const uint64_t m = gaps[gi++].missing;
            if (l.exact && l.lost != m)
                add(l.at, claim(l) + ", the counter shows a gap of " + std::to_string(m));
            else if (!l.exact && l.lost > m)
                add(l.at, claim(l) + ", more than the gap of " + std::to_string(m) + " the counter shows");
        } else if (l.exact || l.lost > 0) {
            add(l.at, claim(l) + ", the counter shows no gap here");
        }
    }
    for (; gi < gaps.size(); ++gi)
        unannotated(gaps[gi]);

    // the segments: one begins at each gap, and each one's stream index agrees
    const auto& segs = sc.segments;
    if (words > 0 && (segs.empty() || segs[0].sample_start != 0))
        add(0, segs.empty() ? "the sidecar has no segment"
                            : "no segment starts at sample 0 (the first starts at " +
                                  std::to_string(segs[0].sample_start) + ")");
    size_t si = 0;
    for (const auto& g : gaps) {
        for (; si < segs.size() && segs[si].sample_start < g.index; ++si) {
        }
        if (si < segs.size() && segs[si].sample_start == g.index)
            continue;
        add(g.index, "gap of " + std::to_string(g.missing) + " samples inside " +
                         (si == 0 ? std::string("no segment")
                                  : "segment " + std::to_string(si - 1) + " (from sample " +
                                        std::to_string(segs[si - 1].sample_start) + ")") +
                         ": no segment starts here");
    }
    uint64_t counted = 0, told = 0; // lost before a sample: as the counter shows it, as annotations at the ends say
    bool exact = true;
    gi = 0;
    size_t li = 0;
    for (size_t k = 0; k < segs.size(); ++k) {
        const Segment& s = segs[k];
        const std::string name = "segment " + std::to_string(k);
        if (s.sample_start > words) {
            add(s.sample_start, name + " starts beyond" + in_file);
            continue;
        }
        for (; gi < gaps.size() && gaps[gi].index <= s.sample_start; ++gi)
            counted = sat_add(counted, gaps[gi].missing);
        for (; li < losses.size() && losses[li].at <= s.sample_start; ++li) {
            exact = exact && losses[li].exact;
            if (losses[li].at == 0 || losses[li].at == words)
                told = sat_add(told, losses[li].lost);
        }
        if (!s.has_global_index)
            continue;
        const uint64_t lost = sat_add(counted, told), want = sat_add(s.sample_start, lost);
        const std::string says = name + ": core:global_index " + std::to_string(s.global_index);
        if (s.global_index < s.sample_start)
            add(s.sample_start, says + ", below its sample index");
        else if (exact && s.global_index != want)
            add(s.sample_start, says + ", the counter gives " + std::to_string(want) + " (" + std::to_string(lost) +
                                    " samples lost before it)");
        else if (!exact && s.global_index > want)
            add(s.sample_start, says + ", above the counter's " + std::to_string(want) + " (" +
                                    std::to_string(lost) +
                                    " samples lost before it; after an inexact loss it may only be lower)");
    }

    const uint64_t told_tail = sc.has_trailing_bytes ? sc.trailing_bytes : 0;
    if (told_tail != trailing_bytes)
        add(words, "core:trailing_bytes is " + std::to_string(told_tail) + ", the file has " +
                       std::to_string(trailing_bytes) + " bytes after its last whole word");

    std::stable_sort(all.begin(), all.end(), [](const Mismatch& a, const Mismatch& b) { return a.sample < b.sample; });
    p.mismatch_count = all.size();
    if (all.size() > faults_kept)
        all.resize(faults_kept);
    p.mismatches = std::move(all);
    return p;
}

} // namespace wavetool
