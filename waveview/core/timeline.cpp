/*
 * Wraps the recording library's timeline built from a sidecar and answers the viewer's questions
 * about it by binary search over its spans, which are kept in order of first sample with times
 * that never run back. The second make drops the spans that begin inside an unknown range and puts
 * one span at its start, with the time the samples before it reach.
 */
#include "waveview/core/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wv {

Timeline Timeline::make(const recording::SidecarData* sc)
{
    Timeline t;
    t.tl_ = recording::make_timeline(sc, 0);
    return t;
}

Timeline Timeline::make(const recording::SidecarData* sc, uint64_t unknown_from, uint64_t unknown_to)
{
    Timeline t = make(sc);
    if (unknown_from == UINT64_MAX || unknown_to <= unknown_from)
        return t;
    // Spans starting in [unknown_from, unknown_to) are removed. The span starting at or after
    // unknown_to, if any, is kept.
    std::vector<span>& sp = t.tl_.spans;
    sp.erase(std::remove_if(sp.begin(), sp.end(),
                            [&](const span& s) { return s.start >= unknown_from && s.start < unknown_to; }),
             sp.end());
    auto at =
        std::lower_bound(sp.begin(), sp.end(), unknown_from, [](const span& s, uint64_t v) { return s.start < v; });
    // from the end of the samples before it, whose times are known
    double t0 = 0;
    if (at != sp.begin()) {
        const span& before = *(at - 1);
        // For example, a span starting at sample 0 with t0 = 0 at 100 Hz gives t0 = 5.0 for
        // unknown_from = 500.
        t0 = before.rate > 0 ? before.t0 + double(unknown_from - before.start) / before.rate : before.t0;
    }
    sp.insert(at, span{unknown_from, 0, t0, false});
    t.tl_.known = false;
    return t;
}

double Timeline::position_of(double t) const
{
    const std::vector<span>& sp = tl_.spans;
    if (sp.empty() || !std::isfinite(t))
        return std::numeric_limits<double>::quiet_NaN();
    // times never run back from span to span: the last that starts at or before t
    auto it = std::upper_bound(sp.begin(), sp.end(), t, [](double v, const span& s) { return v < s.t0; });
    // A time before the first span's t0 maps to 0 when that span's rate is known.
    if (it == sp.begin())
        return sp.front().rate > 0 ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    const span& s = *(it - 1);
    if (!(s.rate > 0))
        return std::numeric_limits<double>::quiet_NaN();
    // For example, start 100, t0 = 1.0, rate 1000 and t = 1.5 give 600. If the next span starts at
    // 550, the result is clamped to 550.
    const double x = double(s.start) + (t - s.t0) * s.rate;
    // past the span's last sample: in the gap before the next span
    return it != sp.end() ? std::min(x, double(it->start)) : x;
}

double Timeline::end_of(uint64_t n) const
{
    if (n == 0)
        return 0;
    const size_t k = tl_.next_break(n - 1);
    const double rate = tl_.spans[k - 1].rate;
    // For example, at 100 Hz with the last sample at 9.99 s, the end is 10.0 s.
    return rate > 0 ? tl_.time_of(n - 1) + 1 / rate : std::numeric_limits<double>::quiet_NaN();
}

std::vector<Timeline::span> Timeline::spans_over(uint64_t from, uint64_t to, size_t most, size_t& omitted) const
{
    std::vector<span> out;
    omitted = 0;
    const size_t first = tl_.next_break(from);
    // Begins at the span before the one `next_break` returns. The `k + 1 == first` test always
    // includes that span, even when `from == to`. Spans past `most` are only counted.
    for (size_t k = first ? first - 1 : 0; k < tl_.spans.size() && (tl_.spans[k].start < to || k + 1 == first); ++k) {
        if (out.size() < most)
            out.push_back(tl_.spans[k]);
        else
            ++omitted;
    }
    return out;
}

double Timeline::rate_over(uint64_t from, uint64_t to) const { return tl_.rate_over(from, to); }

} // namespace wv
