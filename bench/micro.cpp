// Micro-benchmarks, each beside the baseline it is judged against.
#include "recording/minmax.hpp"
#include "server/stream_format.hpp"
#include "wavetool/check.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t piece = 1 << 20; // one receive of the server

std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(1);
    for (auto& b : v)
        b = uint8_t(rng());
    return v;
}

// Baseline: copying the received piece once.
void BM_memcpy(benchmark::State& st)
{
    auto src = random_bytes(piece);
    std::vector<uint8_t> dst(piece);
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), piece);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(piece));
}
BENCHMARK(BM_memcpy);

// The server's sign extension in place, on a piece that starts at an even and
// at an odd stream offset.
void BM_sign_extend(benchmark::State& st)
{
    auto buf = random_bytes(piece);
    const uint64_t offset = uint64_t(st.range(0));
    for (auto _ : st) {
        server::sign_extend(buf.data(), buf.size(), offset);
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(piece));
}
BENCHMARK(BM_sign_extend)->Arg(0)->Arg(1);

// The server's min/max summary of the same piece: 4096 buckets of 64 words
// into 4096 records of 8 bytes.
void BM_minmax(benchmark::State& st)
{
    auto buf = random_bytes(piece);
    std::vector<recording::MinMax> out(piece / recording::minmax_bucket_bytes);
    for (auto _ : st) {
        recording::reduce_buckets(buf.data(), piece / recording::minmax_bucket_bytes, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(piece));
}
BENCHMARK(BM_minmax);

// wavetool check on a counter-pattern stream in memory.
void BM_check(benchmark::State& st)
{
    std::vector<uint32_t> w(16 << 20);
    for (uint32_t i = 0; i < w.size(); ++i) {
        auto ext = [](uint32_t c) { return c & 0x2000 ? c | 0xC000 : c; };
        w[i] = ext(i & 0x3FFF) | (ext((i >> 14) & 0x3FFF) << 16);
    }
    for (auto _ : st) {
        wavetool::StreamChecker chk;
        chk.feed(w.data(), w.size());
        benchmark::DoNotOptimize(chk.result().words);
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(w.size() * 4));
}
BENCHMARK(BM_check)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
