// waveview's HTTP side: the request helpers, the api class (one method a
// route; api::events is the Server-Sent Events handler) and install_api(),
// which registers them on an httplib::Server.
#include "waveview/api.hpp"
#include "waveview/catalog.hpp"
#include "waveview/clock.hpp"
#include "waveview/follow.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wv {
extern const char page_html[];
extern const char events_worker_js[];
} // namespace wv

namespace {

using json = nlohmann::json;
using wv::mono_now;

// How long a request may spend reading a file that it has not read before;
// the rest is read in the background and the reply says how far it got.
constexpr double request_read_budget = 0.2;
constexpr uint64_t max_points = 100000;
constexpr size_t max_losses_sent = 1000;

void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void error_reply(httplib::Response& res, int status, const std::string& msg)
{
    reply(res, status, json{{"error", msg}});
}

// A number parameter, or a message saying what is wrong with it.
bool number_param(const char* key, const std::string& s, double& v, std::string& err)
{
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end || !std::isfinite(v)) {
        err = std::string(key) + ": not a finite number: '" + s + "'";
        return false;
    }
    return true;
}

// A code as decimal text at p; the end of it. A reply is mostly these, four
// per point: a table of digit pairs writes them in about half the time
// std::to_chars takes.
char* put_code(char* p, int16_t v)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";
    uint32_t u = uint32_t(v < 0 ? -int32_t(v) : int32_t(v));
    if (v < 0)
        *p++ = '-';
    if (u >= 10000) {
        *p++ = char('0' + u / 10000);
        u %= 10000;
        std::memcpy(p, pairs + 2 * (u / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (u % 100), 2);
        return p + 4;
    }
    if (u >= 1000) {
        std::memcpy(p, pairs + 2 * (u / 100), 2);
        std::memcpy(p + 2, pairs + 2 * (u % 100), 2);
        return p + 4;
    }
    if (u >= 100) {
        *p = char('0' + u / 100);
        std::memcpy(p + 1, pairs + 2 * (u % 100), 2);
        return p + 3;
    }
    if (u >= 10) {
        std::memcpy(p, pairs + 2 * u, 2);
        return p + 2;
    }
    *p = char('0' + u);
    return p + 1;
}

// The text of every 14-bit code and its comma, 8 bytes each, the last the
// text's length: a reply's values are nearly all such codes, and a copy of
// 8 bytes writes one in a third of the time put_code takes.
struct code_texts {
    static constexpr int lo = -8192, hi = 8191;
    char t[hi - lo + 1][8];
    code_texts()
    {
        for (int v = lo; v <= hi; ++v) {
            char* e = put_code(t[v - lo], int16_t(v));
            *e++ = ',';
            t[v - lo][7] = char(e - t[v - lo]);
        }
    }
};
const code_texts codes;

void append_points(std::string& out, const char* key, const std::vector<wv::minmax>& pts, int16_t wv::minmax::* field)
{
    out += ",\"";
    out += key;
    out += "\":[";
    // "-32768," at most per value, written in place, and room for the last
    // 8-byte copy
    const size_t at = out.size();
    out.resize(at + 7 * pts.size() + 1);
    char* p = out.data() + at;
    for (const wv::minmax& m : pts) {
        const int v = m.*field;
        if (v >= code_texts::lo && v <= code_texts::hi) {
            const char* c = codes.t[v - code_texts::lo];
            std::memcpy(p, c, 8);
            p += c[7];
        } else {
            p = put_code(p, int16_t(v));
            *p++ = ',';
        }
    }
    out.resize(size_t(p - out.data()) - (pts.empty() ? 0 : 1));
    out += ']';
}

// What one envelope is asked for: the parameters as a query carries them, as
// text, so that a batch's numbers are checked and quoted in the same way.
struct envelope_query {
    std::optional<std::string> name, from, to, points;

    // each by its name in a query and in a batch
    std::array<std::pair<const char*, std::optional<std::string>*>, 4> fields()
    {
        return {{{"name", &name}, {"from", &from}, {"to", &to}, {"points", &points}}};
    }
};

