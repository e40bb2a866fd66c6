// The streamer's pass on a scripted bus: readings in; register accesses,
// counters, buffer and messages out.
#include "script_bus.hpp"
#include "util.hpp"
#include "wavepump/frame_encoder.hpp"
#include "wavepump/pump.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using board::Access;
using board::ScriptBus;
namespace reg = board::reg;
using pump::Counters;

namespace {

// A stream event as the pass reports it: its buf_i position, and what it says.
struct Event {
    std::string kind; // "loss", "end_drop", "dec"
    uint64_t pos;     // samples sent before the event's batch plus its position in it
    uint64_t n;       // samples lost or dropped; the decimation for "dec"
    bool exact;
    uint32_t cause;
    bool operator==(const Event&) const = default;
};

struct TestHw : ScriptBus {
    std::vector<uint32_t> sent;
    std::vector<Event> events;
    std::optional<int> fail_send; // what every send returns: a send that failed, with this status
    std::optional<int> send_words(uint32_t n)
    {
        sent.insert(sent.end(), pump::buf_i, pump::buf_i + n);
        log.push_back({'w', "send", n});
        return fail_send;
    }
    void loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause)
    {
        events.push_back({"loss", sent.size() + pos, lost, exact, cause});
    }
    void end_drop(uint32_t pos, uint64_t n) { events.push_back({"end_drop", sent.size() + pos, n, true, 0}); }
    void dec_change(uint32_t pos, uint64_t ahead, uint32_t dec)
    {
        events.push_back({"dec", sent.size() + pos + ahead, dec, true, 0});
    }
    // the acquisitions' starts: the sample's place in what was sent, and the arm's time
    std::vector<std::pair<uint64_t, int64_t>> clocks;
    void acq_clock(uint32_t pos, int64_t t_arm) { clocks.emplace_back(sent.size() + pos, t_arm); }
};

std::ostream& operator<<(std::ostream& o, const Event& e)
{
    return o << e.kind << " at " << e.pos << ": " << e.n << (e.exact ? " exact" : " at least") << ", cause " << e.cause;
}

constexpr uint32_t junk = 0xABC00000; // bits above 13 that every reader masks

uint32_t word_at(uint32_t pos) { return board::pack_raw_word(pos, 16383 - pos); }

} // namespace

namespace pump {
std::ostream& operator<<(std::ostream& o, const Counters& c)
{
    return o << "glitch=" << c.cnt_wp_glitch << " back=" << c.cnt_wp_back << " resync=" << c.cnt_resync
             << " ext_arm=" << c.cnt_ext_arm << " rearm=" << c.cnt_rearm << " overrun=" << c.cnt_overrun
             << " samples=" << c.cnt_samples << " lost=" << c.cnt_lost << " end_drop=" << c.cnt_end_drop;
}
} // namespace pump

namespace {

class Pass : public ::testing::Test {
protected:
    TestHw hw;
    pump::Loop s;
    Counters cnt;
    testutil::Reports reports; // what the pass reports, instead of standard error

    // A fresh bus, loop state and counters; table cases call it per row.
    void SetUp() override
    {
        hw = TestHw{};
        s = pump::Loop{};
        cnt = {};
        reports.take();
        hw.set(reg::StreamCmd, 1);
        hw.set(reg::StreamRate, 1);
        s.dec = 1;
        s.send_min_len = 16384;
        for (uint32_t pos = 0; pos < board::ring_len; ++pos) {
            hw.ring_a[pos] = pos | junk;
            hw.ring_b[pos] = (16383 - pos) | junk;
        }
    }
    // One register sample: WeCnt, CurWpt three times, WeCnt.
    void regs(uint32_t we_a, uint32_t wp_a, uint32_t wp_b, uint32_t wp_c, uint32_t we_b)
    {
        hw.script(reg::WeCnt, {we_a});
        hw.script(reg::CurWpt, {wp_a | junk, wp_b | junk, wp_c | junk});
        hw.script(reg::WeCnt, {we_b});
    }
    void regs(uint32_t we, uint32_t wp) { regs(we, wp, wp, wp, we); }
    bool run(int64_t t_now)
    {
        hw.times.push_back(t_now);
        return pump::pass(hw, s, cnt);
    }
    std::vector<uint32_t> buffered() const { return {pump::buf_i, pump::buf_i + s.buf_addr}; }
    static std::vector<uint32_t> words(uint32_t from, uint32_t n)
    {
        std::vector<uint32_t> w;
        for (uint32_t i = 0; i < n; ++i)
            w.push_back(word_at((from + i) & board::ring_mask));
        return w;
    }
    size_t sleeps() const
    {
        size_t n = 0;
        for (auto& a : hw.log)
            n += a.kind == 's';
        return n;
    }
};

} // namespace

TEST_F(Pass, RegisterAccessOrderOfOnePass)
{
    regs(30, 20);
    ASSERT_TRUE(run(1000));
    const std::vector<Access> want = {
        {'r', "StreamCmd", 1},      {'r', "WeCnt", 30}, {'r', "CurWpt", 20 | junk}, {'r', "CurWpt", 20 | junk},
        {'r', "CurWpt", 20 | junk}, {'r', "WeCnt", 30}, {'t', "clock", 0}, // register sample
        {'r', "WeCnt", 30},                                                // after the one chunk
        {'r', "StreamCmd", 1},                                             // end-of-stream test
    };
    // decimation 1 paces with 16 us, below the shortest sleep: the pass ends there
    EXPECT_EQ(hw.accesses(true), want);
    EXPECT_EQ(hw.vec_reads, 2u * 12);
    EXPECT_EQ(buffered(), words(0, 12));
    EXPECT_EQ(cnt.cnt_samples, 12u);
}

TEST_F(Pass, FailedSendEndsTheLoop)
{
    // a full batch after the copy, and a batch sent before a copy that would
    // not fit: nothing is read, counted or armed after the failed send
    struct Case {
        uint32_t send_min_len, buf_addr;
        size_t vec_reads;
    } cases[] = {{1, 0, 2 * 12}, {16384, pump::buf_len - 5, 0}};
    for (auto c : cases) {
        SetUp();
        hw.fail_send = 1;
        s.send_min_len = c.send_min_len;
        s.buf_addr = c.buf_addr;
        regs(30, 20);
        hw.times.push_back(1000);
        EXPECT_EQ(pump::main_loop(hw, s, cnt), 1);
        EXPECT_FALSE(s.cmd_stop);
        ASSERT_FALSE(hw.log.empty());
        EXPECT_EQ(hw.log.back(), (Access{'w', "send", c.send_min_len == 1 ? 12u : c.buf_addr}));
        EXPECT_EQ(hw.vec_reads, c.vec_reads);
    }
}

TEST_F(Pass, GlitchFilter)
{
    struct Case {
        uint32_t a, b, c;
        bool glitch;
    } cases[] = {
        {100, 110, 120, false}, {100, 99, 100, true},  {16380, 5, 30, false},
        {100, 164, 228, false}, {100, 165, 165, true}, {100, 100, 165, true},
    };
    for (auto c : cases) {
        SetUp();
        hw.log.clear();
        s.wp_last = c.a;
        s.fpga_addr = c.a;
        s.we_last = s.we_rd = 1000;
        const pump::Loop before = s;
        regs(1000, c.a, c.b, c.c, 1000);
        reports.take();
        EXPECT_TRUE(run(5));
        EXPECT_EQ(reports.take(), "");
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
        EXPECT_EQ(cnt.cnt_wp_glitch, c.glitch ? 1u : 0u);
        if (c.glitch) {
            EXPECT_EQ(cnt, (Counters{1, 0, 0, 0, 0, 0, 0, 0, 0}));
            EXPECT_EQ(hw.vec_reads, 0u);
            EXPECT_EQ(sleeps(), 0u) << "the next pass follows at once";
            EXPECT_EQ(s.fpga_addr, before.fpga_addr);
            EXPECT_EQ(s.wp_last, before.wp_last);
            EXPECT_EQ(s.t_ok, before.t_ok);
        }
    }
}

