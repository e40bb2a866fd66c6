// Captures in the viewer: GET /api/captures (the folder's capture files, the
// described ones and those that cannot be drawn, with why) and GET
// /api/capture?name=&record= (one record's samples and where each lies from
// the trigger).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

void install_captures_api(HttpServer& svr, int dirfd);

} // namespace wv
