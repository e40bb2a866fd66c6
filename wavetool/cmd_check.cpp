// wavetool check: the proof of counter-pattern data.
#include "wavetool/check.hpp"
#include "wavetool/commands.hpp"
#include "wavetool/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace wavetool {

namespace {

// Passed to start along with the option names.
const char* check_help = "Usage: wavetool check [--raw] [--numdat N] [--sidecar F | --no-sidecar] [FILE]\n"
                         "       wavetool check NAME.sigmf-collection | PART.bin PART.bin...\n"
                         "Proves data of the counter pattern (boardsim --pattern counter): each word's\n"
                         "sample number must be the one before plus 1, or larger (a gap, whose missing\n"
                         "samples are summed). A word that repeats or goes back (stale, from an earlier\n"
                         "lap, or reordered) or whose halves are not well-formed sample words\n"
                         "(corrupted) is a fault, reported with its byte offset, and so is a file that\n"
                         "ends inside a word. Data of which fewer than half the words follow the word\n"
                         "before them are not counter-pattern data (a sine, zeros): refused, as\n"
                         "nothing can be proven of them. A file without a sample proves nothing\n"
                         "either: 'result: no samples'.\n"
                         "  --raw        raw sample words as sent (bits 14-15 and 30-31 zero), not a\n"
                         "               stream file's sign-extended words\n"
                         "  --numdat N   capture records of N samples: each record must be one unbroken\n"
                         "               run (captures whose trigger delay is at least N - 1)\n"
                         "  --trgdelay T the records' trigger delay (TrgDelayReg), for captures taken\n"
                         "               with any: the samples after the trigger must be one unbroken\n"
                         "               run, and those before it (the rest of the ring, a lap\n"
                         "               earlier) another that ends exactly where the ring puts it\n"
                         "               before the trigger; samples left from before the capture\n"
                         "               (stale) break that. The description beside the records\n"
                         "               (NAME.sigmf-meta, shotgrab's SHOTGRAB_META) gives it too\n"
                         "With a sidecar (NAME.sigmf-meta beside NAME.bin) its positions are proven\n"
                         "too: each gap must be annotated at its first sample after it with its count\n"
                         "(wavepath:exact true) or at most its count (a lower bound); an annotation\n"
                         "without a gap is a mismatch unless it is a lower bound of 0; each gap must\n"
                         "start a segment, and each segment's core:global_index must be its sample\n"
                         "index plus the samples lost before it (at most that after an inexact loss).\n"
                         "Annotations at either end of the file cannot be shown by the data and are\n"
                         "taken as they are. A sidecar written while the stream ran (the receiver\n"
                         "stopped before the end: wavepath:complete false) describes only the samples\n"
                         "it counts in wavepath:described_samples: gaps after them are not proven, the\n"
                         "rest is said to be not described, and a file sound so far is 'result: sound\n"
                         "as far as described' (status 0). A sidecar that cannot be read is unusable\n"
                         "input.\n"
                         "  --sidecar F  the sidecar to prove (also for standard input)\n"
                         "  --no-sidecar prove the data alone\n"
                         "The parts of one framed stream that the receiver split (SPLIT_BYTES,\n"
                         "SPLIT_SECONDS), named by their collection or one by one in stream order, are\n"
                         "proven as one stream: each part's sidecar as above, and at each boundary the\n"
                         "samples the counter shows missing against the annotations at the end of the\n"
                         "part before and the start of the next, and the next part's first\n"
                         "core:global_index against the counter.\n"
                         "Exit status: 0 sound, 1 not sound or no samples, 2 unusable input (also\n"
                         "data that are not of the counter pattern).\n";

// faults holds only the first few of fault_count, so the remainder is given as a count.
void report(const CheckResult& r)
{
    std::printf("words: %" PRIu64 "\n", r.words);
    std::printf("gaps: %" PRIu64 "\n", r.gaps);
    std::printf("missing samples: %" PRIu64 "\n", r.missing);
    std::printf("faults: %" PRIu64 "\n", r.fault_count);
    for (const auto& f : r.faults)
        std::printf("  offset %" PRIu64 ": %s\n", f.offset, f.what.c_str());
    if (r.fault_count > r.faults.size())
        std::printf("  ... and %" PRIu64 " more\n", r.fault_count - r.faults.size());
    if (r.trailing)
        std::printf("trailing bytes: %" PRIu64 " (the file ends inside a word)\n", r.trailing);
}

// Refuses the input through fail_input with the reason the data cannot be proven.
int not_counter(const Input& in)
{
    return fail_input(in, "not counter-pattern data: fewer than half of its words follow the word before them "
                          "(check proves boardsim's counter pattern)");
}

// Status 0 when sound, 1 otherwise.
int result(bool sound)
{
    std::printf("result: %s\n", sound ? "sound" : "NOT SOUND");
    return sound ? 0 : 1;
}

// Status 1: an empty input proves nothing.
int no_samples()
{
    std::printf("result: no samples\n");
    return 1;
}

// A receiver killed while the stream ran leaves a sidecar that describes the
// samples it had synced when it last wrote it: the rest is said to be
// undescribed, neither a fault nor proven.
void say_undescribed(uint64_t n)
{
    // Prints nothing when every sample is described.
    if (n)
        std::printf("not described: the receiver stopped before describing the last %" PRIu64 " samples\n", n);
}

// The sidecar's positions against the gaps the counter showed: its lines,
// and whether they hold. `undescribed`: the file's last samples that it does
// not describe.
bool prove_sidecar(const recording::SidecarData& sc, const std::vector<Gap>& gaps, const CheckResult& r,
                   uint64_t& undescribed)
{
    // The words beyond those the sidecar describes, counted only when it records
    // described_samples. Described 800 with 1000 words gives 200; with 1200 described it gives 0.
    undescribed = sc.has_described && sc.described_samples < r.words ? r.words - sc.described_samples : 0;
    // A sidecar that describes no sample, while the file has some, proves nothing. It is still not
    // a mismatch, so the function returns true.
    if (sc.has_described && sc.described_samples == 0 && undescribed) {
        // written before the first byte: even the stream's kind was not known
        std::printf("sidecar: written before the stream's first sample, it describes none\n");
        say_undescribed(undescribed);
        return true;
    }
    // A raw stream's sidecar has no losses to set against the gaps, so it too returns true
    // unproven.
    if (sc.stream == "raw") {
        // a raw stream tells the receiver nothing of its losses
        std::printf("sidecar: of a raw stream, which records no losses: positions not proven\n");
        say_undescribed(undescribed);
        return true;
    }
    // A later part of a stream in parts begins where the part before it
    // ended: its stream indexes count from its first one, which only the
    // parts checked together prove.
    recording::SidecarData from_first = sc;
    // Rebases a later part's indexes to its first segment, as check_parts does. Without this, that
    // part's first index could not equal its sample index 0 and every segment would mismatch.
    if (sc.part > 1 && !sc.segments.empty() && sc.segments[0].has_global_index) {
        const uint64_t g0 = sc.segments[0].global_index;
        for (auto& s : from_first.segments)
            if (s.has_global_index)
                s.global_index = s.global_index >= g0 ? s.global_index - g0 : 0;
    }
    const auto p = prove_positions(from_first, gaps, r.words, r.trailing);
    std::string line =
        "sidecar: " + plural(sc.segments.size(), "segment") + ", " + plural(sc.losses.size(), "annotation");
    // the losses of the loss file are annotations of none
    const uint64_t own = sc.losses.size() - std::min<uint64_t>(sc.losses.size(), sc.loss_records);
    if (sc.annotations > own)
        line += " (and " + plural(sc.annotations - own, "other annotation") + ", not of losses)";
    if (!sc.loss_file.empty())
        line += " (" + std::to_string(sc.loss_records) + " of them in " + sc.loss_file + ")";
    line += p.mismatch_count == 0
                ? std::string(": positions proven")
                : ": " + std::to_string(p.mismatch_count) + (p.mismatch_count == 1 ? " mismatch" : " mismatches");
    if (p.undescribed)
        line += " in the first " + std::to_string(sc.described_samples) + " samples, those it describes";
    if (p.unprovable)
        line += " (" + std::to_string(p.unprovable) + " at an end of the file, where no gap can show)";
    if (sc.has_unannotated)
        line += "; from sample " + std::to_string(sc.unannotated_from) +
                " on only counted, not proven: " + plural(sc.unannotated_events, "loss event") + ", " +
                (sc.unannotated_exact ? "" : "at least ") + std::to_string(sc.unannotated_lost) + " samples";
    std::printf("%s\n", line.c_str());
    for (const auto& m : p.mismatches) {
        // sample * 4 would overflow above UINT64_MAX / 4, so such a mismatch is printed without a
        // byte offset.
        if (m.sample <= UINT64_MAX / 4)
            std::printf("  sample %" PRIu64 " (offset %" PRIu64 "): %s\n", m.sample, m.sample * 4, m.what.c_str());
        else
            std::printf("  sample %" PRIu64 ": %s\n", m.sample, m.what.c_str());
    }
    if (p.mismatch_count > p.mismatches.size())
        std::printf("  ... and %" PRIu64 " more\n", p.mismatch_count - p.mismatches.size());
    say_undescribed(p.undescribed);
    // Undescribed samples do not make this false; only mismatches do.
    return p.mismatch_count == 0;
}

int check_stream(Input& in, const Opts& o, const recording::SidecarData* sc)
{
    StreamChecker chk(o.raw);
    std::vector<Gap> gaps;
    // Gaps are logged only when there is a sidecar to prove them against.
    if (sc)
        chk.log_gaps(&gaps);
    WordReader rd(in);
    const uint32_t* w;
    size_t n;
    const CheckResult& r = chk.result();
    while (rd.next(w, n)) {
        chk.feed(w, n);
        // the rest of a regular file cannot change that verdict: unread
        if (in.regular() && r.never_counter_pattern(in.size() / 4 - r.words))
            return not_counter(in);
    }
    if (rd.failed())
        return fail_input(in, std::strerror(errno));
    // The checker is finished only after the last read, when the bytes left over after the last
    // whole word are known.
    chk.finish(rd.trailing());
    if (!r.counter_pattern())
        return not_counter(in);
    // The report is printed only once the data are known to be of the counter pattern, so refused
    // data print nothing but the refusal.
    report(r);
    uint64_t undescribed = 0;
    // With no sidecar there is nothing to prove, so proven holds.
    const bool proven = !sc || prove_sidecar(*sc, gaps, r, undescribed);
    const bool sound = r.sound() && proven;
    // Sound data with undescribed samples exit 0 under their own result line. An empty file still
    // falls through to "no samples".
    if (r.words > 0 && sound && undescribed) {
        std::printf("result: sound as far as described\n");
        return 0;
    }
    return r.words == 0 ? no_samples() : result(sound);
}

// With the trigger delay known, a record read in time order: its runs of
// samples one after the other must carry the counter without a gap, but for
// the samples a run of the ring holds that the record does not (between the
// record's last sample and the ring's end). A sample left from before the
// capture's acquisition (stale) shows as a gap or a fault. Returns the reason
// the record is bad, or nothing; `lines` gets the details.
const char* check_in_time(const Record& rec, const std::vector<TimeRun>& runs, bool raw, uint64_t& compared,
                          uint64_t& in_order, std::string& lines)
{
    // The record's runs are fed in time order into one checker, so the counter must carry from
    // each run into the next. The only gap allowed is one at a run's first word, sized to the ring
    // samples the record lacks.
    StreamChecker chk(raw);
    std::vector<Gap> gaps;
    chk.log_gaps(&gaps);
    // Where each run starts among the fed words. sample_of uses it to map a fed index back to the
    // record's sample.
    std::vector<uint32_t> first_fed; // each run's first word as fed
    uint64_t fed = 0;
    for (const auto& run : runs) {
        first_fed.push_back(uint32_t(fed));
        // j0 and j1 are both inclusive: j0 = 300, j1 = 499 is 200 words.
        const uint32_t n = run.j1 - run.j0 + 1;
        chk.feed(rec.words + run.j0, n);
        fed += n;
    }
    // the record's sample index of the word fed at i
    auto sample_of = [&](uint64_t i) {
        size_t k = runs.size() - 1;
        while (k > 0 && i < first_fed[k])
            --k;
        return runs[k].j0 + (i - first_fed[k]);
    };
    const auto& r = chk.result();
    // Added to the caller's totals, which decide over all records whether the data are of the
    // counter pattern.
    compared += r.compared;
    in_order += r.in_order;
    char b[200];
    for (const auto& f : r.faults) {
        std::snprintf(b, sizeof b, "  sample %" PRIu64 ": ", sample_of(f.offset / 4));
        lines += b + f.what + "\n";
    }
    bool gap_wrong = false;
    size_t gi = 0;
    for (size_t k = 1; k < runs.size(); ++k) {
        // The samples between run k-1's last time t1 and run k's first t0 that the ring held but
        // the record did not. t1 = 199 and t0 = 250 give 50.
        const uint64_t want = uint64_t(runs[k].t0 - runs[k - 1].t1 - 1); // the ring's samples outside the record
        // Any gap logged before run k's first word lies inside run k-1, where the counter must not
        // skip.
        for (; gi < gaps.size() && gaps[gi].index < first_fed[k]; ++gi) {
            gap_wrong = true;
            std::snprintf(b, sizeof b, "  sample %" PRIu64 ": the counter skips %" PRIu64 " samples here (stale?)\n",
                          sample_of(gaps[gi].index), gaps[gi].missing);
            lines += b;
        }
        // The gap at run k's first word, or 0 when there is none, must equal the ring's share
        // exactly.
        const uint64_t got = gi < gaps.size() && gaps[gi].index == first_fed[k] ? gaps[gi++].missing : 0;
        if (got != want) {
            gap_wrong = true;
            std::snprintf(b, sizeof b,
                          "  sample %" PRIu32 ": the counter skips %" PRIu64 " samples after sample %" PRIu32
                          ", the ring %" PRIu64 "\n",
                          runs[k].j0, got, runs[k - 1].j1, want);
            lines += b;
        }
    }
    // Gaps left over lie inside the last run.
    for (; gi < gaps.size(); ++gi) {
        gap_wrong = true;
        std::snprintf(b, sizeof b, "  sample %" PRIu64 ": the counter skips %" PRIu64 " samples here (stale?)\n",
                      sample_of(gaps[gi].index), gaps[gi].missing);
        lines += b;
    }
    // Faults are named before a wrong gap, though both are listed in lines.
    if (!r.sound())
        return "faults";
    return gap_wrong ? "not in time order around the trigger" : nullptr;
}

// Each record must be one unbroken run of the counter (with the trigger delay
// known: in time order), and each stamp later than the one before.
int check_records(Input& in, const Opts& o, const TriggerAxis& axis, const CaptureDesc* cap)
{
    // With the trigger delay known, each record is checked in time order rather than as one run.
    if (axis.known) {
        RecordReader rr;
        if (!rr.open(in, o.numdat))
            return fail_input(in, rr.err());
        // The runs depend only on the axis and the record length, so they are computed once for
        // all records.
        const std::vector<TimeRun> runs = time_runs(axis, 0, o.numdat);
        uint64_t bad = 0, count = 0, compared = 0, in_order = 0, prev_stamp = 0;
        std::string out;
        Record rec;
        uint64_t left_out = 0, records_left_out = 0;
        while (rr.next(rec)) {
            std::string lines;
            // the samples the description names as the ring's from before the
            // acquisition are no part of the capture: left out of the proof
            const CaptureDesc::Unwritten u = cap ? cap->unwritten(rec.index) : CaptureDesc::Unwritten{};
            // Samples the description says the acquisition did not write are dropped from this
            // record's runs. If none are left, only its time stamp is checked.
            if (u.end > u.first) {
                left_out += u.end - u.first;
                ++records_left_out;
            }
            const std::vector<TimeRun> own = written_runs(runs, axis, u);
            const char* why = own.empty() ? nullptr : check_in_time(rec, own, o.raw, compared, in_order, lines);
            // Stamps must rise strictly; the first record is exempt. prev_stamp follows every
            // record, bad ones too.
            if (!why && rec.index > 0 && rec.stamp <= prev_stamp)
                why = "time stamp not after the last";
            if (why) {
                ++bad;
                char b[160];
                std::snprintf(b, sizeof b, "record %" PRIu64 " (time stamp %" PRIu64 "): %s\n", rec.index, rec.stamp,
                              why);
                out += b + lines;
            }
            prev_stamp = rec.stamp;
            ++count;
        }
        if (rr.failed())
            return fail_input(in, rr.err());
        // The same test as CheckResult::counter_pattern, over all records. The findings in out
        // stay unprinted until it passes.
        if (in_order < compared - in_order)
            return not_counter(in);
        std::fputs(out.c_str(), stdout);
        std::printf("records: %" PRIu64 " of %" PRIu32 " samples, trigger delay %" PRIu32 "\n", count, o.numdat,
                    axis.delay);
        if (left_out)
            std::printf("not written by the capture's acquisition (the description says so), not proven: %" PRIu64
                        " samples in %s\n",
                        left_out, plural(records_left_out, "record").c_str());
        std::printf("records with faults: %" PRIu64 "\n", bad);
        // No records is status 1; otherwise 0 only when no record was bad.
        return count == 0 ? no_samples() : result(bad == 0);
    }
    // Without the trigger delay, each record must be a single unbroken run.
    RecordReader rr;
    if (!rr.open(in, o.numdat))
        return fail_input(in, rr.err());
    uint64_t bad = 0, count = 0, compared = 0, in_order = 0;
    uint64_t prev_stamp = 0;
    std::string out; // the findings, printed once the data are known to be of the counter pattern
    Record rec;
    while (rr.next(rec)) {
        // A fresh checker per record, so a record's first word is never compared with the record
        // before it. A fault's offset / 4 is then its sample in the record.
        StreamChecker chk(o.raw);
        chk.feed(rec.words, o.numdat);
        const auto& r = chk.result();
        compared += r.compared;
        in_order += r.in_order;
        // The reason printed follows this order: faults first, then any gap, then the stamp.
        const bool ok = r.sound() && r.gaps == 0 && (rec.index == 0 || rec.stamp > prev_stamp);
        if (!ok) {
            ++bad;
            char b[160];
            std::snprintf(b, sizeof b, "record %" PRIu64 " (time stamp %" PRIu64 "): %s\n", rec.index, rec.stamp,
                          !r.sound() ? "faults"
                          : r.gaps   ? "not one unbroken run"
                                     : "time stamp not after the last");
            out += b;
            for (const auto& f : r.faults) {
                std::snprintf(b, sizeof b, "  sample %" PRIu64 ": ", f.offset / 4);
                out += b + f.what + "\n";
            }
        }
        prev_stamp = rec.stamp;
        ++count;
    }
    if (rr.failed())
        return fail_input(in, rr.err());
    if (in_order < compared - in_order)
        return not_counter(in);
    std::fputs(out.c_str(), stdout);
    std::printf("records: %" PRIu64 " of %" PRIu32 " samples\n", count, o.numdat);
    std::printf("records with faults: %" PRIu64 "\n", bad);
    return count == 0 ? no_samples() : result(bad == 0);
}

} // namespace

