// The recordings of one folder as the viewer sees them: names, sizes, what
// their sidecars say, and which of them are still being written.
#pragma once

#include "recording/names.hpp"
#include "recording/sidecar_reader.hpp"
#include "waveview/core/loss_file_view.hpp"
#include "waveview/core/timeline.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace wv {

using recording::is_recording_name;
using recording::newer;
using recording::NewestFirst;

struct Recording {
    std::string name;
    uint64_t bytes = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    double changed = -1e9; // monotonic seconds when its size last changed
    bool live = false;
    // What its sidecar says, without its losses and segments (see
    // Catalog::losses_between); not yet known while `meta_read` is false: a
    // folder's sidecars are read newest first, a bounded time each round.
    recording::SidecarData meta;
    bool meta_read = false;
    // The last two spans of its timeline (the last first; rate 0 where there
    // are fewer), which time its end however far the file has grown.
    Timeline::span tail[2] = {};
    std::string notice; // the last surprising thing seen: truncation, replacement
    // its loss file summed (its sums are in meta's), when its sidecar names one
    std::shared_ptr<const LossFileSummary> loss_file;
    // A part of a stream stored in parts: its collection's base name and
    // count of parts (0: not known, `collection_error` says why), as read
    // from NAME.sigmf-collection; its place in it is meta.part.
    std::string collection;
    uint64_t parts = 0;
    std::string collection_error;
    // to notice a rewritten sidecar
    int64_t meta_mtime_ns = 0;
    int64_t meta_size = -1;
    ino_t meta_ino = 0;
    double meta_changed = -1e9;
};

class Catalog {
public:
    // Seconds of sidecar reading in one scan or round, by default: what a
    // folder holds beyond that is read in the rounds after, so that the
    // viewer serves as soon as it starts, whatever the folder's size.
    static constexpr double default_read_budget = 0.3;
    // ... and in one background round at most, so that a change to a live
    // recording is not seen later for it.
    static constexpr double round_read_budget = 0.05;

    // `dirfd` is an open descriptor of the folder; the catalog never writes
    // there. `read_budget`: see default_read_budget (at least one sidecar is
    // read a round, whatever it is).
    Catalog(int dirfd, std::string dir, double read_budget = default_read_budget);
    ~Catalog();
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    // Looks at every file of the folder once; true when anything the listing
    // shows changed.
    bool scan();
    // One round of the background loop: only the files that the kernel says
    // changed, the ages of the live recordings, and the whole folder every
    // rescan_period seconds (or every round where the kernel cannot tell).
    // True when anything the listing shows changed.
    bool update();

    uint64_t version() const;
    // {"dir", "version", "recordings": [...], "gone": [...]}, and the version
    // it shows
    std::string listing_json(uint64_t* version = nullptr) const;
    // The same text, shared: a folder of months of recordings has a listing
    // of megabytes, and each open event stream sends it without a copy.
    std::shared_ptr<const std::string> listing(uint64_t* version = nullptr) const;
    // What changed after version `since`: {"version", "recordings": [the
    // entries that changed or appeared], "removed": [names]}; nothing when
    // those changes are no longer kept (the listing is then the answer).
    std::optional<std::string> changes_json(uint64_t since, uint64_t* version = nullptr) const;
    // A recording as listed, without its losses: a sidecar may hold tens of
    // thousands, and a request needs those of its window alone. One whose
    // sidecar the rounds have not read yet has it read now.
    std::optional<Recording> find(const std::string& name) const;
    // The losses of a recording at samples [from, to], in order, `most` at
    // most; `omitted` the number of those left out. They are read from its
    // sidecar when asked for and kept for the few recordings asked for last
    // (losses_cached at most), never for the whole folder.
    // Past the sidecar's own, they are read from its loss file, the window's
    // records alone; `why`, when given, says why some could not be.
    std::vector<recording::Loss> losses_between(const std::string& name, uint64_t from, uint64_t to, size_t most,
                                                size_t& omitted, std::string* why = nullptr) const;
    // Its loss file as summed with its sidecar now; none when it names none.
    std::shared_ptr<const LossFileSummary> loss_file(const std::string& name) const;
    // The timeline of a recording from its sidecar as it is now, from the same
    // reading and cache as its losses; with no sidecar, one of no known rate.
    std::shared_ptr<const Timeline> timeline(const std::string& name) const;
    // Sidecars whose losses are kept, and those losses in all at most.
    static constexpr size_t sidecars_cached = 8;
    static constexpr size_t losses_cached = 4 * recording::max_losses_kept;
    // Losses held in memory now (tests, benchmarks).
    size_t losses_held() const;
    // Recordings whose sidecars are still to be read.
    size_t pending() const;
    // A recording that was listed and is no longer there.
    bool gone(const std::string& name) const;

    // The recordings being written now and their sizes, and the folder's
    // recordings in all: what the operator's view (status.cpp) measures.
    // Counting them all walks the listing: only when `totals`.
    struct Usage {
        std::vector<std::pair<std::string, uint64_t>> live;
        uint64_t count = 0, bytes = 0;
        std::string oldest; // by name, the one a retention policy deletes first
    };
    Usage usage(bool totals) const;

