// Following a recording: reading what is new in its file into its levels,
// and reducing a window of it to an envelope.
#pragma once

#include "waveview/core/levels.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace wv {

// A window of a recording reduced to points on a grid: point i covers the
// samples [start + i * step, min(start + (i + 1) * step, end)).
struct Envelope {
    uint64_t start = 0, end = 0, step = 1;
    std::vector<recording::MinMax> points;
};

// The grid for samples [s0, s1): a power-of-two step, at most `points`
// points, and no more than `raw_budget` words read from the file.
constexpr uint64_t raw_budget = 4u << 20;

// The receiver's min/max file beside a recording (recording/minmax.hpp): it
// writes a bucket's record after its samples, so a record is never ahead of
// the recording.
//
// The most of a recording that a reply reads from the file past the end of
// the min/max file: a receiver writes a record right after the samples of one
// read from its connection (at most 1 MiB), so a tail longer than this means
// the min/max file stopped, and the samples are read into the levels.
constexpr uint64_t max_tail = 1u << 19;
static_assert(max_tail < raw_budget, "a reply must be able to read the tail");
// A min/max file last written this long before its recording was does not
// describe it: it was left from an earlier file of that name, the recording
// was copied over or rewritten since, or the receiver stopped writing it. A
// receiver writes a record at most one bucket's time after the samples.
constexpr int64_t minmax_stale_ns = 5'000'000'000;

class Follower {
public:
    Follower(int dirfd, std::string name);
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Reads what is new, for at most `budget` seconds; true when the file is
    // there to read. A file that shrank or was replaced is read again from
    // its start, and notice() says so.
    bool advance(double budget);
    // Reduces samples [s0, s1) of what was read so far to at most `points`
    // points; false (with error()) when the file changed under it.
    bool reduce(uint64_t s0, uint64_t s1, uint64_t points, Envelope& out);

    // Samples that reduce() can show: the file's, once it is read to within
    // a short tail that is read again for each reply.
    uint64_t samples() const { return known_; }
    uint64_t file_bytes() const { return file_bytes_; }
    const std::string& error() const { return error_; }
    const std::string& notice() const { return notice_; }
    bool gone() const { return gone_; }
    // Changes when what was read is forgotten (the file replaced or
    // truncated): samples read before and after are not of the same file.
    uint64_t epoch() const { return epoch_; }
    // Closes its files until the next look, keeping what was read: a file
    // deleted meanwhile does not stay on the disk for it.
    void release();
    // Monotonic seconds when advance() last looked.
    double looked() const { return looked_; }
    // Read to the end of the file as it was at the last look.
    bool caught_up() const { return known_ == file_bytes_ / recording::word_bytes; }
    // Buckets taken from the receiver's min/max file, and sample words read
    // from the recording itself to build the levels (tests, benchmarks).
    uint64_t buckets_from_minmax() const { return from_minmax_; }
    uint64_t words_from_file() const { return from_file_; }

    std::mutex m;    // one reader or reducer at a time
    double used = 0; // monotonic seconds of the last request for it

private:
    bool open_file();
    bool lost(bool gone);
    bool open_minmax(struct stat& sb);
    void close_file();
    void close_minmax();
    void restart();
    bool follow_minmax(uint64_t words, double until, bool& moved);
    void read_samples(uint64_t upto, double until);
    bool read_words(uint64_t first, size_t words, uint8_t* out);

    int dirfd_;
    std::string name_, minmax_name_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t file_bytes_ = 0;
    int64_t file_mtime_ns_ = 0;
    uint64_t seen_bytes_ = UINT64_MAX; // file_bytes_ at the look before
    int minmax_fd_ = -1;
    dev_t minmax_dev_ = 0;
    ino_t minmax_ino_ = 0;
    enum class head { unread, ours, other } minmax_head_ = head::unread;
    uint64_t minmax_bytes_ = 0; // the min/max file's size at the last look
    bool minmax_bad_ = false;   // it did not match the samples: not used again for this file
    uint64_t known_ = 0;
    uint64_t from_minmax_ = 0, from_file_ = 0;
    Levels levels_;
    std::vector<uint8_t> buf_; // reading and the raw-read cache
    std::vector<recording::MinMax> records_;
    uint64_t cache_first_ = 0, cache_words_ = 0;
    std::string error_, notice_;
    bool gone_ = false;
    uint64_t epoch_ = 0;
    double looked_ = -1e9;
};

// The followers of the recordings someone looks at, at most `max_followers`
// of them (the least recently used one goes first).
class Followers {
public:
    static constexpr size_t max_followers = 64;
    explicit Followers(int dirfd) : dirfd_(dirfd) {}
    std::shared_ptr<Follower> get(const std::string& name, double now);
    void drop(const std::string& name);
    // Those asked for within the last `within` seconds.
    std::vector<std::pair<std::string, std::shared_ptr<Follower>>> recent(double now, double within);
    // Releases the files of the others.
    void release_idle(double now, double within);

private:
    int dirfd_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<Follower>> map_;
};

} // namespace wv
