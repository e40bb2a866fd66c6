// A recording's loss file (NAME.losses, recording/loss_file.hpp) as the
// viewer reads it: never whole. A month's run can leave millions of records
// there; the viewer sums them once (and on, as the file grows, only the new
// ones), and reads a window's records by binary search, records being in
// stream order. The folder is written by anybody: the file is opened as any
// file there (recording::open_regular: no link followed, no FIFO waited on,
// a size cap), each record is checked as the strict reader checks it, and
// what is wrong stops the reading there and is said, never trusted.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wv {

// Records the viewer takes from one loss file at most, and so the file's
// size at most (the rest is refused, said as such).
inline constexpr uint64_t loss_file_records_most = uint64_t(1) << 26;
// Loss-file records whose segments go into a recording's timeline at most
// (the first half of them and the last, where a live recording is watched),
// so that a timeline stays some hundreds of KiB: between the two the times
// are not known (said as such: no rate), rather than told wrong.
inline constexpr size_t loss_file_segments_most = 8192;

// Where the stream's time stands after a run of records, as
// recording::make_timeline carries it from segment to segment: the last
// segment's first sample, its stream index and time, and the rate.
struct LossTime {
    uint64_t start = 0, global = 0;
    double t0 = 0, rate = 0;
};

struct LossFileSummary {
    std::string name; // the loss file, in the recording's folder; empty: none
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t counted = 0; // records the sidecar counts
    uint64_t records = 0; // those checked and taken: the first ones
    uint64_t lost = 0, events = 0;
    // the last record taken, and the samples lost before it, for checking
    // the ones after it
    uint64_t last_pos = 0, last_behind = 0;
    bool any = false;
    // why the records past `records` are not taken; empty when all counted are
    std::string error;
    // the time after the records taken, and before every mark_every-th
    // record: where a timeline picks up the last records without the ones
    // before them (some 16384 marks at most)
    LossTime time;
    struct Mark {
        uint64_t k;
        LossTime time;
    };
    std::vector<Mark> marks;
    static constexpr uint64_t mark_every = 4096;
};

// Sums the loss file that `sc` names, beside it in `dirfd`. `prev`, when it
// summed the same file (by device and inode) for a sidecar that counted no
// more records, is carried on: only the records after it are read.
LossFileSummary summarize_loss_file(int dirfd, const recording::SidecarData& sc, const LossFileSummary* prev);

// The records at file samples [from, to], in order, `most` at most;
// `omitted` the number of those left out. `err` says why a reading stopped
// short (the file replaced or changed since it was summed).
std::vector<recording::Loss> loss_file_between(int dirfd, const LossFileSummary& s, uint64_t from, uint64_t to,
                                               size_t most, size_t& omitted, std::string& err);

// The first record at or after file sample `from` (prev: the last one
// before it), as a loss; false when there is none.
bool loss_file_find(int dirfd, const LossFileSummary& s, uint64_t from, bool prev, recording::Loss& out,
                    std::string& err);

// Adds the segments that the first and the last records place (about
// `most` in all) to `sc`, as the sidecar's own would be: a stream index at
// each, and the board clock's time where it measured one; the last ones
// with their times, carried on from a mark. The file samples [from, to)
// between the two runs (after a record left out) have no known time; to is
// UINT64_MAX past the last record taken when the rest cannot be, and from
// is UINT64_MAX when every record is placed.
struct Unknown {
    uint64_t from = UINT64_MAX, to = UINT64_MAX;
};
Unknown add_loss_file_segments(int dirfd, const LossFileSummary& s, recording::SidecarData& sc, size_t most);

} // namespace wv