    // The folder's other files that may be captures (NAME.bin and
    // NAME.sigmf-meta that are no recording's, what /api/captures lists): a
    // count that moves on when any of them appears, changes or goes, told by
    // the kernel in a round or seen by a scan, once a round at most.
    uint64_t captures_version() const;
    // As wait(), and also until the captures' version differs from
    // `seen_captures`; that version in `captures`.
    uint64_t wait(uint64_t seen, uint64_t seen_captures, std::chrono::milliseconds timeout, uint64_t& captures) const;
    // Blocks until the listing's version differs from `seen`, the timeout
    // passes or stop() was called; returns the version now.
    uint64_t wait(uint64_t seen, std::chrono::milliseconds timeout) const;
    void stop();
    bool stopping() const { return stop_; }

    int dirfd() const { return dirfd_; }
    // Whether the kernel tells about changes (else every round is a scan).
    bool watching() const { return notify_fd_ >= 0; }

    static constexpr double rescan_period = 10.0;

private:
    struct entry {
        Recording rec;    // its meta.losses and meta.segments kept empty
        std::string json; // its part of the listing
    };
    enum class seen_as { absent, same, changed };
    // A sidecar read for its losses: which file it was, what it says
    // without them, and them.
    struct sidecar_read {
        dev_t dev = 0;
        ino_t ino = 0;
        int64_t size = -1, mtime_ns = 0;
        recording::SidecarData summary;
        std::vector<recording::Loss> losses; // in order of sample
        std::shared_ptr<const Timeline> timeline;
        std::shared_ptr<const LossFileSummary> loss_file;
    };
    struct kept_read {
        uint64_t used = 0; // reads_clock_ when last asked for
        std::shared_ptr<const sidecar_read> r;
    };

    seen_as refresh(const std::string& name, double now, const struct stat* known);
    // A scan or round begins: its time for reading sidecars from `now` on.
    void start_round(double now, double budget);
    // Whether this round may read another sidecar.
    bool may_read() const;
    std::shared_ptr<const sidecar_read> read_for_losses(const std::string& name) const;
    void keep_read(const std::string& name, std::shared_ptr<sidecar_read> r, bool only_if_kept) const;
    void read_sidecar(Recording& r, double now);
    bool commit(std::set<std::string>& changed, std::set<std::string>& removed);
    bool read_notifications(std::set<std::string>& dirty);
    // A scan's look at the files that may be captures: their names, sizes,
    // times and inodes folded into one number, compared with the last.
    void scan_captures(const std::vector<std::string>& names);
    void captures_changed();
    // The count of parts of the collection `base` and whether it lists
    // `part` (from 1) as `name`; read again only when its file changed.
    void look_at_collection(const std::string& base, const std::string& name, uint64_t part, uint64_t& parts,
                            std::string& error);
    // The recordings of the collections whose files changed: to be looked at again.
    void add_parts_of_changed(std::set<std::string>& dirty);

    int dirfd_;
    std::string dir_;
    int notify_fd_ = -1;
    double next_scan_ = 0;
    // Written by the scanning thread alone, which reads it without the lock;
    // others read it under m_.
    std::map<std::string, entry, NewestFirst> recs_;
    std::set<std::string> live_; // the names of recordings shown as live
    // The collection files read lately (scanning thread alone): what they
    // say, and which file that was. Kept for the few read last, so that no
    // folder's collections fill memory.
    struct collection_seen {
        dev_t dev = 0;
        ino_t ino = 0;
        int64_t size = -1, mtime_ns = 0;
        uint64_t used = 0;
        std::vector<std::string> names; // the parts in order
        std::string error;              // why it is no collection; empty when it is one
    };
    std::map<std::string, collection_seen> collections_;
    uint64_t collections_clock_ = 0;
    std::set<std::string> collections_changed_; // base names, from the kernel's notices
    static constexpr size_t collections_kept = 16;
    // Recordings whose sidecars are still to be read (written by the
    // scanning thread; read by others under m_)
    std::set<std::string, NewestFirst> pending_;
    double read_budget_, read_until_ = 0;
    bool read_any_ = false; // in this round
    // the sidecars read for their losses, least recently used first out
    mutable std::mutex reads_m_;
    mutable std::map<std::string, kept_read> reads_;
    mutable uint64_t reads_clock_ = 0;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::deque<std::string> gone_;
    uint64_t version_ = 0;
    uint64_t captures_version_ = 0; // under m_
    uint64_t captures_sig_ = 0;     // the scanning thread's
    bool captures_dirty_ = false;   // the scanning thread's: told so in this round
    // The changes of the last versions, oldest first, for changes_json().
    struct change {
        uint64_t version;
        std::vector<std::string> changed, removed;
    };
    std::deque<change> history_;
    mutable uint64_t listing_version_ = UINT64_MAX;
    mutable std::shared_ptr<const std::string> listing_;
    mutable uint64_t changes_since_ = UINT64_MAX, changes_version_ = UINT64_MAX;
    mutable std::string changes_;
    std::atomic<bool> stop_{false};
};

} // namespace wv
