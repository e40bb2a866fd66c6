/*
 * Serves two requests about one recording in the folder. One downloads a sample range, either as a
 * SigMF tar archive streamed in pieces or as CSV text; the other searches for the next or previous
 * level crossing or loss. Both start with ExportApi::open, which checks the name, opens the stream
 * file under the catalog's folder descriptor and reads its sidecar. The export then applies range
 * and, for SigMF, losses_past_the_sidecar before building the archive. The Source is held by a
 * shared pointer so that its file stays open while the content provider runs after export_range
 * has returned.
 */
#include "waveview/http/export_api.hpp"

#include "recording/export.hpp"
#include "recording/files.hpp"
#include "recording/find.hpp"
#include "recording/names.hpp"
#include "recording/reduce.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/timeline.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/loss_file_view.hpp"
#include "waveview/core/timeline.hpp"
#include "waveview/http/limits.hpp"
#include "waveview/http/query.hpp"
#include "waveview/http/render.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;
using wv::error_reply;

// As the catalog reads a sidecar at most.
constexpr uint64_t sidecar_max = 16 << 20;
// Bytes of an archive read and sent at once: all the memory a download holds.
constexpr size_t send_piece = 1 << 20;

// Owns one file descriptor and closes it when destroyed; -1 means none. Copying is deleted so that
// a descriptor is closed only once.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A request's recording, opened: the stream file (never through a link, never
// a FIFO waited on), its whole words, and its sidecar as far as it can be read.
struct Source {
    std::string name;
    // Shared so that the streaming lambda can keep the descriptor open after the handler has
    // returned.
    std::shared_ptr<Fd> bin = std::make_shared<Fd>();
    struct stat sb{};
    // st_size divided by word_bytes, so a trailing partial word is not counted.
    uint64_t words = 0;
    recording::SidecarData sc;
    // True only when a sidecar was read and the reading that was kept reported no error.
    bool have_sc = false;
    // Returns null when no usable sidecar was read, so callers pass one pointer whether or not a
    // sidecar exists.
    const recording::SidecarData* sidecar() const { return have_sc ? &sc : nullptr; }
};

class ExportApi {
public:
    ExportApi(wv::Catalog& cat, std::string dir) : cat_(cat), dir_(std::move(dir)) {}

    // GET /api/export?name=NAME&from=S&to=E&format=sigmf|csv
    void export_range(const httplib::Request& req, httplib::Response& res)
    {
        // A request without a format gets sigmf.
        const std::string format = req.has_param("format") ? req.get_param_value("format") : "sigmf";
        if (format != "sigmf" && format != "csv")
            return error_reply(res, 400, "format: sigmf or csv, not '" + format + "'");
        auto src = std::make_shared<Source>();
        if (!open(req, *src, res))
            return;
        uint64_t from = 0, to = src->words;
        if (!range(req, *src, from, to, res))
            return;
        // open guarantees a .bin ending, so the stem is the name without it plus the range. For
        // example, 2024-03-05_070809.bin with from 100 and to 200 gives 2024-03-05_070809_100-200.
        const std::string stem =
            src->name.substr(0, src->name.size() - 4) + "_" + std::to_string(from) + "-" + std::to_string(to);
        if (format == "csv")
            return csv(*src, from, to, stem, res);
        // This must run before export_meta, because it may set the sidecar's unannotated mark that
        // the description is built from.
        losses_past_the_sidecar(*src, from, to);
        // The archive is given the range as a byte offset and byte length (samples times
        // word_bytes), along with the file's modification time in seconds.
        auto archive = std::make_shared<recording::SigmfArchive>(
            stem, recording::export_meta(src->sidecar(), src->name, from, to), from * recording::word_bytes,
            (to - from) * recording::word_bytes, int64_t(src->sb.st_mtim.tv_sec));
        res.set_header("Content-Disposition", "attachment; filename=\"" + stem + ".sigmf\"");
        res.set_header("Cache-Control", "no-store");
        auto buf = std::make_shared<std::vector<char>>();
        // The archive's size is known in advance, so httplib asks for pieces by offset. Each call
        // reads at most send_piece bytes into the one shared buffer. Returning false, on a short
        // read or a failed write, ends the transfer.
        res.set_content_provider(size_t(archive->size()), "application/x-tar",
                                 [src, archive, buf](size_t offset, size_t length, httplib::DataSink& sink) {
                                     buf->resize(std::min(length, send_piece));
                                     const int64_t got = archive->read(src->bin->fd, offset, buf->data(), buf->size());
                                     // a file cut shorter meanwhile: the download ends short, which its length shows
                                     return got > 0 && sink.write(buf->data(), size_t(got));
                                 });
    }

