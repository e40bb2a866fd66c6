// waveview's pure parts: recording names, sidecars, and the min/max summary
// against a brute-force reduction of the same samples.
#include "waveview/catalog.hpp"
#include "waveview/summary.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

TEST(WaveviewNames, OnlyServersNames)
{
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"2024-03-05_070809.bin", true},      {"2024-03-05_070809-2.bin", true},
        {"2024-03-05_070809-123.bin", true},  {"2024-03-05_070809-0.bin", false},
        {"2024-03-05_070809-.bin", false},    {"2024-03-05_070809-02.bin", false},
        {"2024-03-05_070809.bin.tmp", false}, {"2024-03-05_070809.sigmf-meta", false},
        {"../2024-03-05_070809.bin", false},  {"a/2024-03-05_070809.bin", false},
        {"2024-03-05_07080.bin", false},      {"2024-03-05 070809.bin", false},
        {"x.bin", false},                     {"", false},
        {"2024-03-05_070809-2a.bin", false},  {"2024-03-05_070809-1234567890.bin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wv::is_recording_name(c.name), c.ok) << c.name;
}

TEST(WaveviewNames, NewestFirst)
{
    std::vector<std::string> v = {"2024-03-05_070809.bin", "2024-03-05_070809-10.bin", "2024-03-05_070809-2.bin",
                                  "2024-03-06_000000.bin", "2023-12-31_235959.bin"};
    std::sort(v.begin(), v.end(), wv::newer);
    const std::vector<std::string> want = {"2024-03-06_000000.bin", "2024-03-05_070809-10.bin",
                                           "2024-03-05_070809-2.bin", "2024-03-05_070809.bin",
                                           "2023-12-31_235959.bin"};
    EXPECT_EQ(v, want);
    EXPECT_EQ(wv::sidecar_name("2024-03-05_070809-2.bin"), "2024-03-05_070809-2.sigmf-meta");
}

TEST(WaveviewSidecar, ReadsRateCompletenessAndLosses)
{
    const wv::sidecar s = wv::parse_sidecar(R"({
      "global": {"core:datatype": "ri16_le", "core:version": "1.2.5", "core:sample_rate": 1953125.0,
                 "wavepath:stream": "framed", "wavepath:complete": false, "unknown:key": [1, 2]},
      "captures": [{"core:sample_start": 0, "core:global_index": 0, "core:datetime": "2026-12-17T03:04:05Z"}],
      "annotations": [
        {"core:sample_start": 9000, "core:label": "loss", "wavepath:lost": 7, "wavepath:exact": false,
         "wavepath:cause": "time overrun"},
        {"core:sample_start": 4096, "core:sample_count": 0, "core:label": "loss", "wavepath:lost": 10241,
         "wavepath:exact": true, "wavepath:cause": "count overrun"},
        {"core:sample_start": 5000, "core:label": "something else"}]})");
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.rate, 1953125.0);
    EXPECT_EQ(s.complete, 0);
    EXPECT_EQ(s.stream, "framed");
    EXPECT_EQ(s.start, "2026-12-17T03:04:05Z");
    ASSERT_EQ(s.losses.size(), 2u);
    EXPECT_EQ(s.losses[0].sample, 4096u);
    EXPECT_EQ(s.losses[0].lost, 10241u);
    EXPECT_TRUE(s.losses[0].exact);
    EXPECT_EQ(s.losses[1].cause, "time overrun");
    EXPECT_FALSE(s.losses[1].exact);
    EXPECT_EQ(s.lost, 10248u);
}

TEST(WaveviewSidecar, ToleratesWhatReadersMust)
{
    // a raw stream's sidecar: no rate, no annotations; a rate only on the segment; junk
    const wv::sidecar raw = wv::parse_sidecar(
        R"({"global": {"wavepath:stream": "raw", "wavepath:complete": true}, "captures": [], "annotations": []})");
    EXPECT_EQ(raw.error, "");
    EXPECT_EQ(raw.rate, 0.0);
    EXPECT_EQ(raw.complete, 1);
    EXPECT_TRUE(raw.losses.empty());
    const wv::sidecar seg = wv::parse_sidecar(
        R"({"global": {}, "captures": [{"core:sample_start": 0, "wavepath:sample_rate": 976562.5}], "annotations": []})");
    EXPECT_EQ(seg.rate, 976562.5);
    EXPECT_EQ(seg.complete, -1);
    EXPECT_NE(wv::parse_sidecar("{\"global\": ").error, "");
    EXPECT_NE(wv::parse_sidecar("[1, 2]").error, "");
    EXPECT_EQ(wv::parse_sidecar(R"({"global": {"core:sample_rate": "fast"}})").rate, 0.0);
}

