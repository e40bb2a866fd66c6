// PC receiver: one child process per connection writes the stream, sign
// extended, into a new file named after the local time of the connection.
#include "recording/files.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_writer.hpp"
#include "server/frames.hpp"
#include "server/stream_format.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t buffer_len = 1048576;
// Spare bytes in front: the first bytes of a stream wait there until it is
// known to be raw or framed, and an incomplete word of a framed stream for
// the rest of it.
constexpr size_t spare = 8;
uint8_t buffer[spare + buffer_len];
bool sidecar_on = true;
bool minmax_on = true;
// A child asked to stop (SIGTERM, SIGINT) stores what has arrived, finishes
// the stream's files and exits.
volatile std::sig_atomic_t child_stop = 0;
// How long a stopping child goes on reading what is already queued on its
// connection: what the board sent before the stop is stored, and the child
// still ends within a second whatever the board goes on sending.
constexpr int64_t drain_ms = 300;

constexpr const char* ip = "0.0.0.0";
constexpr int default_port = 6000;

// Creates the stream file without ever replacing an existing one: a name that
// is taken (two connections in one second, a clock set back) gets -2, -3, ...
int open_stream_file(const std::tm& t, std::string& name)
{
    for (unsigned n = 1;; ++n) {
        name = recording::file_name(t, n);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
}

// The board only sends and we only receive, so when a board loses power or
// its cable mid-stream nothing of ours is waiting for an acknowledgement and
// recv() would wait for ever on a connection whose other end is gone.
// Keepalive probes a peer that has been silent for keepalive_idle seconds,
// every keepalive_interval seconds, and gives up after keepalive_count
// unanswered probes: recv() then fails (ETIMEDOUT, or the ICMP error the
// probes met) and the stream ends as it does on a reset, its file kept.
// A dead board is thus noticed 30 + 6 x 5 = 60 s after its last segment. A
// live one never is: probes start only after 30 s of silence, never while a
// stream flows, and the board's kernel answers them even while wavepump has
// nothing to send. Six probes 5 s apart ride out up to half a minute of lost
// packets (a switch restarting) before a live board would be given up.
// TCP_USER_TIMEOUT is left alone: it bounds unacknowledged data we send, and
// we send none; with keepalive on it would only replace keepalive_count as the
// rule for giving up.
constexpr int keepalive_idle = 30;
constexpr int keepalive_interval = 5;
constexpr int keepalive_count = 6;

// On the accepted connection only: the listening socket keeps the defaults.
// A connection whose probes cannot be set is still received.
void watch_for_dead_peer(int connection)
{
    const int on = 1;
    if (::setsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle, sizeof keepalive_idle) != 0 ||
        ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_interval, sizeof keepalive_interval) != 0 ||
        ::setsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_count, sizeof keepalive_count) != 0)
        std::perror("[-] Error setting keepalive");
}

// A framed stream opens with a start frame: its header, then the magic. Any
// other stream is stored raw, byte for byte as ever; a raw sample word never
// has bit 31 set, and other data matches these 8 bytes by chance only once in
// 2^56 streams.
bool opens_framed(const uint8_t* p)
{
    uint32_t w[2];
    std::memcpy(w, p, 8);
    return (w[0] & ~wire::len_mask) == wire::header(wire::start, 0) && wire::len_of(w[0]) >= wire::start_words &&
           wire::len_of(w[0]) <= wire::max_event_len && w[1] == wire::magic;
}

int64_t ms_now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How often the sidecar is rewritten while the stream runs: after events at
// most every event_gap_ms (a viewer sees a loss within a second however many
// come), for data alone every data_gap_ms; and never more often than makes
// the rewrites take a tenth of the child's time, however large the sidecar.
// A description that is due is written within rcv_wait_ms even when the
// stream then goes quiet. The first description (at the accept) and the last
// (complete) are always written.
constexpr int64_t event_gap_ms = 250;
constexpr int64_t data_gap_ms = 1000;
constexpr int64_t cost_factor = 10;
constexpr int rcv_wait_ms = 250;

using Summary = std::unique_ptr<recording::MinMaxWriter>;

// The summary is a help for viewers, never a condition of the recording: when
// it cannot be written it is said once and given up for this connection, and
// the file keeps the records it has, which stay true of the data.
void drop_summary(Summary& summary)
{
    std::perror(("[-] Error writing " + summary->name()).c_str());
    summary.reset();
}