    // GET /api/find?name=NAME&ch=a|b&above=L|below=L&from=S&dir=next|prev, or
    // &loss=1 instead of ch and the level
    void find(const httplib::Request& req, httplib::Response& res)
    {
        const std::string dir = req.has_param("dir") ? req.get_param_value("dir") : "next";
        if (dir != "next" && dir != "prev")
            return error_reply(res, 400, "dir: next or prev, not '" + dir + "'");
        // A loss parameter of any value turns the request into a loss search, and ch and the level
        // are then not read.
        const bool prev = dir == "prev", loss = req.has_param("loss");
        recording::CrossingQuery q;
        q.prev = prev;
        if (!loss) {
            const std::string ch = req.has_param("ch") ? req.get_param_value("ch") : "";
            if (ch != "a" && ch != "b")
                return error_reply(res, 400,
                                   "ch: the channel, a or b" +
                                       (ch.empty() ? std::string(" (missing)") : ", not '" + ch + "'"));
            q.channel = ch == "a" ? 0 : 1;
            // Exactly one of above and below must be given; both or neither is a 400.
            if (req.has_param("above") == req.has_param("below"))
                return error_reply(res, 400, "above or below: one level, in sample codes (or loss=1 for losses)");
            q.above = req.has_param("above");
            const std::string l = req.get_param_value(q.above ? "above" : "below");
            char* end = nullptr;
            errno = 0;
            // errno is cleared first so that overflow can be told apart. The level is refused if
            // it is empty, has trailing characters, overflows, or lies outside int16: "40000" and
            // "12x" both get 400.
            const long long v = std::strtoll(l.c_str(), &end, 10);
            if (l.empty() || *end || errno || v < INT16_MIN || v > INT16_MAX)
                return error_reply(res, 400,
                                   std::string(q.above ? "above" : "below") +
                                       ": a level in sample codes, a whole number from -32768 to 32767, not '" + l +
                                       "'");
            q.level = int32_t(v);
        }
        Source src;
        if (!open(req, src, res))
            return;
        // Without from, a forward search starts at sample 0 and a backward one at the end. A from
        // past the end is pulled back to words.
        uint64_t from = prev ? src.words : 0;
        if (req.has_param("from")) {
            const std::string s = req.get_param_value("from");
            if (!wv::index_param(s, from))
                return error_reply(res, 400, "from: not a sample index (a whole number from 0): '" + s + "'");
        }
        from = std::min(from, src.words);
        const recording::Timeline tl = recording::make_timeline(src.sidecar(), 0);
        // with a loss file, the catalog's timeline, which places its losses
        // (and knows where it stops placing them)
        const std::shared_ptr<const wv::LossFileSummary> lf =
            src.have_sc && !src.sc.loss_file.empty() ? cat_.loss_file(src.name) : nullptr;
        const std::shared_ptr<const wv::Timeline> ltl = lf ? cat_.timeline(src.name) : nullptr;
        // Gives the time of sample i from the catalog's timeline when there is a loss file, else
        // from the sidecar's. A non-finite time, such as one with no known rate, becomes null.
        auto when = [&](uint64_t i) {
            const double t = ltl ? ltl->time_of(i) : tl.time_of(i);
            return std::isfinite(t) ? json(t) : json(nullptr);
        };
        json body = {{"name", src.name}, {"from", from}, {"dir", dir}, {"samples", src.words}};
        if (loss) {
            if (!src.have_sc)
                return error_reply(res, 404,
                                   src.name + ": no sidecar could be read beside it: its losses are not known");
            const recording::Loss* l = recording::find_loss(src.sc.losses, from, prev);
            // the loss file's records all lie after the sidecar's own losses
            recording::Loss in_file;
            std::string err;
            // The loss file is searched when going backward, or when going forward finds nothing
            // in the sidecar. Since its records lie after the sidecar's losses, a forward hit in
            // the sidecar is always the nearer one, and a backward hit in the file is too.
            if (lf && (prev || !l) && wv::loss_file_find(cat_.dirfd(), *lf, from, prev, in_file, err))
                l = &in_file;
            // A failed loss-file read is reported beside whatever result was found, rather than
            // replacing it.
            if (lf && (!err.empty() || !lf->error.empty()))
                body["loss_file_error"] = !err.empty() ? err : lf->error;
            body["found"] = l != nullptr;
            if (l) {
                body["index"] = l->sample_start;
                body["time"] = when(l->sample_start);
                body["lost"] = l->lost;
                body["exact"] = l->exact;
                body["cause"] = l->cause;
                body["text"] = recording::loss_label(l->lost, l->exact, l->cause, l->measured);
            }
            return wv::reply(res, 200, body);
        }
        q.from = from;
        Fd mm;
        struct stat msb{};
        // The min/max summary file is opened with no size cap. When it cannot be opened the
        // descriptor stays negative, and mm closes it on return when it did open.
        mm.fd = recording::open_regular(cat_.dirfd(), recording::minmax_name(src.name), UINT64_MAX, msb);
        // The crossing search reads at most max_find_read samples. When it stops early the reply
        // gives stopped_at, so the client can resume from there.
        const recording::FindResult r = recording::find_crossing(src.bin->fd, src.words, mm.fd, q, wv::max_find_read);
        if (!r.error.empty())
            return error_reply(res, 409, src.name + ": " + r.error + "; ask again");
        body["ch"] = q.channel ? "b" : "a";
        body[q.above ? "above" : "below"] = q.level;
        body["found"] = r.found;
        if (r.found) {
            body["index"] = r.index;
            body["time"] = when(r.index);
        }
        if (r.stopped) {
            body["stopped_at"] = r.stopped_at;
            body["note"] = "stopped after reading " + std::to_string(r.samples_read) +
                           " samples: none crosses between from and stopped_at; ask again from stopped_at";
        }
        body["summary_used"] = r.summary_used;
        body["summary_wrong"] = r.summary_wrong;
        body["samples_read"] = r.samples_read;
        wv::reply(res, 200, body);
    }

private:
    // The losses of a loss file (past the sidecar's bound) are not written
    // into an export's description: where the range holds any, or where the
    // file could not be read, the export says that its losses from there on
    // are only counted, not placed, rather than describe samples with none.
    void losses_past_the_sidecar(Source& s, uint64_t from, uint64_t to)
    {
        // Nothing is marked without a usable sidecar that names a loss file, or for a one-sample
        // range, where from + 1 is already to.
        if (!s.have_sc || s.sc.loss_file.empty() || to <= from + 1)
            return;
        const std::shared_ptr<const wv::LossFileSummary> lf = cat_.loss_file(s.name);
        uint64_t first = UINT64_MAX; // the first file sample whose loss is not placed
        recording::Loss l;
        std::string err;
        // first becomes the first loss-file loss after from, but only when that loss lies before
        // to.
        if (lf && wv::loss_file_find(cat_.dirfd(), *lf, from + 1, false, l, err) && l.sample_start < to)
            first = l.sample_start;
        // When the summary is missing or failed, or holds fewer records than it counted, placement
        // is trusted only up to last_pos, or to nothing when no record was read. Example: last_pos
        // 5000 and from 4000 give first at most 5001.
        if (!lf || !err.empty() || !lf->error.empty() || lf->records < lf->counted)
            first = std::min(first, lf && lf->any ? lf->last_pos + 1 : from + 1);
        if (first >= to)
            return;
        // A loss past the range has already returned. Otherwise the mark never falls on from
        // itself, and it only ever moves an existing mark earlier, never later.
        first = std::max(first, from + 1);
        if (!s.sc.has_unannotated || s.sc.unannotated_from > first) {
            s.sc.has_unannotated = true;
            s.sc.unannotated_from = first;
        }
    }

