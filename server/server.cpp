// PC receiver: one child process per connection writes the stream, sign
// extended, into a new file named after the local time of the connection.
// Here are the sockets, the processes and the signals; what becomes of the
// bytes received is the Receiver's (receiver.hpp).
#include "cli/retention.hpp"
#include "recording/names.hpp"
#include "server/limits.hpp"
#include "server/receiver.hpp"
#include "server/stream_format.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What is written beside each stream file (SERVER_SIDECAR, SERVER_MINMAX).
server::Receiver::Files files;

// Who may send (SERVER_ALLOW; empty: everyone), the free-space floor for new
// connections (MIN_FREE), how many streams are stored at once
// (SERVER_MAX_STREAMS; 0: no limit), how long a connection may send nothing
// (SERVER_IDLE_SECONDS; 0: for ever), and how often the state of the disk
// and the streams is logged (SERVER_STATUS_SECONDS; 0: never).
server::AllowList allow;
// Unset: the smaller of default_floor_bytes and default_floor_percent of the
// file system, so that a small one is not closed to every stream.
std::optional<server::Floor> min_free;
constexpr uint64_t default_floor_bytes = uint64_t(256) << 20;
constexpr double default_floor_percent = 2;
long max_streams = 0;
long idle_seconds = 0;
// A long stream in parts (SPLIT_BYTES, SPLIT_SECONDS; 0: one file).
uint64_t split_bytes = 0;
long split_seconds = 0;
// Less than this makes a folder of tiny files, which no one asks for.
constexpr uint64_t split_least_bytes = 4096;
long status_seconds = 3600;
// The policy `wavetool prune` keeps the folder by (PRUNE_OPTIONS, from the
// settings file that the prune service reads too): the status line says when
// it starts deleting. Nothing of it is enforced here.
cli::Retention retention;

volatile std::sig_atomic_t child_ended = 0;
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
// The file is locked (flock) while it is written, which tells `wavetool
// prune` to leave it: a name pruned between its creation and the lock is
// given up for the next one.
int open_stream_file(const std::tm& t, std::string& name)
{
    for (unsigned n = 1;; ++n) {
        name = recording::file_name(t, n);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        struct stat st{};
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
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

int64_t ms_now()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a receive waits before a description that is due is written
// (the stream may go quiet just after it), and how soon a stop signal that
// came just before a receive is seen.
constexpr int rcv_wait_ms = 250;

// Receives the connection's stream into a new file beside which the receiver
// writes its description and summary; the exit status when the stream file
// cannot be created or written.
std::optional<int> write_file(int connection)
{
    watch_for_dead_peer(connection);
    timespec t0;
    ::clock_gettime(CLOCK_REALTIME, &t0);
    std::time_t now = t0.tv_sec;
    std::tm t = *std::localtime(&now);
    std::printf("[+] New incoming connection at %s\n", server::time_of_day(t).c_str());

    std::string filename;
    int fd = open_stream_file(t, filename);
    if (fd < 0) {
        // standard output as ever; standard error says which file and why
        const int e = errno;
        std::printf("[-] Error opening file");
        char cwd[PATH_MAX];
        const char* folder = ::getcwd(cwd, sizeof cwd) ? cwd : "the working folder";
        std::fprintf(stderr, "[-] Cannot create %s in %s: %s\n", filename.c_str(), folder, std::strerror(e));
        return 1;
    }
    // Each part is named after the local time at which it begins, as a
    // recording is, and created and locked as the first one was.
    server::Receiver::Split split;
    split.bytes = split_bytes;
    split.seconds = split_seconds;
    split.open_next = [](std::string& name) {
        std::time_t now = std::time(nullptr);
        std::tm tm = *std::localtime(&now);
        return open_stream_file(tm, name);
    };
    server::Receiver rx(fd, filename, t0, files, std::move(split));
    const timeval wait{0, rcv_wait_ms * 1000};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    int64_t drain_until = 0; // while stopping: until when queued data is read
    int64_t last_data = ms_now();
    bool any_data = false, idle = false;
    for (;;) {
        if (child_stop && !drain_until)
            drain_until = ms_now() + drain_ms;
        if (drain_until && ms_now() >= drain_until)
            break;
        ssize_t n = ::recv(connection, rx.space(), server::Receiver::space_len, drain_until ? MSG_DONTWAIT : 0);
        if (n == 0)
            break; // the peer closed: the stream is complete
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) { // quiet for rcv_wait_ms, or drained
                if (drain_until)
                    break;
                if (idle_seconds > 0 && ms_now() - last_data >= idle_seconds * 1000) {
                    idle = true;
                    break;
                }
                rx.quiet();
                continue;
            }
            break; // reset, dead peer (keepalive) or other error: keep what was written
        }
        any_data = true;
        last_data = ms_now();
        if (const auto st = rx.received(size_t(n)))
            return st;
        if (rx.refused() || rx.full())
            break;
    }
    filename = rx.name(); // the part being written when the stream ended
    if (idle && !any_data) {
        rx.discard();
        std::printf("[!] %s: nothing arrived for %ld s; connection closed, no files kept\n", filename.c_str(),
                    idle_seconds);
        return std::nullopt;
    }
    if (idle) {
        std::printf("[!] %s: nothing arrived for %ld s; connection closed, everything that arrived is stored\n",
                    filename.c_str(), idle_seconds);
        rx.cut("nothing arrived for " + std::to_string(idle_seconds) + " s (SERVER_IDLE_SECONDS)");
    }
    return rx.finish(drain_until != 0);
}

