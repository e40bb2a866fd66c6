/*
 * Reads capture records of record_bytes(numdat) bytes each: a timestamp split over two words, the
 * samples, and end_marker in the last word. A regular file is mapped whole and every record is
 * framed before the first is handed out; any other input is copied through a 64 KiB buffer into
 * one record's storage at a time, so a bad record there shows only when it comes. next() serves
 * both the same way.
 */
#include "wavetool/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace wavetool {

std::string clock_seconds(uint64_t ticks)
{
    char b[40];
    // Whole seconds, then the remaining ticks times the nanoseconds per tick, padded to nine
    // digits.
    std::snprintf(b, sizeof b, "%" PRIu64 ".%09" PRIu64, ticks / clock_hz, ticks % clock_hz * (1000000000 / clock_hz));
    return b;
}

namespace {

uint32_t le32(const uint8_t* p)
{
    uint32_t v;
    // memcpy reads the word from any address, in host byte order.
    std::memcpy(&v, p, 4);
    return v;
}

// The record at `p` with `avail` bytes from it to the end of the input:
// empty when it is whole and ends in its marker, else why not.
std::string record_error(uint64_t index, const uint8_t* p, uint64_t avail, uint32_t numdat)
{
    const uint64_t size = record_bytes(numdat);
    if (avail < size)
        return "record " + std::to_string(index) + " is cut short: " + std::to_string(avail) + " of " +
               std::to_string(size) + " bytes (is --numdat right?)";
    if (le32(p + size - 4) != end_marker)
        return "record " + std::to_string(index) + ": no end marker where --numdat " + std::to_string(numdat) +
               " puts it (is --numdat right?)";
    return {};
}

} // namespace

std::string framing_error(const uint8_t* data, uint64_t size, uint32_t numdat)
{
    const uint64_t rb = record_bytes(numdat);
    // A trailing part of a record reports it cut short; an empty input has no error.
    for (uint64_t off = 0, k = 0; off < size; off += rb, ++k)
        if (std::string e = record_error(k, data + off, size - off, numdat); !e.empty())
            return e;
    return {};
}

bool RecordReader::open(Input& in, uint32_t numdat)
{
    if (!in.regular()) {
        open_stream(in, numdat);
        return true;
    }
    if (!map_.map(in, 0, in.size())) {
        err_ = std::strerror(errno);
        return false;
    }
    open_buffer(map_.data(), in.size(), numdat);
    err_ = framing_error(data_, size_, numdat);
    // known_ counts the records only when all are framed; an empty file maps nothing and gives 0.
    known_ = err_.empty() ? size_ / record_bytes(numdat) : 0;
    return err_.empty();
}

void RecordReader::open_stream(ByteSource& src, uint32_t numdat)
{
    numdat_ = numdat;
    src_ = &src;
    rec_.assign(size_t(numdat) + 3, 0);
    in_.resize(1 << 16); // what a pipe gives at a time
}

void RecordReader::open_buffer(const uint8_t* data, uint64_t size, uint32_t numdat)
{
    numdat_ = numdat;
    data_ = data;
    size_ = size;
}

bool RecordReader::take(const uint8_t* p, uint64_t avail, Record& r)
{
    err_ = record_error(index_, p, avail, numdat_);
    if (!err_.empty())
        return false;
    // The second word is the timestamp's high half; index_ moves on only for a good record.
    r = {index_++, uint64_t(le32(p + 4)) << 32 | le32(p), reinterpret_cast<const uint32_t*>(p + 8)};
    return true;
}

bool RecordReader::fill(uint8_t* dst, size_t want, size_t& got)
{
    got = 0;
    while (got < want) {
        if (in_at_ == in_have_) {
            // At the end a record may come back short, got below want; take() then reports it as
            // cut short.
            if (eof_)
                return true;
            const ssize_t n = src_->read_some(in_.data(), in_.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                err_ = std::strerror(errno);
                return false;
            }
            eof_ = n == 0;
            in_at_ = 0;
            in_have_ = size_t(n);
            continue;
        }
        const size_t k = std::min(want - got, in_have_ - in_at_);
        std::memcpy(dst + got, in_.data() + in_at_, k);
        in_at_ += k;
        got += k;
    }
    return true;
}

bool RecordReader::next(Record& r)
{
    if (failed())
        return false;
    if (!src_) {
        const uint64_t off = index_ * record_bytes(numdat_);
        return off < size_ && take(data_ + off, size_ - off, r);
    }
    uint8_t* p = reinterpret_cast<uint8_t*>(rec_.data());
    size_t got = 0;
    // got 0 is a clean end between records; the record handed out points into rec_ and stays valid
    // until the next call.
    if (!fill(p, size_t(record_bytes(numdat_)), got) || got == 0)
        return false;
    return take(p, got, r);
}

} // namespace wavetool
