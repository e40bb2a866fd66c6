#include "server/frames.hpp"
#include "server/stream_format.hpp"
#include "tests/frame_pieces.hpp"

#include <algorithm>
#include <cstring>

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
