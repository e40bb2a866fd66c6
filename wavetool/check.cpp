#include "wavetool/check.hpp"

#include "recording/counts.hpp"
#include "recording/keys.hpp"
#include "recording/sidecar_reader.hpp"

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

// The word that carries sample number `num`, as the checker reads words.
uint32_t word_of(uint32_t num, bool raw)
{
    const uint32_t a = num & 0x3FFF, b = num >> 14;
    if (raw)
        return a | b << 16;
    auto ext = [](uint32_t c) { return c & 0x2000 ? c | 0xC000 : c; };
    return ext(a) | ext(b) << 16;
}

// True when every word of w[0..n) is `word`: a writer stuck on one word, or
// zeros where a recording should be.
bool repeat_block(const uint32_t* w, size_t n, uint32_t word)
{
    uint32_t diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= w[i] ^ word;
    return diff == 0;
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
            r_.compared += k;
            r_.in_order += k;
        } else if (have_prev_ && (!have_prev2_ || prev_gap_ == 0) && r_.fault_count >= faults_kept &&
                   repeat_block(w, k, word_of(prev_, raw_))) {
            // each word a repeat of the last in order (stale), which stays
            // the last in order; the report keeps no more faults
            r_.fault_count += k;
            r_.compared += k;
            r_.words += k;
        } else if (raw_) {
            feed_slow<true>(w, k);
        } else {
            feed_slow<false>(w, k);
        }
        w += k;
        n -= k;
    }
}

void StreamChecker::keep_fault(uint64_t word_index, std::string what)
{
    r_.faults.push_back({word_index * 4, std::move(what)});
}

template <bool raw> void StreamChecker::feed_slow(const uint32_t* w, size_t n)
{
    // The state in locals for the loop, kept in registers where it can be
    // rather than stored at every word: data full of faults pass here.
    bool have_prev = have_prev_, have_prev2 = have_prev2_;
    uint32_t prev = prev_, prev2 = prev2_, prev_gap = prev_gap_;
    uint64_t prev_index = prev_index_;
    uint64_t gaps = r_.gaps, missing = r_.missing, faults = r_.fault_count;
    uint64_t in_order = r_.in_order;
    size_t uncompared = 0; // malformed words, and the first good word after one
    const uint64_t first = r_.words;
    // A fault's text is made only for those kept for the report.
    auto fault = [&](uint64_t word_index, auto text) {
        if (__builtin_expect(faults++ < faults_kept, 0))
            keep_fault(word_index, text());
    };
    for (size_t i = 0; i < n; ++i) {
        const uint64_t index = first + i;
        const int64_t v = sample_number(w[i], raw);
        if (v < 0) {
            fault(index, [&] {
                char msg[96];
                std::snprintf(msg, sizeof msg, "word 0x%08x is not a %s sample word", w[i],
                              raw ? "raw" : "sign-extended");
                return std::string(msg);
            });
            have_prev = false; // resume the proof from the next good word
            ++uncompared;
            continue;
        }
        const uint32_t cur = uint32_t(v);
        if (!have_prev) {
            have_prev = true;
            have_prev2 = false;
            prev_gap = 0;
            prev = cur;
            prev_index = index;
            ++uncompared;
            continue;
        }
        const uint32_t d = (cur - prev) & seq_mask;
        in_order += d == 1;
        if (d != 0 && d < half_ring) {
            if (d > 1) {
                ++gaps;
                missing += d - 1;
                if (gap_log_)
                    gap_log_->push_back({index, d - 1});
            }
            prev2 = prev;
            have_prev2 = true;
            prev_gap = d - 1;
            prev = cur;
            prev_index = index;
            continue;
        }
        // A step back. When this word carries on from the one before the last
        // and the last had jumped ahead, the last is the word out of place
        // (corrupted, or one of two swapped); otherwise this one is (stale).
        const uint32_t from2 = (cur - prev2) & seq_mask;
        if (have_prev2 && prev_gap > 0 && from2 != 0 && from2 < half_ring) {
            fault(prev_index, [&] {
                char msg[128];
                std::snprintf(msg, sizeof msg, "sample %u out of place between %u and %u (corrupted or reordered)",
                              prev, prev2, cur);
                return std::string(msg);
            });
            --gaps;
            missing -= prev_gap;
            if (gap_log_ && !gap_log_->empty() && gap_log_->back().index == prev_index)
                gap_log_->pop_back();
            if (from2 > 1) {
                ++gaps;
                missing += from2 - 1;
                if (gap_log_)
                    gap_log_->push_back({index, from2 - 1});
            }
            prev_gap = from2 - 1;
            prev = cur;
            prev_index = index;
            continue;
        }
        fault(index, [&] {
            char msg[128];
            std::snprintf(msg, sizeof msg, "sample %u after %u: %s", cur, prev,
                          d == 0 ? "repeated (stale)" : "older than its predecessor (stale or reordered)");
            return std::string(msg);
        }); // the proof goes on from the last word in order
    }
    have_prev_ = have_prev;
    have_prev2_ = have_prev2;
    prev_ = prev;
    prev2_ = prev2;
    prev_gap_ = prev_gap;
    prev_index_ = prev_index;
    r_.gaps = gaps;
    r_.missing = missing;
    r_.fault_count = faults;
    r_.compared += n - uncompared;
    r_.in_order = in_order;
    r_.words += n;
}

