#include "board/sample.hpp"
#include "recording/loss_file.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "recording/sidecar_writer.hpp"
#include "recording/timeline.hpp"
#include "server/frame_decoder.hpp"
#include "server/limits.hpp"
#include "server/receiver.hpp"
#include "server/stream_format.hpp"
#include "tests/frame_pieces.hpp"
#include "tests/util.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

namespace {

// Byte by byte, straight from the rule: odd stream offsets are high bytes.
void reference(std::vector<uint8_t>& v, uint64_t offset)
{
    for (size_t i = 0; i < v.size(); ++i)
        if (((offset + i) % 2 == 1) && (v[i] & 0x20))
            v[i] = uint8_t(v[i] | 0xC0);
}

} // namespace

TEST(SignExtension, WorkedExamples)
{
    struct Case {
        std::vector<uint8_t> sent, stored;
    } cases[] = {
        {{0xFF, 0x3F, 0x64, 0x00}, {0xFF, 0xFF, 0x64, 0x00}},
        {{0x00, 0x20, 0xFF, 0x1F}, {0x00, 0xE0, 0xFF, 0x1F}},
        {{0x34, 0x12, 0xBC, 0x2A}, {0x34, 0x12, 0xBC, 0xEA}},
        // even offsets keep bit 5 as it is; a clear bit 5 changes nothing
        {{0x20, 0x1F, 0x3F, 0x00}, {0x20, 0x1F, 0x3F, 0x00}},
    };
    for (auto& c : cases) {
        auto v = c.sent;
        server::sign_extend(v.data(), v.size(), 0);
        EXPECT_EQ(v, c.stored);
    }
}

TEST(SignExtension, AnyPieceBoundaryMatchesByteRule)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> data(4099);
    for (auto& b : data)
        b = uint8_t(rng());
    auto want = data;
    reference(want, 0);
    // The same stream cut into pieces of every small length and at odd starts.
    std::vector<size_t> pieces;
    for (size_t piece = 1; piece <= 70; ++piece)
        pieces.push_back(piece);
    pieces.insert(pieces.end(), {255, 1000, 4097, 4099});
    for (size_t piece : pieces) {
        auto got = data;
        for (size_t off = 0; off < got.size(); off += piece)
            server::sign_extend(got.data() + off, std::min(piece, got.size() - off), off);
        ASSERT_EQ(got, want) << "piece " << piece;
    }
}

TEST(FileName, Formation)
{
    struct Case {
        int y, mon, d, h, min, s;
        unsigned n;
        const char* name;
        const char* tod;
    } cases[] = {
        {2024, 3, 5, 7, 8, 9, 1, "2024-03-05_070809.bin", "07:08:09"},
        {1999, 12, 31, 23, 59, 59, 1, "1999-12-31_235959.bin", "23:59:59"},
        {2000, 1, 1, 0, 0, 0, 1, "2000-01-01_000000.bin", "00:00:00"},
        {2024, 3, 5, 7, 8, 9, 2, "2024-03-05_070809-2.bin", "07:08:09"},
        {2024, 3, 5, 7, 8, 9, 13, "2024-03-05_070809-13.bin", "07:08:09"},
    };
    for (auto c : cases) {
        std::tm t{};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.d;
        t.tm_hour = c.h;
        t.tm_min = c.min;
        t.tm_sec = c.s;
        EXPECT_EQ(recording::file_name(t, c.n), c.name);
        EXPECT_EQ(server::time_of_day(t), c.tod);
    }
}

// The framed stream's decoder gives the same samples and the same events at
// the same file positions however the stream is cut into pieces.
namespace {

using testframes::decode_in_pieces;
using testframes::Decoded;

void put(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(w >> (8 * i)));
}

} // namespace

TEST(FrameDecoder, PiecesDoNotMatter)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> s;
    put(s, wire::header(wire::start, wire::start_words + 1));
    const double rate = 125e6 / 64;
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    for (uint32_t w :
         {wire::magic, 1u, 64u, uint32_t(bits), uint32_t(bits >> 32), 0u, 0u, 0u, 16384u, 4096u, 3u, 0x00636261u})
        put(s, w);
    uint64_t pos = 0, lost = 0;
    uint32_t n = 0;
    for (int f = 0; f < 20; ++f) {
        n = 2 + rng() % 3000;
        put(s, wire::header(wire::samples, n));
        for (uint32_t i = 0; i < n; ++i)
            put(s, rng() & 0x3FFF3FFFu);
        pos += n;
        const uint64_t l = rng() % 500;
        lost += l;
        put(s, wire::header(wire::loss, wire::loss_words));
        for (uint32_t w : {uint32_t(pos + lost), uint32_t((pos + lost) >> 32), uint32_t(l), 0u, 1u | 1u << 8})
            put(s, w);
    }
    put(s, wire::header(wire::end, wire::end_words));
    for (int i = 0; i < 12; ++i)
        put(s, 0);

    const Decoded whole = decode_in_pieces(s, {});
    ASSERT_EQ(whole.error, "");
    ASSERT_TRUE(whole.contract_kept);
    EXPECT_EQ(whole.samples.size(), pos * 4);
    EXPECT_EQ(whole.events.size(), 22u);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        const int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; ++i)
            cuts.push_back(1 + rng() % (s.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        EXPECT_EQ(decode_in_pieces(s, cuts), whole) << "round " << round;
    }
    // cut short anywhere inside the last sample frame: the samples before the cut are kept
    std::vector<uint8_t> cut(s.begin(), s.end() - 4 * (13 + 6 + n / 2) - 1);
    const Decoded part = decode_in_pieces(cut, {cut.size() / 2});
    EXPECT_EQ(part.error, "the stream ended inside a sample frame");
    EXPECT_EQ(part.samples,
              std::vector<uint8_t>(whole.samples.begin(), whole.samples.begin() + long(part.samples.size())));
}

// The min/max summary beside a stream file.
namespace {

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A folder of the test's own, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir()
    {
        std::string tmpl = testing::TempDir() + "minmax-XXXXXX";
        path = ::mkdtemp(tmpl.data()) ? tmpl : "";
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

int16_t half(const std::vector<uint8_t>& v, size_t at) { return int16_t(uint16_t(v[at] | v[at + 1] << 8)); }

void put16(std::string& s, int16_t x)
{
    s.push_back(char(uint16_t(x) & 0xFF));
    s.push_back(char(uint16_t(x) >> 8));
}

// The summary file of a stream file, plainly, word by word from the format.
std::string reference_summary(const std::vector<uint8_t>& bin)
{
    std::string s("WPMINMAX\x01\x00\x00\x00\x40\x00\x00\x00", 16);
    for (size_t k = 0; (k + 1) * 256 <= bin.size(); ++k) {
        int16_t amin = 32767, amax = -32768, bmin = 32767, bmax = -32768;
        for (size_t w = 64 * k; w < 64 * (k + 1); ++w) {
            const int16_t a = half(bin, 4 * w), b = half(bin, 4 * w + 2);
            amin = std::min(amin, a);
            amax = std::max(amax, a);
            bmin = std::min(bmin, b);
            bmax = std::max(bmax, b);
        }
        for (int16_t x : {amin, amax, bmin, bmax})
            put16(s, x);
    }
    return s;
}

// Writes a summary of `bin` fed in pieces of the given sizes, taken in turn
// and over again; returns the file.
std::string summary_in_pieces(const TempDir& dir, const std::vector<uint8_t>& bin, const std::vector<size_t>& sizes)
{
    recording::MinMaxWriter w(dir / "rec.bin");
    EXPECT_EQ(w.name(), dir / "rec.minmax");
    EXPECT_TRUE(w.open()) << std::strerror(errno);
    size_t at = 0;
    for (size_t i = 0; at < bin.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], bin.size() - at);
        EXPECT_TRUE(w.append(bin.data() + at, n)) << std::strerror(errno);
        at += n;
    }
    return slurp(w.name());
}

} // namespace

TEST(MinMax, HeaderAndPartialBuckets)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    const std::string header("WPMINMAX\x01\x00\x00\x00\x40\x00\x00\x00", 16);
    // bytes in the stream file -> records in the summary: a stream that ends
    // inside a bucket, or inside a word, has none for that bucket
    struct Case {
        size_t bytes, records;
    } cases[] = {{0, 0}, {3, 0}, {255, 0}, {256, 1}, {257, 1}, {4 * 64 * 7 - 1, 6}, {4 * 64 * 7 + 2, 7}};
    for (auto c : cases) {
        std::vector<uint8_t> bin(c.bytes);
        for (size_t i = 0; i < bin.size(); ++i)
            bin[i] = uint8_t(i * 37 + 11);
        const std::string got = summary_in_pieces(dir, bin, {100});
        EXPECT_EQ(got.size(), 16 + 8 * c.records) << c.bytes << " bytes";
        EXPECT_EQ(got.substr(0, 16), header) << c.bytes << " bytes";
        EXPECT_EQ(got, reference_summary(bin)) << c.bytes << " bytes";
    }
}

