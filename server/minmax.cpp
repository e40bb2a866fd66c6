#include "server/minmax.hpp"
#include "server/stream_format.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stream {

// The records are the file's bytes read as int16 LE and written as int16 LE:
// on a little-endian host both are plain copies.
static_assert(std::endian::native == std::endian::little, "the summary is reduced and written as little-endian");

std::string minmax_name(const std::string& bin)
{
    const std::string ext = ".bin";
    if (bin.size() >= ext.size() && bin.compare(bin.size() - ext.size(), ext.size(), ext) == 0)
        return bin.substr(0, bin.size() - ext.size()) + ".minmax";
    return bin + ".minmax";
}

namespace {

// GCC's and clang's vector types: GCC 12 turns the same loops over plain
// int16_t arrays into scalar shuffling at a tenth of the speed.
typedef int16_t i16x16 __attribute__((vector_size(32)));
typedef int16_t i16x8 __attribute__((vector_size(16)));
typedef int16_t i16x4 __attribute__((vector_size(8)));
typedef int16_t i16x2 __attribute__((vector_size(4)));

// Lane-wise min and max of the two halves of lo and of hi.
template <class Half, class Whole> inline void fold(const Whole& lo, const Whole& hi, Half& lo_out, Half& hi_out)
{
    static_assert(2 * sizeof(Half) == sizeof(Whole));
    Half a, b;
    std::memcpy(&a, &lo, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(&lo) + sizeof a, sizeof b);
    lo_out = b < a ? b : a;
    std::memcpy(&a, &hi, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(&hi) + sizeof a, sizeof b);
    hi_out = b > a ? b : a;
}

} // namespace

// A bucket is 128 int16 lanes, channel A in the even ones and B in the odd
// ones: lane-wise min/max over its 8 groups of 16 lanes (one AVX2 register,
// or two SSE2 registers), then halving 16 -> 8 -> 4 -> 2 lanes, which keeps A
// with A and B with B, leaves lane 0 holding A and lane 1 B. Built for AVX2
// and for plain x86-64 and chosen when the program loads; either runs faster
// than a copy of the same bytes.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void minmax_reduce(const uint8_t* p, size_t buckets, uint8_t* out)
{
    constexpr size_t groups = minmax_bucket_bytes / sizeof(i16x16);
    for (size_t k = 0; k < buckets; ++k, p += minmax_bucket_bytes, out += minmax_record_len) {
        i16x16 lo, hi, v;
        std::memcpy(&lo, p, sizeof lo);
        hi = lo;
        for (size_t g = 1; g < groups; ++g) {
            std::memcpy(&v, p + g * sizeof v, sizeof v);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        i16x8 lo8, hi8;
        fold(lo, hi, lo8, hi8);
        i16x4 lo4, hi4;
        fold(lo8, hi8, lo4, hi4);
        i16x2 lo2, hi2;
        fold(lo4, hi4, lo2, hi2);
        const int16_t r[4] = {lo2[0], hi2[0], lo2[1], hi2[1]};
        std::memcpy(out, r, sizeof r);
    }
}

MinMaxWriter::MinMaxWriter(const std::string& bin) : name_(minmax_name(bin)) {}

MinMaxWriter::~MinMaxWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool MinMaxWriter::open()
{
    fd_ = server::create_fresh(name_);
    if (fd_ < 0)
        return false;
    uint8_t h[minmax_header_len];
    std::memcpy(h, minmax_magic, 8);
    std::memcpy(h + 8, &minmax_version, 4);
    std::memcpy(h + 12, &minmax_bucket_words, 4);
    return server::write_all(fd_, h, sizeof h);
}

bool MinMaxWriter::append(const uint8_t* p, size_t n)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const size_t whole = (have_ + n) / minmax_bucket_bytes;
    if (whole == 0) {
        std::memcpy(partial_ + have_, p, n);
        have_ += n;
        return true;
    }
    if (records_.size() < whole * minmax_record_len)
        records_.resize(whole * minmax_record_len);
    uint8_t* out = records_.data();
    if (have_) {
        const size_t fill = minmax_bucket_bytes - have_;
        std::memcpy(partial_ + have_, p, fill);
        minmax_reduce(partial_, 1, out);
        out += minmax_record_len;
        p += fill;
        n -= fill;
    }
    const size_t direct = n / minmax_bucket_bytes;
    minmax_reduce(p, direct, out);
    have_ = n - direct * minmax_bucket_bytes;
    std::memcpy(partial_, p + direct * minmax_bucket_bytes, have_);
    return server::write_all(fd_, records_.data(), whole * minmax_record_len);
}

bool MinMaxWriter::finish()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return ::futimens(fd_, nullptr) == 0;
}

} // namespace stream
