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
// Loss-file records whose segments go into a recording's timeline at most,
// so that a timeline stays some hundreds of KiB: past them the times are not
// known (said as such: no rate), rather than told wrong.
inline constexpr size_t loss_file_segments_most = 8192;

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

// Adds the segments the first records place (at most `most`) to `sc`, as
// the sidecar's own would be: a stream index at each, and the board clock's
// time where it measured one. Returns the file sample from which times are
// not known (the first record left out), or UINT64_MAX when none is.
uint64_t add_loss_file_segments(int dirfd, const LossFileSummary& s, recording::SidecarData& sc, size_t most);

} // namespace wv
