// Counts of samples and events that outside input adds up (losses told by
// the board, entries of a sidecar): they stop at UINT64_MAX rather than wrap,
// so that an absurd count never reads as a small one.
#pragma once

#include <cstdint>

namespace recording {

constexpr uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

} // namespace recording
