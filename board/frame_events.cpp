/*
 * Turns the framed stream's event frames into 32-bit words and back. Each encoder writes a header
 * word from header(kind, length) and then the event's fields, with every 64-bit value split low
 * word first. Each decoder takes a pointer to the payload just after the header and reads that
 * layout back, one word earlier than the encoder wrote it. Only decode_start and decode_loss judge
 * what they read; the end frame's statistics come from the WIRE_END_STATS list, so encoding and
 * decoding walk them in the same order.
 */
#include "board/frame_events.hpp"
#include "board/sample.hpp"

#include <cstring>

namespace wire {

namespace {

uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }
uint64_t u64(const uint32_t* p) { return uint64_t(p[1]) << 32 | p[0]; }

void put32(uint32_t* w, uint32_t& i, uint32_t v) { w[i++] = v; }
void put64(uint32_t* w, uint32_t& i, uint64_t v)
{
    w[i++] = lo(v);
    w[i++] = hi(v);
}
uint32_t get32(const uint32_t* p, uint32_t& i) { return p[i++]; }
uint64_t get64(const uint32_t* p, uint32_t& i)
{
    const uint64_t v = u64(p + i);
    i += 2;
    return v;
}

} // namespace

uint32_t encode_start(const StartEvent& e, uint32_t* w, uint32_t cap)
{
    const size_t text = e.version.size();
    if (text > max_version_len)
        return 0;
    // The payload is the fixed start_words plus the version text packed four bytes to a word and
    // rounded up: 5 bytes of text add 2 words.
    const uint32_t len = start_words + uint32_t(text + 3) / 4;
    if (cap < 1 + len)
        return 0;
    uint64_t rate_bits;
    std::memcpy(&rate_bits, &e.rate, sizeof rate_bits);
    // The memcpy below fills only the text's bytes, so zeroing first leaves the last word's
    // padding bytes at zero.
    std::memset(w, 0, (1 + size_t(len)) * 4);
    w[0] = header(start, len);
    w[1] = magic;
    w[2] = e.format;
    w[3] = e.dec;
    w[4] = lo(rate_bits);
    w[5] = hi(rate_bits);
    w[6] = lo(e.board_clock);
    w[7] = hi(e.board_clock);
    w[8] = e.clock_valid ? flag_board_clock : 0;
    w[9] = e.ring_len;
    w[10] = e.send_min_len;
    w[11] = uint32_t(text);
    std::memcpy(&w[12], e.version.data(), text);
    // The count includes the header; 0 means the text is too long or cap too small.
    return 1 + len;
}

void encode_loss(const LossEvent& e, uint32_t (&w)[loss_frame_words])
{
    w[0] = header(loss, loss_words);
    w[1] = lo(e.index);
    w[2] = hi(e.index);
    w[3] = lo(e.lost);
    w[4] = hi(e.lost);
    // Bit 0 is the exact flag, and the cause sits in bits 8 to 15.
    w[5] = (e.exact ? 1u : 0u) | (e.cause << 8);
}

void encode_dec(const DecEvent& e, uint32_t (&w)[dec_frame_words])
{
    w[0] = header(dec_change, dec_change_words);
    w[1] = lo(e.index);
    w[2] = hi(e.index);
    w[3] = e.dec;
}

void encode_clock(const ClockEvent& e, uint32_t (&w)[clock_frame_words])
{
    w[0] = header(clock, clock_words);
    w[1] = lo(e.index);
    w[2] = hi(e.index);
    w[3] = lo(e.ns);
    w[4] = hi(e.ns);
}

void encode_end(const EndEvent& e, uint32_t (&w)[end_frame_words])
{
    uint32_t i = 0;
    put32(w, i, header(end, end_words));
// Expands to one put32 or put64 per statistic, in the list's order.
#define WIRE_END_PUT(name, bits, event) put##bits(w, i, e.name);
    WIRE_END_STATS(WIRE_END_PUT)
#undef WIRE_END_PUT
}

StartFault decode_start(const uint32_t* p, uint32_t len, StartEvent& e, uint32_t max_version)
{
    if (len < start_words || p[0] != magic || p[1] < format_version || p[1] > max_version)
        return StartFault::not_ours;
    e.format = p[1];
    const uint32_t text = p[10];
    // The text length must account exactly for the words past the fixed part; the 64-bit sum
    // cannot wrap for a length near 2^32.
    if ((uint64_t(text) + 3) / 4 != len - start_words)
        return StartFault::text;
    if (p[2] == 0 || p[2] > max_decimation)
        return StartFault::decimation;
    e.dec = p[2];
    const uint64_t bits = u64(p + 3);
    std::memcpy(&e.rate, &bits, sizeof bits);
    // Written as a negated range test so that a NaN rate fails too.
    if (!(e.rate >= min_stream_rate && e.rate <= max_stream_rate))
        return StartFault::rate;
    e.board_clock = u64(p + 5);
    e.clock_valid = p[7] & flag_board_clock;
    e.ring_len = p[8];
    e.send_min_len = p[9];
    e.version.clear();
    for (uint32_t i = 0; i < text; ++i) {
        const char c = char((p[start_words + i / 4] >> (8 * (i % 4))) & 0xFF);
        e.version += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return StartFault::none;
}

// Reads five payload words and checks no length itself.
bool decode_loss(const uint32_t* p, LossEvent& e)
{
    e.index = u64(p);
    e.lost = u64(p + 2);
    e.exact = p[4] & 1;
    e.cause = (p[4] >> 8) & 0xFF;
    // Fails on a cause cause_name does not know, or on any bit set outside bit 0 and bits 8 to 15.
    return cause_name(e.cause) && !(p[4] & ~0xFF01u);
}

void decode_dec(const uint32_t* p, DecEvent& e)
{
    e.index = u64(p);
    e.dec = p[2];
}

void decode_clock(const uint32_t* p, ClockEvent& e)
{
    e.index = u64(p);
    e.ns = u64(p + 2);
}

void decode_end(const uint32_t* p, EndEvent& e)
{
    uint32_t i = 0;
#define WIRE_END_GET(name, bits, event) e.name = get##bits(p, i);
    WIRE_END_STATS(WIRE_END_GET)
#undef WIRE_END_GET
}

} // namespace wire
