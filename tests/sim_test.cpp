/*
 * Tests the simulated board model and the board simulator program. Each `Model` test builds a
 * `Board`, whose model and `MemBus` share one plain memory block, so a register written through
 * the bus is seen by the model at its next `step(t_ns)`. Each `step` advances the model to an
 * absolute time in nanoseconds and performs everything due by then. Registers, ring contents and
 * `stats()` are then checked against counts worked out from the sample period. The last test
 * spawns the real program and polls its mapped memory from this process in real time.
 */
#include "board/regs.hpp"
#include "boardsim/model.hpp"
#include "util.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace board;

namespace {

// One millisecond in the nanosecond units that `step` and the config times use.
constexpr int64_t ms = 1000000;

// The model on plain memory, with the registers read the way the programs do.
struct Board {
    // Sized in 32-bit words. Declared before `model` and `bus` so that both vectors exist when
    // their `data()` pointers are handed over.
    std::vector<uint32_t> osc = std::vector<uint32_t>(osc_len / 4);
    std::vector<uint32_t> lock = std::vector<uint32_t>(lock_len / 4);
    sim::Model model;
    // Reads and writes the same words the model updates, as the programs would through their
    // mapping.
    MemBus bus{osc.data(), lock.data()};

    // `start(0)` puts the model's clock at 0 ns, so every later `step` time is absolute from
    // there.
    explicit Board(sim::Config cfg = {}) : model(osc.data(), lock.data(), cfg) { model.start(0); }
    uint32_t rd(const Reg& r) { return bus.read(r); }
    void wr(const Reg& r, uint32_t v) { bus.write(r, v); }
};

// Builds a config with decimation `d`. With `d` = 1 one sample falls every 8 ns; with `d` = 64 one
// falls every 512 ns.
sim::Config dec(uint32_t d)
{
    sim::Config c;
    c.dec = d;
    // `BurstsOfAtMost32` shows that a nonzero burst caps the samples written per step. Here a
    // single step must write every due sample.
    c.burst = 0; // these tests step far at once
    return c;
}

} // namespace

TEST(Model, AppSetsStreamWordsAndIdleScope)
{
    // The App's register words appear as soon as the board is built. Sample writing waits for a
    // write of 1 to `conf`.
    sim::Config c = dec(100);
    c.stream_cmd = 5;
    c.trg_delay = 777;
    Board b(c);
    EXPECT_EQ(b.rd(reg::StreamRate), 100u);
    EXPECT_EQ(b.rd(reg::DecReg), 100u);
    EXPECT_EQ(b.rd(reg::TrgDelayReg), 777u);
    EXPECT_EQ(b.rd(reg::StreamCmd), 5u);
    b.model.step(10 * ms);
    EXPECT_EQ(b.model.stats().samples, 0u) << "nothing is written before an arm";
}

TEST(Model, ArmWritesCounterPatternFromPositionZero)
{
    Board b(dec(1)); // 8 ns per sample
    b.wr(reg::conf, 1);
    b.model.step(0);
    // A sample is due at 0, 8, …, 792 ns, which is 100 samples. The last one lands at position 99.
    b.model.step(8 * 99); // samples 0..99 are due
    EXPECT_EQ(b.rd(reg::WeCnt), 100u);
    EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 99u);
    // Only the bits under `ring_mask` are the position. The bits above must be nonzero, so readers
    // that forget the mask fail.
    EXPECT_NE(b.rd(reg::CurWpt) >> 14, 0u) << "junk above bit 13";
    EXPECT_EQ(b.rd(reg::conf), 0u) << "conf reads as status: running";
    for (uint32_t pos = 0; pos < 100; ++pos) {
        EXPECT_EQ(b.bus.vec_a(pos) & 0x3FFF, sim::counter_a(pos));
        EXPECT_EQ(b.bus.vec_b(pos) & 0x3FFF, sim::counter_b(pos));
        EXPECT_NE(b.bus.vec_a(pos) >> 14, 0u);
    }
    // a new arm restarts the count and the position; the pattern runs on
    b.wr(reg::conf, 1);
    // Restarted at 800 ns, only position 0 is due by 8*100. It holds the 101st pattern value,
    // because the pattern did not restart.
    b.model.step(8 * 100);
    EXPECT_EQ(b.rd(reg::WeCnt), 1u);
    EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 0u);
    EXPECT_EQ(b.bus.vec_a(0) & 0x3FFF, sim::counter_a(100));
}

