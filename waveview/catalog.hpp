// The recordings of one folder as the viewer sees them: names, sizes, what
// their sidecars say, and which of them are still being written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wv {

// YYYY-MM-DD_HHMMSS.bin or YYYY-MM-DD_HHMMSS-N.bin, as server names them.
bool is_recording_name(const std::string& s);
// Newest first: by time stamp, then by the -N suffix (none counts as 1).
bool newer(const std::string& x, const std::string& y);
// NAME.sigmf-meta beside NAME.bin.
std::string sidecar_name(const std::string& bin);

struct loss {
    uint64_t sample = 0; // file sample index of the first sample after the gap
    uint64_t lost = 0;
    bool exact = true;
    std::string cause;
};

// What a recording's NAME.sigmf-meta says that the viewer uses.
struct sidecar {
    bool present = false;
    std::string error;  // why it could not be read, when present but unusable
    double rate = 0;    // samples per second per channel; 0: not known
    int complete = -1;  // wavepath:complete: -1 absent, else 0 or 1
    std::string stream; // wavepath:stream
    std::string start;  // core:datetime of the first segment
    std::vector<loss> losses;
    uint64_t lost = 0;
};
sidecar parse_sidecar(const std::string& text);

struct recording {
    std::string name;
    uint64_t bytes = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    double changed = -1e9; // monotonic seconds when its size last changed
    bool live = false;
    sidecar meta;
    std::string notice; // the last surprising thing seen: truncation, replacement
    // to notice a rewritten sidecar
    int64_t meta_mtime_ns = 0;
    int64_t meta_size = -1;
    ino_t meta_ino = 0;
    double meta_changed = -1e9;
};

class catalog {
public:
    // `dirfd` is an open descriptor of the folder; the catalog never writes there.
    catalog(int dirfd, std::string dir);

    // Looks at the folder once; true when anything the listing shows changed.
    bool scan();
    uint64_t version() const;
    std::string listing_json() const;
    std::optional<recording> find(const std::string& name) const;
    // A recording that was listed and is no longer there.
    bool gone(const std::string& name) const;

    // Blocks until the listing's version differs from `seen`, the timeout
    // passes or stop() was called; returns the version now.
    uint64_t wait(uint64_t seen, std::chrono::milliseconds timeout) const;
    void stop();
    bool stopping() const { return stop_; }

    int dirfd() const { return dirfd_; }

private:
    void read_sidecar(recording& r, double now);
    void rebuild();

    int dirfd_;
    std::string dir_;
    std::map<std::string, recording> recs_; // touched by scan() only, copied out under m_
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::map<std::string, recording> shown_;
    std::deque<std::string> gone_;
    uint64_t version_ = 0;
    std::string json_;
    std::atomic<bool> stop_{false};
};

} // namespace wv
