#include "wavepump/frames.hpp"
#include "board/sample.hpp"

#include "wavepump/pump.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pump {

namespace {

struct Event {
    uint32_t pos; // samples of the batch before it
    uint32_t n;   // words in w, header included
    uint32_t w[1 + wire::loss_words];
    uint64_t lost; // for a loss: merged into an end drop if it comes to that
    bool exact;
};

constexpr uint32_t max_events = 1024;
Event events[max_events];
uint32_t n_events = 0;
uint64_t sent = 0;       // samples sent in frames
uint64_t lost_total = 0; // samples reported lost (lower bounds included)

uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }

void fill_loss(Event& e, uint64_t index, uint64_t lost, bool exact, uint32_t cause)
{
    e.n = 1 + wire::loss_words;
    e.w[0] = wire::header(wire::loss, wire::loss_words);
    e.w[1] = lo(index);
    e.w[2] = hi(index);
    e.w[3] = lo(lost);
    e.w[4] = hi(lost);
    e.w[5] = (exact ? 1u : 0u) | (cause << 8);
    e.lost = lost;
    e.exact = exact;
}

// A queue that is full (1024 events without a send: a writer that keeps
// failing while nothing else arrives) folds a new loss into the last event,
// as a lower bound at its position.
Event* next_event(uint32_t pos)
{
    if (n_events < max_events) {
        events[n_events].pos = pos;
        return &events[n_events++];
    }
    return nullptr;
}

// Sends every byte of the vectors; a failure ends the program as in send_all.
void send_vec(int connection, iovec* v, int cnt, const Counters& c)
{
    while (cnt > 0) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = size_t(cnt);
        const ssize_t r = ::sendmsg(connection, &m, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR && !stop_req)
                continue;
            send_failed(connection, c);
        }
        size_t done = size_t(r);
        while (cnt > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v;
            --cnt;
        }
        if (cnt > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
}

} // namespace

void reset_framer()
{
    n_events = 0;
    sent = lost_total = 0;
}

void send_start(int connection, const StartInfo& info, const Counters& c)
{
    static const char version[] = "wavepump " WAVEPATH_VERSION;
    const uint32_t text = sizeof version - 1;
    uint32_t w[1 + wire::start_words + (sizeof version + 3) / 4] = {};
    const uint32_t len = wire::start_words + (text + 3) / 4;
    const double rate = board::rate_at(info.dec);
    uint64_t rate_bits;
    std::memcpy(&rate_bits, &rate, sizeof rate_bits);
    w[0] = wire::header(wire::start, len);
    w[1] = wire::magic;
    w[2] = wire::format_version;
    w[3] = info.dec;
    w[4] = lo(rate_bits);
    w[5] = hi(rate_bits);
    w[6] = lo(info.board_clock);
    w[7] = hi(info.board_clock);
    w[8] = info.clock_valid ? wire::flag_board_clock : 0;
    w[9] = 16384;
    w[10] = info.send_min_len;
    w[11] = text;
    std::memcpy(&w[12], version, text);
    iovec v{w, (1 + size_t(len)) * 4};
    send_vec(connection, &v, 1, c);
}

void queue_loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause)
{
    lost_total += lost;
    Event* e = next_event(pos);
    if (!e) {
        Event& last = events[max_events - 1];
        const uint64_t before = wire::type_of(last.w[0]) == wire::loss ? last.lost : 0;
        fill_loss(last, sent + last.pos + lost_total, before + lost, false, cause);
        return;
    }
    fill_loss(*e, sent + pos + lost_total, lost, exact, cause);
}

void queue_end_drop(uint32_t pos, uint64_t dropped)
{
    uint64_t lost = dropped;
    bool exact = true;
    while (n_events > 0 && events[n_events - 1].pos > pos) {
        const Event& e = events[--n_events];
        if (wire::type_of(e.w[0]) == wire::loss) {
            lost += e.lost;
            exact = exact && e.exact;
            lost_total -= e.lost;
        }
    }
    queue_loss(pos, lost, exact, wire::end_drop);
}

void queue_dec_change(uint32_t pos, uint64_t ahead, uint32_t dec)
{
    Event* e = next_event(pos);
    if (!e)
        return; // a full queue keeps the losses; the rate follows with the next change
    const uint64_t index = sent + pos + lost_total + ahead;
    e->n = 1 + wire::dec_change_words;
    e->w[0] = wire::header(wire::dec_change, wire::dec_change_words);
    e->w[1] = lo(index);
    e->w[2] = hi(index);
    e->w[3] = dec;
    e->lost = 0;
    e->exact = true;
}

void send_framed(int connection, uint32_t n, const Counters& c)
{
    // Each event splits the batch: a sample frame up to it, then the event.
    constexpr int max_vec = 512;
    iovec v[max_vec];
    uint32_t heads[max_vec / 2 + 1];
    int nv = 0, nh = 0;
    uint32_t from = 0;
    auto samples_to = [&](uint32_t to) {
        if (to <= from)
            return;
        heads[nh] = wire::header(wire::samples, to - from);
        v[nv++] = {&heads[nh++], 4};
        v[nv++] = {&buf_i[from], size_t(to - from) * 4};
        from = to;
    };
    for (uint32_t i = 0; i < n_events; ++i) {
        if (nv + 3 > max_vec) {
            send_vec(connection, v, nv, c);
            nv = nh = 0;
        }
        samples_to(events[i].pos < n ? events[i].pos : n);
        v[nv++] = {events[i].w, size_t(events[i].n) * 4};
    }
    samples_to(n);
    if (nv > 0)
        send_vec(connection, v, nv, c);
    n_events = 0;
    sent += n;
}

void send_end(int connection, const Counters& c)
{
    uint32_t w[1 + wire::end_words] = {
        wire::header(wire::end, wire::end_words),
        lo(c.cnt_samples),
        hi(c.cnt_samples),
        c.cnt_wp_glitch,
        c.cnt_wp_back,
        c.cnt_resync,
        c.cnt_ext_arm,
        c.cnt_rearm,
        c.cnt_overrun,
        lo(c.cnt_lost),
        hi(c.cnt_lost),
        lo(c.cnt_end_drop),
        hi(c.cnt_end_drop),
    };
    iovec v{w, sizeof w};
    send_vec(connection, &v, 1, c);
}

} // namespace pump
