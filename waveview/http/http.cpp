#include "waveview/http/http.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace wv {

namespace {

using steady = std::chrono::steady_clock;

int ms_of(time_t sec, time_t usec) { return int(std::min<int64_t>(int64_t(sec) * 1000 + usec / 1000, INT32_MAX)); }

int poll_for(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

// One connection: reads through a small buffer (httplib reads request and
// header lines a byte at a time), for the request under way at most so many
// bytes of head (to the first CRLF CRLF), then so many of body, and before
// its deadline. Past a byte limit a read gets an end of input, so that
// httplib still answers (414 for a request line cut there, 400 for headers,
// the handler's error for a body); past the deadline or a read timeout, an
// error.
class ConnStream : public httplib::Stream {
public:
    ConnStream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

    void start_request(const RequestLimits& lim, steady::time_point start)
    {
        left_ = lim.head;
        body_ = lim.body;
        tail_ = 0;
        in_head_ = true;
        deadline_ = start + lim.time;
        head_deadline_ = std::min(deadline_, start + lim.head_time);
        cut_ = false;
    }
    // A read was refused: the request is not read whole.
    bool cut() const { return cut_; }

    // Waits at most `keep_alive` for the next request, looking at `svr` (the
    // listening socket, invalid once the server stops) every 50 ms.
    bool wait_for_request(time_t keep_alive, const std::atomic<socket_t>& svr) const
    {
        if (pos_ < end_)
            return true;
        const steady::time_point until = steady::now() + std::chrono::seconds(keep_alive);
        while (svr != INVALID_SOCKET) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
            if (left <= 0)
                return false;
            const int r = poll_for(fd_, POLLIN, int(std::min<int64_t>(left, 50)));
            if (r != 0)
                return r > 0;
        }
        return false;
    }

    bool is_readable() const override { return pos_ < end_ || poll_for(fd_, POLLIN, wait_ms()) > 0; }

    bool is_writable() const override
    {
        if (poll_for(fd_, POLLOUT, write_ms_) <= 0)
            return false;
        // a peer that has closed: an event stream stops rather than writing
        // into the void until the write timeout
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return true;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (left_ == 0) {
            cut_ = true;
            return 0;
        }
        if (pos_ == end_) {
            const int ms = wait_ms();
            if (ms <= 0 || poll_for(fd_, POLLIN, ms) <= 0) {
                cut_ = true;
                return -1;
            }
            ssize_t n;
            do
                n = ::recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            pos_ = 0;
            end_ = size_t(n);
        }
        size_t n = std::min({size, end_ - pos_, left_});
        const bool was_head = in_head_;
        if (in_head_) {
            // the head ends at the first CRLF CRLF: count the body's bytes
            // from there
            for (size_t i = 0; i < n; ++i) {
                tail_ = (tail_ << 8) | uint8_t(buf_[pos_ + i]);
                if (tail_ == 0x0d0a0d0a) {
                    n = i + 1;
                    in_head_ = false;
                    break;
                }
            }
        }
        std::copy(buf_ + pos_, buf_ + pos_ + n, ptr);
        pos_ += n;
        left_ = was_head && !in_head_ ? body_ : left_ - n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (poll_for(fd_, POLLOUT, write_ms_) <= 0)
            return -1;
        ssize_t n;
        do
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // How long a read may wait: the read timeout, and no later than the deadline.
    int wait_ms() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (in_head_ ? head_deadline_ : deadline_) - steady::now())
                              .count();
        return int(std::clamp<int64_t>(left, 0, read_ms_));
    }

    void address(bool peer, std::string& ip, int& port) const
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        auto* sa = reinterpret_cast<sockaddr*>(&ss);
        ip.clear();
        port = -1;
        if ((peer ? ::getpeername(fd_, sa, &len) : ::getsockname(fd_, sa, &len)) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = "";
        if (ss.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            port = ntohs(in->sin6_port);
        }
        ip = text;
    }

    int fd_;
    int read_ms_, write_ms_;
    char buf_[4096];
    size_t pos_ = 0, end_ = 0;
    size_t left_ = 0; // of the head, or of the body once the head is read
    size_t body_ = 0;
    uint32_t tail_ = 0; // the head's last four bytes
    bool in_head_ = true;
    steady::time_point deadline_{}, head_deadline_{};
    bool cut_ = false;
};

