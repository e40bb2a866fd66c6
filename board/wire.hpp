// The stream on the wire. By default it is raw sample words back to back
// (sample.hpp). A framed stream (the streamer's STREAM_FORMAT=framed) wraps
// them in frames and adds events, so that the receiver learns the sample rate
// and where every loss sits. A raw sample word always has bits 14-15 and
// 30-31 clear, so a word with bit 31 set is never a sample: it heads a frame.
//
// Frame header: bit 31 set, bits 24-30 the frame type, bits 0-23 the number of
// payload words that follow. All words little-endian.
#pragma once

#include "board/sample.hpp"

#include <cstdint>

namespace wire {

inline constexpr uint32_t frame_bit = 0x80000000u;
inline constexpr uint32_t len_mask = 0x00FFFFFFu;
// Bits that no raw sample word has.
inline constexpr uint32_t not_sample_bits = 0xC000C000u;

enum Type : uint32_t {
    samples = 1, // payload: raw sample words
    start = 2,   // payload: start_words + the version text
    dec_change = 3,
    loss = 4,
    end = 5,
    clock = 6, // format version 2 on
};

inline constexpr uint32_t header(uint32_t type, uint32_t len) { return frame_bit | (type << 24) | (len & len_mask); }
inline constexpr uint32_t type_of(uint32_t h) { return (h >> 24) & 0x7F; }
inline constexpr uint32_t len_of(uint32_t h) { return h & len_mask; }

// The longest frames a receiver accepts: the streamer never sends more than
// one send buffer of samples in a frame, nor longer events.
inline constexpr uint32_t max_samples_len = 65536;
inline constexpr uint32_t max_event_len = 64;

// start: magic, format version, decimation, sample rate (IEEE double, low word
// first), board clock counter (low, high), flags, ring length, send_min_len,
// version text length in bytes, then the text padded with zeros to words.
//
// The decimation is StreamRate's bits 0-16 (0 read as 1), so 1 to 131071, and
// the rate is the 125 MHz sample clock over it: a start frame whose rate lies
// outside 125e6 / 131071 (953.68 samples per second) to 125e6 comes from no
// board. Every reader of a recording takes those rates.
inline constexpr uint32_t max_decimation = 0x1FFFF;
inline constexpr double min_stream_rate = board::rate_at(max_decimation);
inline constexpr double max_stream_rate = board::rate_at(1);
inline constexpr uint32_t magic = 0x46505657u; // "WVPF"
inline constexpr uint32_t format_version = 1;
// Version 2 adds the clock frame. A version-1 receiver refuses a version-2
// start frame, so a streamer sends version 2 only when asked to.
inline constexpr uint32_t format_version_clock = 2;
inline constexpr uint32_t max_format_version = format_version_clock;
inline constexpr uint32_t start_words = 11;
inline constexpr uint32_t flag_board_clock = 1; // the counter words hold the board clock

// dec_change: stream sample index (low, high) of the first sample at the new
// decimation, the decimation.
inline constexpr uint32_t dec_change_words = 3;
// How far past the stream's position a dec_change may lie. The streamer
// places it at its position plus the samples it has not read yet that may
// already be at the new rate: a difference of two 32-bit write counts (or a
// ring distance, below ring_len), so never more than 2^32 - 1 ahead. While a
// re-arm is pending that difference can be the old acquisition's whole count,
// so the bound is the counts' width, not the ring's length: a receiver must
// not refuse what a streamer sends. Further is no position of this stream.
inline constexpr uint64_t max_dec_ahead = 0xFFFFFFFFu;

// clock (version 2): stream sample index (low, high) of the first sample of
// an acquisition, and the streamer's monotonic clock in ns (low, high) read
// just before that acquisition's arm was written, or later, at readings that
// showed no sample of it yet (a writer that begins late): the last moment it
// had provably not begun. The FPGA's clock counter runs in a unit of the
// design's own, so it gives no seconds; this clock does. Differences between
// two clock events are board seconds, which place an acquisition in time
// after a loss whose size is only a lower bound.
inline constexpr uint32_t clock_words = 4;

// The stream sample index (samples sent plus samples lost) never passes
// 2^53: 833 days of samples at decimation 1 (125e6 a second), 300000 years at
// the highest decimation; no board runs a stream that long, and a stream
// file of 2^53 words would hold 32 PiB. Up to there every index is a whole
// number that a double, JSON's numbers and a browser's page hold exactly, and
// every time it gives is finite. A loss or another event that takes the
// stream past it is refused, as one that wraps 2^64 is.
inline constexpr uint64_t max_stream_index = uint64_t(1) << 53;

// loss: stream sample index (low, high) of the first sample after the gap,
// samples lost (low, high), flags: bit 0 exact (else a lower bound), bits 8-15
// the cause.
inline constexpr uint32_t loss_words = 5;
// The causes of a loss: the code on the wire and the name the description
// gives it. A new cause is one more line here.
#define WIRE_CAUSES(X)                                                                                                 \
    X(count_overrun, 1, "count overrun")                                                                               \
    X(time_overrun, 2, "time overrun")                                                                                 \
    X(overwritten, 3, "overwritten while read")                                                                        \
    X(foreign_arm, 4, "foreign arm")                                                                                   \
    X(stall_rearm, 5, "stall re-arm")                                                                                  \
    X(stuck_count, 6, "stuck count")                                                                                   \
    X(end_drop, 7, "end-of-stream drop")

enum Cause : uint32_t {
#define WIRE_CAUSE_ENUM(id, code, text) id = code,
    WIRE_CAUSES(WIRE_CAUSE_ENUM)
#undef WIRE_CAUSE_ENUM
};
// One past the highest cause code.
inline constexpr uint32_t cause_count = [] {
    uint32_t n = 0;
#define WIRE_CAUSE_CODE(id, code, text) n = code >= n ? code + 1 : n;
    WIRE_CAUSES(WIRE_CAUSE_CODE)
#undef WIRE_CAUSE_CODE
    return n;
}();
// The cause's name, or null for a code that names no cause.
inline const char* cause_name(uint32_t c)
{
    switch (c) {
#define WIRE_CAUSE_NAME(id, code, text)                                                                                \
    case code:                                                                                                         \
        return text;
        WIRE_CAUSES(WIRE_CAUSE_NAME)
#undef WIRE_CAUSE_NAME
    }
    return nullptr;
}

// end: the streamer's final statistics, in this order, each as many words as
// its width (64 bits: low word first). The same table names the streamer's
// counters (cnt_NAME), its statistics line and the description's
// wavepath:final. The last column says whether the counter is an event of
// the pointer tracking, whose change makes a periodic statistics line due.
// A new counter is one more line here.
#define WIRE_END_STATS(X)                                                                                              \
    X(samples, 64, false)                                                                                              \
    X(wp_glitch, 32, true)                                                                                             \
    X(wp_back, 32, true)                                                                                               \
    X(resync, 32, true)                                                                                                \
    X(ext_arm, 32, true)                                                                                               \
    X(rearm, 32, true)                                                                                                 \
    X(overrun, 32, true)                                                                                               \
    X(lost, 64, false)                                                                                                 \
    X(end_drop, 64, false)

inline constexpr uint32_t end_words = 0
#define WIRE_END_STAT_WORDS(name, bits, event) +(bits) / 32
    WIRE_END_STATS(WIRE_END_STAT_WORDS)
#undef WIRE_END_STAT_WORDS
    ;

} // namespace wire
