// wavetool check: the proof of counter-pattern data.
#include "tools/check.hpp"
#include "tools/commands.hpp"
#include "tools/records.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace wavetool {

namespace {

// The exit statuses listed at the end are the ones `result`, `no_samples` and `fail_input` return;
// `not_counter` goes through `fail_input`, so refused data share status 2 with unreadable input.
const char* check_help = "Usage: wavetool check [--raw] [--numdat N] [--sidecar F | --no-sidecar] [FILE]\n"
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
                         "With a sidecar (NAME.sigmf-meta beside NAME.bin) its positions are proven\n"
                         "too: each gap must be annotated at its first sample after it with its count\n"
                         "(wavepath:exact true) or at most its count (a lower bound); an annotation\n"
                         "without a gap is a mismatch unless it is a lower bound of 0; each gap must\n"
                         "start a segment, and each segment's core:global_index must be its sample\n"
                         "index plus the samples lost before it (at most that after an inexact loss).\n"
                         "Annotations at either end of the file cannot be shown by the data and are\n"
                         "taken as they are. A sidecar that cannot be read is unusable input.\n"
                         "  --sidecar F  the sidecar to prove (also for standard input)\n"
                         "  --no-sidecar prove the data alone\n"
                         "Exit status: 0 sound, 1 not sound or no samples, 2 unusable input (also\n"
                         "data that are not of the counter pattern).\n";

// Prints the counts first, then the faults the checker kept with their byte offsets; the checker
// stores at most 20 of them and counts the rest.
void report(const CheckResult& r)
{
    std::printf("words: %" PRIu64 "\n", r.words);
    std::printf("gaps: %" PRIu64 "\n", r.gaps);
    std::printf("missing samples: %" PRIu64 "\n", r.missing);
    std::printf("faults: %" PRIu64 "\n", r.fault_count);
    for (const auto& f : r.faults)
        std::printf("  offset %" PRIu64 ": %s\n", f.offset, f.what.c_str());
    // This is true only once more faults were counted than stored. For example, 25 faults print 20
    // lines and "... and 5 more".
    if (r.fault_count > r.faults.size())
        std::printf("  ... and %" PRIu64 " more\n", r.fault_count - r.faults.size());
    if (r.trailing)
        std::printf("trailing bytes: %" PRIu64 " (the file ends inside a word)\n", r.trailing);
}

// Refusing data is reported as unusable input, not as an unsound result, because nothing about the
// order of non-counter data can be proven.
int not_counter(const Input& in)
{
    return fail_input(in, "not counter-pattern data: fewer than half of its words follow the word before them "
                          "(check proves boardsim's counter pattern)");
}

int result(bool sound)
{
    std::printf("result: %s\n", sound ? "sound" : "NOT SOUND");
    return sound ? 0 : 1;
}

// Returns 1 even though no fault was found: an empty file proves nothing, so it must not pass as
// sound.
int no_samples()
{
    std::printf("result: no samples\n");
    return 1;
}

// The sidecar's positions against the gaps the counter showed: its lines,
// and whether they hold.
bool prove_sidecar(const recording::SidecarData& sc, const std::vector<Gap>& gaps, const CheckResult& r)
{
    // The stream kind comes from the sidecar. For a raw stream, its positions are accepted without
    // comparing them to the gaps.
    if (sc.stream == "raw") {
        // a raw stream tells the receiver nothing of its losses
        std::printf("sidecar: of a raw stream, which records no losses: positions not proven\n");
        return true;
    }
    // Compares the sidecar's loss annotations and segment starts against the gaps the counter
    // showed, and its trailing byte count against the file's.
    const auto p = prove_positions(sc, gaps, r.words, r.trailing);
    std::string line =
        "sidecar: " + plural(sc.segments.size(), "segment") + ", " + plural(sc.losses.size(), "annotation");
    // Annotations that are not losses are counted only for this line; they take no part in the
    // proof.
    if (sc.annotations > sc.losses.size())
        line += " (and " + plural(sc.annotations - sc.losses.size(), "other annotation") + ", not of losses)";
    line += p.mismatch_count == 0
                ? std::string(": positions proven")
                : ": " + std::to_string(p.mismatch_count) + (p.mismatch_count == 1 ? " mismatch" : " mismatches");
    if (p.unprovable)
        line += " (" + std::to_string(p.unprovable) + " at an end of the file, where no gap can show)";
    if (sc.has_unannotated)
        line += "; from sample " + std::to_string(sc.unannotated_from) +
                " on only counted, not proven: " + plural(sc.unannotated_events, "loss event") + ", " +
                (sc.unannotated_exact ? "" : "at least ") + std::to_string(sc.unannotated_lost) + " samples";
    std::printf("%s\n", line.c_str());
    for (const auto& m : p.mismatches) {
        // The byte offset is four times the sample index, e.g. sample 10 is at offset 40. A
        // sidecar can name a sample far beyond the file, so the offset is left out where
        // multiplying by 4 would overflow.
        if (m.sample <= UINT64_MAX / 4)
            std::printf("  sample %" PRIu64 " (offset %" PRIu64 "): %s\n", m.sample, m.sample * 4, m.what.c_str());
        else
            std::printf("  sample %" PRIu64 ": %s\n", m.sample, m.what.c_str());
    }
    if (p.mismatch_count > p.mismatches.size())
        std::printf("  ... and %" PRIu64 " more\n", p.mismatch_count - p.mismatches.size());
    // The sidecar holds only when there are no mismatches; an unannotated tail noted above does
    // not count against it.
    return p.mismatch_count == 0;
}

// Reads the input in chunks of whole words through one checker, so the order proof carries across
// chunk boundaries.
int check_stream(Input& in, const Opts& o, const recording::SidecarData* sc)
{
    StreamChecker chk(o.raw);
    std::vector<Gap> gaps;
    // Gaps are recorded only when a sidecar is present, because only the sidecar proof needs their
    // positions.
    if (sc)
        chk.log_gaps(&gaps);
    WordReader rd(in);
    const uint32_t* w;
    size_t n;
    // A reference to the checker's own result, so it shows the totals after each `feed`.
    const CheckResult& r = chk.result();
    while (rd.next(w, n)) {
        chk.feed(w, n);
        // the rest of a regular file cannot change that verdict: unread
        if (in.regular() && r.never_counter_pattern(in.size() / 4 - r.words))
            return not_counter(in);
    }
    // The reader's failure leaves its cause in `errno`.
    if (rd.failed())
        return fail_input(in, std::strerror(errno));
    // Trailing bytes make `sound()` false, so they must be recorded before the verdict is taken.
    chk.finish(rd.trailing());
    if (!r.counter_pattern())
        return not_counter(in);
    report(r);
    const bool proven = !sc || prove_sidecar(*sc, gaps, r);
    const bool sound = r.sound() && proven;
    // The report is printed before this, so an empty input still shows its zero counts before "no
    // samples".
    return r.words == 0 ? no_samples() : result(sound);
}

// Each record must be one unbroken run of the counter, and each stamp later
// than the one before.
int check_records(Input& in, const Opts& o)
{
    RecordReader rr;
    if (!rr.open(in, o.numdat))
        return fail_input(in, rr.err());
    // `compared` and `in_order` are summed over all records, so the counter-pattern test at the
    // end judges the whole file rather than each record.
    uint64_t bad = 0, count = 0, compared = 0, in_order = 0;
    uint64_t prev_stamp = 0;
    // Findings are held back so that data later refused as non-counter print nothing but the
    // refusal.
    std::string out; // the findings, printed once the data are known to be of the counter pattern
    Record rec;
    while (rr.next(rec)) {
        // Each record gets its own checker. A jump between records is therefore not a gap, and
        // fault offsets count from the record's first word.
        StreamChecker chk(o.raw);
        chk.feed(rec.words, o.numdat);
        const auto& r = chk.result();
        compared += r.compared;
        in_order += r.in_order;
        // The first record has no earlier stamp to follow. Every later record needs a stamp
        // strictly greater than the previous one, with no faults and no gap inside it.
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
                // The offset is in bytes within the record, so offset 12 is its sample 3.
                std::snprintf(b, sizeof b, "  sample %" PRIu64 ": ", f.offset / 4);
                out += b + f.what + "\n";
            }
        }
        // The stamp is taken even from a bad record, so each stamp is compared only with the one
        // just before it.
        prev_stamp = rec.stamp;
        ++count;
    }
    if (rr.failed())
        return fail_input(in, rr.err());
    // This refuses data where fewer than half the comparisons are in order. For example, 49 of 100
    // is refused, while 50 of 100 passes.
    if (in_order < compared - in_order)
        return not_counter(in);
    std::fputs(out.c_str(), stdout);
    std::printf("records: %" PRIu64 " of %" PRIu32 " samples\n", count, o.numdat);
    std::printf("records with faults: %" PRIu64 "\n", bad);
    // A file with no records yields "no samples" rather than a sound result.
    return count == 0 ? no_samples() : result(bad == 0);
}

} // namespace

int cmd_check(int argc, char** argv)
{
    Start s;
    // `start` returns a status when the command must stop, such as for help or a bad option;
    // otherwise it fills `s` with options, sidecar and input.
    if (const auto st =
            start(argc, argv, {"raw", "numdat", "sidecar", "no-sidecar"}, check_help, SidecarUse::needed, s))
        return *st;
    // A nonzero `--numdat` selects record mode, which never looks at the sidecar.
    return s.o.numdat ? check_records(s.in, s.o) : check_stream(s.in, s.o, s.sidecar());
}

} // namespace wavetool
