// The routes that look closely at a window of a recording: GET /api/samples,
// /api/stats, /api/spectrum and /api/timeline (see waveview --help).
#pragma once

#include "waveview/http/http.hpp"

#include <string>

namespace wv {

class Catalog;
class Followers;

// Installs those routes on `svr`, over the catalog and followers that the
// other routes use; both must outlive the server.
void install_explore_api(HttpServer& svr, Catalog& cat, Followers& fl, const std::string& dir);

} // namespace wv
