// waveview's HTTP side: the page and the JSON API (see waveview --help) as
// routes of an httplib::Server, over a catalog and its followers.
#pragma once

#include "waveview/http/http.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace wv {

class Catalog;
class DiskStatus;
class Followers;

struct ApiOptions {
    // Host names, in lower case, by which the viewer may be asked for,
    // besides IP addresses and localhost (--allow-host).
    std::vector<std::string> allowed_hosts;
    // When not empty, the recordings are shown only to requests that carry
    // this token (a cookie set by GET /?token=TOKEN, or "Authorization:
    // Bearer TOKEN"); `token_file` names its file in the replies that ask
    // for it.
    std::string token;
    std::string token_file;
    // What GET /api/status gives (it must outlive the server); none: 404.
    const DiskStatus* status = nullptr;
};

// The cookie in which a browser keeps the token for the viewer on `port`:
// one per port, so that two viewers of one machine do not take each other's.
std::string token_cookie(int port);

// Whether a Host header names this viewer: an IP address (v4, or v6 in
// brackets), localhost, or one of `names` (lower case; the header's case does
// not matter), each with or without a port.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);

// Server-Sent Event streams open at once at most (GET /api/events), and the
// workers a server needs beside them, so that no request waits behind them.
inline constexpr int max_event_streams = 512;
inline constexpr int spare_workers = 64;

// Installs every route of waveview on `svr` (the table in api.cpp), the Host check and the limits on bodies
// (the pre-routing handler), the exception handler and the error handler.
// `dir` is the folder's name as messages show it. The catalog and the
// followers must outlive the server. The thread pool, the socket options and
// the timeouts are the caller's.
void install_api(HttpServer& svr, Catalog& cat, Followers& fl, const std::string& dir, const ApiOptions& opts = {});

} // namespace wv