TEST_F(Pass, ExternalArm)
{
    struct Case {
        uint32_t we_last, we_a, we_b;
    } cases[] = {{5000, 10, 20}, {5000, 5100, 5099}};
    for (auto c : cases) {
        SetUp();
        hw.log.clear();
        hw.sent.clear();
        s.we_last = c.we_last;
        s.fpga_addr = 300;
        s.we_rd = 4000;
        s.wp_last = 400;
        s.buf_addr = 7;
        regs(c.we_a, 400, 400, 400, c.we_b);
        reports.take();
        EXPECT_TRUE(run(100));
        EXPECT_EQ(reports.take(), "[!] scope armed/reset by someone else (written " + std::to_string(c.we_last) +
                                      " -> " + std::to_string(c.we_a) + " -> " + std::to_string(c.we_b) +
                                      "): re-arming\n");
        EXPECT_EQ(cnt, (Counters{0, 0, 0, 1, 1, 0, 0, 0, 0}));
        EXPECT_EQ(hw.vec_reads, 0u);
        EXPECT_EQ(s.buf_addr, 7u) << "buffered words wait for the new acquisition";
        EXPECT_EQ(hw.writes(), (std::vector<Access>{{'w', "conf", 2}, {'w', "conf", 1}}));
        // the loss is a lower bound: the new acquisition's first sample gets the arm's time
        ASSERT_EQ(hw.events.size(), 1u);
        EXPECT_EQ(hw.events[0].pos, 7u);
        EXPECT_FALSE(hw.events[0].exact);
        EXPECT_TRUE(s.clock_due);
        EXPECT_EQ(s.t_clock, 100 + 300000);
        std::vector<Access> sl;
        for (auto& a : hw.log)
            if (a.kind == 's')
                sl.push_back(a);
        EXPECT_EQ(sl, (std::vector<Access>{{'s', "sleep", 300}, {'s', "sleep", 3}}));
        EXPECT_EQ(s.fpga_addr, 0u);
        EXPECT_EQ(s.we_rd, 0u);
        EXPECT_EQ(s.wp_last, 0u);
        EXPECT_EQ(s.we_last, 0u);
        EXPECT_EQ(s.we_wp, 0u);
    }
}

TEST_F(Pass, CountBasedOverrun)
{
    struct Case {
        uint32_t we;   // both count readings; the writer is at we - 1
        uint64_t skip; // 0: no overrun
        uint32_t n_read;
    } cases[] = {
        {14336, 0, 14335 - 8},
        {14337, 10241, 4096 - 1 - 8},
        {3 * 16384 + 5000, 3 * 16384 + 5000 - 4096, 4096 - 1 - 8},
        {10 * 16384 + 123, 10 * 16384 + 123 - 4096, 4096 - 1 - 8},
    };
    for (auto c : cases) {
        SetUp();
        SCOPED_TRACE(c.we);
        s.t_ok = 0;
        regs(c.we, (c.we - 1) & board::ring_mask);
        reports.take();
        run(5000000);
        const std::string err = reports.take();
        if (c.skip) {
            EXPECT_EQ(err, "[!] overrun #1: " + std::to_string(c.we) +
                               " unread samples (5000 us since the last read): " + std::to_string(c.skip) +
                               " skipped\n");
            EXPECT_EQ(cnt, (Counters{0, 0, 1, 0, 0, 1, c.n_read, c.skip, 0}));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(cnt, (Counters{0, 0, 0, 0, 0, 0, c.n_read, 0, 0}));
        }
        EXPECT_EQ(s.n_read, c.n_read);
        EXPECT_EQ(buffered(), words(uint32_t(c.skip) & board::ring_mask, c.n_read));
        EXPECT_EQ(s.we_rd, uint32_t(c.skip) + c.n_read);
        EXPECT_EQ(s.fpga_addr, uint32_t(c.skip + c.n_read) & board::ring_mask);
        EXPECT_EQ(s.wp_last, (c.we - 1) & board::ring_mask);
    }
}

TEST_F(Pass, SuspectAdvanceNeedsTheCount)
{
    struct Case {
        uint32_t we_a;
        bool accepted;
    } cases[] = {{1000 + 8192, true}, {1000 + 8191, false}};
    for (auto c : cases) {
        SetUp();
        s.wp_last = s.fpga_addr = 100;
        s.we_wp = s.we_rd = s.we_last = 1000;
        regs(c.we_a, 100 + 8192, 100 + 8192, 100 + 8192, c.we_a);
        run(1);
        EXPECT_EQ(cnt.cnt_wp_back, c.accepted ? 0u : 1u);
        EXPECT_EQ(s.wp_last, c.accepted ? 8292u : 100u);
        EXPECT_EQ(s.n_read, c.accepted ? 8192u - 8 : 0u);
    }
}

