// The parameters of the explore routes, their checks and their replies.
#include "waveview/http/explore_api.hpp"
#include "recording/timeline.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/core/explore.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/core/timeline.hpp"
#include "waveview/http/render.hpp"
#include "waveview/http/work.hpp"

#include "recording/names.hpp"
#include "recording/reduce.hpp"
#include "recording/sidecar_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;
using wv::error_reply;
using wv::mono_now;
using wv::reply;

// As for the envelopes: a file read for the first time is read for this long
// per request, and on in the background.
constexpr double request_read_budget = 0.2;
// Losses and time spans sent in one reply at most; the rest are counted.
constexpr size_t max_losses_sent = 1000;
constexpr size_t max_spans_sent = 1000;
// Losses that cut a window into runs at most: as many as a sidecar keeps.
constexpr size_t max_cuts = 16384;
// A sidecar read for its segments at most, as the catalog reads one.
constexpr off_t sidecar_max = 16 << 20;
// Timelines kept, one per recording looked at.
constexpr size_t timelines_kept = 64;
// The densities of a spectrum in dB are never below this: an empty bin
// (a channel that does not move) has no logarithm.
constexpr double db_floor = -300;
// Windows longer than this are measured and transformed on the work pool's
// threads; shorter ones cost about what a reply of their samples costs.
constexpr uint64_t cheap_window = wv::max_samples_sent;
// How long a client whose share of the pool is taken waits for room before
// it is answered 429; and each client's share (one job running, one waiting).
constexpr std::chrono::milliseconds share_wait{2000};
constexpr size_t client_share = 2;
constexpr size_t pool_waiting = 64;