TEST(Model, StopClearsCountAndPointer)
{
    Board b(dec(1));
    b.wr(reg::conf, 1);
    b.model.step(0);
    b.model.step(8 * 50);
    b.wr(reg::conf, 2);
    // The stop is taken at this step, so the count and pointer clear and no sample follows.
    b.model.step(8 * 51);
    EXPECT_EQ(b.rd(reg::WeCnt), 0u);
    EXPECT_EQ(b.rd(reg::CurWpt), 0u);
    const auto n = b.model.stats().samples;
    b.model.step(8 * 500);
    EXPECT_EQ(b.model.stats().samples, n) << "stopped";
}

TEST(Model, RingWrapsAndCountSaturates)
{
    Board b(dec(1));
    b.wr(reg::conf, 1);
    b.model.step(0);
    // Positions 0..16399 are written. 16399 landing on position 15 means the ring holds 16384
    // samples.
    b.model.step(8 * 16399); // 16400 samples
    EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 15u);
    EXPECT_EQ(b.bus.vec_a(15) & 0x3FFF, sim::counter_a(16399));
    // Pushes the count near the 32-bit limit. The 20 further samples would overflow it, so it must
    // stick at 0xFFFFFFFF.
    b.model.age_count(0xFFFFFFFFull - 16400 - 5);
    b.model.step(8 * 16420);
    EXPECT_EQ(b.rd(reg::WeCnt), 0xFFFFFFFFu);
}

TEST(Model, TriggerSequence)
{
    sim::Config c = dec(1);
    c.trg_delay = 100;
    c.trigger_after_ns = 1000;
    Board b(c);
    b.wr(reg::conf, 1);
    b.model.step(0);
    // Armed at 0 ns, so 101 samples have been written by 800 ns.
    b.model.step(800);
    b.wr(reg::PreTrgStrobe, 1);
    b.wr(reg::TrgSrcReg, 5);
    // The strobe and source are taken here. The trigger fires `trigger_after_ns` (1000 ns) later,
    // at 1808 ns.
    b.model.step(808);
    EXPECT_EQ(b.rd(reg::conf), 0u) << "fires only after the delay";
    b.model.step(1808);
    EXPECT_EQ(b.rd(reg::conf), conf_triggered);
    EXPECT_EQ(b.rd(reg::TrgSrcReg), 0u);
    const uint32_t trg = b.rd(reg::TrgWpt);
    // The trigger pointer is the write position at the moment of firing. `trg_delay` (100) further
    // samples must follow before the capture completes.
    EXPECT_EQ(trg & ring_mask, b.rd(reg::CurWpt) & ring_mask);
    const uint32_t we_trg = b.rd(reg::WeCnt);
    b.model.step(1808 + 8 * 99);
    EXPECT_EQ(b.rd(reg::conf), conf_triggered) << "99 of 100 post-trigger samples";
    b.model.step(1808 + 8 * 100);
    EXPECT_EQ(b.rd(reg::conf), conf_complete);
    EXPECT_EQ(b.rd(reg::WeCnt), 0u) << "reads 0 until the next arm";
    EXPECT_EQ(b.model.stats().samples, we_trg + 100u);
    // The final position is 100 past the trigger position, modulo the ring.
    EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, ((trg & ring_mask) + 100) & ring_mask);
    b.model.step(1808 + 8 * 1000);
    EXPECT_EQ(b.model.stats().samples, we_trg + 100u) << "stopped after the capture";
    // source 0 never fires
    b.wr(reg::conf, 1);
    b.wr(reg::PreTrgStrobe, 1);
    b.wr(reg::TrgSrcReg, 0);
    // A new arm with source 0: 100 ms pass with no trigger. The trigger count stays at the single
    // one from before.
    b.model.step(100 * ms);
    EXPECT_EQ(b.rd(reg::conf), 0u);
    EXPECT_EQ(b.model.stats().triggers, 1u);
}

