// waveview's HTTP side: the routes, and what each computes from the catalog
// and the followers. The requests are read and checked in query.cpp, the
// replies written in render.cpp. The api class has one method a route
// (api::events is the Server-Sent Events handler); install_api() registers
// them on an httplib::Server.
#include "waveview/http/api.hpp"
#include "waveview/core/captures.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/http/access.hpp"
#include "waveview/http/captures_api.hpp"
#include "waveview/http/clock_api.hpp"
#include "waveview/http/explore_api.hpp"
#include "waveview/http/export_api.hpp"
#include "waveview/http/query.hpp"
#include "waveview/http/render.hpp"
#include "waveview/http/status_api.hpp"
#include "waveview/http/window.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <memory>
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

using wv::error_reply;
using wv::max_body;
using wv::max_losses_sent;
using wv::mono_now;
using wv::request_read_budget;

// A POST body, read with a running count, so that no more than max_body
// bytes are ever held whatever the request says: httplib itself would read a
// chunked body whole, and decompress one without a limit. False when the
// body is refused, the error reply written.
bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read,
               std::string& body)
{
    if (req.is_multipart_form_data()) {
        wv::HttpServer::leave_unread(res);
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
    wv::HttpServer::leave_unread(res);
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

// Whether a request may go on to its route when the viewer has a token:
// the page and its worker script hold no recording and are served to
// anyone, so that a page opened without the cookie can say what is missing;
// GET /?token= sets the cookie and leads back to the page. False with the
// reply written.
bool admitted(const httplib::Request& req, httplib::Response& res, const wv::ApiOptions& opts)
{
    const std::string cookie = wv::token_cookie(req.local_port);
    if (req.path == "/" && req.has_param("token")) {
        if (!wv::same_secret(req.get_param_value("token"), opts.token)) {
            error_reply(res, 403, "token: not this viewer's (it is in " + opts.token_file + ")");
            return false;
        }
        // Strict: a page of another site that links here sends no cookie
        // with its request, and cannot make one carry the token
        res.status = 303;
        res.set_header("Location", "/");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Set-Cookie",
                       cookie + "=" + opts.token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
        return false;
    }
    if (req.path == "/" || req.path == "/events-worker.js" || req.path == "/favicon.ico")
        return true;
    for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i)
        if (wv::same_secret(wv::cookie_value(req.get_header_value("Cookie", i), cookie), opts.token))
            return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && wv::same_secret(std::string_view(auth).substr(7), opts.token))
        return true;
    res.set_header("WWW-Authenticate", "Bearer realm=\"waveview\"");
    error_reply(res, 401,
                "this viewer shows its recordings only to those who may read " + opts.token_file +
                    ": open the page once as /?token= followed by that file's contents");
    return false;
}

class Api {
public:
    Api(wv::Catalog& cat, wv::Windows& windows) : cat_(cat), win_(windows) {}

    // GET /api/envelope?name=NAME&from=X&to=Y&points=N
    void envelope(const httplib::Request& req, httplib::Response& res)
    {
        std::string text;
        if (const auto r = reduce(wv::envelope_query_of(req), mono_now() + request_read_budget, text))
            return error_reply(res, r->status, r->error);
        wv::json_reply(res, std::move(text));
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
        std::vector<wv::EnvelopeQuery> qs;
        if (const std::string err = wv::batch_queries(body, qs); !err.empty())
            return error_reply(res, 400, err);
        const double read_until = mono_now() + request_read_budget;
        std::string text = "{\"envelopes\":[";
        for (size_t i = 0; i < qs.size(); ++i) {
            if (i)
                text += ',';
            // each reply straight into the batch's, as the GET would send it
            if (const auto r = reduce(qs[i], read_until, text))
                text += wv::batch_refusal(qs[i].name, *r);
        }
        text += "]}";
        wv::json_reply(res, std::move(text));
    }