TEST(MinMax, AnyPiecesGiveTheSameFile)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // The reduction comes in a version for AVX2 and one for any x86-64, chosen
    // by the processor; the second is proven by these tests run again under an
    // emulated processor without AVX2, which must really be one.
    if (std::getenv("SERVER_TEST_NO_AVX2")) {
        ASSERT_FALSE(__builtin_cpu_supports("avx2"));
    }
#endif
    TempDir dir;
    ASSERT_NE(dir.path, "");
    // A stream file as the server stores it: sign-extended 14-bit samples,
    // and the 16-bit extremes the format can hold, at lanes all over buckets.
    std::mt19937 rng(21);
    std::vector<uint8_t> bin(256 * 700 + 131);
    for (auto& b : bin)
        b = uint8_t(rng());
    server::sign_extend(bin.data(), bin.size(), 0);
    for (int i = 0; i < 400; ++i) {
        const size_t at = 2 * (rng() % (bin.size() / 2));
        const int16_t x = std::array<int16_t, 6>{-32768, 32767, -8192, 8191, 0, -1}[rng() % 6];
        bin[at] = uint8_t(uint16_t(x));
        bin[at + 1] = uint8_t(uint16_t(x) >> 8);
    }
    const std::string want = reference_summary(bin);
    ASSERT_EQ(want.size(), 16 + 8 * 700u);
    std::vector<size_t> randomly;
    for (int i = 0; i < 500; ++i)
        randomly.push_back(1 + rng() % 1000);
    const std::vector<std::vector<size_t>> splits = {
        {1}, {3}, {4}, {255}, {256}, {257}, {512, 1, 255}, {7, 256 * 3 - 7}, {65536 + 5}, {bin.size()}, randomly,
    };
    for (const auto& sizes : splits)
        EXPECT_TRUE(summary_in_pieces(dir, bin, sizes) == want) << "pieces of " << sizes[0] << " ...";
}

// Each bucket's extremes, wherever in the bucket they sit and whichever the
// channel: the even lanes must stay A and the odd ones B.
TEST(MinMax, ExtremesAtEveryWordOfABucket)
{
    struct Case {
        int16_t base_a, base_b, a, b;
    } cases[] = {
        {0, 0, -32768, 32767},      {0, 0, 32767, -32768},          {-1, 1, -8192, 8191},
        {8191, -8192, -8192, 8191}, {-32768, -32768, 32767, 32767}, {32767, 32767, -32768, -32768},
    };
    for (auto c : cases)
        for (size_t word = 0; word < 64; ++word) {
            std::vector<uint8_t> bucket(256);
            for (size_t w = 0; w < 64; ++w) {
                const int16_t a = w == word ? c.a : c.base_a, b = w == 63 - word ? c.b : c.base_b;
                std::memcpy(&bucket[4 * w], &a, 2);
                std::memcpy(&bucket[4 * w + 2], &b, 2);
            }
            recording::MinMax out;
            recording::reduce_buckets(bucket.data(), 1, &out);
            int16_t r[4];
            std::memcpy(r, &out, 8);
            const int16_t want[4] = {std::min(c.a, c.base_a), std::max(c.a, c.base_a), std::min(c.b, c.base_b),
                                     std::max(c.b, c.base_b)};
            ASSERT_TRUE(std::equal(r, r + 4, want))
                << "word " << word << ": " << r[0] << " " << r[1] << " " << r[2] << " " << r[3] << ", want " << want[0]
                << " " << want[1] << " " << want[2] << " " << want[3];
        }
}

// What already sits at the summary's name: a leftover file or link is
// replaced, never written through; a folder cannot be written; after a failed
// open, nothing is appended anywhere. finish() leaves the summary's time of
// last writing no earlier than now.
TEST(MinMax, WhatIsAlreadyThere)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    const std::string target = dir / "elsewhere";
    {
        std::ofstream(target) << "not ours";
    }
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int err; // 0: opens
    } cases[] = {
        {"leftover file", [](const std::string& p) { std::ofstream(p) << std::string(1000, 'x'); }, 0},
        {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }, 0},
        {"another name of a file", [&](const std::string& p) { ASSERT_EQ(::link(target.c_str(), p.c_str()), 0); }, 0},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); }, EISDIR},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(dir / "rec.minmax");
        c.make(dir / "rec.minmax");
        recording::MinMaxWriter w(dir / "rec.bin");
        const std::vector<uint8_t> bucket(256, 0x11);
        if (c.err == 0) {
            EXPECT_TRUE(w.open()) << c.what;
            EXPECT_TRUE(w.append(bucket.data(), bucket.size())) << c.what;
            EXPECT_EQ(slurp(w.name()), reference_summary(bucket)) << c.what;
            const timespec long_ago[2] = {{946684800, 0}, {946684800, 0}}; // 2000-01-01
            ASSERT_EQ(::utimensat(AT_FDCWD, w.name().c_str(), long_ago, 0), 0);
            EXPECT_TRUE(w.finish()) << c.what;
            struct stat sb{};
            ASSERT_EQ(::stat(w.name().c_str(), &sb), 0);
            EXPECT_GE(sb.st_mtim.tv_sec, ::time(nullptr) - 3600) << c.what << ": finish() left its time";
        } else {
            errno = 0;
            EXPECT_FALSE(w.open()) << c.what;
            EXPECT_EQ(errno, c.err) << c.what;
            errno = 0;
            EXPECT_FALSE(w.append(bucket.data(), bucket.size())) << c.what;
            EXPECT_EQ(errno, EBADF) << c.what;
        }
    }
    EXPECT_EQ(slurp(target), "not ours");
}

// A write that fails part-way (a file size limit: a full disk without needing
// one) is reported, and the records before it stay whole and right; the part
// of a record that fitted is taken off again.
TEST(MinMax, WriteFailureIsReported)
{
    TempDir dir;
    ASSERT_NE(dir.path, "");
    std::vector<uint8_t> bin(256 * 40);
    std::mt19937 rng(5);
    for (auto& b : bin)
        b = uint8_t(rng());
    const size_t limit = 16 + 8 * 10 + 3;
    const auto r = testutil::run_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            return 10;
        recording::MinMaxWriter w(dir / "rec.bin");
        if (!w.open())
            return 11;
        if (!w.append(bin.data(), 256 * 5 + 17)) // 5 records: within the limit
            return 12;
        errno = 0;
        if (w.append(bin.data() + 256 * 5 + 17, bin.size() - (256 * 5 + 17)))
            return 13;
        return errno == EFBIG ? 0 : 14;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string got = slurp(dir / "rec.minmax");
    EXPECT_EQ(got.size(), 16 + 8 * 10);
    EXPECT_EQ(got, reference_summary(bin).substr(0, 16 + 8 * 10));
}

// Events at the wrong stream index are refused, at the event's last word,
// with everything before it kept; none of the checks may wrap at 2^64, and
// none lets the stream index pass wire::max_stream_index.
namespace {

constexpr uint64_t u64max = UINT64_MAX;
constexpr uint64_t furthest = wire::max_stream_index;

struct Built {
    std::vector<uint8_t> bytes;
    uint64_t samples = 0; // sample words so far
};

void start_frame(Built& b, uint32_t version = 1)
{
    put(b.bytes, wire::header(wire::start, wire::start_words + 1));
    const double rate = 125e6 / 64;
    uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    for (uint32_t w :
         {wire::magic, version, 64u, uint32_t(bits), uint32_t(bits >> 32), 0u, 0u, 0u, 16384u, 4096u, 3u, 0x00636261u})
        put(b.bytes, w);
}

void clock(Built& b, uint64_t index, uint64_t ns, uint32_t len = wire::clock_words)
{
    put(b.bytes, wire::header(wire::clock, len));
    const uint32_t w[] = {uint32_t(index), uint32_t(index >> 32), uint32_t(ns), uint32_t(ns >> 32)};
    for (uint32_t i = 0; i < len && i < 4; ++i)
        put(b.bytes, w[i]);
}

void samples(Built& b, uint32_t n)
{
    put(b.bytes, wire::header(wire::samples, n));
    for (uint32_t i = 0; i < n; ++i)
        put(b.bytes, uint32_t(b.samples + i) & 0x3FFF3FFFu);
    b.samples += n;
}

void loss(Built& b, uint64_t index, uint64_t lost, uint32_t flags = 1u | 1u << 8)
{
    put(b.bytes, wire::header(wire::loss, wire::loss_words));
    for (uint32_t w : {uint32_t(index), uint32_t(index >> 32), uint32_t(lost), uint32_t(lost >> 32), flags})
        put(b.bytes, w);
}

void dec(Built& b, uint64_t index, uint32_t d)
{
    put(b.bytes, wire::header(wire::dec_change, wire::dec_change_words));
    for (uint32_t w : {uint32_t(index), uint32_t(index >> 32), d})
        put(b.bytes, w);
}

} // namespace

