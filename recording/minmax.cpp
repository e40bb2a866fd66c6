#include "recording/minmax.hpp"
#include "recording/files.hpp"
#include "recording/names.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recording {

// The records are the file's bytes read as int16 LE and written as int16 LE:
// on a little-endian host both are plain copies.
static_assert(std::endian::native == std::endian::little, "the summary is reduced and written as little-endian");

namespace {

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool minmax_header_ok(const uint8_t* h)
{
    return std::memcmp(h, minmax_magic, sizeof minmax_magic) == 0 && le32(h + 8) == minmax_version &&
           le32(h + 12) == minmax_bucket_words;
}

MinMaxWriter::MinMaxWriter(const std::string& bin) : name_(minmax_name(bin)) {}

MinMaxWriter::~MinMaxWriter()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool MinMaxWriter::open()
{
    fd_ = create_fresh(name_);
    if (fd_ < 0)
        return false;
    uint8_t h[minmax_header_len];
    std::memcpy(h, minmax_magic, 8);
    std::memcpy(h + 8, &minmax_version, 4);
    std::memcpy(h + 12, &minmax_bucket_words, 4);
    if (!write_all(fd_, h, sizeof h))
        return false;
    size_ = sizeof h;
    return true;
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
    if (records_.size() < whole)
        records_.resize(whole);
    MinMax* out = records_.data();
    if (have_) {
        const size_t fill = minmax_bucket_bytes - have_;
        std::memcpy(partial_ + have_, p, fill);
        reduce_buckets(partial_, 1, out);
        ++out;
        p += fill;
        n -= fill;
    }
    const size_t direct = n / minmax_bucket_bytes;
    reduce_buckets(p, direct, out);
    have_ = n - direct * minmax_bucket_bytes;
    std::memcpy(partial_, p + direct * minmax_bucket_bytes, have_);
    size_t wrote = 0;
    if (write_all(fd_, records_.data(), whole * minmax_record_len, &wrote)) {
        size_ += wrote;
        return true;
    }
    // A disk that filled mid-record: the file keeps its whole records only,
    // so that a reader never takes part of one for a record.
    const int e = errno;
    // Should the truncation fail too, readers ignore a partial last record.
    if (wrote % minmax_record_len) {
        [[maybe_unused]] const int r = ::ftruncate(fd_, off_t(size_ + wrote - wrote % minmax_record_len));
    }
    errno = e;
    return false;
}

bool MinMaxWriter::finish()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return (!sync_ || ::fsync(fd_) == 0) && ::futimens(fd_, nullptr) == 0;
}

} // namespace recording
