// wavetool csv: one line per sample.
#include "board/sample.hpp"
#include "wavetool/commands.hpp"
#include "wavetool/records.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace wavetool {

namespace {

const char* csv_help = "Usage: wavetool csv [--from I] [--to I] [--time] [--dec D] [--numdat N]\n"
                       "                    [--sidecar F | --no-sidecar] [FILE]\n"
                       "Writes one line per sample: index,a,b (the two channels as signed codes);\n"
                       "for capture records record,time_stamp,index,a,b (time_stamp: the board's\n"
                       "clock counter, 8 ns a tick). The first line names the columns. Only the\n"
                       "words asked for are read: a regular file from word I on, a pipe until word\n"
                       "I (--to), a block at a time.\n"
                       "  --from I, --to I   only samples I <= index < I (stream files; refused for\n"
                       "                     capture records, written whole); --from must be\n"
                       "                     below --to\n"
                       "  --time             a time column: index,time,a,b, the seconds since the\n"
                       "                     stream began: the sample's segment's start (the\n"
                       "                     sidecar's wavepath:time, else its stream index over the\n"
                       "                     rate) plus its place in the segment over the rate; a\n"
                       "                     loss moves time on (after an inexact loss the board's\n"
                       "                     clock, when the stream carried it, else a lower bound)\n"
                       "  --dec D            decimation of the data, for --time: overrides the\n"
                       "                     sidecar's rate\n"
                       "  --numdat N         capture records of N samples (from a pipe, the lines of\n"
                       "                     the records before one framed wrong come out first)\n"
                       "  --trgdelay T       the records' trigger delay (TrgDelayReg): a time column,\n"
                       "                     record,time_stamp,index,time,a,b, each sample's seconds\n"
                       "                     from the trigger (negative before it; with --dec or the\n"
                       "                     description's rate, else in samples: ...,samples,a,b).\n"
                       "                     The description beside the records (NAME.sigmf-meta,\n"
                       "                     shotgrab's SHOTGRAB_META) gives it too, and NumDat: no\n"
                       "                     option needed; --time then asks for that column. Where\n"
                       "                     it says which samples a record's acquisition wrote, a\n"
                       "                     last column written (1, or 0 for the ring's samples\n"
                       "                     from before it)\n"
                       "  --sidecar F        the sidecar to read (also for standard input)\n"
                       "  --no-sidecar       leave the sidecar out\n";

std::optional<int> csv_stream(Input& in, const Opts& o, const Timeline& tl)
{
    // a regular file's end is known ahead: said first, as the file is
    if (in.regular())
        warn_tail(in.path(), in.size() % 4);
    // The header must match the row format chosen below: index,time,a,b when --time is on,
    // index,a,b otherwise.
    std::printf(o.time ? "index,time,a,b\n" : "index,a,b\n");
    WordReader rd(in, o.from, o.to);
    const uint32_t* w;
    size_t n;
    // The index column starts at o.from because the reader starts at that word, so with --from 100
    // the first line is index 100. It is the word's place in the stream, not in what was read.
    uint64_t i = o.from;
    while (rd.next(w, n)) {
        // k walks the current block while i keeps counting across blocks, so indices stay
        // continuous from one next() call to the following one.
        for (size_t k = 0; k < n; ++k, ++i) {
            // Each 32-bit word carries both channels; the two helpers turn it into the signed
            // codes for A and B.
            const int a = board::signed_word_a(w[k]), b = board::signed_word_b(w[k]);
            if (o.time)
                std::printf("%" PRIu64 ",%.9f,%d,%d\n", i, tl.time_of(i), a, b);
            else
                std::printf("%" PRIu64 ",%d,%d\n", i, a, b);
        }
    }
    // errno is read here, straight after the failed read, before any other call can change it.
    if (rd.failed())
        return fail_input(in, std::strerror(errno));
    // A pipe's trailing bytes are known only once its end has been read. If reading stopped at
    // --to first, the rest was never read, so nothing is said about it.
    if (!in.regular() && rd.reached_end())
        warn_tail(in.path(), rd.trailing());
    return std::nullopt;
}

// Where the description says which samples the records' acquisitions wrote,
// a last column says it of each: written 1, or 0 for the ring's samples from
// before the acquisition.
std::optional<int> csv_records(Input& in, uint32_t numdat, const TriggerAxis& axis, const CaptureDesc* cap)
{
    // RecordReader is opened with numdat, so each record it yields is read below as numdat words,
    // i from 0 to numdat - 1.
    RecordReader rr;
    if (!rr.open(in, numdat))
        return fail_input(in, rr.err());
    // The written column appears if any record's written_from is non-negative, and then it appears
    // for every record. For example, {-1, -1} gives no column, while {-1, 3} gives it for all
    // rows.
    bool marks = false;
    if (cap)
        for (const int64_t wf : cap->written_from)
            marks = marks || wf >= 0;
    // There are four headers: without a trigger axis, with seconds (rate above 0), or with whole
    // samples from the trigger, each with or without the written column. They must match the three
    // row formats in the loop.
    if (!axis.known)
        std::printf("record,time_stamp,index,a,b%s\n", marks ? ",written" : "");
    else
        std::printf(axis.rate > 0 ? "record,time_stamp,index,time,a,b%s\n" : "record,time_stamp,index,samples,a,b%s\n",
                    marks ? ",written" : "");
    Record rec;
    while (rr.next(rec)) {
        // Without a description, marks is false, so u is never consulted for that row.
        const CaptureDesc::Unwritten u = cap ? cap->unwritten(rec.index) : CaptureDesc::Unwritten{};
        for (uint32_t i = 0; i < numdat; ++i) {
            const int a = board::signed_word_a(rec.words[i]), b = board::signed_word_b(rec.words[i]);
            if (!axis.known)
                std::printf("%" PRIu64 ",%" PRIu64 ",%" PRIu32 ",%d,%d", rec.index, rec.stamp, i, a, b);
            else if (axis.rate > 0)
                std::printf("%" PRIu64 ",%" PRIu64 ",%" PRIu32 ",%.9f,%d,%d", rec.index, rec.stamp, i,
                            axis.seconds_of(i), a, b);
            else
                std::printf("%" PRIu64 ",%" PRIu64 ",%" PRIu32 ",%" PRId64 ",%d,%d", rec.index, rec.stamp, i,
                            axis.time_of(i), a, b);
            if (marks)
                std::fputs(i >= u.first && i < u.end ? ",0\n" : ",1\n", stdout);
            else
                std::fputc('\n', stdout);
        }
    }
    // The loop ends both at the end of the input and on an error; only rr.failed() tells them
    // apart.
    if (rr.failed())
        return fail_input(in, rr.err());
    return std::nullopt;
}

} // namespace

