// fanout PORT N BYTES: opens N connections to 127.0.0.1:PORT at once and
// sends BYTES on each, all interleaved from one thread, as N boards streaming
// together would. Each connection closes its side when done and waits for the
// receiver to close. Prints the seconds from the first connect to the last
// receiver close.
//
// fanout --verify DIR N BYTES: DIR must hold exactly N stream files, one per
// connection of such a run, each BYTES long and equal, word for word, to its
// connection's data with both 14-bit samples sign-extended. Exit status 0 only
// then.
//
// Connection i sends the words w(i, k mod period): word 0 of each period names
// the connection, the others are hashed from (i, k), with bits 14-15 and 30-31
// clear as on the wire. A period of a prime number of words means that a piece
// lost, repeated or moved anywhere shows as wrong words.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t period = 262147;     // words, prime: a little over 1 MiB
constexpr uint32_t marker_b = 0x2AAA; // bit 13 set: it is sign-extended too

uint32_t word(uint32_t stream, size_t k)
{
    if (k == 0)
        return (stream & 0x3FFF) | marker_b << 16;
    uint32_t x = uint32_t(k) * 2654435761u ^ (stream + 1) * 0x85EBCA6Bu;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x & 0x3FFF3FFF;
}

// The stream file rule, written out independently of the receiver's code.
uint32_t stored(uint32_t w)
{
    uint32_t a = w & 0xFFFF, b = w >> 16;
    if (a & 0x2000)
        a |= 0xC000;
    if (b & 0x2000)
        b |= 0xC000;
    return a | b << 16;
}

std::vector<uint32_t> period_of(uint32_t stream, bool as_stored)
{
    std::vector<uint32_t> v(period);
    for (size_t k = 0; k < period; ++k)
        v[k] = as_stored ? stored(word(stream, k)) : word(stream, k);
    return v;
}

struct Conn {
    int fd = -1;
    std::vector<uint32_t> data; // one period of this connection's words
    uint64_t sent = 0;
    bool sending = true;
};

int send_all(int port, unsigned n, uint64_t bytes)
{
    std::vector<Conn> conns(n);
    for (unsigned i = 0; i < n; ++i)
        conns[i].data = period_of(i, false);
    const size_t period_bytes = period * 4;

    int ep = ::epoll_create1(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    for (unsigned i = 0; i < n; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0)
            return std::perror("socket"), 1;
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            return std::perror("connect"), 1;
        conns[i].fd = s;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }
    unsigned open = n;
    std::vector<epoll_event> events(n);
    while (open > 0) {
        int k = ::epoll_wait(ep, events.data(), int(n), 60000);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return std::fprintf(stderr, "fanout: no progress for 60 s\n"), 1;
        for (int e = 0; e < k; ++e) {
            Conn& c = conns[events[size_t(e)].data.u32];
            if (c.sending) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err)
                    return std::fprintf(stderr, "fanout: connect: %s\n", std::strerror(err)), 1;
                // a few pieces per turn, so that every connection keeps moving
                for (int turn = 0; turn < 4 && c.sent < bytes; ++turn) {
                    const size_t at = size_t(c.sent % period_bytes);
                    size_t len_now = period_bytes - at;
                    if (len_now > bytes - c.sent)
                        len_now = size_t(bytes - c.sent);
                    const ssize_t w =
                        ::send(c.fd, reinterpret_cast<const char*>(c.data.data()) + at, len_now, MSG_NOSIGNAL);
                    if (w < 0) {
                        if (errno == EAGAIN || errno == EINTR)
                            break;
                        return std::perror("send"), 1;
                    }
                    c.sent += uint64_t(w);
                }
                if (c.sent == bytes) {
                    ::shutdown(c.fd, SHUT_WR);
                    c.sending = false;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.u32 = events[size_t(e)].data.u32;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            } else {
                char buf[64];
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;
                ::close(c.fd); // the receiver closed: its file is written
                --open;
            }
        }
    }
    const double t = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("%.6f\n", t);
    return 0;
}

int verify(const char* dir, unsigned n, uint64_t bytes)
{
    std::vector<std::string> files;
    if (DIR* d = ::opendir(dir)) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0)
                files.push_back(std::string(dir) + "/" + name);
        }
        ::closedir(d);
    }
    if (files.size() != n)
        return std::fprintf(stderr, "fanout: %zu stream files in %s, not %u\n", files.size(), dir, n), 1;
    std::vector<bool> seen(n);
    std::vector<uint32_t> buf(1 << 18);
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY);
        if (fd < 0)
            return std::perror(f.c_str()), 1;
        std::vector<uint32_t> want;
        uint64_t k = 0;
        for (;;) {
            const ssize_t r = ::read(fd, buf.data(), buf.size() * 4);
            if (r < 0)
                return std::perror(f.c_str()), 1;
            if (r == 0)
                break;
            if (r % 4 != 0)
                return std::fprintf(stderr, "fanout: %s: not whole words\n", f.c_str()), 1;
            for (size_t j = 0; j < size_t(r) / 4; ++j, ++k) {
                if (k == 0) {
                    const uint32_t id = buf[0] & 0x3FFF;
                    if (id >= n || seen[id] || buf[0] != stored(word(id, 0)))
                        return std::fprintf(stderr, "fanout: %s: no unused connection's data\n", f.c_str()), 1;
                    seen[id] = true;
                    want = period_of(id, true);
                }
                if (buf[j] != want[k % period])
                    return std::fprintf(stderr, "fanout: %s: wrong word at byte %llu\n", f.c_str(),
                                        static_cast<unsigned long long>(k * 4)),
                           1;
            }
        }
        ::close(fd);
        if (k * 4 != bytes)
            return std::fprintf(stderr, "fanout: %s: %llu bytes, not %llu\n", f.c_str(),
                                static_cast<unsigned long long>(k * 4), static_cast<unsigned long long>(bytes)),
                   1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc == 5 && std::strcmp(argv[1], "--verify") == 0;
    if (argc != 4 && !check) {
        std::fprintf(stderr, "usage: fanout PORT N BYTES | fanout --verify DIR N BYTES\n");
        return 2;
    }
    const unsigned n = unsigned(std::strtoul(argv[argc - 2], nullptr, 10));
    const uint64_t bytes = std::strtoull(argv[argc - 1], nullptr, 10);
    if (n == 0 || n > 8192 || bytes == 0 || bytes % 4 != 0) {
        std::fprintf(stderr, "fanout: 1 to 8192 connections, and whole words (BYTES a multiple of 4)\n");
        return 2;
    }
    return check ? verify(argv[2], n, bytes) : send_all(std::atoi(argv[1]), n, bytes);
}
