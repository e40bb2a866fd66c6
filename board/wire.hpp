// The stream on the wire. By default it is raw sample words back to back
// (sample.hpp). A framed stream (the streamer's STREAM_FORMAT=framed) wraps
// them in frames and adds events, so that the receiver learns the sample rate
// and where every loss sits. A raw sample word always has bits 14-15 and
// 30-31 clear, so a word with bit 31 set is never a sample: it heads a frame.
//
// Frame header: bit 31 set, bits 24-30 the frame type, bits 0-23 the number of
// payload words that follow. All words little-endian.
#pragma once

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
inline constexpr uint32_t magic = 0x46505657u; // "WVPF"
inline constexpr uint32_t format_version = 1;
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

// loss: stream sample index (low, high) of the first sample after the gap,
// samples lost (low, high), flags: bit 0 exact (else a lower bound), bits 8-15
// the cause.
inline constexpr uint32_t loss_words = 5;
enum Cause : uint32_t {
    count_overrun = 1,
    time_overrun = 2,
    overwritten = 3,
    foreign_arm = 4,
    stall_rearm = 5,
    stuck_count = 6,
    end_drop = 7,
};
inline constexpr uint32_t cause_count = 8;
inline const char* cause_name(uint32_t c)
{
    switch (c) {
    case count_overrun:
        return "count overrun";
    case time_overrun:
        return "time overrun";
    case overwritten:
        return "overwritten while read";
    case foreign_arm:
        return "foreign arm";
    case stall_rearm:
        return "stall re-arm";
    case stuck_count:
        return "stuck count";
    case end_drop:
        return "end-of-stream drop";
    }
    return nullptr;
}

// end: samples (low, high), wp_glitch, wp_back, resync, ext_arm, rearm,
// overrun, lost (low, high), end_drop (low, high): the final statistics.
inline constexpr uint32_t end_words = 12;

} // namespace wire
