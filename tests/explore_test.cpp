// waveview's close looks: the time of a sample from a sidecar's segments,
// windows cut at losses, and exact min/max of any window through the summary,
// against a brute-force reading of the same samples.
#include "waveview/core/explore.hpp"
#include "waveview/core/follow.hpp"
#include "waveview/core/timeline.hpp"

#include "recording/reduce.hpp"
#include "recording/sidecar_reader.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(WaveviewTimeline, StreamIndexOverRate)
{
    const std::string meta = R"({"global": {"core:sample_rate": 1000},
        "captures": [{"core:sample_start": 0, "core:global_index": 0},
                     {"core:sample_start": 100, "core:global_index": 150},
                     {"core:sample_start": 300, "core:global_index": 360, "wavepath:sample_rate": 500}]})";
    const ::recording::SidecarData sc = ::recording::read_sidecar(meta);
    ASSERT_EQ(sc.segments.size(), 3u);
    const wv::Timeline tl = wv::Timeline::make(&sc);
    const struct {
        uint64_t sample;
        double time;
    } cases[] = {
        {0, 0.0},
        {99, 0.099},
        {100, 0.150},         // 50 samples lost before it
        {299, 0.150 + 0.199}, //
        {300, 0.150 + 0.210}, // 10 lost at 1000/s, then 500/s
        {310, 0.150 + 0.210 + 10 / 500.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(tl.time_of(c.sample), c.time, 1e-12) << c.sample;
    EXPECT_EQ(tl.rate_over(0, 300), 1000);
    EXPECT_EQ(tl.rate_over(200, 400), 0); // the rate changes inside
    size_t omitted = 0;
    const std::vector<wv::Timeline::span> spans = tl.spans_over(120, 320, 1, omitted);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 100u);
    EXPECT_EQ(omitted, 1u);
    EXPECT_EQ(tl.spans_over(100, 101, 5, omitted).size(), 1u);
    EXPECT_EQ(tl.spans_over(99, 101, 5, omitted).size(), 2u);
}

TEST(WaveviewTimeline, NoRateNoTime)
{
    // no sidecar, a sidecar without a rate, one that is not JSON, one nested
    // too deep: samples, no times
    EXPECT_TRUE(std::isnan(wv::Timeline::make(nullptr).time_of(5)));
    for (const std::string& text :
         {std::string(R"({"captures": [{"core:sample_start": 0}]})"), std::string("[1, 2"), std::string(100000, '[')}) {
        const ::recording::SidecarData sc = ::recording::read_sidecar(text);
        const wv::Timeline tl = wv::Timeline::make(&sc);
        EXPECT_TRUE(std::isnan(tl.time_of(0)));
        EXPECT_TRUE(std::isnan(tl.time_of(UINT64_MAX)));
        EXPECT_EQ(tl.rate_over(0, UINT64_MAX), 0);
        size_t omitted = 0;
        EXPECT_EQ(tl.spans_over(0, UINT64_MAX, 10, omitted).size(), 1u);
    }
}

TEST(WaveviewTimeline, MeasuredTimeAndHostileSegments)
{
    auto timeline_of = [](const std::string& meta) {
        const recording::SidecarData sc = recording::read_sidecar(meta);
        return wv::Timeline::make(sc.error.empty() ? &sc : nullptr);
    };
    // a segment whose start the board's clock measured: its wavepath:time,
    // not the stream index, which is only a lower bound after such a loss
    const wv::Timeline measured = timeline_of(R"({"global": {"core:sample_rate": 1000},
        "captures": [{"core:sample_start": 0, "core:global_index": 0, "wavepath:time": 0},
                     {"core:sample_start": 100, "core:global_index": 100, "wavepath:time": 0.6,
                      "wavepath:time_source": "board clock"}]})");
    EXPECT_NEAR(measured.time_of(99), 0.099, 1e-12);
    EXPECT_NEAR(measured.time_of(100), 0.6, 1e-12);
    EXPECT_NEAR(measured.time_of(110), 0.61, 1e-12);
    // out of order, repeated, an index that runs backwards (a file anybody
    // may have written): times never run back
    const wv::Timeline tl = timeline_of(R"({"global": {"core:sample_rate": 100},
        "captures": [{"core:sample_start": 500, "core:global_index": 10},
                     {"core:sample_start": 0, "core:global_index": 0},
                     {"core:sample_start": 500, "core:global_index": 900},
                     {"core:sample_start": 200}]})");
    EXPECT_NEAR(tl.time_of(200), 2.0, 1e-12);
    EXPECT_NEAR(tl.time_of(500), 9.0, 1e-12);
    for (uint64_t s = 1; s < 1000; ++s)
        EXPECT_GT(tl.time_of(s), tl.time_of(s - 1)) << s;
    EXPECT_TRUE(std::isnan(timeline_of("[1, 2").time_of(5)));
    EXPECT_TRUE(std::isnan(timeline_of(std::string(100000, '[')).time_of(5)));
}