// Sign-extends and appends a piece of samples; a failed write ends the child.
// Direct system writes: what was received is in the file even if this child
// is killed a moment later. The summary gets the piece after the stream file
// has it, so it never describes samples that the file does not hold yet.
void append(int fd, uint8_t* p, size_t n, uint64_t& offset, Summary& summary)
{
    stream::sign_extend(p, n, offset);
    if (!recording::write_all(fd, p, n)) {
        std::perror("[-] Error writing file");
        std::exit(1);
    }
    offset += uint64_t(n);
    if (summary && !summary->append(p, n))
        drop_summary(summary);
}

// The stream is raw sample words unless it opens with a start frame: then it
// is framed, and only the samples of its sample frames go into the file.
// Progress messages are best-effort: SIGPIPE is ignored, so a log that was
// closed (server | head) makes a printf fail with EPIPE, and stdio drops what
// it could not write instead of keeping it for a later flush, so exit() has
// nothing left to write either. Nothing here depends on a message having been
// written.
void write_file(int connection)
{
    watch_for_dead_peer(connection);
    timespec t0;
    ::clock_gettime(CLOCK_REALTIME, &t0);
    std::time_t now = t0.tv_sec;
    std::tm t = *std::localtime(&now);
    std::printf("[+] New incoming connection at %s\n", stream::time_of_day(t).c_str());

    std::string filename;
    int fd = open_stream_file(t, filename);
    if (fd < 0) {
        // standard output as ever; standard error says which file and why
        const int e = errno;
        std::printf("[-] Error opening file");
        char cwd[PATH_MAX];
        const char* folder = ::getcwd(cwd, sizeof cwd) ? cwd : "the working folder";
        std::fprintf(stderr, "[-] Cannot create %s in %s: %s\n", filename.c_str(), folder, std::strerror(e));
        std::exit(1);
    }
    // The description is a help for readers, never a condition of the
    // recording: when it cannot be written it is said once and given up for
    // this connection, and no temporary file is left behind.
    std::unique_ptr<recording::Sidecar> meta;
    if (sidecar_on)
        meta = std::make_unique<recording::Sidecar>(filename, t0);
    int64_t described = ms_now(), cost = 0;
    uint64_t described_bytes = 0;
    bool pending = false; // events not yet described
    auto describe = [&](uint64_t bytes) {
        if (!meta)
            return;
        const int64_t before = ms_now();
        if (!meta->write(bytes)) {
            std::perror(("[-] Error writing " + meta->failed_name()).c_str());
            meta.reset();
            return;
        }
        described = ms_now();
        cost = described - before;
        described_bytes = bytes;
        pending = false;
    };
    auto describe_if_due = [&](uint64_t bytes) {
        if (!meta)
            return;
        const int64_t since = ms_now() - described, least = cost_factor * cost;
        if ((pending && since >= std::max(event_gap_ms, least)) ||
            (bytes != described_bytes && since >= std::max(data_gap_ms, least)))
            describe(bytes);
    };
    describe(0); // a reader finds the recording described from its first moment
    // Also how soon a stop signal that came just before a receive is seen.
    const timeval wait{0, rcv_wait_ms * 1000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Summary summary;
    if (minmax_on) {
        summary = std::make_unique<recording::MinMaxWriter>(filename);
        if (!summary->open())
            drop_summary(summary);
    }

    enum class Mode { unknown, raw, framed } mode = Mode::unknown;
    stream::FrameDecoder frames;
    uint8_t* const in = buffer + spare;
    size_t carry = 0; // bytes waiting right before `in`
    uint64_t offset = 0;
    int64_t drain_until = 0; // while stopping: until when queued data is read
    for (;;) {
        if (child_stop && !drain_until)
            drain_until = ms_now() + drain_ms;
        if (drain_until && ms_now() >= drain_until)
            break;
        ssize_t n = ::recv(connection, in, buffer_len, drain_until ? MSG_DONTWAIT : 0);
        if (n == 0)
            break; // the peer closed: the stream is complete
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) { // quiet for rcv_wait_ms, or drained
                if (drain_until)
                    break;
                describe_if_due(offset);
                continue;
            }
            break; // reset, dead peer (keepalive) or other error: keep what was written
        }
        uint8_t* p = in - carry;
        const size_t len = carry + size_t(n);
        carry = 0;
        if (mode == Mode::unknown) {
            if (len < 8) {
                std::memmove(in - len, p, len);
                carry = len;
                continue;
            }
            mode = opens_framed(p) ? Mode::framed : Mode::raw;
        }
        bool events = false;
        if (mode == Mode::raw) {
            append(fd, p, len, offset, summary);
        } else {
            const size_t out = frames.decode(p, len);
            const uint64_t before = offset;
            append(fd, p, out, offset, summary);
            for (const auto& e : frames.events()) {
                const uint64_t pos = (before + e.out_at) / 4;
                events = true;
                if (!meta)
                    continue;
                if (e.kind == stream::Event::start)
                    meta->framed(e.start_ev);
                else if (e.kind == stream::Event::loss)
                    meta->loss(pos, e.loss_ev);
                else if (e.kind == stream::Event::dec)
                    meta->dec_change(pos, e.dec_ev);
                else
                    meta->end(e.end_ev);
            }
            if (frames.failed())
                break;
            carry = len % 4;
            std::memmove(in - carry, p + len - carry, carry);
        }
        pending = pending || events;
        describe_if_due(offset);
    }
    if (mode != Mode::framed && carry) {
        append(fd, in - carry, carry, offset, summary); // fewer than 8 bytes in all: raw
    } else if (mode == Mode::framed && !frames.failed()) {
        if (frames.in_samples() && carry)
            append(fd, in - carry, carry, offset, summary); // the stream broke inside a word
        if (!drain_until)                                   // a stream we cut is not at fault for ending mid-frame
            frames.finish(carry);
    }
    if (drain_until) {
        std::printf("[!] %s: stopped by a signal; everything that arrived is stored\n", filename.c_str());
        if (meta)
            meta->stopped("the receiver was stopped (SIGTERM or SIGINT) while the stream ran");
    }
    if (frames.failed()) {
        std::printf("[-] %s: bad framed stream at byte %llu: %s; nothing after it is stored\n", filename.c_str(),
                    (unsigned long long)frames.error_at(), frames.error().c_str());
        if (meta)
            meta->refused(frames.error(), frames.error_at());
    }
    if (::close(fd) != 0) {
        std::perror("[-] Error writing file");
        std::exit(1);
    }
    // Every record is written by now (the last partial bucket has none); the
    // summary's time of last writing is set after the stream file's, so a
    // reader does not take it for one left behind by an earlier recording.
    if (summary && !summary->finish())
        drop_summary(summary);
    summary.reset();
    if (meta) {
        meta->complete();
        describe(offset);
    }
    std::printf("[+] File Written: %s\n", filename.c_str());
}

