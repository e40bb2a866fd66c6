// waveview: the recordings of a folder in a browser, while they are written.
#include "cli/cli.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/clock.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/status.hpp"
#include "waveview/http/access.hpp"
#include "waveview/http/api.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using wv::mono_now;

// Written only by the signal handler. The scan thread polls it every 50 ms to stop the catalog and
// the server, and main reads it at the end to tell a stop that was asked for from a failed listen.
volatile std::sig_atomic_t stop_signal = 0;

// The handler only sets the flag, and the scan thread does the work of stopping, outside the
// handler.
void on_signal(int) { stop_signal = 1; }

// Filled by parse from the command line and the environment, then read by main before it serves.
struct Config {
    int port = 8080;
    std::string bind = "127.0.0.1";
    std::string dir = ".";
    std::string token_file; // none: open to all who reach the address
    // Together with token_file, this makes the token and exits before DIR is even opened.
    bool make_token = false;
    // parse fills in only allowed_hosts here. main adds token, token_file and status before
    // install_api takes these options.
    wv::ApiOptions api;
    cli::Retention retention;
};

// Followers asked for this recently are kept up to date in the background,
// looked at every follow_period seconds.
constexpr double follow_for = 10.0;
// Used three ways: as the sleep of follow_loop when nothing moved, as the time budget each advance
// gets, and as how recent a request's look must be for a caught-up follower to be skipped.
constexpr double follow_period = 0.05;

