// boardsim: plays the board's FPGA and App in a memory file that the board
// programs map instead of /dev/mem (BOARD_MEM).
#include "board/regs.hpp"
#include "board/sample.hpp"
#include "boardsim/model.hpp"
#include "cli/cli.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set by the handler. The poll loop checks it on each pass and then falls through to the closing
// summary.
volatile sig_atomic_t stop_sig = 0;
void on_stop(int sig) { stop_sig = sig; }

// The file must reach the end of the lock block, because both blocks are mapped at their physical
// addresses used as file offsets: 0x40600000 + 0x1000 bytes.
constexpr off_t image_len = off_t(board::lock_base) + board::lock_len;

void usage(FILE* f, const char* prog)
{
    std::fprintf(f,
                 "Usage: %s [OPTIONS]\n"
                 "Simulated acquisition board: the FPGA's ring buffer, registers and clock\n"
                 "counter, and the App's stream settings, in a memory file that wavepump and\n"
                 "shotgrab map when BOARD_MEM names it.\n"
                 "\n"
                 "  --mem PATH              memory file (default: $BOARD_MEM); created sparse\n"
                 "                          when missing, never more than a few pages on disk\n"
                 "  --dec N                 decimation set by the App: 125 MHz / N samples per\n"
                 "                          second (default 64)\n"
                 "  --pattern NAME          counter: channel A = bits 0-13 and channel B = bits\n"
                 "                          14-27 of the sample number since start, so order and\n"
                 "                          gaps can be proven; sine: two tones (default counter)\n"
                 "  --stream-cmd V          StreamCmd written by the App at start: non-zero asks\n"
                 "                          for streaming, 0 leaves the scope to captures\n"
                 "                          (default 1)\n"
                 "  --stop-after-samples N  the App writes StreamCmd = 0 after N samples\n"
                 "  --stop-after S          the App writes StreamCmd = 0 after S seconds\n"
                 "  --trg-delay N           TrgDelayReg as the App sets it (default 16364)\n"
                 "  --trigger-after MS      a set trigger source fires MS ms after it is seen\n"
                 "                          (default 1)\n"
                 "  --fault KIND@S[:D]      inject a fault S seconds after start, lasting D\n"
                 "                          seconds; repeatable. KIND: glitch (one stray\n"
                 "                          CurWpt), backstep (CurWpt 6000 behind, D=0.002),\n"
                 "                          stall (writer stops, D=0.5), foreign-arm (an arm by\n"
                 "                          someone else), stuck-count (WeCnt reads 0xFFFFFFFF,\n"
                 "                          D=0.3), app-grab (StreamCmd = 2), app-stop\n"
                 "                          (StreamCmd = 0)\n"
                 "  --times-from start|arm  whether --fault and --stop-after times count from\n"
                 "                          boardsim's start or from the first arm a program\n"
                 "                          writes (default start)\n"
                 "  --duration S            run S seconds, then exit (default: until SIGINT or\n"
                 "                          SIGTERM)\n"
                 "  --regs                  print the physical address of each register block\n"
                 "                          (osc_base, lock_base) and of every register, one\n"
                 "                          \"NAME 0xADDRESS\" line each, and exit\n"
                 "  --help                  this text\n"
                 "\n"
                 "It takes the highest scheduling priority it may (SCHED_FIFO where permitted,\n"
                 "else the best nice value) and prints \"boardsim: ready (..., scheduling ...)\"\n"
                 "naming it, once the registers are set up. It polls the registers every 0.1 ms\n"
                 "and sleeps in between. Whenever it may not have behaved as the board would, it\n"
                 "prints \"boardsim: unfaithful at T s: ...\": a command taken at a poll more than\n"
                 "10 ms after the one before, or a writer that stood still for more than 100 ms\n"
                 "because the model was not running. On exit it prints what it did (samples\n"
                 "written, arms, triggers, faults injected), whether it kept up with the sample\n"
                 "rate, and \"faithful throughout\" or the number of unfaithful moments.\n",
                 prog);
}

// Base 0 also accepts 0x hex and leading-zero octal. Refused: no digits, trailing text, an
// out-of-range value (ERANGE), and a minus as first character, which strtoull would otherwise wrap
// to a huge value.
bool to_u64(const char* s, uint64_t& v)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(s, &end, 0);
    if (errno || end == s || *end || s[0] == '-')
        return false;
    v = x;
    return true;
}

// Decimal seconds become nanoseconds, truncated: "1.5" gives 1500000000. A negative value is
// refused.
bool to_seconds(const char* s, int64_t& ns)
{
    char* end = nullptr;
    double x = std::strtod(s, &end);
    if (end == s || *end || x < 0)
        return false;
    ns = int64_t(x * 1e9);
    return true;
}