TEST(FrameDecoder, EventsAtTheWrongIndex)
{
    const uint64_t ahead_max = wire::max_dec_ahead;
    struct Case {
        const char* what;
        // the stream up to the event under test (10 samples after the start frame), then the event
        std::function<void(Built&)> before, event;
        const char* error; // empty: accepted
    } cases[] = {
        {"a loss where the stream is", [](Built&) {}, [](Built& b) { loss(b, 15, 5); }, ""},
        {"a loss whose index plus count wraps past 2^64", [](Built&) {}, [](Built& b) { loss(b, 4, u64max - 5); },
         "loss event at stream index 4, not where the stream is"},
        {"a loss that reaches the furthest stream index", [](Built&) {},
         [](Built& b) { loss(b, furthest, furthest - 10); }, ""},
        {"a loss one past it, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, furthest + 1, furthest - 9); },
         "loss event of 9007199254740983 samples, taking the stream index to 9007199254740993, past the "
         "9007199254740992 samples no stream reaches"},
        // 1.8e19 samples at decimation 131071 would be 1.9e16 s
        {"a loss of 1.8e19 samples, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, 10 + 18000000000000000000ull, 18000000000000000000ull); },
         "loss event of 18000000000000000000 samples"},
        {"a loss that reaches the last 64-bit index, where the stream is", [](Built&) {},
         [](Built& b) { loss(b, u64max, u64max - 10); }, "past the 9007199254740992 samples no stream reaches"},
        {"a loss one past the last 64-bit index", [](Built&) {}, [](Built& b) { loss(b, 0, u64max - 9); },
         "loss event at stream index 0, not where the stream is"},
        {"losses whose sum passes the furthest index", [](Built& b) { loss(b, 10 + (1ull << 52), 1ull << 52); },
         [](Built& b) { loss(b, 10 + (1ull << 53) + 1, (1ull << 52) + 1); }, "samples no stream reaches"},
        {"losses whose sum wraps", [](Built& b) { loss(b, 10 + (1ull << 52), 1ull << 52); },
         [](Built& b) { loss(b, 10 + (1ull << 52) - 1, u64max); }, "not where the stream is"},
        {"a loss of nothing after the stream index reached its end",
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
         },
         [](Built& b) { loss(b, furthest + 1, 0); }, "not where the stream is"},
        {"a decimation change where the stream is", [](Built&) {}, [](Built& b) { dec(b, 10, 128); }, ""},
        {"a decimation change as far ahead as a streamer places one", [](Built&) {},
         [&](Built& b) { dec(b, 10 + ahead_max, 128); }, ""},
        {"a decimation change one further", [](Built&) {}, [&](Built& b) { dec(b, 10 + ahead_max + 1, 128); },
         "decimation event at stream index 4294967306"},
        {"a decimation change at the last stream index", [](Built&) {}, [](Built& b) { dec(b, u64max, 128); },
         "decimation event at stream index 18446744073709551615"},
        {"a decimation change behind the stream", [](Built& b) { loss(b, 15, 5); }, [](Built& b) { dec(b, 14, 128); },
         "behind the stream"},
        {"a decimation change after the stream index reached its end",
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
         },
         [](Built& b) { dec(b, furthest + 1, 128); }, "decimation event at stream index"},
        {"a decimation change ahead, at the furthest stream index",
         [](Built& b) { loss(b, furthest - 5, furthest - 15); }, [](Built& b) { dec(b, furthest, 128); }, ""},
        {"a decimation change ahead, past the furthest stream index",
         [](Built& b) { loss(b, furthest - 5, furthest - 15); }, [](Built& b) { dec(b, furthest + 1, 128); },
         "decimation event at stream index 9007199254740993"},
        {"a decimation of 0", [](Built&) {}, [](Built& b) { dec(b, 10, 0); }, "out of range"},
    };
    for (const auto& c : cases) {
        Built b;
        start_frame(b);
        samples(b, 10);
        c.before(b);
        const std::vector<uint8_t> kept = b.bytes;
        const uint64_t kept_samples = b.samples;
        c.event(b);
        const uint64_t last_word = b.bytes.size() - 4;
        samples(b, 3); // after it: never stored when it is refused
        const Decoded whole = decode_in_pieces(b.bytes, {});
        ASSERT_TRUE(whole.contract_kept) << c.what;
        const Decoded cut = decode_in_pieces(b.bytes, {kept.size() - 1, kept.size() + 5});
        EXPECT_EQ(cut, whole) << c.what;
        if (!*c.error) {
            EXPECT_EQ(whole.error, "") << c.what;
            EXPECT_EQ(whole.samples.size(), 4 * b.samples) << c.what;
            continue;
        }
        EXPECT_NE(whole.error.find(c.error), std::string::npos) << c.what << ": " << whole.error;
        EXPECT_EQ(whole.error_at, last_word) << c.what;
        EXPECT_EQ(whole.samples.size(), 4 * kept_samples) << c.what;
    }
}

// The sidecar: what today's streams got stays byte for byte; losses at one
// position fold into one annotation; its size is bounded whatever comes.
namespace {

using nlohmann::json;

wire::StartEvent start_event(uint32_t dec)
{
    wire::StartEvent st;
    st.dec = dec;
    st.rate = 125e6 / dec;
    st.board_clock = 77;
    st.clock_valid = true;
    st.ring_len = 16384;
    st.send_min_len = 4096;
    st.version = "wavepump 1.1.0";
    return st;
}

wire::LossEvent loss_event(uint64_t index, uint64_t lost, bool exact, uint32_t cause)
{
    wire::LossEvent e;
    e.index = index;
    e.lost = lost;
    e.exact = exact;
    e.cause = cause;
    return e;
}

wire::DecEvent dec_event(uint64_t index, uint32_t d)
{
    wire::DecEvent e;
    e.index = index;
    e.dec = d;
    return e;
}

const timespec accepted{1709622489, 123456789}; // 2024-03-05T07:08:09.123456789Z

} // namespace

TEST(Sidecar, UnfoldedLossesAsBefore)
{
    recording::Sidecar s("2024-03-05_070809.bin", accepted);
    s.framed(start_event(64));
    s.loss(1000, loss_event(1005, 5, true, wire::count_overrun));
    s.dec_change(1000, dec_event(1005 + 200, 128));
    s.loss(3000, loss_event(3045, 40, false, wire::stall_rearm));
    wire::EndEvent e;
    e.samples = 4000;
    e.lost = 45;
    s.end(e);
    s.complete();
    std::string want = R"json({
 "global": {
  "core:datatype": "ri16_le",
  "core:version": "1.2.5",
  "core:num_channels": 2,
  "core:dataset": "2024-03-05_070809.bin",
  "core:recorder": "server @VERSION@",
  "core:sample_rate": 1953125.0,
  "core:trailing_bytes": 2,
  "core:extensions": [
   {
    "name": "wavepath",
    "version": "1.0.0",
    "optional": true
   }
  ],
  "wavepath:stream": "framed",
  "wavepath:complete": true,
  "wavepath:decimation": 64,
  "wavepath:board_clock": 77,
  "wavepath:ring_length": 16384,
  "wavepath:send_min_len": 4096,
  "wavepath:streamer": "wavepump 1.1.0",
  "wavepath:final": {
   "samples": 4000,
   "wp_glitch": 0,
   "wp_back": 0,
   "resync": 0,
   "ext_arm": 0,
   "rearm": 0,
   "overrun": 0,
   "lost": 45,
   "end_drop": 0
  }
 },
 "captures": [
  {
   "core:sample_start": 0,
   "core:global_index": 0,
   "core:datetime": "2024-03-05T07:08:09.123456Z",
   "wavepath:sample_rate": 1953125.0,
   "wavepath:time": 0.0,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 1000,
   "core:global_index": 1005,
   "core:datetime": "2024-03-05T07:08:09.123971Z",
   "wavepath:sample_rate": 1953125.0,
   "wavepath:time": 0.00051456,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 1200,
   "core:global_index": 1205,
   "core:datetime": "2024-03-05T07:08:09.124073Z",
   "wavepath:sample_rate": 976562.5,
   "wavepath:time": 0.00061696,
   "wavepath:time_source": "samples"
  },
  {
   "core:sample_start": 3000,
   "core:global_index": 3045,
   "core:datetime": "2024-03-05T07:08:09.125957Z",
   "wavepath:sample_rate": 976562.5,
   "wavepath:time": 0.00250112,
   "wavepath:time_source": "samples"
  }
 ],
 "annotations": [
  {
   "core:sample_start": 1000,
   "core:sample_count": 0,
   "core:label": "loss",
   "core:comment": "5 samples lost (count overrun)",
   "wavepath:lost": 5,
   "wavepath:exact": true,
   "wavepath:cause": "count overrun"
  },
  {
   "core:sample_start": 3000,
   "core:sample_count": 0,
   "core:label": "loss",
   "core:comment": "at least 40 samples lost (stall re-arm)",
   "wavepath:lost": 40,
   "wavepath:exact": false,
   "wavepath:cause": "stall re-arm"
  }
 ]
}
)json";
    want.replace(want.find("@VERSION@"), 9, WAVEPATH_VERSION);
    EXPECT_EQ(s.json(4000 * 4 + 2), want);
}

