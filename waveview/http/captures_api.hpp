// Captures in the viewer: GET /api/captures (the folder's capture files, the
// described ones and those that cannot be drawn, with why) and GET
// /api/capture?name=&record= (one record's samples and where each lies from
// the trigger).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

class Captures;

// GET /api/captures
void captures_route(Captures& caps, httplib::Response& res);
// GET /api/capture?name=&record=
void capture_route(Captures& caps, const httplib::Request& req, httplib::Response& res);
// GET /api/capture_spectrum?name=&record=&nfft=
void capture_spectrum_route(Captures& caps, const httplib::Request& req, httplib::Response& res);

} // namespace wv
