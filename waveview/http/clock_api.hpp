// Wall-clock time in the viewer: GET /api/locate?t=ISO (the recording that
// holds a moment, and the sample taken then) and GET /api/wallclock?name=
// (the core:datetime of each segment of a recording, to label an axis with).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

// GET /api/locate?t=ISO, over the folder `dirfd`
void locate_route(int dirfd, const httplib::Request& req, httplib::Response& res);
// GET /api/wallclock?name=
void wallclock_route(int dirfd, const httplib::Request& req, httplib::Response& res);

} // namespace wv