// While the stream runs the sidecar says how many samples of the stream file
// it describes, and names the stream's kind only once it is known; the
// complete one describes the whole file and says neither.
TEST(Sidecar, DescribesWhatWasSyncedUntilComplete)
{
    struct Case {
        const char* what;
        int kind; // 0 not known, 1 raw, 2 framed
        bool complete;
        uint64_t bytes;
        const char* stream; // "" when absent
        int64_t described;  // -1 when absent
    };
    const Case cases[] = {
        {"before the first byte", 0, false, 0, "", 0},
        {"a few bytes, kind not known", 0, false, 4, "", 1},
        {"raw, running", 1, false, 4002, "raw", 1000},
        {"framed, running", 2, false, 16000, "framed", 4000},
        {"framed, complete", 2, true, 16000, "framed", -1},
        {"ended before its kind showed: raw", 0, true, 6, "raw", -1},
    };
    for (const auto& c : cases) {
        recording::Sidecar s("2024-03-05_070809.bin", accepted);
        if (c.kind == 1)
            s.raw();
        if (c.kind == 2)
            s.framed(start_event(64));
        if (c.complete)
            s.complete();
        const std::string text = s.json(c.bytes);
        const json g = json::parse(text)["global"];
        EXPECT_EQ(g.value("wavepath:stream", ""), c.stream) << c.what;
        EXPECT_EQ(g.value("wavepath:described_samples", int64_t(-1)), c.described) << c.what;
        recording::SidecarData back;
        std::string err;
        ASSERT_TRUE(recording::read_sidecar(text, recording::Mode::strict, back, err)) << c.what << ": " << err;
        EXPECT_EQ(back.has_described, c.described >= 0) << c.what;
        EXPECT_EQ(back.described_samples, uint64_t(std::max<int64_t>(c.described, 0))) << c.what;
        const recording::SidecarData lenient = recording::read_sidecar(text);
        EXPECT_EQ(lenient.has_described, c.described >= 0) << c.what;
        EXPECT_EQ(lenient.described_samples, back.described_samples) << c.what;
    }
}

TEST(Sidecar, LossesAtOnePositionFold)
{
    using wire::count_overrun, wire::overwritten, wire::stall_rearm, wire::end_drop;
    struct In {
        uint64_t pos, lost;
        bool exact;
        uint32_t cause;
    };
    struct Case {
        const char* what;
        std::vector<In> losses;
        const char* annotations; // JSON
    } cases[] = {
        {"one loss: the annotation as ever",
         {{100, 7, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"7 samples lost (count overrun)","wavepath:lost":7,"wavepath:exact":true,
              "wavepath:cause":"count overrun"}])json"},
        {"a stall re-armed five times",
         {{100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm},
          {100, 0, false, stall_rearm}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 0 samples lost (stall re-arm) in 5 events","wavepath:lost":0,
              "wavepath:exact":false,"wavepath:cause":"stall re-arm","wavepath:events":5,
              "wavepath:causes":{"stall re-arm":5}}])json"},
        {"exact ones stay exact, the cause that lost most is the cause",
         {{100, 3, true, overwritten}, {100, 9, true, count_overrun}, {100, 3, true, overwritten}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"15 samples lost (overwritten while read, count overrun) in 3 events",
              "wavepath:lost":15,"wavepath:exact":true,"wavepath:cause":"count overrun","wavepath:events":3,
              "wavepath:causes":{"overwritten while read":2,"count overrun":1}}])json"},
        {"equal samples: the first cause; one lower bound makes the sum one",
         {{100, 0, false, stall_rearm}, {100, 4, true, end_drop}, {100, 4, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 8 samples lost (stall re-arm, end-of-stream drop, count overrun) in 3 events",
              "wavepath:lost":8,"wavepath:exact":false,"wavepath:cause":"end-of-stream drop","wavepath:events":3,
              "wavepath:causes":{"stall re-arm":1,"end-of-stream drop":1,"count overrun":1}}])json"},
        {"a sum that would pass 2^64 - 1 stays there, as a lower bound",
         {{100, UINT64_MAX / 2 + 1, true, count_overrun}, {100, UINT64_MAX / 2 + 1, true, count_overrun}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 18446744073709551615 samples lost (count overrun) in 2 events",
              "wavepath:lost":18446744073709551615,"wavepath:exact":false,"wavepath:cause":"count overrun",
              "wavepath:events":2,"wavepath:causes":{"count overrun":2}}])json"},
        {"only losses at the same position fold",
         {{100, 1, true, count_overrun}, {101, 2, true, count_overrun}, {101, 0, false, stall_rearm}},
         R"json([{"core:sample_start":100,"core:sample_count":0,"core:label":"loss",
              "core:comment":"1 samples lost (count overrun)","wavepath:lost":1,"wavepath:exact":true,
              "wavepath:cause":"count overrun"},
             {"core:sample_start":101,"core:sample_count":0,"core:label":"loss",
              "core:comment":"at least 2 samples lost (count overrun, stall re-arm) in 2 events","wavepath:lost":2,
              "wavepath:exact":false,"wavepath:cause":"count overrun","wavepath:events":2,
              "wavepath:causes":{"count overrun":1,"stall re-arm":1}}])json"},
    };
    for (const auto& c : cases) {
        recording::Sidecar s("rec.bin", accepted);
        s.framed(start_event(64));
        uint64_t lost = 0;
        for (const auto& l : c.losses) {
            lost = lost > UINT64_MAX - l.lost ? UINT64_MAX : lost + l.lost;
            s.loss(l.pos, loss_event(l.pos + lost, l.lost, l.exact, l.cause));
        }
        const json doc = json::parse(s.json(0));
        EXPECT_EQ(doc["annotations"], json::parse(c.annotations)) << c.what;
        // one segment from each position after a loss, as before (nothing
        // follows an end-of-stream drop)
        if (c.losses.back().cause != end_drop) {
            EXPECT_EQ(doc["captures"].back()["core:sample_start"], json(c.losses.back().pos)) << c.what;
        }
    }
}

// A decimation change placed ahead of the stream, then a loss before it: the
// segment at its stream index moves back by the loss, or is the loss's own
// when its index fell into the gap. Times from the sample clock never pass
// what a datetime can say.
TEST(Sidecar, SegmentsAndTimesFollowTheIndex)
{
    recording::Sidecar s("rec.bin", accepted);
    s.framed(start_event(64));
    s.dec_change(1000, dec_event(1000 + 16000, 128)); // 16000 unread samples already at the new rate
    s.loss(1000, loss_event(1000 + 11904, 11904, true, wire::count_overrun)); // the overrun skips to 4096 unread
    s.dec_change(2000, dec_event(11904 + 3000, 256));                         // and a change behind one placed ahead
    s.loss(2500, loss_event(2500 + 11904 + 100000, 100000, true, wire::count_overrun)); // beyond both
    const json caps = json::parse(s.json(0))["captures"];
    std::vector<std::array<double, 3>> got;
    for (const auto& c : caps)
        got.push_back({c["core:sample_start"].get<double>(), c["core:global_index"].get<double>(),
                       c["wavepath:sample_rate"].get<double>()});
    const std::vector<std::array<double, 3>> want = {
        {0, 0, 125e6 / 64}, {1000, 12904, 125e6 / 64}, {2500, 114404, 125e6 / 256}};
    EXPECT_EQ(got, want);

    // a loss of 2^63 samples at the lowest rate: far past the year 9999
    recording::Sidecar far("rec.bin", accepted);
    far.framed(start_event(0x1FFFF));
    far.loss(10, loss_event(10 + (1ull << 63), 1ull << 63, true, wire::count_overrun));
    far.dec_change(10, dec_event(10 + (1ull << 63) + 0xFFFFFFFFull, 1));
    const json later = json::parse(far.json(0))["captures"];
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0]["core:datetime"], "2024-03-05T07:08:09.123456Z");
    EXPECT_EQ(later[1]["core:datetime"], "9999-12-31T23:59:59.999999Z");
    EXPECT_EQ(later[2]["core:datetime"], "9999-12-31T23:59:59.999999Z");
}