// SERVER_PORT, else the default; the exit status for a setting that is no port.
std::optional<int> listen_port(int& port)
{
    port = default_port;
    const char* s = std::getenv("SERVER_PORT");
    if (!s || !*s)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || *end || v < 1 || v > 65535) {
        std::fprintf(stderr, "[-] SERVER_PORT must be a port number from 1 to 65535, not '%s'\n", s);
        return 1;
    }
    port = int(v);
    return std::nullopt;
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

// Free and total bytes of the file system of the working folder, to an
// unprivileged writer (the receiver's user); false when unknown.
bool disk_space(uint64_t& free, uint64_t& total)
{
    struct statvfs v{};
    if (::statvfs(".", &v) != 0)
        return false;
    free = uint64_t(v.f_bavail) * v.f_frsize;
    total = uint64_t(v.f_blocks) * v.f_frsize;
    return true;
}

uint64_t floor_of(uint64_t total)
{
    if (min_free)
        return min_free->of(total);
    return std::min(default_floor_bytes, server::Floor{0, default_floor_percent}.of(total));
}

// The peers of the streams that our children store now.
std::map<pid_t, std::string> streams;

void reap()
{
    for (;;) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0)
            return;
        streams.erase(pid);
    }
}

// What the recordings in the folder take, and the time of the oldest stream
// file, as `wavetool prune` counts them: every regular file directly in the
// folder, and the modification time of the oldest recording. False when the
// folder cannot be read.
bool folder_usage(uint64_t& bytes, int64_t& oldest)
{
    DIR* d = ::opendir(".");
    if (!d)
        return false;
    bytes = 0;
    oldest = -1;
    while (const dirent* e = ::readdir(d)) {
        struct stat st{};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        bytes += uint64_t(st.st_size);
        if (recording::is_recording_name(e->d_name) && (oldest < 0 || st.st_mtim.tv_sec < oldest))
            oldest = st.st_mtim.tv_sec;
    }
    ::closedir(d);
    return true;
}

// When the retention policy starts deleting, at `rate` bytes a second: the
// rule that comes first, or why none is in sight. Reads the whole folder for
// --keep-size and --keep-days.
std::string retention_text(uint64_t free, uint64_t total, double rate)
{
    const std::string policy = "retention (" + retention.text + "): ";
    double soonest = -1;
    std::string which;
    auto sooner = [&](double secs, const char* rule) {
        if (secs >= 0 && (soonest < 0 || secs < soonest)) {
            soonest = secs;
            which = rule;
        }
    };
    auto at_rate = [&](double bytes_left) { return bytes_left <= 0 ? 0.0 : rate > 0 ? bytes_left / rate : -1.0; };
    if (retention.min_free.given)
        sooner(at_rate(double(free) - double(retention.min_free.of(total))), "--min-free");
    if (retention.keep_size.given || retention.keep_days >= 0) {
        uint64_t bytes = 0;
        int64_t oldest = -1;
        if (!folder_usage(bytes, oldest))
            return policy + "the folder cannot be read (" + std::strerror(errno) + ")";
        if (retention.keep_size.given)
            sooner(at_rate(double(retention.keep_size.of(total)) - double(bytes)), "--keep-size");
        if (retention.keep_days >= 0 && oldest >= 0)
            sooner(std::max(0.0, double(oldest) + double(retention.keep_days) * 86400.0 - double(std::time(nullptr))),
                   "--keep-days");
    }
    if (soonest < 0)
        return policy + "no deleting in sight";
    if (soonest == 0)
        return policy + which + " is reached: prune deletes at its next run";
    return policy + which + " is reached in about " + server::duration_text(soonest);
}

// The operator's view, once every status_seconds: free space, how long until
// the floor is reached and until the disk is full at the rate free space
// fell since the last report, when the retention policy starts deleting,
// and the boards streaming now.
struct Status {
    int64_t last_ms = 0;
    uint64_t last_free = 0;
    bool have_last = false;