TEST(Model, ClockCounterLatch)
{
    Board b;
    // At 8 ns a tick, 8000 ns is 1000 ticks of the 125 MHz clock.
    b.model.step(8000); // 1000 ticks of 125 MHz
    EXPECT_EQ(b.rd(reg::CntLo), 1000u);
    // Writing 3 freezes the value read from `CntLo`. Writing 2 releases it, showing the running
    // count.
    b.wr(reg::CntCtrl, 3);
    b.model.step(16000);
    EXPECT_EQ(b.rd(reg::CntLo), 1000u) << "latched";
    b.wr(reg::CntCtrl, 2);
    b.model.step(16000);
    EXPECT_EQ(b.rd(reg::CntLo), 2000u);
    // Writing 0 resets the counter at this time, 20000 ns. 8000 ns later it reads 1000 again.
    b.wr(reg::CntCtrl, 0);
    b.model.step(20000);
    b.wr(reg::CntCtrl, 2);
    b.model.step(28000);
    EXPECT_EQ(b.rd(reg::CntLo), 1000u) << "reset at 20000 ns";
    // 8<<33 ns is 2^33 ticks, a little over 2^32 ticks since the reset, so the high word reads 1.
    b.model.step(int64_t(8) << 33);
    EXPECT_EQ(b.rd(reg::CntHi), 1u);
}

TEST(Model, Faults)
{
    // Builds and arms a fresh board at 0 ns for each fault spec, then hands it to `check`. A fault
    // time of 0.00001 is 10000 ns, at sample 1250.
    auto run = [](const char* fault, auto check) {
        sim::Config c = dec(1);
        sim::Fault f{};
        ASSERT_TRUE(sim::parse_fault(fault, f)) << fault;
        c.faults.push_back(f);
        Board b(c);
        b.wr(reg::conf, 1);
        b.model.step(0);
        check(b);
    };
    run("glitch@0.00001", [](Board& b) {
        b.model.step(9992); // 1250 samples, the glitch due at 10000 ns
        b.model.step(10000);
        // For the one sample at 10000 ns the pointer reads 5000 positions ahead. At the next
        // sample it is back on the true position.
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, (1250u + 5000u) & ring_mask);
        b.model.step(10008);
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 1251u);
    });
    run("backstep@0.00001:0.00001", [](Board& b) {
        b.model.step(10000);
        // For the 10000 ns window the pointer reads 6000 positions behind, wrapping below zero
        // through the mask.
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, (1250u - 6000u) & ring_mask);
        b.model.step(19992);
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, (2499u - 6000u) & ring_mask);
        b.model.step(20000);
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 2500u);
    });
    run("stall@0.00001:0.001", [](Board& b) {
        b.model.step(10000);
        const auto we = b.rd(reg::WeCnt);
        // From 10000 ns the writer writes nothing for 1 ms. The one sample due at 1010000 ns is
        // the only one added; the missed ones are not made up.
        b.model.step(500000);
        EXPECT_EQ(b.rd(reg::WeCnt), we);
        b.model.step(1010000);
        EXPECT_EQ(b.rd(reg::WeCnt), we + 1) << "resumes without catching up";
    });
    run("foreign-arm@0.00001", [](Board& b) {
        b.model.step(9992);
        EXPECT_EQ(b.rd(reg::WeCnt), 1250u);
        b.model.step(10000);
        // A foreign arm restarts the count and position as a real arm would. The 1251st sample
        // therefore becomes count 1 at position 0.
        EXPECT_EQ(b.rd(reg::WeCnt), 1u);
        EXPECT_EQ(b.rd(reg::CurWpt) & ring_mask, 0u);
    });
    run("stuck-count@0.00001:0.00001", [](Board& b) {
        b.model.step(10000);
        // The count reads 0xFFFFFFFF for the window. Afterwards it shows the true 2501 samples
        // written by 20000 ns.
        EXPECT_EQ(b.rd(reg::WeCnt), 0xFFFFFFFFu);
        b.model.step(20000);
        EXPECT_EQ(b.rd(reg::WeCnt), 2501u);
    });
    run("app-grab@0.00001", [](Board& b) {
        b.model.step(10000);
        EXPECT_EQ(b.rd(reg::StreamCmd), 2u);
    });
    run("app-stop@0.00001", [](Board& b) {
        b.model.step(9000);
        EXPECT_EQ(b.rd(reg::StreamCmd), 1u);
        b.model.step(10000);
        EXPECT_EQ(b.rd(reg::StreamCmd), 0u);
    });
    sim::Fault f{};
    // Rejected: a missing time, an unknown kind, a non-numeric time, an empty duration and a
    // negative time.
    for (const char* bad : {"glitch", "nope@1", "stall@x", "stall@1:", "stall@-1"})
        EXPECT_FALSE(sim::parse_fault(bad, f)) << bad;
}