    bool open(const httplib::Request& req, Source& s, httplib::Response& res)
    {
        if (!req.has_param("name")) {
            error_reply(res, 400, "name: missing (the file name of a recording, e.g. 2024-03-05_070809.bin)");
            return false;
        }
        s.name = req.get_param_value("name");
        // the names the listing shows, and no other: nothing outside the folder
        if (!wv::is_recording_name(s.name) || s.name.size() < 4 || s.name.compare(s.name.size() - 4, 4, ".bin")) {
            error_reply(res, 404, "no recording named '" + s.name + "' (names look like YYYY-MM-DD_HHMMSS.bin)");
            return false;
        }
        std::string why;
        // The stream file is opened with no size cap; why carries the reason for a failure into
        // the 404.
        s.bin->fd = recording::open_regular(cat_.dirfd(), s.name, UINT64_MAX, s.sb, false, &why);
        if (s.bin->fd < 0) {
            error_reply(res, 404, "no recording named '" + s.name + "' in " + dir_ + " (" + why + ")");
            return false;
        }
        s.words = uint64_t(s.sb.st_size) / recording::word_bytes;
        std::string text;
        // A sidecar that cannot be read leaves have_sc false, and the request goes on without one
        // instead of failing.
        if (recording::read_regular(cat_.dirfd(), recording::sidecar_name(s.name), sidecar_max, text)) {
            // as wavetool reads it, so that an export is the same as cut's; a
            // sidecar the strict reading refuses, as far as it can be used
            std::string err;
            // The strict reading is tried first; if it refuses, the lenient reading is kept, and
            // have_sc depends on that reading's error field.
            if (!recording::read_sidecar(text, recording::Mode::strict, s.sc, err))
                s.sc = recording::read_sidecar(text);
            s.have_sc = s.sc.error.empty();
        }
        return true;
    }

