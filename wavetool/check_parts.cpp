// wavetool check over the parts of one stream: the counter carried from each
// part into the next, every part's sidecar proven on its own, and every
// boundary proven between them.
#include "recording/files.hpp"
#include "recording/loss_file.hpp"
#include "recording/names.hpp"
#include "recording/parts.hpp"
#include "recording/sidecar_reader.hpp"
#include "wavetool/check.hpp"
#include "wavetool/commands.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace wavetool {

namespace {

// Both limits are 16 << 20 bytes (16 MiB). They are passed to read_regular as the most it may read
// of one sidecar or of the collection.
constexpr uint64_t sidecar_max = 16 << 20, collection_max = 16 << 20;

// Adds without wrapping, stopping at UINT64_MAX: a = UINT64_MAX - 1 and b = 5 give UINT64_MAX.
// Loss counts summed from sidecars therefore can never wrap round to a small number that happens
// to equal the counter's gap.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// One stream file of the split stream. sc is filled from its sidecar and loss file. first is the
// number of words fed before this part, so the part's word i is the whole stream's word first + i.
struct Part {
    std::string path;
    recording::SidecarData sc;
    uint64_t first = 0, words = 0; // its first word in the whole stream, and its words
};

// Prints to stderr and returns 2, the exit status for unusable input.
int usage(const std::string& msg)
{
    std::fprintf(stderr, "wavetool: %s\n", msg.c_str());
    return 2;
}

} // namespace

