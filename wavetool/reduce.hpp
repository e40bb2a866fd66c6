// plot's reduction: the minimum and maximum of each channel over each pixel
// column, so that millions of samples draw at once and keep their envelope.
#pragma once

#include "recording/reduce.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wavetool {

// A pixel column: the min/max of each channel over its samples.
using Column = recording::MinMax;

// Samples [lo, hi) of column c of `cols` over `n` samples: floor(n c / cols)
// to floor(n (c + 1) / cols). With n <= cols each sample is a column of its
// own.
uint64_t column_start(uint64_t n, uint32_t cols, uint32_t c);

// Reduces signed sample words fed in order, in pieces of any size.
//
// When the number of samples is known ahead (a regular file), each column is
// exactly its samples. When it is not (a pipe), the samples go into fine
// buckets of B samples (B a power of two, doubled by merging neighbours
// whenever there are `fine` of them), so the memory stays bounded whatever
// comes; at the end each bucket goes to the column of its first sample.
// Buckets are at most an eighth of a column wide, so a column then differs
// from the exact one only by the samples of a bucket at each edge, less than
// an eighth of a pixel; with n <= fine (B = 1) it is exact.
class Reducer {
public:
    static constexpr uint32_t fine_per_column = 16;

    // `count` samples to come, or unknown (UINT64_MAX).
    Reducer(uint32_t cols, uint64_t count);
    void feed(const uint32_t* w, size_t n);
    // The columns: min(samples, cols) of them.
    std::vector<Column> finish();
    uint64_t samples() const { return n_; }
    uint64_t bucket() const { return bucket_; } // B of an unknown count, 1 of a known one

private:
    uint32_t cols_;
    uint64_t count_;
    uint64_t n_ = 0;
    std::vector<Column> out_;
    Column cur_;
    uint64_t in_cur_ = 0; // samples in cur_
    // known count: the end of the column being filled
    uint64_t col_end_ = 0;
    // unknown count: buckets of bucket_ samples, at most fine_ of them
    uint64_t bucket_ = 1;
    size_t fine_;
    void close_current();
};

} // namespace wavetool