int check_parts(const std::vector<std::string>& args);

int cmd_check(int argc, char** argv)
{
    // the parts of a stream: several files, or their collection
    std::vector<std::string> files;
    bool options = false;
    // Any argument starting with '-' sends the whole command down the single-input path.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            options = true;
        else
            files.emplace_back(argv[i]);
    }
    const auto is_collection = [](const std::string& f) {
        // 17 is the length of ".sigmf-collection"; a name must be longer than the suffix alone.
        return f.size() > 17 && f.compare(f.size() - 17, 17, ".sigmf-collection") == 0;
    };
    // Several files, or one collection, without options are checked as the parts of one stream. A
    // single .bin goes through start instead.
    if (!options && (files.size() > 1 || (files.size() == 1 && is_collection(files[0]))))
        return check_parts(files);
    Start s;
    // start parses the options and opens the input. A status it returns ends the command with that
    // status.
    if (const auto st = start(argc, argv, {"raw", "numdat", "sidecar", "no-sidecar", "trgdelay"}, check_help,
                              SidecarUse::needed, s))
        return *st;
    // --numdat selects records; otherwise the file is one stream, proven against the sidecar start
    // found, if any.
    return s.o.numdat ? check_records(s.in, s.o, s.trigger_axis(), s.have_cap ? &s.cap : nullptr)
                      : check_stream(s.in, s.o, s.sidecar());
}

} // namespace wavetool
