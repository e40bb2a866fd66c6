// The HTTP server of waveview: httplib's, with the reading of each request
// bounded. httplib 0.11.4 reads a request line or a header line whole however
// long it is, any number of headers, and a chunked body whole, before any
// handler sees the request (a 200 MB request line costs 270 MB); here each
// request may read at most so many bytes from the connection and take at
// most so long to arrive, and past either the connection is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <httplib.h>

namespace wv {

struct request_limits {
    // the request line and the headers, to the blank line
    size_t head = 64 << 10;
    // what follows, as it comes over the wire (chunked framing included)
    size_t body = 2 << 20;
    // from the request's first byte to its last
    std::chrono::milliseconds time{20000};
};

class http_server : public httplib::Server {
public:
    explicit http_server(request_limits lim = {});

    // For a handler that answers without reading all of its request (a body
    // too large, a request refused before its body): the reply says
    // "Connection: close" and the connection ends once it is sent, rather than
    // the rest of the request being read as the next one. The post-routing
    // handler is this class's.
    static void leave_unread(httplib::Response& res);

private:
    bool process_and_close_socket(socket_t sock) override;

    request_limits lim_;
};

} // namespace wv
