/*
 * Reduces signed sample words, fed in order, to the minimum and maximum of each channel per pixel
 * column. Reducer::feed folds each piece into cur_ until the current column (known count) or
 * bucket (unknown count) is full, and close_current then appends it to out_. finish closes a
 * partial one and, for an unknown count above cols_, hands each bucket to a column through
 * column_start.
 */
#include "wavetool/reduce.hpp"

#include "board/sample.hpp"

#include <algorithm>

namespace wavetool {

namespace {

constexpr Column empty_column{};

void merge(Column& into, const Column& c)
{
    into.amin = std::min(into.amin, c.amin);
    into.amax = std::max(into.amax, c.amax);
    into.bmin = std::min(into.bmin, c.bmin);
    into.bmax = std::max(into.bmax, c.bmax);
}

// Folds w[0..n) into c: a loop the compiler vectorises.
void fold(Column& c, const uint32_t* w, size_t n)
{
    int16_t amin = c.amin, amax = c.amax, bmin = c.bmin, bmax = c.bmax;
    for (size_t i = 0; i < n; ++i) {
        const int16_t a = board::signed_word_a(w[i]), b = board::signed_word_b(w[i]);
        amin = std::min(amin, a);
        amax = std::max(amax, a);
        bmin = std::min(bmin, b);
        bmax = std::max(bmax, b);
    }
    c = {amin, amax, bmin, bmax};
}

} // namespace

// Column c starts at sample c when n <= cols, capped at n. Otherwise it starts at floor(n*c/cols),
// with the product taken in 128 bits so it cannot overflow: n=10, cols=4 gives starts 0, 2, 5, 7
// and the end 10.
uint64_t column_start(uint64_t n, uint32_t cols, uint32_t c)
{
    if (n <= cols)
        return std::min<uint64_t>(c, n);
    return uint64_t((unsigned __int128)n * c / cols);
}

Reducer::Reducer(uint32_t cols, uint64_t count)
    : cols_(std::max<uint32_t>(cols, 1)), count_(count), cur_(empty_column), fine_(size_t(cols_) * fine_per_column)
{
    if (count_ != UINT64_MAX) {
        out_.reserve(size_t(std::min<uint64_t>(count_, cols_)));
        // The first column ends where the second starts: 2 for n=10, cols=4.
        col_end_ = column_start(count_, cols_, 1);
    }
}

void Reducer::close_current()
{
    out_.push_back(cur_);
    cur_ = empty_column;
    in_cur_ = 0;
}

void Reducer::feed(const uint32_t* w, size_t n)
{
    while (n > 0) {
        // the samples left in the column or bucket being filled
        uint64_t room;
        if (count_ != UINT64_MAX) {
            if (n_ >= count_)
                return; // more than announced: not drawn
            room = col_end_ - n_;
        } else {
            room = bucket_ - in_cur_;
        }
        const size_t k = size_t(std::min<uint64_t>(room, n));
        fold(cur_, w, k);
        w += k;
        n -= k;
        n_ += k;
        in_cur_ += k;
        // The piece ended inside the column or bucket, so n is now 0. The loop ends with cur_ left
        // open for the next feed.
        if (k < room)
            continue;
        close_current();
        if (count_ != UINT64_MAX) {
            col_end_ = column_start(count_, cols_, uint32_t(out_.size() + 1));
        } else if (out_.size() == fine_) {
            // twice as wide: neighbours merged
            for (size_t i = 0; i < fine_ / 2; ++i) {
                // With cols 100, fine_ is 1600: when the 1600th bucket of 1 sample closes, the
                // buckets become 800 of 2 samples each.
                out_[i] = out_[2 * i];
                merge(out_[i], out_[2 * i + 1]);
            }
            out_.resize(fine_ / 2);
            bucket_ *= 2;
        }
    }
}

std::vector<Column> Reducer::finish()
{
    if (in_cur_ > 0)
        close_current();
    // An unknown count of at most cols_ samples never reaches fine_ buckets, since fine_ is 16
    // times cols_. Each bucket is then one sample and already one column.
    if (count_ != UINT64_MAX || n_ <= cols_)
        return std::move(out_);
    // each bucket to the column of its first sample
    std::vector<Column> cols(cols_, empty_column);
    uint32_t c = 0;
    for (size_t j = 0; j < out_.size(); ++j) {
        const uint64_t first = uint64_t(j) * bucket_;
        // Moves on to the last column that starts at or before the bucket's first sample. A bucket
        // is never split between two columns.
        while (c + 1 < cols_ && column_start(n_, cols_, c + 1) <= first)
            ++c;
        merge(cols[c], out_[j]);
    }
    return cols;
}

} // namespace wavetool
