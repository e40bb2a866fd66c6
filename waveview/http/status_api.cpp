#include "waveview/http/status_api.hpp"
#include "waveview/core/status.hpp"
#include "waveview/http/render.hpp"

#include <chrono>

namespace wv {

void install_status_api(HttpServer& svr, const DiskStatus& status)
{
    svr.Get("/api/status", [&status](const httplib::Request&, httplib::Response& res) {
        const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        json_reply(res, status.json(wall));
    });
}

} // namespace wv