// One envelope's answer: 200, its reply's JSON text written out, or the
// status and message of the error reply, nothing written.
struct answer {
    int status = 200;
    std::string error;
};

// Requests in one POST /api/envelopes at most: more panels than a page
// shows. The reply is as large as that many GET replies (2.8 MB each at the
// most points), as it would be with the GETs in parallel.
constexpr size_t max_batch = 64;
// A POST body at most; a full batch is a few KiB.
constexpr size_t max_body = 1 << 20;

// A batch's number as a query would carry it: whole numbers as integers (a
// JSON number is a number: 1000.0 is 1000), others in the shortest text that
// reads back as the same double.
std::string number_text(const json& v)
{
    if (v.is_number_unsigned())
        return std::to_string(v.get<uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<int64_t>());
    const double d = v.get<double>();
    if (d == std::trunc(d) && std::fabs(d) < 0x1p63)
        return std::to_string(int64_t(d));
    return v.dump();
}

// The requests of a POST /api/envelopes body, or what is wrong with it.
std::string batch_queries(const std::string& body, std::vector<envelope_query>& out)
{
    static const std::string form =
        " (an array of {\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, all but name optional)";
    const json in = json::parse(body, nullptr, false);
    if (in.is_discarded())
        return "body: not JSON" + form;
    if (!in.is_array())
        return "body: not an array" + form;
    if (in.size() > max_batch)
        return "body: " + std::to_string(in.size()) + " requests, at most " + std::to_string(max_batch) + " in one";
    for (size_t i = 0; i < in.size(); ++i) {
        const json& r = in[i];
        const std::string at = "request " + std::to_string(i) + ": ";
        if (!r.is_object())
            return at + "not an object" + form;
        envelope_query q;
        for (auto [key, field] : q.fields()) {
            const auto it = r.find(key);
            if (it == r.end())
                continue;
            const bool is_name = field == &q.name;
            if (is_name ? !it->is_string() : !it->is_number())
                return at + key + ": a " + (is_name ? "string" : "number") + " expected, not " + it->type_name();
            *field = is_name ? it->get<std::string>() : number_text(*it);
        }
        out.push_back(std::move(q));
    }
    return {};
}

class api {
public:
    api(wv::catalog& cat, wv::followers& fl, std::string dir) : cat_(cat), fl_(fl), dir_(std::move(dir)) {}

    // GET /api/envelope?name=NAME&from=X&to=Y&points=N
    void envelope(const httplib::Request& req, httplib::Response& res)
    {
        envelope_query q;
        for (auto [key, field] : q.fields())
            if (req.has_param(key))
                *field = req.get_param_value(key);
        std::string text;
        const answer a = reduce(q, mono_now() + request_read_budget, text);
        if (a.status != 200)
            return error_reply(res, a.status, a.error);
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Type", "application/json");
        res.body = std::move(text);
    }

    // POST /api/envelopes: the envelopes of all of a page's panels in one
    // request, each answered as the GET answers it, in the order asked. They
    // share one read budget, so that a page that shows many files read for
    // the first time gets its answer as soon as for one.
    void envelopes(const std::string& body, httplib::Response& res)
    {
        std::vector<envelope_query> qs;
        if (const std::string err = batch_queries(body, qs); !err.empty())
            return error_reply(res, 400, err);
        const double read_until = mono_now() + request_read_budget;
        std::string text = "{\"envelopes\":[";
        for (size_t i = 0; i < qs.size(); ++i) {
            if (i)
                text += ',';
            // each reply straight into the batch's, as the GET would send it
            const answer a = reduce(qs[i], read_until, text);
            if (a.status != 200)
                text += json{{"name", qs[i].name ? json(*qs[i].name) : json(nullptr)},
                             {"status", a.status},
                             {"error", a.error}}
                            .dump();
        }
        text += "]}";
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Type", "application/json");
        res.body = std::move(text);
    }