TEST(WaveviewExplore, CutRuns)
{
    const struct {
        uint64_t from, to;
        std::vector<uint64_t> cuts;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
    } cases[] = {
        {0, 10, {}, {{0, 10}}},
        {0, 10, {0, 10, 20}, {{0, 10}}},
        {0, 10, {7, 3, 3}, {{0, 3}, {3, 7}, {7, 10}}},
        {5, 6, {5}, {{5, 6}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const wv::Run& r : wv::cut_runs(c.from, c.to, c.cuts))
            got.emplace_back(r.from, r.to);
        EXPECT_EQ(got, c.runs);
    }
}

TEST(WaveviewExplore, WelchOfASineAndParseval)
{
    // a sine on bin 8 of 64: all of its power in bins 7 to 9 (the Hann window's
    // main lobe), the density's sum times the bin width its mean square
    const uint32_t nfft = 64;
    std::vector<int16_t> x(nfft);
    for (uint32_t i = 0; i < nfft; ++i)
        x[i] = int16_t(std::lround(1000 * std::sin(2 * M_PI * 8 * i / nfft)));
    wv::Welch w(nfft);
    w.add(x.data());
    const std::vector<double> d = w.density(1.0);
    ASSERT_EQ(d.size(), nfft / 2 + 1);
    double lobe = 0, all = 0;
    for (size_t k = 0; k < d.size(); ++k) {
        all += d[k];
        if (k >= 7 && k <= 9)
            lobe += d[k];
    }
    EXPECT_GT(lobe / all, 0.999);
    EXPECT_NEAR(wv::peak_frequency(d, 1.0 / nfft), 8.0 / nfft, 1e-3);
    // Hann: the window's power gain 3/8, its noise bandwidth 1.5 bins
    EXPECT_NEAR(all / nfft, 1000.0 * 1000 / 2, 1000.0 * 1000 / 2 * 0.01);
    EXPECT_EQ(wv::peak_frequency(std::vector<double>(33, 0.0), 1), 0);
    // a peak below the bin asked for names no tone: too few periods in the transform
    EXPECT_NEAR(wv::peak_frequency(d, 1.0 / nfft, 8), 8.0 / nfft, 1e-3);
    EXPECT_EQ(wv::peak_frequency(d, 1.0 / nfft, 9), 0);
}

class ExploreFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/explore-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dirfd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd_, 0);
    }
    void TearDown() override
    {
        ::close(dirfd_);
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    int dirfd_ = -1;
};

TEST_F(ExploreFile, ExactMinMaxOfAnyWindow)
{
    // long enough that the summary's coarse levels are used, with extremes at
    // the edges of windows
    const uint64_t n = 3'000'000;
    std::vector<int16_t> a(n), b(n);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(-4000, 4000);
    std::vector<uint8_t> bytes(n * 4);
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = int16_t(d(rng));
        b[i] = int16_t(d(rng));
    }
    a[1'234'567] = 8191;
    b[1'234'567] = -8192;
    a[63] = -8000;
    for (uint64_t i = 0; i < n; ++i) {
        bytes[4 * i] = uint8_t(a[i]);
        bytes[4 * i + 1] = uint8_t(uint16_t(a[i]) >> 8);
        bytes[4 * i + 2] = uint8_t(b[i]);
        bytes[4 * i + 3] = uint8_t(uint16_t(b[i]) >> 8);
    }
    const std::string name = "2030-01-01_000000.bin";
    std::ofstream(dir_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    wv::Follower f(dirfd_, name);
    for (int i = 0; i < 1000 && f.samples() < n; ++i)
        ASSERT_TRUE(f.advance(10));
    ASSERT_EQ(f.samples(), n);
    const std::pair<uint64_t, uint64_t> windows[] = {
        {0, 1},         {n - 1, n},        {63, 64},  {1, n},         {1'234'567, 1'234'568},
        {1'234'568, n}, {1000, 2'999'999}, {64, 128}, {65, 1'234'568}};
    for (auto [lo, hi] : windows) {
        ::recording::MinMax m;
        bool exact = false;
        ASSERT_TRUE(wv::exact_minmax(f, lo, hi, m, exact));
        EXPECT_TRUE(exact);
        const auto [amin, amax] = std::minmax_element(a.begin() + lo, a.begin() + hi);
        const auto [bmin, bmax] = std::minmax_element(b.begin() + lo, b.begin() + hi);
        EXPECT_EQ(m.amin, *amin) << lo << " " << hi;
        EXPECT_EQ(m.amax, *amax) << lo << " " << hi;
        EXPECT_EQ(m.bmin, *bmin) << lo << " " << hi;
        EXPECT_EQ(m.bmax, *bmax) << lo << " " << hi;
    }
    std::vector<int16_t> ra, rb;
    ASSERT_TRUE(wv::read_codes(f, n - 70000, n, ra, rb));
    EXPECT_TRUE(std::equal(ra.begin(), ra.end(), a.begin() + (n - 70000)));
    EXPECT_TRUE(std::equal(rb.begin(), rb.end(), b.begin() + (n - 70000)));
    // the same from the file in blocks, and nothing past its end
    const int fd = ::openat(dirfd_, name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<int16_t> fa, fb;
    ASSERT_TRUE(wv::from_file(fd)(n - 70000, n, fa, fb));
    EXPECT_EQ(fa, ra);
    EXPECT_EQ(fb, rb);
    EXPECT_FALSE(wv::from_file(fd)(n - 5, n + 1, fa, fb));
    ::close(fd);
}

} // namespace
