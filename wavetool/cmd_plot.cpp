// wavetool plot: an SVG picture of both channels.
#include "board/sample.hpp"
#include "wavetool/commands.hpp"
#include "wavetool/records.hpp"
#include "wavetool/reduce.hpp"
#include "wavetool/svg.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace wavetool {

namespace {

const char* plot_help = "Usage: wavetool plot [--out FILE.svg] [--from I] [--to I] [--dec D] [--width PX]\n"
                        "                     [--fullscale V] [--numdat N] [--records K]\n"
                        "                     [--sidecar F | --no-sidecar] [FILE]\n"
                        "Draws both channels against time (with --dec, or the rate of a sidecar) or\n"
                        "sample index as an SVG picture, with axes, labels and a legend. Long data\n"
                        "are reduced to the minimum and maximum of each pixel column, drawn as a bar\n"
                        "from one to the other; the bars of a channel join into a band. From a pipe\n"
                        "the count is not known ahead: the samples are reduced into fine buckets\n"
                        "(an eighth of a column at most) that go to the column of their first\n"
                        "sample. With a sidecar (NAME.sigmf-meta beside NAME.bin) each loss is\n"
                        "marked where it happened, with its count, and the time axis gives each\n"
                        "sample's stream time (as csv --time gives it): the axis is broken where a\n"
                        "loss moved the time on, the samples either side of it drawn side by side\n"
                        "and the ticks even on each side. A sidecar that\n"
                        "cannot be read is named on standard error and left out. Capture records\n"
                        "are drawn one panel each, titled with the board clock's time in seconds\n"
                        "(8 ns a tick), with time from the trigger (the first sample of a record)\n"
                        "in ms when --dec gives the rate, and the trigger marked.\n"
                        "  --out FILE          where to write the picture (default: standard output)\n"
                        "  --from I, --to I    only samples I <= index < I; no samples is an error\n"
                        "  --dec D             decimation of the data: time axis in seconds (ms from\n"
                        "                      the trigger for capture records)\n"
                        "  --width PX          picture width, 200 to 10000 (default 1200)\n"
                        "  --fullscale V       the input's full scale in volts: y axis in volts, a\n"
                        "                      code reading code x V / 8192 (as the viewer reads it)\n"
                        "  --numdat N          capture records of N samples: one panel per record\n"
                        "  --records K         at most K panels (default 4)\n"
                        "  --trgdelay T        the records' trigger delay (TrgDelayReg): each sample\n"
                        "                      at its time from the trigger, those written before it\n"
                        "                      (a ring lap earlier) at negative times, and the end of\n"
                        "                      the post-trigger samples marked. The description beside\n"
                        "                      the records (NAME.sigmf-meta, shotgrab's SHOTGRAB_META)\n"
                        "                      gives it, and the rate, too\n"
                        "  --sidecar F         the sidecar to read (also for standard input)\n"
                        "  --no-sidecar        leave the sidecar out\n";

std::string input_name(const Opts& o) { return o.path == "-" ? "standard input" : o.path; }

// Either the input holds no samples at all (n of 0), or the message quotes --from against the
// count: --from 500 with 300 samples gives "--from 500 is not below its 300 samples".
int nothing_to_draw(const Input& in, uint64_t n, uint64_t from, const char* what)
{
    if (n == 0)
        return fail_input(in, std::string("no samples to draw: it holds no ") + what);
    return fail_input(in, "no samples to draw: --from " + std::to_string(from) + " is not below its " +
                              std::to_string(n) + " " + what);
}

// The columns of words [o.from, o.to) of a stream file, and the number of
// words it has; -1, or the exit status after a message. A regular file: the
// count known ahead, exact columns, the range mapped and no more. A pipe:
// read to its end (the title counts its words), the range reduced as it
// passes.
std::optional<int> reduce_stream(Input& in, const Opts& o, std::vector<Column>& cols, uint64_t& n)
{
    const uint32_t* w;
    size_t k;
    // A regular file holds 4-byte words: its size gives the count ahead, and a size that is not a
    // multiple of 4 is warned about first.
    if (in.regular()) {
        warn_tail(in.path(), in.size() % 4);
        n = in.size() / 4;
        // The range is clamped into [0, n] with to never below from. For example, n 1000, --from
        // 200 and --to 5000 give [200, 1000).
        const uint64_t from = std::min(o.from, n), to = std::max(from, std::min(o.to, n));
        // The Reducer is given the exact sample count, so each column gets its exact share of
        // samples.
        Reducer r(plot_columns(o.width), to - from);
        MappedWords mw(in, from, to);
        while (mw.next(w, k))
            r.feed(w, k);
        if (mw.failed())
            return fail_input(in, std::strerror(errno));
        cols = r.finish();
        return std::nullopt;
    }
    // For a pipe the count is unknown, so UINT64_MAX stands for an open length. The reducer then
    // uses fine buckets that go to the column of their first sample.
    Reducer r(plot_columns(o.width), UINT64_MAX);
    WordReader rd(in);
    for (uint64_t at = 0; rd.next(w, k); at += k) {
        // Each chunk [at, at + k) is cut to [from, to). For example, at 1000 with k 512, --from
        // 1200 and --to 1300 give a 1200 and b 1300, so 100 words are fed from w + 200.
        const uint64_t a = std::clamp(o.from, at, at + k), b = std::clamp(o.to, at, at + k);
        if (b > a)
            r.feed(w + (a - at), size_t(b - a));
    }
    if (rd.failed())
        return fail_input(in, std::strerror(errno));
    // The trailing byte count is known only once the pipe has ended.
    warn_tail(in.path(), rd.trailing());
    // n counts every word read, including those outside the range, so that the title can give the
    // total.
    n = rd.words_total();
    cols = r.finish();
    return std::nullopt;
}

std::optional<int> plot_stream(Input& in, const Opts& o, const recording::SidecarData* sc, Panel& p, std::string& svg)
{
    std::vector<Column> cols;
    uint64_t n = 0;
    if (const auto st = reduce_stream(in, o, cols, n))
        return *st;
    // This is the same clamp as in reduce_stream, redone with the count now known for pipes too.
    const uint64_t from = std::min(o.from, n), to = std::max(from, std::min(o.to, n));
    if (to == from)
        return nothing_to_draw(in, n, o.from, "samples");
    // a time axis from the sidecar: each sample labelled with its stream
    // time, the axis broken where a loss moved the time on, so that the
    // samples either side of a gap stay side by side (as the viewer draws them)
    double rate = 0;
    Timeline tl;
    p.xlabel = o.dec ? "time (s)" : "sample index";
    // --dec takes precedence. The sidecar's timeline is used for the axis only without it, and
    // only when one rate holds over the drawn samples (rate_over above 0).
    if (sc && !o.dec) {
        tl = make_timeline(sc, 0);
        rate = tl.rate_over(from, to);
        if (rate > 0)
            p.xlabel = "time (s)";
        else if (tl.known)
            std::fprintf(stderr, "wavetool: %s: the sample rate changes between the samples drawn: sample index axis\n",
                         input_name(o).c_str());
    }
    // Without --dec, x values are sample indices; the timeline's times go to the axis through
    // time_runs.
    auto xval = [&](uint64_t i) { return o.dec ? o.dec_seconds(i) : double(i); };
    if (rate > 0) {
        // each column at its first sample's index; a loss inside the samples
        // drawn starts a new band and a new run of the axis
        const uint32_t nc = uint32_t(cols.size());
        size_t next = tl.next_break(from);
        for (uint32_t c = 0; c < nc; ++c) {
            // Each column sits at the index of its first sample. A span start at or before that
            // index that was not yet passed means a loss fell inside the previous column's
            // samples, so this column opens a new band (column 0 never does).
            const uint64_t first = from + column_start(to - from, nc, c);
            p.col_x.push_back(double(first));
            bool broke = false;
            while (next < tl.spans.size() && tl.spans[next].start <= first) {
                broke = true;
                ++next;
            }
            if (broke && c > 0)
                p.band_starts.push_back(c);
        }
        // The drawn range is split at each span start into runs, each labelled from its first
        // sample's stream time at the one rate.
        uint64_t run_from = from;
        for (size_t k = tl.next_break(from); k <= tl.spans.size(); ++k) {
            const uint64_t end = k < tl.spans.size() ? std::min<uint64_t>(tl.spans[k].start, to) : to;
            if (end > run_from)
                p.time_runs.push_back({double(run_from), double(end - 1), tl.time_of(run_from), rate});
            if (end >= to)
                break;
            const double before = tl.time_of(end - 1), after = tl.spans[k].t0;
            // A break is marked only where the time jumps. At 1e6 samples/s the threshold is 1.5
            // µs: a next span 1 µs on keeps the axis whole, while one 5 µs on breaks it.
            if (after - before > 1.5 / rate) // more than the one sample period between them
                p.breaks.push_back(double(end));
            run_from = end;
        }
    }
    // Losses are taken from from to to inclusive, so one at the very end of the drawn samples is
    // still marked.
    if (sc)
        for (const auto& l : sc->losses)
            if (l.sample_start >= from && l.sample_start <= to)
                // the board's times are the sidecar's, not those of --dec
                p.marks.push_back({xval(l.sample_start), l.sample_start, l.lost, l.exact, l.cause,
                                   o.dec ? std::numeric_limits<double>::quiet_NaN() : l.measured});
    char t[256];
    // The title gives the last drawn index (to - 1) and the full count n.
    std::snprintf(t, sizeof t, "%s: samples %" PRIu64 " to %" PRIu64 " of %" PRIu64, input_name(o).c_str(), from,
                  to - 1, n);
    p.title = t;
    p.x0 = xval(from);
    p.x1 = xval(to - 1);
    draw_panel(svg, cols, p);
    return std::nullopt;
}

// The columns of one record in time order, with the trigger delay known: its
// runs of samples on one time axis, each run given columns for its share of
// the samples, placed at the time of their first sample, and drawn as bands
// of their own (the samples of two runs are a ring lap apart).
std::vector<Column> time_columns(const Record& rec, const std::vector<TimeRun>& runs, uint32_t width,
                                 const std::function<double(double)>& xval, Panel& p)
{
    // j0 and j1 are inclusive record indices, so each run holds j1 - j0 + 1 samples.
    uint64_t total = 0;
    for (const auto& run : runs)
        total += uint64_t(run.j1) - run.j0 + 1;
    std::vector<Column> c;
    // p.col_x and p.band_starts are rebuilt for this record; the caller copies them out before the
    // next record overwrites them.
    p.col_x.clear();
    p.band_starts.clear();
    for (const auto& run : runs) {
        const uint64_t n = uint64_t(run.j1) - run.j0 + 1;
        // Columns are shared in proportion to samples: with 1000 columns, runs of 3000 and 1000
        // samples get 750 and 250. Each run is clamped to at least 1 column and at most all of
        // them.
        const double share = double(plot_columns(width)) * double(n) / double(total);
        Reducer r(uint32_t(std::clamp(std::round(share), 1.0, double(plot_columns(width)))), n);
        r.feed(rec.words + run.j0, size_t(n));
        const std::vector<Column> part = r.finish();
        // Each run after the first starts a new band at its first column in the joined list.
        if (!c.empty())
            p.band_starts.push_back(c.size());
        for (uint32_t k = 0; k < part.size(); ++k)
            p.col_x.push_back(xval(double(run.t0 + int64_t(column_start(n, uint32_t(part.size()), k)))));
        c.insert(c.end(), part.begin(), part.end());
    }
    return c;
}

std::optional<int> plot_records(Input& in, const Opts& o, const TriggerAxis& axis, const CaptureDesc* cap, Panel& p,
                                std::string& svg, uint32_t& panels)
{
    RecordReader rr;
    if (!rr.open(in, o.numdat))
        return fail_input(in, rr.err());
    // A --from at or past the record length leaves nothing to draw in any record.
    if (o.from >= o.numdat)
        return nothing_to_draw(in, o.numdat, o.from, "samples a record");
    const uint64_t from = o.from, to = std::min<uint64_t>(o.to, o.numdat);
    // The runs depend only on the trigger axis and the range, so they are worked out once for
    // every record.
    const std::vector<TimeRun> runs =
        axis.known ? time_runs(axis, uint32_t(from), uint32_t(to)) : std::vector<TimeRun>{};
    // time from the trigger: in ms where the rate is known, else in samples
    const std::function<double(double)> tval = [&](double t) { return axis.rate > 0 ? 1e3 * t / axis.rate : t; };
    // the first panels' columns and their places, while the rest are framed and counted
    struct Drawn {
        std::vector<Column> cols;
        std::vector<double> col_x;
        std::vector<size_t> band_starts;
        std::vector<std::pair<double, double>> unwritten;
        uint64_t stamp;
    };
    std::vector<Drawn> drawn;
    uint64_t count = 0;
    Record rec;
    while (rr.next(rec)) {
        // Only the first --records records are reduced and kept; the rest are still read, so their
        // framing is proven and they are counted for the titles.
        if (drawn.size() < o.records) {
            Drawn d;
            d.stamp = rec.stamp;
            if (axis.known) {
                // Without a capture description a default-made Unwritten is used.
                const CaptureDesc::Unwritten u = cap ? cap->unwritten(rec.index) : CaptureDesc::Unwritten{};
                // The record's unwritten samples [first, end) are cut to [from, to) and kept as
                // the time span from the first to the last of them.
                const uint64_t u0 = std::max<uint64_t>(u.first, from), u1 = std::min<uint64_t>(u.end, to);
                if (u1 > u0)
                    d.unwritten.push_back(
                        {tval(double(axis.time_of(uint32_t(u0)))), tval(double(axis.time_of(uint32_t(u1 - 1))))});
                // written_runs drops the unwritten samples from the runs. The columns' places that
                // time_columns leaves in p are copied, because the next record replaces them.
                d.cols = time_columns(rec, written_runs(runs, axis, u), o.width, tval, p);
                d.col_x = p.col_x;
                d.band_starts = p.band_starts;
            } else {
                Reducer r(plot_columns(o.width), to - from);
                r.feed(rec.words + from, size_t(to - from));
                d.cols = r.finish();
            }
            drawn.push_back(std::move(d));
        }
        ++count;
    }
    if (rr.failed())
        return fail_input(in, rr.err());
    if (count == 0)
        return fail_input(in, "no records to draw");
    // The axis spans the first run's start to the last run's end, as the runs lie in time order.
    if (axis.known) {
        p.xlabel = axis.rate > 0 ? "time from the trigger (ms)" : "time from the trigger (samples)";
        p.x0 = tval(double(runs.front().t0));
        p.x1 = tval(double(runs.back().t1));
        // A span of a single instant is widened by one sample's time, so the axis is never empty.
        if (p.x1 <= p.x0)
            p.x1 = p.x0 + tval(1);
        // The trigger, at time 0, is marked only when 0 lies within the drawn runs.
        p.trigger = runs.front().t0 <= 0 && runs.back().t1 >= 0;
        p.trigger_x = 0;
        // the last run in time ends with the last sample the acquisition wrote
        // into the record: past it, nothing of the capture is drawn
        p.post_end = runs.back().t1 >= 0;
        p.post_end_x = tval(double(runs.back().t1));
    } else {
        // sample 0 of a record is the trigger's ring position
        p.xlabel = o.dec ? "time from the trigger (ms)" : "sample index";
        auto xval = [&](uint64_t i) { return o.dec ? 1e3 * o.dec_seconds(i) : double(i); };
        p.x0 = xval(from);
        p.x1 = xval(to - 1);
        p.trigger = from == 0;
        p.trigger_x = xval(0);
    }
    panels = uint32_t(drawn.size());
    // Each panel is drawn at k × height from the top, and the shared axis settings in p are
    // reused. The title counts records from 0 out of all that were read.
    for (uint32_t k = 0; k < panels; ++k) {
        char t[256];
        std::snprintf(t, sizeof t, "%s: record %u of %" PRIu64 " at %s s (board clock)", input_name(o).c_str(), k,
                      count, clock_seconds(drawn[k].stamp).c_str());
        p.title = t;
        p.top = double(k) * o.height;
        p.col_x = drawn[k].col_x;
        p.band_starts = drawn[k].band_starts;
        p.unwritten = drawn[k].unwritten;
        draw_panel(svg, drawn[k].cols, p);
    }
    return std::nullopt;
}

} // namespace

