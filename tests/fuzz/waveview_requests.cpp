// waveview's request handling whole: the real routes (wv::install_api) on
// wv::HttpServer, serving on a loopback port a scratch folder with two small
// recordings and their sidecars, asked over a socket. Each input is one
// connection's bytes; the first byte says how they are made:
//   0  the rest as it is (any bytes: request line, headers, body, more
//      requests after it)
//   1  GET: the rest up to its first newline is the target (path and query),
//      what follows is header lines ("\n" sent as CRLF), after "Host:
//      127.0.0.1"
//   2  POST /api/envelopes with the rest as its body, with its Content-Length
//   3  the same, chunked: the second byte sets the chunk size (1 to 256)
// Then the connection is shut for writing and the reply read (at most 32 MiB,
// with no more than 10 s of silence in all): there must be none (the request
// was cut short) or a whole HTTP/1.1 response, whose body is as long as it
// says and, when it says JSON, parses (an error as {"error": TEXT}); no 500
// (an exception) and no exception's text.
#include "waveview/core/catalog.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/http/api.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("waveview_requests: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

void put(const std::string& dir, const std::string& name, const std::string& data)
{
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()))
        fail("writing %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    // not live: nothing in a reply depends on when it is asked
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
}

std::string samples(size_t n, uint32_t seed)
{
    std::string s(4 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int16_t a = int16_t(int32_t(seed >> 16) % 8192), b = int16_t(int32_t(seed & 0xffff) % 8192 - 4096);
        std::memcpy(&s[4 * i], &a, 2);
        std::memcpy(&s[4 * i + 2], &b, 2);
    }
    return s;
}

// The server, made once: files, catalog, followers and the routes.
struct viewer {
    std::string dir;
    int dirfd = -1;
    wv::Catalog* cat = nullptr;
    wv::Followers* fl = nullptr;
    wv::HttpServer svr;
    int port = 0;

    viewer()
    {
        char t[] = "/tmp/waveview_requests-XXXXXX";
        if (!::mkdtemp(t))
            fail("mkdtemp: %s", std::strerror(errno));
        dir = t;
        // the folder goes with the process (the server's thread is never joined)
        static std::string scratch;
        scratch = dir;
        std::atexit([] {
            for (const char* f : {"2024-03-05_070809.bin", "2024-03-05_070809.sigmf-meta", "2024-03-05_070810-2.bin",
                                  "2024-03-05_070810-2.sigmf-meta", "notes.bin"})
                ::unlink((scratch + "/" + f).c_str());
            ::rmdir(scratch.c_str());
        });
        put(dir, "2024-03-05_070809.bin", samples(3000, 1));
        put(dir, "2024-03-05_070809.sigmf-meta",
            R"({"global": {"core:sample_rate": 1000.0, "wavepath:complete": true, "wavepath:stream": "framed"},
                "captures": [{"core:sample_start": 0, "core:datetime": "2024-03-05T07:08:09Z"},
                             {"core:sample_start": 2000, "core:global_index": 2001, "wavepath:time": 5.0,
                              "wavepath:time_source": "board clock"}],
                "annotations": [{"core:sample_start": 100, "core:label": "loss", "wavepath:lost": 5,
                                 "wavepath:cause": "count overrun"},
                                {"core:sample_start": 2000, "wavepath:lost": 1, "wavepath:exact": false}]})");
        put(dir, "2024-03-05_070810-2.bin", samples(1000, 2) + "\x01");
        put(dir, "2024-03-05_070810-2.sigmf-meta",
            R"({"global": {"x": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})");
        put(dir, "notes.bin", samples(10, 3));
        dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            fail("%s: %s", dir.c_str(), std::strerror(errno));
        cat = new wv::Catalog(dirfd, dir);
        cat->scan();
        // the event stream ends at once rather than waiting for changes
        cat->stop();
        fl = new wv::Followers(dirfd);
        svr.set_keep_alive_timeout(1);
        svr.set_read_timeout(2);
        svr.set_write_timeout(2);
        wv::install_api(svr, *cat, *fl, dir,
                        {.allowed_hosts = {"scope.lab"}, .token = {}, .token_file = {}, .status = nullptr});
        port = svr.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            fail("cannot serve on 127.0.0.1");
        std::thread([this] { svr.listen_after_bind(); }).detach();
    }
};

std::string request_of(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0:
        return rest;
    case 1: {
        const size_t nl = rest.find('\n');
        std::string r = "GET " + rest.substr(0, nl) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (nl != std::string::npos)
            for (char c : rest.substr(nl + 1))
                r += c == '\n' ? std::string("\r\n") : std::string(1, c);
        if (!r.ends_with("\r\n"))
            r += "\r\n";
        return r + "\r\n";
    }
    case 2:
        return "POST /api/envelopes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(rest.size()) + "\r\n\r\n" + rest;
    default: {
        const size_t piece = rest.empty() ? 1 : size_t(uint8_t(rest[0])) + 1;
        const std::string body = rest.empty() ? rest : rest.substr(1);
        std::string r = "POST /api/envelopes HTTP/1.1\r\nHost: [::1]:8080\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size_line[32];
        for (size_t at = 0; at < body.size(); at += piece) {
            const size_t n = std::min(piece, body.size() - at);
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            r += size_line + body.substr(at, n) + "\r\n";
        }
        return r + "0\r\n\r\n";
    }
    }
}

