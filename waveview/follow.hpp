// Following a recording: reading what is new in its file into its summary,
// and reducing a window of it to an envelope.
#pragma once

#include "waveview/summary.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wv {

// A window of a recording reduced to points on a grid: point i covers the
// samples [start + i * step, min(start + (i + 1) * step, end)).
struct envelope {
    uint64_t start = 0, end = 0, step = 1;
    std::vector<minmax> points;
};

// The grid for samples [s0, s1): a power-of-two step, at most `points`
// points, and no more than `raw_budget` words read from the file.
constexpr uint64_t raw_budget = 4u << 20;

class follower {
public:
    follower(int dirfd, std::string name);

    // Reads what is new, for at most `budget` seconds; true when the file is
    // there to read. A file that shrank or was replaced is read again from
    // its start, and notice() says so.
    bool advance(double budget);
    // Reduces samples [s0, s1) of what was read so far to at most `points`
    // points; false (with error()) when the file changed under it.
    bool reduce(uint64_t s0, uint64_t s1, uint64_t points, envelope& out);

    uint64_t samples() const { return sum_.samples(); }
    uint64_t file_bytes() const { return file_bytes_; }
    const std::string& error() const { return error_; }
    const std::string& notice() const { return notice_; }
    bool gone() const { return gone_; }

    std::mutex m;    // one reader or reducer at a time
    double used = 0; // monotonic seconds of the last request for it

private:
    bool open_file();
    void close_file();
    bool read_words(uint64_t first, size_t words, uint8_t* out);

    int dirfd_;
    std::string name_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t file_bytes_ = 0;
    summary sum_;
    std::vector<uint8_t> buf_; // reading and the raw-read cache
    uint64_t cache_first_ = 0, cache_words_ = 0;
    std::string error_, notice_;
    bool gone_ = false;
};

// The followers of the recordings someone looks at, at most `max_followers`
// of them (the least recently used one goes first).
class followers {
public:
    static constexpr size_t max_followers = 32;
    explicit followers(int dirfd) : dirfd_(dirfd) {}
    std::shared_ptr<follower> get(const std::string& name, double now);
    void drop(const std::string& name);
    // Those asked for within the last `within` seconds.
    std::vector<std::pair<std::string, std::shared_ptr<follower>>> recent(double now, double within);

private:
    int dirfd_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<follower>> map_;
};

} // namespace wv