TEST(Model, BurstsOfAtMost32)
{
    sim::Config c = dec(1);
    c.burst = 32;
    Board b(c);
    b.wr(reg::conf, 1);
    b.model.step(0);
    b.model.step(8 * 1000);
    // The sample at 0 ns plus one burst of 32, although 1000 samples were due.
    EXPECT_EQ(b.rd(reg::WeCnt), 1u + 32u);
    // Samples 1001..1010 are due in the last 80 ns and are all written: 33 + 10 = 43. The 968
    // skipped earlier count as dropped.
    b.model.step(8 * 1010);
    EXPECT_EQ(b.rd(reg::WeCnt), 43u) << "on schedule again after the missed periods";
    EXPECT_EQ(b.model.stats().dropped, 1000u - 32u);
}

TEST(Model, TimesFromTheFirstArm)
{
    sim::Config c = dec(64);
    c.times_from_arm = true;
    c.stop_after_ns = 2 * ms;
    // With `times_from_arm` set, the grab at 1 ms and the stop at 2 ms count from the first arm,
    // not from start.
    c.faults.push_back({sim::FaultKind::app_grab, 1 * ms, 0});
    Board b(c);
    b.model.step(50 * ms);
    EXPECT_EQ(b.rd(reg::StreamCmd), 1u) << "nothing before the first arm";
    b.wr(reg::conf, 1);
    // The arm is taken at 60 ms, so the grab falls at 61 ms and the stop at 62 ms.
    b.model.step(60 * ms);
    b.model.step(61 * ms - 1);
    EXPECT_EQ(b.rd(reg::StreamCmd), 1u);
    b.model.step(61 * ms);
    EXPECT_EQ(b.rd(reg::StreamCmd), 2u) << "the fault 1 ms after the arm";
    b.model.step(62 * ms);
    EXPECT_EQ(b.rd(reg::StreamCmd), 0u) << "the App's stop 2 ms after it";
}

TEST(Model, AppStopsAfterSamples)
{
    sim::Config c = dec(1);
    c.stop_after_samples = 1000;
    Board b(c);
    b.wr(reg::conf, 1);
    b.model.step(0);
    // At 8*998 ns 999 samples are written. The 1000th, at 8*999 ns, makes the App stop.
    b.model.step(8 * 998);
    EXPECT_EQ(b.rd(reg::StreamCmd), 1u);
    b.model.step(8 * 999);
    EXPECT_EQ(b.rd(reg::StreamCmd), 0u);
}

