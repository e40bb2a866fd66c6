// wavetool find: where a channel crosses a level, or the next loss.
#include "recording/find.hpp"
#include "recording/names.hpp"
#include "recording/reduce.hpp"
#include "wavetool/commands.hpp"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wavetool {

namespace {

const char* find_help = "Usage: wavetool find --ch a|b --above L|--below L [--from I] [--prev] [--time] NAME.bin\n"
                        "       wavetool find --loss [--from I] [--prev] [--time] NAME.bin\n"
                        "Prints the index of the first sample at or after I where the channel crosses\n"
                        "the level (with --prev: the last one before I). A crossing above L is a sample\n"
                        "above L whose predecessor in the file is at or below L, or the file's first\n"
                        "sample when it is above L; below L the same with the signs turned. The\n"
                        "predecessor is the sample stored before it, across a loss too. The min/max\n"
                        "summary beside the file (NAME.minmax) passes over the buckets that cannot\n"
                        "hold a crossing; the samples pin it. Exit status 1 when there is none.\n"
                        "  --ch a|b           the channel\n"
                        "  --above L, --below L  the level, in sample codes as stored (-8192..8191)\n"
                        "  --loss             the first loss at or after I instead (--prev: the last\n"
                        "                     before I): the index of the first sample after the gap\n"
                        "                     and what was lost, from the sidecar\n"
                        "  --from I           where to start (default: the start; with --prev the end)\n"
                        "  --prev             look back from I\n"
                        "  --time             also the sample's time: index,time (seconds since the\n"
                        "                     stream began, as csv --time)\n"
                        "  --sidecar F        the sidecar to read (default NAME.sigmf-meta beside it)\n"
                        "  --no-sidecar       leave the sidecar out\n";

// more is appended after the index and the optional time. The loss search passes a comma-led
// label, so the label becomes one more column.
void print_hit(uint64_t i, const Opts& o, const Timeline& tl, const std::string& more)
{
    if (o.time)
        std::printf("%" PRIu64 ",%.9f%s\n", i, tl.time_of(i), more.c_str());
    else
        std::printf("%" PRIu64 "%s\n", i, more.c_str());
}

} // namespace

int cmd_find(int argc, char** argv)
{
    Start s;
    if (const auto st =
            start(argc, argv, {"ch", "above", "below", "loss", "from", "prev", "time", "sidecar", "no-sidecar", "dec"},
                  find_help, SidecarUse::needed, s))
        return *st;
    const Opts& o = s.o;
    if (o.numdat)
        return fail(o.path + " holds capture records: find looks in a stream file");
    // Exactly one of the two modes must be asked for. This fails both when --loss comes with --ch
    // or a level, and when none of the three is given.
    if (o.loss == (o.ch >= 0 || o.level_given))
        return fail("find wants --ch a|b with --above L or --below L, or --loss (see --help)");
    // In the level search, both --ch and a level are required; the message names whichever is
    // missing.
    if (!o.loss && (o.ch < 0 || !o.level_given))
        return fail(o.ch < 0 ? "find wants the channel: --ch a or --ch b"
                             : "find wants a level: --above L or --below L");
    if (!s.in.regular())
        return fail_input(s.in, "not a regular file: find reads a stream file where it needs to");
    const uint64_t words = s.in.size() / recording::word_bytes;
    // The default start is 0 searching forward, or the end (words) with --prev, so a backward
    // search covers the whole file.
    const uint64_t from = o.from_given ? o.from : o.prev ? words : 0;
    // The timeline is used only by print_hit, and only with --time.
    const Timeline tl = make_timeline(s.sidecar(), o.dec_rate());
    if (o.loss) {
        if (!s.have_sc)
            return fail_input(s.in, "no sidecar beside it: its losses are not known");
        // Losses come only from the sidecar's list. A null result means none lies in the searched
        // direction, and the command exits with status 1.
        const recording::Loss* l = recording::find_loss(s.sc.losses, from, o.prev);
        if (!l) {
            std::fprintf(stderr, "wavetool: %s: no loss %s sample %" PRIu64 "\n", o.path.c_str(),
                         o.prev ? "before" : "at or after", from);
            return 1;
        }
        std::string text = recording::loss_label(l->lost, l->exact, l->cause, l->measured);
        // The comma puts the loss label in its own column after the index or the time.
        text.insert(text.begin(), ',');
        print_hit(l->sample_start, o, tl, text);
        return 0;
    }
    // the summary, if a regular file lies at its name: never a FIFO waited on
    const std::string mm_name = recording::minmax_name(o.path);
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has the summary's name, and
    // O_NOFOLLOW refuses a symbolic link. The fstat check below then drops anything that is not a
    // regular file, so the search runs on the samples alone with mm = -1.
    int mm = ::open(mm_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat sb{};
    if (mm >= 0 && (::fstat(mm, &sb) != 0 || !S_ISREG(sb.st_mode))) {
        ::close(mm);
        mm = -1;
    }
    recording::CrossingQuery q;
    q.channel = o.ch;
    q.above = o.above;
    q.level = o.level;
    q.from = from;
    q.prev = o.prev;
    // The search gets the sample file's descriptor, its count of whole words, and the summary's
    // descriptor or -1.
    const recording::FindResult r = recording::find_crossing(s.in.fd(), words, mm, q);
    if (mm >= 0)
        ::close(mm);
    if (!r.error.empty())
        return fail_input(s.in, r.error);
    // A summary that does not match the file only draws a warning: the result still comes from the
    // samples.
    if (r.summary_wrong)
        std::fprintf(stderr,
                     "wavetool: %s does not hold what %s holds: searched the samples alone (wavetool summary %s "
                     "writes it again)\n",
                     mm_name.c_str(), o.path.c_str(), o.path.c_str());
    if (!r.found) {
        // o.ch is 0 for channel a and nonzero for b.
        std::fprintf(stderr, "wavetool: %s: channel %c does not cross %s %" PRId32 " %s sample %" PRIu64 "\n",
                     o.path.c_str(), o.ch ? 'b' : 'a', o.above ? "above" : "below", o.level,
                     o.prev ? "before" : "at or after", from);
        return 1;
    }
    print_hit(r.index, o, tl, "");
    return 0;
}

} // namespace wavetool
