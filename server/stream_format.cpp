#include "server/stream_format.hpp"

#include <cstring>

namespace server {

// Built twice, for AVX2 and for plain x86-64, and chosen when the program
// loads: it runs at memory speed either way.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void sign_extend(uint8_t* p, size_t n, uint64_t offset)
{
    // The parity of a byte inside an aligned-length block is the parity of
    // the block's first byte, so one mask serves the whole piece.
    const uint64_t bit5 = (offset & 1) ? 0x0020002000200020ull : 0x2000200020002000ull;
    typedef uint64_t u64x4 __attribute__((vector_size(32)));
    const u64x4 m = {bit5, bit5, bit5, bit5};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        u64x4 w;
        std::memcpy(&w, p + i, 32);
        const u64x4 s = w & m;
        w |= (s << 1) | (s << 2);
        std::memcpy(p + i, &w, 32);
    }
    for (; i < n; ++i)
        if (((offset + i) & 1) && (p[i] & 0x20))
            p[i] |= 0xC0;
}

} // namespace server