int listen_port()
{
    const char* s = std::getenv("SERVER_PORT");
    if (!s || !*s)
        return default_port;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || *end || v < 1 || v > 65535) {
        std::fprintf(stderr, "[-] SERVER_PORT must be a port number from 1 to 65535, not '%s'\n", s);
        std::exit(1);
    }
    return int(v);
}

// Errors that belong to the connection being accepted, not to the listener.
bool retry_at_once(int e)
{
    switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

// A file beside the stream file that a setting turns off: unset, empty or 1
// writes it, 0 does not, anything else ends the program.
// SERVER_SIDECAR=0: no NAME.sigmf-meta; SERVER_MINMAX=0: no NAME.minmax; both:
// the directory exactly as before.
bool file_setting(const char* var)
{
    const char* s = std::getenv(var);
    if (!s || !*s || !std::strcmp(s, "1"))
        return true;
    if (!std::strcmp(s, "0"))
        return false;
    std::fprintf(stderr, "[-] %s must be 0 or 1, not '%s'\n", var, s);
    std::exit(1);
}

// The accept loop: a child process for each connection, for as long as we run.
int serve(int sockfd)
{
    // Finished children are reaped by the kernel: no zombies, no handler.
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);

    // A stop signal ends us as ever (their default action), but only while
    // we wait for a connection: one that came between accept() and fork()
    // would reset the connection in hand, and one that came before a new
    // child's handler is in place would end that child before it stored
    // anything. So they are blocked except in the wait, and the wait does not
    // block in accept(): the socket is non-blocking (as a service manager may
    // hand it over anyway), and a connection gone between the wait and the
    // accept sends us back to the wait.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    ::fcntl(sockfd, F_SETFL, ::fcntl(sockfd, F_GETFL) | O_NONBLOCK);

    sockaddr_in new_addr{};
    socklen_t addr_size = sizeof new_addr;
    for (;;) {
        pollfd w{sockfd, POLLIN, 0};
        if (::ppoll(&w, 1, nullptr, &waiting) < 0 && errno != EINTR) {
            std::perror("[-] Error in accept");
            ::usleep(100000);
            continue;
        }
        addr_size = sizeof new_addr;
        int connection = ::accept(sockfd, reinterpret_cast<sockaddr*>(&new_addr), &addr_size);
        if (connection < 0) {
            const int e = errno;
            if (retry_at_once(e))
                continue;
            // Out of descriptors, buffers or memory (or a listener fault): say
            // so and let resources come free instead of spinning.
            errno = e;
            std::perror("[-] Error in accept");
            ::usleep(100000);
            continue;
        }
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGCHLD, &dfl, nullptr);
            // without SA_RESTART: a receive that waits returns at once
            struct sigaction stop{};
            stop.sa_handler = [](int) { child_stop = 1; };
            sigemptyset(&stop.sa_mask);
            ::sigaction(SIGTERM, &stop, nullptr);
            ::sigaction(SIGINT, &stop, nullptr);
            ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
            ::close(sockfd);
            write_file(connection);
            ::close(connection);
            std::exit(0);
        }
        if (pid < 0)
            std::perror("[-] Error in fork");
        ::close(connection);
    }
}