// The connection that this thread serves, for the post-routing handler.
thread_local ConnStream* serving = nullptr;
thread_local bool unread = false;
// Its client's share of workers: the connection counted in it until it ends
// or its handler says it is long-lived.
thread_local bool counted = false;
thread_local HttpServer* counted_by = nullptr;
thread_local const std::string* counted_addr = nullptr;

std::string peer_address(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return "";
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    return text;
}

// A connection past its client's share: told so without its request being
// read, and closed. What it sent already is dropped rather than waited for,
// so that refusing costs a worker no time.
void refuse(int fd)
{
    static const char body[] = "{\"error\":\"too many connections from this address at once; ask again in a "
                               "moment\"}";
    const std::string reply = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                              "Cache-Control: no-store\r\nRetry-After: 1\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(sizeof body - 1) + "\r\n\r\n" + body;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// Reads and drops what the peer still sends, for a moment, after our side is
// shut: closing a socket with input unread resets the connection, and the
// peer may lose the reply it has not read yet.
void linger(int fd)
{
    ::shutdown(fd, SHUT_WR);
    const steady::time_point until = steady::now() + std::chrono::seconds(1);
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
        if (left <= 0 || poll_for(fd, POLLIN, int(left)) <= 0)
            return;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

HttpServer::HttpServer(RequestLimits lim, WorkerShares shares) : lim_(lim), shares_(shares)
{
    // the connection ends after this reply: say so, and nothing else
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (serving && serving->cut() && res.get_header_value("Connection") != "close")
            res.set_header("Connection", "close");
        if (res.get_header_value("Connection") == "close")
            res.headers.erase("Keep-Alive");
    });
}

void HttpServer::leave_unread(httplib::Response& res)
{
    unread = true;
    if (res.get_header_value("Connection") != "close")
        res.set_header("Connection", "close");
}

void HttpServer::long_lived()
{
    if (counted && counted_by)
        counted_by->give(*counted_addr);
    counted = false;
}

bool HttpServer::take(const std::string& addr)
{
    std::lock_guard<std::mutex> lk(shares_m_);
    const auto it = held_.find(addr);
    const size_t clients = held_.size() + (it == held_.end());
    const size_t share = std::max(shares_.least, shares_.most / (clients + 1));
    if (it != held_.end() && it->second >= share)
        return false;
    ++held_[addr];
    return true;
}

void HttpServer::give(const std::string& addr)
{
    std::lock_guard<std::mutex> lk(shares_m_);
    const auto it = held_.find(addr);
    if (it != held_.end() && --it->second == 0)
        held_.erase(it);
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    const std::string addr = peer_address(sock);
    if (!take(addr)) {
        refuse(sock);
        ::close(sock);
        return false;
    }
    counted = true;
    counted_by = this;
    counted_addr = &addr;
    ConnStream strm(sock, ms_of(read_timeout_sec_, read_timeout_usec_), ms_of(write_timeout_sec_, write_timeout_usec_));
    serving = &strm;
    bool ret = false, left_unread = false;
    for (size_t count = keep_alive_max_count_; count > 0 && strm.wait_for_request(keep_alive_timeout_sec_, svr_sock_);
         --count) {
        strm.start_request(lim_, steady::now());
        unread = false;
        bool connection_closed = false;
        // No reply of ours needs byte ranges, and httplib would build a reply
        // of every range asked, each as large as the whole (2700 of them fit
        // in a header line).
        ret = process_request(strm, count == 1, connection_closed, [](httplib::Request& req) { req.ranges.clear(); });
        left_unread = strm.cut() || unread;
        if (!ret || connection_closed || left_unread)
            break;
    }
    serving = nullptr;
    if (left_unread)
        linger(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    if (counted)
        give(addr);
    counted = false;
    counted_by = nullptr;
    counted_addr = nullptr;
    return ret;
}

void ElasticPool::enqueue(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lk(m_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < most_) {
        try {
            threads_.emplace_back([this] { run(); });
            return;
        } catch (const std::system_error&) {
            // no more threads to be had (a limit on tasks): the job
            // waits for one of those there are
        }
    }
    cv_.notify_one();
}

void ElasticPool::shutdown()
{
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void ElasticPool::run()
{
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return;
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
    }
}

void deepen_backlog(int port)
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_storage a{};
        socklen_t alen = sizeof a;
        if (fd <= 2 || fd == ::dirfd(d) || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
            !listening || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
            continue;
        const int bound = a.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                          : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                                    : -1;
        if (bound == port)
            ::listen(fd, SOMAXCONN);
    }
    ::closedir(d);
}

} // namespace wv
