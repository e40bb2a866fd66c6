// mkstream N FILE: a stream file of N counter-pattern samples, written fast.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Writes N sample words to FILE in blocks of 1 Mi words, so a huge N never needs memory for the
// whole file: word i holds i's low 14 bits in its low half and the next 14 bits in its high half,
// each sign-extended to 16 bits.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkstream SAMPLES FILE\n");
        return 2;
    }
    const uint64_t n = std::strtoull(argv[1], nullptr, 10);
    FILE* f = std::fopen(argv[2], "wb");
    if (!f)
        return std::perror(argv[2]), 1;
    std::vector<uint32_t> block(1 << 20);
    auto ext = [](uint32_t c) { return c & 0x2000 ? c | 0xC000 : c; };
    for (uint64_t i = 0; i < n;) {
        size_t k = 0;
        for (; k < block.size() && i < n; ++k, ++i)
            block[k] = ext(uint32_t(i) & 0x3FFF) | (ext(uint32_t(i >> 14) & 0x3FFF) << 16);
        if (std::fwrite(block.data(), 4, k, f) != k)
            return std::perror("write"), 1;
    }
    // Buffered data may only fail to reach the file at close, so fclose decides the exit status.
    return std::fclose(f) == 0 ? 0 : 1;
}
