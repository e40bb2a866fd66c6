#include "wavepump/pump.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace pump {

uint32_t buf_i[buf_len];

// The raw sample words are sent as they lie in memory, least significant
// byte first, so each word's halves are its two channels' codes.
static_assert(std::endian::native == std::endian::little);

namespace {

// bits 14-15 and 30-31 of a raw sample word: the buffer words' junk
constexpr uint32_t pair_mask = 0x3FFF3FFF;

// Every line of these loops is paid once per sample on the board, so they
// are unrolled: the step and the test of a loop cost more than the work of
// one sample. step(k) for k = 0 .. N-1, in that order.
template <size_t N, class F> inline void unrolled(F step)
{
    [&]<size_t... K>(std::index_sequence<K...>) { (step(K), ...); }(std::make_index_sequence<N>{});
}
constexpr size_t unroll = 8;

#if defined(__arm__)

// Cortex-A9: (a & 0xFFFF) | b << 16 is one PKHBT, and the mask one BIC:
// two loads, two operations and a store. GCC does not find the PKHBT itself
// (it makes UXTH and ORR of it).
inline uint32_t join(uint32_t a, uint32_t b)
{
    uint32_t w;
    asm("pkhbt %0, %1, %2, lsl #16" : "=r"(w) : "r"(a), "r"(b));
    return w & pair_mask;
}

void pack(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n)
{
    for (const uint32_t* end = out + (n - n % unroll); out != end; a += unroll, b += unroll, out += unroll)
        unrolled<unroll>([&](size_t k) {
            const uint32_t x = a[k];
            out[k] = join(x, b[k]);
        });
    for (uint32_t k = 0; k < n % unroll; ++k) {
        const uint32_t x = a[k];
        out[k] = join(x, b[k]);
    }
}

#else

// x86 has no PKHBT: joining the halves costs three operations and the mask
// a fourth. Storing each buffer word's low half as its half of the raw word
// costs none; the junk above bit 13 then goes in a second pass over the
// (cached) words, four to an operation.
inline void halves(unsigned char* o, uint32_t a, uint32_t b)
{
    const uint16_t lo = uint16_t(a), hi = uint16_t(b);
    std::memcpy(o, &lo, 2);
    std::memcpy(o + 2, &hi, 2);
}

using words4 = uint32_t __attribute__((vector_size(16)));

void mask_words(uint32_t* out, uint32_t n)
{
    constexpr size_t step = 4 * sizeof(words4) / sizeof(uint32_t);
    for (const uint32_t* end = out + (n - n % step); out != end; out += step)
        unrolled<4>([&](size_t k) {
            words4 v;
            std::memcpy(&v, out + 4 * k, sizeof v);
            v &= pair_mask;
            std::memcpy(out + 4 * k, &v, sizeof v);
        });
    for (uint32_t k = 0; k < n % step; ++k)
        out[k] &= pair_mask;
}

void pack(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n)
{
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    for (const unsigned char* end = o + 4 * (n - n % unroll); o != end; a += unroll, b += unroll, o += 4 * unroll)
        unrolled<unroll>([&](size_t k) {
            const uint32_t x = a[k];
            halves(o + 4 * k, x, b[k]);
        });
    for (uint32_t k = 0; k < n % unroll; ++k) {
        const uint32_t x = a[k];
        halves(o + 4 * k, x, b[k]);
    }
    mask_words(out, n);
}

#endif

} // namespace

void pack_run(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n) { pack(a, b, out, n); }
volatile sig_atomic_t stop_req = 0;

void on_term(int) { stop_req = 1; }

uint32_t parse_send_min_len(const char* arg)
{
    uint32_t v = uint32_t(std::atoi(arg));
    if (v == 0)
        v = 1;
    if (v > max_send_min_len)
        v = max_send_min_len;
    return v;
}

int nice_from_env(const char* env)
{
    int v = -10;
    if (env && *env)
        v = std::atoi(env);
    return v < -20 ? -20 : v > 19 ? 19 : v;
}

void print_stats(const Counters& c, const char* when)
{
#define PUMP_STAT_FORMAT(name, bits, event) " " #name "=%" PRIu##bits
#define PUMP_STAT_VALUE(name, bits, event) , c.cnt_##name
    board::report("[%s]" WIRE_END_STATS(PUMP_STAT_FORMAT) "\n", when WIRE_END_STATS(PUMP_STAT_VALUE));
#undef PUMP_STAT_FORMAT
#undef PUMP_STAT_VALUE
}

int send_failed(int connection, const Counters& c)
{
    // an interruption during a stop request ends the program too, but it is
    // no error to report
    if (errno != EINTR)
        board::report_errno("[-] send");
    print_stats(c, "-");
    ::close(connection);
    return 1;
}

std::optional<int> send_all(int connection, uint32_t n, const Counters& c)
{
    const char* p = reinterpret_cast<const char*>(buf_i);
    size_t left = size_t(n) * sizeof(uint32_t);
    while (left != 0) {
        const ssize_t r = ::send(connection, p, left, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR && !stop_req)
                continue;
            return send_failed(connection, c);
        }
        p += r;
        left -= size_t(r);
    }
    return std::nullopt;
}

} // namespace pump
