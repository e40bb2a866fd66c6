// What one request may ask and be sent, in one place: every route's bounds,
// as docs/waveview.md states them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wv {

// Points in one envelope at most.
constexpr uint64_t max_points = 100000;
// Requests in one POST /api/envelopes at most: more panels than a page
// shows. The reply is as large as that many GET replies (2.8 MB each at the
// most points), as it would be with the GETs in parallel.
constexpr size_t max_batch = 64;
// A POST body at most; a full batch is a few KiB.
constexpr size_t max_body = 1 << 20;
// Points in one POST /api/envelopes in all: as many as 64 panels 8192 pixels
// wide (the page asks for one point per pixel column of each panel), five
// times the most one GET may ask. A reply is at most 28 bytes a point (the
// four values), 15 MB, where 64 requests of 100000 points each would be 180.
constexpr uint64_t max_batch_points = max_batch * 8192;
// How long a request may spend reading a file that it has not read before;
// the rest is read in the background and the reply says how far it got.
constexpr double request_read_budget = 0.2;
// Losses and time spans sent in one reply at most; the rest are counted.
constexpr size_t max_losses_sent = 1000;
constexpr size_t max_spans_sent = 1000;
// Losses that cut a window into runs at most: as many as a sidecar keeps.
constexpr size_t max_cuts = 16384;
// The densities of a spectrum in dB are never below this: an empty bin
// (a channel that does not move) has no logarithm.
constexpr double db_floor = -300;
// How long a client whose share of the work pool is taken waits for room
// before it is answered 429; and each client's share (one job running, one
// waiting).
constexpr std::chrono::milliseconds share_wait{2000};
constexpr size_t client_share = 2;
constexpr size_t pool_waiting = 64;
// Samples of one CSV export at most: some 30 MB of text. A longer range is
// refused with this number; the SigMF archive takes any range.
constexpr uint64_t max_csv_samples = 1000000;
// Samples one find reads at most beyond the summary's records: 256 MiB of a
// recording whose summary lets nothing pass. The reply then says where it
// stopped, and the search goes on from there when asked again.
constexpr uint64_t max_find_read = uint64_t(1) << 26;
// Sidecars one locate reads at most: a folder of years of recordings is
// answered in bounded time, the newest first.
constexpr size_t locate_reads_max = 4000;
// Segments one wallclock reply holds at most.
constexpr size_t wallclock_segments_max = 20000;

} // namespace wv