    // GET /api/events[?changes=1]: the listing at once, then on each change
    // the listing again, or with changes=1 only the entries that changed (the
    // listing again when a page fell too far behind); a comment now and then,
    // so that a closed page is noticed. Each open stream holds a worker for as
    // long as its page is open: past max_event_streams they are refused, so
    // that other requests always find a worker.
    void events(const httplib::Request& req, httplib::Response& res)
    {
        if (streams_.fetch_add(1) >= wv::max_event_streams) {
            --streams_;
            res.set_header("Retry-After", "10");
            res.set_header("Connection", "close");
            return error_reply(res, 503,
                               "too many open event streams (" + std::to_string(wv::max_event_streams) +
                                   "); a browser's tabs share one, so close some pages or viewers");
        }
        const bool changes = req.has_param("changes") && req.get_param_value("changes") == "1";
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto seen = std::make_shared<uint64_t>(UINT64_MAX);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen, changes](size_t, httplib::DataSink& sink) {
                if (cat_.stopping())
                    return false;
                std::string msg;
                const uint64_t v = *seen == UINT64_MAX ? cat_.version() : cat_.wait(*seen, std::chrono::seconds(2));
                if (cat_.stopping())
                    return false;
                if (v == *seen) {
                    msg = ": still here\n\n";
                } else if (const auto delta =
                               changes && *seen != UINT64_MAX ? cat_.changes_json(*seen, seen.get()) : std::nullopt) {
                    msg = "event: changes\ndata: " + *delta + "\n\n";
                } else {
                    msg = "event: recordings\ndata: " + cat_.listing_json(seen.get()) + "\n\n";
                }
                return sink.write(msg.data(), msg.size());
            },
            [this](bool) { --streams_; });
    }