struct samples {
    std::vector<uint8_t> bytes;
    int16_t a(uint64_t i) const { return int16_t(bytes[4 * i] | bytes[4 * i + 1] << 8); }
    int16_t b(uint64_t i) const { return int16_t(bytes[4 * i + 2] | bytes[4 * i + 3] << 8); }
};

wv::minmax brute(const samples& s, uint64_t a, uint64_t b)
{
    wv::minmax m;
    for (uint64_t i = a; i < b; ++i) {
        m.amin = std::min(m.amin, s.a(i));
        m.amax = std::max(m.amax, s.a(i));
        m.bmin = std::min(m.bmin, s.b(i));
        m.bmax = std::max(m.bmax, s.b(i));
    }
    return m;
}

TEST(WaveviewSummary, EveryRangeMatchesTheSamples)
{
    // More than the finest ring keeps (16384 buckets of 64) and enough for the
    // top level to double its buckets once (32768 of 64), fed in uneven pieces.
    const uint64_t n = 3'000'000;
    samples s;
    s.bytes.resize(n * 4);
    std::mt19937_64 rng(11);
    for (uint64_t i = 0; i < n; ++i) {
        // a slow wave with rare spikes, so that ranges differ
        int16_t a = int16_t((i / 977) % 4000 - 2000), b = int16_t(-int((i / 131) % 3000));
        if (rng() % 5000 == 0)
            a = int16_t(rng() % 16384 - 8192);
        if (rng() % 7000 == 0)
            b = int16_t(rng() % 16384 - 8192);
        std::memcpy(&s.bytes[4 * i], &a, 2);
        std::memcpy(&s.bytes[4 * i + 2], &b, 2);
    }
    wv::summary sum;
    for (uint64_t at = 0; at < n;) {
        const uint64_t piece = std::min<uint64_t>(n - at, 1 + rng() % 100000);
        sum.ingest(&s.bytes[4 * at], piece);
        at += piece;
    }
    ASSERT_EQ(sum.samples(), n);
    EXPECT_EQ(sum.top_bucket(), 128u);
    EXPECT_LT(sum.memory(), size_t(2) << 20);

    uint64_t raw_total = 0;
    wv::raw_reader rd = [&](uint64_t first, size_t words, uint8_t* out) {
        if (first + words > n)
            return false;
        std::memcpy(out, &s.bytes[4 * first], words * 4);
        raw_total += words;
        return true;
    };
    auto check = [&](uint64_t a, uint64_t b) {
        wv::minmax got;
        uint64_t raw = 0;
        ASSERT_TRUE(sum.range(a, b, rd, got, raw)) << a << ".." << b;
        const wv::minmax want = brute(s, a, b);
        EXPECT_EQ(got.amin, want.amin) << a << ".." << b;
        EXPECT_EQ(got.amax, want.amax) << a << ".." << b;
        EXPECT_EQ(got.bmin, want.bmin) << a << ".." << b;
        EXPECT_EQ(got.bmax, want.bmax) << a << ".." << b;
    };
    for (int i = 0; i < 150; ++i) {
        const uint64_t len = uint64_t(std::exp2(double(rng() % 2100) / 100.0)) + 1;
        const uint64_t a = rng() % (n - std::min(len, n - 1));
        check(a, std::min(n, a + len));
    }
    check(0, n);
    check(n - 1, n);
    check(n - 100, n);
    check(0, 1);

    // The newest samples reduce from the rings: aligned pieces read nothing from
    // the file, in the old part anything finer than the top level must be read.
    raw_total = 0;
    check(n - 1000 * 64, n - 64);
    EXPECT_EQ(raw_total, 0u);
    EXPECT_EQ(sum.uncovered(n - 100000, n, 64), 0u);
    EXPECT_EQ(sum.uncovered(0, 100000, 64), 100000u);
    EXPECT_EQ(sum.uncovered(0, 100000, 128), 0u);
    raw_total = 0;
    check(128 * 10, 128 * 500);
    EXPECT_EQ(raw_total, 0u);

    sum.clear();
    EXPECT_EQ(sum.samples(), 0u);
    EXPECT_EQ(sum.top_bucket(), 64u);
}

} // namespace
