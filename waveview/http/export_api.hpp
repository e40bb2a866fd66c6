// Taking a range of a recording out, and finding a moment in it: GET
// /api/export (a SigMF archive streamed as it is read, or CSV for a short
// range) and GET /api/find (a level's next or previous crossing, or a loss).
#pragma once

#include "waveview/http/http.hpp"

#include <cstdint>
#include <string>

namespace wv {

class Catalog;

// Samples of one CSV export at most: some 30 MB of text. A longer range is
// refused with this number; the SigMF archive takes any range.
inline constexpr uint64_t max_csv_samples = 1000000;
// Samples one find reads at most beyond the summary's records: 256 MiB of a
// recording whose summary lets nothing pass. The reply then says where it
// stopped, and the search goes on from there when asked again.
inline constexpr uint64_t max_find_read = uint64_t(1) << 26;

void install_export_api(HttpServer& svr, Catalog& cat, const std::string& dir);

} // namespace wv
