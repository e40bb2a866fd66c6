/*
 * Builds the JSON replies about the folder's capture files: a listing, one record's samples, and a
 * spectrum of one record. Each route works through the Captures object it is given, and every
 * per-file reply starts from entry(), so the listing and the one-record replies share their file
 * fields. The two one-record routes call describe and then record, in that order. They pass on
 * record's own status and message when it sets one; otherwise the reply is a 404 naming the file.
 * The spectrum route walks samples in time order and feeds unbroken runs to two Welch estimators,
 * one per channel.
 */
#include "waveview/http/captures_api.hpp"

#include "waveview/core/captures.hpp"
#include "waveview/core/explore.hpp"
#include "waveview/core/jsonio.hpp"
#include "waveview/http/query.hpp"
#include "waveview/http/render.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;

// The record fields are written only when records is nonzero. A file that cannot be drawn
// therefore carries just name, bytes, described and, when set, missing.
json entry(const wv::CaptureFile& f)
{
    json o = {{"name", f.name}, {"bytes", f.bytes}, {"described", f.described}};
    // A file with nothing missing has no missing key at all, rather than an empty one.
    if (!f.missing.empty())
        o["missing"] = f.missing;
    if (f.records) {
        o["records"] = f.records;
        o["numdat"] = f.numdat;
        o["sample_rate"] = f.rate;
        o["trg_delay"] = f.trg_delay;
        o["post_trigger_samples"] = f.post_trigger;
        // A negative trigger_index means none is known, and it is sent as null rather than as a
        // number.
        o["trigger_index"] = f.trigger_index >= 0 ? json(f.trigger_index) : json(nullptr);
        o["datetime"] = f.first_datetime.empty() ? json(nullptr) : json(f.first_datetime);
    }
    return o;
}

// The densities in dB of full scale squared per Hz, as /api/spectrum gives them.
json decibels(const std::vector<double>& d)
{
    // Each density is divided by full_scale_code squared before the logarithm, so a density equal
    // to that square gives 10·log10(1) = 0 dB. Zero or negative densities have no logarithm, and
    // anything below -300 dB is clamped, so both come out as -300 and every element is finite.
    json out = json::array();
    for (const double x : d)
        out.push_back(x > 0 ? std::max(-300.0, 10 * std::log10(x / (wv::full_scale_code * wv::full_scale_code)))
                            : -300.0);
    return out;
}

} // namespace