    bool range(const httplib::Request& req, const Source& s, uint64_t& from, uint64_t& to, httplib::Response& res)
    {
        // the forms every range route takes: sample indices, or seconds of the stream's time
        if (req.has_param("from_sample") || req.has_param("to_sample") || req.has_param("from_s") ||
            req.has_param("to_s")) {
            wv::Range r;
            if (auto bad = wv::read_range(req, wv::Bound::sample, r)) {
                error_reply(res, bad->status, bad->error);
                return false;
            }
            const wv::Timeline tl = wv::Timeline::make(s.sidecar());
            // An index bound, or an absent bound, is taken as it stands. A negative value counts
            // back from the end: -100 in a file of 1000 samples means 900. A time bound goes
            // through the timeline, and NaN there means no known rate, which is a 400.
            auto place = [&](const std::optional<wv::Bound>& b, bool end, uint64_t& out) {
                if (!b || b->index) {
                    if (b)
                        out = *b->index;
                    return true;
                }
                double x = b->v < 0 ? b->v + double(s.words) : b->v;
                if (b->kind != wv::Bound::sample) {
                    x = tl.position_of(b->v < 0 ? b->v + tl.end_of(s.words) : b->v);
                    if (std::isnan(x)) {
                        error_reply(
                            res, 400,
                            b->key + ": " + s.name +
                                " has no known sample rate, so no time: ask by sample (from_sample, to_sample)");
                        return false;
                    }
                }
                // a time between two samples takes the one after it at the start, and every sample
                // before it at the end
                x = end ? std::ceil(x - 1e-6) : std::floor(x + 1e-6);
                // Positions at or below 0 become 0, and those at or past 2^64 become UINT64_MAX,
                // so the cast never overflows.
                out = x <= 0 ? 0 : x >= 0x1p64 ? UINT64_MAX : uint64_t(x);
                return true;
            };
            if (!place(r.from, false, from) || !place(r.to, true, to))
                return false;
        }
        // Plain from and to are read after the other forms and override them.
        for (auto [key, v] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
            if (!req.has_param(key))
                continue;
            const std::string t = req.get_param_value(key);
            if (!wv::index_param(t, *v)) {
                error_reply(res, 400, std::string(key) + ": not a sample index (a whole number from 0): '" + t + "'");
                return false;
            }
        }
        // The checks run in this order, so a to past the end is reported before an empty or
        // inverted range. Both mean from must end up less than to and to at most words.
        if (to > s.words) {
            error_reply(res, 400,
                        "to: " + std::to_string(to) + " is past the end of " + s.name + " (" + std::to_string(s.words) +
                            " whole samples)");
            return false;
        }
        if (from >= to) {
            error_reply(res, 400,
                        "from must be less than to (from=" + std::to_string(from) + ", to=" + std::to_string(to) + ")");
            return false;
        }
        return true;
    }

