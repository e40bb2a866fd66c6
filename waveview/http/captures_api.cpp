#include "waveview/http/captures_api.hpp"

#include "waveview/core/captures.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/http/render.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

json entry(const wv::CaptureFile& f)
{
    json o = {{"name", f.name}, {"bytes", f.bytes}, {"described", f.described}};
    if (!f.missing.empty())
        o["missing"] = f.missing;
    if (f.records) {
        o["records"] = f.records;
        o["numdat"] = f.numdat;
        o["sample_rate"] = f.rate;
        o["trg_delay"] = f.trg_delay;
        o["post_trigger_samples"] = f.post_trigger;
        o["trigger_index"] = f.trigger_index >= 0 ? json(f.trigger_index) : json(nullptr);
        o["datetime"] = f.first_datetime.empty() ? json(nullptr) : json(f.first_datetime);
    }
    return o;
}

void list(wv::Captures& caps, httplib::Response& res)
{
    size_t omitted = 0;
    json all = json::array();
    for (const wv::CaptureFile& f : caps.list(omitted))
        all.push_back(entry(f));
    wv::reply(res, 200, json{{"captures", std::move(all)}, {"omitted", omitted}});
}

void record(wv::Captures& caps, const httplib::Request& req, httplib::Response& res)
{
    if (!req.has_param("name"))
        return wv::error_reply(res, 400, "name: missing (the file name of a capture file, e.g. caps.bin)");
    const std::string name = req.get_param_value("name");
    uint64_t k = 0;
    if (req.has_param("record")) {
        const std::string s = req.get_param_value("record");
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (s.empty() || s.size() > 20 ||
            !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) || *end || errno)
            return wv::error_reply(res, 400, "record: not a record number (a whole number from 0): '" + s + "'");
        k = v;
    }
    wv::CaptureFile f;
    wv::CaptureRecord r;
    std::string err;
    int status = 404;
    if (!caps.describe(name, f) || !caps.record(name, k, r, err, status))
        return wv::error_reply(res, status, err.empty() ? "no capture file named '" + name + "'" : err);
    json o = entry(f);
    o["record"] = r.record;
    o["board_clock"] = r.board_clock;
    o["record_datetime"] = r.datetime.empty() ? json(nullptr) : json(r.datetime);
    o["end_marker_ok"] = r.marker_ok;
    o["unwritten"] =
        r.unwritten_end > r.unwritten_first ? json::array({r.unwritten_first, r.unwritten_end}) : json(nullptr);
    o["a"] = r.a;
    o["b"] = r.b;
    o["t"] = r.t;
    wv::reply(res, 200, o);
}

} // namespace

namespace wv {

void install_captures_api(HttpServer& svr, int dirfd)
{
    const auto caps = std::make_shared<Captures>(dirfd);
    svr.Get("/api/captures", [caps](const httplib::Request&, httplib::Response& res) { list(*caps, res); });
    svr.Get("/api/capture", [caps](const httplib::Request& req, httplib::Response& res) { record(*caps, req, res); });
}

} // namespace wv
