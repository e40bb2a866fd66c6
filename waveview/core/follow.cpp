#include "waveview/core/follow.hpp"
#include "recording/files.hpp"
#include "recording/minmax.hpp"
#include "recording/names.hpp"
#include "waveview/core/clock.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

// A record of the min/max file is a base bucket of the summary.
static_assert(Levels::base == recording::minmax_bucket_words);

namespace {

// Reading and raw-read block: 256 KiB of words.
constexpr size_t block_words = 65536;

// Reads up to n bytes at off, through interruptions; fewer only at the end of
// the file (or on an error).
size_t pread_full(int fd, uint8_t* buf, size_t n, uint64_t off)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, off_t(off + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    return got;
}

int64_t mtime_ns(const struct stat& sb) { return int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec; }

} // namespace

Follower::Follower(int dirfd, std::string name)
    : dirfd_(dirfd), name_(std::move(name)), minmax_name_(recording::minmax_name(name_))
{
    buf_.resize(block_words * recording::word_bytes);
    records_.resize(block_words / 8); // 64 KiB of records: 2 MiB of samples
}

Follower::~Follower() { release(); }

void Follower::close_file()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Follower::close_minmax()
{
    if (minmax_fd_ >= 0)
        ::close(minmax_fd_);
    minmax_fd_ = -1;
    minmax_head_ = head::unread;
}

void Follower::release()
{
    close_file();
    close_minmax();
}

// Forgets what was read: the file is read again from its start.
void Follower::restart()
{
    ++epoch_;
    levels_.clear();
    known_ = 0;
    seen_bytes_ = UINT64_MAX;
    minmax_bytes_ = 0;
    minmax_bad_ = false;
    close_minmax();
}

// The recording is not there to read: gone (deleted, renamed, or something
// else in its place), or unreadable; false.
bool Follower::lost(bool gone)
{
    gone_ = gone;
    error_ = gone ? name_ + " has disappeared (deleted or renamed)" : name_ + ": cannot read: " + std::strerror(errno);
    close_file();
    return false;
}

