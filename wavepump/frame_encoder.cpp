/*
 * Turns sample batches and stream events into wire frames and writes them to a socket. Loss,
 * end-drop, decimation-change and clock events are queued with their position in the current
 * batch. send then writes, in queue order, a sample frame up to each event followed by that
 * event's frame, using gather I/O. Each event's stream index comes from samples already sent, its
 * batch position and the running loss total, so an event must be queued before the send that
 * carries its batch. send_start records the format that queue_clock checks.
 */
#include "wavepump/frame_encoder.hpp"
#include "board/regs.hpp"
#include "board/sample.hpp"

#include "wavepump/pump.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pump {

namespace {

// Sends every byte of the vectors; a failure ends the program as in send_all.
std::optional<int> send_vec(int connection, iovec* v, int cnt, const Counters& c)
{
    // A short write first skips every vector it fully covered, then trims the one it partly sent,
    // so the loop resends only what is left; the caller's iovec array is changed in place.
    while (cnt > 0) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = size_t(cnt);
        const ssize_t r = ::sendmsg(connection, &m, MSG_NOSIGNAL);
        if (r < 0) {
            // An interrupted call is retried unless a stop was requested, in which case it is
            // handled as a failure.
            if (errno == EINTR && !stop_req)
                continue;
            return send_failed(connection, c);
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
    return std::nullopt;
}

} // namespace

void Framer::fill_loss(Event& e, uint64_t index, uint64_t lost, bool exact, uint32_t cause)
{
    e.n = wire::loss_frame_words;
    wire::encode_loss({index, lost, exact, cause}, e.w);
    e.lost = lost;
    e.exact = exact;
}

// A queue that is full (1024 events without a send: a writer that keeps
// failing while nothing else arrives) folds a new loss into the last event,
// as a lower bound at its position.
Framer::Event* Framer::next_event(uint32_t pos)
{
    if (n_events_ < max_events) {
        events_[n_events_].pos = pos;
        return &events_[n_events_++];
    }
    return nullptr;
}

std::optional<int> Framer::send_start(int connection, const StartInfo& info, const Counters& c)
{
    static const char version[] = "wavepump " WAVEPATH_VERSION;
    wire::StartEvent e;
    format_ = info.format;
    e.format = info.format;
    e.dec = info.dec;
    e.rate = board::rate_at(info.dec);
    e.board_clock = info.board_clock;
    e.clock_valid = info.clock_valid;
    e.ring_len = board::ring_len;
    e.send_min_len = info.send_min_len;
    e.version = version;
    static_assert(sizeof version - 1 <= wire::max_version_len);
    // Room for the start words, one extra word, and the version string with its terminating NUL
    // rounded up to whole words; encode_start returns how many words it used.
    uint32_t w[1 + wire::start_words + (sizeof version + 3) / 4];
    const uint32_t words = wire::encode_start(e, w, sizeof w / sizeof w[0]);
    iovec v{w, size_t(words) * 4};
    return send_vec(connection, &v, 1, c);
}

void Framer::queue_loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause)
{
    // The total is raised before the index is taken, so the index points just past the gap: sent_
    // 1000, pos 10, an earlier loss of 5 and now 3 give 1018.
    lost_total_ += lost;
    Event* e = next_event(pos);
    if (!e) {
        Event& last = events_[max_events - 1];
        // The last slot may hold a clock or decimation event; the loss then overwrites its frame,
        // and the merged count starts from zero.
        const uint64_t before = wire::type_of(last.w[0]) == wire::loss ? last.lost : 0;
        fill_loss(last, sent_ + last.pos + lost_total_, before + lost, false, cause);
        return;
    }
    fill_loss(*e, sent_ + pos + lost_total_, lost, exact, cause);
}

void Framer::queue_end_drop(uint32_t pos, uint64_t dropped)
{
    uint64_t lost = dropped;
    bool exact = true;
    // Events placed after the drop position are removed. Their losses are merged into this one and
    // taken out of lost_total_, so queue_loss counts them only once. Other events past pos are
    // discarded.
    while (n_events_ > 0 && events_[n_events_ - 1].pos > pos) {
        const Event& e = events_[--n_events_];
        if (wire::type_of(e.w[0]) == wire::loss) {
            lost += e.lost;
            exact = exact && e.exact;
            lost_total_ -= e.lost;
        }
    }
    queue_loss(pos, lost, exact, wire::end_drop);
}

void Framer::queue_dec_change(uint32_t pos, uint64_t ahead, uint32_t dec)
{
    Event* e = next_event(pos);
    if (!e)
        return; // a full queue keeps the losses; the rate follows with the next change
    // Unlike the other events, this index also adds ahead to the position and the losses.
    const uint64_t index = sent_ + pos + lost_total_ + ahead;
    e->n = wire::dec_frame_words;
    uint32_t w[wire::dec_frame_words];
    wire::encode_dec({index, dec}, w);
    std::memcpy(e->w, w, sizeof w);
    e->lost = 0;
    e->exact = true;
}

void Framer::queue_clock(uint32_t pos, int64_t t)
{
    if (format_ < wire::format_version_clock)
        return;
    Event* e = next_event(pos);
    if (!e)
        return; // a full queue keeps the losses; the receiver then counts samples
    uint32_t w[wire::clock_frame_words];
    // A negative time is sent as zero.
    wire::encode_clock({sent_ + pos + lost_total_, t > 0 ? uint64_t(t) : 0}, w);
    e->n = wire::clock_frame_words;
    std::memcpy(e->w, w, sizeof w);
    e->lost = 0;
    e->exact = true;
}

std::optional<int> Framer::send(int connection, uint32_t n, const Counters& c)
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
        heads[nh] = wire::samples_header(to - from);
        v[nv++] = {&heads[nh++], 4};
        v[nv++] = {&buf_i[from], size_t(to - from) * 4};
        from = to;
    };
    for (uint32_t i = 0; i < n_events_; ++i) {
        // One event can add three vectors (header, samples, event frame), so the batch is flushed
        // before it could overflow. heads can be reused after the flush because send_vec has
        // finished with them.
        if (nv + 3 > max_vec) {
            if (auto st = send_vec(connection, v, nv, c))
                return st;
            nv = nh = 0;
        }
        // Positions past the batch end are clamped to n, so those events follow all of its
        // samples.
        samples_to(events_[i].pos < n ? events_[i].pos : n);
        v[nv++] = {events_[i].w, size_t(events_[i].n) * 4};
    }
    samples_to(n);
    if (nv > 0)
        if (auto st = send_vec(connection, v, nv, c))
            return st;
    // Only a complete send clears the queue and advances sent_; after a failure both keep their
    // values.
    n_events_ = 0;
    sent_ += n;
    return std::nullopt;
}

std::optional<int> Framer::send_end(int connection, const Counters& c)
{
    uint32_t w[wire::end_frame_words];
    wire::encode_end(end_stats(c), w);
    iovec v{w, sizeof w};
    return send_vec(connection, &v, 1, c);
}

} // namespace pump
