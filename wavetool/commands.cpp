#include "wavetool/commands.hpp"
#include "board/regs.hpp"
#include "recording/files.hpp"
#include "recording/loss_file.hpp"
#include "recording/names.hpp"

#include "recording/capture_meta.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace wavetool {

namespace {

// The largest sidecar read: the receiver's stay far below (its annotations
// and segments are bounded), and a file at the name may be anything.
constexpr uint64_t sidecar_max = 16 << 20;
// A capture description takes a segment of under 256 bytes a record: the
// bound for one beside records of this many bytes.
uint64_t capture_desc_max(const std::string& data_path, uint32_t numdat)
{
    struct stat sb{};
    if (::stat(data_path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0)
        return sidecar_max;
    return sidecar_max + 256 * (uint64_t(sb.st_size) / (4 * uint64_t(numdat) + 12) + 1);
}

// A file beside the input, whatever sits at its name: never waited for (a
// FIFO), a regular file at most `max_bytes` long (not a link to a device).
// False with errno, and `why` in words.
bool read_text(const std::string& path, uint64_t max_bytes, std::string& text, std::string& why)
{
    return recording::read_regular(AT_FDCWD, path, max_bytes, text, true, &why);
}

// Reads the sidecar of a stream file, if it has one (`have`). Returns nothing to
// go on, else the exit status after the message. A sidecar that cannot be
// read stops a command that `needs` it (check cannot prove positions without
// it) and one named with --sidecar; the others say so and go on without it,
// as for a recording that has none.
std::optional<int> load_sidecar(const Opts& o, bool needs, recording::SidecarData& sc, bool& have)
{
    have = false;
    if (!o.sidecar.empty() && (o.numdat || o.no_sidecar))
        return fail(std::string("--sidecar goes with a stream file, not with ") +
                    (o.numdat ? "--numdat" : "--no-sidecar"));
    if (o.numdat || o.no_sidecar)
        return std::nullopt;
    const std::string path = !o.sidecar.empty() ? o.sidecar : o.path == "-" ? "" : recording::sidecar_name(o.path);
    if (path.empty())
        return std::nullopt;
    std::string text, err;
    if (!read_text(path, sidecar_max, text, err)) {
        if (errno == ENOENT && o.sidecar.empty())
            return std::nullopt;
    } else if (is_capture_desc(text)) {
        err = "describes capture records, not a stream: --numdat N reads them";
    } else if (recording::read_sidecar(text, recording::Mode::strict, sc, err) &&
               recording::read_loss_file(path, recording::Mode::strict, sc, err)) {
        have = true;
        return std::nullopt;
    }
    if (needs || !o.sidecar.empty())
        return fail(path + ": " + err + " (--no-sidecar to go on without it)");
    std::fprintf(stderr, "wavetool: %s: %s: going on without the sidecar\n", path.c_str(), err.c_str());
    return std::nullopt;
}

// The description of capture records beside them (`have`), which also says
// that FILE holds capture records: with it no option is needed. An option
// that says otherwise overrides it, and says so once; another --numdat
// describes other records and leaves it out. A file there that is no such
// description (a stream's sidecar) is not theirs and left alone. One that
// cannot be read stops a command that `needs` it and one not told --numdat
// (the records cannot be framed without it); the others name it and go on
// without it.
std::optional<int> load_capture_desc(Opts& o, bool needs, CaptureDesc& d, bool& have)
{
    have = false;
    if (o.no_sidecar || !o.sidecar.empty())
        return std::nullopt;
    const std::string path = capture_desc_path(o.path);
    if (path.empty())
        return std::nullopt;
    std::string text, err;
    if (!read_text(path, capture_desc_max(o.path, o.numdat), text, err)) {
        if (errno == ENOENT || !o.numdat)
            return std::nullopt; // not known to be a description: a stream's sidecar
    } else if (!is_capture_desc(text)) {
        return std::nullopt;
    } else if (parse_capture_desc(text, d, err)) {
        auto note = [&](const std::string& what) {
            std::fprintf(stderr, "wavetool: %s: %s\n", path.c_str(), what.c_str());
        };
        if (o.numdat && o.numdat != d.numdat) {
            note("--numdat " + std::to_string(o.numdat) + " overrides the description's NumDat " +
                 std::to_string(d.numdat) + ": going on without the description");
            return std::nullopt;
        }
        o.numdat = d.numdat;
        if (o.dec && o.dec != d.dec)
            note("--dec " + std::to_string(o.dec) + " overrides the description's Dec " + std::to_string(d.dec));
        if (o.trgdelay >= 0 && uint64_t(o.trgdelay) != d.trg_delay) {
            note("--trgdelay " + std::to_string(o.trgdelay) + " overrides the description's TrgDelay " +
                 std::to_string(d.trg_delay));
            // which samples were written follows from the delay in force: not known for another
            d.written_from.assign(d.written_from.size(), -1);
        }
        have = true;
        return std::nullopt;
    }
    if (!o.numdat)
        return fail(path + ": " + err + " (--numdat N --no-sidecar reads the records without it)");
    if (needs)
        return fail(path + ": " + err + " (--no-sidecar to go on without it)");
    std::fprintf(stderr, "wavetool: %s: %s: going on without the description\n", path.c_str(), err.c_str());
    return std::nullopt;
}

} // namespace

int64_t TriggerAxis::time_of(uint32_t j) const { return recording::record_time(delay, j); }

TriggerAxis Start::trigger_axis() const
{
    TriggerAxis t;
    if (o.trgdelay >= 0) {
        t.known = true;
        t.delay = uint32_t(o.trgdelay);
    } else if (have_cap) {
        t.known = true;
        t.delay = cap.trg_delay;
    }
    t.rate = o.dec ? o.dec_rate() : have_cap ? cap.rate : 0;
    return t;
}

std::vector<TimeRun> time_runs(const TriggerAxis& axis, uint32_t from, uint32_t to)
{
    // the last sample written sits at ring position delay mod ring after the trigger's
    const uint32_t r = axis.delay % board::ring_len;
    std::vector<TimeRun> runs;
    // the rest of the ring, a lap earlier, comes first in time
    if (const uint32_t b0 = std::max(from, r + 1); b0 < to)
        runs.push_back({b0, to - 1, 0, 0});
    if (from <= r && from < to)
        runs.push_back({from, std::min(r, to - 1), 0, 0});
    for (auto& run : runs) {
        run.t0 = axis.time_of(run.j0);
        run.t1 = axis.time_of(run.j1);
    }
    return runs;
}

std::vector<TimeRun> written_runs(const std::vector<TimeRun>& runs, const TriggerAxis& axis,
                                  const CaptureDesc::Unwritten& u)
{
    std::vector<TimeRun> out;
    for (TimeRun run : runs) {
        if (run.j0 >= u.first && run.j0 < u.end) {
            if (run.j1 < u.end)
                continue;
            run.j0 = u.end;
            run.t0 = axis.time_of(run.j0);
        }
        out.push_back(run);
    }
    return out;
}

std::string capture_desc_path(const std::string& data_path)
{
    return data_path == "-" ? std::string() : recording::sidecar_name(data_path);
}

std::optional<int> start(int argc, char** argv, const std::vector<std::string>& accepted, const char* help,
                         SidecarUse use, Start& s)
{
    if (const auto st = parse_options(argc, argv, accepted, help, s.o))
        return *st;
    // the description first: it tells that the file holds capture records
    if (const auto st = load_capture_desc(s.o, use == SidecarUse::needed, s.cap, s.have_cap))
        return *st;
    if (s.whole_records && s.o.numdat && (s.o.from_given || s.o.to_given))
        return fail("--from and --to pick samples of a stream file: csv writes capture records whole (plot "
                    "--from/--to picks samples of each record)");
    if (s.o.trgdelay >= 0 && !s.o.numdat)
        return fail("--trgdelay goes with capture records (--numdat N)");
    if (use != SidecarUse::for_time || s.o.time || !s.o.sidecar.empty())
        if (const auto st = load_sidecar(s.o, use == SidecarUse::needed, s.sc, s.have_sc))
            return *st;
    if (s.o.time && s.o.numdat && !s.trigger_axis().known)
        return fail("--time on capture records needs their trigger delay: the description beside them "
                    "(shotgrab's SHOTGRAB_META) or --trgdelay T");
    if (s.o.time && !s.o.numdat && !make_timeline(s.sidecar(), s.o.dec_rate()).known)
        return fail(s.have_sc ? "--time needs the sample rate, which the sidecar does not give: add --dec D"
                              : "--time needs the sample rate: a sidecar that gives it, or --dec D");
    if (!s.in.open(s.o.path))
        return fail(s.in.err());
    return std::nullopt;
}

std::string plural(uint64_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

void warn_tail(const std::string& path, uint64_t bytes)
{
    if (bytes)
        std::fprintf(stderr,
                     "wavetool: %s: %" PRIu64
                     " trailing bytes after the last whole word (the stream ended inside a word)\n",
                     path.c_str(), bytes);
}

int fail_input(const Input& in, const std::string& msg) { return fail(in.path() + ": " + msg); }

std::string output_is_input(const std::string& out, const Input& in)
{
    struct stat o{}, i{};
    if (out.empty() || ::stat(out.c_str(), &o) != 0 || ::fstat(in.fd(), &i) != 0)
        return {};
    if (o.st_dev != i.st_dev || o.st_ino != i.st_ino)
        return {};
    return "--out " + out + " is the input file" + (in.path() == "-" ? " (standard input)" : " (" + in.path() + ")") +
           ": refused, nothing written";
}

} // namespace wavetool
