// Finding where a channel crosses a level in a stream file, with the min/max
// summary beside it to pass over the buckets that cannot hold a crossing, and
// the samples to pin the exact one.
//
// A crossing above L is a sample above L whose predecessor in the file is at
// or below L; the file's first sample counts when it is above L (nothing
// before it was above). Below L the same with the signs turned. The
// predecessor is the sample stored before it, across a loss too: the file
// holds nothing else to compare with. So a crossing is the first sample of
// each run of samples above (below) the level, and searching on from one
// crossing (from = index + 1) finds the next.
#pragma once

#include "recording/sidecar_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace recording {

struct CrossingQuery {
    int channel = 0;   // 0: A, 1: B
    bool above = true; // else below
    int32_t level = 0; // in sample codes, as stored
    uint64_t from = 0; // next: the first index looked at; prev: the first not looked at
    bool prev = false; // the last crossing before `from` instead of the first at or after it
};

struct FindResult {
    bool found = false;
    uint64_t index = 0;
    // The search stopped after reading max_read samples without a crossing:
    // none lies between `from` and `stopped_at` (next: [from, stopped_at);
    // prev: [stopped_at, from)). Ask again from there.
    bool stopped = false;
    uint64_t stopped_at = 0;
    bool summary_used = false;
    // A bucket read did not hold what its summary record says: the summary
    // is not this file's, and the search was done again over the samples alone.
    bool summary_wrong = false;
    uint64_t samples_read = 0;
    std::string error; // a read failed (errno's text); nothing else is set
};

// Looks for a crossing in the first `words` sample words of the stream file
// `bin_fd`, with the summary `minmax_fd` (-1: none; one whose header is not
// this format's is not used). Reads the samples of at most about `max_read`
// words (whole summary buckets), then stops.
FindResult find_crossing(int bin_fd, uint64_t words, int minmax_fd, const CrossingQuery& q,
                         uint64_t max_read = UINT64_MAX);

// The loss at or after `from` (prev: the last one before it) among losses
// sorted by position; nullptr when there is none.
const Loss* find_loss(const std::vector<Loss>& losses, uint64_t from, bool prev);

} // namespace recording