// The model is the hardware: nothing it tests may starve it. A real-time
// policy where the process may take one (it sleeps between polls, so it takes
// little), else the best nice value allowed.
std::string take_priority()
{
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
    // SCHED_RESET_ON_FORK keeps child processes from inheriting the real-time policy.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0)
        return "scheduling SCHED_FIFO " + std::to_string(sp.sched_priority);
    // Tries from the most favourable nice value, -20, up to -1, and keeps the first one the
    // process is allowed to set.
    for (int n = -20; n < 0; ++n)
        if (::setpriority(PRIO_PROCESS, 0, n) == 0)
            return "scheduling nice " + std::to_string(n);
    // Neither a real-time policy nor a negative nice value was allowed, so the current nice value
    // is reported.
    return "scheduling nice " + std::to_string(::getpriority(PRIO_PROCESS, 0)) + " (no higher priority permitted)";
}

// At most this many unfaithful moments are printed during the run. The rest are not printed, and
// the closing summary gives the model's total count.
constexpr uint64_t max_shown = 20;

// Printed when noticed, so that a test sees it while the run goes on.
void report(const sim::Unfaithful& u)
{
    std::printf("boardsim: unfaithful at %.6f s: %s (%.3f ms since the poll before)\n", double(u.t_ns) / 1e9,
                u.what.c_str(), double(u.gap_ns) / 1e6);
    std::fflush(stdout);
}

// Every refusal of boardsim's ends with status 2.
int fail(const std::string& msg) { return cli::fail(msg, 2); }

