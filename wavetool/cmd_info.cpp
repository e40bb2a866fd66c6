// wavetool info: what a stream file or a file of capture records holds.
#include "board/regs.hpp"
#include "board/sample.hpp"
#include "recording/capture_meta.hpp"
#include "recording/counts.hpp"
#include "recording/keys.hpp"
#include "wavetool/commands.hpp"
#include "wavetool/records.hpp"
#include "wavetool/stats.hpp"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace wavetool {

namespace {

const char* info_help = "Usage: wavetool info [--dec D] [--numdat N] [--sidecar F | --no-sidecar] [FILE]\n"
                        "Prints the number of sample words and, per channel, the minimum, maximum,\n"
                        "mean and RMS of the signed 14-bit codes. With a sidecar (NAME.sigmf-meta\n"
                        "beside NAME.bin) also the sample rate, the duration, the start time (UTC),\n"
                        "the segments and the losses; one that cannot be read is named on standard\n"
                        "error and left out. A stream file holds only values -8192..8191: a file\n"
                        "with others (capture records without --numdat or their description beside\n"
                        "them) is refused, naming the first such word. Capture records: the samples\n"
                        "their description names as not written by a record's acquisition are\n"
                        "counted and left out of the channel figures.\n"
                        "  --dec D      the decimation the data were taken at: also print the\n"
                        "               duration (8 ns times D per sample); overrides the sidecar's rate\n"
                        "  --numdat N   capture records of N samples: also the record count and the\n"
                        "               time stamps (clock counter ticks, 8 ns each)\n"
                        "  --trgdelay T the records' trigger delay (TrgDelayReg): also which samples\n"
                        "               of a record came after the trigger and which before it, and\n"
                        "               when; the description beside the records (NAME.sigmf-meta,\n"
                        "               shotgrab's SHOTGRAB_META) gives it too\n"
                        "  --sidecar F  the sidecar to read (also for standard input)\n"
                        "  --no-sidecar leave the sidecar out\n";

// The mean is sum/n and the RMS is sqrt(sumsq/n): samples 3 and -5 give mean -1.000 and rms 4.123.
// The n == 0 case returns before either division.
void print_channel(const char* name, const ChannelStats& c, uint64_t n)
{
    if (n == 0) {
        std::printf("channel %s: no samples\n", name);
        return;
    }
    std::printf("channel %s: min %" PRId64 " max %" PRId64 " mean %.3f rms %.3f\n", name, c.min, c.max,
                double(c.sum) / double(n), std::sqrt(double(c.sumsq) / double(n)));
}

// What the sidecar tells about a recording of n samples.
void print_recording(const recording::SidecarData& sc, uint64_t n, const Opts& o)
{
    const Timeline tl = make_timeline(&sc, o.dec_rate());
    // With --dec, cmd_info prints the duration at that decimation itself, so the sidecar's rate,
    // duration and board-clock lines are left out here.
    if (!o.dec) {
        if (!tl.known) {
            std::printf("sample rate: unknown (the sidecar gives none; --dec D sets it)\n");
        } else if (const double r = tl.rate_over(0, n); r > 0) {
            std::printf("sample rate: %.10g samples/s", r);
            if (sc.decimation)
                std::printf(" (decimation %" PRIu64 ")", sc.decimation);
            std::printf("\n");
        } else {
            std::printf("sample rate: changes between segments\n");
        }
        if (tl.known) {
            // each segment's samples at its own rate
            double d = 0;
            // Each span runs from its start to the next span's start, capped at n. With spans at 0
            // (1000/s) and 500 (2000/s) and n = 1500, d = 500/1000 + 1000/2000 = 1.0 s. Spans
            // starting at or past n are not reached.
            for (size_t k = 0; k < tl.spans.size() && tl.spans[k].start < n; ++k) {
                const uint64_t end = k + 1 < tl.spans.size() ? std::min(tl.spans[k + 1].start, n) : n;
                d += double(end - tl.spans[k].start) / tl.spans[k].rate;
            }
            const double r = tl.rate_over(0, n);
            if (r > 0)
                std::printf("duration: %.6f s at %.10g samples/s\n", d, r);
            else
                std::printf("duration: %.6f s\n", d);
        }
    }
    // The start time is the first segment's datetime; with no segments, or an empty datetime, it
    // prints as unknown.
    const std::string start = sc.segments.empty() ? "" : sc.segments.front().datetime;
    std::printf("start: %s\n", start.empty() ? "unknown" : start.c_str());
    std::printf("segments: %zu\n", sc.segments.size());
    // every loss event: those folded into one annotation, and those a
    // sidecar that reached its bound only counted
    uint64_t lost = 0, bounds = 0, events = 0;
    // Every sum saturates through sat_add instead of wrapping. bounds counts the events whose lost
    // count is only a lower bound, that is, those not exact.
    for (const auto& l : sc.losses) {
        lost = recording::sat_add(lost, l.lost);
        events = recording::sat_add(events, l.events);
        bounds = recording::sat_add(bounds, l.exact ? 0 : l.events);
    }
    // Losses the sidecar only counted, without annotating them, join the same three totals.
    if (sc.has_unannotated) {
        lost = recording::sat_add(lost, sc.unannotated_lost);
        events = recording::sat_add(events, sc.unannotated_events);
        bounds = recording::sat_add(bounds, sc.unannotated_exact ? 0 : sc.unannotated_events);
    }
    // a sidecar written while the stream ran: its losses are those of the
    // samples it describes, and of the rest nothing is known
    const uint64_t undescribed = sc.has_described && sc.described_samples < n ? n - sc.described_samples : 0;
    const std::string within =
        undescribed ? " in the first " + std::to_string(sc.described_samples) + " samples, those described" : "";
    // The cases are checked in order: nothing described, then a raw stream, then totals that
    // include lower bounds, then exact totals.
    if (undescribed && sc.described_samples == 0)
        std::printf("losses: not known (the sidecar was written before the first sample)\n");
    else if (sc.stream == "raw")
        std::printf("losses: not recorded (a raw stream)\n");
    else if (bounds)
        std::printf("losses: %" PRIu64 ", at least %" PRIu64 " samples lost (%" PRIu64 " of them lower bounds)%s\n",
                    events, lost, bounds, within.c_str());
    else
        std::printf("losses: %" PRIu64 ", %" PRIu64 " samples lost%s\n", events, lost, within.c_str());
    if (!sc.loss_file.empty())
        std::printf("losses past the sidecar's bound: %" PRIu64 ", placed in %s\n", sc.loss_records,
                    sc.loss_file.c_str());
    if (undescribed)
        std::printf("not described: the receiver stopped before describing the last %" PRIu64 " samples\n",
                    undescribed);
    // Unlike the duration above, which counts only stored samples, this span runs from time_of(0)
    // to time_of(n), so it includes the time of the lost samples. It is printed only when
    // something was lost.
    if (tl.known && lost > 0 && n > 0)
        std::printf("time spanned: %.6f s with the lost samples\n", tl.time_of(n) - tl.time_of(0));
    size_t clocked = 0;
    // A segment counts only if it has a time and that time came from the board's clock.
    for (const auto& s : sc.segments)
        clocked += s.has_time && s.time_source == recording::value::time_board_clock;
    if (clocked && !o.dec)
        std::printf("segments timed by the board's clock: %zu (after losses counted only as lower bounds)\n", clocked);
}

std::optional<int> info_stream(Input& in, Stats& st)
{
    WordReader rd(in);
    const uint32_t* w;
    size_t n;
    // a word no stream file holds settles it: the rest is not read
    while (st.first_outside == UINT64_MAX && rd.next(w, n))
        st.feed(w, n);
    if (rd.failed())
        return fail_input(in, std::strerror(errno));
    if (st.first_outside != UINT64_MAX) {
        char b[200];
        std::snprintf(b, sizeof b,
                      "not a stream file: the word at offset %" PRIu64 " (0x%08" PRIx32 ") holds a value outside "
                      "-8192..8191, which a stream file's samples never do (capture records? --numdat N reads them)",
                      st.first_outside * 4, st.outside_word);
        return fail_input(in, b);
    }
    warn_tail(in.path(), rd.trailing());
    std::printf("words: %" PRIu64 "\n", st.n);
    return std::nullopt;
}

// The records' count, stamps and words; the figures leave out the samples
// that the description names as not written by a record's acquisition.
std::optional<int> info_records(Input& in, uint32_t numdat, const CaptureDesc* cap, Stats& st, uint64_t& words)
{
    RecordReader rr;
    if (!rr.open(in, numdat))
        return fail_input(in, rr.err());
    // the first 20 time stamps, and the last; the first 20 records with samples left out
    std::vector<uint64_t> stamps;
    std::vector<std::string> unwritten;
    uint64_t count = 0, last = 0, left_out = 0, records_left_out = 0;
    words = 0;
    Record rec;
    while (rr.next(rec)) {
        const CaptureDesc::Unwritten u = cap ? cap->unwritten(rec.index) : CaptureDesc::Unwritten{};
        // The two calls feed the words before u.first and from u.end on, skipping [u.first,
        // u.end). With numdat 100, first 0 and end 10, samples 10 to 99 are fed. They require
        // u.first <= u.end <= numdat, and when first equals end they cover all numdat words.
        st.feed(rec.words, u.first);
        st.feed(rec.words + u.end, numdat - u.end);
        // words counts every sample of every record, whether or not it went into the figures.
        words += numdat;
        if (u.end > u.first) {
            left_out += u.end - u.first;
            // Only the first 20 such records are listed, each with an inclusive range (u.end - 1).
            // records_left_out keeps counting past 20 for the "and N more" line.
            if (unwritten.size() < 20)
                unwritten.push_back("record " + std::to_string(rec.index) + ": samples " + std::to_string(u.first) +
                                    " to " + std::to_string(u.end - 1));
            ++records_left_out;
        }
        // Only the first 20 stamps are kept, but last is updated on every record. When there are
        // more than 20 records, the last one is still shown, as record count - 1.
        if (stamps.size() < 20)
            stamps.push_back(rec.stamp);
        last = rec.stamp;
        ++count;
    }
    if (rr.failed())
        return fail_input(in, rr.err());
    std::printf("records: %" PRIu64 " of %" PRIu32 " samples\n", count, numdat);
    for (size_t k = 0; k < stamps.size(); ++k)
        std::printf("record %zu: time stamp %" PRIu64 "\n", k, stamps[k]);
    if (count > 20)
        std::printf("... record %" PRIu64 ": time stamp %" PRIu64 "\n", count - 1, last);
    std::printf("words: %" PRIu64 "\n", words);
    if (left_out) {
        std::printf("not written by the capture's acquisition (the ring's samples from before it, left out of the "
                    "figures): %" PRIu64 " samples in %s\n",
                    left_out, plural(records_left_out, "record").c_str());
        for (const auto& u : unwritten)
            std::printf("  %s\n", u.c_str());
        if (records_left_out > unwritten.size())
            std::printf("  ... and %" PRIu64 " more records\n", records_left_out - unwritten.size());
    }
    return std::nullopt;
}

// Which samples of each record came after the trigger and which before it.
void print_trigger_split(const Start& s)
{
    const TriggerAxis axis = s.trigger_axis();
    // The delay's source is named as --trgdelay when that option was given (a value of 0 or more),
    // otherwise as the description file beside the records.
    std::printf("trigger delay: %" PRIu32 " samples (%s)\n", axis.delay,
                s.o.trgdelay >= 0 ? "--trgdelay" : capture_desc_path(s.o.path).c_str());
    if (axis.delay >= board::ring_len)
        std::printf("trigger sample: overwritten (a delay of a ring or more): every sample is after it\n");
    // Each run covers samples j0 to j1 of every record, at t0 to t1 samples from the trigger. A
    // non-negative t0 marks the run as after the trigger.
    for (const auto& run : time_runs(axis, 0, s.o.numdat)) {
        std::printf("samples %" PRIu32 " to %" PRIu32 " of each record: %s the trigger, %" PRId64 " to %" PRId64
                    " samples from it",
                    run.j0, run.j1, run.t0 >= 0 ? "after" : "before", run.t0, run.t1);
        if (axis.rate > 0)
            std::printf(" (%.6f to %.6f ms)", 1e3 * double(run.t0) / axis.rate, 1e3 * double(run.t1) / axis.rate);
        std::printf("\n");
    }
}

} // namespace

