// waveview: the recordings of a folder in a browser, while they are written.
#include "waveview/catalog.hpp"
#include "waveview/clock.hpp"
#include "waveview/follow.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace wv {
extern const char page_html[];
}

namespace {

using json = nlohmann::json;
using wv::mono_now;
const char* prog = "waveview";

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int) { stop_signal = 1; }

struct config {
    int port = 8080;
    std::string bind = "127.0.0.1";
    std::string dir = ".";
};

// How long a request may spend reading a file that it has not read before;
// the rest is read in the background and the reply says how far it got.
constexpr double request_read_budget = 0.2;
// Followers asked for this recently are kept up to date in the background,
// looked at every follow_period seconds.
constexpr double follow_for = 10.0;
constexpr double follow_period = 0.05;
constexpr uint64_t max_points = 100000;
constexpr size_t max_losses_sent = 1000;

void usage(FILE* f)
{
    std::fprintf(f, "Usage: waveview [--port N] [--bind ADDR] [DIR]\n"
                    "Shows the recordings that server writes into DIR (default: the current folder)\n"
                    "in a web browser, while they are written: both channels as a min/max envelope,\n"
                    "each loss marked where it happened, several live recordings at once. Sample\n"
                    "rate and losses come from NAME.sigmf-meta beside NAME.bin when there is one,\n"
                    "and the envelopes from NAME.minmax (server's min/max summary) rather than from\n"
                    "the samples when there is a usable one.\n"
                    "It only reads DIR, and serves nothing but the recordings directly inside it.\n"
                    "\n"
                    "  --port N     TCP port to serve on, 0 for any free one (default 8080)\n"
                    "  --bind ADDR  address to serve on (default 127.0.0.1: this machine only;\n"
                    "               0.0.0.0 shows the recordings to the network)\n"
                    "  --help       this text\n"
                    "\n"
                    "Once ready it prints 'waveview: serving DIR at http://ADDR:PORT/'; open that\n"
                    "address in a browser. It stops on SIGINT or SIGTERM (Ctrl-C).\n"
                    "\n"
                    "JSON API (the page's own):\n"
                    "  GET /api/recordings   the recordings, newest first\n"
                    "  GET /api/envelope?name=NAME&from=X&to=Y&points=N\n"
                    "                        min/max of each channel per point over [X, Y), in\n"
                    "                        seconds when the sample rate is known, else in samples;\n"
                    "                        negative values count back from the end\n"
                    "  POST /api/envelopes   [{\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, ...]\n"
                    "                        up to 64 envelopes in one request: {\"envelopes\": [...]},\n"
                    "                        each as the GET replies it, or {\"name\", \"status\",\n"
                    "                        \"error\"} for one that the GET refuses\n"
                    "  GET /api/events       Server-Sent Events: the recordings again on each change\n");
}

int fail(const std::string& msg, int status)
{
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return status;
}

// Nothing to go on, else the exit status.
std::optional<int> parse(int argc, char** argv, config& c)
{
    bool have_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i], v;
        const bool is_port = a == "--port" || a.rfind("--port=", 0) == 0;
        const bool is_bind = a == "--bind" || a.rfind("--bind=", 0) == 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (is_port || is_bind) {
            const size_t eq = a.find('=');
            if (eq != std::string::npos)
                v = a.substr(eq + 1);
            else if (i + 1 < argc)
                v = argv[++i];
            else
                return fail(a + " needs a value (see --help)", 2);
            if (is_bind) {
                if (v.empty())
                    return fail("--bind needs an address (see --help)", 2);
                c.bind = v;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            const long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || p < 0 || p > 65535)
                return fail("--port: not a port number: '" + v + "' (0..65535)", 2);
            c.port = int(p);
            continue;
        }
        if (a.size() > 1 && a[0] == '-')
            return fail("unknown option " + a + " (see --help)", 2);
        if (have_dir)
            return fail("more than one folder given (see --help)", 2);
        c.dir = a;
        have_dir = true;
    }
    return std::nullopt;
}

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

    void events(const httplib::Request&, httplib::Response& res)
    {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        // The first call sends the listing; later ones wait for a change and
        // send it again, or a comment now and then so that a closed page is
        // noticed.
        auto seen = std::make_shared<uint64_t>(UINT64_MAX);
        res.set_chunked_content_provider("text/event-stream", [this, seen](size_t, httplib::DataSink& sink) {
            if (cat_.stopping())
                return false;
            std::string msg;
            const uint64_t v = *seen == UINT64_MAX ? cat_.version() : cat_.wait(*seen, std::chrono::seconds(2));
            if (cat_.stopping())
                return false;
            if (v != *seen) {
                *seen = v;
                msg = "event: recordings\ndata: " + cat_.listing_json() + "\n\n";
            } else {
                msg = ": still here\n\n";
            }
            return sink.write(msg.data(), msg.size());
        });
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
};

