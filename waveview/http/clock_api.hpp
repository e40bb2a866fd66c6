// Wall-clock time in the viewer: GET /api/locate?t=ISO (the recording that
// holds a moment, and the sample taken then) and GET /api/wallclock?name=
// (the core:datetime of each segment of a recording, to label an axis with).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

// Sidecars one locate reads at most: a folder of years of recordings is
// answered in bounded time, the newest first.
inline constexpr size_t locate_reads_max = 4000;
// Segments one wallclock reply holds at most.
inline constexpr size_t wallclock_segments_max = 20000;

void install_clock_api(HttpServer& svr, int dirfd);

} // namespace wv