// The parts named on the command line (NAME.bin, in stream order) or by a
// collection (NAME.sigmf-collection).
int check_parts(const std::vector<std::string>& args)
{
    std::vector<Part> parts;
    bool listed_complete = true;
    // A single argument is a collection (cmd_check sends one file here only when it ends in
    // .sigmf-collection). Each listed part's .sigmf-meta must hash to the listed value. An empty
    // hash is taken to mean the file could not be read.
    if (args.size() == 1) {
        const std::string& coll = args[0];
        std::string text, why;
        if (!recording::read_regular(AT_FDCWD, coll, collection_max, text, true, &why))
            return usage(coll + ": " + why);
        recording::Collection c;
        if (!recording::read_collection(text, c, why))
            return usage(coll + ": " + why);
        if (c.parts.empty())
            return usage(coll + ": lists no part");
        // The collection's folder with its trailing slash, so part names resolve beside the
        // collection and not in the working directory; empty when the path has no slash.
        const size_t slash = coll.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : coll.substr(0, slash + 1);
        for (const auto& p : c.parts) {
            const std::string meta = folder + p.name + ".sigmf-meta";
            const std::string hash = recording::sha512_of_file(meta);
            if (hash != p.hash)
                return usage(coll + ": " + meta + (hash.empty() ? " cannot be read" : " is not the one it lists"));
            parts.push_back({folder + p.name + ".bin", {}, 0, 0});
        }
        listed_complete = c.complete;
    } else {
        for (const auto& a : args)
            parts.push_back({a, {}, 0, 0});
    }
    // Each part needs its NAME.bin to map to a sidecar name (empty otherwise). The sidecar is read
    // strictly, with the loss file's records merged into the same SidecarData. Only framed streams
    // carry the stream indexes proven here.
    for (auto& p : parts) {
        std::string text, why;
        const std::string meta = recording::sidecar_name(p.path);
        if (meta.empty())
            return usage(p.path + ": a part is a stream file NAME.bin");
        if (!recording::read_regular(AT_FDCWD, meta, sidecar_max, text, true, &why))
            return usage(meta + ": " + why);
        if (!recording::read_sidecar(text, recording::Mode::strict, p.sc, why))
            return usage(meta + ": " + why);
        if (!recording::read_loss_file(meta, recording::Mode::strict, p.sc, why))
            return usage(meta + ": " + why);
        if (p.sc.stream != "framed")
            return usage(meta + ": not of a framed stream; its parts carry no stream index to prove");
    }

    // the counter through every part in order: a gap at a part's first word
    // is the boundary's
    StreamChecker chk(false);
    // One checker is fed all parts in turn, so the counter runs on across each boundary. A gap
    // logged at a part's first word is therefore the gap between it and the part before.
    std::vector<Gap> gaps;
    chk.log_gaps(&gaps);
    const CheckResult& r = chk.result();
    std::vector<std::string> part_faults;
    for (size_t k = 0; k < parts.size(); ++k) {
        Part& p = parts[k];
        Input in;
        if (!in.open(p.path))
            return usage(in.err());
        // The words fed so far are the words of all earlier parts.
        p.first = r.words;
        WordReader rd(in);
        const uint32_t* w;
        size_t n;
        while (rd.next(w, n))
            chk.feed(w, n);
        if (rd.failed())
            return fail_input(in, std::strerror(errno));
        p.words = r.words - p.first;
        // Each part is read by its own WordReader, so an earlier part's trailing bytes never reach
        // the checker. They are reported here and counted as mismatches; only the last part's
        // trailing bytes go to finish and so to r.sound().
        if (rd.trailing() && k + 1 < parts.size())
            part_faults.push_back(p.path + ": ends inside a word, and is not the last part");
        if (k + 1 == parts.size())
            chk.finish(rd.trailing());
    }
    // Judged over all parts together, and refused as unusable input (status 2) before anything is
    // printed.
    if (!r.counter_pattern())
        return usage("not counter-pattern data: fewer than half of its words follow the word before them");

    std::printf("parts: %zu%s\n", parts.size(), listed_complete ? "" : " (the collection is not complete yet)");
    uint64_t mismatches = part_faults.size();
    for (const auto& f : part_faults)
        std::printf("  %s\n", f.c_str());
    // gaps are logged in index order and the parts follow one another, so one cursor walks them
    // once across all parts.
    size_t gi = 0;
    uint64_t boundaries = 0, boundary_bad = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        Part& p = parts[k];
        // this part's own gaps, from its own first sample
        std::vector<Gap> own;
        uint64_t boundary_gap = 0;
        // Gaps are split by part. A gap at a later part's first word is its boundary's; every
        // other gap is rebased to the part. With first 1000, a gap at 1500 becomes index 500 of
        // the part.
        for (; gi < gaps.size() && gaps[gi].index < p.first + p.words; ++gi) {
            if (gaps[gi].index == p.first && k > 0)
                boundary_gap = gaps[gi].missing;
            else
                own.push_back({gaps[gi].index - p.first, gaps[gi].missing});
        }
        // the stream index a part starts at is proven at its boundary;
        // within it, from there on
        recording::SidecarData sc = p.sc;
        // The part's stream indexes are rebased to its first segment's, because that first index
        // is proven at the boundary instead. Segments at 5000 and 5600 become 0 and 600; an index
        // below the first is clamped to 0.
        const uint64_t g0 = !sc.segments.empty() && sc.segments[0].has_global_index ? sc.segments[0].global_index : 0;
        for (auto& s : sc.segments)
            if (s.has_global_index)
                s.global_index = s.global_index >= g0 ? s.global_index - g0 : 0;
        // Trailing bytes are passed only for the last part; earlier ones were reported above.
        const PositionProof pp = prove_positions(sc, own, p.words, k + 1 == parts.size() ? r.trailing : 0);
        std::printf("%s: %" PRIu64 " words, %s\n", p.path.c_str(), p.words,
                    pp.mismatch_count == 0 ? "positions proven"
                                           : (std::to_string(pp.mismatch_count) + " mismatches").c_str());
        for (const auto& m : pp.mismatches)
            std::printf("  sample %" PRIu64 ": %s\n", m.sample, m.what.c_str());
        mismatches += pp.mismatch_count;
        // The first part has no boundary before it.
        if (k == 0)
            continue;
        // the boundary: the samples the counter shows missing between the
        // last part's last sample and this part's first are those its
        // annotations at its end and this part's at its start say, and this
        // part's stream index goes on from the last part's
        const Part& q = parts[k - 1];
        ++boundaries;
        // told sums the losses the previous part annotates at its end (sample_start equal to its
        // word count, one past its last sample) and those this part annotates at sample 0. The sum
        // is exact only if every one of them is.
        uint64_t told = 0;
        bool exact = true;
        for (const auto& l : q.sc.losses)
            if (l.sample_start == q.words) {
                told = sat_add(told, l.lost);
                exact = exact && l.exact;
            }
        for (const auto& l : p.sc.losses)
            if (l.sample_start == 0) {
                told = sat_add(told, l.lost);
                exact = exact && l.exact;
            }
        // After any inexact loss in the previous part, or at the boundary, its indexes are lower
        // bounds. The first index may then be at most the counter's value rather than equal to it.
        bool inexact_before = !exact;
        for (const auto& l : q.sc.losses)
            inexact_before = inexact_before || !l.exact;
        // Counts only gaps after the previous part's first word; a gap at its first word belongs
        // to the boundary before it.
        uint64_t q_missing = 0; // inside the last part
        for (const auto& g : gaps)
            if (g.index > q.first && g.index < q.first + q.words)
                q_missing = sat_add(q_missing, g.missing);
        const uint64_t q0 =
            !q.sc.segments.empty() && q.sc.segments[0].has_global_index ? q.sc.segments[0].global_index : 0;
        // For example: previous part starting at index 0, with 1000 words, 20 samples missing
        // inside it and 5 at the boundary, means this part's first core:global_index must be 1025.
        const uint64_t want = sat_add(sat_add(q0, q.words), sat_add(q_missing, boundary_gap));
        std::string bad;
        // An exact annotation must match the counter's gap. A lower bound may only be at or below
        // it.
        if (exact ? told != boundary_gap : told > boundary_gap)
            bad = "the counter shows " + std::to_string(boundary_gap) + " samples missing, the sidecars say " +
                  (exact ? "" : "at least ") + std::to_string(told);
        else if (inexact_before ? g0 > want : g0 != want)
            bad =
                "the first core:global_index is " + std::to_string(g0) + ", the counter gives " + std::to_string(want);
        if (!bad.empty()) {
            ++boundary_bad;
            std::printf("  boundary before %s: %s\n", p.path.c_str(), bad.c_str());
        }
    }
    std::printf("boundaries: %" PRIu64 ", %s\n", boundaries,
                boundary_bad ? (std::to_string(boundary_bad) + " not proven").c_str() : "proven");
    std::printf("words: %" PRIu64 "\n", r.words);
    std::printf("gaps: %" PRIu64 "\n", r.gaps);
    std::printf("missing samples: %" PRIu64 "\n", r.missing);
    std::printf("faults: %" PRIu64 "\n", r.fault_count);
    for (const auto& f : r.faults) {
        // A fault's offset counts bytes over the whole stream. offset / 4 is its word, and the
        // last part whose first is at or below that word holds it. With parts starting at words 0
        // and 1000, offset 4400 is word 1100, printed as part 1's offset 400.
        size_t k = parts.size() - 1;
        while (k > 0 && f.offset / 4 < parts[k].first)
            --k;
        std::printf("  %s offset %" PRIu64 ": %s\n", parts[k].path.c_str(), f.offset - parts[k].first * 4,
                    f.what.c_str());
    }
    const bool sound = r.sound() && mismatches == 0 && boundary_bad == 0;
    // Without a word nothing is proven, so the result is status 1 whatever else held.
    if (r.words == 0) {
        std::printf("result: no samples\n");
        return 1;
    }
    std::printf("result: %s\n", sound ? "sound" : "NOT SOUND");
    return sound ? 0 : 1;
}

} // namespace wavetool
