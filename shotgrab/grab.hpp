// shotgrab's hardware side: taking the scope, the capture cycle and giving the
// scope back, as templates over the hardware seam so that tests can script
// every reading and check the order of every write.
#pragma once

#include "board/regs.hpp"
#include "board/report.hpp"
#include "board/sample.hpp"
#include "shotgrab/params.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace grab {

extern volatile sig_atomic_t g_stop_sig;
void on_signal(int sig);

// Writes all of p to fd with direct system writes: 0, or -1 when a stop
// request is pending or a write failed (errno then tells why).
int write_all(int fd, const void* p, size_t len);

// Whether a streamer runs: some process whose executable path holds
// "/c/streaming" or "/c/wavepump" followed by the end of the text or a space.
bool exe_is_streamer(const char* target);
int streaming_running(const char* proc = "/proc");

namespace reg = board::reg;

struct Owner {
    int scope_taken = 0;
    uint32_t saved_dec = 0;
    uint32_t saved_dly = 0;
};

template <board::Bus Hw> bool scope_still_ours(Hw& hw) { return hw.read(reg::StreamCmd) == board::cmd_grab; }

// Refuses a busy scope or a running streamer (nothing written then: exit
// status 1), else saves DecReg and TrgDelayReg and marks the scope as taken.
template <board::Bus Hw, class StreamerCheck>
std::optional<int> take_scope(Hw& hw, Owner& o, StreamerCheck streamer_running)
{
    const uint32_t cmd = hw.read(reg::StreamCmd);
    // Spanish, word for word: the board's earlier capture program said so, and lab scripts and our tools match it.
    if (cmd != board::cmd_idle) {
        board::report("shotgrab: el scope está ocupado (stream_cmd = %" PRIu32 ": streaming u otro shotgrab)\n", cmd);
        return 1;
    }
    if (streamer_running()) {
        board::report("shotgrab: c/streaming está corriendo (Prepare Streaming): detenerlo antes\n");
        return 1;
    }
    o.saved_dec = hw.read(reg::DecReg);
    o.saved_dly = hw.read(reg::TrgDelayReg);
    hw.write(reg::StreamCmd, board::cmd_grab);
    o.scope_taken = 1;
    hw.sleep_us(50000);
    return std::nullopt;
}

// Gives the scope back once: everything while StreamCmd still reads 2, only
// the decimation and trigger delay when another process wrote 0, nothing when
// another process holds it.
template <board::Bus Hw> void release_scope(Hw& hw, Owner& o)
{
    if (!o.scope_taken)
        return;
    o.scope_taken = 0;
    if (scope_still_ours(hw)) {
        hw.write(reg::conf, 2);
        hw.write(reg::TrgDelayReg, o.saved_dly);
        hw.write(reg::DecReg, o.saved_dec);
        hw.write(reg::StreamCmd, board::cmd_idle);
        return;
    }
    const uint32_t cmd = hw.read(reg::StreamCmd);
    if (cmd == board::cmd_idle) {
        hw.write(reg::TrgDelayReg, o.saved_dly);
        hw.write(reg::DecReg, o.saved_dec);
        board::report("shotgrab: stream_cmd = 0 written by another process: Dec/TrgDelay restored\n");
    } else {
        board::report("shotgrab: stream_cmd changed by another process (%" PRIu32 "): scope not restored\n", cmd);
    }
}

inline int stopped()
{
    const int sig = g_stop_sig;
    board::report("shotgrab: señal %d, terminando\n", sig);
    return 128 + sig;
}

template <board::Bus Hw> int lost(Hw& hw)
{
    board::report("shotgrab: stream_cmd cambiado por otro proceso (%" PRIu32 "): captura abortada\n",
                  hw.read(reg::StreamCmd));
    return 1;
}

// One capture record: clock counter, NumDat signed sample words, end marker.
// Returns nothing, or the exit status after reporting.
inline std::optional<int> write_record(int fd, uint32_t cnt_clk, uint32_t cnt_clk2, const uint32_t* buf, uint32_t n)
{
    const uint32_t hdr[2] = {cnt_clk, cnt_clk2};
    const uint32_t end_marker = 0xFFFFFFFFu;
    if (write_all(fd, hdr, sizeof hdr) == 0 && write_all(fd, buf, size_t(n) * 4) == 0 &&
        write_all(fd, &end_marker, sizeof end_marker) == 0)
        return std::nullopt;
    const int e = errno;
    if (g_stop_sig)
        return stopped();
    board::report("shotgrab: error de escritura en stdout: %s\n", std::strerror(e));
    return 1;
}