// Each segment's time: the sample count while every loss before it was
// exact; after a loss that is only a lower bound, the board's clock since the
// first acquisition when it says more, never less than the sample count and
// never beyond what the receiver's own clock allows; the sample count goes on
// from there.
TEST(Sidecar, SegmentTimesFromSamplesOrBoardClock)
{
    const double rate = 125e6 / 64;
    constexpr uint64_t s0 = 1000000000; // the first acquisition's clock, ns
    struct Clock {
        uint64_t index, ns;
        double received;
    };
    struct Case {
        const char* what;
        bool exact;                // the loss at sample 1000 (index 1000 + 50)
        std::vector<Clock> clocks; // after the first acquisition's, at index 1050
        double time;               // of the segment after the loss
        bool board;
    } cases[] = {
        {"an exact loss: the sample count", true, {{1050, s0 + 500000000, 2}}, 1050 / rate, false},
        {"after a stall: the board's clock", false, {{1050, s0 + 500000000, 2}}, 0.5, true},
        {"a re-arm repeated before its first sample: the last one",
         false,
         {{1050, s0 + 300000000, 2}, {1050, s0 + 700000000, 2}},
         0.7,
         true},
        {"no clock for it: the sample count", false, {}, 1050 / rate, false},
        {"a clock that went backwards", false, {{1050, s0 - 5, 2}}, 1050 / rate, false},
        {"a clock earlier than the sample count", false, {{1050, s0 + 100000, 2}}, 1050 / rate, false},
        {"a clock beyond the receiver's", false, {{1050, s0 + 3003000000ull, 2}}, 1050 / rate, false},
        {"a clock just within it", false, {{1050, s0 + 3001000000ull, 2}}, 3.001, true},
        {"an absurd jump", false, {{1050, UINT64_MAX, 1e9}}, 1050 / rate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recording::Sidecar s("2024-03-05_070809.bin", accepted);
        s.framed(start_event(64));
        s.clock({0, s0}, 0.001);
        s.loss(1000, loss_event(1050, 50, c.exact, c.exact ? wire::count_overrun : wire::foreign_arm));
        for (const auto& k : c.clocks)
            s.clock({k.index, k.ns}, k.received);
        s.loss(3000, loss_event(3050 + 7, 7, true, wire::overwritten)); // exact: the count goes on
        const auto t = s.segment_times();
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0], (std::pair<double, bool>{0, false}));
        EXPECT_DOUBLE_EQ(t[1].first, c.time);
        EXPECT_EQ(t[1].second, c.board);
        EXPECT_DOUBLE_EQ(t[2].first, c.time + (3057 - 1050) / rate);
        EXPECT_FALSE(t[2].second);
        EXPECT_GE(t[1].first, 1050 / rate) << "never before the sample count";

        const json caps = json::parse(s.json(0))["captures"];
        ASSERT_EQ(caps.size(), 3u);
        EXPECT_EQ(caps[1]["wavepath:time"].get<double>(), t[1].first);
        EXPECT_EQ(caps[1]["wavepath:time_source"], c.board ? "board clock" : "samples");
        EXPECT_EQ(caps[2]["wavepath:time_source"], "samples");
        if (std::string(c.what) == "after a stall: the board's clock") {
            EXPECT_EQ(caps[1]["core:datetime"], "2024-03-05T07:08:09.623456Z") << "the accept plus half a second";
        }

        // the time the board's clock measured, in the one wording of every reader: in the
        // comment, and read back, in the label; from one period after sample 999 to sample 1000
        const double gap = c.time - 1000 / rate;
        const std::string measured = c.board ? ", " + recording::gap_text(gap) : "";
        const json anns = json::parse(s.json(0))["annotations"];
        EXPECT_EQ(anns[0]["core:comment"], c.exact ? "50 samples lost (count overrun)"
                                                   : "at least 50 samples lost" + measured + " (foreign arm)");
        recording::SidecarData back;
        std::string err;
        ASSERT_TRUE(recording::read_sidecar(s.json(0), recording::Mode::strict, back, err)) << err;
        ASSERT_EQ(back.losses.size(), 2u);
        const recording::Loss& l = back.losses[0];
        EXPECT_EQ(std::isnan(l.measured), !c.board);
        if (c.board) {
            EXPECT_NEAR(l.measured, gap, 1e-9);
        }
        EXPECT_EQ(recording::loss_label(l.lost, l.exact, l.cause, l.measured),
                  c.exact ? "50 lost (count overrun)" : "at least 50 lost" + measured + " (foreign arm)");
        EXPECT_TRUE(std::isnan(back.losses[1].measured)) << "an exact loss took the time its count says";
    }

    // the furthest any stream gets, at the lowest rate, is a time the strict reader takes back
    recording::Sidecar far("rec.bin", accepted);
    far.framed(start_event(0x1FFFF));
    far.loss(10, loss_event(wire::max_stream_index, wire::max_stream_index - 10, false, wire::foreign_arm));
    recording::SidecarData back;
    std::string err;
    ASSERT_TRUE(recording::read_sidecar(far.json(0), recording::Mode::strict, back, err)) << err;
    ASSERT_EQ(back.segments.size(), 2u);
    EXPECT_TRUE(back.segments[1].has_time);
    EXPECT_EQ(back.segments[1].time, double(wire::max_stream_index) / board::rate_at(0x1FFFF));
    EXPECT_EQ(back.segments[1].time_source, "samples");

    // a version-1 stream has no clock: every time as the sample count gives it
    recording::Sidecar v1("rec.bin", accepted);
    v1.framed(start_event(64));
    v1.loss(1000, loss_event(1050, 50, false, wire::stall_rearm));
    const auto t = v1.segment_times();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], (std::pair<double, bool>{1050 / rate, false}));
}

// Losses at ever new positions: at most max_entries annotations and segments
// in the sidecar, the losses past them placed in the loss file beside it and
// the decimation changes past them counted; the text stays a few MiB.
TEST(Sidecar, BoundedWhateverComes)
{
    const size_t n = 3 * recording::Sidecar::max_entries;
    TempDir d;
    recording::Sidecar s(d / "rec.bin", accepted);
    s.framed(start_event(64));
    uint64_t lost = 0, pos = 0, events = 0, changes = 0;
    for (size_t i = 0; i < n; ++i) {
        pos += 1;
        // every cause folded at each position: the largest annotation there is
        for (uint32_t cause = 1; cause < wire::cause_count; ++cause) {
            lost += 3;
            ++events;
            s.loss(pos, loss_event(pos + lost, 3, cause != wire::stall_rearm, cause));
        }
        if (i % 3 == 0) {
            s.dec_change(pos, dec_event(pos + lost + 5, 64 + uint32_t(i % 2)));
            ++changes;
        }
    }
    // a sample after the last loss: every loss is final
    ASSERT_TRUE(s.write((pos + 1) * 4));
    const std::string text = slurp(d / "rec.sigmf-meta");
    EXPECT_LT(text.size(), 8u << 20);
    const json doc = json::parse(text);
    const auto& anns = doc["annotations"];
    EXPECT_GE(anns.size(), recording::Sidecar::max_entries - 1);
    EXPECT_LE(anns.size(), recording::Sidecar::max_entries);
    EXPECT_LE(doc["captures"].size(), recording::Sidecar::max_entries);
    // the decimation changes past the bound are counted from the first one left out
    const json& left = doc["global"]["wavepath:unannotated"];
    EXPECT_GT(left["decimation_changes"].get<uint64_t>(), 0u);
    EXPECT_LT(left["decimation_changes"].get<uint64_t>(), changes);
    EXPECT_EQ(doc["global"]["wavepath:loss_file"], "rec.losses");
    // every loss placed: the sidecar's and the loss file's together, nothing only counted
    recording::SidecarData sc;
    std::string err;
    ASSERT_TRUE(recording::read_sidecar(text, recording::Mode::strict, sc, err)) << err;
    ASSERT_TRUE(recording::read_loss_file(d / "rec.sigmf-meta", recording::Mode::strict, sc, err)) << err;
    uint64_t placed = 0, folded = 0;
    for (const auto& l : sc.losses) {
        placed += l.lost;
        folded += l.events;
    }
    EXPECT_EQ(placed + left.value("lost", uint64_t(0)), lost);
    EXPECT_EQ(folded + left.value("events", uint64_t(0)), events);
    EXPECT_EQ(left.value("events", uint64_t(0)), 0u);
}

