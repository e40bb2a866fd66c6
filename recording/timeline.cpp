#include "recording/timeline.hpp"

#include "recording/keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace recording {

Timeline make_timeline(const SidecarData* sc, double rate)
{
    Timeline tl;
    struct Seg {
        uint64_t start, global;
        double rate;
        bool has_time;
        double time;
        bool clocked;
    };
    std::vector<Seg> segs;
    if (sc) {
        // a sidecar read leniently may list its segments in any order
        std::vector<const Segment*> in;
        for (const auto& s : sc->segments)
            in.push_back(&s);
        std::stable_sort(in.begin(), in.end(),
                         [](const Segment* x, const Segment* y) { return x->sample_start < y->sample_start; });
        for (const Segment* p : in) {
            const Segment& s = *p;
            // stream indices run on where a segment gives none (no loss known
            // there), and never fall behind the file: the samples between two
            // segments are in it, so an index that says less is no loss
            const uint64_t run_on =
                segs.empty() ? s.sample_start : segs.back().global + (s.sample_start - segs.back().start);
            const uint64_t global = s.has_global_index && s.global_index > run_on ? s.global_index : run_on;
            const double r = rate > 0 ? rate : s.sample_rate > 0 ? s.sample_rate : sc->sample_rate;
            const bool own_time = s.has_time && !(rate > 0);
            segs.push_back(
                {s.sample_start, global, r, own_time, s.time, own_time && s.time_source == value::time_board_clock});
        }
    }
    if (segs.empty() || segs.front().start > 0) {
        // samples before the first segment: the rate of the recording, no loss
        const double r = rate > 0 ? rate : !segs.empty() ? segs.front().rate : sc ? sc->sample_rate : 0;
        segs.insert(segs.begin(), {0, 0, r, false, 0, false});
    }
    tl.known = true;
    for (size_t k = 0; k < segs.size(); ++k) {
        if (!(segs[k].rate > 0))
            tl.known = false;
        // the lost samples between two segments ran at the rate of the first
        double t0 = 0;
        if (k == 0 && segs[0].rate > 0)
            t0 = double(segs[0].global) / segs[0].rate;
        else if (k > 0 && segs[k - 1].rate > 0)
            t0 = tl.spans.back().t0 + (double(segs[k].global) - double(segs[k - 1].global)) / segs[k - 1].rate;
        if (segs[k].has_time) {
            // the sidecar's time, but never before the samples ahead of it end
            double least = 0;
            if (k > 0 && segs[k - 1].rate > 0)
                least = tl.spans.back().t0 + double(segs[k].start - segs[k - 1].start) / segs[k - 1].rate;
            else if (k > 0)
                least = tl.spans.back().t0;
            t0 = std::max(segs[k].time, least);
        }
        // a time the sample count gives after all (the clock said no more) was not measured by it
        const bool clocked = segs[k].clocked && k > 0 && t0 == segs[k].time;
        if (!tl.spans.empty() && tl.spans.back().start == segs[k].start)
            tl.spans.back() = {segs[k].start, segs[k].rate, t0, clocked}; // an empty segment times nothing
        else
            tl.spans.push_back({segs[k].start, segs[k].rate, t0, clocked});
    }
    return tl;
}

std::string gap_text(double seconds)
{
    char b[64];
    const double a = std::fabs(seconds);
    // three significant digits, at most to the nanosecond
    const int lead = a > 0 ? int(std::floor(std::log10(a))) : 0;
    const int decimals = std::clamp(2 - lead, 0, 9);
    std::snprintf(b, sizeof b, "%.*f s without samples", decimals, seconds);
    return b;
}

std::string loss_label(uint64_t lost, bool exact, const std::string& cause)
{
    return loss_label(lost, exact, cause, std::numeric_limits<double>::quiet_NaN());
}

std::string loss_label(uint64_t lost, bool exact, const std::string& cause, double measured)
{
    const std::string why = cause.empty() ? "" : " (" + cause + ")";
    if (!exact && std::isfinite(measured))
        return (lost ? "at least " + std::to_string(lost) + " lost, " : "") + gap_text(measured) + why;
    return (exact ? "" : "at least ") + std::to_string(lost) + " lost" + why;
}

double gap_before(double t_prev, uint64_t start_prev, double rate_prev, double t, uint64_t start)
{
    if (!(rate_prev > 0) || start < start_prev)
        return std::numeric_limits<double>::quiet_NaN();
    return t - t_prev - double(start - start_prev) / rate_prev;
}

double Timeline::measured_gap(uint64_t sample) const
{
    if (sample == 0)
        return std::numeric_limits<double>::quiet_NaN();
    const size_t k = next_break(sample - 1); // the span that starts at `sample`, if one does
    if (k == 0 || k >= spans.size() || spans[k].start != sample || !spans[k].clocked)
        return std::numeric_limits<double>::quiet_NaN();
    return gap_before(spans[k - 1].t0, spans[k - 1].start, spans[k - 1].rate, spans[k].t0, sample);
}

double Timeline::time_of(uint64_t sample) const
{
    auto it =
        std::upper_bound(spans.begin(), spans.end(), sample, [](uint64_t s, const Span& sp) { return s < sp.start; });
    const Span& sp = *(it - 1); // the first span starts at 0
    if (!(sp.rate > 0))
        return std::numeric_limits<double>::quiet_NaN(); // no rate, no time
    return sp.t0 + double(sample - sp.start) / sp.rate;
}

size_t Timeline::next_break(uint64_t sample) const
{
    auto it =
        std::upper_bound(spans.begin(), spans.end(), sample, [](uint64_t s, const Span& sp) { return s < sp.start; });
    return size_t(it - spans.begin());
}

double Timeline::rate_over(uint64_t from, uint64_t to) const
{
    if (!known)
        return 0;
    double r = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        const uint64_t end = k + 1 < spans.size() ? spans[k + 1].start : UINT64_MAX;
        const bool overlaps = spans[k].start < std::max(to, from + 1) && end > from;
        if (!overlaps)
            continue;
        if (r != 0 && spans[k].rate != r)
            return 0;
        r = spans[k].rate;
    }
    return r;
}

} // namespace recording