namespace wv {

void captures_route(Captures& caps, httplib::Response& res)
{
    // list reports through omitted how many files it did not return, and the reply passes that
    // count on so a client can tell the listing is partial.
    size_t omitted = 0;
    json all = json::array();
    for (const wv::CaptureFile& f : caps.list(omitted))
        all.push_back(entry(f));
    wv::reply(res, 200, json{{"captures", std::move(all)}, {"omitted", omitted}});
}

void capture_route(Captures& caps, const httplib::Request& req, httplib::Response& res)
{
    if (!req.has_param("name"))
        return wv::error_reply(res, 400, "name: missing (the file name of a capture file, e.g. caps.bin)");
    const std::string name = req.get_param_value("name");
    // Record 0 is used when the request names no record.
    uint64_t k = 0;
    if (req.has_param("record")) {
        const std::string s = req.get_param_value("record");
        if (!index_param(s, k))
            return wv::error_reply(res, 400, "record: not a record number (a whole number from 0): '" + s + "'");
    }
    wv::CaptureFile f;
    wv::CaptureRecord r;
    std::string err;
    // The status stays 404 unless record sets another. If describe fails, err is still empty and
    // the reply is the generic "no capture file" message.
    int status = 404;
    if (!caps.describe(name, f) || !caps.record(name, k, r, err, status))
        return wv::error_reply(res, status, err.empty() ? "no capture file named '" + name + "'" : err);
    json o = entry(f);
    o["record"] = r.record;
    o["board_clock"] = r.board_clock;
    o["record_datetime"] = r.datetime.empty() ? json(nullptr) : json(r.datetime);
    o["end_marker_ok"] = r.marker_ok;
    // The unwritten samples are sent as the pair [first, end). When end is not past first there
    // are none, and null is sent.
    o["unwritten"] =
        r.unwritten_end > r.unwritten_first ? json::array({r.unwritten_first, r.unwritten_end}) : json(nullptr);
    o["a"] = r.a;
    o["b"] = r.b;
    o["t"] = r.t;
    wv::reply(res, 200, o);
}

// GET /api/capture_spectrum?name=&record=&nfft=N: Welch's estimate over the
// record's written samples in time order, segments of N half overlapping
// within each unbroken run (a jump in time, or samples not written, ends
// one).
void capture_spectrum_route(Captures& caps, const httplib::Request& req, httplib::Response& res)
{
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
    uint64_t k = 0;
    // A request without an nfft parameter gets 1024.
    uint32_t nfft = 1024;
    // One loop parses both parameters. record, paired with a pointer, is stored through it; nfft,
    // paired with null, must also be a power of two within range. x & (x - 1) clears the lowest
    // set bit: 1024 & 1023 = 0 is accepted, while 1000 & 999 = 992 is refused.
    for (auto [key, v] : {std::pair{"record", &k}, std::pair{"nfft", static_cast<uint64_t*>(nullptr)}}) {
        if (!req.has_param(key))
            continue;
        const std::string s = req.get_param_value(key);
        uint64_t x = 0;
        if (!index_param(s, x))
            return wv::error_reply(res, 400, std::string(key) + ": not a whole number from 0: '" + s + "'");
        if (v)
            *v = x;
        else if (x < wv::nfft_min || x > wv::nfft_max || (x & (x - 1)))
            return wv::error_reply(res, 400,
                                   "nfft: a power of two from " + std::to_string(wv::nfft_min) + " to " +
                                       std::to_string(wv::nfft_max) + ", not " + s);
        else
            nfft = uint32_t(x);
    }
    wv::CaptureFile f;
    wv::CaptureRecord r;
    std::string err;
    int status = 404;
    // The lookup and its error handling are the same as in capture_route.
    if (!caps.describe(name, f) || !caps.record(name, k, r, err, status))
        return wv::error_reply(res, status, err.empty() ? "no capture file named '" + name + "'" : err);
    // An index list sorted by t lets the samples be walked in time order without reordering a, b
    // and t themselves.
    std::vector<uint32_t> order(r.t.size());
    for (uint32_t j = 0; j < order.size(); ++j)
        order[j] = j;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return r.t[x] < r.t[y]; });
    wv::Welch wa(nfft), wb(nfft);
    std::vector<int16_t> ra, rb;
    // flush feeds every full window of nfft samples of the current run, one starting every nfft/2,
    // to both estimators, then empties the run. A tail shorter than nfft is dropped. Example: a
    // run of 2560 samples with nfft 1024 gives windows at 0, 512, 1024 and 1536, so four segments.
    auto flush = [&] {
        for (size_t at = 0; at + nfft <= ra.size(); at += nfft / 2) {
            wa.add(ra.data() + at);
            wb.add(rb.data() + at);
        }
        ra.clear();
        rb.clear();
    };
    for (size_t i = 0; i < order.size(); ++i) {
        const uint32_t j = order[i];
        // An unwritten sample ends the current run and is not itself used.
        if (j >= r.unwritten_first && j < r.unwritten_end) {
            flush();
            continue;
        }
        // A step in t other than exactly 1 from the previous sample in time order also ends the
        // run, and so does a repeated time (a step of 0).
        if (i && r.t[j] - r.t[order[i - 1]] != 1)
            flush();
        ra.push_back(r.a[j]);
        rb.push_back(r.b[j]);
    }
    // The last run has not been flushed by the loop and is fed here.
    flush();
    // Both estimators receive the same windows, so wa's count stands for both. Zero means no run
    // reached nfft samples, and the reply is a 409 rather than an empty spectrum.
    if (!wa.segments())
        return wv::error_reply(res, 409,
                               name + " record " + std::to_string(k) + ": no run of " + std::to_string(nfft) +
                                   " written samples in a row; take a smaller nfft");
    wv::reply(res, 200,
              json{{"name", name},
                   {"record", k},
                   {"nfft", nfft},
                   {"segments", wa.segments()},
                   {"sample_rate", f.rate},
                   {"a_db", decibels(wa.density(f.rate))},
                   {"b_db", decibels(wb.density(f.rate))}});
}

} // namespace wv