// The listening socket that a service manager opened and handed over
// (LISTEN_PID is ours, LISTEN_FDS=1: descriptor 3), so that connections that
// arrive while we restart wait in its queue for the next of us; -1 when
// there is none, and we bind as ever. The variables are removed so that no
// child takes them for its own.
int inherited_listener()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds)
        return -1;
    char* end = nullptr;
    errno = 0;
    const long long owner = std::strtoll(pid, &end, 10);
    if (errno || *end || owner != ::getpid())
        return -1; // meant for another process
    const std::string count = fds;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    constexpr int fd = 3; // the first descriptor handed over
    int listening = 0, type = 0;
    socklen_t len = sizeof listening, tlen = sizeof type;
    if (count != "1" || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) {
        std::fprintf(stderr, "[-] LISTEN_FDS=%s: expected one listening TCP socket as descriptor 3\n", count.c_str());
        std::exit(1);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

int main()
{
    // Line-buffered progress even into a file or pipe, and flushed before each
    // fork, so that no child inherits and repeats a pending message.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader of our output that went away must not end us, nor a child at
    // its next message before it has stored its stream. Inherited by every
    // child; we never send on a connection, so no socket relies on SIGPIPE.
    struct sigaction pipe_sa{};
    pipe_sa.sa_handler = SIG_IGN;
    sigemptyset(&pipe_sa.sa_mask);
    ::sigaction(SIGPIPE, &pipe_sa, nullptr);
    const int port = listen_port();
    sidecar_on = file_setting("SERVER_SIDECAR");
    minmax_on = file_setting("SERVER_MINMAX");

    int sockfd = inherited_listener();
    if (sockfd >= 0) {
        std::puts("[+] Listening on the socket handed over by the service manager.");
        std::puts("[+] Listening....");
        return serve(sockfd);
    }
    sockfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sockfd < 0) {
        std::perror("[-] Error in socket");
        return 1;
    }
    std::puts("[+] Server socket created successfully.");

    sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_port = htons(uint16_t(port));
    server_addr.sin_addr.s_addr = inet_addr(ip);
    if (::bind(sockfd, reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr) < 0) {
        std::perror("[-] Error in bind");
        return 1;
    }
    std::puts("[+] Binding successfull.");
    // Several boards started at once connect in the same few milliseconds; the
    // kernel queues finished handshakes only up to the backlog and beyond it
    // drops them silently (with SYN cookies the board even believes it is
    // connected), so streams were lost with a backlog of 10. SOMAXCONN asks
    // for the most; the kernel caps it at net.core.somaxconn.
    if (::listen(sockfd, SOMAXCONN) != 0) {
        std::perror("[-] Error in listening");
        return 1;
    }
    std::puts("[+] Listening....");

    return serve(sockfd);
}