    void sample()
    {
        uint64_t total = 0;
        have_last = disk_space(last_free, total);
        last_ms = ms_now();
    }
    void report()
    {
        uint64_t free = 0, total = 0;
        const int64_t now = ms_now();
        std::string text = "[+] Status: ";
        double rate = 0;
        const bool known = disk_space(free, total);
        if (!known) {
            text += "free space unknown (" + std::string(std::strerror(errno)) + ")";
            have_last = false;
        } else {
            const uint64_t floor = floor_of(total);
            text += server::size_text(free) + " free of " + server::size_text(total) + ", floor " +
                    server::size_text(floor) + "; ";
            const double secs = double(now - last_ms) / 1000;
            rate = have_last && secs > 0 ? (double(last_free) - double(free)) / secs : 0;
            if (free <= floor)
                text += "below the floor: new connections are closed";
            else if (rate > 0)
                text += "at " + server::size_text(uint64_t(rate)) + "/s the floor is reached in about " +
                        server::duration_text(double(free - floor) / rate) + ", the disk is full in about " +
                        server::duration_text(double(free) / rate);
            else
                text += "free space is not falling";
            last_free = free;
            have_last = true;
        }
        last_ms = now;
        std::string tail = "; streaming now: " + std::to_string(streams.size());
        std::string sep = " (";
        for (const auto& [pid, peer] : streams) {
            tail += sep + peer;
            sep = ", ";
        }
        if (!streams.empty())
            tail += ")";
        if (!known || !retention.any()) {
            std::puts((text + tail).c_str());
            return;
        }
        if (!retention.keep_size.given && retention.keep_days < 0) {
            std::puts((text + "; " + retention_text(free, total, rate) + tail).c_str());
            return;
        }
        // Reading a folder of many files takes time that connections
        // arriving meanwhile must not wait for: a child of ours reads it
        // and writes the line.
        std::fflush(stdout);
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::puts((text + "; " + retention_text(free, total, rate) + tail).c_str());
            std::fflush(stdout);
            ::_exit(0);
        }
        if (pid < 0)
            std::puts((text + "; retention: not read (" + std::strerror(errno) + ")" + tail).c_str());
    }
};