int cmd_plot(int argc, char** argv)
{
    Start s;
    // start reads the listed options and the input; with SidecarUse::optional a missing sidecar is
    // no error. A returned status ends the command.
    if (const auto st = start(argc, argv,
                              {"out", "from", "to", "dec", "width", "fullscale", "numdat", "records", "sidecar",
                               "no-sidecar", "trgdelay"},
                              plot_help, SidecarUse::optional, s))
        return *st;
    const Opts& o = s.o;
    Panel p;
    p.width = o.width;
    p.height = o.height;
    // This follows the help's reading of code × V / 8192.
    p.volts_per_code = o.fullscale / board::full_scale_code;
    std::string svg;
    // A stream is one panel; plot_records sets the count of record panels.
    uint32_t panels = 1;
    if (const auto st = o.numdat
                            ? plot_records(s.in, o, s.trigger_axis(), s.have_cap ? &s.cap : nullptr, p, svg, panels)
                            : plot_stream(s.in, o, s.sidecar(), p, svg))
        return *st;
    // The document is as tall as all its panels stacked.
    svg = svg_document(svg, o.width, panels * o.height);
    // The check comes before opening --out with "wb", which would truncate the input. The whole
    // picture is already built, so a failed read never leaves a partial file.
    if (const std::string same = output_is_input(o.out, s.in); !same.empty())
        return fail(same);
    FILE* f = o.out.empty() ? stdout : std::fopen(o.out.c_str(), "wb");
    if (!f)
        return fail(o.out + ": " + std::strerror(errno));
    // The write succeeds only if every byte is written and the flush works. A failed fclose is
    // reported ahead of it, under the file's name.
    const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size() && std::fflush(f) == 0;
    if (f != stdout && std::fclose(f) != 0)
        return fail(o.out + ": " + std::strerror(errno));
    if (!ok)
        return fail(std::string("writing the picture: ") + std::strerror(errno));
    return 0;
}

} // namespace wavetool
