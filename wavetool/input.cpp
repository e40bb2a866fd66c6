/*
 * Implements the input and its readers over POSIX calls: Input opens a path or standard input and
 * can seek a regular file, Mapping maps a page-aligned range of one, MappedWords walks a word
 * range through a single Mapping a window at a time, and WordReader pulls words through any
 * ByteSource into a buffer of its own. Failures go through Input::error, which turns errno into
 * the input's message, so it must run before another call changes errno.
 */
#include "wavetool/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wavetool {

Input::~Input()
{
    // Descriptor 0 is standard input, which this class did not open, so it is left open.
    if (fd_ > 0)
        ::close(fd_);
}

bool Input::error()
{
    err_ = path_ + ": " + std::strerror(errno);
    return false;
}

bool Input::open(const std::string& path)
{
    path_ = path;
    fd_ = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0)
        return error();
    struct stat sb{};
    if (::fstat(fd_, &sb) != 0)
        return error();
    regular_ = S_ISREG(sb.st_mode);
    size_ = regular_ ? uint64_t(sb.st_size) : 0;
    if (regular_)
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

ssize_t Input::read_some(void* buf, size_t n) { return ::read(fd_, buf, n); }

int64_t Input::skip_to(uint64_t off)
{
    if (!regular_)
        return -1;
    // standard input may be a regular file read from where it stands; its
    // size counts from the start all the same
    off = std::min(off, size_ - size_ % 4);
    if (::lseek(fd_, off_t(off), SEEK_SET) < 0)
        return -1;
    return int64_t(off);
}

Mapping::~Mapping()
{
    if (base_)
        ::munmap(base_, base_len_);
}

bool Mapping::map(Input& in, uint64_t off, uint64_t len, bool populate)
{
    if (base_)
        ::munmap(base_, base_len_);
    base_ = nullptr;
    data_ = nullptr;
    len_ = len;
    if (len == 0)
        return true;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    // mmap wants a page-aligned offset: with 4096-byte pages, off 10000 and len 100 map 1908 bytes
    // from 8192, and data_ starts 1808 bytes in.
    const uint64_t base_off = off / page * page;
    base_len_ = size_t(off + len - base_off);
    void* p =
        ::mmap(nullptr, base_len_, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), in.fd(), off_t(base_off));
    if (p == MAP_FAILED)
        return in.error();
    base_ = p;
    ::madvise(base_, base_len_, MADV_SEQUENTIAL);
    data_ = static_cast<const uint8_t*>(base_) + (off - base_off);
    return true;
}

MappedWords::MappedWords(Input& in, uint64_t from, uint64_t to)
    : in_(in), pos_(std::min(from, in.size() / 4)), end_(std::max(pos_, std::min(to, in.size() / 4)))
{}

bool MappedWords::next(const uint32_t*& words, size_t& n)
{
    if (failed_ || pos_ >= end_)
        return false;
    const uint64_t k = std::min(window_words, end_ - pos_);
    if (!map_.map(in_, pos_ * 4, k * 4, true)) {
        failed_ = true;
        return false;
    }
    words = reinterpret_cast<const uint32_t*>(map_.data());
    n = size_t(k);
    pos_ += k;
    return true;
}

WordReader::WordReader(ByteSource& src, uint64_t from, uint64_t to, size_t block_words)
    : src_(src), from_(from), to_(std::max(from, to)), buf_(std::max<size_t>(block_words, 4)),
      // a pipe gives 64 KiB a read: blocks of a quarter of the buffer at least
      min_block_(std::max<size_t>(buf_.size() / 4, 1))
{}

bool WordReader::next(const uint32_t*& words, size_t& n)
{
    char* bytes = reinterpret_cast<char*>(buf_.data());
    if (!started_) {
        // The first call seeks once; where the source cannot seek, pos_ stays 0 and the loop reads
        // and drops the words before from_.
        started_ = true;
        if (from_ > 0)
            if (const int64_t at = src_.skip_to(from_ * 4); at >= 0)
                pos_ = uint64_t(at) / 4;
    }
    auto drop = [&](size_t k) {
        std::memmove(bytes, bytes + k * 4, have_ - k * 4);
        have_ -= k * 4;
        pos_ += k;
    };
    // The words handed out last time are dropped only now, since the caller used them in place;
    // the bytes behind them, a partial word included, move to the front.
    drop(handed_);
    handed_ = 0;
    for (;;) {
        if (failed_ || pos_ >= to_)
            return false;
        const size_t whole = have_ / 4;
        if (pos_ < from_ && whole > 0) {
            drop(size_t(std::min<uint64_t>(from_ - pos_, whole)));
            continue;
        }
        const size_t wanted = size_t(std::min<uint64_t>(whole, to_ - pos_));
        // A block goes out when no more input is coming, it is large enough, it completes the
        // range, or the buffer is full; otherwise reading on avoids many small blocks from a pipe.
        if (pos_ >= from_ && wanted > 0 &&
            (eof_ || wanted >= min_block_ || wanted == to_ - pos_ || have_ == buf_.size() * 4)) {
            words = buf_.data();
            n = handed_ = wanted;
            return true;
        }
        if (eof_)
            return false;
        // no further than the last word wanted
        size_t room = buf_.size() * 4 - have_;
        // The test keeps (to_ - pos_) * 4 from overflowing when to_ is UINT64_MAX; with pos_ 8,
        // to_ 10 and have_ 5, room is at most 3 bytes.
        if (to_ - pos_ < UINT64_MAX / 4)
            room = size_t(std::min<uint64_t>(room, (to_ - pos_) * 4 - have_));
        const ssize_t got = src_.read_some(bytes + have_, room);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            failed_ = true;
            return false;
        }
        // The loop goes round once more after the end to hand out what is left, however short.
        if (got == 0)
            eof_ = true;
        have_ += size_t(got);
    }
}

WordSpan word_span(const uint8_t* data, uint64_t size, uint64_t from, uint64_t to)
{
    const uint64_t n = size / 4;
    const uint64_t a = std::min(from, n), b = std::max(a, std::min(to, n));
    return {reinterpret_cast<const uint32_t*>(data) + a, b - a};
}

} // namespace wavetool