// What sits at the sidecar's names. A file, a link (to a file outside the
// folder), a FIFO or an empty folder at the temporary name is replaced, never
// written through, followed or waited on; a folder with something in it
// there, or a folder at the sidecar's own name, fails the write, names the
// file, and leaves no temporary file.
TEST(Sidecar, WhatSitsAtItsNames)
{
    TempDir outside, dir;
    ASSERT_NE(dir.path, "");
    const std::string target = outside / "elsewhere";
    {
        std::ofstream(target) << "not ours";
    }
    const std::string meta = dir / "rec.sigmf-meta", tmp = meta + ".tmp";
    struct Case {
        const char* what;
        std::function<void()> make;
        int err; // 0: written
        std::string failed;
    } cases[] = {
        {"nothing", [] {}, 0, ""},
        {"leftover file", [&] { std::ofstream(tmp) << std::string(100000, 'x'); }, 0, ""},
        {"link to a file outside", [&] { ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0); }, 0, ""},
        {"link to nowhere", [&] { ASSERT_EQ(::symlink((outside / "nothing").c_str(), tmp.c_str()), 0); }, 0, ""},
        {"another name of a file outside", [&] { ASSERT_EQ(::link(target.c_str(), tmp.c_str()), 0); }, 0, ""},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }, 0, ""},
        {"empty folder", [&] { ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0); }, 0, ""},
        {"link at the sidecar's name", [&] { ASSERT_EQ(::symlink(target.c_str(), meta.c_str()), 0); }, 0, ""},
        {"folder with a file in it",
         [&] {
             ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
             std::ofstream(tmp + "/x") << "x";
         },
         EISDIR, tmp},
        {"folder at the sidecar's name", [&] { ASSERT_EQ(::mkdir(meta.c_str(), 0777), 0); }, EISDIR, meta},
    };
    for (auto& c : cases) {
        std::filesystem::remove_all(tmp);
        std::filesystem::remove_all(meta);
        c.make();
        // a write that waits for ever would hang the test: in a child that the alarm ends
        const auto r = testutil::run_child([&] {
            ::alarm(20);
            recording::Sidecar s(dir / "rec.bin", accepted);
            errno = 0;
            const bool ok = s.write(0);
            if (ok != (c.err == 0))
                return 1;
            if (!ok && (errno != c.err || s.failed_name() != c.failed))
                return 2;
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.what;
        struct stat sb{};
        if (c.err == 0) {
            ASSERT_EQ(::lstat(meta.c_str(), &sb), 0) << c.what;
            EXPECT_TRUE(S_ISREG(sb.st_mode)) << c.what;
            EXPECT_EQ(json::parse(slurp(meta))["global"]["core:dataset"], dir / "rec.bin") << c.what;
            EXPECT_NE(::lstat(tmp.c_str(), &sb), 0) << c.what << ": the temporary name is left";
        } else if (c.failed == meta) {
            EXPECT_NE(::lstat(tmp.c_str(), &sb), 0) << c.what << ": the temporary file is left";
        }
        EXPECT_EQ(slurp(target), "not ours") << c.what;
        EXPECT_NE(::lstat((outside / "nothing").c_str(), &sb), 0) << c.what;
    }
}

// The receiver's way from received bytes to its files, without a socket: the
// same stream fed whole and in pieces of every size gives the same stream
// file, description and summary, and the same messages.
namespace {

constexpr const char* rec_bin = "2024-03-05_070809.bin";
constexpr const char* rec_meta = "2024-03-05_070809.sigmf-meta";
constexpr const char* rec_minmax = "2024-03-05_070809.minmax";
const timespec rec_t0{1709618889, 250000000};

struct Stored {
    std::string bin, meta, minmax, out;
    std::optional<int> status;
    bool operator==(const Stored&) const = default;
};

// Feeds s in pieces of `piece` bytes (0: all at once) to a receiver in a
// folder of its own, as the server does after creating the stream file.
Stored receive(const std::vector<uint8_t>& s, size_t piece, bool stopped = false)
{
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    Stored r;
    const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    testing::internal::CaptureStdout();
    {
        server::Receiver rx(fd, rec_bin, rec_t0, {});
        const size_t step = piece ? piece : s.size();
        for (size_t at = 0; at < s.size() && !rx.refused() && !r.status; at += step)
            r.status = rx.feed(s.data() + at, std::min(step, s.size() - at));
        if (!r.status)
            r.status = rx.finish(stopped);
    }
    r.out = testing::internal::GetCapturedStdout();
    r.bin = slurp(rec_bin);
    r.meta = slurp(rec_meta);
    r.minmax = slurp(rec_minmax);
    std::filesystem::current_path(cwd);
    return r;
}

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

template <size_t N> void put_words(std::vector<uint8_t>& v, const uint32_t (&w)[N])
{
    for (uint32_t x : w)
        put(v, x);
}

// Format version 2's clock events: taken only in a version-2 stream, only
// where the stream is (after the samples and losses before them), and
// reported in stream order at their file positions like every other event.
// A reader of version 1 alone refuses a version-2 stream at its start frame,
// keeping nothing.
TEST(FrameDecoder, ClockEvents)
{
    struct Case {
        const char* what;
        uint32_t version;
        // after the start frame and 10 samples
        std::function<void(Built&)> event;
        const char* error;    // empty: accepted
        uint64_t header_back; // the refused word's bytes before the event's last word
    } cases[] = {
        {"a clock where the stream is", 2, [](Built& b) { clock(b, 10, 123456789); }, "", 0},
        {"a clock after an inexact loss", 2,
         [](Built& b) {
             loss(b, 15, 5, 0u | uint32_t(wire::stall_rearm) << 8);
             clock(b, 15, 1);
         },
         "", 0},
        {"a clock before the loss it follows", 2,
         [](Built& b) {
             loss(b, 15, 5);
             clock(b, 14, 1);
         },
         "clock event at stream index 14, not where the stream is", 0},
        {"a clock ahead of the stream", 2, [](Built& b) { clock(b, 11, 1); },
         "clock event at stream index 11, not where the stream is", 0},
        {"a clock after the stream index reached its end", 2,
         [](Built& b) {
             loss(b, furthest, furthest - 10);
             samples(b, 1);
             clock(b, furthest + 1, 1);
         },
         "clock event at stream index 9007199254740993, not where the stream is", 0},
        {"a clock frame of the wrong length", 2, [](Built& b) { clock(b, 10, 1, 3); },
         "event frame (type 6) of 3 words, not its length", 12},
        {"a clock in a version-1 stream", 1, [](Built& b) { clock(b, 10, 1); }, "unknown frame type 6 (0x86000004)",
         16},
    };
    for (const auto& c : cases) {
        Built b;
        start_frame(b, c.version);
        samples(b, 10);
        c.event(b);
        const uint64_t kept_samples = b.samples;
        const uint64_t last_word = b.bytes.size() - 4;
        samples(b, 3);
        const Decoded whole = decode_in_pieces(b.bytes, {});
        ASSERT_TRUE(whole.contract_kept) << c.what;
        EXPECT_EQ(decode_in_pieces(b.bytes, {7, 51, b.bytes.size() - 13}), whole) << c.what;
        if (!*c.error) {
            EXPECT_EQ(whole.error, "") << c.what;
            EXPECT_EQ(whole.samples.size(), 4 * b.samples) << c.what;
            ASSERT_FALSE(whole.events.empty());
            EXPECT_EQ(whole.events.back(), (std::pair<int, uint64_t>{server::Event::clock, 10})) << c.what;
            continue;
        }
        EXPECT_EQ(whole.error, c.error) << c.what;
        EXPECT_EQ(whole.error_at, last_word - c.header_back) << c.what;
        EXPECT_EQ(whole.samples.size(), 4 * kept_samples) << c.what;
    }

    // what the events say, in stream order: the first acquisition's clock
    // right after the start, a re-arm's after its loss
    Built b;
    start_frame(b, 2);
    clock(b, 0, 1000);
    samples(b, 10);
    loss(b, 15, 5, 0u | uint32_t(wire::foreign_arm) << 8);
    clock(b, 15, 0x1234567890ull);
    samples(b, 4);
    server::FrameDecoder d;
    std::vector<uint8_t> bytes = b.bytes;
    EXPECT_EQ(d.decode(bytes.data(), bytes.size()), 4 * 14u);
    ASSERT_EQ(d.events().size(), 4u);
    EXPECT_EQ(d.events()[0].kind, server::Event::start);
    EXPECT_EQ(d.events()[0].start_ev.format, 2u);
    EXPECT_EQ(d.events()[1].kind, server::Event::clock);
    EXPECT_EQ(d.events()[1].out_at, 0u);
    EXPECT_EQ(d.events()[1].clock_ev.index, 0u);
    EXPECT_EQ(d.events()[1].clock_ev.ns, 1000u);
    EXPECT_EQ(d.events()[2].kind, server::Event::loss);
    EXPECT_EQ(d.events()[3].kind, server::Event::clock);
    EXPECT_EQ(d.events()[3].out_at, 4 * 10u);
    EXPECT_EQ(d.events()[3].clock_ev.index, 15u);
    EXPECT_EQ(d.events()[3].clock_ev.ns, 0x1234567890ull);

    // a reader of version 1 only: refused at the start frame, with the
    // message it always gave, nothing stored
    const Decoded old = decode_in_pieces(b.bytes, {}, wire::format_version);
    EXPECT_EQ(old.error, "start frame without the stream's magic and version 1");
    EXPECT_EQ(old.error_at, 4u * (wire::start_words + 1));
    EXPECT_TRUE(old.samples.empty());
    EXPECT_TRUE(old.events.empty());
    // and a version this reader does not know either
    Built v3;
    start_frame(v3, 3);
    samples(v3, 2);
    EXPECT_EQ(decode_in_pieces(v3.bytes, {}).error, "start frame without the stream's magic and version 1");
}

// Sample words whose codes have bit 13 set now and then, so that sign
// extension shows; their stored form is appended to `stored`.
void sample_frame(std::vector<uint8_t>& s, std::vector<uint8_t>& stored, std::mt19937& rng, uint32_t n)
{
    put(s, wire::samples_header(n));
    for (uint32_t i = 0; i < n; ++i) {
        std::vector<uint8_t> w;
        put(w, rng() & 0x3FFF3FFFu);
        s.insert(s.end(), w.begin(), w.end());
        stored.insert(stored.end(), w.begin(), w.end());
    }
}

wire::StartEvent test_start()
{
    wire::StartEvent e;
    e.dec = 64;
    e.rate = board::rate_at(64);
    e.ring_len = 16384;
    e.send_min_len = 4096;
    e.version = "wavepump test";
    return e;
}

void start_frame(std::vector<uint8_t>& s, const wire::StartEvent& e)
{
    uint32_t w[64];
    const uint32_t n = wire::encode_start(e, w, 64);
    for (uint32_t i = 0; i < n; ++i)
        put(s, w[i]);
}

struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> stored; // the stream file, before sign extension
    recording::Sidecar meta;     // fed what the stream says
    std::string out;             // the messages
};

std::vector<Case> receiver_cases()
{
    std::mt19937 rng(5);
    std::vector<Case> cases;
    const std::string written = std::string("[+] File Written: ") + rec_bin + "\n";
    {
        // raw, ending inside its last word
        Case c{"raw", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        for (int i = 0; i < 1500; ++i)
            put(c.stream, rng() & 0x3FFF3FFFu);
        for (uint8_t b : {0x11, 0x3F, 0x02})
            c.stream.push_back(b);
        c.stored = c.stream;
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        Case c{"raw, fewer than 8 bytes",
               {0x01, 0x20, 0x03, 0x24, 0x05},
               {},
               recording::Sidecar(rec_bin, rec_t0),
               written};
        c.stored = c.stream;
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        // framed: samples, a loss, a decimation change, the end
        Case c{"framed", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 700);
        const wire::LossEvent loss{737, 37, true, wire::overwritten};
        uint32_t lw[wire::loss_frame_words];
        wire::encode_loss(loss, lw);
        put_words(c.stream, lw);
        c.meta.loss(700, loss);
        sample_frame(c.stream, c.stored, rng, 500);
        const wire::DecEvent dec{1300, 128};
        uint32_t dw[wire::dec_frame_words];
        wire::encode_dec(dec, dw);
        put_words(c.stream, dw);
        c.meta.dec_change(1200, dec);
        sample_frame(c.stream, c.stored, rng, 300);
        wire::EndEvent end;
        end.samples = 1500;
        end.overrun = 1;
        end.lost = 37;
        uint32_t ew[wire::end_frame_words];
        wire::encode_end(end, ew);
        put_words(c.stream, ew);
        c.meta.end(end);
        c.meta.complete();
        cases.push_back(std::move(c));
    }
    {
        // framed, version 2: the first acquisition's clock, then a re-arm's
        // 0.2 s later after a stall, which places the segment after it
        Case c{"framed, version 2", {}, {}, recording::Sidecar(rec_bin, rec_t0), written};
        wire::StartEvent start = test_start();
        start.format = wire::format_version_clock;
        start_frame(c.stream, start);
        c.meta.framed(start);
        uint32_t cw[wire::clock_frame_words];
        const wire::ClockEvent first{0, 7000000000};
        wire::encode_clock(first, cw);
        put_words(c.stream, cw);
        c.meta.clock(first, 0); // well within what the receiver's clock allows
        sample_frame(c.stream, c.stored, rng, 600);
        const wire::LossEvent loss{600, 0, false, wire::stall_rearm};
        uint32_t lw[wire::loss_frame_words];
        wire::encode_loss(loss, lw);
        put_words(c.stream, lw);
        c.meta.loss(600, loss);
        const wire::ClockEvent again{600, 7200000000};
        wire::encode_clock(again, cw);
        put_words(c.stream, cw);
        c.meta.clock(again, 0);
        sample_frame(c.stream, c.stored, rng, 400);
        c.meta.complete();
        EXPECT_NE(c.meta.json(4000).find("\"wavepath:time\": 0.2,\n   \"wavepath:time_source\": \"board clock\""),
                  std::string::npos);
        cases.push_back(std::move(c));
    }
    {
        // framed, the connection broken two bytes into a sample word
        Case c{"framed, broken inside a word", {}, {}, recording::Sidecar(rec_bin, rec_t0), {}};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 900);
        c.stream.resize(c.stream.size() - 4 * 400 - 2);
        c.stored.resize(c.stored.size() - 4 * 400 - 2);
        const std::string why = "the stream ended inside a sample frame";
        c.meta.refused(why, c.stream.size());
        c.meta.complete();
        c.out = std::string("[-] ") + rec_bin + ": bad framed stream at byte " + std::to_string(c.stream.size()) +
                ": " + why + "; nothing after it is stored\n" + written;
        cases.push_back(std::move(c));
    }
    {
        // framed, refused at a word in a sample frame that is no sample word:
        // nothing from it on is stored, the rest is not read
        Case c{"framed, refused", {}, {}, recording::Sidecar(rec_bin, rec_t0), {}};
        const wire::StartEvent start = test_start();
        start_frame(c.stream, start);
        c.meta.framed(start);
        sample_frame(c.stream, c.stored, rng, 400);
        std::vector<uint8_t> rest;
        sample_frame(c.stream, rest, rng, 300);
        const size_t bad = c.stream.size() - 4 * 100;
        c.stored.insert(c.stored.end(), rest.begin(), rest.begin() + 4 * 200);
        c.stream[bad + 3] |= 0x80;
        uint32_t w;
        std::memcpy(&w, &c.stream[bad], 4);
        sample_frame(c.stream, rest, rng, 300);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", w);
        const std::string why = std::string("word ") + hex + " in a sample frame is not a sample word";
        c.meta.refused(why, bad);
        c.meta.complete();
        c.out = std::string("[-] ") + rec_bin + ": bad framed stream at byte " + std::to_string(bad) + ": " + why +
                "; nothing after it is stored\n" + written;
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace

TEST(Receiver, PiecesOfEverySizeGiveTheSameFiles)
{
    for (auto& c : receiver_cases()) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bin = c.stored;
        reference(bin, 0);
        const Stored whole = receive(c.stream, 0);
        EXPECT_EQ(whole.status, std::nullopt);
        EXPECT_EQ(whole.bin, text(bin));
        EXPECT_EQ(whole.minmax, reference_summary(bin));
        EXPECT_EQ(whole.meta, c.meta.json(bin.size()));
        EXPECT_EQ(whole.out, c.out);
        for (size_t piece : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 31, 63, 64, 65, 255, 1021, 4096}) {
            EXPECT_EQ(receive(c.stream, piece), whole) << "pieces of " << piece;
            if (HasFailure())
                return;
        }
    }
}

// The first description, at the accept, knows neither the stream's kind nor
// any sample; the next one is written as soon as the kind shows, with the
// samples that came with it, not when the rewrites' pace would allow.
TEST(Receiver, DescribedAsSoonAsTheKindShows)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> framed, stored;
    start_frame(framed, test_start());
    sample_frame(framed, stored, rng, 100);
    std::vector<uint8_t> raw(4 * 100, 0x11);
    for (const auto& [what, s, kind] : {std::tuple{"framed", framed, "framed"}, std::tuple{"raw", raw, "raw"}}) {
        SCOPED_TRACE(what);
        TempDir dir;
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path);
        const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        {
            server::Receiver rx(fd, rec_bin, rec_t0, {});
            json g = json::parse(slurp(rec_meta))["global"];
            EXPECT_FALSE(g.contains("wavepath:stream"));
            EXPECT_EQ(g["wavepath:described_samples"], 0);
            EXPECT_EQ(rx.feed(s.data(), s.size()), std::nullopt);
            g = json::parse(slurp(rec_meta))["global"];
            EXPECT_EQ(g["wavepath:stream"], kind);
            EXPECT_EQ(g["wavepath:described_samples"], 100);
            EXPECT_EQ(g["wavepath:complete"], false);
            testing::internal::CaptureStdout();
            EXPECT_EQ(rx.finish(false), std::nullopt);
            testing::internal::GetCapturedStdout();
        }
        const json g = json::parse(slurp(rec_meta))["global"];
        EXPECT_EQ(g["wavepath:complete"], true);
        EXPECT_FALSE(g.contains("wavepath:described_samples"));
        std::filesystem::current_path(cwd);
    }
}

