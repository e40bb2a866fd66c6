/*
 * Keeps a summary of one recording file that is looked up by name in a folder, and reduces windows
 * of it to envelopes. advance() reopens the file on every call, starts the summary over when the
 * file was replaced or truncated, and then feeds new whole words into the summary block by block
 * until a time budget runs out. reduce() picks a power-of-two grid and has the summary fill it,
 * reading raw words through a one-block cache. reduce() reads through the descriptor that the last
 * successful advance() opened. followers keeps up to 32 followers behind one mutex and evicts the
 * least recently used.
 */
#include "waveview/follow.hpp"
#include "waveview/clock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

namespace {

// Reading and raw-read block: 256 KiB of words.
constexpr size_t block_words = 65536;

// Reads up to n bytes at off, through interruptions; fewer only at the end of
// the file (or on an error).
size_t pread_full(int fd, uint8_t* buf, size_t n, uint64_t off)
{
    // EINTR is retried, and a zero return (end of file) or any other error ends the loop with what
    // was read so far.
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

} // namespace

follower::follower(int dirfd, std::string name) : dirfd_(dirfd), name_(std::move(name))
{
    // One block of words, used both by advance() for its reads and by read_words() as its cache.
    buf_.resize(block_words * word_bytes);
}

void follower::close_file()
{
    // fd_ == -1 means closed, so this may be called any number of times.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool follower::open_file()
{
    close_file();
    // O_NOFOLLOW makes a symlink at the name fail with ELOOP, which counts as gone below.
    fd_ = ::openat(dirfd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sb{};
    if (fd_ < 0 || ::fstat(fd_, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        // gone_ is set when the name is absent or is a link, and also when it opened but is not a
        // regular file or fstat failed.
        gone_ = fd_ < 0 ? errno == ENOENT || errno == ELOOP : true;
        error_ =
            gone_ ? name_ + " has disappeared (deleted or renamed)" : name_ + ": cannot read: " + std::strerror(errno);
        close_file();
        return false;
    }
    // The same name on a different device or inode, once something has been read, is a new file,
    // so the summary restarts at sample 0.
    if (sum_.samples() > 0 && (sb.st_ino != ino_ || sb.st_dev != dev_)) {
        notice_ = name_ + " was replaced by another file; shown from the new file's start";
        sum_.clear();
    } else if (uint64_t(sb.st_size) < sum_.samples() * word_bytes) {
        notice_ = name_ + " was truncated from " + std::to_string(file_bytes_) + " to " + std::to_string(sb.st_size) +
                  " bytes; shown again from its start";
        sum_.clear();
    }
    dev_ = sb.st_dev;
    ino_ = sb.st_ino;
    file_bytes_ = uint64_t(sb.st_size);
    // advance() is about to overwrite buf_, and the file may have changed, so the cache is
    // emptied.
    cache_words_ = 0;
    gone_ = false;
    error_.clear();
    return true;
}

bool follower::advance(double budget)
{
    // Opened anew each time: a name deleted, truncated or replaced since the
    // last call is seen at once, and no descriptor is held between requests.
    if (!open_file())
        return false;
    const double until = mono_now() + budget;
    // Only whole words count, so a partial word at the end waits for a later call.
    const uint64_t have = file_bytes_ / word_bytes;
    while (sum_.samples() < have) {
        // With 100000 new words, the first pass reads 65536 and the second reads 34464.
        const size_t want = size_t(std::min<uint64_t>(block_words, have - sum_.samples()));
        const uint64_t at = sum_.samples() * word_bytes;
        const size_t got = pread_full(fd_, buf_.data(), want * word_bytes, at);
        sum_.ingest(buf_.data(), got / word_bytes);
        // A short read means the file shrank after fstat. Only its complete words were ingested,
        // and file_bytes_ is lowered to what was actually read.
        if (got < want * word_bytes) {
            file_bytes_ = sum_.samples() * word_bytes + got % word_bytes; // shrank while read
            break;
        }
        // The clock is checked after each block, so one block is read even when the budget is
        // zero.
        if (mono_now() > until)
            break;
    }
    return true;
}

bool follower::read_words(uint64_t first, size_t words, uint8_t* out)
{
    // One cached block, so that a run of small pieces costs one read.
    if (first < cache_first_ || first + words > cache_first_ + cache_words_) {
        // The cache starts at the block that holds first, e.g. first 70000 gives 65536. A request
        // must end inside that block and within the summarized samples, or this returns false with
        // the cache emptied.
        cache_first_ = first / block_words * block_words;
        const size_t want = size_t(std::min<uint64_t>(block_words, sum_.samples() - cache_first_));
        const size_t got = pread_full(fd_, buf_.data(), want * word_bytes, cache_first_ * word_bytes);
        cache_words_ = got / word_bytes;
        if (first + words > cache_first_ + cache_words_) {
            cache_words_ = 0;
            return false;
        }
    }
    std::memcpy(out, buf_.data() + (first - cache_first_) * word_bytes, words * word_bytes);
    return true;
}

bool follower::reduce(uint64_t s0, uint64_t s1, uint64_t points, envelope& out)
{
    out = {};
    s1 = std::min(s1, sum_.samples());
    s0 = std::min(s0, s1);
    out.start = out.end = s1;
    if (s0 == s1 || points == 0)
        return true;
    const uint64_t span = s1 - s0;
    uint64_t step = 1;
    // This finds the smallest power of two with step * points >= span, e.g. span 1000 and 300
    // points give step 4.
    while (step * points < span)
        step *= 2;
    uint64_t start = 0, count = 0;
    for (;;) {
        // Aligning the start can add a point: s0 5, s1 1005 and step 4 give start 4 and 251
        // points. The step keeps doubling until the points fit and the raw words the summary
        // cannot cover stay within raw_budget.
        start = s0 / step * step;
        count = (s1 - start + step - 1) / step;
        if (count <= points && sum_.uncovered(start, s1, step) <= raw_budget)
            break;
        step *= 2;
    }
    out.start = start;
    out.end = s1;
    out.step = step;
    out.points.resize(count);
    raw_reader rd = [this](uint64_t first, size_t words, uint8_t* dst) { return read_words(first, words, dst); };
    // The summary reads raw words through read_words(), which uses the descriptor opened by the
    // last advance().
    if (!sum_.grid(start, step, s1, rd, out.points.data())) {
        error_ = name_ + " was truncated while it was read";
        out.points.clear();
        return false;
    }
    return true;
}

std::shared_ptr<follower> followers::get(const std::string& name, double now)
{
    // The lock guards only the map; each follower is used under its own mutex.
    std::lock_guard<std::mutex> lk(m_);
    auto it = map_.find(name);
    if (it == map_.end()) {
        if (map_.size() >= max_followers) {
            // The follower with the smallest used value is evicted. Callers holding its shared_ptr
            // keep it alive.
            auto oldest = std::min_element(map_.begin(), map_.end(),
                                           [](auto& x, auto& y) { return x.second->used < y.second->used; });
            map_.erase(oldest);
        }
        it = map_.emplace(name, std::make_shared<follower>(dirfd_, name)).first;
    }
    it->second->used = now;
    return it->second;
}

void followers::drop(const std::string& name)
{
    std::lock_guard<std::mutex> lk(m_);
    // A caller holding a pointer keeps the follower until it releases it, but later get() calls
    // make a new one.
    map_.erase(name);
}

std::vector<std::pair<std::string, std::shared_ptr<follower>>> followers::recent(double now, double within)
{
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::pair<std::string, std::shared_ptr<follower>>> v;
    for (auto& [name, f] : map_)
        if (now - f->used < within)
            v.emplace_back(name, f);
    return v;
}

} // namespace wv
