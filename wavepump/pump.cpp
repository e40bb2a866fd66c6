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

// Eight positions a turn: each buffer word one post-indexed LDR, vecA then
// vecB, position after position, and the eight raw words one STM into the
// (normal, cached) output. GCC stores them one STR each, which is the cost
// this saves: two loads, two operations and an eighth of a store a sample.
// The registers are named because an STM takes them in ascending order.
void pack(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n)
{
    const uint32_t* const end = out + (n - n % unroll);
    if (out != end) {
        static_assert(unroll == 8);
#define PUMP_PAIR(r)                                                                                                   \
    "ldr " r ", [%[a]], #4\n\tldr ip, [%[b]], #4\n\tpkhbt " r ", " r ", ip, lsl #16\n\tand " r ", " r ", %[m]\n\t"
#define PUMP_EIGHT                                                                                                     \
    PUMP_PAIR("r4")                                                                                                    \
    PUMP_PAIR("r5") PUMP_PAIR("r6") PUMP_PAIR("r8") PUMP_PAIR("r9") PUMP_PAIR("r10") PUMP_PAIR("r11") PUMP_PAIR("lr")
        asm volatile("1:\n\t" PUMP_EIGHT "stmia %[o]!, {r4, r5, r6, r8, r9, r10, r11, lr}\n\tcmp %[o], %[e]\n\tbne 1b"
                     : [a] "+r"(a), [b] "+r"(b), [o] "+r"(out)
                     : [e] "r"(end), [m] "r"(pair_mask)
                     : "r4", "r5", "r6", "r8", "r9", "r10", "r11", "ip", "lr", "cc", "memory");
#undef PUMP_EIGHT
#undef PUMP_PAIR
    }
    for (uint32_t k = 0; k < n % unroll; ++k) {
        const uint32_t x = a[k];
        out[k] = join(x, b[k]);
    }
}

#else

// The PC build's buffers are a file that boardsim writes, not device
// memory: four positions are read at once, and each raw word is joined and
// masked in the vector registers (SSE2, which every x86-64 has).
using words4 = uint32_t __attribute__((vector_size(16)));

void pack(const volatile uint32_t* a, const volatile uint32_t* b, uint32_t* out, uint32_t n)
{
    const uint32_t* pa = const_cast<const uint32_t*>(a);
    const uint32_t* pb = const_cast<const uint32_t*>(b);
    constexpr size_t lanes = sizeof(words4) / sizeof(uint32_t);
    constexpr size_t step = 2 * lanes;
    for (const uint32_t* end = out + (n - n % step); out != end; pa += step, pb += step, out += step)
        unrolled<2>([&](size_t k) {
            words4 x, y;
            std::memcpy(&x, pa + lanes * k, sizeof x);
            std::memcpy(&y, pb + lanes * k, sizeof y);
            const words4 w = (x & 0x3FFFu) | ((y << 16) & 0x3FFF0000u);
            std::memcpy(out + lanes * k, &w, sizeof w);
        });
    for (uint32_t k = 0; k < n % step; ++k)
        out[k] = board::pack_raw_word(pa[k], pb[k]);
    // the overwrite check that follows reads a register: every word of the
    // run is read before it
    asm volatile("" ::: "memory");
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
