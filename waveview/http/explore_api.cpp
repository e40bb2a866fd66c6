// The explore routes: each opens its window through Windows, as the envelope
// routes do, and measures or transforms it.
#include "waveview/http/explore_api.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/http/limits.hpp"
#include "waveview/http/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace wv {

namespace {

using json = nlohmann::json;

// Windows longer than this are measured and transformed on the work pool's
// threads; shorter ones cost about what a reply of their samples costs.
constexpr uint64_t cheap_window = max_samples_sent;

// A reader found the file changed after the follower's lock was let go.
void changed_meanwhile(const Window& w, httplib::Response& res)
{
    error_reply(res, 409, w.name + " was replaced or truncated while it was read; ask again");
}

void append_db(std::string& out, const char* key, const std::vector<double>& d)
{
    out += ",\"";
    out += key;
    out += "\":[";
    char buf[32];
    for (size_t i = 0; i < d.size(); ++i) {
        const double db =
            d[i] > 0 ? std::max(db_floor, 10 * std::log10(d[i] / (full_scale_code * full_scale_code))) : db_floor;
        // no JSON reader takes inf or nan: null, as every other number of a reply
        const int len = std::isfinite(db) ? std::snprintf(buf, sizeof buf, i ? ",%.4f" : "%.4f", db)
                                          : std::snprintf(buf, sizeof buf, i ? ",null" : "null");
        out.append(buf, size_t(std::clamp(len, 0, int(sizeof buf) - 1)));
    }
    out += ']';
}

} // namespace

Explore::Explore(Windows& windows) : win_(windows), pool_(WorkPool::default_threads(), client_share, pool_waiting) {}

// GET /api/samples?name=NAME&from=S&to=E
void Explore::samples(const httplib::Request& req, httplib::Response& res)
{
    Window t;
    if (!open(req, t, res))
        return;
    if (t.to - t.from > max_samples_sent)
        return error_reply(res, 400,
                           "from, to: " + std::to_string(t.to - t.from) + " samples asked, at most " +
                               std::to_string(max_samples_sent) +
                               " in one reply (a longer window: /api/envelope, /api/stats)");
    // read from the file, the follower is not needed any more
    if (t.direct)
        t.lock.unlock();
    std::vector<int16_t> a, b;
    if (!t.read(t.from, t.to, a, b))
        return t.lock.owns_lock() ? changed(t, res) : changed_meanwhile(t, res);
    json body = win_.head(t);
    body["count"] = a.size();
    body["a"] = std::move(a);
    body["b"] = std::move(b);
    reply(res, 200, body);
}

