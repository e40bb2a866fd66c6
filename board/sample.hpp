// Sample words. A channel buffer word carries a 14-bit two's complement code in
// bits 0-13; bits 14-31 are junk that every reader masks off.
#pragma once

#include <cstdint>

namespace board {

inline constexpr uint32_t code_mask = 0x3FFF;

// The ADC's sample clock, which also drives the clock counter: 8 ns a tick.
inline constexpr uint64_t clock_hz = 125000000;
// Volts of a sample code: code × V / full_scale_code, V the input's full
// scale. A 14-bit signed code spans -8192..8191, so -8192 reads -V and 8191
// one step (V / 8192) below V: every tool converts so.
inline constexpr double full_scale_code = 8192;
// Samples per second at a decimation.
constexpr double rate_at(uint64_t dec) { return double(clock_hz) / double(dec); }

// Raw sample word as streamed: A code in bits 0-13, B code in bits 16-29.
constexpr uint32_t pack_raw_word(uint32_t a_word, uint32_t b_word)
{
    return (a_word & code_mask) | ((b_word & code_mask) << 16);
}

constexpr int32_t fix_sign(uint32_t value)
{
    const uint32_t code = value & code_mask;
    return (code & 0x2000) ? int32_t(code) - 0x4000 : int32_t(code);
}

// Signed sample word: two little-endian int16, channel A in the low half.
constexpr uint32_t pack_signed_word(int32_t a, int32_t b) { return (uint32_t(b) << 16) | (uint32_t(a) & 0xFFFF); }

constexpr int16_t signed_word_a(uint32_t w) { return int16_t(uint16_t(w & 0xFFFF)); }
constexpr int16_t signed_word_b(uint32_t w) { return int16_t(uint16_t((w >> 16) & 0xFFFF)); }

} // namespace board
