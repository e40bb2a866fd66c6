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

double Timeline::time_of(uint64_t s) const
{
    const size_t k = tl_.next_break(s); // the span of `s` is the one before
    if (k == 0 || !(tl_.spans[k - 1].rate > 0))
        return std::numeric_limits<double>::quiet_NaN();
    return tl_.time_of(s);
}

std::vector<Timeline::span> Timeline::spans_over(uint64_t from, uint64_t to, size_t most, size_t& omitted) const
{
    std::vector<span> out;
    omitted = 0;
    const size_t first = tl_.next_break(from);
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