    // GET /api/events[?changes=1]: the listing at once, then on each change
    // the listing again, or with changes=1 only the entries that changed (the
    // listing again when a page fell too far behind); an event "captures"
    // when the folder's capture files changed; a comment now and then,
    // so that a closed page is noticed. Each open stream holds a worker for as
    // long as its page is open: past max_event_streams they are refused, so
    // that other requests always find a worker.
    void events(const httplib::Request& req, httplib::Response& res)
    {
        if (streams_.fetch_add(1) >= wv::max_event_streams) {
            --streams_;
            res.set_header("Retry-After", "10");
            wv::HttpServer::leave_unread(res);
            return error_reply(res, 503,
                               "too many open event streams (" + std::to_string(wv::max_event_streams) +
                                   "); a browser's tabs share one, so close some pages or viewers");
        }
        // bounded above with the other streams, not by its client's share
        wv::HttpServer::long_lived();
        const bool changes = req.has_param("changes") && req.get_param_value("changes") == "1";
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto seen = std::make_shared<uint64_t>(UINT64_MAX);
        // the capture files are fetched by the page itself (/api/captures):
        // the stream only says when they changed
        auto seen_captures = std::make_shared<uint64_t>(cat_.captures_version());
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen, seen_captures, changes](size_t, httplib::DataSink& sink) {
                if (cat_.stopping())
                    return false;
                std::string msg;
                uint64_t caps = *seen_captures;
                const uint64_t v = *seen == UINT64_MAX
                                       ? cat_.version()
                                       : cat_.wait(*seen, *seen_captures, std::chrono::seconds(2), caps);
                if (cat_.stopping())
                    return false;
                if (caps != *seen_captures) {
                    *seen_captures = caps;
                    const std::string m = "event: captures\ndata: {\"version\":" + std::to_string(caps) + "}\n\n";
                    if (!sink.write(m.data(), m.size()))
                        return false;
                    if (v == *seen)
                        return true;
                }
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
    // One envelope: reads the recording until `read_until` (at least a block),
    // reduces the window asked for and appends the reply to `out`; else
    // nothing appended and why not.
    std::optional<wv::Refusal> reduce(const wv::EnvelopeQuery& q, double read_until, std::string& out)
    {
        wv::EnvelopeRequest r;
        if (auto refused = wv::check_envelope(q, r))
            return refused;
        wv::Window w;
        if (auto refused = win_.open(r.name, r.range, wv::Fit::clip, read_until, w))
            return refused;
        wv::Envelope e;
        if (!w.f->reduce(w.from, w.to, r.points, e))
            return win_.failed(w, 409, w.f->error() + "; ask again");

        const std::string notice = !w.f->notice().empty() ? w.f->notice() : w.rec ? w.rec->notice : "";
        // the losses may have to be read from the sidecar: not while the
        // recording's other readers wait
        w.lock.unlock();
        size_t omitted = 0;
        std::string losses_error;
        const std::vector<recording::Loss> losses =
            win_.losses(w, e.start, e.end, max_losses_sent, omitted, &losses_error);
        wv::append_envelope({.name = w.name,
                             .rate = w.rec ? w.rec->meta.rate : 0,
                             .tl = *w.tl,
                             .samples = w.n,
                             .file_samples = w.file_samples,
                             .live = w.rec ? w.rec->live : true,
                             .e = e,
                             .losses = w.rec ? &losses : nullptr,
                             .losses_omitted = omitted,
                             .notice = notice,
                             .losses_error = losses_error},
                            out);
        return std::nullopt;
    }

    wv::Catalog& cat_;
    wv::Windows& win_;
    std::atomic<int> streams_{0};
};

// What the handlers share, made once for the server.
struct Routes {
    Routes(wv::Catalog& cat, wv::Followers& fl, const std::string& dir, const wv::DiskStatus* status)
        : cat(cat), fl(fl), dir(dir), status(status), windows(cat, fl, dir), api(cat, windows), explore(windows),
          captures(cat.dirfd())
    {}
    wv::Catalog& cat;
    wv::Followers& fl;
    std::string dir;
    const wv::DiskStatus* status;
    wv::Windows windows;
    Api api;
    wv::Explore explore;
    wv::Captures captures;
};

void no_store(httplib::Response& res) { res.set_header("Cache-Control", "no-store"); }

// Every route of the viewer, in one place: a new one is a line here.
struct GetRoute {
    const char* path;
    void (*handle)(Routes&, const httplib::Request&, httplib::Response&);
};
const GetRoute get_routes[] = {
    {"/",
     [](Routes&, const httplib::Request&, httplib::Response& res) {
         no_store(res);
         res.set_content(wv::page_html, "text/html; charset=utf-8");
     }},
    // the one event stream that all of a browser's pages of this viewer share
    {"/events-worker.js",
     [](Routes&, const httplib::Request&, httplib::Response& res) {
         no_store(res);
         res.set_content(wv::events_worker_js, "text/javascript; charset=utf-8");
     }},
    {"/favicon.ico", [](Routes&, const httplib::Request&, httplib::Response& res) { res.status = 204; }},
    {"/api/recordings",
     [](Routes& s, const httplib::Request&, httplib::Response& res) {
         no_store(res);
         res.set_content(s.cat.listing_json(), "application/json");
     }},
    {"/api/envelope", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.api.envelope(q, r); }},
    {"/api/events", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.api.events(q, r); }},
    {"/api/samples", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.explore.samples(q, r); }},
    {"/api/stats", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.explore.stats(q, r); }},
    {"/api/spectrum", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.explore.spectrum(q, r); }},
    {"/api/timeline", [](Routes& s, const httplib::Request& q, httplib::Response& r) { s.explore.timeline(q, r); }},
    // export_api.cpp: a range taken out, a moment found
    {"/api/export",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::export_route(s.cat, s.dir, q, r); }},
    {"/api/find",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::find_route(s.cat, s.dir, q, r); }},
    // captures_api.cpp: capture files
    {"/api/captures",
     [](Routes& s, const httplib::Request&, httplib::Response& r) { wv::captures_route(s.captures, r); }},
    {"/api/capture",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::capture_route(s.captures, q, r); }},
    {"/api/capture_spectrum",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::capture_spectrum_route(s.captures, q, r); }},
    // clock_api.cpp: wall-clock time
    {"/api/locate",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::locate_route(s.cat.dirfd(), q, r); }},
    {"/api/wallclock",
     [](Routes& s, const httplib::Request& q, httplib::Response& r) { wv::wallclock_route(s.cat.dirfd(), q, r); }},
    // status_api.cpp: the operator's view of the disk
    {"/api/status", [](Routes& s, const httplib::Request&, httplib::Response& r) { wv::status_route(s.status, r); }},
};
// The routes that take a body (no other body is read).
struct PostRoute {
    const char* path;
    void (*handle)(Routes&, const httplib::Request&, httplib::Response&, const httplib::ContentReader&);
};
const PostRoute post_routes[] = {
    {"/api/envelopes", [](Routes& s, const httplib::Request& q, httplib::Response& r,
                          const httplib::ContentReader& read) { s.api.envelopes(q, r, read); }},
};

} // namespace