// Whether a new connection may be stored; when not, says why in one line.
bool admit(const sockaddr* peer, socklen_t len)
{
    const std::string who = server::peer_text(peer, len);
    if (!allow.empty() && !allow.allows(peer, len)) {
        std::printf("[!] Refused a connection from %s: not in SERVER_ALLOW; no files made\n", who.c_str());
        return false;
    }
    if (max_streams > 0 && long(streams.size()) >= max_streams) {
        std::printf("[!] Refused a connection from %s: %ld streams are stored already (SERVER_MAX_STREAMS); no "
                    "files made\n",
                    who.c_str(), max_streams);
        return false;
    }
    uint64_t free = 0, total = 0;
    if (disk_space(free, total)) {
        const uint64_t floor = floor_of(total);
        if (free < floor || free == 0) {
            std::printf("[!] Refused a connection from %s: disk full, %s free is below the floor of %s (MIN_FREE); "
                        "no files made\n",
                        who.c_str(), server::size_text(free).c_str(), server::size_text(floor).c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// A file beside the stream file that a setting turns off: unset, empty or 1
// writes it, 0 does not, anything else ends the program (the exit status).
// SERVER_SIDECAR=0: no NAME.sigmf-meta; SERVER_MINMAX=0: no NAME.minmax; both:
// the directory exactly as before.
std::optional<int> file_setting(const char* var, bool& on)
{
    const char* s = std::getenv(var);
    on = !s || !*s || !std::strcmp(s, "1");
    if (on || !std::strcmp(s, "0"))
        return std::nullopt;
    std::fprintf(stderr, "[-] %s must be 0 or 1, not '%s'\n", var, s);
    return 1;
}

// A count setting: unset or empty leaves `v` as it is; else a whole number
// from 0 to `most`, or the exit status.
std::optional<int> count_setting(const char* var, long most, long& v)
{
    const char* s = std::getenv(var);
    if (!s || !*s)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(s, &end, 10);
    if (errno || *end || x < 0 || x > most || *s < '0' || *s > '9') {
        std::fprintf(stderr, "[-] %s must be a whole number from 0 to %ld, not '%s'\n", var, most, s);
        return 1;
    }
    v = x;
    return std::nullopt;
}

std::optional<int> limit_settings()
{
    if (const char* s = std::getenv("SERVER_ALLOW"); s && *s) {
        const std::string err = allow.parse(s);
        if (!err.empty()) {
            std::fprintf(stderr, "[-] SERVER_ALLOW must list addresses and ranges (192.168.1.0/24), not '%s': %s\n", s,
                         err.c_str());
            return 1;
        }
    }
    if (const char* s = std::getenv("MIN_FREE"); s && *s) {
        min_free = server::parse_floor(s);
        if (!min_free) {
            std::fprintf(stderr, "[-] MIN_FREE must be a size (300M, 2G, 0) or a share of the disk (5%%), not '%s'\n",
                         s);
            return 1;
        }
    }
    if (const char* s = std::getenv("PRUNE_OPTIONS"); s && *s) {
        // the prune service's to refuse; here only the status line needs it
        if (const std::string err = cli::parse_retention(s, retention); !err.empty())
            std::fprintf(stderr, "[-] PRUNE_OPTIONS: %s; the status line leaves the retention out\n", err.c_str());
    }
    if (const auto st = count_setting("SERVER_MAX_STREAMS", 1000000, max_streams))
        return st;
    if (const auto st = count_setting("SERVER_IDLE_SECONDS", 100000000, idle_seconds))
        return st;
    if (const auto st = count_setting("SPLIT_SECONDS", 100000000, split_seconds))
        return st;
    if (const char* s = std::getenv("SPLIT_BYTES"); s && *s) {
        const auto f = server::parse_floor(s);
        if (!f || f->percent >= 0 || (f->bytes > 0 && f->bytes < split_least_bytes)) {
            std::fprintf(stderr, "[-] SPLIT_BYTES must be a size of at least 4K (512M, 2G) or 0, not '%s'\n", s);
            return 1;
        }
        split_bytes = f->bytes;
    }
    return count_setting("SERVER_STATUS_SECONDS", 100000000, status_seconds);
}

// The accept loop: a child process for each connection, for as long as we
// run. Only a child returns, with its exit status.
int serve(int sockfd)
{
    // Finished children are reaped as they end (a handler that only wakes
    // the wait), so that we know how many streams are stored and from where.
    struct sigaction sa{};
    sa.sa_handler = [](int) { child_ended = 1; };
    sa.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);

    // A stop signal ends us as ever (their default action), but only while
    // we wait for a connection: one that came between accept() and fork()
    // would reset the connection in hand, and one that came before a new
    // child's handler is in place would end that child before it stored
    // anything. So they are blocked except in the wait, and the wait does not
    // block in accept(): the socket is non-blocking (as a service manager may
    // hand it over anyway), and a connection gone between the wait and the
    // accept sends us back to the wait. SIGCHLD is let in only there too.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGCHLD);
    ::fcntl(sockfd, F_SETFL, ::fcntl(sockfd, F_GETFL) | O_NONBLOCK);

    Status status;
    status.sample();
    sockaddr_storage new_addr{};
    socklen_t addr_size = sizeof new_addr;
    for (;;) {
        reap();
        timespec tick{};
        const timespec* wait = nullptr;
        if (status_seconds > 0) {
            const int64_t due = status.last_ms + int64_t(status_seconds) * 1000, left = due - ms_now();
            if (left <= 0) {
                status.report();
                continue;
            }
            tick.tv_sec = left / 1000;
            tick.tv_nsec = long(left % 1000) * 1000000;
            wait = &tick;
        }
        pollfd w{sockfd, POLLIN, 0};
        const int r = ::ppoll(&w, 1, wait, &waiting);
        if (r < 0 && errno != EINTR) {
            std::perror("[-] Error in accept");
            ::usleep(100000);
            continue;
        }
        if (r <= 0)
            continue;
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
        const auto* peer = reinterpret_cast<const sockaddr*>(&new_addr);
        if (!admit(peer, addr_size)) {
            ::close(connection);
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
            const auto st = write_file(connection);
            ::close(connection);
            return st.value_or(0);
        }
        if (pid < 0)
            std::perror("[-] Error in fork");
        else
            streams[pid] = server::peer_text(peer, addr_size);
        ::close(connection);
    }
}

// The listening socket that a service manager opened and handed over
// (LISTEN_PID is ours, LISTEN_FDS=1: descriptor 3), so that connections that
// arrive while we restart wait in its queue for the next of us; -1 when
// there is none, and we bind as ever. The variables are removed so that no
// child takes them for its own. The exit status when what was handed over is
// not one listening socket.
std::optional<int> inherited_listener(int& sockfd)
{
    sockfd = -1;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long owner = std::strtoll(pid, &end, 10);
    if (errno || *end || owner != ::getpid())
        return std::nullopt; // meant for another process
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
        return 1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockfd = fd;
    return std::nullopt;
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
    int port = 0;
    if (const auto st = listen_port(port))
        return *st;
    if (const auto st = file_setting("SERVER_SIDECAR", files.sidecar))
        return *st;
    if (const auto st = file_setting("SERVER_MINMAX", files.minmax))
        return *st;
    if (const auto st = limit_settings())
        return *st;

    int sockfd = -1;
    if (const auto st = inherited_listener(sockfd))
        return *st;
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
