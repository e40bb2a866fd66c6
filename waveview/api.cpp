// waveview's HTTP side: the request helpers, the api class (one method a
// route; api::events is the Server-Sent Events handler) and install_api(),
// which registers them on an httplib::Server.
#include "waveview/api.hpp"
#include "waveview/catalog.hpp"
#include "waveview/clock.hpp"
#include "waveview/follow.hpp"
#include "waveview/jsonio.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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
    res.set_content(wv::json_text(body), "application/json");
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

// The points asked for: 1000 when not given; false when not a whole number
// from 1 to max_points.
bool points_param(const std::optional<std::string>& text, uint64_t& points)
{
    points = 1000;
    if (!text)
        return true;
    const std::string& s = *text;
    char* end = nullptr;
    errno = 0;
    const unsigned long long p = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || s[0] == '-' || p < 1 || p > max_points)
        return false;
    points = p;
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

void append_points(std::string& out, const char* key, const std::vector<::recording::MinMax>& pts,
                   int16_t(::recording::MinMax::* field))
{
    out += ",\"";
    out += key;
    out += "\":[";
    // "-32768," at most per value, written in place, and room for the last
    // 8-byte copy
    const size_t at = out.size();
    out.resize(at + 7 * pts.size() + 1);
    char* p = out.data() + at;
    for (const ::recording::MinMax& m : pts) {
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
// Points in one POST /api/envelopes in all: as many as 64 panels 8192 pixels
// wide (the page asks for one point per pixel column of each panel), five
// times the most one GET may ask. A reply is at most 28 bytes a point (the
// four values), 15 MB, where 64 requests of 100000 points each would be 180.
constexpr uint64_t max_batch_points = max_batch * 8192;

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
    return wv::json_text(v);
}

// The requests of a POST /api/envelopes body, read as it is parsed: a
// document of 1 MiB would cost 30 MiB built whole (350000 empty objects), and
// only the requests are needed. It says what a lookup in the whole document
// would: the first problem in the order of batch_queries' checks (not JSON,
// not an array, too many requests, then each request in turn, its fields in
// the order name, from, to, points), a repeated key counting with its last
// value.
class batch_reader : public nlohmann::json_sax<json> {
public:
    std::vector<envelope_query> out;

    // What is wrong with the body, after the parse; empty when nothing.
    std::string error(bool parsed) const
    {
        static const std::string form =
            " (an array of {\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, all but name optional)";
        if (too_deep_)
            return "body: nested deeper than " + std::to_string(wv::max_json_depth) + " levels";
        if (!parsed)
            return "body: not JSON" + form;
        if (!root_array_)
            return "body: not an array" + form;
        if (count_ > max_batch)
            return "body: " + std::to_string(count_) + " requests, at most " + std::to_string(max_batch) + " in one";
        if (!first_error_.empty())
            return first_error_ + (error_shows_form_ ? form : "");
        return {};
    }

    bool null() override { return scalar("null", json(nullptr)); }
    bool boolean(bool v) override { return scalar("boolean", json(v)); }
    bool number_integer(number_integer_t v) override { return scalar("number", json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar("number", json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar("number", json(v)); }
    bool string(string_t& v) override { return scalar("string", json(std::move(v))); }
    bool binary(binary_t&) override { return scalar("binary", json()); }

    bool start_object(std::size_t) override { return open("object"); }
    bool start_array(std::size_t) override { return open("array"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override
    {
        if (depth_ == 2) {
            field_ = -1;
            for (int i = 0; i < 4; ++i)
                if (k == names[i])
                    field_ = i;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr const char* names[4] = {"name", "from", "to", "points"};

    // One field of the request being read: absent, its text, or the type of
    // a value of the wrong type.
    struct slot {
        bool present = false;
        std::string text;
        const char* wrong = nullptr;
    };

    bool open(const char* type)
    {
        if (depth_ >= wv::max_json_depth) {
            too_deep_ = true;
            return false;
        }
        if (depth_ == 0)
            root_array_ = type[0] == 'a';
        else if (depth_ == 1)
            element(type[0] == 'o');
        else if (depth_ == 2)
            take(type, nullptr);
        ++depth_;
        return true;
    }

    bool close()
    {
        --depth_;
        if (depth_ == 1 && in_request_) {
            in_request_ = false;
            finish();
        }
        if (depth_ == 2)
            field_ = -1;
        return true;
    }

    bool scalar(const char* type, const json& v)
    {
        if (depth_ == 1)
            element(false);
        else if (depth_ == 2)
            take(type, &v);
        return true;
    }

    // An element of the array begins.
    void element(bool is_object)
    {
        const size_t i = count_++;
        if (!first_error_.empty() || count_ > max_batch)
            return;
        if (!is_object) {
            first_error_ = "request " + std::to_string(i) + ": not an object";
            error_shows_form_ = true;
            return;
        }
        in_request_ = true;
        field_ = -1;
        for (slot& s : slots_)
            s = {};
    }

    // The value of a field of the request being read; `v` null for an array
    // or an object.
    void take(const char* type, const json* v)
    {
        if (!in_request_ || field_ < 0)
            return;
        slot& s = slots_[field_];
        s = {};
        s.present = true;
        const bool is_name = field_ == 0;
        if (!v || (is_name ? !v->is_string() : !v->is_number()))
            s.wrong = type;
        else
            s.text = is_name ? v->get<std::string>() : number_text(*v);
        field_ = -1;
    }

    void finish()
    {
        const size_t i = count_ - 1;
        envelope_query q;
        auto fields = q.fields();
        for (int f = 0; f < 4; ++f) {
            const slot& s = slots_[f];
            if (!s.present)
                continue;
            if (s.wrong) {
                first_error_ = "request " + std::to_string(i) + ": " + names[f] + ": a " +
                               (f == 0 ? "string" : "number") + " expected, not " + s.wrong;
                return;
            }
            *fields[size_t(f)].second = s.text;
        }
        out.push_back(std::move(q));
    }

    int depth_ = 0;
    bool too_deep_ = false;
    bool root_array_ = false;
    size_t count_ = 0;
    bool in_request_ = false;
    int field_ = -1;
    std::array<slot, 4> slots_;
    std::string first_error_;
    bool error_shows_form_ = false;
};

// The requests of a POST /api/envelopes body, or what is wrong with it.
std::string batch_queries(const std::string& body, std::vector<envelope_query>& out)
{
    batch_reader r;
    const bool parsed = json::sax_parse(body, &r);
    std::string err = r.error(parsed);
    if (err.empty())
        out = std::move(r.out);
    return err;
}

// A POST body, read with a running count, so that no more than max_body
// bytes are ever held whatever the request says: httplib itself would read a
// chunked body whole, and decompress one without a limit. False when the
// body is refused, the error reply written.
bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read,
               std::string& body)
{
    if (req.is_multipart_form_data()) {
        wv::http_server::leave_unread(res);
        error_reply(res, 415, "body: a JSON array expected, not multipart/form-data");
        return false;
    }
    bool too_large = false;
    const bool whole = read([&](const char* data, size_t n) {
        if (n > max_body - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (whole)
        return true;
    // httplib says 413 for a Content-Length over the limit, having read none of it
    const bool large = too_large || res.status == 413;
    wv::http_server::leave_unread(res);
    if (large)
        error_reply(res, 413, "body: larger than " + std::to_string(max_body) + " bytes");
    else
        error_reply(res, 400,
                    "body: not read whole (cut short, not decodable in its Content-Encoding, or the request "
                    "longer than one may be)");
    return false;
}

// The methods whose bodies httplib reads before routing, the whole body and
// whatever its size, unless a content-reader handler takes them.
bool has_body(const httplib::Request& req)
{
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
           req.method == "PRI";
}

bool digits_only(std::string_view s, size_t most)
{
    return s.size() <= most && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    void envelopes(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read)
    {
        std::string body;
        if (!read_body(req, res, read, body))
            return;
        std::vector<envelope_query> qs;
        if (const std::string err = batch_queries(body, qs); !err.empty())
            return error_reply(res, 400, err);
        uint64_t all = 0;
        for (const envelope_query& q : qs) {
            uint64_t points = 0;
            if (points_param(q.points, points)) // else refused on its own
                all += points;
        }
        if (all > max_batch_points)
            return error_reply(res, 400,
                               "body: " + std::to_string(all) + " points asked in all, at most " +
                                   std::to_string(max_batch_points) + " in one request");
        const double read_until = mono_now() + request_read_budget;
        std::string text = "{\"envelopes\":[";
        for (size_t i = 0; i < qs.size(); ++i) {
            if (i)
                text += ',';
            // each reply straight into the batch's, as the GET would send it
            const answer a = reduce(qs[i], read_until, text);
            if (a.status != 200)
                text += wv::json_text(json{{"name", qs[i].name ? json(*qs[i].name) : json(nullptr)},
                                           {"status", a.status},
                                           {"error", a.error}});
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
            wv::http_server::leave_unread(res);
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
                } else { // written from the shared listing, not copied into the message
                    static const std::string head = "event: recordings\ndata: ", tail = "\n\n";
                    const std::shared_ptr<const std::string> listing = cat_.listing(seen.get());
                    return sink.write(head.data(), head.size()) && sink.write(listing->data(), listing->size()) &&
                           sink.write(tail.data(), tail.size());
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
        uint64_t points = 0;
        if (!points_param(q.points, points))
            return refuse(400, "points: not a whole number from 1 to " + std::to_string(max_points) + ": '" +
                                   *q.points + "'");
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
            for (const ::recording::Loss& l : cat_.losses_between(name, e.start, e.end, max_losses_sent, omitted)) {
                json o = {{"sample", l.sample_start}, {"lost", l.lost}, {"exact", l.exact}, {"cause", l.cause}};
                if (l.events > 1)
                    o["events"] = l.events; // losses at this sample, folded into one mark
                if (rate > 0)
                    o["time"] = double(l.sample_start) / rate;
                losses.push_back(std::move(o));
            }
        }
        json body = {{"name", name},
                     {"unit", rate > 0 ? "s" : "samples"},
                     {"sample_rate", rate > 0 ? json(rate) : json(nullptr)},
                     {"samples", n},
                     {"file_samples", f->file_bytes() / ::recording::word_bytes},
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
        const std::string head = wv::json_text(body);
        out.reserve(out.size() + head.size() + 4 * (7 * e.points.size() + 12) + 1);
        out.append(head, 0, head.size() - 1);
        append_points(out, "a_min", e.points, &::recording::MinMax::amin);
        append_points(out, "a_max", e.points, &::recording::MinMax::amax);
        append_points(out, "b_min", e.points, &::recording::MinMax::bmin);
        append_points(out, "b_max", e.points, &::recording::MinMax::bmax);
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

bool host_allowed(std::string_view host, const std::vector<std::string>& names)
{
    std::string_view name = host, port;
    if (!host.empty() && host[0] == '[') {
        const size_t end = host.find(']');
        if (end == std::string_view::npos)
            return false;
        name = host.substr(1, end - 1);
        const std::string_view rest = host.substr(end + 1);
        if (!rest.empty() && rest[0] != ':')
            return false;
        port = rest.empty() ? rest : rest.substr(1);
        in6_addr a6{};
        return digits_only(port, 5) && ::inet_pton(AF_INET6, std::string(name).c_str(), &a6) == 1;
    }
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (name.empty() || !digits_only(port, 5))
        return false;
    in_addr a4{};
    if (::inet_pton(AF_INET, std::string(name).c_str(), &a4) == 1)
        return true;
    auto same = [&](std::string_view want) {
        return name.size() == want.size() && std::equal(name.begin(), name.end(), want.begin(), [](char x, char y) {
                   return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == y;
               });
    };
    return same("localhost") || std::any_of(names.begin(), names.end(), same);
}

void install_api(http_server& svr, catalog& cat, followers& fl, const std::string& dir, const api_options& opts)
{
    // shared by the handlers, which the server keeps until it goes
    const auto a = std::make_shared<api>(cat, fl, dir);
    svr.set_payload_max_length(max_body);
    // Before any body is read: the Host that the request names (a page of
    // another site that reaches this one through a name of its own that
    // resolves to this machine, DNS rebinding, names that site), and bodies
    // on any route but the one that takes a body, which httplib would read
    // whole.
    svr.set_pre_routing_handler([names = opts.allowed_hosts](const httplib::Request& req, httplib::Response& res) {
        const size_t hosts = req.get_header_value_count("Host");
        const std::string host = req.get_header_value("Host");
        if (hosts > 1)
            error_reply(res, 400, "Host: more than one");
        else if (hosts == 0 && req.version != "HTTP/1.0")
            error_reply(res, 400, "Host: missing (an HTTP/1.1 request names its host)");
        else if (hosts == 1 && !host_allowed(host, names))
            error_reply(res, 421,
                        "Host: '" + host +
                            "' is not a name of this viewer (IP addresses and localhost are; others with "
                            "--allow-host NAME)");
        else if (has_body(req) && !(req.method == "POST" && req.path == "/api/envelopes"))
            error_reply(res, 404, "not found: " + req.path);
        else
            return httplib::Server::HandlerResponse::Unhandled;
        http_server::leave_unread(res);
        return httplib::Server::HandlerResponse::Handled;
    });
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
    svr.Post("/api/envelopes", [a](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& read) { a->envelopes(req, res, read); });
    svr.Get("/api/events", [a](const httplib::Request& req, httplib::Response& res) { a->events(req, res); });
    // httplib would answer 500 with the exception's text in a header
    svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "not a std::exception";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "waveview: internal error on %s %s: %s\n", req.method.c_str(), json_text(req.path).c_str(),
                     json_text(what).c_str());
        res.headers.clear();
        res.body.clear();
        http_server::leave_unread(res);
        error_reply(res, 500, "internal error: the request was not served");
    });
    // httplib's own refusals, and routes that are not there. Called where
    // nothing catches an exception.
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        try {
            switch (res.status) {
            case 404:
                return error_reply(res, 404, "not found: " + req.path);
            case 413:
                return error_reply(res, 413, "body: larger than " + std::to_string(max_body) + " bytes");
            case 414:
                return error_reply(res, 414, "request line: longer than 8192 bytes");
            case 416:
                return error_reply(res, 416, "Range: not a range of bytes (and no reply of this viewer has ranges)");
            default:
                return error_reply(res, res.status,
                                   "not a request this viewer takes (HTTP status " + std::to_string(res.status) + ")");
            }
        } catch (...) {
            res.set_content("{\"error\":\"internal error\"}", "application/json");
        }
    });
}

} // namespace wv