// Sends the request, shuts the connection for writing, and reads until the
// server closes it; false when the connection never reached the server (see
// below).
bool exchange(int port, const std::string& req, std::string& got)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("connect: %s", std::strerror(errno));
    // sent from a thread: the server may answer (and stop reading) before the
    // request is all sent
    std::thread sender([&] {
        size_t at = 0;
        while (at < req.size()) {
            const ssize_t n = ::send(s, req.data() + at, req.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += size_t(n);
        }
        ::shutdown(s, SHUT_WR);
    });
    got.clear();
    bool reached = true;
    char buf[65536];
    for (int waited = 0;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            // Nothing for a second. At some 1000 connections a second to one
            // port, the kernel now and then completes a connect() whose other
            // end never reaches the listening socket's queue: then nothing we
            // sent was ever acknowledged, and the server is not to blame. A
            // server that stalls has had the request acknowledged by its
            // kernel, and gets 10 s.
            tcp_info ti{};
            socklen_t tl = sizeof ti;
            if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0 && ti.tcpi_unacked > 0 && got.empty()) {
                reached = false;
                break;
            }
            if (++waited == 10)
                fail("no reply, and the connection still open, after 10 s: %zu bytes so far", got.size());
            continue;
        }
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // closed, or reset after a reply to a request cut short
        got.append(buf, size_t(n));
        if (got.size() > (32u << 20))
            fail("a reply of more than 32 MiB");
    }
    // closed with a reset, which leaves no TIME-WAIT behind
    const linger off{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::shutdown(s, SHUT_RDWR);
    sender.join();
    ::close(s);
    return reached;
}

// The response at the start of `got`; checks it and returns the bytes it
// took, or 0 for an interim one (100 Continue).
size_t check_response(const std::string& got, bool head, size_t& interim)
{
    const size_t end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || got.size() < 13 || end == std::string::npos)
        fail("not an HTTP/1.1 response: '%.200s'", got.c_str());
    const int status = std::atoi(got.c_str() + 9);
    if (status < 100 || status > 599 || got[12] != ' ')
        fail("status line '%.40s'", got.c_str());
    if (status == 500)
        fail("500: an exception: '%.300s'", got.c_str());
    if (status < 200) {
        interim = end + 4;
        return 0;
    }
    std::string type;
    long long length = -1;
    bool chunked = false;
    for (size_t at = got.find("\r\n") + 2; at < end;) {
        const size_t eol = got.find("\r\n", at);
        const std::string line = got.substr(at, eol - at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            fail("header line '%.100s'", line.c_str());
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        while (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (name == "exception_what")
            fail("an exception's text in a header: %s", value.c_str());
        if (name == "content-type")
            type = value;
        if (name == "content-length")
            length = std::atoll(value.c_str());
        if (name == "transfer-encoding")
            chunked = value == "chunked";
        at = eol + 2;
    }
    size_t body_at = end + 4;
    if (chunked) {
        // The event stream, which ends at once here: the catalog is stopped,
        // and the connection shut for writing reads as a page gone. Its
        // chunks as far as they go, their data lines JSON.
        if (type != "text/event-stream")
            fail("chunked %s", type.c_str());
        for (size_t at = body_at;;) {
            const size_t eol = got.find("\r\n", at);
            if (eol == std::string::npos)
                return got.size();
            char* end = nullptr;
            const unsigned long n = std::strtoul(got.c_str() + at, &end, 16);
            if (end != got.c_str() + eol)
                fail("chunk size line '%.40s'", got.c_str() + at);
            if (n == 0 || got.size() < eol + 2 + n + 2)
                return got.size();
            const std::string chunk = got.substr(eol + 2, n);
            for (size_t l = 0; l < chunk.size();) {
                const size_t nl = std::min(chunk.find('\n', l), chunk.size());
                if (chunk.compare(l, 6, "data: ") == 0 &&
                    nlohmann::json::parse(chunk.substr(l + 6, nl - l - 6), nullptr, false).is_discarded())
                    fail("an event's data not JSON: '%.200s'", chunk.c_str() + l);
                l = nl + 1;
            }
            at = eol + 2 + n + 2;
        }
    }
    if (length < 0)
        fail("no Content-Length: '%.200s'", got.c_str());
    if (head)
        return body_at;
    if (got.size() - body_at < size_t(length))
        fail("a body of %zu bytes, %lld said", got.size() - body_at, length);
    const std::string body = got.substr(body_at, size_t(length));
    if (type == "application/json") {
        const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_discarded())
            fail("not JSON: '%.300s'", body.c_str());
        if (status >= 400 && (!j.is_object() || j.size() != 1 || !j.contains("error") || !j["error"].is_string()))
            fail("an error that is not {\"error\": TEXT}: '%.300s'", body.c_str());
    } else if (status >= 400) {
        fail("an error reply of type '%s'", type.c_str());
    }
    return body_at + size_t(length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static viewer* v = new viewer;
    const std::string req = request_of(data, size);
    std::string got;
    for (int tries = 0; !exchange(v->port, req, got); ++tries) {
        if (tries == 5)
            fail("five connections in a row that never reached the server");
        std::fputs("waveview_requests: a connection that never reached the server; again\n", stderr);
    }
    // the first request's response, after any interim one; a request cut
    // short may get none. What follows answers requests sent after it, which
    // raw bytes may be, and is not looked at.
    for (size_t at = 0, interim = 0; at < got.size(); at += interim) {
        interim = 0;
        if (check_response(got.substr(at), req.starts_with("HEAD "), interim) != 0 || interim == 0)
            break;
    }
    return 0;
}