TEST(Receiver, StoppedInsideAFrameIsNoFault)
{
    // a stream the receiver cut short mid-frame is stored up to the cut,
    // described as stopped, not refused
    std::mt19937 rng(7);
    std::vector<uint8_t> s, stored;
    const wire::StartEvent start = test_start();
    start_frame(s, start);
    sample_frame(s, stored, rng, 100);
    s.resize(s.size() - 4 * 50 - 1);
    stored.resize(stored.size() - 4 * 50 - 1);
    recording::Sidecar meta(rec_bin, rec_t0);
    meta.framed(start);
    meta.stopped("the receiver was stopped (SIGTERM or SIGINT) while the stream ran");
    meta.complete();
    for (size_t piece : {0, 1, 7, 13}) {
        const Stored r = receive(s, piece, true);
        std::vector<uint8_t> bin = stored; // the incomplete last word too
        reference(bin, 0);
        EXPECT_EQ(r.bin, text(bin)) << piece;
        EXPECT_EQ(r.meta, meta.json(bin.size())) << piece;
        EXPECT_EQ(r.out, std::string("[!] ") + rec_bin + ": stopped by a signal; everything that arrived is stored\n" +
                             "[+] File Written: " + rec_bin + "\n")
            << piece;
    }
}

// Who may send: addresses and ranges, IPv4 peers also as IPv6-mapped ones.
TEST(Limits, AllowList)
{
    const auto v4 = [](const char* a) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        inet_pton(AF_INET, a, &s.sin_addr);
        return s;
    };
    const auto v6 = [](const char* a) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        inet_pton(AF_INET6, a, &s.sin6_addr);
        return s;
    };
    server::AllowList l;
    ASSERT_EQ(l.parse("192.168.1.0/24, 10.0.0.7 fd00::/8"), "");
    struct Case {
        const char* addr;
        bool ipv6, allowed;
    } cases[] = {
        {"192.168.1.0", false, true},     {"192.168.1.255", false, true}, {"192.168.2.1", false, false},
        {"10.0.0.7", false, true},        {"10.0.0.8", false, false},     {"::ffff:192.168.1.9", true, true},
        {"::ffff:10.0.0.8", true, false}, {"fd12::1", true, true},        {"fe80::1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        if (c.ipv6) {
            const auto s = v6(c.addr);
            EXPECT_EQ(l.allows(reinterpret_cast<const sockaddr*>(&s), sizeof s), c.allowed);
        } else {
            const auto s = v4(c.addr);
            EXPECT_EQ(l.allows(reinterpret_cast<const sockaddr*>(&s), sizeof s), c.allowed);
        }
    }
    const auto any = v4("1.2.3.4");
    ASSERT_EQ(l.parse("0.0.0.0/0"), "");
    EXPECT_TRUE(l.allows(reinterpret_cast<const sockaddr*>(&any), sizeof any));
    for (const char* bad :
         {"", " , ", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "::/129", "300.1.1.1", "host.lan", "10.0.0.1/8x"})
        EXPECT_NE(l.parse(bad), "") << bad;
}

