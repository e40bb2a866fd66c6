// GET /api/status: the operator's view of the folder (core/status.hpp).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

class DiskStatus;

// GET /api/status; 404 without a status to give (null)
void status_route(const DiskStatus* status, httplib::Response& res);

} // namespace wv
