// Helpers of the tests of the recording's files: reading a file whole, a
// folder of a test's own, the min/max file of a stream as the format defines
// it, computed plainly.
#pragma once

#include "recording/minmax.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <vector>

namespace testutil {

inline std::string slurp(const std::string& path)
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

inline int16_t half(const std::vector<uint8_t>& v, size_t at) { return int16_t(uint16_t(v[at] | v[at + 1] << 8)); }

inline void put16(std::string& s, int16_t x)
{
    s.push_back(char(uint16_t(x) & 0xFF));
    s.push_back(char(uint16_t(x) >> 8));
}

// The summary file of a stream file, plainly, word by word from the format.
inline std::string reference_summary(const std::vector<uint8_t>& bin)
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

inline std::string text(const recording::MinMax& m)
{
    return std::to_string(m.amin) + ".." + std::to_string(m.amax) + " / " + std::to_string(m.bmin) + ".." +
           std::to_string(m.bmax);
}

} // namespace testutil
