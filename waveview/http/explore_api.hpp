// The routes that look closely at a window of a recording: GET /api/samples,
// /api/stats, /api/spectrum and /api/timeline (see docs/waveview.md).
#pragma once

#include "waveview/http/window.hpp"
#include "waveview/http/work.hpp"

#include <cstdint>
#include <functional>
#include <httplib.h>

namespace wv {

class Explore {
public:
    explicit Explore(Windows& windows);

    void samples(const httplib::Request& req, httplib::Response& res);
    void stats(const httplib::Request& req, httplib::Response& res);
    void spectrum(const httplib::Request& req, httplib::Response& res);
    void timeline(const httplib::Request& req, httplib::Response& res);

private:
    bool open(const httplib::Request& req, Window& w, httplib::Response& res);
    void let_go(Window& w);
    bool compute(const httplib::Request& req, httplib::Response& res, uint64_t window, const std::function<void()>& fn);
    void changed(Window& w, httplib::Response& res);
    std::vector<Run> runs_of(const Window& w, bool& split);

    Windows& win_;
    WorkPool pool_;
};

} // namespace wv
