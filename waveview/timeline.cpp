#include "waveview/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wv {

timeline timeline::make(std::vector<segment> segs, double rate)
{
    std::stable_sort(segs.begin(), segs.end(), [](const segment& x, const segment& y) { return x.sample < y.sample; });
    struct seg {
        uint64_t start;
        double stream; // as a double: only differences of it are used, in seconds
        double rate;
    };
    std::vector<seg> v;
    v.reserve(segs.size() + 1);
    for (const segment& s : segs) {
        const double r = s.rate > 0 ? s.rate : rate;
        // A stream index never falls behind the file: the samples between
        // two segments are in the file, so anything less is taken as no loss.
        const double run_on = v.empty() ? double(s.sample) : v.back().stream + double(s.sample - v.back().start);
        const double stream = s.has_stream ? std::max(double(s.stream), run_on) : run_on;
        if (!v.empty() && v.back().start == s.sample)
            v.back() = {s.sample, stream, r}; // an empty segment times nothing
        else
            v.push_back({s.sample, stream, r});
    }
    if (v.empty() || v.front().start > 0) // before the first segment: no loss, its rate
        v.insert(v.begin(), {0, 0, v.empty() ? rate : v.front().rate});
    timeline tl;
    tl.known_ = true;
    tl.spans_.reserve(v.size());
    for (size_t k = 0; k < v.size(); ++k) {
        if (!(v[k].rate > 0))
            tl.known_ = false;
        // the lost samples between two segments ran at the rate of the first
        double t0 = std::numeric_limits<double>::quiet_NaN();
        if (k == 0 && v[0].rate > 0)
            t0 = v[0].stream / v[0].rate;
        else if (k > 0 && v[k - 1].rate > 0)
            t0 = tl.spans_.back().t0 + (v[k].stream - v[k - 1].stream) / v[k - 1].rate;
        tl.spans_.push_back({v[k].start, v[k].rate, t0});
    }
    return tl;
}

double timeline::time_of(uint64_t s) const
{
    auto it =
        std::upper_bound(spans_.begin(), spans_.end(), s, [](uint64_t x, const span& sp) { return x < sp.sample; });
    const span& sp = *(it - 1); // the first span starts at 0
    if (!(sp.rate > 0))
        return std::numeric_limits<double>::quiet_NaN();
    return sp.t0 + double(s - sp.sample) / sp.rate;
}

std::vector<timeline::span> timeline::spans_over(uint64_t from, uint64_t to, size_t most, size_t& omitted) const
{
    auto it =
        std::upper_bound(spans_.begin(), spans_.end(), from, [](uint64_t x, const span& sp) { return x < sp.sample; }) -
        1;
    std::vector<span> out;
    omitted = 0;
    for (; it != spans_.end() && (it->sample < to || it->sample == from); ++it) {
        if (out.size() < most)
            out.push_back(*it);
        else
            ++omitted;
    }
    return out;
}

double timeline::rate_over(uint64_t from, uint64_t to) const
{
    size_t omitted = 0;
    double r = 0;
    for (const span& sp : spans_over(from, std::max(to, from < UINT64_MAX ? from + 1 : from), SIZE_MAX, omitted)) {
        if (!(sp.rate > 0) || (r > 0 && sp.rate != r))
            return 0;
        r = sp.rate;
    }
    return r;
}

} // namespace wv
