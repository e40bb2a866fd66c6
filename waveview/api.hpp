// waveview's HTTP side: the page and the JSON API (see waveview --help) as
// routes of an httplib::Server, over a catalog and its followers.
#pragma once

#include <httplib.h>
#include <string>

namespace wv {

class catalog;
class followers;

// Installs every route of waveview on `svr`: the page, /api/recordings,
// /api/envelope, /api/envelopes, /api/events (the Server-Sent Events
// handler, api::events in api.cpp), the body limit and the error handler.
// `dir` is the folder's name as messages show it. The catalog and the
// followers must outlive the server. The thread pool, the socket options and
// the timeouts are the caller's.
// Server-Sent Event streams open at once at most (GET /api/events), and the
// workers a server needs beside them, so that no request waits behind them.
inline constexpr int max_event_streams = 512;
inline constexpr int spare_workers = 64;

void install_api(httplib::Server& svr, catalog& cat, followers& fl, const std::string& dir);

} // namespace wv