int cmd_csv(int argc, char** argv)
{
    Start s;
    s.whole_records = true;
    if (const auto st = start(argc, argv, {"from", "to", "numdat", "time", "dec", "sidecar", "no-sidecar", "trgdelay"},
                              csv_help, SidecarUse::for_time, s))
        return *st;
    const Opts& o = s.o;
    // The timeline is built from the sidecar with --dec taking priority, even for records, though
    // only csv_stream uses it.
    const Timeline tl = make_timeline(s.sidecar(), o.dec_rate());
    // The buffer is static so it stays valid until stdout is flushed at exit. A local vector would
    // be freed while stdout still pointed into it. Output is fully buffered in 1 MiB blocks.
    static std::vector<char> obuf(1 << 20); // standard output's until the end
    std::setvbuf(stdout, obuf.data(), _IOFBF, obuf.size());
    // A nonzero --numdat selects the record writer; otherwise the input is read as a stream file.
    if (const auto st = o.numdat ? csv_records(s.in, o.numdat, s.trigger_axis(), s.have_cap ? &s.cap : nullptr)
                                 : csv_stream(s.in, o, tl))
        return *st;
    // With full buffering, a write error such as a full disk or a closed pipe may only show up
    // when the buffer is flushed. That is why the flush result decides between an error status and
    // 0.
    if (std::fflush(stdout) != 0)
        return fail(std::string("writing: ") + std::strerror(errno));
    return 0;
}

} // namespace wavetool