TEST_F(Pass, UnusableCountAndTimeBasedResync)
{
    struct Case {
        int64_t since_read; // ns since the last read, at 8 ns a sample
        uint32_t wp;
        bool resync, back;
        uint32_t n_read;
    } cases[] = {
        {8 * 15872, 5000, false, false, 5000 - 8},
        {8 * 15873, 5000, true, false, 0},
        {8 * 100, 9000, false, true, 0}, // 8192 or more is never believed without a count
        {8 * 100, 8191, false, false, 8191 - 8},
    };
    for (auto c : cases) {
        SetUp();
        SCOPED_TRACE(c.since_read);
        s.t_ok = 0;
        regs(0xFFFFFFFF, c.wp);
        reports.take();
        run(c.since_read);
        const std::string err = reports.take();
        EXPECT_EQ(cnt.cnt_lost, 0u);
        EXPECT_EQ(cnt.cnt_resync, c.resync ? 1u : 0u);
        EXPECT_EQ(cnt.cnt_overrun, c.resync ? 1u : 0u);
        EXPECT_EQ(cnt.cnt_wp_back, c.back ? 1u : 0u);
        EXPECT_EQ(s.n_read, c.n_read);
        if (c.resync) {
            EXPECT_EQ(err, "[!] overrun #1: 126 us without reading (15873 samples of 8 ns)\n");
            EXPECT_EQ(s.fpga_addr, c.wp);
            EXPECT_EQ(s.we_rd, 0u) << "the read count stays";
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// With the count unusable, a reader that fell half a ring or more behind sees
// its advances held back as steps back, pass after pass, while the writer goes
// on; once the writer has lapped it, the pointer shows a short advance again.
// Time must tell that lap: the passes that held the pointer back, and a clock
// read late after the registers, must not restart it. Decimation 1: 8 ns a
// sample; the writer was at wp_last when the clock read 0.
TEST_F(Pass, NoLapUnnoticedWithoutTheCount)
{
    struct Reading {
        int64_t t; // samples of time
        uint32_t wp;
    };
    struct Case {
        const char* what;
        uint32_t wp_last;
        std::vector<Reading> passes; // the last one comes after the writer lapped the reader
        uint32_t copied;             // samples read before the lap
    } cases[] = {
        {"advances held back until the writer laps",
         3970,
         {{8762, 12732},
          {10094, 14064},
          {11162, 15132},
          {12366, 16336},
          {13532, 1118},
          {14635, 2221},
          {15853, 3439}, // 15861 samples behind at most: still held back, nothing lost yet
          {17036, 4622}},
         0},
        {"the clock read late after the registers that showed the pointer",
         100,
         {{9000, 200}, // the writer was at 200 at about 100 samples; the clock says 9000
          {10200, 10300},
          {12000, 12100},
          {14000, 14100},
          {15800, 15900},
          {16600, 316}},
         100},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        s.wp_last = c.wp_last;
        s.fpga_addr = c.wp_last - 8;
        s.we_last = 0xFFFFFFFF;
        s.t_dec = 1000000000; // no decimation refresh in the way
        for (size_t i = 0; i < c.passes.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "pass " << i);
            const bool last = i + 1 == c.passes.size();
            regs(0xFFFFFFFF, c.passes[i].wp);
            reports.take();
            ASSERT_TRUE(run(8 * c.passes[i].t));
            const std::string err = reports.take();
            if (!last) {
                EXPECT_TRUE(hw.events.empty()) << err;
                EXPECT_EQ(cnt.cnt_resync, 0u);
                continue;
            }
            const uint32_t reader = (c.wp_last - 8 + c.copied) & board::ring_mask;
            const uint32_t seen = (c.passes[i].wp - reader) & board::ring_mask;
            EXPECT_EQ(hw.events, (std::vector<Event>{{"loss", c.copied, seen, false, wire::time_overrun}}))
                << "a lap of the ring lost without a word";
            EXPECT_EQ(cnt.cnt_resync, 1u);
            EXPECT_EQ(cnt.cnt_overrun, 1u);
            EXPECT_EQ(s.fpga_addr, c.passes[i].wp);
            EXPECT_EQ(s.n_read, 0u);
            EXPECT_NE(err.find("[!] overrun #1: "), std::string::npos) << err;
        }
        EXPECT_EQ(buffered(), words((c.wp_last - 8) & board::ring_mask, c.copied)) << "nothing read across the lap";
        EXPECT_EQ(cnt.cnt_lost, 0u) << "a lower bound, not counted as exact";
    }
}

// With the count unusable, a copy has only time to tell whether the writer
// came round to what it read. Decimation 1: 8 ns a sample. The writer, at
// 1000 at time 0, is at 1000 + t - 50 when the clock reads t; the reader, at
// 992, reads 2600 samples in chunks at 992, 2016 and 3040. The clock after the
// second chunk says how long that copy took: by then the writer can be
// t - 1016 past the chunk's first sample, and past 15872 a sample is not to
// be trusted.
TEST_F(Pass, CopyCheckedByTimeWithoutTheCount)
{
    struct Case {
        const char* what;
        int64_t t_chunk2; // sample time when the second chunk was copied
        uint32_t dropped; // from the head of the second chunk
        // what follows, passes 1000 samples apart: the losses at the gap and
        // where reading resumes (none when not looked at)
        std::vector<uint64_t> later;
        uint32_t resume_at;
    } cases[] = {
        {"a copy that took little time", 2700, 0, {}, 0},
        {"the writer 15872 past the chunk's head", 16888, 0, {}, 0},
        {"one more sample of time", 16889, 1, {}, 0},
        {"preempted for most of the ring", 17188, 300, {16098, 1000}, 3754},
        {"preempted for many rings", 1000000, 1024, {15870, 1000}, 3526},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        s.wp_last = 1000;
        s.fpga_addr = 992;
        s.we_last = 0xFFFFFFFF;
        regs(0xFFFFFFFF, 3600);
        hw.times = {8 * 2650, 8 * 2680, 8 * c.t_chunk2, 8 * c.t_chunk2};
        reports.take();
        ASSERT_TRUE(pump::pass(hw, s, cnt));
        const std::string err = reports.take();
        EXPECT_EQ(s.n_read, 2600u);
        // the count read after each chunk, then the clock, as the count is unusable
        std::vector<Access> log{{'r', "StreamCmd", 1}, {'r', "WeCnt", 0xFFFFFFFF}};
        log.insert(log.end(), 3, {'r', "CurWpt", 3600 | junk});
        log.insert(log.end(), {{'r', "WeCnt", 0xFFFFFFFF}, {'t', "clock", 0}});
        for (int chunk = 0; chunk < (c.dropped ? 2 : 3); ++chunk)
            log.insert(log.end(), {{'r', "WeCnt", 0xFFFFFFFF}, {'t', "clock", 0}});
        log.push_back({'r', "StreamCmd", 1});
        EXPECT_EQ(hw.accesses(true), log);

        auto want = words(992, 1024);
        const auto kept = words(2016 + c.dropped, 1024 - c.dropped);
        want.insert(want.end(), kept.begin(), kept.end());
        if (c.dropped == 0) {
            const auto rest = words(3040, 552);
            want.insert(want.end(), rest.begin(), rest.end());
        }
        EXPECT_EQ(buffered(), want) << "no sample the writer can have come round to";
        EXPECT_EQ(cnt.cnt_samples, want.size());
        EXPECT_EQ(cnt.cnt_lost, 0u) << "a lower bound, not counted as exact";
        EXPECT_EQ(cnt.cnt_resync, 0u);
        if (c.dropped == 0) {
            EXPECT_TRUE(hw.events.empty());
            EXPECT_EQ(cnt.cnt_overrun, 0u);
            EXPECT_EQ(err, "");
            EXPECT_EQ(s.fpga_addr, 3592u);
            continue;
        }
        EXPECT_EQ(hw.events, (std::vector<Event>{{"loss", 1024, c.dropped, false, wire::time_overrun}}));
        EXPECT_EQ(cnt.cnt_overrun, 1u);
        EXPECT_EQ(err, "[!] overrun #1: " + std::to_string(c.dropped) +
                           " samples maybe overwritten while reading, count unusable (dropped)\n");
        EXPECT_EQ(s.fpga_addr, 3040u) << "the copy stops after the chunk";
        if (c.later.empty())
            continue;

        // The time rule jumps to the pointer (twice: the first jump's
        // readings are only known to come after the clock of the pass
        // above), then reading resumes.
        int64_t t = c.t_chunk2;
        for (int i = 0; i < 3; ++i) {
            t += 1000;
            regs(0xFFFFFFFF, uint32_t(1000 + t - 50) & board::ring_mask);
            hw.times = {8 * t};
            ASSERT_TRUE(pump::pass(hw, s, cnt));
        }
        std::vector<Event> events{{"loss", 1024, c.dropped, false, wire::time_overrun}};
        const uint64_t gap = want.size();
        for (uint64_t n : c.later)
            events.push_back({"loss", gap, n, false, wire::time_overrun});
        EXPECT_EQ(hw.events, events);
        const auto resumed = words(c.resume_at, 992);
        want.insert(want.end(), resumed.begin(), resumed.end());
        EXPECT_EQ(buffered(), want) << "the stream resumes at the pointer";
        EXPECT_EQ(cnt.cnt_lost, 0u);
    }
}

TEST_F(Pass, ReadableCount)
{
    struct Case {
        uint32_t wp, unread, n_read;
    } cases[] = {{8, 9, 0}, {9, 10, 1}, {9000, 8992, 8992}, {9000, 8991, 0}};
    for (auto c : cases) {
        SetUp();
        regs(c.unread, c.wp);
        run(1);
        EXPECT_EQ(s.n_read, c.n_read) << c.wp << " " << c.unread;
        EXPECT_EQ(buffered(), words(0, c.n_read));
    }
}

TEST_F(Pass, StalledPointer)
{
    struct Case {
        int64_t still;
        uint32_t we_b;
        bool stall;
        uint32_t n_read;
    } cases[] = {
        {200000000, 101, false, 100 - 8},
        {200000001, 101, true, 101},
        {200000001, 0, true, 0},
    };
    for (auto c : cases) {
        SetUp();
        s.wp_last = 100;
        s.t_wp_change = 0;
        s.t_dec = 200000000; // no decimation refresh in the way
        regs(c.we_b, 100);
        reports.take();
        run(c.still);
        const std::string err = reports.take();
        EXPECT_EQ(buffered(), words(0, c.n_read));
        if (c.stall) {
            EXPECT_EQ(err, "[!] write pointer stopped at 100 for 200 ms: re-arming the scope\n");
            EXPECT_EQ(cnt.cnt_rearm, 1u);
            EXPECT_EQ(hw.writes(), (std::vector<Access>{{'w', "conf", 2}, {'w', "conf", 1}}));
            EXPECT_EQ(s.fpga_addr, 0u) << "reset after the drain";
            // the new acquisition's time starts from the arm's
            EXPECT_TRUE(s.clock_due);
            EXPECT_EQ(s.t_clock, c.still + 300000) << "the clock after the 300 us before the arm";
            EXPECT_EQ(s.t_arm, s.t_clock);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(hw.writes().empty());
            EXPECT_FALSE(s.clock_due) << "no acquisition started";
        }
    }
    // 64 sample periods also bound the stall: at decimation 131071 they are 67 ms
    SetUp();
    s.dec = 131071;
    s.t_dec = 0;
    hw.set(reg::StreamRate, 131071);
    s.wp_last = 100;
    regs(101, 100);
    reports.take();
    run(200000001);
    EXPECT_NE(reports.take().find("stopped at 100"), std::string::npos);
}

// An acquisition's start is reported once, with the first readings that show
// a sample of it, at the latest time it had provably not begun: while our arm
// is not in force or its count reads 0, the clock before each pass's
// readings; then the clock before the readings that show it, less the samples
// it had written by then at one per 8 ns (decimation 1).
TEST_F(Pass, AcquisitionClock)
{
    struct Step {
        uint32_t we;     // both counts; the pointer just behind
        int64_t t;       // the pass's clock readings, before and after the registers
        int64_t t_clock; // what the start's time is after the pass
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int64_t reported; // -1: not yet
    } cases[] = {
        {"in force at once, its samples all since the arm", {{40, 1000, 900}}, 900},
        {"still the old acquisition, then the new one",
         {{5000, 1000, 1000}, {5000, 2000, 2000}, {30, 3000, 2760}},
         2760},
        {"in force, but nothing written yet", {{0, 1000, 1000}, {0, 2000, 2000}, {1, 3000, 2992}}, 2992},
        {"nothing written yet", {{5000, 1000, 1000}, {0, 2000, 2000}}, -1},
        {"the first readings of it came late: its count places it", {{0, 1000, 1000}, {4000, 1000000, 968000}}, 968000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        s.arm_pending = true;
        s.clock_due = true;
        s.t_clock = s.t_arm = s.t_ref = 900;
        s.we_pre = 5000;
        s.t_dec = 1 << 30; // no decimation refresh in the way
        s.buf_addr = 3;
        for (const auto& st : c.steps) {
            const uint32_t wp = st.we == 0 ? 0 : st.we - 1;
            regs(st.we, wp, wp, wp, st.we);
            hw.times.push_back(st.t);
            run(st.t);
            EXPECT_EQ(s.t_clock, st.t_clock) << "at " << st.t;
        }
        if (c.reported < 0) {
            EXPECT_TRUE(hw.clocks.empty());
            EXPECT_TRUE(s.clock_due);
        } else {
            EXPECT_EQ(hw.clocks, (std::vector<std::pair<uint64_t, int64_t>>{{3, c.reported}}));
            EXPECT_FALSE(s.clock_due);
        }
    }
}

TEST_F(Pass, ChunksAndOverwriteCheck)
{
    // n_read 2500: chunks of 1024, 1024 and 452, each followed by one WeCnt read
    hw.log_vec = true;
    regs(2509, 2508);
    run(1);
    std::vector<int> vec_between;
    int n = 0;
    bool sampled = false;
    for (auto& a : hw.log) {
        if (a.name == "vecA" || a.name == "vecB")
            ++n;
        if (a.name == "WeCnt" && a.kind == 'r') {
            if (sampled)
                vec_between.push_back(n);
            sampled = true;
            n = 0;
        }
    }
    EXPECT_EQ(vec_between, (std::vector<int>{0, 2 * 1024, 2 * 1024, 2 * 452}));
    EXPECT_EQ(buffered(), words(0, 2500));

    struct Case {
        uint32_t we_post;
        uint32_t dropped; // from the head of the first chunk
        bool checked;
    } cases[] = {
        {16320 + 300, 300, true}, {16320 + 5000, 1024, true}, {16320, 0, true}, {0xFFFFFFFF, 0, false}, {5, 0, false},
    };
    for (auto c : cases) {
        SetUp();
        SCOPED_TRACE(c.we_post);
        s.buf_addr = 3;
        regs(1033, 1032); // n_read 1024: one chunk
        hw.script(reg::WeCnt, {c.we_post});
        reports.take();
        run(1);
        const std::string err = reports.take();
        std::vector<uint32_t> want(pump::buf_i, pump::buf_i + 3);
        auto kept = words(c.dropped, 1024 - c.dropped);
        want.insert(want.end(), kept.begin(), kept.end());
        EXPECT_EQ(buffered(), want);
        EXPECT_EQ(cnt.cnt_lost, c.dropped);
        EXPECT_EQ(cnt.cnt_overrun, c.dropped ? 1u : 0u);
        EXPECT_EQ(cnt.cnt_samples, 1024u - c.dropped);
        EXPECT_EQ(s.fpga_addr, 1024u) << "the next pass goes on after the chunk";
        EXPECT_EQ(s.we_rd, 1024u);
        EXPECT_EQ(err, c.dropped ? "[!] overrun #1: " + std::to_string(c.dropped) +
                                       " samples overwritten while reading (dropped)\n"
                                 : "");
    }

    // An overwrite stops the copy of the pass: chunks after it wait for the next pass.
    SetUp();
    regs(2509, 2508);
    hw.script(reg::WeCnt, {16320 + 10});
    run(1);
    EXPECT_EQ(s.buf_addr, 1014u);
    EXPECT_EQ(s.fpga_addr, 1024u);
}

TEST_F(Pass, EndOfStreamDrop)
{
    s.buf_addr = 10;
    std::vector<uint32_t> earlier(pump::buf_i, pump::buf_i + 10);
    regs(509, 508);                    // 500 samples
    hw.script(reg::StreamCmd, {1, 0}); // stop test, then after the copy
    EXPECT_FALSE(run(1));
    EXPECT_EQ(s.cmd_stop, 1);
    EXPECT_EQ(cnt.cnt_end_drop, 500u);
    EXPECT_EQ(cnt.cnt_samples, 0u);
    EXPECT_EQ(buffered(), earlier);
    EXPECT_TRUE(hw.sent.empty());

    // A pass that copied nothing does not look; the next stop test does.
    SetUp();
    hw.log.clear();
    regs(5, 4);
    hw.script(reg::StreamCmd, {1, 0});
    EXPECT_TRUE(run(1));
    EXPECT_FALSE(run(2));
    EXPECT_EQ(cnt.cnt_end_drop, 0u);
}

TEST_F(Pass, BatchSendAndOverflowGuard)
{
    s.send_min_len = 1;
    regs(10, 9);
    run(1);
    EXPECT_EQ(hw.sent, words(0, 1));
    EXPECT_EQ(s.buf_addr, 0u);

    // a buffer that cannot take the pass's samples is sent first
    SetUp();
    s.send_min_len = 16384;
    s.buf_addr = 32768 - 100;
    regs(209, 208); // 200 samples
    run(1);
    EXPECT_EQ(hw.sent.size(), 32768u - 100);
    EXPECT_EQ(s.buf_addr, 200u);
}

TEST_F(Pass, MessageThrottle)
{
    struct Case {
        uint32_t before;
        bool printed;
    } cases[] = {{19, true}, {20, false}, {998, false}, {999, true}, {1999, true}, {2000, false}};
    for (auto c : cases) {
        SetUp();
        cnt.cnt_overrun = c.before;
        regs(1033, 1032);
        hw.script(reg::WeCnt, {16320 + 10});
        reports.take();
        run(1);
        EXPECT_EQ(!reports.take().empty(), c.printed) << c.before + 1;
        EXPECT_EQ(cnt.cnt_overrun, c.before + 1);
    }
}

TEST_F(Pass, StatisticsCadence)
{
    struct Case {
        int64_t t;
        bool line;
    } cases[] = {{10000000000, false}, {10000000001, true}};
    for (auto c : cases) {
        SetUp();
        cnt.cnt_wp_back = 3;
        s.t_stats = 0;
        s.t_dec = c.t;
        regs(5, 4);
        reports.take();
        run(c.t);
        EXPECT_EQ(reports.take(),
                  c.line
                      ? "[+] samples=0 wp_glitch=0 wp_back=3 resync=0 ext_arm=0 rearm=0 overrun=0 lost=0 end_drop=0\n"
                      : "");
        EXPECT_EQ(s.events_printed, c.line ? 3u : 0u);
    }
    // no new events: no line however long it has been
    SetUp();
    s.t_dec = 50000000000;
    regs(5, 4);
    reports.take();
    run(50000000000);
    EXPECT_EQ(reports.take(), "");
}

TEST_F(Pass, Pacing)
{
    struct Case {
        uint32_t dec;
        uint32_t n_read;
        int sleep_us; // -1: none
    } cases[] = {
        {1, 0, -1}, {2, 0, 32}, {10, 0, 163}, {61, 0, 999}, {62, 0, 1000}, {128, 0, 1000}, {2, 1023, 32}, {2, 1024, -1},
    };
    for (auto c : cases) {
        SetUp();
        s.dec = c.dec;
        s.t_dec = 0;
        hw.log.clear();
        regs(c.n_read + 9, c.n_read + 8);
        run(1);
        std::vector<Access> sl;
        for (auto& a : hw.log)
            if (a.kind == 's')
                sl.push_back(a);
        SCOPED_TRACE(testing::Message() << c.dec << " " << c.n_read);
        if (c.sleep_us < 0)
            EXPECT_TRUE(sl.empty());
        else
            EXPECT_EQ(sl, (std::vector<Access>{{'s', "sleep", uint32_t(c.sleep_us)}}));
    }
}

TEST_F(Pass, DecimationRefreshAndReading)
{
    struct Case {
        uint32_t rate;
        uint32_t dec;
    } cases[] = {{0, 1}, {0x20000, 1}, {0x1FFFF, 131071}, {0x7FFE0005, 5}};
    for (auto c : cases) {
        hw.set(reg::StreamRate, c.rate);
        EXPECT_EQ(pump::read_dec(hw), c.dec);
    }
    hw.lock_mapped = false;
    EXPECT_EQ(pump::read_dec(hw), 128u);

    // refreshed only when strictly more than 100 ms have passed
    SetUp();
    s.t_dec = 0;
    hw.set(reg::StreamRate, 7);
    regs(5, 4);
    run(100000000);
    EXPECT_EQ(s.dec, 1u);
    regs(5, 4);
    run(100000001);
    EXPECT_EQ(s.dec, 7u);
    EXPECT_EQ(s.t_dec, 100000001);
}

TEST_F(Pass, WithoutLockBlock)
{
    hw.lock_mapped = false;
    regs(30, 20);
    EXPECT_TRUE(run(1));
    for (auto& a : hw.log)
        EXPECT_NE(a.name, "StreamCmd");
}

TEST(LoopStart, FirstRearmThenStartTime)
{
    TestHw hw;
    hw.set(reg::StreamRate, 0x20040);
    hw.times = {500, 777};
    pump::Loop s;
    s.send_min_len = 42;
    pump::loop_start(hw, s);
    EXPECT_EQ(hw.accesses(true), (std::vector<Access>{{'r', "StreamRate", 0x20040},
                                                      {'w', "conf", 2},
                                                      {'s', "sleep", 300},
                                                      {'t', "clock", 0}, // the arm's time
                                                      {'w', "conf", 1},
                                                      {'s', "sleep", 3},
                                                      {'t', "clock", 0}}));
    EXPECT_EQ(s.dec, 0x40u);
    EXPECT_EQ(s.send_min_len, 42u);
    EXPECT_EQ(s.t_now, 777);
    EXPECT_EQ(s.t_ok, 777);
    EXPECT_EQ(s.t_stats, 777);
    EXPECT_EQ(s.t_arm, 500);
    EXPECT_TRUE(s.arm_pending) << "the first readings must show the new acquisition";
    EXPECT_TRUE(s.clock_due) << "the acquisition's start is reported with its first sample";
    EXPECT_EQ(s.t_clock, 500);
    EXPECT_TRUE(hw.clocks.empty());
}

// A writer behind the scripted bus: it fills the ring with the counter pattern
// (channel A = bits 0-13, B = bits 14-27 of a sample number that runs on
// across arms) at the decimation's rate on the fake clock, and applies each
// conf command only some passes after it was written, the way a board model
// that polls its registers may be late. The streamer must then send no sample
// twice, none out of order, and count no loss that did not happen.
namespace {

struct LateWriter : TestHw {
    static constexpr int64_t period = 8 * 64;
    int late_passes = 0;                    // passes before a conf write takes effect
    int64_t stall_from = -1, stall_to = -1; // the writer stops
    int64_t stuck_from = -1, stuck_to = -1; // WeCnt reads 0xFFFFFFFF
    int64_t foreign_at = -1;                // somebody else arms the scope
    int64_t slow_send_at = -1;              // one send blocks for 30 ms
    int64_t late_wake_at = -1;              // one pacing sleep lasts 5 ms: the reader was not scheduled
    int64_t preempt_copy_at = -1;           // the reader loses 20 ms in the middle of a chunk
    uint64_t seq = 0, we = 0;
    std::vector<int64_t> written_at; // each sample's time
    bool running = false;
    int64_t next_t = 0;
    std::deque<std::pair<uint32_t, int>> cmds; // written conf values, passes left

    void apply(uint32_t v)
    {
        if (v == 2) {
            running = false;
            we = 0;
        } else if (v == 1) {
            running = true;
            we = 0;
            next_t = clock;
        }
    }
    void advance()
    {
        if (foreign_at >= 0 && clock >= foreign_at) {
            foreign_at = -1;
            apply(1);
        }
        while (running && next_t <= clock) {
            if (next_t >= stall_from && next_t < stall_to) {
                next_t = stall_to;
                continue;
            }
            const uint32_t pos = uint32_t(we) & board::ring_mask;
            ring_a[pos] = (uint32_t(seq) & 0x3FFF) | junk;
            ring_b[pos] = (uint32_t(seq >> 14) & 0x3FFF) | junk;
            written_at.push_back(next_t);
            ++seq;
            ++we;
            next_t += period;
        }
    }
    uint32_t read(const board::Reg& r)
    {
        if (r == reg::StreamCmd) { // the head of a pass: late commands come due
            for (auto& c : cmds)
                --c.second;
            while (!cmds.empty() && cmds.front().second <= 0) {
                apply(cmds.front().first);
                cmds.pop_front();
            }
        }
        advance();
        uint32_t v = 1;
        if (r == reg::WeCnt)
            v = clock >= stuck_from && clock < stuck_to ? 0xFFFFFFFFu : uint32_t(we);
        else if (r == reg::CurWpt)
            v = (we == 0 ? 0 : uint32_t(we - 1) & board::ring_mask) | junk;
        else if (r == reg::StreamRate)
            v = 64;
        log.push_back({'r', r.name, v});
        return v;
    }
    void write(const board::Reg& r, uint32_t v)
    {
        log.push_back({'w', r.name, v});
        if (!(r == reg::conf))
            return;
        if (late_passes == 0)
            apply(v);
        else
            cmds.push_back({v, late_passes});
    }
    uint32_t vec_a(uint32_t pos)
    {
        // 300 samples into a copy, more than two rings' time: the rest of
        // the chunk comes from a later lap
        if (preempt_copy_at >= 0 && clock >= preempt_copy_at && ++copied_late == 300) {
            preempt_copy_at = -1;
            clock += 20000000;
            advance();
        }
        return TestHw::vec_a(pos);
    }
    int copied_late = 0;
    int64_t now_ns()
    {
        clock += 2000; // the pass's own time
        return clock;
    }
    int sleep_us(uint32_t us)
    {
        TestHw::sleep_us(us);
        if (late_wake_at >= 0 && clock >= late_wake_at) {
            late_wake_at = -1;
            clock += 5000000; // more than half a ring: the advance is held back as a step back
        }
        return 0;
    }
    std::optional<int> send_words(uint32_t n)
    {
        TestHw::send_words(n);
        if (slow_send_at >= 0 && clock >= slow_send_at) {
            slow_send_at = -1;
            clock += 30000000;
        }
        return std::nullopt;
    }
};

struct Proof {
    bool sound = true;
    uint64_t words = 0, missing = 0;
    std::string first_fault;
    std::map<uint64_t, uint64_t> gaps; // stream position of the sample after a gap: samples missing
};

Proof prove(const std::vector<uint32_t>& words)
{
    Proof p;
    int64_t last = -1;
    for (uint32_t w : words) {
        const int64_t n = int64_t(w & 0x3FFF) | int64_t((w >> 16) & 0x3FFF) << 14;
        if (n <= last && p.sound) {
            p.sound = false;
            p.first_fault = "sample " + std::to_string(n) + " after " + std::to_string(last);
        }
        if (n > last + 1) {
            p.missing += uint64_t(n - last - 1);
            p.gaps[p.words] = uint64_t(n - last - 1);
        }
        last = std::max(last, n);
        ++p.words;
    }
    return p;
}

// Every gap has its loss events at exactly its position, with exactly its size
// when they are all exact and at most its size when one is a lower bound; an
// event where nothing is missing says "at least 0", or sits after the last
// sample.
void expect_events_at_gaps(const std::vector<Event>& events, const Proof& p, const std::string& err)
{
    std::map<uint64_t, std::pair<uint64_t, bool>> at; // position: lost, all exact
    for (const auto& e : events) {
        if (e.kind == "dec")
            continue;
        auto [it, fresh] = at.try_emplace(e.pos, 0, true);
        it->second.first += e.n;
        it->second.second = it->second.second && e.exact;
    }
    for (const auto& [pos, gap] : p.gaps) {
        SCOPED_TRACE(testing::Message() << "gap of " << gap << " before sample " << pos);
        auto it = at.find(pos);
        ASSERT_NE(it, at.end()) << "no loss reported there\n" << err;
        if (it->second.second) {
            EXPECT_EQ(it->second.first, gap) << err;
        } else {
            EXPECT_LE(it->second.first, gap) << err;
        }
    }
    for (const auto& [pos, ev] : at) {
        if (p.gaps.count(pos) || pos == p.words)
            continue;
        EXPECT_FALSE(ev.second) << "an exact loss of " << ev.first << " at " << pos << " where nothing is missing";
        EXPECT_EQ(ev.first, 0u) << "a loss of at least " << ev.first << " at " << pos << " where nothing is missing";
    }
}

} // namespace

TEST(LateArm, NoStaleSampleAndNoFalseLoss)
{
    enum Fault { stall, foreign, stuck, slow, stuck_slow, stuck_late_wake, stuck_preempted_copy };
    struct Case {
        Fault fault;
        int late;
    } cases[] = {
        {stall, 0},   {stall, 1},      {stall, 40},          {stall, 400},
        {foreign, 0}, {foreign, 1},    {foreign, 40},        {foreign, 400},
        {stuck, 0},   {stuck, 1},      {stuck, 40},          {stuck, 400},
        {slow, 0},    {stuck_slow, 0}, {stuck_late_wake, 0}, {stuck_preempted_copy, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "fault " << c.fault << ", arm " << c.late << " passes late");
        LateWriter hw;
        Counters cnt;
        testutil::Reports reports;
        if (c.fault == stall) {
            hw.stall_from = 100000000;
            hw.stall_to = 500000000;
        } else if (c.fault == foreign) {
            hw.foreign_at = 100000000;
        } else if (c.fault == slow) {
            hw.slow_send_at = 100000000; // the writer laps the reader: a count overrun
        } else {
            hw.stuck_from = 100000000;
            hw.stuck_to = 300000000;
            if (c.fault == stuck_slow)
                hw.slow_send_at = 150000000; // no count to judge by: a time overrun
            if (c.fault == stuck_late_wake)
                hw.late_wake_at = 150000000; // the writer laps the reader while its advances are held back
            if (c.fault == stuck_preempted_copy)
                hw.preempt_copy_at = 150000000; // no count to tell the copy what the writer overwrote
        }
        pump::Loop s;
        s.send_min_len = 4096;
        reports.take();
        pump::loop_start(hw, s);
        hw.late_passes = c.late; // the scope starts; its re-arms come late
        int waiting = 0;
        while (hw.clock < 1000000000) {
            const bool pending = s.arm_pending;
            ASSERT_TRUE(pump::pass(hw, s, cnt));
            waiting += pending && s.arm_pending;
        }
        const std::string err = reports.take();
        std::vector<uint32_t> all = hw.sent;
        all.insert(all.end(), pump::buf_i, pump::buf_i + s.buf_addr);
        const Proof p = prove(all);
        EXPECT_TRUE(p.sound) << p.first_fault << "\n" << err;
        EXPECT_EQ(p.words, cnt.cnt_samples);
        EXPECT_GT(p.words, c.late < 100 ? 1000000u : 100000u) << err;
        EXPECT_LE(cnt.cnt_lost, p.missing) << "a loss counted that did not happen\n" << err;
        if (c.late == 0) {
            EXPECT_EQ(waiting, 0) << "an arm in force at once: no pass waits for it";
        }
        if (c.fault == stall && c.late < 100) {
            // drained up to the stopped pointer; the new acquisition goes on from there
            EXPECT_EQ(p.missing, 0u) << err;
            EXPECT_EQ(cnt.cnt_rearm, 1u) << err;
            EXPECT_EQ(cnt.cnt_ext_arm, 0u) << err;
        }
        if (c.fault == foreign && c.late < 100) {
            EXPECT_EQ(cnt.cnt_ext_arm, 1u) << err;
        }
        if (c.fault == slow) {
            EXPECT_EQ(cnt.cnt_lost, p.missing) << "every loss counted exactly";
            EXPECT_GT(cnt.cnt_lost, 0u);
        }
        if (c.fault == stuck_late_wake) {
            EXPECT_GT(cnt.cnt_wp_back, 0u) << "the late wake must hold an advance back\n" << err;
            EXPECT_GT(p.missing, 16384u) << "the writer must lap the reader\n" << err;
        }
        if (c.fault == stuck_preempted_copy) {
            EXPECT_EQ(hw.copied_late, 300) << "the preemption must come during a copy";
            EXPECT_GT(p.missing, 2 * 16384u) << "the writer must lap the reader\n" << err;
        }
        expect_events_at_gaps(hw.events, p, err);
        // each acquisition's start: at the first sample after a re-arm, with a
        // time before that sample was written and not far before it
        ASSERT_FALSE(hw.clocks.empty());
        EXPECT_EQ(hw.clocks.front().first, 0u);
        if (c.late < 100) {
            EXPECT_EQ(hw.clocks.size(), cnt.cnt_rearm + 1) << err;
        }
        uint64_t prev = 0;
        for (size_t k = 0; k < hw.clocks.size(); ++k) {
            const auto [pos, t] = hw.clocks[k];
            SCOPED_TRACE(testing::Message() << "clock " << k << " at " << pos);
            EXPECT_TRUE(k == 0 || pos > prev);
            prev = pos;
            ASSERT_LT(pos, all.size());
            const uint32_t w = all[pos];
            const uint64_t n = (w & 0x3FFF) | uint64_t((w >> 16) & 0x3FFF) << 14;
            ASSERT_LT(n, hw.written_at.size());
            EXPECT_LE(t, hw.written_at[n]);
            EXPECT_GE(t, hw.written_at[n] - 3000000);
            if (k > 0) {
                auto after = std::find_if(hw.events.begin(), hw.events.end(),
                                          [&](const Event& e) { return e.kind == "loss" && e.pos == pos; });
                EXPECT_NE(after, hw.events.end()) << "a new acquisition follows a loss";
            }
        }
    }
}

// send_all on real sockets, in a child process since failures end it.
namespace {

void no_op(int) {}

int fill_socket(int fd)
{
    // Fill the send buffer so the next send blocks before any byte goes out.
    int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    char junk_bytes[4096] = {};
    while (::send(fd, junk_bytes, sizeof junk_bytes, flags) > 0) {
    }
    return errno == EAGAIN ? 0 : -1;
}

} // namespace

TEST(SendAll, ClosedPeerEndsWithStatusOne)
{
    auto r = testutil::run_child([] {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        ::close(sv[1]);
        Counters cnt;
        cnt.cnt_samples = 5;
        return pump::send_all(sv[0], 10, cnt).value_or(0);
    });
    EXPECT_EQ(r.status, 1) << "no SIGPIPE death";
    EXPECT_EQ(r.err, "[-] send: Broken pipe\n"
                     "[-] samples=5 wp_glitch=0 wp_back=0 resync=0 ext_arm=0 rearm=0 overrun=0 lost=0 end_drop=0\n");
}

TEST(SendAll, ZeroWordsSendsNothing)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    EXPECT_EQ(pump::send_all(sv[0], 0, Counters{}), std::nullopt); // would fail if it sent anything
    ::close(sv[0]);
}

TEST(SendAll, InterruptedSendsContinueUnlessStopping)
{
    // A signal (no automatic restart) interrupts a blocked send; without a stop
    // request everything still arrives, in order.
    auto r = testutil::run_child([] {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        struct sigaction sa{};
        sa.sa_handler = no_op;
        ::sigaction(SIGALRM, &sa, nullptr);
        for (uint32_t i = 0; i < pump::buf_len; ++i)
            pump::buf_i[i] = i * 2654435761u;
        pid_t reader = ::fork();
        if (reader == 0) {
            ::close(sv[0]);
            ::usleep(300000); // several alarms hit the blocked sender first
            std::vector<uint32_t> got(pump::buf_len);
            size_t have = 0;
            while (have < sizeof(uint32_t) * pump::buf_len) {
                ssize_t n = ::read(sv[1], reinterpret_cast<char*>(got.data()) + have, 4096);
                if (n <= 0)
                    ::_exit(3);
                have += size_t(n);
                ::usleep(100);
            }
            ::_exit(std::equal(got.begin(), got.end(), pump::buf_i) ? 0 : 4);
        }
        ::close(sv[1]);
        itimerval it{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &it, nullptr);
        if (const auto st = pump::send_all(sv[0], pump::buf_len, Counters{}))
            return *st;
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::close(sv[0]);
        int st = 0;
        ::waitpid(reader, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 5;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    // A stop request that interrupts a send before any byte went out ends the
    // program on the failure path, without an error text.
    r = testutil::run_child([] {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        if (fill_socket(sv[0]) != 0)
            return 9;
        struct sigaction sa{}; // as wavepump installs it: no automatic restart
        sa.sa_handler = pump::on_term;
        ::sigaction(SIGALRM, &sa, nullptr);
        itimerval it{{0, 0}, {0, 50000}};
        ::setitimer(ITIMER_REAL, &it, nullptr);
        return pump::send_all(sv[0], 1000, Counters{}).value_or(0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[-] samples=0 wp_glitch=0 wp_back=0 resync=0 ext_arm=0 rearm=0 overrun=0 lost=0 end_drop=0\n");
}

TEST(StartUp, SendMinLenAndNice)
{
    struct {
        const char* arg;
        uint32_t v;
    } lens[] = {{"0", 1},         {"abc", 1},        {"1", 1},      {"4096", 4096}, {"16384", 16384},
                {"16385", 16384}, {"100000", 16384}, {"-5", 16384}, {"-1", 16384}};
    for (auto c : lens)
        EXPECT_EQ(pump::parse_send_min_len(c.arg), c.v) << c.arg;
    struct {
        const char* env;
        int v;
    } nices[] = {{nullptr, -10}, {"", -10}, {"0", 0}, {"abc", 0}, {"-30", -20}, {"25", 19}, {"5", 5}, {"-20", -20}};
    for (auto c : nices)
        EXPECT_EQ(pump::nice_from_env(c.env), c.v) << (c.env ? c.env : "unset");
}

TEST(Stats, LineAndEndFrameNameEveryCounter)
{
    // every counter its own value, the 64-bit ones beyond 32 bits
    Counters c{2, 3, 4, 5, 6, 7, 0x1000000011ull, 0x2000000088ull, 0x3000000099ull};
    testutil::Reports reports;
    pump::print_stats(c, "+ Finished sending");
    EXPECT_EQ(reports.take(), "[+ Finished sending] samples=68719476753 wp_glitch=2 wp_back=3 resync=4 ext_arm=5 "
                              "rearm=6 overrun=7 lost=137438953608 end_drop=206158430361\n");
    EXPECT_EQ(c.events(), 2u + 3 + 4 + 5 + 6 + 7);
    const wire::EndEvent e = pump::end_stats(c);
    EXPECT_EQ(e.samples, c.cnt_samples);
    EXPECT_EQ(e.wp_glitch, 2u);
    EXPECT_EQ(e.wp_back, 3u);
    EXPECT_EQ(e.resync, 4u);
    EXPECT_EQ(e.ext_arm, 5u);
    EXPECT_EQ(e.rearm, 6u);
    EXPECT_EQ(e.overrun, 7u);
    EXPECT_EQ(e.lost, c.cnt_lost);
    EXPECT_EQ(e.end_drop, c.cnt_end_drop);
}

// The framed sender on a socket pair: each batch cut at its events, every
// event at its stream index, each stream's sender with its own state.
namespace {

std::vector<uint32_t> read_words(int fd)
{
    std::vector<uint32_t> w(4096);
    const ssize_t n = ::recv(fd, w.data(), w.size() * 4, MSG_DONTWAIT);
    w.resize(n > 0 ? size_t(n) / 4 : 0);
    return w;
}

std::vector<uint32_t> loss_words(uint64_t index, uint64_t lost, bool exact, uint32_t cause)
{
    uint32_t w[wire::loss_frame_words];
    wire::encode_loss({index, lost, exact, cause}, w);
    return {w, w + wire::loss_frame_words};
}

} // namespace

TEST(Framer, BatchesEventsAndEnd)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto f = std::make_unique<pump::Framer>();
    Counters c{1, 2, 3, 4, 5, 6, 12, 12, 0};
    testutil::Reports reports;

    ASSERT_EQ(f->send_start(sv[0], {64, 0x100000002ull, true, 4096}, c), std::nullopt);
    const auto start = read_words(sv[1]);
    ASSERT_GE(start.size(), 1u + wire::start_words);
    EXPECT_EQ(start[0], wire::header(wire::start, uint32_t(start.size() - 1)));
    wire::StartEvent s;
    ASSERT_EQ(wire::decode_start(start.data() + 1, uint32_t(start.size() - 1), s), wire::StartFault::none);
    EXPECT_EQ(s.dec, 64u);
    EXPECT_EQ(s.rate, board::rate_at(64));
    EXPECT_EQ(s.board_clock, 0x100000002ull);
    EXPECT_TRUE(s.clock_valid);
    EXPECT_EQ(s.ring_len, board::ring_len);
    EXPECT_EQ(s.send_min_len, 4096u);
    EXPECT_EQ(s.version, "wavepump " WAVEPATH_VERSION);

    for (uint32_t i = 0; i < 10; ++i)
        pump::buf_i[i] = 100 + i;
    f->queue_loss(4, 3, true, wire::overwritten);
    f->queue_dec_change(6, 2, 128);
    ASSERT_EQ(f->send(sv[0], 10, c), std::nullopt);
    std::vector<uint32_t> want = {wire::samples_header(4), 100, 101, 102, 103};
    for (uint32_t w : loss_words(7, 3, true, wire::overwritten))
        want.push_back(w);
    for (uint32_t w : {wire::samples_header(2), 104u, 105u, wire::header(wire::dec_change, 3), 11u, 0u, 128u,
                       wire::samples_header(4), 106u, 107u, 108u, 109u})
        want.push_back(w);
    EXPECT_EQ(read_words(sv[1]), want);

    // the stream ends two samples into the next batch: the loss queued past
    // that joins the drop, at the drop's position
    f->queue_loss(5, 4, true, wire::count_overrun);
    f->queue_end_drop(2, 5);
    ASSERT_EQ(f->send(sv[0], 2, c), std::nullopt);
    want = {wire::samples_header(2), 100, 101};
    for (uint32_t w : loss_words(10 + 2 + 3 + 9, 9, true, wire::end_drop))
        want.push_back(w);
    EXPECT_EQ(read_words(sv[1]), want);

    ASSERT_EQ(f->send_end(sv[0], c), std::nullopt);
    uint32_t end[wire::end_frame_words];
    wire::encode_end(pump::end_stats(c), end);
    EXPECT_EQ(read_words(sv[1]), std::vector<uint32_t>(end, end + wire::end_frame_words));

    // another stream's sender starts from the beginning
    auto g = std::make_unique<pump::Framer>();
    g->queue_loss(0, 1, false, wire::stall_rearm);
    ASSERT_EQ(g->send(sv[0], 0, c), std::nullopt);
    EXPECT_EQ(read_words(sv[1]), loss_words(1, 1, false, wire::stall_rearm));
    EXPECT_EQ(reports.take(), "");

    // a receiver gone: the failure is reported and its status returned
    ::close(sv[1]);
    EXPECT_EQ(f->send(sv[0], 10, c), 1);
    EXPECT_EQ(reports.take(), "[-] send: Broken pipe\n"
                              "[-] samples=12 wp_glitch=1 wp_back=2 resync=3 ext_arm=4 rearm=5 overrun=6 lost=12 "
                              "end_drop=0\n");
}

// Version 2 of the framed stream: each acquisition's first sample with its
// arm's time, right where the stream is; version 1 sends no clock at all.
TEST(Framer, ClockEventsOnlyInVersionTwo)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Counters c{};
    auto clock_words = [](uint64_t index, uint64_t ns) {
        uint32_t w[wire::clock_frame_words];
        wire::encode_clock({index, ns}, w);
        return std::vector<uint32_t>(w, w + wire::clock_frame_words);
    };
    for (uint32_t format : {1u, 2u}) {
        SCOPED_TRACE(format);
        auto f = std::make_unique<pump::Framer>();
        pump::StartInfo info{64, 0, false, 1, format};
        ASSERT_EQ(f->send_start(sv[0], info, c), std::nullopt);
        const auto start = read_words(sv[1]);
        ASSERT_GE(start.size(), 3u);
        EXPECT_EQ(start[2], format) << "the start frame's version word";

        for (uint32_t i = 0; i < 10; ++i)
            pump::buf_i[i] = 100 + i;
        f->queue_clock(0, 5000);
        f->queue_loss(6, 40, false, wire::stall_rearm);
        f->queue_clock(6, 0x123456789ll);
        ASSERT_EQ(f->send(sv[0], 10, c), std::nullopt);
        std::vector<uint32_t> want;
        auto add = [&](const std::vector<uint32_t>& w) { want.insert(want.end(), w.begin(), w.end()); };
        if (format == 2)
            add(clock_words(0, 5000));
        add({wire::samples_header(6), 100, 101, 102, 103, 104, 105});
        add(loss_words(6 + 40, 40, false, wire::stall_rearm));
        if (format == 2)
            add(clock_words(6 + 40, 0x123456789ull));
        add({wire::samples_header(4), 106, 107, 108, 109});
        EXPECT_EQ(read_words(sv[1]), want);
    }
    ::close(sv[0]);
    ::close(sv[1]);
}

namespace {

// Buffer words with every bit in play, junk above bit 13 included: a word
// taken from the wrong position, channel or lap shows.
uint32_t ring_word(uint32_t pos, uint32_t channel)
{
    return (pos * 2654435761u) ^ (channel * 0x9E3779B9u) ^ (pos << 17);
}

// The plain copy, one position at a time: the reference.
std::vector<uint32_t> plain_copy(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, uint32_t pos,
                                 uint32_t n)
{
    std::vector<uint32_t> w;
    for (uint32_t k = 0; k < n; ++k)
        w.push_back(board::pack_raw_word(a[(pos + k) & board::ring_mask], b[(pos + k) & board::ring_mask]));
    return w;
}

} // namespace

// The run copy against the plain loop: every ring position with lengths
// around each unrolled step and the chunk's, every length up to a chunk
// across every split at the wrap, and whole rings. The output lands at every
// alignment of a word's place, and nothing beside it is touched.
TEST(RingCopy, MatchesThePlainLoop)
{
    std::vector<uint32_t> a(board::ring_len), b(board::ring_len);
    for (uint32_t pos = 0; pos < board::ring_len; ++pos) {
        a[pos] = ring_word(pos, 0);
        b[pos] = ring_word(pos, 1);
    }
    constexpr uint32_t guard = 0xDEADBEEF;
    std::vector<uint32_t> out;
    uint64_t cases = 0, bad = 0;
    auto check = [&](uint32_t pos, uint32_t n) {
        const uint32_t off = (pos + n) % 4;
        out.assign(n + 8, guard);
        pump::copy_ring(a.data(), b.data(), pos, n, out.data() + off);
        const auto want = plain_copy(a, b, pos, n);
        bool ok = std::equal(want.begin(), want.end(), out.begin() + off);
        for (uint32_t i = 0; i < out.size(); ++i)
            if (i < off || i >= off + n)
                ok = ok && out[i] == guard;
        ++cases;
        if (!ok && ++bad <= 5)
            ADD_FAILURE() << "position " << pos << ", length " << n;
    };
    const uint32_t lengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  15,   16,
                                17, 23, 24, 25, 31, 32, 33, 63, 64, 65, 1023, 1024};
    for (uint32_t pos = 0; pos < board::ring_len; ++pos)
        for (uint32_t n : lengths)
            check(pos, n);
    for (uint32_t before_wrap = 0; before_wrap <= 40; ++before_wrap)
        for (uint32_t n = 0; n <= pump::chunk_len; ++n)
            check((board::ring_len - before_wrap) & board::ring_mask, n);
    for (uint32_t pos : {0u, 1u, 7u, 8191u, 16376u, 16383u})
        for (uint32_t n : {board::ring_len - 1, board::ring_len})
            check(pos, n);
    EXPECT_EQ(bad, 0u) << "of " << cases << " copies";
}

namespace {

// The production bus's way: the channel buffers as mapped memory, copied run
// by run instead of read one position at a time through vec_a and vec_b.
struct MappedHw : TestHw {
    const volatile uint32_t* mapped_a() const { return ring_a.data(); }
    const volatile uint32_t* mapped_b() const { return ring_b.data(); }
};
static_assert(pump::MappedRing<MappedHw> && !pump::MappedRing<TestHw>);

// One pass's readings: the write count (the pointer just behind it) and the
// count that the first overwrite check reads (0: the same).
struct Step {
    uint32_t we, we_post;
};

template <class Hw> struct PassRun {
    Hw hw;
    pump::Loop s;
    Counters c;
    std::vector<uint32_t> kept; // sent, then what is still buffered

    explicit PassRun(const std::vector<Step>& steps)
    {
        hw.set(reg::StreamCmd, 1);
        hw.set(reg::StreamRate, 1);
        s.dec = 1;
        s.send_min_len = 4096;
        for (uint32_t pos = 0; pos < board::ring_len; ++pos) {
            hw.ring_a[pos] = ring_word(pos, 0);
            hw.ring_b[pos] = ring_word(pos, 1);
        }
        int64_t t = 0;
        for (const Step& st : steps) {
            const uint32_t wp = (st.we - 1) & board::ring_mask;
            hw.script(reg::WeCnt, {st.we});
            hw.script(reg::CurWpt, {wp, wp, wp});
            hw.script(reg::WeCnt, {st.we, st.we_post ? st.we_post : st.we});
            hw.times.push_back(t += 1000);
            EXPECT_TRUE(pump::pass(hw, s, c));
        }
        kept = hw.sent;
        kept.insert(kept.end(), pump::buf_i, pump::buf_i + s.buf_addr);
    }
};

} // namespace

// The pass with the run copy keeps, drops, counts and reports exactly what it
// keeps with the per-sample reads, the same reads in the same order: passes
// of every size, across the wrap, several laps, chunks cut short by an
// overwrite and a skip after an overrun.
TEST(RingCopy, PassesAsWithThePlainLoop)
{
    std::vector<Step> steps;
    uint32_t we = 0;
    const uint32_t advances[] = {1, 9, 10, 17, 1000, 1032, 1033, 2500, 5000, 8000, 14000, 3, 700, 16000, 64, 4100};
    for (int lap = 0; lap < 6; ++lap)
        for (uint32_t adv : advances) {
            we += adv + uint32_t(lap) * 37;
            steps.push_back({we, 0});
        }
    // overwrites found after the first chunk: part of it, and all of it
    steps.push_back({we += 3000, we + 16320 - 3000 + 300});
    steps.push_back({we += 5000, we + 20000});
    for (uint32_t adv : advances)
        steps.push_back({we += adv, 0});

    testutil::Reports reports;
    PassRun<TestHw> plain(steps);
    const std::string plain_reports = reports.take();
    PassRun<MappedHw> runs(steps);
    EXPECT_EQ(reports.take(), plain_reports);
    EXPECT_EQ(runs.kept, plain.kept);
    EXPECT_EQ(runs.c, plain.c);
    EXPECT_EQ(runs.hw.events, plain.hw.events);
    EXPECT_EQ(runs.s.fpga_addr, plain.s.fpga_addr);
    EXPECT_EQ(runs.s.we_rd, plain.s.we_rd);
    EXPECT_EQ(runs.hw.accesses(), plain.hw.accesses());
    EXPECT_GT(plain.c.cnt_lost, 0u);
    EXPECT_GT(plain.c.cnt_samples, 100000u);
    EXPECT_GT(plain.hw.vec_reads, 2 * plain.c.cnt_samples); // the overwritten words were read too
    EXPECT_EQ(runs.hw.vec_reads, 0u);
}