// GET /api/stats?name=NAME&from=S&to=E
void Explore::stats(const httplib::Request& req, httplib::Response& res)
{
    Window t;
    if (!open(req, t, res))
        return;
    // the min/max from the follower's summary, the rest without it
    recording::MinMax m;
    bool exact = true;
    if (!exact_minmax(*t.f, t.from, t.to, m, exact))
        return changed(t, res);
    let_go(t);
    bool split = false;
    const std::vector<Run> runs = runs_of(t, split);
    const double rate = t.tl->rate_over(t.from, t.to);
    StatsResult s;
    bool ok = false;
    if (!compute(req, res, t.to - t.from,
                 [&] { ok = wv::stats(m, exact, t.read, t.from, t.to, runs, rate > 0 ? rate : 1, s); }))
        return;
    if (!ok)
        return changed_meanwhile(t, res);
    auto channel = [&](const ChannelStats& c) {
        return json{{"min", c.min},
                    {"max", c.max},
                    {"peak_to_peak", int(c.max) - int(c.min)},
                    {"mean", c.mean},
                    {"rms", c.rms},
                    {"frequency", s.nfft && c.frequency > 0 ? json(c.frequency) : json(nullptr)}};
    };
    json body = win_.head(t);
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
void Explore::spectrum(const httplib::Request& req, httplib::Response& res)
{
    uint64_t nfft = nfft_default;
    if (req.has_param("nfft")) {
        const std::string s = req.get_param_value("nfft");
        if (!index_param(s, nfft) || nfft < nfft_min || nfft > nfft_max || (nfft & (nfft - 1)))
            return error_reply(res, 400,
                               "nfft: not a power of two from " + std::to_string(nfft_min) + " to " +
                                   std::to_string(nfft_max) + ": '" + s + "'");
    }
    Window t;
    if (!open(req, t, res))
        return;
    let_go(t);
    bool split = false;
    const std::vector<Run> runs = runs_of(t, split);
    uint64_t longest = 0;
    for (const Run& r : runs)
        longest = std::max(longest, r.to - r.from);
    if (longest < nfft)
        return error_reply(res, 400,
                           "nfft: " + std::to_string(nfft) + " is longer than the window's longest unbroken run (" +
                               std::to_string(longest) + " samples" + (split ? ", the window cut by losses" : "") +
                               ")");
    const double rate = t.tl->rate_over(t.from, t.to);
    const double fs = rate > 0 ? rate : 1;
    SpectrumResult sp;
    bool ok = false;
    if (!compute(req, res, t.to - t.from,
                 [&] { ok = wv::spectrum(t.read, runs, uint32_t(nfft), fs, spectrum_budget, sp); }))
        return;
    if (!ok)
        return changed_meanwhile(t, res);
    json body = win_.head(t);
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
    std::string text = json_text(body);
    text.pop_back();
    append_db(text, "a_db", sp.a);
    append_db(text, "b_db", sp.b);
    text += '}';
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, "application/json");
}

// GET /api/timeline?name=NAME&from=S&to=E
void Explore::timeline(const httplib::Request& req, httplib::Response& res)
{
    Window t;
    if (!open(req, t, res))
        return;
    t.lock.unlock();
    reply(res, 200, win_.head(t));
}

// The recording and the window a request names, its follower locked; false
// with the error reply written.
bool Explore::open(const httplib::Request& req, Window& t, httplib::Response& res)
{
    const std::string name = req.get_param_value("name");
    Range range;
    std::optional<Refusal> r = !req.has_param("name") ? missing_name() : read_range(req, Bound::sample, range);
    // the names the envelopes take, and no other
    if (!r)
        r = check_name(name);
    if (!r)
        r = win_.open(name, range, Fit::strict, mono_now() + request_read_budget, t);
    if (r) {
        error_reply(res, r->status, r->error);
        return false;
    }
    win_.read_direct(t);
    return true;
}

// Lets go of the follower's lock: what follows reads the file itself, or
// the follower a piece at a time.
void Explore::let_go(Window& t)
{
    if (!t.direct)
        t.read = through_unlocked(t.f, t.epoch);
    t.lock.unlock();
}

// Runs `fn`, the long part of a reply: at once for a short window, else on
// the work pool, in the client's turn. False with the 429 reply written when
// the client's share stayed taken.
bool Explore::compute(const httplib::Request& req, httplib::Response& res, uint64_t window,
                      const std::function<void()>& fn)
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

void Explore::changed(Window& t, httplib::Response& res)
{
    const Refusal r = win_.failed(t, 409, t.f->error() + "; ask again");
    error_reply(res, r.status, r.error);
}

// The window cut where a loss or a new segment begins: the runs over which
// the samples follow one another at one rate.
std::vector<Run> Explore::runs_of(const Window& t, bool& split)
{
    std::vector<uint64_t> cuts;
    size_t omitted = 0;
    for (const recording::Loss& l : win_.losses(t, t.from, t.to, max_cuts, omitted))
        cuts.push_back(l.sample_start);
    for (const Timeline::span& sp : t.tl->spans_over(t.from, t.to, max_cuts, omitted))
        cuts.push_back(sp.start);
    std::vector<Run> runs = cut_runs(t.from, t.to, std::move(cuts));
    split = runs.size() > 1;
    return runs;
}

} // namespace wv
