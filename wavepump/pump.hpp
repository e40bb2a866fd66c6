// The streamer's state and its main-loop pass. The pass is a template over the
// hardware seam (StreamHw: the register bus, clock and sleep, and the send
// path): the production build inlines it down to volatile accesses, the tests
// drive it with scripted readings.
#pragma once

#include "board/frame_events.hpp"
#include "board/regs.hpp"
#include "board/report.hpp"
#include "board/sample.hpp"
#include "board/wire.hpp"

#include <cinttypes>
#include <concepts>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

namespace pump {

inline constexpr uint32_t buf_len = 2 * board::ring_len;
inline constexpr uint32_t chunk_len = 1024; // samples between two overwrite checks
// a send never waits for more samples than the ring holds
inline constexpr uint32_t max_send_min_len = board::ring_len;

// The send path beside the bus. send_words(n) sends the first n words of
// buf_i; after a failed send it returns the exit status the program ends
// with (the failure already reported), else nothing. The stream's events name a buf_i position pos, the samples before
// the gap: loss(pos, lost, exact, cause), end_drop(pos, n) and dec_change(pos, ahead, dec); acq_clock(pos, t) says
// that the sample at pos is the first of an acquisition that had not begun when now_ns() read t. A raw stream
// ignores the events.
template <class H>
concept StreamHw = board::Bus<H> && requires(H& h, uint32_t pos, uint64_t n, bool exact, uint32_t v, int64_t t) {
    { h.send_words(pos) } -> std::same_as<std::optional<int>>;
    h.loss(pos, n, exact, v);
    h.end_drop(pos, n);
    h.dec_change(pos, n, v);
    h.acq_clock(pos, t);
};

// A bus whose channel buffers are mapped memory: the copy reads them run by
// run (copy_ring) instead of one position at a time through vec_a/vec_b.
template <class H>
concept MappedRing = requires(const H& h) {
    { h.mapped_a() } -> std::same_as<const volatile uint32_t*>;
    { h.mapped_b() } -> std::same_as<const volatile uint32_t*>;
};

// Raw sample words for the n ring positions that follow each other in
// memory from a and b (no wrap): out[i] = pack_raw_word(a[i], b[i]). On the
// board each buffer word is one 32-bit read, vecA before vecB at every
// position, positions in order: the ring is device memory, where a wider
// or vector load is not a single bus access. The PC build's ring is a file
// (boardsim's), read four words at a time.
void pack_run(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n);

// n ring positions from pos on (n at most a ring), as at most two runs: up
// to the end of the buffers, then from position 0.
inline void copy_ring(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t pos, uint32_t n, uint32_t* out)
{
    const uint32_t first = n < board::ring_len - pos ? n : board::ring_len - pos;
    pack_run(a + pos, b + pos, out, first);
    if (n > first)
        pack_run(a, b, out + first, n - first);
}

// File-scope state shared with the signal handler and the sender.
extern uint32_t buf_i[buf_len];
extern volatile sig_atomic_t stop_req;

#define PUMP_WHEN_true(...) __VA_ARGS__
#define PUMP_WHEN_false(...)
#define PUMP_UNLESS_true(...)
#define PUMP_UNLESS_false(...) __VA_ARGS__

// What the statistics line and the framed stream's end report: a counter
// cnt_NAME for each entry of the end statistics (wire.hpp). The events come
// first, then the sample counts, each in the table's order: that is the order
// of an aggregate initialisation.
struct Counters {
#define PUMP_EVENT_COUNTER(name, bits, event) PUMP_WHEN_##event(uint##bits##_t cnt_##name = 0;)
#define PUMP_SAMPLE_COUNTER(name, bits, event) PUMP_UNLESS_##event(uint##bits##_t cnt_##name = 0;)
    WIRE_END_STATS(PUMP_EVENT_COUNTER)
    WIRE_END_STATS(PUMP_SAMPLE_COUNTER)
#undef PUMP_EVENT_COUNTER
#undef PUMP_SAMPLE_COUNTER

