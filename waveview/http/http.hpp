// The HTTP server of waveview: httplib's, with the reading of each request
// bounded. httplib 0.11.4 reads a request line or a header line whole however
// long it is, any number of headers, and a chunked body whole, before any
// handler sees the request (a 200 MB request line costs 270 MB); here each
// request may read at most so many bytes from the connection and take at
// most so long to arrive, and past either the connection is closed. Also the
// server's workers and the depth of its listening queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wv {

struct RequestLimits {
    // the request line and the headers, to the blank line
    size_t head = 64 << 10;
    // what follows, as it comes over the wire (chunked framing included)
    size_t body = 2 << 20;
    // from the request's first byte to its last
    std::chrono::milliseconds time{20000};
    // from the request's first byte to the end of its head: a browser sends
    // a head whole, and one that trickles in holds a worker meanwhile
    std::chrono::milliseconds head_time{5000};
};

// The workers that one client (an address) may hold: connections waiting
// for a request, reading one or being answered, long-lived ones (event
// streams, which have a bound of their own) not counted. An address holds at
// most `most` / (addresses holding workers + 1), and at least `least`: room
// is always left for one more client, however many connections one opens.
struct WorkerShares {
    size_t most = 576;
    size_t least = 16;
};

class HttpServer : public httplib::Server {
public:
    explicit HttpServer(RequestLimits lim = {}, WorkerShares shares = {});

    // For a handler that answers without reading all of its request (a body
    // too large, a request refused before its body): the reply says
    // "Connection: close" and the connection ends once it is sent, rather than
    // the rest of the request being read as the next one. The post-routing
    // handler is this class's.
    static void leave_unread(httplib::Response& res);

    // For a handler whose reply lasts as long as the page that asked (an
    // event stream): its connection no longer counts against its client's
    // share of workers.
    static void long_lived();

private:
    bool process_and_close_socket(socket_t sock) override;
    // A worker for a connection from `addr`, when its share allows.
    bool take(const std::string& addr);
    void give(const std::string& addr);

    RequestLimits lim_;
    WorkerShares shares_;
    std::mutex shares_m_;
    std::map<std::string, size_t> held_; // by address
};

// Workers made as connections need them, up to `most`: an open event stream
// holds one for as long as its page is open, and a fixed pool that they fill
// leaves every other request waiting. Workers stay once made: a viewer's
// connections come and go in the same numbers all day.
class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(size_t most) : most_(most) {}

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void run();

    const size_t most_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stop_ = false;
};

// The library listens with a backlog of 5: a burst of connections (a page
// with several tabs, a reload of many) overflows it, and the kernel drops
// the handshakes past it, which the browser retries only a second later. A
// second listen() on the same socket sets a deeper queue; the socket is the
// one of ours that listens on `port`.
void deepen_backlog(int port);

} // namespace wv