namespace wv {

std::string token_cookie(int port) { return "waveview-token-" + std::to_string(port); }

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

void install_api(HttpServer& svr, Catalog& cat, Followers& fl, const std::string& dir, const ApiOptions& opts)
{
    // shared by the handlers, which the server keeps until it goes
    const auto s = std::make_shared<Routes>(cat, fl, dir, opts.status);
    svr.set_payload_max_length(max_body);
    // Before any body is read: the Host that the request names (a page of
    // another site that reaches this one through a name of its own that
    // resolves to this machine, DNS rebinding, names that site), and bodies
    // on any route but those that take a body, which httplib would read
    // whole.
    svr.set_pre_routing_handler([opts](const httplib::Request& req, httplib::Response& res) {
        const std::vector<std::string>& names = opts.allowed_hosts;
        const size_t hosts = req.get_header_value_count("Host");
        const std::string host = req.get_header_value("Host");
        const bool takes_body =
            req.method == "POST" && std::any_of(std::begin(post_routes), std::end(post_routes),
                                                [&](const PostRoute& r) { return req.path == r.path; });
        if (hosts > 1)
            error_reply(res, 400, "Host: more than one");
        else if (hosts == 0 && req.version != "HTTP/1.0")
            error_reply(res, 400, "Host: missing (an HTTP/1.1 request names its host)");
        else if (hosts == 1 && !host_allowed(host, names))
            error_reply(res, 421,
                        "Host: '" + host +
                            "' is not a name of this viewer (IP addresses and localhost are; others with "
                            "--allow-host NAME)");
        else if (has_body(req) && !takes_body)
            error_reply(res, 404, "not found: " + req.path);
        else if (!opts.token.empty() && !admitted(req, res, opts))
            ; // the reply is written
        else
            return httplib::Server::HandlerResponse::Unhandled;
        HttpServer::leave_unread(res);
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const GetRoute& r : get_routes) {
        const auto handle = r.handle;
        svr.Get(r.path, [s, handle](const httplib::Request& req, httplib::Response& res) { handle(*s, req, res); });
    }
    for (const PostRoute& r : post_routes) {
        const auto handle = r.handle;
        svr.Post(r.path, [s, handle](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) { handle(*s, req, res, read); });
    }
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
        HttpServer::leave_unread(res);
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
