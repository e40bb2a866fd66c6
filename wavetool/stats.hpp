// info's figures of signed sample words: per channel minimum, maximum, sum
// and sum of squares, gathered as the words come.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavetool {

struct ChannelStats {
    int64_t min = INT64_MAX, max = INT64_MIN, sum = 0;
    uint64_t sumsq = 0;
};

struct Stats {
    ChannelStats a, b;
    uint64_t n = 0;
    // The first word with a half outside -8192..8191, which no stream file
    // holds (server sign-extends every 14-bit sample): UINT64_MAX while none.
    uint64_t first_outside = UINT64_MAX;
    uint32_t outside_word = 0;

    void feed(const uint32_t* w, size_t n);
};

} // namespace wavetool
