#include "server/frames.hpp"
#include "server/minmax.hpp"
#include "server/stream_format.hpp"
#include "tests/frame_pieces.hpp"
#include "tests/util.hpp"

#include <algorithm>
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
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
        stream::sign_extend(v.data(), v.size(), 0);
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
            stream::sign_extend(got.data() + off, std::min(piece, got.size() - off), off);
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
        EXPECT_EQ(stream::file_name(t, c.n), c.name);
        EXPECT_EQ(stream::time_of_day(t), c.tod);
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
    stream::MinMaxWriter w(dir / "rec.bin");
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

TEST(MinMax, Names)
{
    EXPECT_EQ(stream::minmax_name("2024-03-05_070809.bin"), "2024-03-05_070809.minmax");
    EXPECT_EQ(stream::minmax_name("2024-03-05_070809-2.bin"), "2024-03-05_070809-2.minmax");
    EXPECT_EQ(stream::minmax_name("/data/run.1/2024-03-05_070809.bin"), "/data/run.1/2024-03-05_070809.minmax");
    EXPECT_EQ(stream::minmax_name("capture"), "capture.minmax");
}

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
    stream::sign_extend(bin.data(), bin.size(), 0);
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
            uint8_t out[8];
            stream::minmax_reduce(bucket.data(), 1, out);
            int16_t r[4];
            std::memcpy(r, out, 8);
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
        stream::MinMaxWriter w(dir / "rec.bin");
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
// one) is reported, and the records before it stay whole and right.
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
        stream::MinMaxWriter w(dir / "rec.bin");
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
    EXPECT_EQ(got.size(), limit);
    EXPECT_EQ(got.substr(0, 16 + 8 * 10), reference_summary(bin).substr(0, 16 + 8 * 10));
}
