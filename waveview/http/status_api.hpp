// GET /api/status: the operator's view of the folder (core/status.hpp).
#pragma once

#include "waveview/http/http.hpp"

namespace wv {

class DiskStatus;

// `status` must outlive the server.
void install_status_api(HttpServer& svr, const DiskStatus& status);

} // namespace wv
