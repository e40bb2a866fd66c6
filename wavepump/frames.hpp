// The framed stream's sender. The pass reports losses and decimation changes
// at positions of the send buffer; the sender turns each batch into sample
// frames cut at those positions, with the events between them, so that every
// event sits in the stream exactly where its gap is.
#pragma once

#include "board/wire.hpp"
#include "wavepump/pump.hpp"

#include <cstdint>

namespace pump {

// Stream sample index: a sample's index in the writer's sequence since the
// stream began: samples sent plus samples lost before it (a lower bound once a
// loss was only a lower bound).
struct StartInfo {
    uint32_t dec;
    uint64_t board_clock;
    bool clock_valid;
    uint32_t send_min_len;
};

void send_start(int connection, const StartInfo& info, const Counters& c);
// Events at buf_i positions not yet sent; pos counts the samples before the gap.
void queue_loss(uint32_t pos, uint64_t lost, bool exact, uint32_t cause);
// The samples from pos on were dropped at the end of the stream: events past
// it move to it, and their losses join the drop.
void queue_end_drop(uint32_t pos, uint64_t dropped);
// The decimation changed; `ahead` samples past pos are already written at it.
void queue_dec_change(uint32_t pos, uint64_t ahead, uint32_t dec);
// Sends the first n words of buf_i as frames, with the queued events; ends the
// process on a failed send, like send_all. c is what the statistics line and
// the end frame report.
void send_framed(int connection, uint32_t n, const Counters& c);
void send_end(int connection, const Counters& c);
// A fresh stream (tests).
void reset_framer();

} // namespace pump