bool Follower::open_file()
{
    // Looked up by name each time, so that a name deleted, truncated or
    // replaced since the last look is seen at once; opened again only when
    // the name leads to another file. A link or a folder in its place is not
    // it.
    struct stat sb{};
    if (::fstatat(dirfd_, name_.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return lost(errno == ENOENT);
    if (!S_ISREG(sb.st_mode))
        return lost(true);
    if (fd_ < 0 || sb.st_ino != ino_ || sb.st_dev != dev_) {
        // The name may lead elsewhere by the time it is opened (a FIFO put
        // there would hold this recording's lock, and every request for it,
        // for good): opened without waiting and judged by what was opened.
        close_file();
        fd_ = recording::open_regular(dirfd_, name_, UINT64_MAX, sb);
        if (fd_ < 0)
            return lost(errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == EISDIR);
    }
    const uint64_t shown = std::max(levels_.samples(), known_);
    if (shown > 0 && (sb.st_ino != ino_ || sb.st_dev != dev_)) {
        notice_ = name_ + " was replaced by another file; shown from the new file's start";
        restart();
    } else if (uint64_t(sb.st_size) < shown * recording::word_bytes) {
        notice_ = name_ + " was truncated from " + std::to_string(file_bytes_) + " to " + std::to_string(sb.st_size) +
                  " bytes; shown again from its start";
        restart();
    }
    dev_ = sb.st_dev;
    ino_ = sb.st_ino;
    file_bytes_ = uint64_t(sb.st_size);
    file_mtime_ns_ = mtime_ns(sb);
    cache_words_ = 0;
    gone_ = false;
    error_.clear();
    return true;
}

// The min/max file, held open like the recording and its header read once;
// true, with its status in sb, when it is there in this viewer's format.
bool Follower::open_minmax(struct stat& sb)
{
    if (::fstatat(dirfd_, minmax_name_.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) {
        close_minmax();
        return false;
    }
    if (minmax_fd_ < 0 || sb.st_ino != minmax_ino_ || sb.st_dev != minmax_dev_) {
        close_minmax();
        // as the recording: never waited for, judged by what was opened
        minmax_fd_ = recording::open_regular(dirfd_, minmax_name_, UINT64_MAX, sb);
        if (minmax_fd_ < 0)
            return false;
        minmax_dev_ = sb.st_dev;
        minmax_ino_ = sb.st_ino;
    }
    uint8_t h[recording::minmax_header_len];
    if (minmax_head_ == head::unread && pread_full(minmax_fd_, h, sizeof h, 0) == sizeof h)
        minmax_head_ = recording::minmax_header_ok(h) ? head::ours : head::other;
    return minmax_head_ == head::ours && uint64_t(sb.st_size) >= recording::minmax_header_len;
}

namespace {

// Records as the file holds them (int16 little-endian) into this host's
// order; false when one cannot be (a minimum above its maximum).
bool host_records(recording::MinMax* r, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if constexpr (std::endian::native == std::endian::big) {
            for (int16_t* f : {&r[i].amin, &r[i].amax, &r[i].bmin, &r[i].bmax})
                *f = int16_t(__builtin_bswap16(uint16_t(*f)));
        }
        if (r[i].amin > r[i].amax || r[i].bmin > r[i].bmax)
            return false;
    }
    return true;
}

} // namespace

// Takes the min/max file's records for the buckets after those summarised,
// up to the recording's `words`; false when there is no usable min/max file
// (none, not yet written, another format, or stale). `moved`: it grew since
// the last look.
bool Follower::follow_minmax(uint64_t words, double until, bool& moved)
{
    moved = false;
    struct stat sb{};
    if (minmax_bad_ || !open_minmax(sb) || mtime_ns(sb) + minmax_stale_ns < file_mtime_ns_)
        return false;
    const uint64_t size = uint64_t(sb.st_size);
    moved = size != minmax_bytes_;
    minmax_bytes_ = size;
    const uint64_t have =
        std::min((size - recording::minmax_header_len) / sizeof(recording::MinMax), words / Levels::base);
    uint64_t next = levels_.samples() / Levels::base;
    const uint64_t first = next;
    recording::MinMax last; // the newest record taken
    while (next < have && !minmax_bad_) {
        const size_t want = size_t(std::min<uint64_t>(records_.size(), have - next));
        const size_t got =
            pread_full(minmax_fd_, reinterpret_cast<uint8_t*>(records_.data()), want * sizeof(recording::MinMax),
                       recording::minmax_header_len + next * sizeof(recording::MinMax)) /
            sizeof(recording::MinMax);
        minmax_bad_ = !host_records(records_.data(), got);
        if (minmax_bad_ || got == 0)
            break;
        levels_.ingest_buckets(records_.data(), got);
        last = records_[got - 1];
        from_minmax_ += got;
        next += got;
        if (got < want || mono_now() > until)
            break;
    }
    // The newest bucket taken is held against the samples it describes: a
    // min/max file left from another recording, or damaged, is caught here.
    uint8_t check[Levels::base * recording::word_bytes];
    if (!minmax_bad_ && next > first &&
        pread_full(fd_, check, sizeof check, (next - 1) * sizeof check) == sizeof check) {
        const recording::MinMax want = recording::reduce_words(check, Levels::base);
        minmax_bad_ = std::memcmp(&want, &last, sizeof want) != 0;
    }
    if (minmax_bad_) {
        notice_ = minmax_name_ + " does not match the samples of " + name_ + "; shown from the samples instead";
        levels_.clear();
        known_ = 0;
        close_minmax();
        return false;
    }
    return true;
}

// Reads sample words into the summary up to `upto`, a whole number of buckets.
void Follower::read_samples(uint64_t upto, double until)
{
    while (levels_.samples() < upto) {
        const size_t want = size_t(std::min<uint64_t>(block_words, upto - levels_.samples()));
        const size_t got =
            pread_full(fd_, buf_.data(), want * recording::word_bytes, levels_.samples() * recording::word_bytes) /
            recording::word_bytes / Levels::base * Levels::base;
        levels_.ingest(buf_.data(), got);
        from_file_ += got;
        if (got < want || mono_now() > until)
            break; // shrank while read: seen at the next look
    }
}

bool Follower::advance(double budget)
{
    looked_ = mono_now();
    if (!open_file())
        return false;
    const double until = looked_ + budget;
    const uint64_t words = file_bytes_ / recording::word_bytes;
    // The summary advances a whole bucket at a time, from the min/max file
    // where there is one; the samples after it are read from the recording
    // for each reply. The recording itself is read into the summary when
    // there is no usable min/max file, when the min/max file is further
    // behind than a receiver ever leaves it, or when neither file moved since
    // the last look (a receiver stopped between writing the two).
    bool moved = false;
    const bool minmax = follow_minmax(words, until, moved);
    const bool stalled = file_bytes_ == seen_bytes_ && !moved;
    if (!minmax || words - levels_.samples() > max_tail || stalled)
        read_samples(words / Levels::base * Levels::base, until);
    seen_bytes_ = file_bytes_;
    known_ = words - levels_.samples() <= max_tail ? words : levels_.samples();
    return true;
}

bool Follower::read_words(uint64_t first, size_t words, uint8_t* out)
{
    // One cached block from the bucket of `first` on, so that a run of small
    // pieces costs one read, and the tail after the summary only the tail.
    if (first < cache_first_ || first + words > cache_first_ + cache_words_) {
        cache_first_ = first / Levels::base * Levels::base;
        const uint64_t end = file_bytes_ / recording::word_bytes;
        const size_t want = size_t(std::min<uint64_t>(block_words, end > cache_first_ ? end - cache_first_ : 0));
        const size_t got =
            pread_full(fd_, buf_.data(), want * recording::word_bytes, cache_first_ * recording::word_bytes);
        cache_words_ = got / recording::word_bytes;
        if (first + words > cache_first_ + cache_words_) {
            cache_words_ = 0;
            return false;
        }
    }
    std::memcpy(out, buf_.data() + (first - cache_first_) * recording::word_bytes, words * recording::word_bytes);
    return true;
}

bool Follower::reduce(uint64_t s0, uint64_t s1, uint64_t points, Envelope& out)
{
    out = {};
    s1 = std::min(s1, known_);
    s0 = std::min(s0, s1);
    out.start = out.end = s1;
    if (s0 == s1 || points == 0)
        return true;
    const uint64_t span = s1 - s0;
    const uint64_t held = levels_.samples(); // the samples after it are read from the file
    uint64_t step = 1;
    while (step * points < span)
        step *= 2;
    uint64_t start = 0, count = 0;
    for (;;) {
        start = s0 / step * step;
        count = (s1 - start + step - 1) / step;
        const uint64_t raw =
            levels_.uncovered(start, std::min(s1, held), step) + (s1 > held ? s1 - std::max(start, held) : 0);
        if (count <= points && raw <= raw_budget)
            break;
        step *= 2;
    }
    out.start = start;
    out.end = s1;
    out.step = step;
    out.points.resize(count);
    RawReader rd = [this](uint64_t first, size_t words, uint8_t* dst) { return read_words(first, words, dst); };
    if (!levels_.grid(start, step, s1, rd, out.points.data())) {
        error_ = name_ + " was truncated while it was read";
        out.points.clear();
        return false;
    }
    return true;
}

std::shared_ptr<Follower> Followers::get(const std::string& name, double now)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = map_.find(name);
    if (it == map_.end()) {
        if (map_.size() >= max_followers) {
            auto oldest = std::min_element(map_.begin(), map_.end(),
                                           [](auto& x, auto& y) { return x.second->used < y.second->used; });
            map_.erase(oldest);
        }
        it = map_.emplace(name, std::make_shared<Follower>(dirfd_, name)).first;
    }
    it->second->used = now;
    return it->second;
}

void Followers::drop(const std::string& name)
{
    std::lock_guard<std::mutex> lk(m_);
    map_.erase(name);
}

void Followers::release_idle(double now, double within)
{
    std::lock_guard<std::mutex> lk(m_);
    for (auto& [name, f] : map_) {
        if (now - f->used < within)
            continue;
        std::unique_lock<std::mutex> fl(f->m, std::try_to_lock);
        if (fl.owns_lock())
            f->release();
    }
}

std::vector<std::pair<std::string, std::shared_ptr<Follower>>> Followers::recent(double now, double within)
{
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::pair<std::string, std::shared_ptr<Follower>>> v;
    for (auto& [name, f] : map_)
        if (now - f->used < within)
            v.emplace_back(name, f);
    return v;
}

} // namespace wv