// The same capture as text (--verbose).
inline std::optional<int> write_dump(FILE* out, uint32_t cnt_clk, uint32_t cnt_clk2, const uint32_t* buf, uint32_t n,
                                     uint32_t read_ptr_start)
{
    std::fprintf(out, "timestamp: %" PRIu64 "\n", (uint64_t(cnt_clk2) << 32) | cnt_clk);
    for (uint32_t jj = 0; jj < n; ++jj)
        std::fprintf(out, "%5d %5d %5d\n", int((read_ptr_start + jj) & board::ring_mask),
                     int(board::signed_word_a(buf[jj])), int(board::signed_word_b(buf[jj])));
    std::fputc('\n', out);
    if (std::fflush(out) == 0 && !std::ferror(out))
        return std::nullopt;
    if (g_stop_sig)
        return stopped();
    board::report("shotgrab: error de escritura en stdout\n");
    return 1;
}

// What a run tells whoever describes its records: the trigger delay in force
// once the scope is configured, each capture's trigger (the write count that
// ended the pre-trigger wait, and the trigger's ring position) and its clock
// as it is latched, each record once it is on the output whole, and a record
// cut short by a failed write. The run itself does not depend on it.
struct NoWitness {
    void configured(uint32_t) {}
    void triggered(uint32_t, uint32_t) {}
    void latched(uint64_t) {}
    void written() {}
    void torn() {}
};

// Preparation and Count captures, each written to fd (records) or to text
// (dumps, with --verbose). Returns the exit status for the end sequence.
template <board::Bus Hw, class Witness = NoWitness>
int capture_run(Hw& hw, const Params& p, uint32_t* buf, int fd, FILE* text, Witness&& w = Witness{})
{
    if (p.Verbose)
        show_parameters(p);
    hw.write(reg::conf, 2);
    hw.sleep_us(1000);
    if (p.Dec >= 0)
        hw.write(reg::DecReg, uint32_t(p.Dec));
    if (p.TrgDelay >= 0)
        hw.write(reg::TrgDelayReg, uint32_t(p.TrgDelay));
    // the samples wanted before the trigger follow from the delay actually in force
    const uint32_t dly = hw.read(reg::TrgDelayReg);
    const uint32_t pre_need = uint32_t(p.NumDat) > dly ? uint32_t(p.NumDat) - dly : 0;
    w.configured(dly);
    if (p.ResetCounter)
        hw.write(reg::CntCtrl, 0);
    hw.write(reg::CntCtrl, 2);
    hw.sleep_us(10000);

    const uint32_t n = uint32_t(p.NumDat);
    for (uint32_t count = 0; count < p.Count; ++count) {
        uint32_t k = 0;
        hw.write(reg::conf, 1);
        uint32_t counted; // the reading that ended the wait: samples written before the trigger was set
        while ((counted = hw.read(reg::WeCnt)) < pre_need) {
            if (g_stop_sig)
                return stopped();
            if (++k % 64 == 0 && !scope_still_ours(hw))
                return lost(hw);
            hw.sleep_us(100);
        }
        hw.write(reg::PreTrgStrobe, 1);
        if (p.TrgSrc >= 0)
            hw.write(reg::TrgSrcReg, uint32_t(p.TrgSrc));
        hw.sleep_us(100);
        k = 0;
        for (;;) {
            const uint32_t src = hw.read(reg::TrgSrcReg);
            const uint32_t conf = hw.read(reg::conf);
            if ((conf & board::conf_complete) || ((src & 0x1F) == 0 && !(conf & board::conf_triggered) && p.TrgSrc > 0))
                break;
            if (g_stop_sig)
                return stopped();
            if (++k % 128 == 0 && !scope_still_ours(hw))
                return lost(hw);
            hw.sleep_us(50);
        }
        const uint32_t read_ptr_start = hw.read(reg::TrgWpt) & board::ring_mask;
        w.triggered(counted, read_ptr_start);
        hw.write(reg::CntCtrl, 3);
        const uint32_t cnt_clk = hw.read(reg::CntLo);
        const uint32_t cnt_clk2 = hw.read(reg::CntHi);
        hw.write(reg::CntCtrl, 2);
        w.latched((uint64_t(cnt_clk2) << 32) | cnt_clk);
        for (uint32_t jj = 0; jj < n; ++jj) {
            const uint32_t rp = (read_ptr_start + jj) & board::ring_mask;
            const int32_t a = board::fix_sign(hw.vec_a(rp));
            const int32_t b = board::fix_sign(hw.vec_b(rp));
            buf[jj] = board::pack_signed_word(a, b);
        }
        if (!scope_still_ours(hw))
            return lost(hw); // the copy may hold someone else's samples: not written
        const auto st = p.Verbose ? write_dump(text, cnt_clk, cnt_clk2, buf, n, read_ptr_start)
                                  : write_record(fd, cnt_clk, cnt_clk2, buf, n);
        if (st) {
            w.torn();
            return *st;
        }
        w.written();
        if (g_stop_sig)
            return stopped();
    }
    return 0;
}

} // namespace grab