// Every moment at which the model may not have acted as the board would is
// reported: a command taken at a poll that came more than 10 ms after the one
// before, and a running writer that stood still for more than 100 ms.
TEST(Model, ReportsUnfaithfulMoments)
{
    // Each case is a write followed by a poll after `gap` ns. `want` holds the expected report
    // texts; each report must carry that gap.
    struct Case {
        const char* name;
        int64_t gap;
        std::function<void(::Board&)> command; // written between the two polls
        std::vector<std::string> want;
    } cases[] = {
        {"arm, prompt", 10 * ms, [](::Board& b) { b.wr(reg::conf, 1); }, {}},
        {"arm, late", 10 * ms + 1, [](::Board& b) { b.wr(reg::conf, 1); }, {"conf 1 taken late"}},
        {"stop, late", 11 * ms, [](::Board& b) { b.wr(reg::conf, 2); }, {"conf 2 taken late"}},
        {"strobe, late", 11 * ms, [](::Board& b) { b.wr(reg::PreTrgStrobe, 1); }, {"PreTrgStrobe taken late"}},
        {"StreamCmd, late", 11 * ms, [](::Board& b) { b.wr(reg::StreamCmd, 2); }, {"StreamCmd 2 taken late"}},
        {"CntCtrl, late", 11 * ms, [](::Board& b) { b.wr(reg::CntCtrl, 0); }, {"CntCtrl 0 taken late"}},
        {"DecReg, late", 11 * ms, [](::Board& b) { b.wr(reg::DecReg, 8); }, {"DecReg 8 taken late"}},
        {"no command, late", 50 * ms, [](::Board&) {}, {}},
        {"writer still", 100 * ms + 1, [](::Board&) {}, {"writer stood still"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Config cfg = dec(64);
        ::Board b(cfg);
        // The arm is taken at the 1000 ns step. The reports collected so far are drained before
        // the measured command.
        b.wr(reg::conf, 1); // running, so that a still writer is one
        b.model.step(1000);
        b.model.step(2000);
        b.model.take_unfaithful();
        c.command(b);
        b.model.step(2000 + c.gap);
        std::vector<std::string> got;
        for (const auto& u : b.model.take_unfaithful()) {
            got.push_back(u.what);
            EXPECT_EQ(u.gap_ns, c.gap);
        }
        EXPECT_EQ(got, c.want);
    }
    // the App's own writes to StreamCmd are not commands taken late
    sim::Config cfg = dec(64);
    cfg.stop_after_ns = 10 * ms;
    cfg.faults.push_back({sim::FaultKind::app_grab, 5 * ms, 0});
    ::Board b(cfg);
    b.model.step(5 * ms);
    b.model.step(20 * ms);
    EXPECT_EQ(b.model.stats().app_stop, 1u);
    EXPECT_TRUE(b.model.take_unfaithful().empty());
}

// The real program in real time: a reader polling the file from another
// process never sees the writer ahead of its sample clock since the arm, the
// property the streamer's re-arm check builds on.
TEST(BoardsimProcess, NeverAheadOfItsSampleClock)
{
    testutil::MemImage mem;
    const std::string m = mem.path();
    char* argv[] = {const_cast<char*>(BOARDSIM_PATH), const_cast<char*>("--mem"), const_cast<char*>(m.c_str()),
                    const_cast<char*>("--dec"),       const_cast<char*>("32"),    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, BOARDSIM_PATH, nullptr, nullptr, argv, environ), 0);
    // Gives the program time to start and set up the memory image before this process maps it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int fd = open(m.c_str(), O_RDWR);
    auto* osc = static_cast<volatile uint32_t*>(
        mmap(nullptr, osc_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(osc_base)));
    ASSERT_NE((void*)osc, MAP_FAILED);
    MemBus bus{osc, nullptr};
    // Taken before the arm write, so elapsed times measured from it are never too short.
    const int64_t t_arm = monotonic_ns();
    bus.write(reg::conf, 1);

    uint64_t reads = 0;
    uint32_t last = 0;
    int64_t worst = -1000000; // count beyond what the clock allows since the arm
    // With `--dec 32` a sample is due every 256 ns. The count may be at most elapsed/256 plus the
    // sample at the arm itself.
    for (int64_t now = t_arm; now < t_arm + 500 * ms;) {
        const uint32_t we = bus.read(reg::WeCnt);
        // The clock is read after the count, so each bound checked is at least as loose as at the
        // moment of the read.
        now = monotonic_ns();
        worst = std::max(worst, int64_t(we) - (now - t_arm) / 256 - 1);
        last = we;
        ++reads;
    }
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    // The program must end on `SIGTERM` with exit status 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_GT(last, 1000u) << "the writer runs";
    EXPECT_GT(reads, 1000u);
    // 64 samples of slack: the streamer's margin for the clocks
    EXPECT_LE(worst, 64);
    munmap((void*)osc, osc_len);
    close(fd);
}
