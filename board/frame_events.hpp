// The framed stream's frames (wire.hpp), each with its encoder for the
// streamer and its decoder for the receiver, so that both read the layout
// from one place. An encoder writes the header and the payload; a decoder
// takes the payload words that follow a header whose type and length were
// already checked.
#pragma once

#include "board/wire.hpp"

#include <cstdint>
#include <string>

namespace wire {

struct StartEvent {
    uint32_t format = format_version; // the format version the stream follows
    uint32_t dec = 0;
    double rate = 0;
    uint64_t board_clock = 0;
    bool clock_valid = false;
    uint32_t ring_len = 0;
    uint32_t send_min_len = 0;
    std::string version;
};

struct LossEvent {
    uint64_t index = 0; // stream sample index of the first sample after the gap
    uint64_t lost = 0;
    bool exact = false;
    uint32_t cause = 0;
};

struct DecEvent {
    uint64_t index = 0; // stream sample index of the first sample at the new decimation
    uint32_t dec = 0;
};

struct ClockEvent {
    uint64_t index = 0; // stream sample index of the acquisition's first sample
    uint64_t ns = 0;    // the streamer's monotonic clock just before the arm
};

struct EndEvent {
#define WIRE_END_FIELD(name, bits, event) uint##bits##_t name = 0;
    WIRE_END_STATS(WIRE_END_FIELD)
#undef WIRE_END_FIELD
};

inline constexpr uint32_t loss_frame_words = 1 + loss_words;
inline constexpr uint32_t dec_frame_words = 1 + dec_change_words;
inline constexpr uint32_t end_frame_words = 1 + end_words;
inline constexpr uint32_t clock_frame_words = 1 + clock_words;
// The longest version text a start frame carries.
inline constexpr uint32_t max_version_len = (max_event_len - start_words) * 4;

inline constexpr uint32_t samples_header(uint32_t n) { return header(samples, n); }

// The whole start frame into w (cap words); its length in words, or 0 when
// it does not fit or the version text is too long. The text's padding is
// zeros.
uint32_t encode_start(const StartEvent& e, uint32_t* w, uint32_t cap);
void encode_loss(const LossEvent& e, uint32_t (&w)[loss_frame_words]);
void encode_dec(const DecEvent& e, uint32_t (&w)[dec_frame_words]);
void encode_end(const EndEvent& e, uint32_t (&w)[end_frame_words]);
void encode_clock(const ClockEvent& e, uint32_t (&w)[clock_frame_words]);

// What makes a start frame's payload no start of ours, in the order the
// decoder tests it.
enum class StartFault : uint8_t {
    none,
    not_ours,   // magic, or a format version above max_version
    text,       // the text's length does not fill the frame
    decimation, // 0 or above what the board can set
    rate,       // outside min_stream_rate to max_stream_rate (a NaN too)
};
// p: the len payload words; max_version: the highest format version the
// reader knows (by default the first one, as every reader before the clock
// frame). The version text comes from the peer: it is kept as printable
// ASCII only, anything else as '?'.
StartFault decode_start(const uint32_t* p, uint32_t len, StartEvent& e, uint32_t max_version = format_version);
// p: the payload, as many words as the frame type has. False for a cause no
// table entry names, or flags beyond exact and cause.
bool decode_loss(const uint32_t* p, LossEvent& e);
void decode_dec(const uint32_t* p, DecEvent& e);
void decode_end(const uint32_t* p, EndEvent& e);
void decode_clock(const uint32_t* p, ClockEvent& e);

} // namespace wire