// Keeps the followers of the recordings being looked at up to date, so that a
// request finds little left to read, and closes the files of the others. It
// looks every 50 ms: a page asks for a live recording on every change the
// folder scan sees (20 times a second) and its request reads the rest, so
// looking more often costs two lookups per recording each time and saves
// nothing (measured with waveview/bench.py).
void follow_loop(wv::catalog& cat, wv::followers& fl)
{
    while (!cat.stopping()) {
        fl.release_idle(mono_now(), follow_for);
        bool busy = false;
        for (auto& [name, f] : fl.recent(mono_now(), follow_for)) {
            std::unique_lock<std::mutex> lk(f->m, std::try_to_lock);
            // one that a request looked at since the last round needs nothing
            if (!lk.owns_lock() || (f->caught_up() && mono_now() - f->looked() < follow_period))
                continue;
            const uint64_t before = f->samples();
            if (!f->advance(follow_period) && f->gone()) {
                lk.unlock();
                fl.drop(name);
                continue;
            }
            busy |= !f->caught_up() && f->samples() != before;
        }
        if (!busy)
            std::this_thread::sleep_for(std::chrono::duration<double>(follow_period));
    }
}

} // namespace

int main(int argc, char** argv)
{
    config c;
    if (const auto st = parse(argc, argv, c))
        return *st;

    const int dirfd = ::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return fail(c.dir + ": " + std::strerror(errno), 1);
    char real[PATH_MAX];
    const std::string shown = ::realpath(c.dir.c_str(), real) ? real : c.dir;

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    wv::catalog cat(dirfd, shown);
    cat.scan();
    wv::followers fl(dirfd);
    api a(cat, fl, shown);

    httplib::Server svr;
    // every open page holds one thread with its event stream
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // headers and body go out as separate writes: without this, Nagle's
    // algorithm holds the body until the browser's delayed ack, 40 ms a reply
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_timeout(1);
    // a page asks for every panel's envelope on every change, 20 times a
    // second: a new connection every 5 requests (the library's default) is
    // a handshake and a worker hand-over each time
    svr.set_keep_alive_max_count(1000);
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    svr.set_payload_max_length(max_body);
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(wv::page_html, "text/html; charset=utf-8");
    });
    svr.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    svr.Get("/api/recordings", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(cat.listing_json(), "application/json");
    });
    svr.Get("/api/envelope", [&](const httplib::Request& req, httplib::Response& res) { a.envelope(req, res); });
    svr.Post("/api/envelopes",
             [&](const httplib::Request& req, httplib::Response& res) { a.envelopes(req.body, res); });
    svr.Get("/api/events", [&](const httplib::Request& req, httplib::Response& res) { a.events(req, res); });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty())
            return;
        if (res.status == 413)
            error_reply(res, 413, "body: larger than " + std::to_string(max_body) + " bytes");
        else
            error_reply(res, res.status, "not found: " + req.path);
    });

    int port = c.port;
    if (port == 0)
        port = svr.bind_to_any_port(c.bind);
    else if (!svr.bind_to_port(c.bind, port))
        port = -1;
    if (port <= 0)
        return fail("cannot serve on " + c.bind + " port " + std::to_string(c.port) +
                        " (in use, or not an address of this machine)",
                    1);
    const std::string host = c.bind.find(':') != std::string::npos ? "[" + c.bind + "]" : c.bind;
    std::printf("waveview: serving %s at http://%s:%d/\n", shown.c_str(), host.c_str(), port);
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread watch([&] {
        // named, so that top -H and the benchmark tell the threads apart
        pthread_setname_np(pthread_self(), "wv-scan");
        while (!done) {
            if (stop_signal) {
                cat.stop();
                svr.stop(); // again until it takes: the server may not be running yet
            } else {
                cat.update();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::thread follow([&] {
        pthread_setname_np(pthread_self(), "wv-follow");
        follow_loop(cat, fl);
    });

    const bool ok = svr.listen_after_bind();
    cat.stop();
    done = true;
    watch.join();
    follow.join();
    ::close(dirfd);
    if (!ok && !stop_signal)
        return fail("serving stopped unexpectedly", 1);
    std::printf("waveview: stopped\n");
    return 0;
}
