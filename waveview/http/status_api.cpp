/*
 * Answers GET /api/status with the disk status as JSON text at the current wall-clock time, or 404
 * without one.
 */
#include "waveview/http/status_api.hpp"
#include "waveview/core/status.hpp"
#include "waveview/http/render.hpp"

#include <chrono>

namespace wv {

void status_route(const DiskStatus* status, httplib::Response& res)
{
    if (!status)
        return error_reply(res, 404, "not found: /api/status (this viewer keeps no view of its disk)");
    // Wall-clock time as fractional seconds since the system clock's epoch.
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    json_reply(res, status->json(wall));
}

} // namespace wv