// Prints the help text. parse sends it to stdout for --help.
void usage(FILE* f)
{
    std::fprintf(f, "Usage: waveview [--port N] [--bind ADDR] [DIR] [--allow-host NAME]... [--token-file FILE]\n"
                    "                [--retention OPTIONS]\n"
                    "       waveview --make-token --token-file FILE\n"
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
                    "  --allow-host NAME\n"
                    "               also answer requests made to the name NAME (one by which the\n"
                    "               viewer is reached over the network; repeatable). Without it,\n"
                    "               only requests whose Host is an IP address or localhost are\n"
                    "               answered (others get 421), so that a web page of another site\n"
                    "               cannot read the recordings through a name of its own that\n"
                    "               leads to this machine (DNS rebinding)\n"
                    "  --token-file FILE\n"
                    "               show the recordings only to those who may read FILE, which\n"
                    "               holds a token (made when there is no FILE: 64 random hex\n"
                    "               digits, mode 0640 in the group of FILE's folder). Open the\n"
                    "               page once as http://ADDR:PORT/?token=TOKEN: the browser keeps it\n"
                    "               in a cookie (HttpOnly, SameSite=Strict); other clients send\n"
                    "               'Authorization: Bearer TOKEN'. Without it every request gets\n"
                    "               401, but for the page itself. Default: WAVEVIEW_TOKEN_FILE\n"
                    "               from the environment; neither: no token asked\n"
                    "  --retention OPTIONS\n"
                    "               the options of wavetool prune that DIR is kept by (the\n"
                    "               receiver's PRUNE_OPTIONS, as one word: --keep-days N,\n"
                    "               --keep-size SIZE, --min-free SIZE): /api/status then also\n"
                    "               says how long until they start deleting\n"
                    "  --make-token make FILE when there is none, and exit\n"
                    "  --help       this text\n"
                    "\n"
                    "Once ready it prints 'waveview: serving DIR at http://ADDR:PORT/'; open that\n"
                    "address in a browser. It stops on SIGINT or SIGTERM (Ctrl-C).\n"
                    "\n"
                    "JSON API (the page's own):\n"
                    "  GET /api/recordings   the recordings, newest first\n"
                    "  GET /api/envelope?name=NAME&from=X&to=Y&points=N\n"
                    "                        min/max of each channel per point over [X, Y), in\n"
                    "                        the stream's seconds when the sample rate is known,\n"
                    "                        else in samples;\n"
                    "                        negative values count back from the end\n"
                    "  POST /api/envelopes   [{\"name\": NAME, \"from\": X, \"to\": Y, \"points\": N}, ...]\n"
                    "                        up to 64 envelopes in one request: {\"envelopes\": [...]},\n"
                    "                        each as the GET replies it, or {\"name\", \"status\",\n"
                    "                        \"error\"} for one that the GET refuses\n"
                    "  GET /api/events       Server-Sent Events: the recordings again on each change;\n"
                    "                        with ?changes=1 only the recordings that changed\n"
                    "                        (event: changes), as the page asks; event: captures\n"
                    "                        when the capture files changed\n"
                    "  GET /api/status       free space of DIR's file system, the rate at which the\n"
                    "                        recordings being written grow, the time until the disk\n"
                    "                        is full (and until --retention deletes) at that rate,\n"
                    "                        and the recordings being written; null where unknown\n"
                    "  GET /api/samples?name=NAME&from=S&to=E\n"
                    "                        the codes of samples [S, E) (sample indices in the\n"
                    "                        file; defaults 0 and the end), 65536 at most (400 beyond)\n"
                    "  GET /api/stats?name=NAME&from=S&to=E\n"
                    "                        min, max, peak-to-peak, mean, RMS and dominant\n"
                    "                        frequency of each channel over [S, E); mean and RMS of\n"
                    "                        262144 samples spread over a longer window\n"
                    "  GET /api/spectrum?name=NAME&from=S&to=E&nfft=N\n"
                    "                        Welch's density of each channel over [S, E) in dB\n"
                    "                        (0 dB: 8192^2 codes^2/Hz), N a power of two from 16\n"
                    "                        to 65536 (default 4096); the segments of a long\n"
                    "                        window spread over it, 1048576 samples at most; a\n"
                    "                        window cut by losses taken on its unbroken runs\n"
                    "  GET /api/timeline?name=NAME&from=S&to=E\n"
                    "                        the time of the samples of [S, E): the spans of the\n"
                    "                        stream's segments, lost samples counted\n"
                    "  GET /api/locate?t=YYYY-MM-DDTHH:MM:SSZ\n"
                    "                        the recording that holds a moment (UTC), and the\n"
                    "                        sample taken then, by its segments' datetimes\n"
                    "  GET /api/wallclock?name=NAME   the datetimes of a recording's segments\n"
                    "  GET /api/captures     the capture files (shotgrab's records), described or\n"
                    "                        with what is missing\n"
                    "  GET /api/capture?name=NAME&record=K\n"
                    "                        one record's samples and their places from the trigger\n"
                    "  GET /api/capture_spectrum?name=NAME&record=K&nfft=N\n"
                    "                        Welch's density of a record's written samples in dB\n"
                    "  Every window may be asked as from_sample=/to_sample= (sample indices in the\n"
                    "  file) or from_s=/to_s= (seconds of the stream's time) instead; every time in\n"
                    "  a reply is the stream's time (see docs/waveview.md)\n"
                    "\n"
                    "Limits: a POST body of more than 1 MiB gets 413, and one batch asks for at most\n"
                    "64 envelopes and 524288 points in all (400 beyond; 100000 at most in each). A\n"
                    "request may send 64 KiB of request line and headers, then 2 MiB of body (chunked\n"
                    "framing included), the request line and headers within 5 s and all of it within\n"
                    "20 s; past any of these it is answered as far as it was read and its connection\n"
                    "closed. Only POST /api/envelopes takes a body.\n"
                    "At most 512 event streams are open at once (503 beyond). One address holds at\n"
                    "most a fair share of the other connections (576 divided by the addresses\n"
                    "connected, plus one; 16 at least): a connection past it gets 429 with\n"
                    "Retry-After. Spectra and statistics of windows longer than 65536 samples are\n"
                    "computed on a few threads of lower priority, the addresses taking turns; one\n"
                    "that asks for more than two at once waits, and after 2 s gets 429.\n");
}

// A name as --allow-host takes it: what a Host header carries before its port.
bool host_name(const std::string& s)
{
    // Allows 1 to 253 characters, each an ASCII letter, a digit, '-', '.' or '_'. The cast keeps
    // isalnum defined for bytes above 127. "viewer.lan" passes; "viewer.lan:8080" fails on the
    // ':'.
    return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_';
    });
}

using cli::fail;