namespace {

using recording::sat_add;

// The annotations at one sample: several events between the same two samples
// add up, and are exact only when each one is.
struct LossAt {
    uint64_t at = 0, lost = 0;
    bool exact = true;
    std::string causes;
    uint64_t events = 0;
};

std::vector<LossAt> group_losses(const std::vector<recording::Loss>& losses)
{
    std::vector<LossAt> out;
    for (const auto& l : losses) {
        if (out.empty() || out.back().at != l.sample_start)
            out.push_back({l.sample_start, 0, true, {}, 0});
        LossAt& g = out.back();
        g.lost = sat_add(g.lost, l.lost);
        g.events = sat_add(g.events, l.events);
        g.exact = g.exact && l.exact;
        if (!l.cause.empty())
            g.causes += (g.causes.empty() ? "" : ", ") + l.cause;
    }
    return out;
}

std::string claim(const LossAt& g)
{
    return std::string("annotation says ") + (g.exact ? "exactly " : "at least ") + std::to_string(g.lost) +
           " samples lost" + (g.causes.empty() ? "" : " (" + g.causes + ")") +
           (g.events > 1 ? " in " + std::to_string(g.events) + " events" : "");
}

} // namespace

PositionProof prove_positions(const recording::SidecarData& sc, const std::vector<Gap>& gaps, uint64_t words,
                              uint64_t trailing_bytes)
{
    PositionProof p;
    std::vector<Mismatch> all;
    auto add = [&](uint64_t sample, std::string what) { all.push_back({sample, std::move(what)}); };
    const std::string in_file = " the file's " + std::to_string(words) + " samples";

    // the annotations against the gaps, in file order
    const std::vector<LossAt> losses = group_losses(sc.losses);
    // from here on a sidecar that reached its bound only counts the losses
    const uint64_t placed_to = sc.has_unannotated ? sc.unannotated_from : UINT64_MAX;
    p.unannotated_from = placed_to;
    // A sidecar written while the stream ran describes its first samples
    // only: a gap after them (or right after the last of them, where the loss
    // had not yet arrived) is no fault of the description.
    const uint64_t described = sc.has_described ? sc.described_samples : UINT64_MAX;
    if (described > words && described != UINT64_MAX)
        add(words,
            std::string(recording::key::described_samples) + " is " + std::to_string(described) + ", beyond" + in_file);
    p.undescribed = described < words ? words - described : 0;
    size_t gi = 0;
    auto unannotated = [&](const Gap& g) {
        if (g.index < placed_to && g.index < described)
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
        if (g.index >= placed_to || g.index >= described)
            break;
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
        const recording::Segment& s = segs[k];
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
        if (!s.has_global_index || s.sample_start >= placed_to)
            continue;
        const uint64_t lost = sat_add(counted, told), want = sat_add(s.sample_start, lost);
        const std::string says = name + ": core:global_index " + std::to_string(s.global_index);
        if (s.global_index < s.sample_start)
            add(s.sample_start, says + ", below its sample index");
        else if (exact && s.global_index != want)
            add(s.sample_start, says + ", the counter gives " + std::to_string(want) + " (" + std::to_string(lost) +
                                    " samples lost before it)");
        else if (!exact && s.global_index > want)
            add(s.sample_start, says + ", above the counter's " + std::to_string(want) + " (" + std::to_string(lost) +
                                    " samples lost before it; after an inexact loss it may only be lower)");
    }

    const uint64_t told_tail = sc.has_trailing_bytes ? sc.trailing_bytes : 0;
    // bytes after the last whole word are never described before the end
    if (told_tail != trailing_bytes && !(sc.has_described && told_tail == 0))
        add(words, std::string(recording::key::trailing_bytes) + " is " + std::to_string(told_tail) +
                       ", the file has " + std::to_string(trailing_bytes) + " bytes after its last whole word");

    std::stable_sort(all.begin(), all.end(), [](const Mismatch& a, const Mismatch& b) { return a.sample < b.sample; });
    p.mismatch_count = all.size();
    if (all.size() > faults_kept)
        all.resize(faults_kept);
    p.mismatches = std::move(all);
    return p;
}

} // namespace wavetool