TEST(Limits, Floors)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t of_1g;
    } cases[] = {
        {"0", true, 0},
        {"300M", true, 300ull << 20},
        {"300MiB", true, 300ull << 20},
        {"2G", true, 2ull << 30},
        {"1.5K", true, 1536},
        {"4096", true, 4096},
        {"5%", true, (1ull << 30) / 20},
        {"100%", true, 1ull << 30},
        {"101%", false, 0},
        {"-1M", false, 0},
        {"lots", false, 0},
        {"3X", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto f = server::parse_floor(c.text);
        ASSERT_EQ(bool(f), c.ok);
        if (f) {
            EXPECT_EQ(f->of(1ull << 30), c.of_1g);
        }
    }
    EXPECT_EQ(server::size_text(17), "17 B");
    EXPECT_EQ(server::size_text(3ull << 29), "1.5 GiB");
    EXPECT_EQ(server::duration_text(7500), "2 h 5 min");
    EXPECT_EQ(server::duration_text(3 * 86400 + 4 * 3600 + 5), "3 d 4 h");
}

// Whether a stream file is locked by a writer (exclusively), seen as prune
// sees it: through a descriptor of its own.
bool locked(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

// A cut whose next part cannot be created ends the stream in the part it is
// in: every finished part and the collection stay valid, and both say why
// the rest of the stream is not there instead of claiming it complete. The
// first part stays locked until the collection is final, which is how prune
// tells a stream still being written from one whose receiver died.
TEST(Receiver, ACutThatFailsEndsTheStreamTruthfully)
{
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    const std::string second = "2024-03-05_070810.bin";
    int opened = 0;
    server::Receiver::Split split;
    split.bytes = 4096;
    split.open_next = [&](std::string& name) {
        name = ++opened == 1 ? second : "2024-03-05_070811.bin";
        if (opened > 1) {
            errno = ENOSPC;
            return -1;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    };
    std::vector<uint8_t> s;
    for (uint32_t n = 0; n < 3 * 1024; ++n)
        put(s, n & 0x3FFF);
    const int fd = ::open(rec_bin, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> fed, finished;
    bool first_held = false, full = false;
    {
        server::Receiver rx(fd, rec_bin, rec_t0, {}, std::move(split));
        fed = rx.feed(s.data(), 4096 + 4); // one cut: the second part holds a sample
        first_held = locked(rec_bin) && locked(second);
        if (!fed)
            fed = rx.feed(s.data() + 4100, s.size() - 4100);
        full = rx.full();
        finished = rx.finish(false);
    }
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    const bool first_free = !locked(rec_bin);
    const std::string bin1 = slurp(rec_bin), bin2 = slurp(second);
    const auto meta2 = nlohmann::json::parse(slurp("2024-03-05_070810.sigmf-meta"), nullptr, false);
    const auto coll = nlohmann::json::parse(slurp("2024-03-05_070809.sigmf-collection"), nullptr, false);
    const bool third = std::filesystem::exists("2024-03-05_070811.bin");
    std::filesystem::current_path(cwd);

    EXPECT_EQ(fed, std::nullopt);
    EXPECT_EQ(finished, std::nullopt);
    EXPECT_TRUE(full) << "the caller need not read on";
    EXPECT_TRUE(first_held) << "the first part is locked while the stream runs";
    EXPECT_TRUE(first_free) << "and let go once its collection is final";
    EXPECT_FALSE(third);
    EXPECT_EQ(bin1, std::string(s.begin(), s.begin() + 4096));
    EXPECT_EQ(bin2, std::string(s.begin() + 4096, s.begin() + 8192)) << "every sample up to the failed cut";
    const std::string why = "the next part could not be created: No space left on device";
    ASSERT_TRUE(meta2.is_object());
    EXPECT_EQ(meta2["global"]["wavepath:stopped"], why);
    EXPECT_EQ(meta2["global"]["wavepath:part"], 2);
    EXPECT_EQ(meta2["global"]["wavepath:complete"], true);
    ASSERT_TRUE(coll.is_object());
    const auto& c = coll["collection"];
    EXPECT_EQ(c["wavepath:stopped"], why);
    EXPECT_EQ(c["wavepath:complete"], true);
    ASSERT_EQ(c["core:streams"].size(), 2u);
    EXPECT_EQ(c["core:streams"][0]["name"], "2024-03-05_070809");
    EXPECT_EQ(c["core:streams"][1]["name"], "2024-03-05_070810");
    EXPECT_NE(err.find("Cannot create the next part 2024-03-05_070811.bin: No space left on device"), std::string::npos)
        << err;
    EXPECT_NE(out.find("2024-03-05_070810.bin: " + why + "; the stream ends in this part (4096 bytes)"),
              std::string::npos)
        << out;
}