// Nothing to go on, else the exit status.
std::optional<int> parse(int argc, char** argv, Config& c)
{
    // The enumerators follow the order of opts, and the switch below compares a.id against them.
    enum { help, port, bind, allow_host, token_file, make_token, retention };
    static constexpr cli::Opt opts[] = {
        {"help", false, 'h'}, {"port", true},        {"bind", true},      {"allow-host", true},
        {"token-file", true}, {"make-token", false}, {"retention", true},
    };
    // A second folder operand is refused rather than replacing the first.
    bool have_dir = false;
    // Abbreviations are turned off, so each long option has to be written out in full.
    cli::Parser p(argc, argv, opts, {.abbreviations = false, .joined = true});
    for (cli::Arg a; p.next(a);) {
        // Mistakes on the command line exit with status 2. Failures once running exit with 1, in
        // main.
        if (a.what == cli::Kind::missing_value)
            return fail(std::string(a.word) + " needs a value (see --help)", 2);
        if (a.what == cli::Kind::operand) {
            if (have_dir)
                return fail("more than one folder given (see --help)", 2);
            c.dir = a.value;
            have_dir = true;
            continue;
        }
        if (a.what != cli::Kind::option)
            return fail(std::string("unknown option ") + a.word + " (see --help)", 2);
        // An option without a value leaves a.value null, and it becomes an empty string here.
        std::string v = a.value ? a.value : "";
        switch (a.id) {
        case help:
            usage(stdout);
            return 0;
        case allow_host:
            if (!host_name(v))
                return fail("--allow-host: not a host name: '" + v + "' (letters, digits, '-', '.', '_')", 2);
            // Kept in lower case, because host names do not depend on case.
            for (char& ch : v)
                ch = char(std::tolower(static_cast<unsigned char>(ch)));
            c.api.allowed_hosts.push_back(v);
            break;
        case token_file:
            if (v.empty())
                return fail("--token-file needs a file name (see --help)", 2);
            c.token_file = v;
            break;
        case make_token:
            c.make_token = true;
            break;
        case retention:
            // parse_retention reports a problem as text and returns an empty string when it
            // accepts the options.
            if (const std::string err = cli::parse_retention(v, c.retention); !err.empty())
                return fail("--retention: " + err + " (see --help)", 2);
            break;
        case bind:
            if (v.empty())
                return fail("--bind needs an address (see --help)", 2);
            c.bind = v;
            break;
        case port: {
            char* end = nullptr;
            errno = 0;
            // "" is caught by v.empty(), "80x" by *end, a number too large for long by errno
            // (ERANGE), and "-1" by n < 0. "0" is accepted and later means any free port.
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || errno || n < 0 || n > 65535)
                return fail("--port: not a port number: '" + v + "' (0..65535)", 2);
            c.port = int(n);
            break;
        }
        }
    }
    // The variable is only a default, so --token-file wins. An empty variable counts as unset.
    if (c.token_file.empty())
        if (const char* e = std::getenv("WAVEVIEW_TOKEN_FILE"); e && *e)
            c.token_file = e;
    if (c.make_token && c.token_file.empty())
        return fail("--make-token needs --token-file FILE (see --help)", 2);
    // nullopt means go on and serve. A value is the exit status main returns at once, 0 after
    // --help.
    return std::nullopt;
}

// Keeps the followers of the recordings being looked at up to date, so that a
// request finds little left to read, and closes the files of the others. It
// looks every 50 ms: a page asks for a live recording on every change the
// folder scan sees (20 times a second) and its request reads the rest, so
// looking more often costs two lookups per recording each time and saves
// nothing (measured with bench/waveview.py).
void follow_loop(wv::Catalog& cat, wv::Followers& fl)
{
    // Runs until the catalog is stopping. main calls cat.stop() after listening ends, so this loop
    // returns before follow.join().
    while (!cat.stopping()) {
        // Each round first lets go of the followers that nobody has asked for within follow_for
        // (10 s).
        fl.release_idle(mono_now(), follow_for);
        bool busy = false;
        for (auto& [name, f] : fl.recent(mono_now(), follow_for)) {
            // try_to_lock skips a follower a request is reading right now rather than waiting for
            // it, so this thread never holds up a request.
            std::unique_lock<std::mutex> lk(f->m, std::try_to_lock);
            // one that a request looked at since the last round needs nothing
            if (!lk.owns_lock() || (f->caught_up() && mono_now() - f->looked() < follow_period))
                continue;
            // Kept to tell afterwards whether this round read anything from this follower.
            const uint64_t before = f->samples();
            // A follower that cannot advance and whose file is gone is dropped. The lock is
            // released first, so it is not held on a follower being removed.
            if (!f->advance(follow_period) && f->gone()) {
                lk.unlock();
                fl.drop(name);
                continue;
            }
            // busy only when the follower is still behind and moved this round. Then the next
            // round starts without sleeping. A follower that is behind but read nothing does not
            // keep the loop spinning.
            busy |= !f->caught_up() && f->samples() != before;
        }
        if (!busy)
            std::this_thread::sleep_for(std::chrono::duration<double>(follow_period));
    }
}

} // namespace

