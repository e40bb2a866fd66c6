#include "server/stream_format.hpp"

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