    // The lines wavetool csv writes for the range (with --time when the
    // rate is known).
    void csv(const Source& s, uint64_t from, uint64_t to, const std::string& stem, httplib::Response& res)
    {
        // CSV is built whole in memory, so its length is capped; SigMF streams and takes any
        // range.
        if (to - from > wv::max_csv_samples)
            return error_reply(res, 400,
                               "format=csv: " + std::to_string(to - from) + " samples asked, at most " +
                                   std::to_string(wv::max_csv_samples) + " (format=sigmf takes any range)");
        const recording::Timeline tl = recording::make_timeline(s.sidecar(), 0);
        const bool time = tl.known;
        // Each sample is read as two int16 values, a then b, as the loop below indexes them.
        std::vector<int16_t> w(size_t(to - from) * 2);
        const size_t bytes = w.size() * sizeof(int16_t);
        size_t got = 0;
        // pread is repeated until every byte has arrived, and retried on EINTR. A zero or failing
        // read means the file became shorter, which is a 409.
        while (got < bytes) {
            const ssize_t r = ::pread(s.bin->fd, reinterpret_cast<char*>(w.data()) + got, bytes - got,
                                      off_t(from * recording::word_bytes + got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return error_reply(res, 409, s.name + " was truncated while it was read; ask again");
            got += size_t(r);
        }
        // The time column appears only when the timeline knows the rate, and then it holds nine
        // decimal places.
        std::string out = time ? "index,time,a,b\n" : "index,a,b\n";
        out.reserve(out.size() + size_t(to - from) * 32);
        char line[96];
        for (uint64_t i = from; i < to; ++i) {
            const int a = w[size_t(i - from) * 2], b = w[size_t(i - from) * 2 + 1];
            const int n = time ? std::snprintf(line, sizeof line, "%" PRIu64 ",%.9f,%d,%d\n", i, tl.time_of(i), a, b)
                               : std::snprintf(line, sizeof line, "%" PRIu64 ",%d,%d\n", i, a, b);
            // snprintf's result is clamped to the buffer so that a negative or truncated count
            // never reads past line.
            out.append(line, size_t(std::clamp(n, 0, int(sizeof line) - 1)));
        }
        res.set_header("Content-Disposition", "attachment; filename=\"" + stem + ".csv\"");
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(out), "text/csv; charset=utf-8");
    }

    wv::Catalog& cat_;
    std::string dir_;
};

} // namespace

namespace wv {

void export_route(Catalog& cat, const std::string& dir, const httplib::Request& req, httplib::Response& res)
{
    // Each request builds its own short-lived ExportApi over the shared catalog.
    ExportApi(cat, dir).export_range(req, res);
}

void find_route(Catalog& cat, const std::string& dir, const httplib::Request& req, httplib::Response& res)
{
    ExportApi(cat, dir).find(req, res);
}

} // namespace wv