int cmd_info(int argc, char** argv)
{
    Start s;
    if (const auto st = start(argc, argv, {"dec", "numdat", "sidecar", "no-sidecar", "trgdelay"}, info_help,
                              SidecarUse::optional, s))
        return *st;
    const Opts& o = s.o;
    Stats figs;
    uint64_t words = 0; // capture records: all their samples, figures or not
    if (const auto st = o.numdat ? info_records(s.in, o.numdat, s.have_cap ? &s.cap : nullptr, figs, words)
                                 : info_stream(s.in, figs))
        return *st;
    print_channel("A", figs.a, figs.n);
    print_channel("B", figs.b, figs.n);
    // the decimation of --dec, or of the records' description
    const uint64_t dec = o.dec ? o.dec : o.numdat && s.have_cap ? s.cap.dec : 0;
    if (dec)
        std::printf("duration: %.6f s at decimation %" PRIu64 " (%.0f samples/s)\n",
                    double(o.numdat ? words : figs.n) / board::rate_at(dec), dec, board::rate_at(dec));
    // For capture records, figs.n excludes the samples left out of the figures, so the sidecar
    // summary sees only the counted samples.
    if (s.have_sc)
        print_recording(s.sc, figs.n, o);
    // The trigger split is printed only for capture records whose trigger axis is known, whether
    // from --trgdelay or from the description.
    if (o.numdat && s.trigger_axis().known)
        print_trigger_split(s);
    return 0;
}

} // namespace wavetool