// The command line into cfg, mem and duration. Nothing to go on, else the
// exit status: 0 after --help or --regs, 2 after a message.
std::optional<int> parse(int argc, char** argv, sim::Config& cfg, std::string& mem, int64_t& duration)
{
    // The ids are indexes into opts, so both lists must keep the same order for a.id to match.
    enum {
        help,
        regs,
        mem_opt,
        dec,
        pattern,
        stream_cmd,
        stop_after_samples,
        stop_after,
        trg_delay,
        trigger_after,
        fault,
        times_from,
        duration_opt
    };
    static constexpr cli::Opt opts[] = {
        {"help", false},
        {"regs", false},
        {"mem", true},
        {"dec", true},
        {"pattern", true},
        {"stream-cmd", true},
        {"stop-after-samples", true},
        {"stop-after", true},
        {"trg-delay", true},
        {"trigger-after", true},
        {"fault", true},
        {"times-from", true},
        {"duration", true},
    };
    cli::Parser p(argc, argv, opts, {.abbreviations = false, .joined = false});
    for (cli::Arg a; p.next(a);) {
        // A word that is not a known option is refused. When it is the last argument it may also
        // be an option whose value is missing, so the message names both.
        if (a.what != cli::Kind::option)
            return fail((a.index + 1 >= argc ? "unknown option or missing value: " : "unknown option: ") +
                        std::string(a.word) + " (see --help)");
        if (a.id == help) {
            usage(stdout, argv[0]);
            return 0;
        }
        // Prints and exits at once, ignoring any later options. For example, CntLo prints as
        // "CntLo 0x40600100" (lock_base + 0x100).
        if (a.id == regs) {
            std::printf("osc_base 0x%08" PRIX32 "\nlock_base 0x%08" PRIX32 "\n", board::osc_base, board::lock_base);
            for (const board::Reg& r : board::reg::all)
                std::printf("%s 0x%08" PRIX32 "\n", r.name, board::phys(r));
            return 0;
        }
        const char* v = a.value;
        uint64_t n = 0;
        bool ok = true;
        switch (a.id) {
        case mem_opt:
            mem = v;
            break;
        case dec:
            // Range 1 to 1048575 (0xFFFFF). 0 is refused, since the sample period is 8 × dec ns.
            ok = to_u64(v, n) && n >= 1 && n <= 1048575;
            cfg.dec = uint32_t(n);
            break;
        case pattern:
            ok = !std::strcmp(v, "counter") || !std::strcmp(v, "sine");
            // cfg is written even for a bad value, but the run then ends with status 2, so that
            // value is never used.
            cfg.pattern = !std::strcmp(v, "sine") ? sim::Pattern::sine : sim::Pattern::counter;
            break;
        case stream_cmd:
            ok = to_u64(v, n) && n <= 0xFFFFFFFFu;
            cfg.stream_cmd = uint32_t(n);
            break;
        case stop_after_samples:
            ok = to_u64(v, cfg.stop_after_samples);
            break;
        case stop_after:
            ok = to_seconds(v, cfg.stop_after_ns);
            break;
        case trg_delay:
            ok = to_u64(v, n) && n <= 0xFFFFFFFFu;
            cfg.trg_delay = uint32_t(n);
            break;
        case trigger_after: {
            int64_t ms_ns = 0;
            ok = to_seconds(v, ms_ns);
            // The value is in ms but is parsed as seconds, so it comes back 1e6 times too large in
            // ns; dividing by 1000 corrects it: "1" gives 1e9, then 1000000 ns, which is 1 ms.
            cfg.trigger_after_ns = ms_ns / 1000;
            break;
        }
        case fault: {
            sim::Fault f{};
            ok = sim::parse_fault(v, f);
            // Each --fault appends, which is why the option is repeatable.
            cfg.faults.push_back(f);
            break;
        }
        case times_from:
            ok = !std::strcmp(v, "start") || !std::strcmp(v, "arm");
            cfg.times_from_arm = !std::strcmp(v, "arm");
            break;
        case duration_opt:
            // A duration of 0 means run until SIGINT or SIGTERM.
            ok = to_seconds(v, duration);
            break;
        }
        if (!ok)
            return fail(std::string("bad value for ") + a.word + ": " + v);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    cli::set_program("boardsim");
    sim::Config cfg;
    // BOARD_MEM is only the default; --mem overrides it because parse runs afterwards.
    std::string mem = std::getenv("BOARD_MEM") ? std::getenv("BOARD_MEM") : "";
    int64_t duration = 0;

    if (const auto st = parse(argc, argv, cfg, mem, duration))
        return *st;
    if (mem.empty())
        return fail("no memory file: give --mem PATH or set BOARD_MEM");

    int fd = ::open(mem.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0)
        return fail(mem + ": " + std::strerror(errno));
    struct stat sb{};
    // Only a regular file shorter than image_len is extended; ftruncate leaves the new range
    // sparse. A device or a long enough file is used as it is, and a failed fstat goes straight on
    // to mmap.
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size < image_len && ::ftruncate(fd, image_len) != 0)
        return fail(mem + ": " + std::strerror(errno));
    // These are the same offsets the board programs map, so both sides share the same register
    // words.
    void* osc = ::mmap(nullptr, board::osc_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(board::osc_base));
    void* lock = ::mmap(nullptr, board::lock_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(board::lock_base));
    if (osc == MAP_FAILED || lock == MAP_FAILED)
        return fail(mem + ": mmap: " + std::strerror(errno));

    // The handler only sets stop_sig. A sleep interrupted by the signal returns early, so the loop
    // notices the stop within one pass.
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::prctl(PR_SET_TIMERSLACK, 1UL);      // short sleeps stay short: the pointer moves smoothly
    ::mlockall(MCL_CURRENT | MCL_FUTURE); // no page fault in a poll; best effort

    // Sample period in ns: 8 ns per clock tick times the decimation. With dec 64, the period is
    // 512 ns and the burst is 300000 / 512 + 1 = 586 samples.
    const int64_t period = 8 * int64_t(cfg.dec);
    // At most the samples of 0.3 ms (three polls) in one step: a model that
    // was away longer lets its clock slip rather than rush.
    cfg.burst = uint32_t(std::min<int64_t>(300000 / period + 1, 0xFFFFFFFF));
    sim::Model model(static_cast<uint32_t*>(osc), static_cast<uint32_t*>(lock), cfg);
    const std::string prio = take_priority();
    // t0 is the origin of every time given to the model: start(0) here, then step(t) in the loop.
    const int64_t t0 = board::monotonic_ns();
    // The model starts before the ready line is printed, so a program that waits for that line
    // finds the registers set up.
    model.start(0);
    std::printf("boardsim: ready (%s, decimation %u, %.0f samples/s, %s)\n", mem.c_str(), cfg.dec,
                board::rate_at(cfg.dec), prio.c_str());
    std::fflush(stdout);

    // Polls every 100 us, sleeping in between: cheap (a few per cent of a
    // core), and far inside the 10 ms within which a command must be taken.
    constexpr int64_t poll_ns = 100000;
    int64_t t = 0;
    uint64_t shown = 0;
    // t is updated after this test, so the last step runs at the first t at or past duration.
    while (!stop_sig && (duration == 0 || t < duration)) {
        t = board::monotonic_ns() - t0;
        model.step(t);
        // Each moment is counted in shown; only the first max_shown are printed.
        for (const auto& u : model.take_unfaithful())
            if (++shown <= max_shown)
                report(u);
        // The wake-up is 100 µs after this poll began, not after step finished, so the time step
        // takes does not add to the poll period.
        const int64_t next = t0 + t + poll_ns;
        timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }

    const auto& s = model.stats();
    // Elapsed time up to the last poll, for the summary.
    const double secs = double(t) / 1e9;
    std::printf("boardsim: %.3f s, samples written %" PRIu64 ", arms %" PRIu64 ", stops %" PRIu64 ", triggers %" PRIu64
                ", captures %" PRIu64 ", faults injected %" PRIu64 ", App stops %" PRIu64 "\n",
                secs, s.samples, s.arms, s.stops, s.triggers, s.captures, s.faults, s.app_stop);
    // dropped counts sample periods the model let slip instead of catching up past the burst
    // limit.
    if (s.dropped)
        std::printf("boardsim: could not keep up with %.0f samples/s: the sample clock slipped by %" PRIu64
                    " periods\n",
                    board::rate_at(cfg.dec), s.dropped);
    if (s.unfaithful)
        std::printf("boardsim: unfaithful moments: %" PRIu64 " (polls up to %.3f ms apart)\n", s.unfaithful,
                    double(s.max_gap_ns) / 1e6);
    else
        std::printf("boardsim: faithful throughout (polls at most %.3f ms apart)\n", double(s.max_gap_ns) / 1e6);
    // The exit status is 0 even after unfaithful moments or slips; those are only printed.
    return 0;
}