private:
    static answer refuse(int status, std::string msg) { return {status, std::move(msg)}; }

    // One envelope: reads the recording until `read_until` (at least a block),
    // reduces the window asked for and appends the reply to `out`.
    answer reduce(const envelope_query& q, double read_until, std::string& out)
    {
        if (!q.name)
            return refuse(400, "name: missing (the file name of a recording, e.g. 2024-03-05_070809.bin)");
        const std::string& name = *q.name;
        if (!wv::is_recording_name(name))
            return refuse(404, "no recording named '" + name + "' (names look like YYYY-MM-DD_HHMMSS.bin)");
        uint64_t points = 1000;
        if (q.points) {
            const std::string& s = *q.points;
            char* end = nullptr;
            errno = 0;
            const unsigned long long p = std::strtoull(s.c_str(), &end, 10);
            if (s.empty() || *end || errno || s[0] == '-' || p < 1 || p > max_points)
                return refuse(400,
                              "points: not a whole number from 1 to " + std::to_string(max_points) + ": '" + s + "'");
            points = p;
        }
        double from = 0, to = 0;
        std::string err;
        if ((q.from && !number_param("from", *q.from, from, err)) || (q.to && !number_param("to", *q.to, to, err)))
            return refuse(400, err);

        std::optional<wv::recording> rec = cat_.find(name);
        if (!rec && cat_.gone(name))
            return refuse(404, name + " has disappeared (deleted or renamed)");
        struct stat sb{};
        if (!rec && (::fstatat(cat_.dirfd(), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)))
            return refuse(404, "no recording named '" + name + "' in " + dir_);

        const double now = mono_now();
        std::shared_ptr<wv::follower> f = fl_.get(name, now);
        std::lock_guard<std::mutex> lk(f->m);
        if (!f->advance(std::max(0.0, read_until - now))) {
            const bool gone = f->gone();
            std::string msg = f->error();
            fl_.drop(name);
            return refuse(gone ? 404 : 500, std::move(msg));
        }
        const double rate = rec ? rec->meta.rate : 0;
        const double scale = rate > 0 ? rate : 1;
        const uint64_t n = f->samples();
        // positions in samples, before clipping to what there is
        auto at = [&](double v, bool upper) {
            double x = v * scale;
            if (x < 0)
                x += double(n);
            return upper ? std::ceil(x - 1e-6) : std::floor(x + 1e-6);
        };
        const double x0 = q.from ? at(from, false) : 0, x1 = q.to ? at(to, true) : double(n);
        if (x0 >= x1)
            return refuse(400,
                          "from must be less than to (from=" + q.from.value_or("") + ", to=" + q.to.value_or("") + ")");
        auto clip = [&](double x) { return uint64_t(std::max(0.0, std::min(x, double(n)))); };
        wv::envelope e;
        if (!f->reduce(clip(x0), clip(x1), points, e)) {
            const std::string msg = f->error();
            fl_.drop(name);
            return refuse(409, msg + "; ask again");
        }

        json losses = json::array();
        size_t omitted = 0;
        if (rec) {
            for (const wv::loss& l : rec->meta.losses) {
                if (l.sample < e.start || l.sample > e.end)
                    continue;
                if (losses.size() >= max_losses_sent) {
                    ++omitted;
                    continue;
                }
                json o = {{"sample", l.sample}, {"lost", l.lost}, {"exact", l.exact}, {"cause", l.cause}};
                if (rate > 0)
                    o["time"] = double(l.sample) / rate;
                losses.push_back(std::move(o));
            }
        }
        json body = {{"name", name},
                     {"unit", rate > 0 ? "s" : "samples"},
                     {"sample_rate", rate > 0 ? json(rate) : json(nullptr)},
                     {"samples", n},
                     {"file_samples", f->file_bytes() / wv::word_bytes},
                     {"live", rec ? rec->live : true},
                     {"start", e.start},
                     {"end", e.end},
                     {"step", e.step},
                     {"from", double(e.start) / scale},
                     {"to", double(e.end) / scale},
                     {"count", e.points.size()},
                     {"losses", std::move(losses)},
                     {"losses_omitted", omitted}};
        const std::string notice = !f->notice().empty() ? f->notice() : rec ? rec->notice : "";
        if (!notice.empty())
            body["notice"] = notice;
        // the four point arrays, written straight: they are most of the reply
        const std::string head = body.dump();
        out.reserve(out.size() + head.size() + 4 * (7 * e.points.size() + 12) + 1);
        out.append(head, 0, head.size() - 1);
        append_points(out, "a_min", e.points, &wv::minmax::amin);
        append_points(out, "a_max", e.points, &wv::minmax::amax);
        append_points(out, "b_min", e.points, &wv::minmax::bmin);
        append_points(out, "b_max", e.points, &wv::minmax::bmax);
        out += '}';
        return {};
    }

    wv::catalog& cat_;
    wv::followers& fl_;
    std::string dir_;
    std::atomic<int> streams_{0};
};

} // namespace

namespace wv {

void install_api(httplib::Server& svr, catalog& cat, followers& fl, const std::string& dir)
{
    // shared by the handlers, which the server keeps until it goes
    const auto a = std::make_shared<api>(cat, fl, dir);
    svr.set_payload_max_length(max_body);
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(wv::page_html, "text/html; charset=utf-8");
    });
    // the one event stream that all of a browser's pages of this viewer share
    svr.Get("/events-worker.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(wv::events_worker_js, "text/javascript; charset=utf-8");
    });
    svr.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svr.Get("/api/recordings", [&cat](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(cat.listing_json(), "application/json");
    });
    svr.Get("/api/envelope", [a](const httplib::Request& req, httplib::Response& res) { a->envelope(req, res); });
    svr.Post("/api/envelopes",
             [a](const httplib::Request& req, httplib::Response& res) { a->envelopes(req.body, res); });
    svr.Get("/api/events", [a](const httplib::Request& req, httplib::Response& res) { a->events(req, res); });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        if (res.status == 413)
            error_reply(res, 413, "body: larger than " + std::to_string(max_body) + " bytes");
        else
            error_reply(res, res.status, "not found: " + req.path);
    });
}

} // namespace wv
