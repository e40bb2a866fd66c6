// The framed stream's sender. The pass reports losses and decimation changes
// at positions of the send buffer; the sender turns each batch into sample
// frames cut at those positions, with the events between them, so that every
// event sits in the stream exactly where its gap is.
#pragma once

#include "board/frame_events.hpp"
#include "wavepump/pump.hpp"

#include <cstdint>
#include <optional>

namespace pump {

// Stream sample index: a sample's index in the writer's sequence since the
// stream began: samples sent plus samples lost before it (a lower bound once a
// loss was only a lower bound).
struct StartInfo {
    uint32_t dec;
    uint64_t board_clock;
    bool clock_valid;
    uint32_t send_min_len;
    uint32_t format = wire::format_version; // 2: the stream carries clock events
};

// One framed stream: the events queued since the last batch went out and the
// stream's position. The send path holds one for its connection. Every send
// returns the exit status the program ends with after a failed send (the
// failure reported as send_all reports it), else nothing; c is what the
// statistics line and the end frame report.
class Framer {
public:
    std::optional<int> send_start(int connection, const StartInfo& info, const Counters& c);
    // Events at buf_i positions not yet sent; pos counts the samples before the gap.
    void queue_loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause);
    // The samples from pos on were dropped at the end of the stream: events
    // past it move to it, and their losses join the drop.
    void queue_end_drop(uint32_t pos, uint64_t dropped);
    // The decimation changed; `ahead` samples past pos are already written at it.
    void queue_dec_change(uint32_t pos, uint64_t ahead, uint32_t dec);
    // The sample at pos is the first of an acquisition that had not begun at
    // t (the monotonic clock in ns); only a version-2 stream carries it.
    void queue_clock(uint32_t pos, int64_t t);
    // Sends the first n words of buf_i as frames, with the queued events.
    std::optional<int> send(int connection, uint32_t n, const Counters& c);
    std::optional<int> send_end(int connection, const Counters& c);

private:
    struct Event {
        uint32_t pos; // samples of the batch before it
        uint32_t n;   // words in w, header included
        uint32_t w[wire::loss_frame_words];
        uint64_t lost; // for a loss: merged into an end drop if it comes to that
        bool exact;
    };
    static_assert(wire::dec_frame_words <= wire::loss_frame_words);
    static_assert(wire::clock_frame_words <= wire::loss_frame_words);
    static constexpr uint32_t max_events = 1024;
    Event events_[max_events];
    uint32_t n_events_ = 0;
    uint64_t sent_ = 0;       // samples sent in frames
    uint64_t lost_total_ = 0; // samples reported lost (lower bounds included)
    uint32_t format_ = wire::format_version;

    Event* next_event(uint32_t pos);
    static void fill_loss(Event& e, uint64_t index, uint64_t lost, bool exact, uint32_t cause);
};

} // namespace pump
