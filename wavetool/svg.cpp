#include "wavetool/svg.hpp"
#include "recording/timeline.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace wavetool {

namespace {

// The round step (1, 2 or 5 times a power of ten) nearest to giving `want`
// ticks over `span`.
double tick_step(double span, int want)
{
    const double raw = span / want;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double best = mag;
    for (double m : {2.0, 5.0, 10.0})
        if (std::fabs(std::log(m * mag / raw)) < std::fabs(std::log(best / raw)))
            best = m * mag;
    return best;
}

// A tick label with as many decimals as the step needs, never in exponent
// form: sample 1000000 reads 1000000.
std::string tick_label(double v, double step)
{
    const int decimals = std::clamp(int(-std::floor(std::log10(step) + 1e-9)), 0, 12);
    if (std::fabs(v) < step * 1e-6)
        v = 0;
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The ticks over [lo, hi], `want` of them about.
template <class Fn> void ticks(double lo, double hi, int want, Fn fn)
{
    const double s = tick_step(hi - lo, want);
    const double first = std::ceil(lo / s - 1e-9);
    for (double k = first; k * s <= hi + s * 1e-9; k += 1)
        fn(k * s, tick_label(k * s, s));
}

// The ticks of a squeezed time axis over `span` samples: one round step of
// seconds for every run, about 8 over the span at the slowest run's rate, each
// run ticked at the multiples of it that fall inside it. Placed by sample
// index, so that a tick is where its time is within its run.
std::vector<std::pair<double, std::string>> squeezed_ticks(const std::vector<AxisRun>& runs, double span)
{
    std::vector<std::pair<double, std::string>> out;
    double slowest = 0;
    for (const AxisRun& r : runs)
        if (r.rate > 0 && (slowest == 0 || r.rate < slowest))
            slowest = r.rate;
    if (slowest == 0 || !(span > 0))
        return out;
    const double s = tick_step(std::max(span, 1.0) / slowest, 8);
    if (!(s > 0) || !std::isfinite(s))
        return out;
    for (const AxisRun& r : runs) {
        if (!(r.rate > 0) || r.i1 < r.i0)
            continue;
        const double t1 = r.t0 + (r.i1 - r.i0) / r.rate;
        // at most one tick per sample of the run and 100 a run: a step too
        // fine for the magnitude of its times adds nothing to them
        const double first = std::ceil(r.t0 / s - 1e-9), last = std::floor(t1 / s + 1e-9);
        if (!(last >= first) || last - first > 100)
            continue;
        for (double k = first; k <= last; k += 1)
            out.push_back({r.i0 + (k * s - r.t0) * r.rate, tick_label(k * s, s)});
    }
    return out;
}

void xml_text(std::string& svg, const std::string& t)
{
    // XML has no control characters
    for (char c : t)
        svg += c == '<'                          ? "&lt;"
               : c == '>'                        ? "&gt;"
               : c == '&'                        ? "&amp;"
               : c >= 0 && c < 0x20 && c != '\t' ? " "
                                                 : std::string(1, c);
}

const char* colour[2] = {"#1f77b4", "#ff7f0e"};
const char* loss_colour = "#d62728";
const char* trigger_colour = "#2ca02c";
const char* post_end_colour = "#9467bd";

} // namespace

void draw_panel(std::string& svg, const std::vector<Column>& cols, const Panel& p)
{
    const double left = 70, right = p.width - 20.0, top = p.top, ptop = top + 30, pbot = top + p.height - 45.0;
    int lo = 8191, hi = -8192;
    for (const auto& c : cols) {
        lo = std::min({lo, int(c.amin), int(c.bmin)});
        hi = std::max({hi, int(c.amax), int(c.bmax)});
    }
    if (cols.empty())
        lo = -1, hi = 1;
    if (lo == hi)
        --lo, ++hi;
    const double pad = (hi - lo) * 0.05;
    const double ylo = lo - pad, yhi = hi + pad; // sample codes
    const double x0 = p.x0, x1 = p.x1;
    auto PX = [&](double v) { return left + (right - left) * (v - x0) / std::max(1e-300, x1 - x0); };
    auto X = [&](double i) {
        if (!p.col_x.empty())
            return PX(p.col_x[size_t(i)]);
        return left + (right - left) * i / std::max<double>(1.0, double(cols.size()) - 1);
    };
    auto Y = [&](double code) { return pbot - (pbot - ptop) * (code - ylo) / (yhi - ylo); };
    char b[512];
    std::snprintf(b, sizeof b, "<text x=\"%g\" y=\"%g\" font-size=\"14\" font-weight=\"bold\">", left, top + 20);
    svg += b;
    xml_text(svg, p.title);
    std::snprintf(b, sizeof b,
                  "</text>\n<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"white\" stroke=\"#444\"/>\n",
                  left, ptop, right - left, pbot - ptop);
    svg += b;
    // y ticks: sample codes, or volts
    const double vpc = p.volts_per_code > 0 ? p.volts_per_code : 1;
    ticks(ylo * vpc, yhi * vpc, 10, [&](double v, const std::string& label) {
        const double y = Y(v / vpc);
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                      "<text x=\"%g\" y=\"%.1f\" font-size=\"11\" text-anchor=\"end\">%s</text>\n",
                      left, y, right, y, left - 6, y + 4, label.c_str());
        svg += b;
    });
    // x ticks: time or sample index
    auto x_tick = [&](double px, const std::string& label) {
        std::snprintf(b, sizeof b, "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#ddd\"/>", px, ptop, px,
                      pbot);
        svg += b;
        if (!label.empty()) {
            std::snprintf(b, sizeof b,
                          "<text class=\"xtick\" x=\"%.1f\" y=\"%g\" font-size=\"11\" "
                          "text-anchor=\"middle\">%s</text>",
                          px, pbot + 16, label.c_str());
            svg += b;
        }
        svg += '\n';
    };
    if (p.time_runs.empty())
        ticks(x0, x0 < x1 ? x1 : x0 + 1, 8, [&](double v, const std::string& label) {
            const double px = PX(v);
            if (px <= right + 0.05)
                x_tick(px, label);
        });
    else {
        // labels that would overlap the one before (either side of a gap)
        // are left out, their tick lines kept
        double last_label = -1e300;
        for (const auto& [i, label] : squeezed_ticks(p.time_runs, x1 - x0)) {
            const double px = PX(i);
            if (px < left - 0.05 || px > right + 0.05)
                continue;
            const bool shown = px - last_label >= 7.0 * double(label.size()) + 10;
            x_tick(px, shown ? label : std::string());
            if (shown)
                last_label = px;
        }
    }
    std::snprintf(b, sizeof b,
                  "<text x=\"%g\" y=\"%g\" font-size=\"12\" text-anchor=\"middle\">%s</text>\n"
                  "<text x=\"16\" y=\"%g\" font-size=\"12\" text-anchor=\"middle\" transform=\"rotate(-90 16 %g)\">"
                  "%s</text>\n",
                  (left + right) / 2, pbot + 34, p.xlabel.c_str(), (ptop + pbot) / 2, (ptop + pbot) / 2,
                  p.volts_per_code > 0 ? "voltage (V)" : "sample code");
    svg += b;
    // each channel a band: along the columns' maxima, back along their
    // minima, so that a column is a bar from its minimum to its maximum and
    // neighbouring columns join (a ramp draws as a ramp)
    std::vector<size_t> bands{0};
    for (size_t at : p.band_starts)
        if (at > bands.back() && at < cols.size())
            bands.push_back(at);
    bands.push_back(cols.size());
    for (size_t k = 0; k + 1 < bands.size(); ++k)
        for (int ch = 0; ch < 2; ++ch) {
            const size_t first = bands[k], end = bands[k + 1];
            std::snprintf(b, sizeof b,
                          "<polygon class=\"trace\" data-channel=\"%c\" fill=\"%s\" fill-opacity=\"0.35\" "
                          "stroke=\"%s\" stroke-width=\"1\" stroke-linejoin=\"round\" points=\"",
                          ch ? 'B' : 'A', colour[ch], colour[ch]);
            svg += b;
            for (size_t i = first; i < end; ++i) {
                std::snprintf(b, sizeof b, "%.1f,%.1f ", X(double(i)), Y(ch ? cols[i].bmax : cols[i].amax));
                svg += b;
            }
            for (size_t i = end; i-- > first;) {
                std::snprintf(b, sizeof b, "%.1f,%.1f ", X(double(i)), Y(ch ? cols[i].bmin : cols[i].amin));
                svg += b;
            }
            if (end > first)
                svg.pop_back();
            svg += "\"/>\n";
        }
    // the axis broken where the time jumps: two short slanted strokes across
    // its line, as a drawn axis is broken by hand
    // (breaks closer than a few pixels share one, as loss marks do)
    double last_break = -1e300;
    for (double at : p.breaks) {
        const double px = PX(at);
        if (px < left - 0.05 || px > right + 0.05 || px - last_break < 4)
            continue;
        last_break = px;
        std::snprintf(b, sizeof b,
                      "<path class=\"break\" data-sample=\"%.0f\" d=\"M%.1f %g l6 -10 M%.1f %g l6 -10\" "
                      "stroke=\"%s\" stroke-width=\"2\" fill=\"none\"/>\n",
                      at, px - 6, pbot + 5, px - 1, pbot + 5, loss_colour);
        svg += b;
    }
    for (const auto& [u0, u1] : p.unwritten) {
        const double a = std::clamp(PX(u0), left, right), z = std::clamp(PX(u1), left, right);
        std::snprintf(b, sizeof b,
                      "<g class=\"unwritten\"><rect x=\"%.1f\" y=\"%g\" width=\"%.1f\" height=\"%g\" fill=\"#888\" "
                      "fill-opacity=\"0.15\"/><text x=\"%.1f\" y=\"%g\" font-size=\"10\" fill=\"#555\">not written by "
                      "this capture</text></g>\n",
                      a, ptop, std::max(1.0, z - a), pbot - ptop, a + 4, ptop + 12);
        svg += b;
    }
    if (p.trigger) {
        const double px = PX(p.trigger_x);
        std::snprintf(b, sizeof b,
                      "<g class=\"trigger\"><line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"%s\" "
                      "stroke-width=\"2\"/><text x=\"%.1f\" y=\"%g\" font-size=\"10\" fill=\"%s\">trigger</text></g>\n",
                      px, ptop, px, pbot, trigger_colour, px + 4, pbot - 6, trigger_colour);
        svg += b;
    }
    if (p.post_end) {
        const double px = PX(p.post_end_x);
        std::snprintf(b, sizeof b,
                      "<g class=\"post-trigger-end\"><line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"%s\" "
                      "stroke-width=\"2\" stroke-dasharray=\"6,3\"/><text x=\"%.1f\" y=\"%g\" font-size=\"10\" "
                      "fill=\"%s\" text-anchor=\"end\">end of post-trigger samples</text></g>\n",
                      px, ptop, px, pbot, post_end_colour, px - 4, ptop + 24, post_end_colour);
        svg += b;
    }
    // losses: those closer than a pixel share one mark, so that a file with
    // many draws a picture of bounded size; labels keep their distance
    const auto& marks = p.marks;
    auto mark_x = [&](const Mark& m) { return std::clamp(PX(m.x), left, right); };
    double last_label = -1e300;
    for (size_t k = 0; k < marks.size();) {
        const double px = mark_x(marks[k]);
        Mark m = marks[k];
        size_t count = 1;
        for (++k; k < marks.size(); ++k, ++count) {
            if (mark_x(marks[k]) - px >= 1)
                break;
            m.lost = m.lost > UINT64_MAX - marks[k].lost ? UINT64_MAX : m.lost + marks[k].lost;
            m.exact = m.exact && marks[k].exact;
            m.measured += marks[k].measured; // NaN unless the clock measured each
            if (marks[k].cause != m.cause)
                m.cause = std::to_string(count + 1) + " losses";
        }
        const std::string amount = std::string(m.exact ? "" : "at least ") + std::to_string(m.lost);
        std::snprintf(b, sizeof b,
                      "<g class=\"loss\" data-sample=\"%" PRIu64 "\" data-lost=\"%" PRIu64 "\" data-exact=\"%s\" "
                      "data-count=\"%zu\"><title>",
                      m.sample, m.lost, m.exact ? "true" : "false", count);
        svg += b;
        // the cause is the sidecar's text
        xml_text(svg, count == 1
                          ? "sample " + std::to_string(m.sample) + ": " + amount + " samples lost" +
                                (std::isfinite(m.measured) && !m.exact ? ", " + recording::gap_text(m.measured) : "") +
                                (m.cause.empty() ? "" : " (" + m.cause + ")")
                          : std::to_string(count) + " losses from sample " + std::to_string(m.sample) + ": " + amount +
                                " samples lost");
        std::snprintf(b, sizeof b,
                      "</title><line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"%s\" stroke-width=\"1\" "
                      "stroke-dasharray=\"4,3\"/>",
                      px, ptop, px, pbot, loss_colour);
        svg += b;
        if (px - last_label >= 60) {
            // the one wording of a loss: "N lost (CAUSE)", "at least N lost (CAUSE)", and where
            // the board's clock measured a lower bound, "0.52 s without samples (CAUSE)"
            std::snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%g\" font-size=\"10\" fill=\"%s\">", px + 3, ptop + 12,
                          loss_colour);
            svg += b;
            xml_text(svg, recording::loss_label(m.lost, m.exact, m.cause, m.measured));
            svg += "</text>";
            last_label = px;
        }
        svg += "</g>\n";
    }
    if (!marks.empty()) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" stroke-width=\"2\" "
                      "stroke-dasharray=\"4,3\"/><text x=\"%g\" y=\"%g\" font-size=\"12\">loss</text>\n",
                      right - 270, top + 15, right - 250, top + 15, loss_colour, right - 245, top + 19);
        svg += b;
    }
    // legend
    for (int ch = 0; ch < 2; ++ch) {
        std::snprintf(b, sizeof b,
                      "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" stroke-width=\"3\"/>"
                      "<text x=\"%g\" y=\"%g\" font-size=\"12\">channel %c</text>\n",
                      right - 190 + ch * 95.0, top + 15, right - 170 + ch * 95.0, top + 15, colour[ch],
                      right - 165 + ch * 95.0, top + 19, ch ? 'B' : 'A');
        svg += b;
    }
}

std::string svg_document(const std::string& panels, uint32_t width, uint32_t height)
{
    char head[256];
    std::snprintf(head, sizeof head,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" font-family=\"sans-serif\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#fafafa\"/>\n",
                  width, height);
    return head + panels + "</svg>\n";
}

} // namespace wavetool