int main(int argc, char** argv)
{
    cli::set_program("waveview");
    Config c;
    if (const auto st = parse(argc, argv, c))
        return *st;

    bool made = false;
    if (!c.token_file.empty()) {
        std::string err;
        // The true lets load_token make the file when there is none, and made reports that it did.
        // An empty token means failure, with the reason in err.
        c.api.token = wv::load_token(c.token_file, true, err, made);
        if (c.api.token.empty())
            return fail(err, 1);
        c.api.token_file = c.token_file;
        if (made)
            std::printf("waveview: made %s, a new token\n", c.token_file.c_str());
        // --make-token ends here, before the folder is opened, so it needs no DIR.
        if (c.make_token)
            return 0;
    }

    // The folder is opened once and read-only, and its descriptor is handed to the catalog and the
    // followers. O_DIRECTORY makes a path that is not a folder fail here with exit status 1.
    const int dirfd = ::open(c.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return fail(c.dir + ": " + std::strerror(errno), 1);
    char real[PATH_MAX];
    // The absolute path is used in messages and given to the catalog. If realpath fails, the path
    // as given is used instead.
    const std::string shown = ::realpath(c.dir.c_str(), real) ? real : c.dir;

    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a browser that closed its connection returns an error
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    wv::Catalog cat(dirfd, shown);
    // Scanned once before serving, so the first request already finds the recordings.
    cat.scan();
    wv::Followers fl(dirfd);
    wv::DiskStatus status(cat, c.retention);

    // Sized so that, with every event stream open, spare_workers still remain for other requests.
    constexpr size_t workers = wv::max_event_streams + wv::spare_workers;
    wv::HttpServer svr({}, {.most = workers});
    svr.new_task_queue = [] { return new wv::ElasticPool(workers); };
    // headers and body go out as separate writes: without this, Nagle's
    // algorithm holds the body until the browser's delayed ack, 40 ms a reply
    svr.set_tcp_nodelay(true);
    // An idle kept-alive connection gives up its worker after 1 s.
    svr.set_keep_alive_timeout(1);
    // a page asks for every panel's envelope on every change, 20 times a
    // second: a new connection every 5 requests (the library's default) is
    // a handshake and a worker hand-over each time
    svr.set_keep_alive_max_count(1000);
    // Reading and writing time out after 5 s, so a stalled client does not hold a worker forever.
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    // Set before install_api, which receives the options at that call.
    c.api.status = &status;
    wv::install_api(svr, cat, fl, shown, c.api);

    int port = c.port;
    // bind_to_any_port returns the chosen port, or a negative number on failure. A failed
    // bind_to_port is turned into -1, so the one check below covers both cases.
    if (port == 0)
        port = svr.bind_to_any_port(c.bind);
    else if (!svr.bind_to_port(c.bind, port))
        port = -1;
    if (port <= 0)
        return fail("cannot serve on " + c.bind + " port " + std::to_string(c.port) +
                        " (in use, or not an address of this machine)",
                    1);
    // Done once the port is bound and known.
    wv::deepen_backlog(port);
    const std::string host = c.bind.find(':') != std::string::npos ? "[" + c.bind + "]" : c.bind;
    // With --port 0, this line is where the chosen port can be read.
    std::printf("waveview: serving %s at http://%s:%d/\n", shown.c_str(), host.c_str(), port);
    // the token itself never goes into a log
    if (!c.api.token.empty())
        std::printf("waveview: only for those who may read %s: open http://%s:%d/?token= followed by its "
                    "contents\n",
                    c.token_file.c_str(), host.c_str(), port);
    // Flushed because stdout is block-buffered when it is not a terminal. Without this, a script
    // reading the pipe would not see the line until exit.
    std::fflush(stdout);

    // Ends the scan thread. main sets it only after listening has stopped.
    std::atomic<bool> done{false};
    std::thread watch([&] {
        // named, so that top -H and the benchmark tell the threads apart
        pthread_setname_np(pthread_self(), "wv-scan");
        while (!done) {
            if (stop_signal) {
                cat.stop();
                svr.stop(); // again until it takes: the server may not be running yet
            } else {
                // Without a stop, the folder is rescanned and the disk status sampled every 50 ms.
                cat.update();
                status.sample(mono_now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::thread follow([&] {
        pthread_setname_np(pthread_self(), "wv-follow");
        follow_loop(cat, fl);
    });

    // Blocks until svr.stop() is called from the scan thread, or until serving fails.
    const bool ok = svr.listen_after_bind();
    // cat.stop() ends follow_loop and done ends the scan thread. Both are set before the joins,
    // which would otherwise never return.
    cat.stop();
    done = true;
    watch.join();
    follow.join();
    ::close(dirfd);
    // A false return with no signal is a failure. After a signal it is the normal way to stop.
    if (!ok && !stop_signal)
        return fail("serving stopped unexpectedly", 1);
    std::printf("waveview: stopped\n");
    return 0;
}