// A sample index: decimal digits alone, no more than fit in 64 bits.
bool index_param(const std::string& s, uint64_t& v)
{
    if (s.empty() || s.size() > 20 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(s.c_str(), &end, 10);
    if (errno || *end)
        return false;
    v = x;
    return true;
}

json null_if_nan(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

struct ExploreRefusal {
    int status = 0;
    std::string error;
};

// A request's recording: its follower, read on for a while, and the window
// of it asked for, in sample indices.
struct Target {
    Target() = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target()
    {
        if (fd >= 0)
            ::close(fd);
    }
    std::string name;
    std::optional<wv::Recording> rec;
    std::shared_ptr<wv::Follower> f;
    std::unique_lock<std::mutex> lock;
    uint64_t n = 0; // samples read so far
    uint64_t file_samples = 0;
    uint64_t epoch = 0; // the follower's, when it was looked at
    uint64_t from = 0, to = 0;
    int fd = -1;           // the recording, for reading samples in blocks
    bool direct = false;   // read from fd
    wv::SampleReader read; // from it, else through the follower
};

class Explore {
public:
    Explore(wv::Catalog& cat, wv::Followers& fl, std::string dir)
        : cat_(cat), fl_(fl), dir_(std::move(dir)), pool_(wv::WorkPool::default_threads(), client_share, pool_waiting)
    {}

    // GET /api/samples?name=NAME&from=S&to=E
    void samples(const httplib::Request& req, httplib::Response& res)
    {
        Target t;
        if (!open(req, t, res))
            return;
        if (t.to - t.from > wv::max_samples_sent)
            return error_reply(res, 400,
                               "from, to: " + std::to_string(t.to - t.from) + " samples asked, at most " +
                                   std::to_string(wv::max_samples_sent) +
                                   " in one reply (a longer window: /api/envelope, /api/stats)");
        // read from the file, the follower is not needed any more
        if (t.direct)
            t.lock.unlock();
        std::vector<int16_t> a, b;
        if (!t.read(t.from, t.to, a, b))
            return t.lock.owns_lock() ? changed(t, res) : changed_meanwhile(t, res);
        json body = head(t);
        body["count"] = a.size();
        body["a"] = std::move(a);
        body["b"] = std::move(b);
        reply(res, 200, body);
    }

    // GET /api/stats?name=NAME&from=S&to=E
    void stats(const httplib::Request& req, httplib::Response& res)
    {
        Target t;
        if (!open(req, t, res))
            return;
        // the min/max from the follower's summary, the rest without it
        recording::MinMax m;
        bool exact = true;
        if (!wv::exact_minmax(*t.f, t.from, t.to, m, exact))
            return changed(t, res);
        let_go(t);
        std::shared_ptr<const wv::Timeline> tl = timeline_of(t.name);
        bool split = false;
        const std::vector<wv::Run> runs = runs_of(t, *tl, split);
        const double rate = tl->rate_over(t.from, t.to);
        wv::StatsResult s;
        bool ok = false;
        if (!compute(req, res, t.to - t.from,
                     [&] { ok = wv::stats(m, exact, t.read, t.from, t.to, runs, rate > 0 ? rate : 1, s); }))
            return;
        if (!ok)
            return changed_meanwhile(t, res);
        auto channel = [&](const wv::ChannelStats& c) {
            return json{{"min", c.min},
                        {"max", c.max},
                        {"peak_to_peak", int(c.max) - int(c.min)},
                        {"mean", c.mean},
                        {"rms", c.rms},
                        {"frequency", s.nfft && c.frequency > 0 ? json(c.frequency) : json(nullptr)}};
        };
        json body = head(t, tl.get());
        body["count"] = t.to - t.from;
        body["used"] = s.used;
        body["whole"] = s.whole;
        body["minmax_exact"] = s.minmax_exact;
        body["frequency_unit"] = rate > 0 ? "Hz" : "cycles/sample";
        body["frequency_nfft"] = s.nfft;
        body["frequency_resolution"] = s.nfft ? json(s.resolution) : json(nullptr);
        body["frequency_segments"] = s.segments;
        body["runs"] = runs.size();
        body["split_by_losses"] = split;
        body["a"] = channel(s.a);
        body["b"] = channel(s.b);
        reply(res, 200, body);
    }

    // GET /api/spectrum?name=NAME&from=S&to=E&nfft=N
    void spectrum(const httplib::Request& req, httplib::Response& res)
    {
        uint64_t nfft = wv::nfft_default;
        if (req.has_param("nfft")) {
            const std::string s = req.get_param_value("nfft");
            if (!index_param(s, nfft) || nfft < wv::nfft_min || nfft > wv::nfft_max || (nfft & (nfft - 1)))
                return error_reply(res, 400,
                                   "nfft: not a power of two from " + std::to_string(wv::nfft_min) + " to " +
                                       std::to_string(wv::nfft_max) + ": '" + s + "'");
        }
        Target t;
        if (!open(req, t, res))
            return;
        let_go(t);
        std::shared_ptr<const wv::Timeline> tl = timeline_of(t.name);
        bool split = false;
        const std::vector<wv::Run> runs = runs_of(t, *tl, split);
        uint64_t longest = 0;
        for (const wv::Run& r : runs)
            longest = std::max(longest, r.to - r.from);
        if (longest < nfft)
            return error_reply(res, 400,
                               "nfft: " + std::to_string(nfft) + " is longer than the window's longest unbroken run (" +
                                   std::to_string(longest) + " samples" + (split ? ", the window cut by losses" : "") +
                                   ")");
        const double rate = tl->rate_over(t.from, t.to);
        const double fs = rate > 0 ? rate : 1;
        wv::SpectrumResult sp;
        bool ok = false;
        if (!compute(req, res, t.to - t.from,
                     [&] { ok = wv::spectrum(t.read, runs, uint32_t(nfft), fs, wv::spectrum_budget, sp); }))
            return;
        if (!ok)
            return changed_meanwhile(t, res);
        json body = head(t, tl.get());
        body["nfft"] = nfft;
        body["window"] = "hann";
        body["overlap"] = 0.5;
        body["scaling"] = "density";
        body["unit"] = rate > 0 ? "Hz" : "cycles/sample";
        body["bin_width"] = fs / double(nfft);
        body["reference"] = "0 dB: a density of 8192^2 codes^2 per " + std::string(rate > 0 ? "Hz" : "cycle/sample") +
                            " (full-scale code 8192)";
        body["db_floor"] = db_floor;
        body["segments"] = sp.segments;
        body["segments_possible"] = sp.possible;
        body["spread"] = sp.segments < sp.possible;
        body["samples_used"] = sp.samples_used;
        body["runs"] = runs.size();
        body["runs_used"] = sp.runs_used;
        body["split_by_losses"] = split;
        // the densities, written straight: thousands of numbers at a fixed precision
        std::string text = wv::json_text(body);
        text.pop_back();
        append_db(text, "a_db", sp.a);
        append_db(text, "b_db", sp.b);
        text += '}';
        res.set_header("Cache-Control", "no-store");
        res.set_content(text, "application/json");
    }

    // GET /api/timeline?name=NAME&from=S&to=E
    void timeline(const httplib::Request& req, httplib::Response& res)
    {
        Target t;
        if (!open(req, t, res))
            return;
        t.lock.unlock();
        std::shared_ptr<const wv::Timeline> tl = timeline_of(t.name);
        reply(res, 200, head(t, tl.get()));
    }

private:
    // The recording and the window a request names, its follower locked; false
    // with the error reply written.
    bool open(const httplib::Request& req, Target& t, httplib::Response& res)
    {
        if (!req.has_param("name")) {
            error_reply(res, 400, "name: missing (the file name of a recording, e.g. 2024-03-05_070809.bin)");
            return false;
        }
        t.name = req.get_param_value("name");
        uint64_t from = 0, to = UINT64_MAX;
        for (auto [key, v] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
            if (!req.has_param(key))
                continue;
            const std::string s = req.get_param_value(key);
            if (!index_param(s, *v)) {
                error_reply(res, 400, std::string(key) + ": not a sample index (a whole number from 0): '" + s + "'");
                return false;
            }
        }
        if (from >= to) {
            error_reply(res, 400,
                        "from must be less than to (from=" + std::to_string(from) + ", to=" + std::to_string(to) + ")");
            return false;
        }
        // the names the envelopes take, and no other
        if (!wv::is_recording_name(t.name)) {
            error_reply(res, 404, "no recording named '" + t.name + "' (names look like YYYY-MM-DD_HHMMSS.bin)");
            return false;
        }
        t.rec = cat_.find(t.name);
        if (!t.rec && cat_.gone(t.name)) {
            error_reply(res, 404, t.name + " has disappeared (deleted or renamed)");
            return false;
        }
        struct stat sb{};
        if (!t.rec &&
            (::fstatat(cat_.dirfd(), t.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))) {
            error_reply(res, 404, "no recording named '" + t.name + "' in " + dir_);
            return false;
        }
        const double now = mono_now();
        t.f = fl_.get(t.name, now);
        t.lock = std::unique_lock<std::mutex>(t.f->m);
        if (!t.f->advance(request_read_budget)) {
            const bool gone = t.f->gone();
            const std::string msg = t.f->error();
            t.lock.unlock();
            fl_.drop(t.name);
            error_reply(res, gone ? 404 : 500, msg);
            return false;
        }
        t.n = t.f->samples();
        t.file_samples = t.f->file_bytes() / recording::word_bytes;
        t.epoch = t.f->epoch();
        if (from >= t.n) {
            error_reply(res, 400,
                        "from: " + std::to_string(from) + " is not before the end of what is read (" +
                            std::to_string(t.n) + " samples)");
            return false;
        }
        t.from = from;
        t.to = std::min(to, t.n);
        // The samples straight from the file the follower has just looked
        // at by the same name (the one the listing shows, when it shows it),
        // as long as it holds them; a FIFO or a link in its place is not
        // waited for or followed.
        t.read = wv::through(*t.f);
        t.fd = ::openat(cat_.dirfd(), t.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat fsb{};
        if (t.fd >= 0 && ::fstat(t.fd, &fsb) == 0 && S_ISREG(fsb.st_mode) &&
            uint64_t(fsb.st_size) / recording::word_bytes >= t.to &&
            (!t.rec || (t.rec->dev == fsb.st_dev && t.rec->ino == fsb.st_ino))) {
            t.read = wv::from_file(t.fd);
            t.direct = true;
        }
        return true;
    }

    // Lets go of the follower's lock: what follows reads the file itself, or
    // the follower a piece at a time.
    void let_go(Target& t)
    {
        if (!t.direct)
            t.read = wv::through_unlocked(t.f, t.epoch);
        t.lock.unlock();
    }

    // Runs `fn`, the long part of a reply: at once for a short window, else
    // on the work pool, in the client's turn. False with the 429 reply
    // written when the client's share stayed taken.
    bool compute(const httplib::Request& req, httplib::Response& res, uint64_t window, const std::function<void()>& fn)
    {
        if (window <= cheap_window) {
            fn();
            return true;
        }
        if (pool_.run(req.remote_addr, fn, share_wait))
            return true;
        error_reply(res, 429,
                    "too many spectra and measurements of long windows asked at once by " + req.remote_addr +
                        "; ask again in a moment");
        res.set_header("Retry-After", "1");
        return false;
    }

    // A reader found the file changed after the follower's lock was let go.
    void changed_meanwhile(const Target& t, httplib::Response& res)
    {
        error_reply(res, 409, t.name + " was replaced or truncated while it was read; ask again");
    }

    void changed(Target& t, httplib::Response& res)
    {
        const std::string msg = t.f->error();
        t.lock.unlock();
        fl_.drop(t.name);
        error_reply(res, 409, msg + "; ask again");
    }

    // What every reply says about the recording and the window.
    json head(const Target& t, const wv::Timeline* tl = nullptr)
    {
        std::shared_ptr<const wv::Timeline> own;
        if (!tl) {
            own = timeline_of(t.name);
            tl = own.get();
        }
        json losses = json::array();
        size_t omitted = 0;
        if (t.rec) {
            for (const recording::Loss& l : cat_.losses_between(t.name, t.from, t.to, max_losses_sent, omitted)) {
                json o = {{"sample", l.sample_start},
                          {"lost", l.lost},
                          {"exact", l.exact},
                          {"cause", l.cause},
                          {"text", recording::loss_label(l.lost, l.exact, l.cause, l.measured)}};
                if (l.events > 1)
                    o["events"] = l.events;
                o["time"] = null_if_nan(tl->time_of(l.sample_start));
                losses.push_back(std::move(o));
            }
        }
        size_t spans_omitted = 0;
        json spans = json::array();
        for (const wv::Timeline::span& sp : tl->spans_over(t.from, t.to, max_spans_sent, spans_omitted))
            spans.push_back(json{{"sample", sp.start},
                                 {"rate", sp.rate > 0 ? json(sp.rate) : json(nullptr)},
                                 {"time", null_if_nan(sp.t0)}});
        const double rate = tl->rate_over(t.from, t.to);
        return json{{"name", t.name},
                    {"from", t.from},
                    {"to", t.to},
                    {"samples", t.n},
                    {"file_samples", t.file_samples},
                    {"live", t.rec ? t.rec->live : true},
                    {"sample_rate", rate > 0 ? json(rate) : json(nullptr)},
                    {"time_from", null_if_nan(tl->time_of(t.from))},
                    {"time_to", null_if_nan(tl->time_of(t.to))},
                    {"timeline", std::move(spans)},
                    {"timeline_omitted", spans_omitted},
                    {"losses", std::move(losses)},
                    {"losses_omitted", omitted}};
    }

    // The window cut where a loss or a new segment begins: the runs over
    // which the samples follow one another at one rate.
    std::vector<wv::Run> runs_of(const Target& t, const wv::Timeline& tl, bool& split)
    {
        std::vector<uint64_t> cuts;
        size_t omitted = 0;
        if (t.rec)
            for (const recording::Loss& l : cat_.losses_between(t.name, t.from, t.to, max_cuts, omitted))
                cuts.push_back(l.sample_start);
        for (const wv::Timeline::span& sp : tl.spans_over(t.from, t.to, max_cuts, omitted))
            cuts.push_back(sp.start);
        std::vector<wv::Run> runs = wv::cut_runs(t.from, t.to, std::move(cuts));
        split = runs.size() > 1;
        return runs;
    }

    // The timeline of a recording from its sidecar as it is now, read again
    // only when the sidecar changed.
    std::shared_ptr<const wv::Timeline> timeline_of(const std::string& name)
    {
        const std::string meta = recording::sidecar_name(name);
        struct stat sb{};
        std::string text;
        bool have = false;
        const int fd = ::openat(cat_.dirfd(), meta.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size <= sidecar_max) {
                have = true;
                std::lock_guard<std::mutex> lk(m_);
                auto it = timelines_.find(name);
                if (it != timelines_.end() && it->second.ino == sb.st_ino && it->second.dev == sb.st_dev &&
                    it->second.size == sb.st_size && it->second.mtime_s == sb.st_mtim.tv_sec &&
                    it->second.mtime_ns == sb.st_mtim.tv_nsec) {
                    ::close(fd);
                    return it->second.tl;
                }
            }
            if (have) {
                text.resize(size_t(sb.st_size));
                size_t got = 0;
                while (got < text.size()) {
                    const ssize_t r = ::pread(fd, text.data() + got, text.size() - got, off_t(got));
                    if (r < 0 && errno == EINTR)
                        continue;
                    if (r <= 0)
                        break;
                    got += size_t(r);
                }
                text.resize(got);
            }
            ::close(fd);
        }
        // the library's lenient reading: bounded whatever the file holds
        recording::SidecarData sc;
        if (have)
            sc = recording::read_sidecar(text);
        auto tl = std::make_shared<const wv::Timeline>(wv::Timeline::make(have ? &sc : nullptr));
        if (have) {
            std::lock_guard<std::mutex> lk(m_);
            if (timelines_.size() >= timelines_kept && !timelines_.count(name))
                timelines_.erase(timelines_.begin());
            timelines_[name] = {sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, tl};
        }
        return tl;
    }

    static void append_db(std::string& out, const char* key, const std::vector<double>& d)
    {
        out += ",\"";
        out += key;
        out += "\":[";
        char buf[32];
        for (size_t i = 0; i < d.size(); ++i) {
            const double db =
                d[i] > 0 ? std::max(db_floor, 10 * std::log10(d[i] / (wv::full_scale_code * wv::full_scale_code)))
                         : db_floor;
            // no JSON reader takes inf or nan: null, as every other number of a reply
            const int len = std::isfinite(db) ? std::snprintf(buf, sizeof buf, i ? ",%.4f" : "%.4f", db)
                                              : std::snprintf(buf, sizeof buf, i ? ",null" : "null");
            out.append(buf, size_t(std::clamp(len, 0, int(sizeof buf) - 1)));
        }
        out += ']';
    }

    struct cached {
        dev_t dev;
        ino_t ino;
        off_t size;
        time_t mtime_s;
        long mtime_ns;
        std::shared_ptr<const wv::Timeline> tl;
    };

    wv::Catalog& cat_;
    wv::Followers& fl_;
    std::string dir_;
    std::mutex m_;
    std::map<std::string, cached> timelines_;
    wv::WorkPool pool_;
};

} // namespace

namespace wv {

void install_explore_api(HttpServer& svr, Catalog& cat, Followers& fl, const std::string& dir)
{
    const auto e = std::make_shared<Explore>(cat, fl, dir);
    svr.Get("/api/samples", [e](const httplib::Request& req, httplib::Response& res) { e->samples(req, res); });
    svr.Get("/api/stats", [e](const httplib::Request& req, httplib::Response& res) { e->stats(req, res); });
    svr.Get("/api/spectrum", [e](const httplib::Request& req, httplib::Response& res) { e->spectrum(req, res); });
    svr.Get("/api/timeline", [e](const httplib::Request& req, httplib::Response& res) { e->timeline(req, res); });
}

} // namespace wv
