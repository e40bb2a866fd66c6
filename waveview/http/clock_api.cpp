/*
 * Two routes that tie samples to wall-clock time, both reading straight from the folder descriptor
 * they are given. locate_route parses a UTC instant and asks locate for the recording and sample
 * taken then, reading at most locate_reads_max recordings. wallclock_route reads one recording's
 * sidecar and lists each dated segment's start sample, datetime and rate, so that an axis can be
 * labelled.
 */
#include "waveview/http/clock_api.hpp"

#include "recording/files.hpp"
#include "recording/names.hpp"
#include "waveview/core/catalog.hpp"
#include "waveview/core/locate.hpp"
#include "waveview/http/limits.hpp"
#include "waveview/http/render.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wv {

using json = nlohmann::json;

void locate_route(int dirfd, const httplib::Request& req, httplib::Response& res)
{
    const std::string s = req.has_param("t") ? req.get_param_value("t") : "";
    wv::Instant t;
    // A missing t and a malformed one both get 400; the message says "(missing)" only when the
    // parameter is absent or empty.
    if (!wv::parse_instant(s, t))
        return wv::error_reply(res, 400,
                               "t: a moment in UTC, YYYY-MM-DDTHH:MM:SS[.ffffff]Z" +
                                   (s.empty() ? std::string(" (missing)") : ", not '" + s + "'"));
    wv::Located at;
    size_t read = 0;
    // locate reports through read how many recordings it looked at, and the 404 passes that on.
    if (!wv::locate(dirfd, t, at, wv::locate_reads_max, read))
        return wv::error_reply(res, 404,
                               "no recording holds " + s + " (" + std::to_string(read) +
                                   " recordings that began before it looked at)");
    wv::reply(res, 200,
              json{{"t", s},
                   {"name", at.name},
                   {"sample", at.sample},
                   {"segment", at.segment},
                   {"segment_datetime", at.segment_datetime}});
}

void wallclock_route(int dirfd, const httplib::Request& req, httplib::Response& res)
{
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
    // Only names of the recording form go on to the sidecar read; any other name is answered 404
    // as if absent.
    if (!wv::is_recording_name(name))
        return wv::error_reply(res, 404, "no recording named '" + name + "' (names look like YYYY-MM-DD_HHMMSS.bin)");
    std::string text, why;
    // The sidecar is read with a cap of 16 << 20 bytes (16 MiB). The reason for a failure, in why,
    // goes into the 404.
    if (!recording::read_regular(dirfd, recording::sidecar_name(name), 16 << 20, text, false, &why))
        return wv::error_reply(res, 404, name + ": its sidecar cannot be read (" + why + ")");
    const recording::SidecarData sc = wv::read_for_clock(text);
    // A sidecar that read_for_clock cannot use is a 409, because the recording exists but its
    // clock data does not hold.
    if (!sc.error.empty())
        return wv::error_reply(res, 409, name + ": " + sc.error);
    json segs = json::array();
    size_t omitted = 0;
    for (const recording::Segment& g : sc.segments) {
        // A segment without a datetime has nothing to label an axis with. It is skipped and not
        // counted in omitted.
        if (g.datetime.empty())
            continue;
        // Once wallclock_segments_max segments are in the reply, further dated segments are only
        // counted in omitted, which keeps the reply bounded.
        if (segs.size() >= wv::wallclock_segments_max) {
            ++omitted;
            continue;
        }
        // The segment's own rate is used, else the sidecar's. When neither is positive the rate is
        // sent as null.
        const double rate = g.sample_rate > 0 ? g.sample_rate : sc.sample_rate;
        segs.push_back(json{
            {"sample", g.sample_start}, {"datetime", g.datetime}, {"rate", rate > 0 ? json(rate) : json(nullptr)}});
    }
    wv::reply(res, 200, json{{"name", name}, {"segments", std::move(segs)}, {"omitted", omitted}});
}

} // namespace wv