    // the events that make a statistics line due
    uint32_t events() const
    {
        return 0
#define PUMP_EVENT_SUM(name, bits, event) PUMP_WHEN_##event(+cnt_##name)
            WIRE_END_STATS(PUMP_EVENT_SUM)
#undef PUMP_EVENT_SUM
                ;
    }
    bool operator==(const Counters&) const = default;
};
#undef PUMP_WHEN_true
#undef PUMP_WHEN_false
#undef PUMP_UNLESS_true
#undef PUMP_UNLESS_false

// The end statistics as the end frame carries them.
inline wire::EndEvent end_stats(const Counters& c)
{
    wire::EndEvent e;
#define PUMP_END_STAT(name, bits, event) e.name = c.cnt_##name;
    WIRE_END_STATS(PUMP_END_STAT)
#undef PUMP_END_STAT
    return e;
}

void on_term(int sig);
void print_stats(const Counters& c, const char* when);
// Sends the first n words of buf_i; after a failed send, the status the
// program ends with.
std::optional<int> send_all(int connection, uint32_t n, const Counters& c);
// The end of a failed send (errno says why): the error and the statistics
// are reported, the connection closed; the exit status (1).
int send_failed(int connection, const Counters& c);

// send_min_len from its argument: atoi, taken as unsigned; 0 becomes 1 and
// anything above 16384 (a negative number too) becomes 16384.
uint32_t parse_send_min_len(const char* arg);
// The nice value to run at from STREAM_NICE (null when unset): -10 unless set
// and not empty, clamped to -20..19.
int nice_from_env(const char* env);

// Loop state, set up by start-up and carried from pass to pass.
struct Loop {
    uint32_t send_min_len = 1;
    uint32_t fpga_addr = 0;
    uint32_t buf_addr = 0;
    uint32_t n_read = 0;
    uint32_t dec = 128;
    uint32_t wp_last = 0;
    uint32_t we_last = 0;
    uint32_t we_wp = 0;
    uint32_t we_rd = 0;
    int cmd_stop = 0;
    int64_t t_now = 0;
    int64_t t_wp_change = 0;
    int64_t t_ok = 0;
    int64_t t_dec = 0;
    int64_t t_stats = 0;
    // A clock reading taken before the register sample that last showed the
    // writer at wp_last (the pointer accepted, or read unchanged). With the
    // count unusable, only the time since then bounds how far the writer got.
    int64_t t_wp_seen = 0;
    uint32_t events_printed = 0;
    // After each re-arm, until the readings show the new acquisition: the
    // clock just before the arm was written, and what the old one last showed
    // (see arm_in_force).
    bool arm_pending = false;
    int64_t t_arm = 0;
    int64_t t_ref = 0;
    uint32_t we_pre = 0;
    // The acquisition's start is still to be reported (acq_clock): the
    // latest clock reading at which it had provably not begun yet.
    bool clock_due = false;
    int64_t t_clock = 0;
    // A send failed: the program ends with this status.
    std::optional<int> exit_status;
};

namespace reg = board::reg;
inline constexpr uint32_t mask = board::ring_mask;
inline constexpr uint32_t count_unusable = 0xFFFFFFFFu;

template <board::Bus Hw> uint32_t read_dec(Hw& hw)
{
    if (!hw.has_lock())
        return 128;
    const uint32_t v = hw.read(reg::StreamRate) & 0x1FFFF;
    return v == 0 ? 1 : v;
}

// Returns the clock read just before the arm is written: no sample of the new
// acquisition is older than that.
template <board::Bus Hw> int64_t scope_rearm(Hw& hw)
{
    hw.write(reg::conf, 2);
    hw.sleep_us(300);
    const int64_t t_arm = hw.now_ns();
    hw.write(reg::conf, 1);
    hw.sleep_us(3);
    return t_arm;
}

// Whether a pass's count readings belong to an acquisition armed after our
// re-arm, judged from what the last readings of the old one showed: its count
// we_pre, and a time t_ref before which the new one cannot have started (the
// clock before the arm, later the clock before the last pass that still saw
// the old one). A count below we_pre proves a restart. Otherwise the writer
// makes one sample per t_smp, so a count above what it can have written since
// t_ref (with 0.1 % for the clocks and 64 samples to spare) is the old
// acquisition's, and so is we_pre itself, frozen. An arm that the board
// applies at once passes on the first pass after it.
inline bool arm_in_force(const Loop& s, uint32_t we_a, uint32_t we_b, int64_t t_smp)
{
    const int64_t reach = (s.t_now - s.t_ref) / t_smp;
    const int64_t bound = reach + reach / 1024 + 64;
    auto fresh = [&](uint32_t we) { return we < s.we_pre || (int64_t(we) <= bound && we != s.we_pre); };
    return fresh(we_a) && fresh(we_b);
}

// Overrun messages: the first 20, then every 1000th; the counters always count.
inline bool overrun_msg_due(const Counters& c) { return c.cnt_overrun <= 20 || c.cnt_overrun % 1000 == 0; }

// After a foreign arm (or a count back from 0xFFFFFFFF, which looks the same),
// the new acquisition is thrown away by our re-arm and the old one's unread
// samples with it. How many cannot be known; what the registers prove is
// reported as a lower bound.
template <StreamHw Hw> void report_ext_arm_loss(Hw& hw, const Loop& s, uint32_t we_a, uint32_t wp_a, uint32_t we_b)
{
    uint64_t lost = 0;
    if (s.we_last == count_unusable) {
        // The old count is unknown (and we_rd may lag it after a time-based
        // resync): the smaller of the count's and the pointer's unread samples.
        const uint64_t by_ptr = (wp_a - s.fpga_addr) & mask;
        const uint64_t by_cnt = we_b != count_unusable && we_b > s.we_rd ? we_b - s.we_rd : 0;
        lost = by_cnt < by_ptr ? by_cnt : by_ptr;
        hw.loss(s.buf_addr, lost, false, wire::stuck_count);
        return;
    }
    uint32_t old = s.we_last; // the old acquisition got at least this far
    if (we_b < we_a && we_a != count_unusable && we_a > old)
        old = we_a; // the arm came between the two readings
    if (old > s.we_rd)
        lost += old - s.we_rd;
    if (we_b != count_unusable)
        lost += we_b; // written by the new acquisition before we saw it
    hw.loss(s.buf_addr, lost, false, wire::foreign_arm);
}

// Start-up's last steps: the loop state, the first re-arm and the start time.
template <StreamHw Hw> void loop_start(Hw& hw, Loop& s)
{
    const uint32_t send_min_len = s.send_min_len;
    s = Loop{};
    s.send_min_len = send_min_len;
    s.dec = read_dec(hw);
    s.t_arm = s.t_ref = scope_rearm(hw);
    s.arm_pending = true;
    s.clock_due = true;
    s.t_clock = s.t_arm;
    const int64_t t = hw.now_ns();
    s.t_now = s.t_wp_change = s.t_ok = s.t_dec = s.t_stats = t;
}

// A stall is a pointer (or, after a re-arm, a count) that has not moved for
// longer than 200 ms and 64 sample periods.
inline bool stalled_since(int64_t t_now, int64_t t, int64_t t_smp)
{
    return t_now - t > 200000000 && t_now - t > 64 * t_smp;
}

// Why a pass ends with a re-arm.
enum class Rearm : uint8_t {
    none,
    foreign_arm, // somebody else armed or reset the scope
    stalled,     // the write pointer stood still
    arm_late,    // our own arm never showed in the count
};

// One register sample: the two counts bracket the three pointer readings.
struct Sample {
    uint32_t we_a, wp_a, wp_b, wp_c, we_b;
};

// The steps of a pass, in the order pass() takes them.

// Steps 1 and 10: StreamCmd read 0 (the App stopped the stream).
template <board::Bus Hw> bool stop_commanded(Hw& hw) { return hw.has_lock() && hw.read(reg::StreamCmd) == 0; }

// Step 2: back to back, nothing in between.
template <board::Bus Hw> Sample sample_registers(Hw& hw)
{
    Sample r;
    r.we_a = hw.read(reg::WeCnt);
    r.wp_a = hw.read(reg::CurWpt) & mask;
    r.wp_b = hw.read(reg::CurWpt) & mask;
    r.wp_c = hw.read(reg::CurWpt) & mask;
    r.we_b = hw.read(reg::WeCnt);
    return r;
}

// Step 3: the decimation, read again every 100 ms.
template <StreamHw Hw> void refresh_decimation(Hw& hw, Loop& s, const Sample& r)
{
    if (s.t_now - s.t_dec <= 100000000)
        return;
    const uint32_t dec = read_dec(hw);
    if (dec != s.dec) {
        // the samples not yet read may already be at the new rate
        const uint32_t ahead =
            r.we_b != count_unusable && r.we_b >= s.we_rd ? r.we_b - s.we_rd : (r.wp_a - s.fpga_addr) & mask;
        hw.dec_change(s.buf_addr, ahead, dec);
    }
    s.dec = dec;
    s.t_dec = s.t_now;
}

// Step 4: a step of more than 64 forward between two pointer readings
// (modulo the ring, so a step back counts as nearly a whole ring).
inline bool pointer_glitch(const Sample& r)
{
    return ((r.wp_b - r.wp_a) & mask) > 64 || ((r.wp_c - r.wp_b) & mask) > 64;
}

// Our arm has not reached the writer yet (a model of the board that polls its
// registers can be late): these readings describe the old acquisition, whose
// ring was already read. Read nothing, count nothing, and wait for the new
// one; t_pre is the clock before the readings.
inline Rearm await_arm(Loop& s, const Sample& r, int64_t t_pre, int64_t t_smp)
{
    s.n_read = 0;
    s.t_ref = t_pre;
    if (r.we_a != count_unusable && r.we_a > s.we_pre)
        s.we_pre = r.we_a;
    if (r.we_b != count_unusable && r.we_b > s.we_pre)
        s.we_pre = r.we_b;
    if (!stalled_since(s.t_now, s.t_arm, t_smp)) {
        s.t_ok = s.t_wp_change = s.t_now;
        return Rearm::none;
    }
    board::report("[!] re-arm not in force after %" PRId64 " ms (WeCnt %" PRIu32 "): re-arming the scope\n",
                  (s.t_now - s.t_arm) / 1000000, r.we_b);
    return Rearm::arm_late;
}

// The first sample of an acquisition after our arm, placed in time. The arm
// is written at t_arm, but a writer may begin later than that (one that
// stood still may stand still on): readings that still show the old
// acquisition or none of the new one's samples (a count of 0) move the time
// on to the clock before them. The first readings with a sample of it bound
// it once more: a writer that makes one sample per t_smp and had made we_a of
// them by then began after t_pre - we_a t_smp, which stays close however
// late this pass came. The time goes out at the first sample's place in the
// stream, before any loss found in the same pass.
template <StreamHw Hw> void clock_acquisition(Hw& hw, Loop& s, const Sample& r, int64_t t_pre, int64_t t_smp)
{
    if (s.arm_pending || r.we_b == 0) {
        s.t_clock = t_pre;
        return;
    }
    if (r.we_a != count_unusable && r.we_a > 0) {
        const int64_t began = t_pre - int64_t(r.we_a) * t_smp; // at most 2^32 samples of at most 2^20 ns
        if (began > s.t_clock)
            s.t_clock = began;
    }
    hw.acq_clock(s.buf_addr, s.t_clock);
    s.clock_due = false;
}

// Step 5: the count went down.
inline bool count_went_down(const Loop& s, const Sample& r) { return r.we_a < s.we_last || r.we_b < r.we_a; }

template <StreamHw Hw> Rearm foreign_arm(Hw& hw, Loop& s, Counters& c, const Sample& r)
{
    ++c.cnt_ext_arm;
    report_ext_arm_loss(hw, s, r.we_a, r.wp_a, r.we_b);
    board::report("[!] scope armed/reset by someone else (written %" PRIu32 " -> %" PRIu32 " -> %" PRIu32
                  "): re-arming\n",
                  s.we_last, r.we_a, r.we_b);
    s.n_read = 0;
    return Rearm::foreign_arm;
}

// Steps 6 and 7: the pointer decision, then how many samples to read. May
// hold r.wp_a back at the last pointer believed.
template <StreamHw Hw> Rearm track_pointer(Hw& hw, Loop& s, Counters& c, Sample& r, int64_t t_smp)
{
    Rearm rearm = Rearm::none;
    s.we_last = r.we_b;
    const uint32_t adv = (r.wp_a - s.wp_last) & mask;
    const int64_t pend = int64_t((s.wp_last - s.fpga_addr) & mask);
    const bool we_ok = r.we_b != count_unusable;
    int64_t unread = we_ok ? int64_t(r.we_b) - int64_t(s.we_rd) : -1;
    const bool far = adv >= 8192 && we_ok && int64_t(r.we_a) - int64_t(s.we_wp) > 8191;
    // With no count, the pointer cannot tell a lap: time must bound the
    // backlog, measured from when the writer was last seen at wp_last. Not
    // from the last pass: one that held back an advance of half a ring or
    // more (taken for a step back) learnt nothing about the writer, and a
    // writer that laps the reader during such passes shows up as a short
    // advance. Nor from this pass's clock of that sample, which may have come
    // long after the registers were read: the last pass's clock came before.
    const int64_t t_seen = s.t_wp_seen > s.t_arm ? s.t_wp_seen : s.t_arm;
    const int64_t t_before = s.t_ok;
    bool held = false;
    const int64_t t_lag = pend + (s.t_now - t_seen) / t_smp;

    if (unread > 14336) {
        // a. count-based overrun: the writer is about to lap the reader
        const uint32_t skip = uint32_t(unread - 4096);
        ++c.cnt_overrun;
        ++c.cnt_resync;
        c.cnt_lost += skip;
        if (overrun_msg_due(c))
            board::report("[!] overrun #%" PRIu32 ": %" PRId64 " unread samples (%" PRId64
                          " us since the last read): %" PRIu32 " skipped\n",
                          c.cnt_overrun, unread, (s.t_now - s.t_ok) / 1000, skip);
        hw.loss(s.buf_addr, skip, true, wire::count_overrun);
        s.fpga_addr = (s.fpga_addr + skip) & mask;
        s.we_rd += skip;
        unread = 4096;
        if (adv != 0 && (adv < 8192 || far)) {
            s.wp_last = r.wp_a;
            s.we_wp = r.we_a;
            s.t_wp_change = s.t_now;
        } else if (adv != 0) {
            r.wp_a = s.wp_last;
            held = true;
        }
    } else if (!we_ok && t_lag > 15872) {
        // b. count unusable, and the time since the last read says the
        // backlog is nearly a ring: resynchronise to the pointer
        ++c.cnt_overrun;
        if (overrun_msg_due(c))
            board::report("[!] overrun #%" PRIu32 ": %" PRId64 " us without reading (%" PRId64 " samples of %" PRId64
                          " ns)\n",
                          c.cnt_overrun, (s.t_now - t_seen) / 1000, t_lag, t_smp);
        hw.loss(s.buf_addr, (r.wp_a - s.fpga_addr) & mask, false, wire::time_overrun);
        s.fpga_addr = r.wp_a;
        s.wp_last = r.wp_a;
        s.we_wp = r.we_a;
        s.t_wp_change = s.t_now;
        ++c.cnt_resync;
    } else if (adv >= 8192 && !far) {
        // c. half a ring or more that the count does not confirm: a pointer
        // that stepped back
        ++c.cnt_wp_back;
        r.wp_a = s.wp_last;
        held = true;
    } else if (adv != 0) {
        // d. pointer moved
        s.wp_last = r.wp_a;
        s.we_wp = r.we_a;
        s.t_wp_change = s.t_now;
    } else if (stalled_since(s.t_now, s.t_wp_change, t_smp)) {
        // e. pointer stalled
        board::report("[!] write pointer stopped at %" PRIu32 " for %" PRId64 " ms: re-arming the scope\n", r.wp_a,
                      (s.t_now - s.t_wp_change) / 1000000);
        rearm = Rearm::stalled;
    }
    if (!held)
        s.t_wp_seen = t_before;
    s.t_ok = s.t_now;

    // 7. readable count: half a ring or more is believed only when the count
    // says that many samples, less the margin, are really unread
    const uint32_t fpga_diff_addr = (r.wp_a - s.fpga_addr) & mask;
    const bool diff_ok = fpga_diff_addr < 8192 || (unread >= 0 && unread + 8 >= int64_t(fpga_diff_addr));
    if (rearm != Rearm::none)
        s.n_read = (r.we_b != 0 && diff_ok) ? fpga_diff_addr + 1 : 0; // drain up to the stopped pointer
    else
        s.n_read = (fpga_diff_addr > 8 && diff_ok) ? fpga_diff_addr - 8 : 0;
    return rearm;
}

// Step 8: the overflow guard: what is buffered goes out before a read that
// would not fit. After a failed send, the exit status.
template <StreamHw Hw> std::optional<int> guard_overflow(Hw& hw, Loop& s)
{
    if (s.buf_addr + s.n_read > buf_len) {
        if (auto st = hw.send_words(s.buf_addr))
            return st;
        s.buf_addr = 0;
    }
    return std::nullopt;
}

// Where the time rule put the writer before a pass's pointer decision: at wp,
// with the reader at from, after the clock read t.
struct WriterSeen {
    uint32_t wp, from;
    int64_t t;
};

// With no count to check a chunk against, time bounds how far the writer can
// have come since it was seen, at one sample per t_smp. Two sightings bound
// it, either can be the tighter, and the smaller lead holds: the pointer the
// copy trusts (wp_last, seen after the clock read t_wp_seen, or written from
// the arm on), and the pointer believed before this pass (pre), whose clock
// may be older but which is not counted twice for the time between the two.
// The clock is read after the chunk, so the bound covers the whole copy,
// however long the reader was preempted in it. Returns how many samples from
// ring position p0 on the writer can be more than 15872 past, as the time
// rule measures a lag: a bound, not a measure, with that rule's margin.
template <board::Bus Hw>
int64_t lapped_by_time(Hw& hw, const Loop& s, const WriterSeen* pre, uint32_t p0, int64_t t_smp)
{
    const int64_t t = hw.now_ns();
    const int64_t t_seen = s.t_wp_seen > s.t_arm ? s.t_wp_seen : s.t_arm;
    int64_t lead = int64_t((s.wp_last - p0) & mask) + (t - t_seen) / t_smp;
    if (pre) {
        const int64_t read = int64_t((p0 - pre->from) & mask); // the copy stays within a ring of where it began
        const int64_t by_pre = int64_t((pre->wp - pre->from) & mask) - read + (t - pre->t) / t_smp;
        if (by_pre < lead)
            lead = by_pre;
    }
    return lead - 15872;
}

// Step 9: the chunked copy, with an overwrite check after every chunk against
// the count of the register sample (we_b), or by time while the count is
// unusable. Returns the samples copied.
template <StreamHw Hw>
uint32_t copy_chunks(Hw& hw, Loop& s, Counters& c, uint32_t we_b, int64_t t_smp, const WriterSeen& pre)
{
    // pre is a sighting relative to the reader before the pointer decision;
    // without a count in the register sample, that decision moves the reader
    // only when it jumps to the pointer, and then nothing is read
    const WriterSeen* const seen = we_b == count_unusable ? &pre : nullptr;
    uint32_t n_done = 0;
    while (n_done < s.n_read) {
        const uint32_t m = s.n_read - n_done < chunk_len ? s.n_read - n_done : chunk_len;
        const uint32_t b0 = s.buf_addr;
        const uint32_t s0 = s.we_rd;
        const uint32_t p0 = s.fpga_addr;
        if constexpr (MappedRing<Hw>) {
            copy_ring(hw.mapped_a(), hw.mapped_b(), s.fpga_addr, m, &buf_i[s.buf_addr]);
            s.buf_addr += m;
            s.fpga_addr = (s.fpga_addr + m) & mask;
        } else {
            for (uint32_t k = 0; k < m; ++k) {
                const uint32_t a = hw.vec_a(s.fpga_addr);
                const uint32_t b = hw.vec_b(s.fpga_addr);
                buf_i[s.buf_addr++] = board::pack_raw_word(a, b);
                s.fpga_addr = (s.fpga_addr + 1) & mask;
            }
        }
        s.we_rd += m;
        n_done += m;
        const uint32_t we_post = hw.read(reg::WeCnt);
        const bool by_count = we_b != count_unusable && we_post != count_unusable;
        if (by_count && we_post < we_b)
            continue; // the count went down: the next pass judges it
        // by count, sample i of the chunk (count s0 + i) is gone once the
        // writer is within 64 samples of a full ring past it
        int64_t n_bad = by_count ? int64_t(we_post) - 16320 - int64_t(s0) : lapped_by_time(hw, s, seen, p0, t_smp);
        if (n_bad < 1)
            continue;
        if (n_bad > int64_t(m))
            n_bad = m;
        std::memmove(&buf_i[b0], &buf_i[b0 + uint32_t(n_bad)], (m - uint32_t(n_bad)) * sizeof(uint32_t));
        s.buf_addr -= uint32_t(n_bad);
        ++c.cnt_overrun;
        if (by_count) {
            c.cnt_lost += uint64_t(n_bad);
            hw.loss(b0, uint64_t(n_bad), true, wire::overwritten);
            if (overrun_msg_due(c))
                board::report("[!] overrun #%" PRIu32 ": %" PRId64 " samples overwritten while reading (dropped)\n",
                              c.cnt_overrun, n_bad);
        } else {
            // Whether the writer did come round is unknown: the samples are
            // dropped all the same, and the loss is only as sure as the time
            // bound, a time overrun like the jump to the pointer that the next
            // pass makes if the writer may have lapped the rest. Not counted
            // as lost, as no time-based loss is.
            hw.loss(b0, uint64_t(n_bad), false, wire::time_overrun);
            if (overrun_msg_due(c))
                board::report("[!] overrun #%" PRIu32 ": %" PRId64
                              " samples maybe overwritten while reading, count unusable (dropped)\n",
                              c.cnt_overrun, n_bad);
        }
        // The rest waits for the next pass, which goes on after this chunk;
        // without a count, its time rule jumps to the pointer when the writer
        // may have lapped what is left.
        break;
    }
    return n_done;
}

// Step 10: the App stopped the stream during this pass: what this pass copied
// (from buf_i position blk on) is dropped.
template <StreamHw Hw> void drop_at_end(Hw& hw, Loop& s, Counters& c, uint32_t blk)
{
    c.cnt_end_drop += s.buf_addr - blk;
    hw.end_drop(blk, s.buf_addr - blk);
    s.buf_addr = blk;
    s.cmd_stop = 1;
}

// Step 11: the samples count once kept; a full batch goes out. After a
// failed send, the exit status.
template <StreamHw Hw> std::optional<int> count_and_send(Hw& hw, Loop& s, Counters& c, uint32_t blk)
{
    c.cnt_samples += s.buf_addr - blk;
    if (s.buf_addr >= s.send_min_len) {
        if (auto st = hw.send_words(s.buf_addr))
            return st;
        s.buf_addr = 0;
    }
    return std::nullopt;
}

// Step 12: the buffered words stay and go out with the new acquisition.
template <StreamHw Hw> void rearm_scope(Hw& hw, Loop& s, Counters& c, Rearm why, uint32_t we_b)
{
    ++c.cnt_rearm;
    if (why != Rearm::foreign_arm) // the writer stood still: what it wrote after the drain is unknown
        hw.loss(s.buf_addr, 0, false, wire::stall_rearm);
    s.t_arm = s.t_ref = scope_rearm(hw);
    s.arm_pending = true;
    // Every re-arm follows a loss whose size is only a lower bound: the time
    // of the arm is what places the new acquisition's samples.
    s.clock_due = true;
    s.t_clock = s.t_arm;
    if (why != Rearm::arm_late) // a pending arm's retry keeps what the old acquisition showed
        s.we_pre = we_b == count_unusable ? 0 : we_b;
    s.fpga_addr = s.wp_last = s.we_last = s.we_wp = s.we_rd = 0;
    const int64_t t = hw.now_ns();
    s.t_ok = s.t_wp_change = s.t_now = t;
}

// Step 13: a statistics line at most every 10 s, only after new events.
inline void stats_cadence(Loop& s, const Counters& c)
{
    const uint32_t events = c.events();
    if (events != s.events_printed && s.t_now - s.t_stats > 10000000000) {
        print_stats(c, "+");
        s.events_printed = events;
        s.t_stats = s.t_now;
    }
}

// Step 14: after a thin pass, wait for about 2048 samples (at most 1 ms).
template <board::Bus Hw> void pace(Hw& hw, const Loop& s, int64_t t_smp)
{
    if (s.n_read >= 1024)
        return;
    int64_t us = (t_smp * 2048) / 1000;
    if (us > 1000)
        us = 1000;
    if (us >= 20)
        hw.sleep_us(uint32_t(us));
}

// One pass of the main loop. Returns false when the loop must end: StreamCmd
// read 0 (cmd_stop is then set), or a send failed (exit_status is then set and
// the pass went no further).
template <StreamHw Hw> bool pass(Hw& hw, Loop& s, Counters& c)
{
    if (stop_commanded(hw)) {
        s.cmd_stop = 1;
        return false;
    }
    // While a re-arm is pending, or its first sample is still to be placed in
    // time, the time before the readings bounds what the new acquisition can
    // have written by then.
    const int64_t t_pre = s.arm_pending || s.clock_due ? hw.now_ns() : 0;
    Sample r = sample_registers(hw);
    s.t_now = hw.now_ns();
    refresh_decimation(hw, s, r);
    const int64_t t_smp = 8 * int64_t(s.dec);
    if (pointer_glitch(r)) {
        ++c.cnt_wp_glitch;
        return true;
    }

    if (s.arm_pending && arm_in_force(s, r.we_a, r.we_b, t_smp))
        s.arm_pending = false;
    if (s.clock_due)
        clock_acquisition(hw, s, r, t_pre, t_smp);
    // the writer as time knew it before this pass's pointer: the copy's
    // overwrite check by time bounds its lead by this too
    const WriterSeen pre{s.wp_last, s.fpga_addr, s.t_wp_seen > s.t_arm ? s.t_wp_seen : s.t_arm};
    Rearm rearm;
    if (s.arm_pending)
        rearm = await_arm(s, r, t_pre, t_smp);
    else if (count_went_down(s, r))
        rearm = foreign_arm(hw, s, c, r);
    else
        rearm = track_pointer(hw, s, c, r, t_smp);

    if ((s.exit_status = guard_overflow(hw, s)))
        return false;
    const uint32_t blk = s.buf_addr;
    const uint32_t n_done = copy_chunks(hw, s, c, r.we_b, t_smp, pre);
    if (n_done != 0 && stop_commanded(hw)) {
        drop_at_end(hw, s, c, blk);
        return false;
    }
    if ((s.exit_status = count_and_send(hw, s, c, blk)))
        return false;
    if (rearm != Rearm::none) {
        rearm_scope(hw, s, c, rearm, r.we_b);
        return true;
    }
    stats_cadence(s, c);
    pace(hw, s, t_smp);
    return true;
}

// Until a stop request, a stop command or a failed send; then the status the
// program ends with.
template <StreamHw Hw> std::optional<int> main_loop(Hw& hw, Loop& s, Counters& c)
{
    while (!stop_req)
        if (!pass(hw, s, c))
            break;
    return s.exit_status;
}

} // namespace pump
